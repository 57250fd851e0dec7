// The support bundle: collects the diagnostic members, redacts them and writes the ZIP.
#include "lumatrove/admin/support_bundle.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/utsname.h>
#include <taglib/taglib.h>
#include <vips/vips.h>
#include <zip.h>

#include <blake3.h>
#include <poppler.h>
#include <poppler/cpp/poppler-version.h>

#if __has_include(<libheif/heif_version.h>)
#include <libheif/heif_version.h>
#endif
#if __has_include(<torch/version.h>)
#include <torch/version.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <functional>
#include <memory>
#include <set>
#include <system_error>

#include "lumatrove/db/connection.h"
#include "lumatrove/admin/doctor.h"
#include "lumatrove/util/host.h"
#include "lumatrove/location/geocoder.h"
#include "lumatrove/util/logging_setup.h"
#include "lumatrove/system/paths.h"
#include "lumatrove/system/tools.h"
#include "lumatrove/util/fs.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/process.h"
#include "lumatrove/util/regex.h"
#include "lumatrove/util/text.h"
#include "lumatrove/util/time.h"
#include "lumatrove/util/utf8.h"
#include "lumatrove/system/version.h"
#include "lumatrove/vision/dependencies.h"

namespace lumatrove::support_bundle {

namespace {

// These three names are looked up below the data directory: the environment folder, the marker
// inside it, and the folder of lock files.
constexpr const char* kVenvDirName = "beta-venv";
constexpr const char* kMarkerName = ".lumatrove-provision.json";
constexpr const char* kLockDirName = "locks";
// 1980-01-01 in the ZIP's DOS date form (years since 1980, month, day); the time is 00:00:00.
constexpr zip_uint16_t kMemberDosDate = (0 << 9) | (1 << 5) | 1;
// Every member gets this same stamp (the date above packs to 0 + 32 + 1 = 33), so member dates
// don't tell when the bundle was made; the manifest's "created_at" does.
constexpr zip_uint16_t kMemberDosTime = 0;

// Built on first use and kept, so the calls in this file share one logger.
const logging::Logger& log() {
  static const logging::Logger logger = logging::named_logger("lumatrove.support_bundle");
  return logger;
}

// Missing, non-string and empty values become "unknown". The commit text also goes into the
// default file name, which then ends in "-unknown.zip".
std::string text_or_unknown(const Row& info, const char* key) {
  const auto it = info.find(key);
  if (it == info.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    return "unknown";
  }
  return it->get<std::string>();
}

// Sorted keys make a member's text independent of the order in which its facts were filled in.
std::string dump_member(const Json& value) {
  util::DumpOptions options;
  options.indent = 2;
  options.sort_keys = true;
  return util::dumps(value, options);
}

// One pass from left to right that doesn't look again at what it has inserted, so a placeholder
// containing the raw text can't be replaced in turn. Matches don't overlap: replacing "aa" by "b"
// in "aaa" gives "ba".
std::string replace_all(std::string text, std::string_view raw, std::string_view placeholder) {
  // An empty search text matches at every position without moving forward, so the loop below would
  // not end.
  if (raw.empty()) return text;
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = text.find(raw); at != std::string::npos; at = text.find(raw, from)) {
    out.append(text, from, at - from);
    out += placeholder;
    from = at + raw.size();
  }
  out.append(text, from, std::string::npos);
  return out;
}

// The redactor plus the secret scrubber: known secret texts and credential-looking "key=value"
// pairs never reach the bundle, whether or not paths are redacted.
class Scrubber {
 public:
  Scrubber(Redactor redactor, std::vector<std::string> secrets)
      : redactor_(std::move(redactor)), secrets_(std::move(secrets)) {
    // Empty secrets go first, then the longest come to the front. With "abc" ahead of "abcdef",
    // the longer secret would be replaced only in part and its "def" would stay readable.
    std::erase_if(secrets_, [](const std::string& s) { return s.empty(); });
    std::stable_sort(secrets_.begin(), secrets_.end(),
                     [](const auto& a, const auto& b) { return a.size() > b.size(); });
  }

  // The order counts. Known secrets are matched in the raw text, before a path replacement can
  // change a part of one; the pattern for "name=value" pairs runs last, over what is left.
  std::string apply(std::string_view text) const {
    std::string out(text);
    for (const auto& secret : secrets_)
      out = replace_all(std::move(out), secret, kSecretPlaceholder);
    out = redactor_.apply(out);
    // "token=abc", "password: abc", "Authorization: Bearer abc": the name stays, the value goes.
    static const util::Regex& credential = util::cached_regex(
        R"((\b(?:token|secret|password|passwd|api[_-]?key|access[_-]?key|authorization)\b["']?\s*[=:]\s*["']?(?:bearer\s+)?)([^\s"',;&<>]+))",
        util::kRegexCaseless);
    // Group 1 is the name with its separator, opening quote and any "bearer"; group 2 is the
    // value, up to a blank, quote, comma, semicolon, "&", "<" or ">". In "token=abc&x=1" only
    // "abc" is replaced and "&x=1" stays. A value that is already the placeholder is kept as it
    // stands.
    return credential.replace_all(out, [](const util::RegexMatch& m) {
      return m.group(2) == kSecretPlaceholder ? m.str() : m.group(1) + kSecretPlaceholder;
    });
  }

