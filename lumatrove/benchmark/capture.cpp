// Case capture and its line-based appender.
#include "lumatrove/benchmark/capture.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "lumatrove/db/benchmark_queries.h"
#include "lumatrove/util/fs.h"
#include "lumatrove/util/quote.h"
#include "lumatrove/util/regex.h"
#include "lumatrove/util/text.h"
#include "lumatrove/util/unicode.h"

namespace lumatrove::benchmark {

namespace fs = std::filesystem;

namespace {

bool is_blank(std::string_view s) { return util::trim(s).empty(); }

// Counts leading spaces only. A tab ends the count, so a line indented with tabs reports column 0.
std::size_t indent_of(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && line[n] == ' ') ++n;
  return n;
}

bool is_comment_or_blank(std::string_view line) {
  const std::string t = util::trim(line);
  return t.empty() || t[0] == '#';
}

// An exclusive advisory lock on the suite file, re-taken when the path was renamed over meanwhile
// (a lock on a replaced file guards nothing).
class SuiteLock {
 public:
  // Opening and locking are two steps, so another capture can rename a new file over the path
  // while this one waits in flock. The lock then belongs to the old inode, so the device and inode
  // of the descriptor are compared with those of the path, and a mismatch starts again with a
  // fresh open.
  explicit SuiteLock(const std::string& path) {
    for (;;) {
      fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd_ < 0) throw FileNotFoundError("Benchmark suite file not found: " + path);
      // A signal may interrupt the wait, which is no reason to give up, so EINTR retries.
      // Otherwise errno is saved before close, which may change it.
      while (::flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) {
          const int err = errno;
          ::close(fd_);
          throw std::system_error(err, std::generic_category(), "lock " + path);
        }
      }
      struct stat held {}, current {};
      if (::fstat(fd_, &held) == 0 && ::stat(path.c_str(), &current) == 0 &&
          held.st_dev == current.st_dev && held.st_ino == current.st_ino) {
        // Keeps the permission bits without the file type, so write_temp_beside can give the
        // replacement file the same mode.
        mode_ = held.st_mode & 07777;
        return;
      }
      ::close(fd_);
    }
  }
  // A copy would close the same descriptor twice and release the lock early.
  SuiteLock(const SuiteLock&) = delete;
  SuiteLock& operator=(const SuiteLock&) = delete;
  ~SuiteLock() { ::close(fd_); }  // closing releases the lock
  mode_t mode() const { return mode_; }

 private:
  int fd_ = -1;
  mode_t mode_ = 0600;
};

// The suite's text; `shown` is the path as the caller gave it, for messages.
std::string read_whole(const std::string& path, const std::string& shown) {
  // Reads both the suite and the temporary file that is about to replace it. In both cases `shown`
  // is the suite path, so the messages composed here do not name the temporary file.
  std::optional<std::string> text;
  try {
    text = read_yaml_file(path);
  } catch (const YamlSyntaxError& e) {
    throw YamlSyntaxError("Invalid YAML in " + shown + ": " + e.what());
  }
  if (!text) throw FileNotFoundError("Benchmark suite file not found: " + shown);
  return *text;
}

// Writes `text` to a new file beside `target`, flushed to disk, and returns its path.
fs::path write_temp_beside(const fs::path& target, const std::string& text, mode_t mode) {
  // Staying in the target's folder keeps the later rename within one file system, where it
  // replaces the suite atomically. A bare file name has no parent path, hence ".".
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::string pattern = (folder / ("." + target.filename().string() + ".capture-XXXXXX")).string();
  // mkstemp overwrites the X characters in place, so it needs a writable, null-terminated buffer.
  // The real name is read back from it afterwards.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  const int fd = ::mkstemp(buf.data());
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "create " + pattern);
  const fs::path temp(buf.data());
  // Saves errno first, because close and remove may overwrite it. It always throws, so the code
  // after a call to it does not run.
  auto fail = [&](const char* what) {
    const int err = errno;
    ::close(fd);
    std::error_code ec;
    fs::remove(temp, ec);
    throw std::system_error(err, std::generic_category(), std::string(what) + " " + temp.string());
  };
  // mkstemp creates the file readable and writable by the owner alone. Without this step a
  // group-readable suite would lose that access after the rename.
  if (::fchmod(fd, mode) != 0) fail("chmod");
  std::size_t done = 0;
  // write may accept fewer bytes than asked, so each round resumes at `done`.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write");
    }
    done += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename. Otherwise a crash could leave the suite's name
  // on a file with missing contents.
  if (::fsync(fd) != 0) fail("fsync");
  if (::close(fd) != 0) {
    std::error_code ec;
    fs::remove(temp, ec);
    throw std::system_error(errno, std::generic_category(), "close " + temp.string());
  }
  return temp;
}

