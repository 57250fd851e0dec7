// The `search` subcommand: full-text search with filters, or the fusion engine.
#include "lumatrove/cli/search_command.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <filesystem>
#include <memory>
#include <ostream>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include "lumatrove/cli/common.h"
#include "lumatrove/cli/search_command_internal.h"
#include "lumatrove/system/constants.h"
#include "lumatrove/db/collection_queries.h"
#include "lumatrove/db/fts_queries.h"
#include "lumatrove/db/repository_queries.h"
#include "lumatrove/db/search_rows.h"
#include "lumatrove/util/logging_setup.h"
#include "lumatrove/search/calibration.h"
#include "lumatrove/search/diagnostics.h"
#include "lumatrove/search/facets.h"
#include "lumatrove/search/fusion.h"
#include "lumatrove/search/snippets.h"
#include "lumatrove/search/tokens.h"
#include "lumatrove/search/vision_search.h"
#include "lumatrove/term_resolution/term_resolver.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/text.h"
#include "lumatrove/util/time.h"
#include "lumatrove/vision/provider.h"

namespace lumatrove::cli {

namespace {

constexpr std::string_view kCommand = "search";
constexpr const char* kNoDatabase = "No database found. Run 'lumatrove scan <path>' first.";
// The last second that still has a four-digit year, so every accepted date can be printed.
constexpr std::int64_t kLastDateSecond = 253402300799;  // 9999-12-31 23:59:59 UTC

// The logger is a function-local static, so it is built on the first call and then shared; callers
// get a reference that stays valid until the program exits.
const logging::Logger& log() {
  static const logging::Logger logger = logging::named_logger("lumatrove.cli.search");
  return logger;
}

// The default engine with the vision source over `vision` (none: it reports
// "provider_unavailable").
std::unique_ptr<search::SearchFusionEngine> default_engine(
    std::shared_ptr<vision::VisionProvider> vision = nullptr) {
  // A null `vision` is passed on as it is, so callers choose between a search with and without the
  // model by the argument alone.
  return search::build_default_engine(
      std::make_shared<search::VisionSearchProvider>(std::move(vision)));
}

// The vision model for one search, or nothing when it cannot load here (no runtime, no weights).
std::shared_ptr<vision::VisionProvider> load_search_vision() {
  // A failed load costs only the vision source: the exception is logged at INFO and the null
  // result goes to default_engine, which accepts it. Anything not derived from std::exception
  // still propagates.
  try {
    return vision::make_default_provider();
  } catch (const std::exception&) {
    util::log_swallowed_failure(log(), "vision model load", "searching without vision",
                                logging::Level::INFO);
    return nullptr;
  }
}

// An empty string counts as not numeric, so a caller may convert an accepted text without checking
// for emptiness. The plain character range keeps the test independent of the locale and rejects
// signs and spaces.
bool is_ascii_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Filter dates are printed in UTC because parse_search_date reads them as UTC midnight. So
// 2024-01-01 is stored as 1704067200 and comes back as the same day.
std::string utc_date(std::int64_t epoch) {
  return util::format_utc(epoch, "%Y-%m-%d");
}

// A value that is present but empty is treated like an absent one, so blank names, locations and
// snippets fall through to the next choice instead of printing an empty field.
bool non_empty(const std::optional<std::string>& text) {
  return text && !text->empty();
}

// `count` is the number of rows that follow, taken after filtering. `label` goes between the query
// and the colon and must bring its own leading space; the unified mode uses it for the calibration
// name, the other callers pass an empty one.
void write_results_header(std::ostream& out, std::size_t count, const std::string& query,
                          const std::string& label) {
  out << count << " result(s) for " << util::py_repr(query) << label << ":\n\n";
}

}  // namespace

// Reads a date filter in two forms, telling them apart by content: a text of digits only is a Unix
// timestamp, anything else must be exactly YYYY-MM-DD. The digits test comes first, so "20240101"
// is the second 20240101, in August 1970, and not the first day of 2024. Nothing is returned for
// every other text, including an empty one.
std::optional<std::int64_t> parse_search_date(std::string_view value) {
  const std::string text = util::trim(value);
  if (is_ascii_digits(text)) {
    // 19 digits may still overflow; longer runs certainly do.
    if (text.size() > 19) return std::nullopt;
    long long epoch = 0;
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), epoch);
    // from_chars reports a value beyond long long through `ec`, as for 9999999999999999999, which
    // has 19 digits but exceeds 9223372036854775807. The upper bound then keeps utc_date within
    // four-digit years. A lower bound is not needed, since a text of digits has no sign.
    if (parsed.ec != std::errc() || epoch > kLastDateSecond) return std::nullopt;
    return epoch;
  }
  // The length and both dashes are checked before any substr, so the fixed offsets 0, 5 and 8
  // below are within the text. A signed timestamp such as "-5" ends here as well.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  const std::string_view t = text;
  if (!is_ascii_digits(t.substr(0, 4)) || !is_ascii_digits(t.substr(5, 2)) ||
      !is_ascii_digits(t.substr(8, 2))) {
    return std::nullopt;
  }
  // stoi cannot throw here: each part has been checked to be two or four ASCII digits, which
  // always fit an int.
  const int year = std::stoi(text.substr(0, 4));
  const int month = std::stoi(text.substr(5, 2));
  const int day = std::stoi(text.substr(8, 2));
  if (year < 1 || month < 1 || month > 12 || day < 1) return std::nullopt;
  const auto m = static_cast<unsigned>(month);
  // The day is checked against the real length of its month, so 2023-02-29 is refused while
  // 2024-02-29 passes. The month must already be in 1 to 12 when days_in_month is asked.
  if (static_cast<unsigned>(day) > util::days_in_month(year, m)) return std::nullopt;
  // The result is the first second of that day in UTC: 2024-01-01 is day 19723 since 1970-01-01,
  // and 19723 * 86400 = 1704067200. Days before 1970 give negative values, which the timestamp
  // form cannot express.
  return util::days_from_civil(year, m, static_cast<unsigned>(day)) * 86400;
}

