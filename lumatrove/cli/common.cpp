// Shared command-line conventions: error lines, catalog path resolution and terminal formatters.
#include "lumatrove/cli/common.h"

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <iostream>
#include <map>
#include <ostream>

#include "lumatrove/cli/parser.h"
#include "lumatrove/db/schema.h"
#include "lumatrove/util/errors.h"
#include "lumatrove/util/host.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/number_format.h"
#include "lumatrove/util/text.h"
#include "lumatrove/util/time.h"

namespace lumatrove::cli {

namespace fs = std::filesystem;

// Holds the conventions that commands share: how an error line looks, where the catalog and data
// folder are, and how progress, counts, dates and labels appear as text. Paths given as options
// win over the defaults under the user's home folder. The formatters return strings and leave the
// printing to the caller, while ProgressLine keeps state between draws and needs a closing finish.
void write_error(std::ostream& err, std::string_view subcommand, std::string_view message) {
  err << kProgramName << ' ' << subcommand << ": " << message << '\n';
  err.flush();
}

std::string default_data_dir() {
  return (user_home() / ".lumatrove").string();
}

std::string default_db_path() {
  return (user_home() / ".lumatrove" / "lumatrove.db").string();
}

// A given path is used as it stands, without a check that it exists.
std::string resolve_db_path(const std::optional<std::string>& db_arg) {
  return db_arg ? *db_arg : default_db_path();
}

// Settles the folder and the catalog together. An empty data folder counts as not given. If only
// the catalog is given, its parent is the folder: "dir/cat.db" gives "dir", and a bare "cat.db"
// gives ".".
std::pair<std::string, std::string> resolve_data_and_db(
    const std::optional<std::string>& db_arg, const std::optional<std::string>& data_dir) {
  const bool have_data_dir = data_dir && !data_dir->empty();
  if (db_arg) {
    if (have_data_dir) return {*data_dir, *db_arg};
    // "dir/cat.db/" still names cat.db, so trailing separators do not count as the file name.
    std::string trimmed = *db_arg;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const std::string folder = fs::path(trimmed).parent_path().string();
    return {folder.empty() ? "." : folder, *db_arg};
  }
  if (have_data_dir) return {*data_dir, (fs::path(*data_dir) / "lumatrove.db").string()};
  return {default_data_dir(), default_db_path()};
}

std::pair<std::string, std::string> resolve_data_and_db(const ParsedArgs& options) {
  return resolve_data_and_db(options.text("db"), options.text("data_dir"));
}

// Tries a read-only connection first, so a catalog with a current schema is never opened for
// writing. Otherwise the inner block closes that connection before the writable one opens and
// applies the schema.
db::Connection open_catalog_for_reading_migrating(const std::filesystem::path& path,
                                                  const CatalogOpeners& openers) {
  {
    db::Connection conn = openers.read_only(path);
    if (db::schema_is_current(conn)) return conn;
  }
  db::Connection conn = openers.writable(path);
  db::apply_schema(conn);
  return conn;
}

// Pads the label on the right and the number on the left to 10 characters. Label "Files", width 12
// and count 7 give 22 characters in all. A longer label is kept whole and shifts the number.
std::string count_line(std::string_view label, std::int64_t count, std::size_t width) {
  constexpr std::size_t kCountWidth = 10;
  std::string line(label);
  if (line.size() < width) line.append(width - line.size(), ' ');
  const std::string number = util::thousands(count);
  if (number.size() < kCountWidth) line.append(kCountWidth - number.size(), ' ');
  return line + number;
}

// Compares buffers, not stream objects, so another stream sharing standard output's buffer is
// recognised too. Streams with other buffers, such as a string stream, are not terminals.
bool is_terminal(const std::ostream& out) {
  if (out.rdbuf() == std::cout.rdbuf()) return ::isatty(STDOUT_FILENO) == 1;
  if (out.rdbuf() == std::cerr.rdbuf()) return ::isatty(STDERR_FILENO) == 1;
  return false;
}

ProgressLine::ProgressLine(std::ostream& out, bool terminal) : out_(out), terminal_(terminal) {}

void ProgressLine::draw(const std::string& line) {
  if (terminal_) {
    // Spaces cover what is left of a longer previous line: 9 characters after 12 get 3 spaces.
    out_ << '\r' << line << std::string(width_ > line.size() ? width_ - line.size() : 0, ' ');
    width_ = line.size();
    out_.flush();
    return;
  }
  const double now = util::monotonic_now();
  // Away from a terminal, lines that come too soon are held back, and only the latest is kept for
  // finish. A negative last_written_ means nothing has been written yet.
  if (last_written_ >= 0.0 && now - last_written_ < kPlainProgressInterval) {
    pending_ = line;
    return;
  }
  last_written_ = now;
  pending_.clear();
  out_ << line << '\n';
  out_.flush();
}

// Ends the terminal line, or writes the held-back line so the last state is not lost. Both are
// reset, so a second call prints nothing more.
void ProgressLine::finish() {
  if (terminal_) {
    if (width_ > 0) out_ << '\n';
    width_ = 0;
  } else if (!pending_.empty()) {
    out_ << pending_ << '\n';
    pending_.clear();
  }
  out_.flush();
}

std::string terminal_text(std::string_view text) {
  const std::u32string code_points = util::utf8_to_u32(util::decode_utf8_replacing(text));
  std::string out;
  out.reserve(text.size());
  for (const char32_t cp : code_points) {
    // Control characters become visible escapes, so a file name cannot move the cursor or break a
    // line: code 0x1b is written as \x1b. Two hex digits are enough because the highest code here
    // is 0x9f.
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[(cp >> 4) & 0xf];
      out += kHex[cp & 0xf];
    } else {
      util::append_utf8(out, cp);
    }
  }
  return out;
}