// Flushes the directory entry, so the rename itself survives a crash. Failures are ignored because
// the suite has already been replaced by then.
void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// An id need not be text here: an unquoted 12 falls back to its source, so it still takes part in
// the duplicate check.
std::string id_text(const YamlValue& id) {
  return id.is_text() || id.kind == YamlKind::timestamp ? id.text : id.source;
}

// The top-level `cases:` key line: "cases", optionally quoted, then ":" and a blank or the end.
const util::Regex& cases_key_pattern() {
  // The lookahead checks the blank without consuming it, so the match ends right after the colon.
  // append_case_text relies on that offset. Anchoring at column 0 leaves out nested `cases` keys.
  static const util::Regex re("^(?:cases|\"cases\"|'cases')[ \\t]*:(?=[ \\t]|$)");
  return re;
}

// What follows the colon, without a trailing comment.
std::string value_after_colon(std::string_view line, std::size_t colon_end) {
  // For "cases: [] # none yet" the result is "[]", and for "cases: # none yet" it is empty, which
  // means a block list follows.
  std::string rest(line.substr(colon_end));
  const std::size_t hash = rest.find(" #");
  if (hash != std::string::npos) rest = rest.substr(0, hash);
  if (!rest.empty() && rest[0] == '#') rest.clear();
  return util::trim(rest);
}

}  // namespace

// The pattern takes word characters except the underscore, so underscores separate words just as
// punctuation does. With the default limit, "Red_car, at the beach" gives "red-car-at-the".
std::string slugify(std::string_view text, std::size_t max_words) {
  static const util::Regex word("[^\\W_]+");
  std::vector<std::string> words;
  for (const auto& m : word.find_all(util::to_lower(text))) {
    if (words.size() >= max_words) break;
    words.push_back(m.str());
  }
  return words.empty() ? std::string("case") : util::join(words, "-");
}

// For mode "text" and query "Red car" the first candidate is "text-red-car-001", then
// "text-red-car-002" if that is taken. The number is padded to three digits but not cut, so 1000
// follows 999. The loop ends because the set is finite.
std::string generate_case_id(std::string_view query, std::string_view search_mode,
                             const std::set<std::string>& existing_ids) {
  const std::string stem = std::string(search_mode) + "-" + slugify(query) + "-";
  for (std::int64_t n = 1;; ++n) {
    char digits[32];
    std::snprintf(digits, sizeof digits, "%03lld", static_cast<long long>(n));
    std::string id = stem + digits;
    if (!existing_ids.count(id)) return id;
  }
}

std::string resolve_filename_for_file_id(db::Connection& conn, std::int64_t file_id) {
  const auto name = db::file_name_by_id(conn, file_id);
  // Two absences are told apart: the outer optional is empty when no row has the id, the inner one
  // when the row has no name.
  if (!name) {
    throw CaptureError("No file with id=" + std::to_string(file_id) +
                       " found in the catalog database");
  }
  if (!*name || (*name)->empty()) {
    throw CaptureError("file id=" + std::to_string(file_id) + " has no filename recorded");
  }
  return **name;
}