  // Works on the values before they are dumped, since JSON escaping could change a path or secret
  // so that it no longer matches. Keys, numbers, booleans and nulls are copied unchanged, so the
  // document keeps its shape.
  Json apply_to_strings(const Json& value) const {
    if (value.is_string()) return apply(value.get_ref<const std::string&>());
    if (value.is_array()) {
      Json out = Json::array();
      for (const auto& item : value) out.push_back(apply_to_strings(item));
      return out;
    }
    if (value.is_object()) {
      Json out = Json::object();
      for (const auto& [key, item] : value.items()) out[key] = apply_to_strings(item);
      return out;
    }
    return value;
  }

 private:
  Redactor redactor_;
  std::vector<std::string> secrets_;
};

// The error code keeps this from throwing; a path whose state can't be determined counts as
// absent.
bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// A missing file gives -1, which keeps an absent "-wal" file apart from one that exists with 0
// bytes.
std::int64_t size_or_minus_one(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? -1 : static_cast<std::int64_t>(size);
}

// Creating the table is the test: without the module SQLite refuses it. Only the database error is
// turned into false; another exception reaches collect, which records system.json as failed.
bool sqlite_has_fts5() {
  try {
    // An in-memory database: the name is only a label, nothing touches the disk.
    db::Connection conn = db::Connection::open(
        "fts5-probe", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MEMORY);
    conn.execute("CREATE VIRTUAL TABLE _p USING fts5(x)");
    return true;
  } catch (const db::SqliteError&) {
    util::log_swallowed_failure(log(), "support bundle: FTS5 probe", "reported as unavailable");
    return false;
  }
}

std::string runtime_version() {
  std::string text = "GCC " __VERSION__;
#ifdef __GLIBCXX__
  text += ", libstdc++ " + std::to_string(__GLIBCXX__);
#endif
  text += ", C++ " + std::to_string(__cplusplus);
  return text;
}

// The link names the running program on Linux; where it can't be read the text is empty. The
// caller scrubs the result, as the program may lie in the user's home folder.
std::string executable_path() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.string();
}

// Null covers every way of not knowing: no such program, a run that fails, or a first line of
// fewer than two words. The time and output limits keep an external program from holding up the
// bundle.
Json tesseract_version() {
  const auto program = tools::find_tool("tesseract");
  if (!program) return nullptr;
  util::RunOptions run;
  run.timeout_secs = 10.0;
  run.max_stdout_bytes = 4096;
  const auto result = util::run_process({program->string(), "--version"}, run);
  if (!result.ok()) return nullptr;
  // "tesseract 5.3.0" on the first line (older builds print it on standard error).
  const std::string& text = result.stdout_text.empty() ? result.stderr_text : result.stdout_text;
  // Only the first line counts; when there is no line feed, substr takes the whole text.
  // "tesseract 5.3.0" splits into two words and the second is the version.
  const auto words = util::split_whitespace(text.substr(0, text.find('\n')));
  if (words.size() < 2) return nullptr;
  return words[1];
}

