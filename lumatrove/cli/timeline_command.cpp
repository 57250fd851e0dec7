// The timeline command.
#include "lumatrove/cli/timeline_command.h"

#include <ostream>

#include "lumatrove/cli/common.h"
#include "lumatrove/db/schema.h"
#include "lumatrove/system/constants.h"
#include "lumatrove/timeline/timeline_store.h"
#include "lumatrove/util/csv.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/text.h"

namespace lumatrove::cli {

namespace {

// Lists, shows, rebuilds and exports timeline events from the catalog. cmd_timeline opens the
// database and applies the schema first, then hands the one connection to `list`, `show`,
// `rebuild` or `export_files`, whose return value becomes the exit code. `show` and `export_files`
// look the event up by id before printing anything, so an unknown id leaves `out` untouched and
// returns 1. The small helpers above them format marks, dates and labels for the console, while
// CSV and JSON carry the stored values.
constexpr std::string_view kCommand = "timeline";
// Row limit for one export: an event with 12000 files yields at most 10000 rows, in CSV and JSON
// alike.
constexpr std::int64_t kExportLimit = 10000;
constexpr const char* kDash = "\u2014";

// The std::string fill constructor repeats a single char, which cannot hold a multi-byte UTF-8
// character such as the rule drawn by `show`.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// `text` centred in `width` columns, the odd blank on the right.
std::string centred(std::string_view text, std::size_t width) {
  // Counts code points, not bytes: a confidence mark is three bytes in UTF-8 but takes one column
  // here.
  const std::size_t n = util::cp_count(text);
  // Text that is too long is returned whole, never cut. The check also keeps the unsigned
  // subtraction below from wrapping round.
  if (n >= width) return std::string(text);
  // One mark in width 4 gives (4 - 1) / 2 = 1 blank on the left and 2 on the right.
  const std::size_t left = (width - n) / 2;
  return std::string(left, ' ') + std::string(text) + std::string(width - n - left, ' ');
}

// Filled, half-filled and empty circles stand for high, medium and low; any other stored value
// shows as "?".
std::string confidence_mark(const std::string& confidence) {
  if (confidence == TimelineConfidence::kHigh) return "\u25cf";
  if (confidence == TimelineConfidence::kMedium) return "\u25d1";
  if (confidence == TimelineConfidence::kLow) return "\u25cb";
  return "?";
}

std::string date_or_dash(const std::optional<std::string>& date) {
  return date && !date->empty() ? terminal_text(*date) : std::string(kDash);
}

// Collapses to one date when the end is missing, empty or equal to the start. An event with only
// an end date prints a dash, the arrow and that date.
std::string date_range(const db::TimelineEvent& e) {
  const bool no_end = !e.end_date || e.end_date->empty();
  if (no_end || e.end_date == e.start_date) return date_or_dash(e.start_date);
  return date_or_dash(e.start_date) + " \u2192 " + date_or_dash(e.end_date);
}

int list(db::Connection& conn, const std::optional<std::string>& confidence, std::int64_t limit,
         std::ostream& out) {
  db::TimelineEventFilter filter;
  filter.confidence = confidence;
  filter.limit = limit;
  const std::vector<db::TimelineEvent> events = timeline::timeline_events(conn, filter);
  // Counts every event, whatever the filter, so the branches below can tell an empty timeline from
  // a filter that matched nothing.
  const std::int64_t total = timeline::count_timeline_events(conn);
  // Must come before the plain empty check. With 12 events and none of them high, `--confidence
  // high` lands here and does not suggest a rebuild.
  if (events.empty() && confidence && total > 0) {
    // Events exist, only none of this confidence: a rebuild would not change that.
    out << "No " << *confidence << "-confidence timeline events; " << total
        << " event(s) of other confidences.  Run 'lumatrove timeline list' to see them.\n";
    return 0;
  }
  if (events.empty()) {
    out << "No timeline events found.  Run 'lumatrove timeline rebuild' to detect events.\n";
    return 0;
  }
  // The heading gives the unfiltered total even when a confidence is named beside it, so it can
  // exceed the number of matching rows.
  out << "Timeline \u2014 " << total << " event(s)";
  if (confidence) out << "  (filtered: " << *confidence << " confidence)";
  out << "\n\n";
  // These widths must match those in the row loop below. Two ISO dates joined by the arrow take 10
  // + 3 + 10 = 23 columns, which fits the 24 of DATE RANGE.
  out << "  " << util::cp_pad_left("ID", 5) << "  " << centred("CONF", 4) << "  "
      << util::cp_pad_right("DATE RANGE", 24) << "  " << util::cp_pad_left("FILES", 6)
      << "  TITLE\n";
  out << "  " << std::string(72, '-') << "\n";
  for (const db::TimelineEvent& e : events) {
    out << "  " << util::cp_pad_left(std::to_string(e.id), 5) << "  "
        << centred(confidence_mark(e.confidence), 4) << "  "
        << util::cp_pad_right(date_range(e), 24) << "  "
        << util::cp_pad_left(std::to_string(e.file_count), 6) << "  " << terminal_text(e.title)
        << "\n";
  }
  // The remainder counts the events this listing could show: under a confidence filter, the
  // events of that confidence, not every event.
  const std::int64_t matching =
      confidence ? timeline::count_matching_timeline_events(conn, filter) : total;
  // With 120 matching events and a limit of 50, the line reports 70 more.
  if (matching > limit) {
    out << "\n  \u2026 " << (matching - limit)
        << " more event(s) not shown (use --limit to increase).\n";
  }
  out << "\n";
  return 0;
}

// Pads labels to 12 columns so the colons line up; the longest label used, "Description", has 11.
// Values are printed as given, so callers pass catalog text through terminal_text first.
void label_line(std::ostream& out, std::string_view label, const std::string& value) {
  out << "  " << util::cp_pad_right(label, 12) << ": " << value << "\n";
}

int show(db::Connection& conn, std::int64_t id, std::int64_t sample, std::ostream& out,
         std::ostream& err) {
  const auto summary = timeline::event_summary(conn, id);
  if (!summary) {
    err << "No timeline event with ID " << id << ".\n";
    return 1;
  }
  // A reference into `summary`, which therefore has to stay alive until the end of the function.
  const db::TimelineEvent& e = summary->event;
  out << "\n  Event #" << e.id << ":  " << terminal_text(e.title) << "\n";
  out << "  " << repeat("\u2500", 60) << "\n";
  label_line(out, "Date range", date_range(e));
  label_line(out, "Files", util::thousands(e.file_count));
  label_line(out, "Confidence", confidence_mark(e.confidence) + " " + summary->confidence_label);
  const std::vector<std::string> sources = e.source_list();
  // Falls back to the raw `source` text when source_list yields no entries, so the line still
  // shows what is stored.
  label_line(out, "Sources", terminal_text(sources.empty() ? e.source : util::join(sources, ", ")));
  label_line(out, "Type", e.is_auto ? "auto-detected" : "manual");
  // Description and repository lines are left out when there is no value, whereas a missing
  // creation time prints a dash.
  if (e.description && !e.description->empty()) {
    label_line(out, "Description", terminal_text(*e.description));
  }
  if (e.repository_id) label_line(out, "Repository", std::to_string(*e.repository_id));
  label_line(out, "Created", e.created_at.empty() ? std::string(kDash) : e.created_at);
  const std::vector<db::TimelineEventFile> files = timeline::event_files(conn, id, sample);
  if (!files.empty()) {
    // The first number is the rows fetched, at most `sample`; the second is the count stored on
    // the event. A large event may read "10 of 240".
    out << "\n  Sample files (" << files.size() << " of " << e.file_count << "):\n";
    for (const db::TimelineEventFile& f : files) {
      out << "    " << util::cp_pad_right(terminal_text(f.filename), 40) << "  "
          << util::cp_pad_left(format_bytes(f.size_bytes), 8) << "  "
          << format_timestamp(f.modified_at ? std::optional<double>(*f.modified_at) : std::nullopt)
          << "  " << terminal_text(f.path) << "\n";
    }
  }
  out << "\n";
  return 0;
}

int rebuild(db::Connection& conn, std::ostream& out) {
  // std::endl flushes, so the message is visible while the rebuild is still running.
  out << "Rebuilding timeline events\u2026" << std::endl;
  const std::int64_t created = timeline::rebuild_timeline(conn);
  out << "Done \u2014 " << created << " event(s) detected.\n";
  return 0;
}

// Keeps a missing number apart from zero: no value stays empty, while 0 becomes "0".
std::optional<std::string> opt_number(const std::optional<std::int64_t>& n) {
  if (!n) return std::nullopt;
  return std::to_string(*n);
}

int export_files(db::Connection& conn, std::int64_t id, const std::string& format,
                 std::ostream& out, std::ostream& err) {
  const auto summary = timeline::event_summary(conn, id);
  if (!summary) {
    err << "No timeline event with ID " << id << ".\n";
    return 1;
  }
  const std::vector<db::TimelineEventFile> files = timeline::event_files(conn, id, kExportLimit);
  // Anything other than "json" is written as CSV; the parser's choices keep other names out.
  if (format == "json") {
    Json document = Json::object();
    document["event"] = timeline::event_json(*summary);
    Json rows = Json::array();
    for (const db::TimelineEventFile& f : files) rows.push_back(timeline::event_file_json(f));
    // Set even when no files were found, so the document has a "files" array in every case.
    document["files"] = std::move(rows);
    util::DumpOptions options;
    options.indent = 2;
    out << util::dumps(document, options) << "\n";
    return 0;
  }
  // The header is written even for an event without files. Its column order must match the row
  // built in the loop.
  out << util::csv_line({"id", "filename", "path", "mime_type", "size_bytes", "modified_at"});
  for (const db::TimelineEventFile& f : files) {
    out << util::csv_line({std::to_string(f.id), f.filename, f.path, f.mime_type,
                           std::to_string(f.size_bytes), opt_number(f.modified_at)});
  }
  return 0;
}

}  // namespace

int cmd_timeline(const ParsedArgs& options, std::ostream& out, std::ostream& err) {
  const std::string db_path = resolve_db_path(options.text("db"));
  // Held in an optional so the connection can be created inside the try block and still outlive
  // it.
  std::optional<db::Connection> conn;
  // Covers opening and schema setup alone; an exception thrown by one of the actions below passes
  // on to the caller.
  try {
    conn.emplace(db::open_db(db_path));
    db::apply_schema(*conn);
  } catch (const std::exception& e) {
    err << "Error opening database: " << terminal_text(e.what()) << "\n";
    return 1;
  }
  const std::optional<std::string> chosen = options.text("timeline_command");
  const std::string action = chosen.value_or("list");
  if (action == "show") {
    // Dereferencing `id` relies on the parser having filled the positional argument, so a caller
    // that builds ParsedArgs itself must supply it for show and export.
    return show(*conn, *options.integer("id"), options.integer("files").value_or(10), out, err);
  }
  if (action == "rebuild") return rebuild(*conn, out);
  if (action == "export") {
    return export_files(*conn, *options.integer("id"), options.text("format").value_or("csv"), out,
                        err);
  }
  // The bare command lists with the list defaults; its own options exist only after "list".
  const bool listed = chosen.has_value();
  return list(*conn, listed ? options.text("confidence") : std::nullopt,
              listed ? options.integer("limit").value_or(50) : 50, out);
}

Command timeline_command() {
  const auto setup = [](Parser& p) {
    p.add_option("--db").metavar("DB_PATH").help(
        "Catalog file (default: ~/.lumatrove/lumatrove.db).");
    // The subcommand is optional, which is why cmd_timeline falls back to "list" when none was
    // chosen.
    p.add_subcommands("timeline_command", /*required=*/false);
    Parser& list = p.add_subcommand("list", "List timeline events (default).");
    list.add_option("--confidence")
        .metavar("LEVEL")
        .choices({"high", "medium", "low"})
        .help("Only events of this confidence.");
    // The default of 50 is repeated in cmd_timeline, where the bare command uses it without this
    // option; change both together.
    list.add_option("--limit")
        .metavar("N")
        .type(ValueType::kInteger)
        .default_value(std::int64_t{50})
        .help("Events shown (default: 50).");
    Parser& show = p.add_subcommand("show", "Show detail for a timeline event.");
    show.add_positional("id").metavar("ID").type(ValueType::kInteger).help("Event id.");
    // cmd_timeline repeats this default of 10 as its own fallback.
    show.add_option("--files")
        .metavar("N")
        .type(ValueType::kInteger)
        .default_value(std::int64_t{10})
        .help("Sample files shown (default: 10).");
    p.add_subcommand("rebuild", "Re-detect all automatic timeline events.");
    Parser& exp = p.add_subcommand("export", "Export files for a timeline event.");
    exp.add_positional("id").metavar("ID").type(ValueType::kInteger).help("Event id.");
    exp.add_option("--format")
        .metavar("FMT")
        .choices({"csv", "json"})
        .default_value(std::string("csv"))
        .help("Export format: csv or json (default: csv).");
  };
  return {std::string(kCommand), "View and manage timeline events.", setup,
          [](const ParsedArgs& options, std::ostream& out, std::ostream& err) {
            return cmd_timeline(options, out, err);
          }};
}

}  // namespace lumatrove::cli