std::string yaml_scalar_text(std::string_view value) {
  static const util::Regex plain_safe("^[A-Za-z0-9_./][A-Za-z0-9_./ -]*$");
  const std::string s(value);
  // The pattern needs at least one character, so back() is not reached for an empty string. A
  // trailing space would be lost from a plain scalar, and text such as 12 would read back as a
  // number, so both are quoted.
  const bool plain = plain_safe.full_match(s) && s.back() != ' ' &&
                     resolve_plain_scalar(s).kind == YamlKind::text;
  if (plain) return s;
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Unsigned, so UTF-8 bytes from 0x80 up are not negative and do not fall into the
    // control-character branch below.
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\x%02X", c);
          out += hex;
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) {
          out += "\\N";  // NEL reads as a line break inside YAML text
          ++i;
        } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
          // These three bytes encode U+2028 or U+2029, the Unicode line and paragraph separators.
          // The index skips two bytes here and the loop's own step skips the third.
          out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\L" : "\\P";
          i += 2;
        } else if (c == 0xEF && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBB &&
                   static_cast<unsigned char>(s[i + 2]) == 0xBF) {
          // A byte order mark is invisible in an editor, so it is written as an escape.
          out += "\\uFEFF";
          i += 2;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string append_case_text(std::string_view text, const std::string& case_id,
                             const CaptureRequest& req, bool cases_nonempty) {
  // Line ends are stripped below and added back uniformly at the end, so one CRLF anywhere selects
  // CRLF for the whole output.
  const std::string eol = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  // Lines without their ends.
  std::vector<std::string> lines;
  {
    // A final newline produces no extra empty line, and a last line without a newline is still
    // kept. The output ends with a line end either way.
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      std::string line(text.substr(start, end - start));
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(std::move(line));
      start = end + 1;
    }
  }
  // The line count serves as "not found", since it is not a valid index. If several lines match,
  // the last one is used.
  std::size_t key_line = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (cases_key_pattern().contains(lines[i])) key_line = i;
  }
  if (key_line == lines.size()) {
    throw CaptureError(req.suite_path +
                       ": 'cases' must already exist as a list (capture only appends to an "
                       "existing, valid suite)");
  }
  const auto key_match = cases_key_pattern().search(lines[key_line]);
  const std::string value = value_after_colon(lines[key_line], key_match->end);
  std::size_t insert_at = key_line + 1;
  // Used when the list has no entry yet to copy the indentation from.
  std::size_t dash_col = 2;
  if (value == "[]") {
    // The empty flow list becomes the block form: "cases:" and the entry below it.
    std::string& line = lines[key_line];
    // In "cases: [] # none" the match ends at 6 and the tail is "# none", so the line becomes
    // "cases: # none" and the comment survives.
    const std::size_t open = line.find('[', key_match->end);
    const std::size_t close = line.find(']', open);
    std::string tail = util::trim(line.substr(close + 1));
    line = line.substr(0, key_match->end) + (tail.empty() ? "" : " " + tail);
  } else if (!value.empty()) {
    // A filled flow list, for example, cannot take a "- " entry on the line below it.
    throw CaptureError(req.suite_path +
                       ": 'cases' must be written as a block list (one '- ' entry per case) to "
                       "append to it");
  } else {
    // The block runs to the next line at column 0 that is neither a comment, blank, nor an
    // entry of an unindented list.
    std::size_t last_content = key_line;
    bool dash_found = false;
    for (std::size_t i = key_line + 1; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      if (is_blank(line)) continue;
      const std::size_t ind = indent_of(line);
      const bool comment = util::trim(line)[0] == '#';
      // A dash counts as an entry only at the end of the line or before a space, so a "---" line
      // at column 0 ends the block.
      const bool dash = line.compare(ind, 1, "-") == 0 &&
                        (line.size() == ind + 1 || line[ind + 1] == ' ');
      if (ind == 0 && !comment && !dash) break;
      if (ind == 0 && comment) continue;  // a column-0 comment may belong to what follows
      if (dash && !dash_found) {
        // Only the first dash sets the column. Later ones may belong to nested lists, such as the
        // entries under `expected`.
        dash_col = ind;
        dash_found = true;
      }
      // Blank lines and column-0 comments do not get here, so trailing ones stay below the new
      // entry. With the key on index 3, entries on 4 to 9, a blank on 10 and another key on 11,
      // the case goes in at index 10.
      last_content = i;
    }
    insert_at = last_content + 1;
  }
  const std::string pad(dash_col, ' ');
  std::vector<std::string> entry;
  // An empty line separates the case from the one before it. The first case follows its key
  // directly.
  if (cases_nonempty) entry.emplace_back();
  entry.push_back(pad + "- id: " + yaml_scalar_text(case_id));
  entry.push_back(pad + "  query: " + yaml_scalar_text(req.query));
  if (req.search_mode) entry.push_back(pad + "  search_mode: " + yaml_scalar_text(*req.search_mode));
  entry.push_back(pad + "  expected:");
  entry.push_back(pad + "    - file: " + yaml_scalar_text(req.expected_file));
  // Two columns right of the nested dash, so it lines up with `file` and belongs to the same
  // mapping.
  entry.push_back(pad + "      acceptable_rank: " + std::to_string(req.acceptable_rank));
  if (req.notes && !req.notes->empty()) {
    entry.push_back(pad + "  notes: " + yaml_scalar_text(*req.notes));
  }
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(insert_at), entry.begin(), entry.end());

  std::string out;
  for (const auto& line : lines) out += line + eol;
  return out;
}