// The installed library versions, under the names the libraries are installed as; the vision
// components as `vision_present` finds them.
Json dependency_versions(const std::function<bool(const std::string&)>& vision_present) {
  // Each name gets a member whatever is installed, and null means absent or unknown, so two
  // bundles can be compared key by key.
  Json deps = Json::object();
  deps["blake3"] = blake3_version();
  deps["vips"] = vips_version_string();
  deps["poppler-cpp"] = poppler::version_string();
  deps["poppler-glib"] = poppler_get_version();
  // These numbers are macros of the headers, fixed at compilation, whereas the entries above call
  // functions of the libraries.
  deps["taglib"] = std::to_string(TAGLIB_MAJOR_VERSION) + "." +
                   std::to_string(TAGLIB_MINOR_VERSION) + "." +
                   std::to_string(TAGLIB_PATCH_VERSION);
#ifdef LIBHEIF_VERSION
  deps["libheif"] = LIBHEIF_VERSION;
#else
  deps["libheif"] = nullptr;
#endif
  // The reverse geocoder is this program's own; it is usable when its gazetteer is installed.
  if (path_exists(location::default_gazetteer_path())) {
    deps["lumatrove-geocoder"] = kAppVersion;
  } else {
    deps["lumatrove-geocoder"] = nullptr;
  }
  // The bundle's list keeps its member for a numeric array library; this program links none.
  deps["eigen3"] = nullptr;
  // A probe that throws counts as absent. Otherwise one bad component would cost the whole
  // dependencies.json, since collect drops a member whose producer throws.
  const auto present = [&](const char* component) {
    try {
      return vision_present(component);
    } catch (...) {
      util::log_swallowed_failure(logging::get_logger(), "support bundle: vision probe",
                                  "counted as absent");
      return false;
    }
  };
  // The tensor runtime and the CLIP model code come in this program's own CLIP module.
  // The runtime's version as the build found it; null when the build does not know it.
  deps["libtorch"] = nullptr;
#ifdef LUMATROVE_TORCH_VERSION
  // An empty version text counts as not knowing it, and the null set above stays.
  if (present("libtorch") && std::string_view(LUMATROVE_TORCH_VERSION).size() > 0) {
    deps["libtorch"] = LUMATROVE_TORCH_VERSION;
  }
#else
  // This build knows no version to report, so the answer is dropped; the probe is still asked
  // about the component, as in the other build.
  present("libtorch");
#endif
  if (present("clip")) {
    deps["clip"] = kAppVersion;
  } else {
    deps["clip"] = nullptr;
  }
  deps["tesseract"] = tesseract_version();
  return deps;
}

// Only the executable's path goes through the scrubber here. Of uname's fields three are copied;
// the node name, which identifies the computer on its network, is left out.
Json system_facts(const Scrubber& scrub) {
  Json facts = Json::object();
  facts["runtime_version"] = runtime_version();
  facts["runtime_executable"] = scrub.apply(executable_path());
  struct utsname names {};
  if (::uname(&names) == 0) {
    facts["system"] = names.sysname;
    facts["release"] = names.release;
    facts["machine"] = names.machine;
  } else {
    // Empty strings keep the three keys in place when uname fails.
    facts["system"] = "";
    facts["release"] = "";
    facts["machine"] = "";
  }
  facts["sqlite_fts5"] = sqlite_has_fts5();
  return facts;
}

// Tells two cases apart: null means the count could not be had, 0 that the query gave no value.
// Each count is caught on its own, so one missing table doesn't cost the others.
Json count_or_null(db::Connection& conn, std::string_view sql) {
  try {
    const Json value = conn.scalar(sql);
    if (value.is_null()) return 0;
    if (value.is_number()) return value.get<std::int64_t>();
    return nullptr;
  } catch (const db::SqliteError&) {
    // An older or partial catalog may lack the table: the count is simply unknown.
    util::log_swallowed_failure(log(), "support bundle: catalog count", "reported as null",
                                logging::Level::DEBUG);
    return nullptr;
  }
}

// Failures are handled in layers: a catalog that can't be opened or read gives an "error" text,
// while a missing table inside a readable one only turns its own value into null. Only sizes, the
// schema version and totals are taken, no names or paths.
Json database_facts(const fs::path& db_path) {
  Json facts = Json::object();
  if (!path_exists(db_path)) {
    facts["present"] = false;
    facts["note"] = "no database yet";
    return facts;
  }
  facts["present"] = true;
  // The sizes are taken before the catalog is opened, so they are reported even when it turns out
  // to be unreadable.
  facts["db_bytes"] = size_or_minus_one(db_path);
  facts["wal_bytes"] = size_or_minus_one(db_path.string() + "-wal");
  facts["shm_bytes"] = size_or_minus_one(db_path.string() + "-shm");
  try {
    db::Connection conn = db::open_db_readonly(db_path);
    // Forces a first read of the file, so a damaged one goes to the outer handler and gives an
    // error text instead of a row of nulls.
    conn.query("SELECT name FROM sqlite_master LIMIT 1");
    try {
      // MAX over an empty table is an SQL null, so a null here can mean no rows as well as no
      // table.
      facts["schema_version"] = conn.scalar("SELECT MAX(version) FROM schema_version");
    } catch (const db::SqliteError&) {
      util::log_swallowed_failure(log(), "support bundle: schema version", "reported as null",
                                  logging::Level::DEBUG);
      facts["schema_version"] = nullptr;
    }
    Json counts = Json::object();
    // In SQL a comparison with null is not true, so rows without a status are left out along with
    // the removed ones.
    counts["files_indexed"] =
        count_or_null(conn, "SELECT COUNT(*) FROM files WHERE status != 'removed'");
    counts["images"] = count_or_null(
        conn, "SELECT COUNT(*) FROM files WHERE status != 'removed' AND mime_type LIKE 'image/%'");
    counts["vision_embeddings"] = count_or_null(conn, "SELECT COUNT(*) FROM vision_embeddings");
    counts["indexed_roots"] = count_or_null(conn, "SELECT COUNT(DISTINCT root_path) FROM scans");
    facts["counts"] = std::move(counts);
  } catch (const db::SqliteError& e) {
    facts["error"] = std::string("database present but unreadable: ") + e.what();
  }
  return facts;
}