std::string format_timestamp(std::optional<double> ts) {
  if (!ts) return "Never";
  // Calendar years 1 to 9999 only; outside them there is no date to print.
  constexpr double kFirst = -62135596800.0;  // 0001-01-01 00:00 UTC
  constexpr double kLast = 253402300799.0;   // 9999-12-31 23:59:59 UTC
  // The finite test comes before the cast below, which is undefined for NaN or infinity. The bound
  // is one past the last second, so 253402300799.5 still passes and rounds down to it.
  if (!std::isfinite(*ts) || *ts < kFirst || *ts >= kLast + 1) {
    throw ValueError("timestamp out of range: " + util::format_fixed(*ts, 0));
  }
  // Rounds down, not towards zero: -0.5 falls in the last minute of 1969, not at the start of
  // 1970.
  return util::format_utc(static_cast<std::int64_t>(std::floor(*ts)), "%Y-%m-%d %H:%M UTC");
}

std::string format_repo_type(const std::optional<std::string>& type) {
  static const std::map<std::string, std::string, std::less<>> kLabels = {
      {"USB_DRIVE", "USB Drive"},         {"EXTERNAL_SSD", "External SSD"},     {"NAS", "NAS"},
      {"NETWORK_SHARE", "Network Share"}, {"INTERNAL_DRIVE", "Internal Drive"}, {"OTHER", "Other"},
  };
  if (!type || type->empty()) return "Unknown";
  const auto it = kLabels.find(*type);
  // A type without a label is shown as stored.
  return it == kLabels.end() ? *type : it->second;
}

// Takes the first non-empty text among the three keys, in that order, then falls back to the id.
std::string repo_display_label(const Row& repo) {
  for (const char* key : {"display_name", "name", "root_path"}) {
    const auto it = repo.find(key);
    if (it != repo.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
  }
  const auto id = repo.find("repository_id");
  if (id == repo.end() || id->is_null()) return "Repository #?";
  if (id->is_string()) return "Repository #" + id->get<std::string>();
  // A string id is handled above because dump would put quotes around it; a numeric 7 gives
  // "Repository #7".
  return "Repository #" + id->dump();
}

}  // namespace lumatrove::cli