std::string append_case_to_suite(const CaptureRequest& req) {
  std::error_code ec;
  if (!fs::is_regular_file(req.suite_path, ec)) {
    throw FileNotFoundError("Benchmark suite file not found: " + req.suite_path);
  }
  // The request is checked before the lock is taken, so a bad one fails without waiting for other
  // captures.
  if (is_blank(req.query)) throw CaptureError("query must be a non-empty string");
  if (is_blank(req.expected_file)) throw CaptureError("expected_file must be a non-empty string");
  if (req.acceptable_rank < 1) {
    throw CaptureError("acceptable_rank must be a positive integer, got " +
                       std::to_string(req.acceptable_rank));
  }
  // "hybrid" passes this check, but parse_suite_text refuses it later, and that refusal reaches
  // the caller as a CaptureError.
  if (req.search_mode &&
      std::none_of(kValidSearchModes.begin(), kValidSearchModes.end(),
                   [&](const char* m) { return *req.search_mode == m; })) {
    throw CaptureError(
        "search_mode must be one of ['hybrid', 'text', 'vision'] or omitted, got " +
        util::py_repr(*req.search_mode));
  }

  // A suite kept through a symbolic link is rewritten where it lives, so the link stays a link and
  // the file it names gets the case; the lock and the temporary file are beside that file.
  const fs::path target = fs::canonical(req.suite_path, ec);
  if (ec) throw FileNotFoundError("Benchmark suite file not found: " + req.suite_path);
  // Must come before the read: text read without the lock could be stale by the rename and drop a
  // case another capture had just added. The lock is held until the function returns.
  const SuiteLock lock(target.string());
  const std::string text = read_whole(target.string(), req.suite_path);
  YamlValue doc;
  try {
    doc = parse_yaml(text);
  } catch (const YamlSyntaxError& e) {
    throw YamlSyntaxError("Invalid YAML in " + req.suite_path + ": " + e.what());
  }
  if (!doc.is_map()) throw CaptureError(req.suite_path + ": top level must be a mapping");
  const YamlValue* cases = doc.find("cases");
  if (!cases || !cases->is_list()) {
    throw CaptureError(req.suite_path +
                       ": 'cases' must already exist as a list (capture only appends to an "
                       "existing, valid suite)");
  }
  std::set<std::string> ids;
  for (const auto& c : cases->list) {
    // Malformed entries are passed over here, since this loop only gathers ids. The validation
    // before the rename rejects them.
    if (!c.is_map()) continue;
    if (const YamlValue* id = c.find("id"); id && !id->is_null()) ids.insert(id_text(*id));
  }
  std::string case_id;
  if (req.case_id) {
    if (ids.count(*req.case_id)) {
      throw CaptureError("case id '" + *req.case_id + "' already exists in " + req.suite_path);
    }
    case_id = *req.case_id;
  } else {
    // The mode comes from the request, then the suite's defaults, then the built-in default. It
    // shapes the generated id only; the case gets a `search_mode` line only when the request names
    // one.
    std::string mode = kDefaultSearchMode;
    if (req.search_mode) {
      mode = *req.search_mode;
    } else if (const YamlValue* defaults = doc.find("defaults"); defaults && defaults->is_map()) {
      if (const YamlValue* m = defaults->find("search_mode"); m) mode = id_text(*m);
    }
    case_id = generate_case_id(req.query, mode, ids);
  }

  const std::string new_text = append_case_text(text, case_id, req, !cases->list.empty());
  const fs::path temp = write_temp_beside(target, new_text, lock.mode());
  try {
    // Reading the file back means that the bytes actually written are validated, not the string in
    // memory. The parsed suite is discarded, since only the exceptions matter.
    const std::string written = read_whole(temp.string(), req.suite_path);
    parse_suite_text(written, req.suite_path,
                     fs::absolute(req.suite_path).lexically_normal().string());
    fs::rename(temp, target);
  } catch (const BenchmarkLoadError& e) {
    // The error_code overload does not throw, so a failed removal cannot replace the error being
    // reported.
    fs::remove(temp, ec);
    throw CaptureError(std::string("Capture would have produced an invalid suite, change rolled "
                                   "back: ") + e.what());
  } catch (...) {
    fs::remove(temp, ec);
    throw;
  }
  sync_folder(target.parent_path());
  return case_id;
}

}  // namespace lumatrove::benchmark