// Collects the folder paths that build_redactor turns into placeholders. The same path may come
// from both tables; duplicates are dropped there.
std::vector<std::string> indexed_roots(const fs::path& db_path) {
  std::vector<std::string> roots;
  if (!path_exists(db_path)) return roots;
  // Held in an optional so that it can be opened inside the try and still be alive for the queries
  // after it.
  std::optional<db::Connection> conn;
  try {
    conn.emplace(db::open_db_readonly(db_path));
  } catch (const db::SqliteError&) {
    util::log_swallowed_failure(log(), "support bundle: opening the catalog for its roots",
                                "no roots redacted from it");
    return roots;
  }
  for (const char* sql :
       {"SELECT DISTINCT root_path FROM scans", "SELECT DISTINCT mount_path FROM drives"}) {
    try {
      for (const Row& row : conn->query(sql)) {
        // Each query selects one column, so the first value is the path. Nulls and empty texts are
        // skipped, as neither can be searched for.
        const Json& value = row.front();
        if (value.is_null()) continue;
        std::string text = value.is_string() ? value.get<std::string>() : value.dump();
        if (!text.empty()) roots.push_back(std::move(text));
      }
    } catch (const db::SqliteError&) {
      // A catalog without the table gives no roots from it.
      util::log_swallowed_failure(log(), "support bundle: indexed roots", "none from this table",
                                  logging::Level::DEBUG);
    }
  }
  return roots;
}

