// Media-category tables and rules, and the cached filename-quality score.
#include "lumatrove/models/media_categories.h"

#include <algorithm>
#include <list>
#include <mutex>
#include <unordered_map>

#include "lumatrove/util/regex.h"
#include "lumatrove/util/text.h"

namespace lumatrove::models {

// Sorts files into ten categories and rates how telling their names are. categorize_media reduces
// the name or path to a lower-cased base name and runs it through the tables below, from the most
// specific rule to the MIME type, returning at the first hit. score takes a separate path: it asks
// a shared, locked cache first and on a miss strips extensions, tests for machine-made names and
// adds up points. better_representative compares two such scores. The tables are constant, so the
// score cache is the state that calls share.
const std::vector<std::string> kMediaCategories = {"images",    "videos",   "pdfs", "documents",
                                                   "audio",     "archives", "code", "other",
                                                   "technical", "system"};

// A category added to kMediaCategories needs an entry here too, or media_priority ranks it 99,
// behind "system" at 9. The transparent std::less<> lets a string_view be looked up without
// building a std::string.
const std::map<std::string, int, std::less<>> kMediaPriority = {
    {"images", 0},   {"videos", 1}, {"pdfs", 2},  {"documents", 3}, {"audio", 4},
    {"archives", 5}, {"code", 7},   {"other", 6}, {"technical", 8}, {"system", 9}};

const std::map<std::string, std::string, std::less<>> kCategoryLabels = {
    {"images", "Images"},       {"videos", "Videos"}, {"pdfs", "PDFs"},
    {"documents", "Documents"}, {"audio", "Audio"},   {"archives", "Archives"},
    {"code", "Code"},           {"other", "Other"},   {"technical", "Technical"},
    {"system", "System"}};

const std::set<std::string, std::less<>> kClutterCategories = {"technical", "system"};

namespace {

using NameSet = std::set<std::string, std::less<>>;

// Compared with a lower-cased base name, so entries must be lower case: ".DS_Store" is found as
// ".ds_store". The last entry really ends in a carriage return.
const NameSet kSystemNames = {
    ".apdisk",     ".cfusertextencoding", ".com.apple.timemachine.donotpresent",
    ".ds_store",   ".fseventsd",          ".localized",
    ".trashes",    ".volumeicon.icns",    "desktop.ini",
    "ehthumbs.db", "thumbs.db",           "icon\r"};

// For names with a varying tail: "$RECYCLE.BIN" is caught by "$recycle" once lower-cased.
const char* const kSystemPrefixes[] = {"._", ".spotlight-", "$recycle"};

// Whole folder names in lower case; a folder called "my.git" does not match ".git".
const NameSet kTechnicalDirs = {
    ".cache",      ".cocoapods",    ".git",        ".gradle",       ".hg",       ".mypy_cache",
    ".npm",        ".pytest_cache", ".svn",        ".tox",          ".trash",    ".venv",
    "__pycache__", "caches",        "deriveddata", "node_modules",  "pods",      "site-packages",
    "venv",        "cacheclip",     "cachedb",     "intermediates", "proxymedia"};

// Extension tables in the order they are consulted (no extension is in two tables).
const std::vector<std::pair<const char*, NameSet>> kExtensionTables = {
    {"images",
     {"ai",  "arw", "avif",   "bmp",  "clip", "cr2", "cr3",  "dds",       "dng",  "eps", "exr",
      "gif", "hdr", "heic",   "heif", "icns", "ico", "jpeg", "jpg",       "kra",  "nef", "nrw",
      "orf", "pbm", "pcx",    "pef",  "pgm",  "png", "ppm",  "procreate", "psb",  "psd", "raf",
      "raw", "rw2", "sketch", "srw",  "svg",  "tga", "tif",  "tiff",      "webp", "x3f", "xcf"}},
    {"videos", {"3g2", "3gp",  "avi", "braw", "dv",  "flv", "m2ts", "m2v", "m4v",  "mkv", "mov",
                "mp4", "mpeg", "mpg", "mts",  "mxf", "ogv", "r3d",  "vob", "webm", "wmv"}},
    {"pdfs", {"pdf"}},
    {"audio",
     {"aac", "ac3", "aif", "aiff", "amr", "au", "caf", "flac", "m4a", "mid", "midi", "mp3", "oga",
      "ogg", "opus", "ra", "wav", "wma"}},
    {"archives",
     {"7z",  "arj", "bz2", "cab", "deb",  "dmg", "gz",  "img", "iso", "jar", "lz", "lzma",
      "pkg", "rar", "rpm", "tar", "tbz2", "tgz", "txz", "war", "xz",  "zip", "zst"}},
    {"code",
     {"asm", "bash", "bat",   "c",          "cc",    "cfg",  "cjs",    "cmake",  "cmd",     "conf",
      "cpp", "cs",   "css",   "cxx",        "dart",  "fish", "go",     "gradle", "graphql", "h",
      "hex", "hh",   "hpp",   "htm",        "html",  "hxx",  "ino",    "java",   "js",      "json",
      "jsx", "kt",   "less",  "lua",        "m",     "make", "mjs",    "mk",     "mm",      "pde",
      "php", "pl",   "pm",    "properties", "proto", "ps1",  "py",     "r",      "rb",      "rs",
      "s",   "sass", "scala", "scss",       "sh",    "sql",  "svelte", "swift",  "toml",    "ts",
      "tsx", "vue",  "xml",   "yaml",       "yml",   "zsh"}},
    {"documents",
     {"azw3",     "chm", "csv",  "doc",     "docx", "dot", "dotx", "epub",  "ics", "key",
      "markdown", "md",  "mobi", "numbers", "odp",  "ods", "odt",  "pages", "ppt", "pptx",
      "rst",      "rtf", "tex",  "tsv",     "txt",  "vcf", "xls",  "xlsm",  "xlsx"}},
    {"technical",
     {"a",    "aae",   "bak",  "bin",      "cache", "class", "cos", "crdownload", "d",   "dat",
      "dex",  "dmp",   "dop",  "download", "dvcc",  "flat",  "gch", "hed",        "idx", "ilk",
      "ini",  "ithmb", "lock", "log",      "map",   "md5",   "nfo", "o",          "obj", "old",
      "orig", "part",  "pdb",  "pfl",      "pid",   "plist", "pp3", "pyc",        "pyo", "strings",
      "swo",  "swp",   "tags", "tagset",   "temp",  "thm",   "tmp", "wve",        "xmp"}},
};

// Matched whole, unlike the "image/" or "text/" prefixes, so a type followed by parameters is not
// found here.
const NameSet kArchiveMimes = {"application/zip",
                               "application/x-tar",
                               "application/gzip",
                               "application/x-7z-compressed",
                               "application/x-rar-compressed",
                               "application/x-bzip2",
                               "application/x-xz"};

// Cutting at the last slash and then at the last backslash of what remains handles both
// separators, even mixed: "a/b\c.txt" gives "c.txt". A name that ends in a separator gives an
// empty string.
std::string base_name(std::string_view name) {
  std::size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  std::size_t back = name.rfind('\\');
  if (back != std::string_view::npos) name = name.substr(back + 1);
  return std::string(name);
}

// Looks at the folders on the way to the file, at any depth. "C:\proj\.git\config" becomes
// "c:/proj/.git/config" and matches on its third piece.
bool in_technical_folder(std::string_view path) {
  std::string p = util::to_lower_ascii(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  const std::vector<std::string> pieces = util::split(p, '/');
  // The last piece is the file itself and is left out, so a file named "venv" is not technical for
  // that reason. Writing i + 1 on the left avoids wrapping below zero, which size() - 1 would do
  // on an empty list.
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    if (kTechnicalDirs.count(pieces[i]) != 0 || pieces[i].ends_with(".noindex")) return true;
  }
  return false;
}

// ---- filename quality ----

constexpr int kGenericPenalty = 10;

// Removes stacked extensions one by one: "backup.tar.gz" becomes "backup.tar", then "backup". Each
// round shortens the stem, so the loop ends.
std::string stem_of(std::string_view filename) {
  std::string stem = base_name(filename);
  while (true) {
    const std::size_t dot = stem.rfind('.');
    // A leading dot (".profile") and a trailing dot do not start an extension.
    if (dot == std::string::npos || dot == 0 || dot + 1 >= stem.size()) break;
    stem.resize(dot);
  }
  return stem;
}

// Expects lower-case input because the pattern has only lower-case letters. Alternatives ending in
// $ allow nothing after the number: "photo5" is generic but "photo5 beach" is not. The static
// pattern is built on the first call and then reused.
bool is_generic(const std::string& lowered_stem) {
  static const util::Regex kGeneric(
      // camera
      R"((?:dcim|img|dsc|mvi|vid|mov|dji)[_\-\s]*\d)"
      R"(|dscn\d|p\d{6,}|gh\d{4,}|gop\d|gx\d{6,}|100\d{4}|clip\d|photo[_\-]?\d+$)"
      // scanner and default names
      R"(|scan(?:ned)?[_\-\s]?\d|document\d*$|untitled\d*$|file[_\-\s]?\d+$)"
      R"(|copy[_\-\s]?of[_\-\s]|new[_\-\s]?\d*$|(?:image|picture)[_\-\s]?\d+$)"
      // audio rips
      R"(|(?:track|disc|song)[_\-\s]?\d+$|\d+[_\-\s]track$)");
  return kGeneric.match(lowered_stem).has_value();
}

// "Summer Holiday 2023.jpg" has two words of three or more letters (6), one year (1) and 19
// characters (19 / 6 = 3), which makes 10. Nothing is subtracted after the generic test, so an
// ordinary name never falls below 0 and ranks above a generic one.
int compute_score(std::string_view filename) {
  static const util::Regex kSplit(R"([_\-\s.]+)");
  static const util::Regex kWord(R"(\p{L}{3,})");
  static const util::Regex kYear(R"(\b(?:19|20)\d{2}(?:\d{4})?\b)");
  const std::string stem = stem_of(filename);
  if (stem.empty()) return 0;
  if (is_generic(util::to_lower_ascii(stem))) return -kGenericPenalty;
  int total = 0;
  for (const std::string& piece : kSplit.split(stem)) {
    // The whole piece must be letters, so "IMG2" earns nothing.
    if (kWord.full_match(piece)) total += 3;
  }
  // Searches the whole stem, not the pieces. An eight-digit run such as "20230514" counts once,
  // like a plain year.
  total += static_cast<int>(kYear.find_all(stem).size());
  // One point per six code points, capped at 10 from 60 onwards, so sheer length cannot outweigh
  // everything else. Counting code points keeps accented letters from scoring as several.
  total += static_cast<int>(std::min<std::size_t>(util::cp_count(stem) / 6, 10));
  return total;
}

// Least-recently-used memory of scores, one lock around it.
class ScoreCache {
 public:
  static constexpr std::size_t kCapacity = 4096;