namespace detail {

// Turns the command's filters into the row query's for a single file. An empty result tells
// apply_filters to drop the id. Filters left unset are handed on unset.
std::optional<db::FilteredFileRow> fetch_filtered_file_row(
    db::Connection& conn, std::int64_t file_id, std::optional<std::int64_t> repository_id,
    const std::optional<std::string>& status, const std::optional<std::string>& file_type,
    std::optional<std::int64_t> modified_after, std::optional<std::int64_t> modified_before) {
  db::FileRowFilters filters;
  filters.repository_id = repository_id;
  filters.status = status;
  filters.modified_after = modified_after;
  filters.modified_before = modified_before;
  if (file_type) {
    // The command's "document" covers PDFs, which the facet vocabulary keeps apart.
    std::vector<std::string> facets = {*file_type};
    // For example, --file-type document asks for the facets {document, pdf}, while image asks for
    // {image} alone.
    if (*file_type == "document") facets.emplace_back("pdf");
    if (auto clause = search::sql_type_include(facets)) {
      filters.type_predicate = std::move(clause->clause);
      filters.type_params = std::move(clause->params);
    } else {
      filters.type_predicate = "0 = 1";  // a type outside the vocabulary matches nothing
    }
  }
  return db::fetch_filtered_file_row(conn, file_id, filters);
}

// The display name wins over the plain name, and an empty string counts as missing for both, so
// the Repository line always has some text.
std::string resolve_repository_label(const db::FilteredFileRow& row) {
  if (non_empty(row.repository_display_name)) return *row.repository_display_name;
  if (non_empty(row.repository_name)) return *row.repository_name;
  return "Unknown";
}

// Tells whether a missing snippet is worth mentioning for this type. The match is by prefix, so
// "text/" covers text/plain and text/html, and parameters after the type, as in "application/json;
// charset=utf-8", do no harm.
bool mime_has_extractable_text(std::string_view mime) {
  for (std::string_view prefix :
       {"text/", "application/pdf", "application/json", "application/xml"}) {
    if (mime.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace detail

// Builds one entry of the standard listing without a trailing line break; the caller adds the
// blank line between entries. Text taken from the catalog goes through terminal_text before it is
// joined in, and a new field should do the same.
std::string format_search_result(const db::FilteredFileRow& row,
                                 const std::optional<std::string>& snippet) {
  std::string mime = row.mime_type.value_or("");
  if (mime.empty()) mime = "unknown";

  std::string text = "  " + terminal_text(row.filename) + "  (" + format_bytes(row.size_bytes) +
                     "  " + terminal_text(mime) + ")";
  text += "\n  Repository: " + terminal_text(detail::resolve_repository_label(row));
  if (non_empty(row.repository_physical_location)) {
    text += "\n  Location: " + terminal_text(*row.repository_physical_location);
  }
  text += "\n  Path: " + terminal_text(row.path);
  if (row.duplicate_group_id) {
    text += "\n  [duplicate group " + std::to_string(*row.duplicate_group_id) + "]";
  }
  // There are three outcomes: a snippet is shown when it has text, a text-like type without one
  // gets the notice, and other types such as image/png get no line at all. An empty type was
  // replaced by "unknown" above, which also falls in the last group.
  if (non_empty(snippet)) {
    text += "\n  Snippet: \"" + terminal_text(search::render_snippet_for_terminal(*snippet)) + "\"";
  } else if (detail::mime_has_extractable_text(mime)) {
    text += "\n  No preview text available";
  }
  return text;
}

// Builds one entry of the unified listing. `rank` is printed as given, so the caller passes the
// position counted from 1, after restriction and filters, and not the engine's own position.
std::string format_unified_result(const search::SearchResult& result, std::size_t rank) {
  std::string text = std::to_string(rank) + ". " + terminal_text(result.filename) +
                     "\n   score: " + util::format_fixed(result.score, 2);
  // The explanations are printed only when the result names at least one matched source, which
  // avoids a "matched:" heading on a result without any.
  if (!result.matched_sources.empty()) {
    text += "\n   matched:";
    for (const auto& explanation : result.explanations) {
      text += "\n   - " + terminal_text(explanation);
    }
  }
  text += "\n   Path: " + terminal_text(result.path);
  if (result.snippet && !result.snippet->empty()) {
    text += "\n   Snippet: \"" +
            terminal_text(search::render_snippet_for_terminal(*result.snippet)) + "\"";
  }
  return text;
}

namespace {

constexpr std::string_view kHelp = "Full-text search over previously scanned files.";

// Declares the options once for both the real command and the parser that usage_error builds. The
// handlers look options up with the dashes turned into underscores, so --file-type is read as
// "file_type"; renaming an option means changing those keys too, including the ones in
// refuse_other_mode_options.
void setup_search_parser(Parser& p) {
  p.add_positional("query").metavar("QUERY").help(
      "Search query (full-text syntax: AND, OR, NOT, prefix*, \"phrases\").");
  p.add_option("--db").metavar("DB_PATH").help("Catalog database file.");
  // Both search modes repeat this default with value_or(50), for parsed arguments that carry no
  // limit. The two numbers and the help text must change together.
  p.add_option("--limit")
      .metavar("N")
      .type(ValueType::kInteger)
      .default_value(std::int64_t{50})
      .help("Maximum number of results (default: 50).");
  p.add_option("--repository")
      .metavar("ID")
      .type(ValueType::kInteger)
      .help("Only files of this repository id.");
  p.add_option("--status").metavar("STATUS").help("Only files with this status.");
  p.add_option("--file-type")
      .metavar("TYPE")
      .help("Only files of this type: archive, audio, document, image, other, video.");
  p.add_option("--modified-after")
      .metavar("DATE")
      .help("Only files modified at or after DATE (YYYY-MM-DD or Unix timestamp).");
  p.add_option("--modified-before")
      .metavar("DATE")
      .help("Only files modified before DATE (YYYY-MM-DD or Unix timestamp).");
  p.add_flag("--collapse-duplicates")
      .help("Show only the best-ranked file of each duplicate group.");
  p.add_flag("--unified")
      .help(
          "Use the unified engine (file names, text, places, audio tags, archives, vision); the "
          "filters above apply to its results.");
  p.add_flag("--no-ocr").help("Unified: skip the document-text source.");
  p.add_flag("--no-gps").help("Unified: skip the place-name source.");
  p.add_flag("--no-audio").help("Unified: skip the audio-tag source.");
  p.add_flag("--no-vision").help("Unified: skip the vision source.");
  p.add_flag("--diagnostics")
      .help("Unified: print per-provider scores for each result (takes no filters).");
  p.add_option("--calibration")
      .metavar("STRATEGY")
      .help("Unified: calibrate provider scores before fusion (zscore, rrf, borda).");
}

// A usage error of the search command: its usage line, the message, exit code 2.
int usage_error(std::ostream& err, const std::string& message) {
  // A fresh parser is set up only to print the usage line, because the handler receives the parsed
  // arguments and not the parser that read them.
  Parser parser(std::string(kProgramName) + " search", std::string(kHelp));
  setup_search_parser(parser);
  err << parser.format_usage() << kProgramName << " search: error: " << message << '\n';
  err.flush();
  return 2;
}

// The standard filters, read and checked.
struct Filters {
  std::optional<std::int64_t> repository_id;
  std::optional<std::string> status;
  std::optional<std::string> file_type;
  std::optional<std::int64_t> modified_after;
  std::optional<std::int64_t> modified_before;
  bool collapse = false;

  // The unified mode looks up catalog rows only when this is true, so a new filter field must be
  // added here or it would be ignored there whenever it is used alone. The tests ask whether a
  // value is present: a date filter of 0, the first second of 1970, still counts.
  bool any() const {
    return repository_id || status || file_type || modified_after || modified_before || collapse;
  }
};

// The filters of `options`, or the exit code (1) after a bad value's message.
std::variant<Filters, int> read_filters(const ParsedArgs& options, std::ostream& err) {
  // Values are checked in the order dates, status, file type, repository id, and the first bad one
  // ends the reading with its message. No catalog is needed, so callers run this before opening
  // one.
  Filters f;
  f.repository_id = options.integer("repository");
  f.status = options.text("status");
  f.file_type = options.text("file_type");
  f.collapse = options.flag("collapse_duplicates");
  // Ties the option's spelling for messages to its lookup key and to the field that receives the
  // value. `into` points into the local `f`, so these entries must not be used after the loop.
  struct DateOption {
    const char* name;
    const char* dest;
    std::optional<std::int64_t>* into;
  };
  for (const DateOption& d :
       {DateOption{"--modified-after", "modified_after", &f.modified_after},
        DateOption{"--modified-before", "modified_before", &f.modified_before}}) {
    const auto raw = options.text(d.dest);
    if (!raw) continue;
    *d.into = parse_search_date(*raw);
    // An absent option was skipped above, so an empty value here can only mean text that did not
    // parse. Without this check a mistyped date would silently search without the filter.
    if (!*d.into) {
      write_error(err, kCommand,
                  std::string("invalid ") + d.name + " " + util::py_repr(*raw) +
                      ". Must be YYYY-MM-DD or a Unix timestamp (integer).");
      return 1;
    }
  }
  // An option that was not given passes. The allowed values are a generic parameter because the
  // statuses and the file types come from separate constants; they are copied and sorted so that
  // the message lists them alphabetically whatever order the constants have.
  const auto check_choice = [&err](const std::optional<std::string>& value, const char* what,
                                   auto allowed_values) -> bool {
    if (!value) return true;
    std::vector<std::string> allowed(allowed_values.begin(), allowed_values.end());
    std::sort(allowed.begin(), allowed.end());
    if (std::find(allowed.begin(), allowed.end(), *value) != allowed.end()) return true;
    write_error(err, kCommand,
                std::string("invalid ") + what + " " + util::py_repr(*value) +
                    ". Must be one of: " + util::join(allowed, ", "));
    return false;
  };
  if (!check_choice(f.status, "status", kSearchableFileStatuses)) return 1;
  if (!check_choice(f.file_type, "file-type", kSearchableFileTypes)) return 1;
  // Only the sign is checked here; whether the repository exists needs the catalog and is left to
  // check_repository.
  if (f.repository_id && *f.repository_id <= 0) {
    write_error(err, kCommand,
                "--repository must be a positive integer, got " + std::to_string(*f.repository_id));
    return 1;
  }
  return f;
}

// A usage error for an option the chosen mode cannot use, or nothing.
std::optional<int> refuse_other_mode_options(const ParsedArgs& options, std::ostream& err) {
  // The two modes refuse each other's options with exit code 2 instead of ignoring them, so a user
  // never believes an option took effect when it did not. Only the first offending option is
  // named.
  const bool unified = options.flag("unified");
  if (!unified) {
    for (const auto& [dest, name] : {std::pair{"no_ocr", "--no-ocr"},
                                     {"no_gps", "--no-gps"},
                                     {"no_audio", "--no-audio"},
                                     {"no_vision", "--no-vision"},
                                     {"diagnostics", "--diagnostics"}}) {
      if (options.flag(dest)) return usage_error(err, std::string(name) + " needs --unified");
    }
    // Calibration carries a value and is no flag, so it is tested by its text, apart from the list
    // above.
    if (options.text("calibration")) return usage_error(err, "--calibration needs --unified");
    return std::nullopt;
  }
  if (options.flag("diagnostics")) {
    // The per-provider report covers the engine's ranking, not a filtered list.
    for (const auto& [dest, name] : {std::pair{"repository", "--repository"},
                                     {"status", "--status"},
                                     {"file_type", "--file-type"},
                                     {"modified_after", "--modified-after"},
                                     {"modified_before", "--modified-before"}}) {
      // is_set is used since these options hold values of different types, and only their presence
      // matters here. The duplicate option is a flag and is tested separately below.
      if (options.is_set(dest)) {
        return usage_error(err, std::string(name) + " cannot be combined with --diagnostics");
      }
    }
    if (options.flag("collapse_duplicates")) {
      return usage_error(err, "--collapse-duplicates cannot be combined with --diagnostics");
    }
  }
  return std::nullopt;
}

// "Filters: ..." and an empty line when any filter applies; nothing otherwise.
std::string filter_summary(const Filters& f, std::int64_t suppressed) {
  // The parts echo the filters after parsing, so a timestamp given as 1704067200 is shown as
  // 2024-01-01. The collapse part appears even when it suppressed nothing, with a count of 0.
  std::vector<std::string> parts;
  if (f.repository_id) parts.push_back("Repository " + std::to_string(*f.repository_id));
  if (f.status) parts.push_back("Status: " + *f.status);
  if (f.file_type) parts.push_back("Type: " + *f.file_type);
  if (f.modified_after) parts.push_back("Modified after: " + utc_date(*f.modified_after));
  if (f.modified_before) parts.push_back("Modified before: " + utc_date(*f.modified_before));
  if (f.collapse) {
    parts.push_back("Duplicates collapsed (" + std::to_string(suppressed) + " suppressed)");
  }
  if (parts.empty()) return {};
  return "Filters: " + util::join(parts, " \u00b7 ") + "\n\n";
}

// Keeps, in rank order, the indexes of the ids whose file passes the filters, dropping repeated
// copies of a duplicate group when collapsing (the first kept copy is the best-ranked one).
// `rows` receives the kept files' rows in the same order.
std::vector<std::size_t> apply_filters(db::Connection& conn,
                                       const std::vector<std::int64_t>& file_ids, const Filters& f,
                                       std::vector<db::FilteredFileRow>& rows,
                                       std::int64_t& suppressed) {
  // `kept` holds positions in `file_ids`, not ids, so that callers can find the hit or result
  // behind each row: rows[k] belongs to file_ids[kept[k]]. Rows are appended, so `rows` must come
  // in empty for this to hold.
  std::vector<std::size_t> kept;
  std::set<std::int64_t> kept_groups;
  suppressed = 0;
  for (std::size_t i = 0; i < file_ids.size(); ++i) {
    auto row = detail::fetch_filtered_file_row(conn, file_ids[i], f.repository_id, f.status,
                                               f.file_type, f.modified_after, f.modified_before);
    // The other filters act before the collapsing: a copy they reject does not claim its group,
    // and a lower-ranked copy that passes can still stand for it.
    if (!row) continue;
    // insert reports false when the group is already represented. With ids {7, 9, 12}, where 7 and
    // 9 share a group and 12 has none, `kept` becomes {0, 2} and `suppressed` 1. Files without a
    // group are never collapsed.
    if (f.collapse && row->duplicate_group_id &&
        !kept_groups.insert(*row->duplicate_group_id).second) {
      ++suppressed;
      continue;
    }
    kept.push_back(i);
    rows.push_back(std::move(*row));
  }
  return kept;
}

// The repository-exists check shared by both modes; the exit code when it fails.
std::optional<int> check_repository(db::Connection& conn, const Filters& f, std::ostream& err) {
  // An unknown repository id is reported as an error; otherwise it would look just like a search
  // that found nothing.
  if (!f.repository_id) return std::nullopt;
  if (db::get_repository(conn, *f.repository_id)) return std::nullopt;
  write_error(err, kCommand, "no repository with id=" + std::to_string(*f.repository_id));
  return 1;
}

// The query-language terms of `query` resolved on this catalog, each notice of what could not be
// resolved written to `err`.
term_resolution::ResolvedTerms resolve_query_terms(db::Connection& conn, const std::string& db_path,
                                                   const std::string& query, std::ostream& err) {
  // The result has two remaining texts: the standard mode searches `full_text`, the unified mode
  // `terms.text`. Both use `terms.within_ids`, the files the terms allow. Notices go to `err` and
  // do not stop the search.
  term_resolution::CatalogTermResolver resolver(term_resolution::TermSources::over(conn, db_path));
  term_resolution::ResolvedTerms terms = term_resolution::resolve_terms(query, resolver);
  for (const std::string& notice : terms.notices) write_error(err, kCommand, notice);
  return terms;
}

// No list means no restriction, so every id passes, while an empty list lets none pass. The binary
// search needs the ids in ascending order.
bool within(const std::optional<std::vector<std::int64_t>>& ids, std::int64_t id) {
  return !ids || std::binary_search(ids->begin(), ids->end(), id);
}

// The filtered rows of the files of a term restriction that left no text, by id, at most `limit`.
void print_term_listing(db::Connection& conn, const std::vector<std::int64_t>& ids,
                        const Filters& filters, std::int64_t limit, const std::string& query,
                        std::ostream& out) {
  // Used by both modes when the query consists of terms alone, so there is no text to rank by and
  // no snippet to show.
  std::vector<db::FilteredFileRow> rows;
  std::int64_t suppressed = 0;
  // Removed files only when the status filter asks for them.
  const std::vector<std::int64_t> listed =
      filters.status == std::string("removed")
          ? ids
          : db::active_file_ids_where(conn, {}, static_cast<std::int64_t>(ids.size()), &ids);
  // The filters run over the whole list before the cut to `limit`, so files they drop do not use
  // up places. A negative limit is taken as 0, which would otherwise turn into a huge size in the
  // cast.
  apply_filters(conn, listed, filters, rows, suppressed);
  if (static_cast<std::int64_t>(rows.size()) > limit) {
    rows.resize(static_cast<std::size_t>(std::max<std::int64_t>(limit, 0)));
  }
  if (rows.empty()) {
    out << "No results found for: " << util::py_repr(query) << '\n';
    return;
  }
  out << filter_summary(filters, suppressed);
  write_results_header(out, rows.size(), query, "");
  for (const auto& row : rows) out << format_search_result(row, std::nullopt) << "\n\n";
}

}  // namespace

int cmd_search(const ParsedArgs& options, std::ostream& out, std::ostream& err) {
  return cmd_search(options, out, err, CatalogOpeners{});
}

int cmd_search(const ParsedArgs& options, std::ostream& out, std::ostream& err,
               const CatalogOpeners& openers) {
  // Conflicting options are refused before either mode starts, so such a call opens no catalog and
  // loads no model.
  if (const auto refused = refuse_other_mode_options(options, err)) return *refused;
  if (options.flag("unified")) return detail::cmd_search_unified(options, out, err, openers);
  // The full-text search is handed in as a function, which lets cmd_search_standard run with
  // another one in its place. The lambda only forwards its arguments.
  return detail::cmd_search_standard(
      options, out, err, openers,
      [](db::Connection& conn, std::string_view query, std::int64_t limit, std::int64_t offset,
         bool removed) { return db::fts_search_with_snippets(conn, query, limit, offset, removed); });
}

namespace detail {

// Runs the full-text mode: resolves the query's terms, ranks the remaining text, then looks up
// each hit's row under the filters and prints it in rank order. Bad filter values and an unknown
// repository give 1; a missing catalog, a failed query and an empty result give 0.
int cmd_search_standard(const ParsedArgs& options, std::ostream& out, std::ostream& err,
                        const CatalogOpeners& openers, const FullTextSearch& full_text) {
  const std::string db_path = resolve_db_path(options.text("db"));
  const std::string query = options.text("query").value_or("");
  const std::int64_t limit = options.integer("limit").value_or(50);
  const auto read = read_filters(options, err);
  // The filters are checked before the catalog is looked for, so a bad value is reported even when
  // no catalog exists yet.
  if (const int* code = std::get_if<int>(&read)) return *code;
  const Filters& filters = std::get<Filters>(read);

  if (!std::filesystem::exists(db_path)) {
    out << kNoDatabase << '\n';
    return 0;
  }
  db::Connection conn = open_catalog_for_reading_migrating(db_path, openers);
  if (const auto code = check_repository(conn, filters, err)) return *code;

  const term_resolution::ResolvedTerms terms = resolve_query_terms(conn, db_path, query, err);
  const auto& restriction = terms.terms.within_ids;
  // Terms without other words leave nothing for the ranking, so the allowed files are listed
  // directly. Blank text without a restriction still goes on to the full-text search.
  if (restriction && util::trim(terms.full_text).empty()) {
    print_term_listing(conn, *restriction, filters, limit, query, out);
    return 0;
  }
  std::vector<db::FtsSnippetHit> hits;
  try {
    // The full-text cost grows with the square of the terms, so the catalog gets the query cut
    // to the same bounds as the unified engine's.
    const std::string text = search::bound_query(terms.full_text).query;
    // An unset status compares unequal to the string, so removed files are searched only when
    // --status removed asks for them.
    const bool removed = filters.status == std::string("removed");
    if (!restriction) {
      hits = full_text(conn, text, limit, 0, removed);
    } else {
      // The restriction is applied to the ranked hits, read in pages until `limit` pass it.
      const std::int64_t batch = std::max<std::int64_t>(limit, 50);
      // With limit 10 the pages hold 50 hits and start at 0, 50, 100 and so on. The offset must
      // grow by the same `batch` that is requested, or hits would be skipped or read twice. A
      // limit of 0 or less reads no page.
      for (std::int64_t offset = 0; static_cast<std::int64_t>(hits.size()) < limit;
           offset += batch) {
        const std::vector<db::FtsSnippetHit> page = full_text(conn, text, batch, offset, removed);
        for (const db::FtsSnippetHit& hit : page) {
          if (!hit.file_id || !within(restriction, *hit.file_id)) continue;
          // A page can hold more passing hits than are still wanted, so the limit is checked again
          // for each hit.
          if (static_cast<std::int64_t>(hits.size()) < limit) hits.push_back(hit);
        }
        // A page that is not full is the last one. Without this stop, a restriction that fewer
        // than `limit` hits can pass would keep the loop running.
        if (static_cast<std::int64_t>(page.size()) < batch) break;
      }
    }
  } catch (const std::exception& e) {
    // Whatever the search throws is reported on `err` and the command still ends with 0. Opening
    // the catalog and resolving the terms happen outside this try, so their exceptions go on to
    // the caller.
    write_error(err, kCommand, "query error: " + terminal_text(e.what()));
    return 0;
  }
  const std::string no_results = "No results found for: " + util::py_repr(query);

  std::vector<std::int64_t> ids;
  // Hits without a file id are left out, so positions in `ids` no longer match those in `hits`;
  // `id_hits` keeps the link. It points into `hits`, which must not change from here on.
  std::vector<const db::FtsSnippetHit*> id_hits;
  for (const db::FtsSnippetHit& hit : hits) {
    if (!hit.file_id) continue;
    ids.push_back(*hit.file_id);
    id_hits.push_back(&hit);
  }
  std::vector<db::FilteredFileRow> rows;
  std::int64_t suppressed = 0;
  const auto kept = apply_filters(conn, ids, filters, rows, suppressed);
  if (rows.empty()) {
    out << no_results << '\n';
    return 0;
  }
  out << filter_summary(filters, suppressed);
  write_results_header(out, rows.size(), query, "");
  for (std::size_t k = 0; k < kept.size(); ++k) {
    // Two steps lead back to the hit: kept[k] is a position in `ids`, and `id_hits` has the same
    // positions. If the second of three hits has no file id and only the third passes the filters,
    // kept[0] is 1 and id_hits[1] is that third hit.
    const db::FtsSnippetHit& hit = *id_hits[kept[k]];
    // The snippet of the extracted text is the fallback when the first one is absent or empty. If
    // it is empty too, format_search_result decides what to print.
    const std::optional<std::string>& snippet =
        non_empty(hit.fts_snippet) ? hit.fts_snippet : hit.fts_snippet_extracted_text;
    out << format_search_result(rows[k], snippet) << "\n\n";
  }
  return 0;
}

// Runs the fusion engine over its sources and treats its ranked list in a fixed order: term
// restriction, cut to `limit`, then the standard filters. The exit codes follow the standard mode,
// with 1 also for an unknown calibration.
int cmd_search_unified(const ParsedArgs& options, std::ostream& out, std::ostream& err,
                       const CatalogOpeners& openers) {
  const auto read = read_filters(options, err);
  if (const int* code = std::get_if<int>(&read)) return *code;
  const Filters& filters = std::get<Filters>(read);

  const std::string db_path = resolve_db_path(options.text("db"));
  if (!std::filesystem::exists(db_path)) {
    out << kNoDatabase << '\n';
    return 0;
  }
  db::Connection conn = open_catalog_for_reading_migrating(db_path, openers);

  const std::string query = options.text("query").value_or("");
  const std::int64_t limit = options.integer("limit").value_or(50);
  const auto calibration = options.text("calibration");
  std::shared_ptr<search::ScoreCalibrationStrategy> calibrator;
  if (calibration) {
    calibrator = search::make_calibrator(*calibration);
    // make_calibrator returns null for a name it does not know. The names in the message are
    // written out by hand, so a new strategy must be added there and in the option's help.
    if (!calibrator) {
      write_error(err, kCommand,
                  "unknown calibration " + util::py_repr(*calibration) +
                      ". Choose from: borda, rrf, zscore.");
      return 1;
    }
  }
  if (const auto code = check_repository(conn, filters, err)) return *code;
  const bool enable_vision = !options.flag("no_vision");

  std::vector<search::SearchResult> results;
  std::optional<std::vector<std::int64_t>> restriction;
  try {
    // The report branch returns before the terms are resolved, so the engine gets the query
    // exactly as typed. It uses an engine without a vision model.
    if (options.flag("diagnostics")) {
      auto engine = default_engine();
      search::SearchDiagnostics diagnostics(*engine);
      const std::string report =
          diagnostics.run(conn, query, limit, enable_vision).format_terminal();
      // The report's own line breaks stay; everything between them is made safe.
      std::vector<std::string> lines = util::split(report, '\n');
      for (auto& line : lines) line = terminal_text(line);
      out << util::join(lines, "\n");
      return 0;
    }
    const term_resolution::ResolvedTerms terms = resolve_query_terms(conn, db_path, query, err);
    restriction = terms.terms.within_ids;
    // This return comes before the engine is built, so a query made of terms alone does not wait
    // for the vision model to load.
    if (restriction && util::trim(terms.terms.text).empty()) {
      print_term_listing(conn, *restriction, filters, limit, query, out);
      return 0;
    }
    std::unique_ptr<search::SearchFusionEngine> engine =
        default_engine(enable_vision && !calibrator ? load_search_vision() : nullptr);
    if (calibrator) {
      // The calibrated engine takes over the providers of the default one and uses default
      // weights. The new engine is complete before the assignment releases the old one.
      engine = std::make_unique<search::CalibratedFusionEngine>(
          engine->providers(), search::SearchWeights{}, calibrator);
    }
    // With a restriction, limit 10 ranks 200 results and limit 50 ranks 1000, the cap of the
    // enlargement. A limit of 2000 stays 2000, because the outer max never goes below what the
    // user asked for.
    search::SearchRequest request;
    request.query = terms.terms.text;
    // A term restriction filters the ranked page: the engine ranks more so that it can fill.
    request.limit = restriction ? std::max(limit, std::min<std::int64_t>(limit * 20, 1000)) : limit;
    request.enable_filename = true;
    request.enable_ocr = !options.flag("no_ocr");
    request.enable_gps = !options.flag("no_gps");
    request.enable_audio = !options.flag("no_audio");
    request.enable_vision = enable_vision;
    request.enable_archive = true;
    results = engine->search(conn, request);
  } catch (const std::exception& e) {
    write_error(err, kCommand, "unified engine error: " + terminal_text(e.what()));
    return 0;
  }
  if (restriction) {
    // erase_if keeps the order of what remains, so the list is still in rank order when it is cut
    // back from the enlarged size to `limit`.
    std::erase_if(results, [&](const search::SearchResult& r) {
      return !within(restriction, r.file_id);
    });
    if (static_cast<std::int64_t>(results.size()) > limit) {
      results.resize(static_cast<std::size_t>(std::max<std::int64_t>(limit, 0)));
    }
  }

  std::int64_t suppressed = 0;
  // Without filters the results are printed as the engine returned them, and the row lookup for
  // each file is saved. The rows fetched here only decide what stays, since format_unified_result
  // prints from the result itself.
  if (filters.any()) {
    std::vector<std::int64_t> ids;
    for (const auto& r : results) ids.push_back(r.file_id);
    std::vector<db::FilteredFileRow> rows;
    std::vector<search::SearchResult> kept;
    for (const std::size_t i : apply_filters(conn, ids, filters, rows, suppressed)) {
      // Each result can be moved out because apply_filters returns every position at most once.
      // `results` then holds emptied entries until it is replaced below.
      kept.push_back(std::move(results[i]));
    }
    results = std::move(kept);
  }
  if (results.empty()) {
    out << "No results found for: " << util::py_repr(query) << '\n';
    return 0;
  }
  out << filter_summary(filters, suppressed);
  write_results_header(out, results.size(), query,
                       calibration ? " [" + terminal_text(*calibration) + "]" : "");
  for (std::size_t i = 0; i < results.size(); ++i) {
    // Ranks are numbered from 1 over the final list, so they have no gaps where results were
    // filtered out.
    out << format_unified_result(results[i], i + 1) << "\n\n";
  }
  return 0;
}

}  // namespace detail

Command search_command() {
  return search_command(CatalogOpeners{});
}

Command search_command(CatalogOpeners openers) {
  // The values fill the command's name, help, setup and handler in that order. The openers are
  // moved into the handler, which therefore owns them and can be called after this function has
  // returned.
  return {std::string(kCommand), std::string(kHelp), setup_search_parser,
          [openers = std::move(openers)](const ParsedArgs& options, std::ostream& out,
                                         std::ostream& err) {
            return cmd_search(options, out, err, openers);
          }};
}

}  // namespace lumatrove::cli