// Instance tokens recorded in the launcher's lock files: they guard the shutdown route.
std::vector<std::string> lock_tokens(const fs::path& data_dir) {
  // The tokens end up in the scrubber's list of secrets, so this has to run before the scrubber is
  // built. A missing lock folder sets the error code and the loop isn't entered, which gives an
  // empty list.
  std::vector<std::string> tokens;
  std::error_code ec;
  for (fs::directory_iterator it(data_dir / kLockDirName, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only names of the form "lumatrove-*.lock" are opened; other files in the folder are passed
    // over unread.
    if (!name.starts_with("lumatrove-") || !name.ends_with(".lock")) continue;
    const auto text = util::read_file(it->path());
    if (!text) continue;
    try {
      const Json payload = util::parse_json(*text);
      // A lock that parses but isn't an object, or has no text under "token", adds nothing; one
      // that doesn't parse is logged and the loop goes on.
      if (payload.is_object() && payload.contains("token") && payload["token"].is_string()) {
        tokens.push_back(payload["token"].get<std::string>());
      }
    } catch (const Error&) {
      util::log_swallowed_failure(log(), "support bundle: lock token of " + name,
                                  "not a lock of ours", logging::Level::DEBUG);
    }
  }
  return tokens;
}

// The Windows layout is chosen on Windows, and elsewhere too if its file exists, so a data
// directory carried over from there is still described correctly.
fs::path venv_runtime(const fs::path& venv_dir) {
  const fs::path windows = venv_dir / "Scripts" / "lumatrove.exe";
  if (current_platform() == Platform::windows || path_exists(windows)) return windows;
  return venv_dir / "bin" / "lumatrove";
}

// Null stands for a missing file, text that isn't JSON, and JSON that isn't an object, so a reader
// finds either an object or null.
Json read_marker(const fs::path& venv_dir) {
  const auto text = util::read_file(venv_dir / kMarkerName);
  if (!text) return nullptr;
  try {
    Json marker = util::parse_json(*text);
    if (marker.is_object()) return marker;
  } catch (const Error&) {
    util::log_swallowed_failure(log(), "support bundle: environment marker", "reported as null",
                                logging::Level::DEBUG);
  }
  return nullptr;
}

// The program in the environment is only looked for, not started.
Json launcher_facts(const fs::path& data_dir, const Scrubber& scrub) {
  const fs::path venv_dir = data_dir / kVenvDirName;
  Json facts = Json::object();
  facts["venv_dir"] = scrub.apply(venv_dir.string());
  facts["venv_runtime_present"] = path_exists(venv_runtime(venv_dir));
  facts["provision_marker"] = read_marker(venv_dir);
  return facts;
}

// The list in this text describes what create_bundle collects, so a member added or dropped there
// calls for a change here. Every line, the last included, ends with a line feed.
std::string privacy_notice() {
  const std::vector<std::string> lines = {
      "Lumatrove support bundle -- privacy notice",
      std::string(45, '='),
      "",
      "This bundle is meant to help diagnose a problem. It contains operational",
      "diagnostics only:",
      "",
      "  * Lumatrove version and build id",
      "  * the 'doctor' health report",
      "  * recent application logs",
      "  * a sanitized configuration summary",
      std::string("  * operating-system and ") + kRuntimeName + " information",
      "  * installed-dependency versions",
      "  * database schema version, file size, and a few high-level counts",
      "",
      "It does NOT contain your database, your files, extracted text, thumbnails,",
      "image embeddings, per-file hashes, saved searches, credentials, tokens, or",
      "environment secrets.",
      "",
      "IMPORTANT -- paths in logs: application logs can include local file *paths*",
      "(for example, in error messages). Path redaction is ON by default and replaces",
      "your home directory and indexed folders with placeholders like <HOME> and",
      "<ROOT_1>. Even so, please review the files in this bundle before sharing it,",
      "and re-create it with path redaction enabled if you have any doubt.",
      "",
      "Nothing in this bundle is ever uploaded automatically. You choose whether and",
      "with whom to share it.",
  };
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// Owns the bytes of one entry. libzip reads them straight from this string, so it must neither
// move nor change while write_zip runs.
struct Member {
  std::string name;
  std::string content;
};

// A fresh "lt-support-*" folder in the system's temporary directory, removed on destruction.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "lt-support-XXXXXX").string();
    // mkdtemp overwrites the six X characters in the string itself, hence the writable buffer, and
    // creates the folder for the current user only. On failure the constructor throws, so no
    // destructor runs and nothing is removed.
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw fs::filesystem_error("cannot create a temporary directory", fs::path(pattern),
                                 std::error_code(errno, std::generic_category()));
    }
    path_ = pattern;
  }
  ~ScratchDir() {
    // A destructor must not throw, so a folder that can't be removed is left behind silently.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  // A copy would remove the same folder a second time, possibly while the other object still uses
  // it.
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct ZipDiscard {
  // Gives up the archive without writing it; this runs whenever write_zip leaves by an exception.
  void operator()(zip_t* archive) const noexcept { zip_discard(archive); }
};

// The archive must still be open, because the message is read from it. The text is copied into the
// exception before unwinding discards the archive.
[[noreturn]] void zip_failure(const std::string& what, zip_t* archive) {
  throw RuntimeError("could not write the support bundle (" + what + "): " + zip_strerror(archive));
}

// Writes the members, in the given order, deflated, dated 1980-01-01 00:00:00, mode 0644.
void write_zip(const fs::path& target, const std::vector<Member>& members) {
  int error_code = 0;
  // The pointer owns the archive until the close succeeds. A successful zip_close frees it, so
  // ownership is then released; a failed one leaves it open for its message to be read and for the
  // deleter to discard.
  std::unique_ptr<zip_t, ZipDiscard> archive(
      zip_open(target.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error_code));
  if (!archive) {
    // Without an archive there is only the error code, so a temporary error object translates it.
    // The message is copied first because ending that object may free the text.
    zip_error_t error;
    zip_error_init_with_code(&error, error_code);
    const std::string message = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw RuntimeError("could not write the support bundle: " + message);
  }
  for (const Member& member : members) {
    // The final 0 leaves the buffer in our hands: libzip neither copies nor frees it, and reads it
    // only when the archive is closed.
    zip_source_t* source =
        zip_source_buffer(archive.get(), member.content.data(), member.content.size(), 0);
    if (source == nullptr) zip_failure(member.name, archive.get());
    const zip_int64_t index =
        zip_file_add(archive.get(), member.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      // A successful zip_file_add takes over the source; after a failure it is still ours and has
      // to be freed here.
      zip_source_free(source);
      zip_failure(member.name, archive.get());
    }
    const auto at = static_cast<zip_uint64_t>(index);
    // A level of 0 asks for the method's default level, not for no compression.
    if (zip_set_file_compression(archive.get(), at, ZIP_CM_DEFLATE, 0) != 0 ||
        zip_file_set_dostime(archive.get(), at, kMemberDosTime, kMemberDosDate, 0) != 0 ||
        zip_file_set_external_attributes(archive.get(), at, 0, ZIP_OPSYS_UNIX,
                                         kMemberExternalAttributes) != 0) {
      zip_failure(member.name, archive.get());
    }
  }
  // The buffers stay alive until the archive is closed: members outlives this call.
  if (zip_close(archive.get()) != 0) zip_failure("closing", archive.get());
  (void)archive.release();
}

// Builds the exception without throwing it, so the early check and the final move report the same
// condition in the same words.
FileExistsError bundle_exists(const fs::path& output) {
  return FileExistsError("refusing to overwrite existing bundle: " + output.string() +
                         " (use overwrite)");
}

// Without `overwrite`, a bundle that another writer put at `to` since the check at the start
// (two requests in one second) is never replaced: that is a FileExistsError too.
void move_into_place(const fs::path& from, const fs::path& to, bool overwrite) {
  // Tries a rename first and copies only when source and target lie on different file systems.
  // Both ways of renaming report through this one code, so the handling below serves them alike.
  std::error_code ec;
  if (overwrite) {
    fs::rename(from, to, ec);
  } else if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    // Saved at once, since a later call may overwrite errno.
    const int error = errno;
    if (error == EEXIST) throw bundle_exists(to);
    if (error == EINVAL || error == ENOSYS) {
      // A file system without the no-replace rename: the check at the start stands alone.
      fs::rename(from, to, ec);
    } else {
      // Other errors, the cross-device one among them, are handed to the common handling below.
      ec.assign(error, std::generic_category());
    }
  }
  if (!ec) return;
  // The temporary folder is often on another file system than the target, and a rename can't cross
  // that border. Only this error leads to the copy; the rest are thrown.
  if (ec != std::errc::cross_device_link)
    throw fs::filesystem_error("cannot move bundle", from, to, ec);
  try {
    // Without overwrite the copy itself fails on an existing target, so the no-replace rule holds
    // on this path too; that failure is then reported like the others of its kind.
    fs::copy_file(from, to,
                  overwrite ? fs::copy_options::overwrite_existing : fs::copy_options::none);
  } catch (const fs::filesystem_error& e) {
    if (e.code() == std::errc::file_exists) throw bundle_exists(to);
    throw;
  }
  fs::remove(from);
}