  // Even a lookup takes the lock, since a hit reorders the list. splice moves the node to the
  // front without copying it, and the iterators held in index_ stay valid.
  std::optional<int> get(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = index_.find(name);
    if (it == index_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }

  void put(const std::string& name, int value) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = index_.find(name);
    // Two threads can miss on the same name and both store it. The second arrives here and
    // refreshes the entry instead of adding a duplicate node.
    if (it != index_.end()) {
      it->second->second = value;
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    order_.emplace_front(name, value);
    index_.emplace(name, order_.begin());
    if (order_.size() > kCapacity) {
      // The index entry goes first because its key is read from the node that pop_back destroys.
      // The newest entry is at the front, so the back is the one unused for longest.
      index_.erase(order_.back().first);
      order_.pop_back();
    }
  }

 private:
  std::mutex mutex_;
  // Newest first. Each node has exactly one entry in index_ pointing at it, and both containers
  // must change under the same lock.
  std::list<std::pair<std::string, int>> order_;
  std::unordered_map<std::string, std::list<std::pair<std::string, int>>::iterator> index_;
};

// Built on first use; C++ guarantees that concurrent first calls construct it once.
ScoreCache& score_cache() {
  static ScoreCache cache;
  return cache;
}

}  // namespace

int media_priority(std::string_view category) {
  auto it = kMediaPriority.find(category);
  return it == kMediaPriority.end() ? 99 : it->second;
}

// Exact and case-sensitive: "Images" is not a category.
bool is_media_category(std::string_view category) {
  return std::find(kMediaCategories.begin(), kMediaCategories.end(), category) !=
         kMediaCategories.end();
}

std::string categorize_media(std::optional<std::string_view> mime_type,
                             std::optional<std::string_view> filename,
                             std::optional<std::string_view> path) {
  // The file name wins over the path. With neither, source stays empty, the name rules find
  // nothing and the MIME type decides.
  std::string_view source;
  if (filename && !filename->empty())
    source = *filename;
  else if (path && !path->empty())
    source = *path;
  const std::string base = util::to_lower_ascii(base_name(source));

  // Tested before the folder rule, so ".git/.DS_Store" is "system", not "technical".
  if (kSystemNames.count(base) != 0) return "system";
  for (const char* prefix : kSystemPrefixes) {
    if (base.starts_with(prefix)) return "system";
  }
  // Only path is searched for folders; any folders inside filename are ignored. Coming before the
  // extensions, this makes "node_modules/x/logo.png" technical rather than an image.
  if (path && !path->empty() && in_technical_folder(*path)) return "technical";
  if (base.starts_with("firmware_")) return "technical";

  const std::size_t dot = base.rfind('.');
  // A dot at position 0 marks a hidden name such as ".profile", not an extension. Only the last
  // dot counts, so "a.tar.gz" is looked up as "gz".
  if (dot != std::string::npos && dot != 0) {
    const std::string_view ext = std::string_view(base).substr(dot + 1);
    if (!ext.empty()) {
      for (const auto& [category, exts] : kExtensionTables) {
        if (exts.count(ext) != 0) return category;
      }
    }
  }

  // Reached only when the extension is absent or unknown, so a known extension overrules the MIME
  // type: "notes.md" sent as "image/png" is still "documents".
  const std::string mime = util::to_lower_ascii(util::trim(mime_type.value_or("")));
  if (!mime.empty()) {
    if (mime.starts_with("image/")) return "images";
    if (mime.starts_with("video/")) return "videos";
    if (mime == "application/pdf") return "pdfs";
    if (mime.starts_with("audio/")) return "audio";
    if (kArchiveMimes.count(mime) != 0) return "archives";
    if (mime.starts_with("text/")) return "documents";
  }
  return "other";
}

bool is_clutter(std::string_view category) {
  return kClutterCategories.count(category) != 0;
}

// The lock is not held while computing, so slow pattern work does not block other threads. A name
// computed twice gives the same value. The key is the text as passed, so one file name under two
// folders takes two entries.
int score(std::string_view filename) {
  const std::string key(filename);
  if (auto cached = score_cache().get(key)) return *cached;
  const int value = compute_score(filename);
  score_cache().put(key, value);
  return value;
}

// Returns a copy, so the result does not depend on the arguments' storage. "IMG_1234.jpg" (-10)
// loses to "Summer Holiday 2023.jpg" (10) in either position.
std::string better_representative(std::string_view filename_a, std::string_view filename_b) {
  return score(filename_b) > score(filename_a) ? std::string(filename_b) : std::string(filename_a);
}

}  // namespace lumatrove::models
