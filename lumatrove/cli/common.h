// What every subcommand shares: the error line, catalog paths, terminal formatters, constants.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lumatrove/db/connection.h"
#include "lumatrove/util/json_fwd.h"
#include "lumatrove/util/number_format.h"

namespace lumatrove::cli {

class ParsedArgs;

// The program name that starts every usage and error line.
inline constexpr std::string_view kProgramName = "lumatrove";

// Seconds between two redraws of a progress line.
inline constexpr double kProgressRedrawInterval = 0.1;
// Where the output is no terminal (a file, a pipe), progress goes out as plain lines, one at most
// this often (in seconds).
inline constexpr double kPlainProgressInterval = 10.0;

// The enrichment-queue states, in the order the enrich command offers them.
inline constexpr std::array<std::string_view, 7> kEnrichQueueStates = {
    "pending", "complete", "failed", "skipped", "ineligible", "missing_source", "other"};

// Writes "lumatrove <subcommand>: <message>" and a line break to `err`, flushed. `subcommand` may
// hold several words ("repositories status").
void write_error(std::ostream& err, std::string_view subcommand, std::string_view message);

// "~/.lumatrove/lumatrove.db" with the home directory filled in; LUMATROVE_DATA_DIR plays no part.
std::string default_db_path();

// The folder ".lumatrove" in the home directory (holds the default catalog).
std::string default_data_dir();

// The `--db` value unchanged when one was given (no "~" expansion, not made absolute), else
// default_db_path().
std::string resolve_db_path(const std::optional<std::string>& db_arg);

// (data directory, catalog path) for doctor and support-bundle from `--db` and `--data-dir`:
// `--db` given: that catalog, with `--data-dir` when not empty, else the catalog's folder, else
// "."; else a non-empty `--data-dir` with "lumatrove.db" in it; else the defaults.
std::pair<std::string, std::string> resolve_data_and_db(const std::optional<std::string>& db_arg,
                                                        const std::optional<std::string>& data_dir);
// The same, reading the "db" and "data_dir" options. Throws LookupError when either is undefined.
std::pair<std::string, std::string> resolve_data_and_db(const ParsedArgs& options);

// How commands open a catalog; tests replace either to watch or refuse an opening.
struct CatalogOpeners {
  std::function<db::Connection(const std::filesystem::path&)> writable = db::open_db;
  std::function<db::Connection(const std::filesystem::path&)> read_only = db::open_db_readonly;
};

// An existing catalog opened for reading: read-only when its schema is current, so a catalog in
// a read-only place can be searched; otherwise (it needs migrating) opened for writing with the
// schema applied. Throws db::NewerSchemaError, with nothing written, for a catalog of a newer
// version; db::SqliteError when it cannot be opened.
db::Connection open_catalog_for_reading_migrating(const std::filesystem::path& path,
                                                  const CatalogOpeners& openers = {});

// Text from the catalog or from files made safe for the terminal: invalid UTF-8 becomes U+FFFD
// and every control character (C0, DEL, C1; line breaks and tabs included) its escaped form
// ("\x1b"), so no byte of a file name or a metadata field can drive the terminal.
std::string terminal_text(std::string_view text);

// Whether `out` is the process's standard output or standard error and that is a terminal; a
// caller's own stream never is. Progress lines that redraw in place (a carriage return, no line
// break) are drawn only on a terminal.
bool is_terminal(const std::ostream& out);

// A progress line for long work. On a terminal each draw() overwrites the last line in place
// (a carriage return, blanks over what a longer line left); elsewhere a line goes out on its own
// at most every kPlainProgressInterval seconds, and finish() writes the latest one if it has not
// gone out, so a file or a pipe ends with the final figures. Not thread-safe: callers serialise.
class ProgressLine {
 public:
  ProgressLine(std::ostream& out, bool terminal);
  void draw(const std::string& line);
  // Ends the line drawn in place (a line break) or writes the pending plain line.
  void finish();
  bool terminal() const { return terminal_; }

 private:
  std::ostream& out_;
  bool terminal_;
  std::size_t width_ = 0;
  double last_written_ = -1.0;
  std::string pending_;
};

// `label` padded with blanks to `width` columns, then `count` with comma separators right-aligned
// in 10 columns (a longer count is not cut): the count lines of the preview reports.
std::string count_line(std::string_view label, std::int64_t count, std::size_t width);

using util::format_bytes;

// Epoch seconds as "%Y-%m-%d %H:%M UTC"; nothing gives "Never" (0 is a time like any other).
std::string format_timestamp(std::optional<double> ts);

// The label of a stored repository type ("USB_DRIVE" -> "USB Drive"); an unknown value is shown
// unchanged; nothing or "" gives "Unknown".
std::string format_repo_type(const std::optional<std::string>& type);

// The first non-empty of a repository row's `display_name`, `name` and `root_path`, else
// "Repository #" and `repository_id` ("?" when the row has none). Absent or null members and
// values that are not texts count as empty.
std::string repo_display_label(const Row& repo);

}  // namespace lumatrove::cli