// Takes the optional home as given, so that default_data_dir can tell an override from none.
fs::path launcher_data_dir(const std::optional<fs::path>& home) {
  return logging::default_data_dir(process_env(), home);
}

// Hands the same build facts to the checks and to the document, so its head and its "version"
// check agree. No write probe is set, so the real one runs and may create missing data, log and
// database folders.
Json run_default_doctor(const DoctorRequest& request,
                        const std::function<bool(const std::string&)>& vision_present) {
  doctor::DoctorOptions options;
  options.find_spec_fn = vision_present;
  options.data_dir = request.data_dir;
  options.db_path = request.db_path;
  options.host = request.host;
  options.port = request.port;
  options.enable_vision = request.enable_vision;
  options.build_info = request.build_info;
  return doctor::to_json(doctor::run_checks(options), request.build_info);
}

}  // namespace

// Longest texts first, so a folder inside the home folder gets its own placeholder: "/home/u/pics"
// becomes "<ROOT_1>", not "<HOME>/pics". The sort is stable, so for equal texts the entry added
// first wins. Empty texts are dropped.
Redactor::Redactor(bool enabled, Mapping mapping) : enabled_(enabled) {
  for (auto& pair : mapping) {
    if (!pair.first.empty()) mapping_.push_back(std::move(pair));
  }
  std::stable_sort(mapping_.begin(), mapping_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

std::string Redactor::apply(std::string_view text) const {
  std::string out(text);
  // Switched off, it returns the text unchanged; the scrubber around it still removes secrets.
  if (!enabled_ || out.empty()) return out;
  for (const auto& [raw, placeholder] : mapping_)
    out = replace_all(std::move(out), raw, placeholder);
  return out;
}

// Roots are added ahead of the data directory and the home folder, so a root equal to one of those
// is shown as a root.
Redactor build_redactor(bool enabled, const std::string& home, const std::string& data_dir,
                        const std::vector<std::string>& roots) {
  std::set<std::string> distinct;
  for (const auto& root : roots) {
    if (!root.empty()) distinct.insert(root);
  }
  Redactor::Mapping mapping;
  int number = 0;
  // The set sorts and removes duplicates, and the walk runs backwards: "/a", "/a/b" and "/c"
  // become ROOT_3, ROOT_2 and ROOT_1. The numbers depend on which roots there are, not on the
  // order they came in.
  for (auto it = distinct.rbegin(); it != distinct.rend(); ++it) {
    mapping.emplace_back(*it, "<ROOT_" + std::to_string(++number) + ">");
  }
  if (!data_dir.empty()) mapping.emplace_back(data_dir, "<DATA_DIR>");
  if (!home.empty()) mapping.emplace_back(home, "<HOME>");
  return Redactor(enabled, std::move(mapping));
}

std::string default_bundle_name(std::string_view build_commit, double when) {
  std::string commit = build_commit.empty() ? std::string("unknown") : std::string(build_commit);
  // A separator in the commit text would turn part of the name into a folder: "fix/a b" becomes
  // "fix_a_b".
  std::replace_if(
      commit.begin(), commit.end(),
      [](char c) { return c == fs::path::preferred_separator || c == ' '; }, '_');
  // The name resolves to whole seconds of local time, so two bundles of one commit within a second
  // get the same name.
  const auto secs = static_cast<std::int64_t>(std::floor(when));
  return "lumatrove-support-" + util::format_local(secs, "%Y%m%d-%H%M%S") + "-" + commit + ".zip";
}

// Three cases: no path gives the default name in the current folder, a folder gives the default
// name inside it, and anything else is a file name that must end in ".zip".
fs::path resolve_output_path(const std::optional<fs::path>& output, std::string_view default_name) {
  if (!output || output->empty()) return fs::current_path() / default_name;
  const std::string text = output->string();
  std::error_code ec;
  // A trailing separator marks a folder even if it doesn't exist yet; create_bundle creates it
  // later. Reading the last character is allowed because an empty path has already returned.
  if (text.back() == fs::path::preferred_separator || fs::is_directory(*output, ec)) {
    return *output / default_name;
  }
  std::string lower = text;
  // Letter case is ignored for the test only: "out.ZIP" is kept as written, "out" becomes
  // "out.zip" and "a.tar" becomes "a.tar.zip". The cast to unsigned char is needed because tolower
  // is undefined for negative values.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!lower.ends_with(".zip")) return fs::path(text + ".zip");
  return *output;
}

// Settles the inputs, runs the doctor, builds the scrubber, collects the members in memory, and
// only then writes a ZIP in a scratch folder and moves it to its place. A member that fails is
// noted in the manifest and the bundle goes on; failures of the writing or the move are thrown.
BundleResult create_bundle(const BundleOptions& options) {
  // Read once, so the file name and the manifest's "created_at" speak of the same moment.
  const double now = options.now.value_or(util::epoch_now());
  const fs::path home = options.home.value_or(user_home());
  const fs::path data_dir = options.data_dir.value_or(launcher_data_dir(options.home));
  const fs::path db_path = options.db_path.value_or(data_dir / paths::kDbFileName);
  const Row info = options.build_info.value_or(build_info(false));
  const std::function<bool(const std::string&)> vision_present =
      options.vision_probe ? options.vision_probe
                           : std::function<bool(const std::string&)>(vision::component_present);
  const std::string app_version = text_or_unknown(info, "app_version");
  const std::string build_commit = text_or_unknown(info, "build_commit");

  const fs::path output =
      resolve_output_path(options.output, default_bundle_name(build_commit, now));
  // Refuses before any work is done. The move at the end tests again, as the file may appear in
  // between.
  if (!options.overwrite && path_exists(output)) throw bundle_exists(output);

  Json doctor;
  // A ready report wins over a given function, and that over the built-in doctor.
  if (options.doctor_json) {
    doctor = *options.doctor_json;
  } else {
    const DoctorRequest request{
        data_dir, db_path, options.host, options.port, options.enable_vision, info};
    try {
      doctor = options.run_doctor ? options.run_doctor(request)
                                  : run_default_doctor(request, vision_present);
    } catch (const std::exception& e) {
      // A doctor that throws still leaves a doctor.json, holding the reason; it is scrubbed later
      // like a normal report.
      doctor = Json::object();
      doctor["error"] = std::string("doctor failed: ") + e.what();
    }
  }

  // A relative data directory ("." for a catalog given without a folder) would match every
  // occurrence of that short text; its absolute form is what paths in the texts carry.
  std::error_code ec;
  const fs::path data_dir_shown = data_dir.is_absolute() ? data_dir : fs::absolute(data_dir, ec);
  std::vector<std::string> secrets = options.secrets;
  // The lock tokens join the caller's secrets before the scrubber is built, because it takes its
  // list once, at construction.
  for (auto& token : lock_tokens(data_dir)) secrets.push_back(std::move(token));
  const Scrubber scrub(
      build_redactor(options.redact_paths, home.string(),
                     ec ? std::string() : data_dir_shown.string(), indexed_roots(db_path)),
      std::move(secrets));

  std::vector<Component> components;
  std::vector<Member> members;
  // Runs one producer and records the outcome. A component is added either way, a member only on
  // success, so the manifest also lists what is absent from the ZIP. Error texts are scrubbed
  // because they often name paths.
  const auto collect = [&](const std::string& name, const std::function<std::string()>& produce) {
    Component component;
    component.arcname = name;
    try {
      std::string content = produce();
      // Taken before the content is moved into the member; afterwards the string's size would tell
      // nothing.
      component.bytes_written = static_cast<std::int64_t>(content.size());
      members.push_back({name, std::move(content)});
    } catch (const std::exception& e) {
      component.status = "error";
      component.error = scrub.apply(e.what());
    }
    components.push_back(std::move(component));
  };

  collect("version.json", [&] {
    Json version = Json::object();
    version["app_version"] = app_version;
    version["build_commit"] = build_commit;
    return dump_member(version);
  });
  collect("system.json", [&] { return dump_member(system_facts(scrub)); });
  collect("dependencies.json", [&] { return dump_member(dependency_versions(vision_present)); });
  // The details of the checks name folders and may quote errors, so every string value is
  // scrubbed.
  collect("doctor.json", [&] { return dump_member(scrub.apply_to_strings(doctor)); });
  collect("config.json", [&] {
    Json config = Json::object();
    config["data_dir"] = scrub.apply(data_dir.string());
    config["db_path"] = scrub.apply(db_path.string());
    config["host"] = options.host;
    config["port"] = options.port;
    config["vision_enabled_default"] = options.enable_vision;
    return dump_member(config);
  });
  collect("database.json", [&] { return dump_member(database_facts(db_path)); });
  collect("launcher.json", [&] { return dump_member(launcher_facts(data_dir, scrub)); });
  collect("PRIVACY.txt", [] { return privacy_notice(); });

  std::vector<fs::path> logs;
  for (fs::directory_iterator it(data_dir / paths::kLogDirName, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // A prefix test, so files that add a suffix to the log's name are taken as well.
    if (!name.starts_with(logging::kLogFileName)) continue;
    std::error_code kind_ec;
    // The link test is needed because is_regular_file follows links: a link in the log folder
    // would otherwise bring a file from elsewhere into the bundle.
    if (it->is_symlink(kind_ec) || !it->is_regular_file(kind_ec)) continue;
    logs.push_back(it->path());
  }
  // Directories are listed in no particular order; sorting makes the components' order repeatable.
  std::sort(logs.begin(), logs.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() < b.filename().string();
  });
  if (logs.empty()) {
    // An entry for the manifest only; the ZIP gets no member for it.
    components.push_back({"logs/", "missing", "no logs found", 0});
  }
  for (const fs::path& log : logs) {
    // One call per file, so an unreadable log costs only itself.
    collect("logs/" + log.filename().string(), [&] {
      const auto bytes = util::read_file(log);
      if (!bytes) throw RuntimeError("could not read log file " + log.string());
      // Invalid bytes are replaced first, so the scrubber works on valid UTF-8.
      return scrub.apply(util::decode_utf8_replacing(*bytes));
    });
  }

  // Comes after all collecting, since it reports each outcome. It doesn't list itself, and it is
  // added without collect, so a failure here ends the whole bundle.
  Json manifest = Json::object();
  manifest["schema"] = kManifestSchema;
  manifest["created_at"] = static_cast<std::int64_t>(std::floor(now));
  manifest["app_version"] = app_version;
  manifest["build_commit"] = build_commit;
  manifest["redact_paths"] = options.redact_paths;
  Json listed = Json::array();
  for (const Component& c : components) {
    listed.push_back({{"name", c.arcname},
                      {"status", c.status},
                      {"error", c.error},
                      {"bytes", c.bytes_written}});
  }
  manifest["components"] = std::move(listed);
  manifest["excluded"] = kExcludedSummary;
  members.push_back({kManifestName, dump_member(manifest)});
  // Sorts by byte value, so "PRIVACY.txt" comes before the names in small letters. The manifest's
  // list keeps the order of collection.
  std::sort(members.begin(), members.end(),
            [](const Member& a, const Member& b) { return a.name < b.name; });

  // Lives until the return, so the folder is removed on success and on an exception alike. Writing
  // here first means a failed write leaves nothing at the target.
  const ScratchDir scratch;
  const fs::path zip_path = scratch.path() / "bundle.zip";
  write_zip(zip_path, members);
  // A bare file name has an empty parent, which create_directories can't use; "." stands in for
  // it.
  const fs::path parent = output.parent_path().empty() ? fs::path(".") : output.parent_path();
  fs::create_directories(parent);
  move_into_place(zip_path, output, options.overwrite);
  return {output, std::move(components), std::move(manifest)};
}

namespace {

class ZipBundleWriter final : public BundleWriter {
 public:
  BundleResult create_bundle(const BundleOptions& options) const override {
    // The qualified name is needed: a plain create_bundle would find this member function and call
    // itself without end.
    return support_bundle::create_bundle(options);
  }
};

}  // namespace

const BundleWriter& zip_bundle_writer() {
  // Has no state and lives until the program ends, so the returned reference stays valid and can
  // be shared.
  static const ZipBundleWriter writer;
  return writer;
}

}  // namespace lumatrove::support_bundle
