// The `search` subcommand: full-text search with filters, or the fusion engine.
#include "lumatrove/cli/search_command.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <memory>
#include <ostream>
#include <set>
#include <vector>

#include "lumatrove/cli/common.h"
#include "lumatrove/constants.h"
#include "lumatrove/db/fts_queries.h"
#include "lumatrove/db/schema.h"
#include "lumatrove/search/calibration.h"
#include "lumatrove/search/diagnostics.h"
#include "lumatrove/search/fusion.h"
#include "lumatrove/search/snippets.h"
#include "lumatrove/search/vision_status.h"
#include "lumatrove/util/text.h"
#include "lumatrove/util/time.h"

namespace lumatrove::cli {

namespace {

constexpr std::string_view kCommand = "search";
constexpr const char* kNoDatabase = "No database found. Run 'lumatrove scan <path>' first.";
// The last second that still has a four-digit year, so every accepted date can be printed.
constexpr std::int64_t kLastDateSecond = 253402300799;  // 9999-12-31 23:59:59 UTC

// The vision source as it takes part without a loaded model: it is asked like every provider,
// contributes no scores and reports "provider_unavailable".
class UnloadedVisionProvider : public search::VisionSearchProviderBase {
 public:
  search::FileScores search(db::Connection&, const search::SearchRequest&) override {
    last_raw_similarity.clear();
    last_status = search::vision_status_with_reason("provider_unavailable");
    last_status["attempted"] = true;
    return {};
  }
  std::string explain(const std::string& query, std::int64_t, double score) override {
    return "Vision embedding matched '" + query + "' (similarity " + util::format_fixed(score, 2) +
           ")";
  }
};

std::unique_ptr<search::SearchFusionEngine> default_engine() {
  return search::build_default_engine(std::make_shared<UnloadedVisionProvider>());
}

bool is_ascii_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::string utc_date(std::int64_t epoch) {
  return util::format_utc(epoch, "%Y-%m-%d");
}

std::optional<std::string> text_member(const Row& row, const char* key) {
  const auto it = row.find(key);
  if (it == row.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool non_empty_text(const Row& row, const char* key) {
  const auto value = text_member(row, key);
  return value && !value->empty();
}

void write_results_header(std::ostream& out, std::size_t count, const std::string& query,
                          const std::string& label) {
  out << count << " result(s) for " << util::py_repr(query) << label << ":\n\n";
}

}  // namespace

std::optional<std::int64_t> parse_search_date(std::string_view value) {
  const std::string text = util::trim(value);
  if (is_ascii_digits(text)) {
    // 19 digits may still overflow; longer runs certainly do.
    if (text.size() > 19) return std::nullopt;
    try {
      const long long epoch = std::stoll(text);
      if (epoch > kLastDateSecond) return std::nullopt;
      return epoch;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  const std::string_view t = text;
  if (!is_ascii_digits(t.substr(0, 4)) || !is_ascii_digits(t.substr(5, 2)) ||
      !is_ascii_digits(t.substr(8, 2))) {
    return std::nullopt;
  }
  const int year = std::stoi(text.substr(0, 4));
  const int month = std::stoi(text.substr(5, 2));
  const int day = std::stoi(text.substr(8, 2));
  if (year < 1 || month < 1 || month > 12 || day < 1) return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int month_days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day > month_days) return std::nullopt;
  return days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400;
}

std::optional<Row> _fetch_filtered_file_row(db::Connection& conn, std::int64_t file_id,
                                            std::optional<std::int64_t> repository_id,
                                            const std::optional<std::string>& status,
                                            const std::optional<std::string>& file_type,
                                            std::optional<std::int64_t> modified_after,
                                            std::optional<std::int64_t> modified_before) {
  // An inner join drops files of other drives when a repository is asked for; otherwise a file
  // without a drive row still comes back.
  std::string sql =
      "SELECT f.id AS file_id, f.filename AS filename, f.path AS path, "
      "f.size_bytes AS size_bytes, f.mime_type AS mime_type, f.modified_at AS modified_at, "
      "f.duplicate_group_id AS duplicate_group_id, f.drive_id AS repository_id, "
      "d.label AS repository_name, d.display_name AS repository_display_name, "
      "d.repository_type AS repository_type, "
      "d.physical_location AS repository_physical_location "
      "FROM files f ";
  sql += repository_id ? "JOIN" : "LEFT JOIN";
  sql += " drives d ON d.id = f.drive_id WHERE f.id = ?";
  db::Params params = {file_id};
  if (repository_id) {
    sql += " AND d.id = ?";
    params.push_back(*repository_id);
  }
  if (status) {
    sql += " AND f.status = ?";
    params.push_back(*status);
  }
  if (file_type) {
    std::vector<std::string> terms;
    for (const auto& type : FILE_TYPE_MIME_PATTERNS) {
      const bool chosen = *file_type == type.key;
      if (*file_type == "other" ? chosen : !chosen) continue;
      for (const char* pattern : type.patterns) {
        if (!pattern) break;
        terms.push_back(*file_type == "other" ? "(f.mime_type IS NULL OR f.mime_type NOT LIKE ?)"
                                              : "f.mime_type LIKE ?");
        params.push_back(pattern);
      }
    }
    if (!terms.empty()) {
      sql += " AND (" + util::join(terms, *file_type == "other" ? " AND " : " OR ") + ")";
    } else if (*file_type != "other") {
      sql += " AND 0";  // a type without patterns matches nothing
    }
  }
  if (modified_after) {
    sql += " AND f.modified_at IS NOT NULL AND f.modified_at >= ?";
    params.push_back(*modified_after);
  }
  if (modified_before) {
    sql += " AND f.modified_at IS NOT NULL AND f.modified_at < ?";
    params.push_back(*modified_before);
  }
  return conn.query_one(sql, params);
}

std::optional<std::string> _resolve_repository_label(const Row& row) {
  if (row.find("repository_id") == row.end()) return std::nullopt;
  if (non_empty_text(row, "repository_display_name")) {
    return *text_member(row, "repository_display_name");
  }
  if (non_empty_text(row, "repository_name")) return *text_member(row, "repository_name");
  return std::string("Unknown");
}

bool _mime_has_extractable_text(std::string_view mime) {
  for (std::string_view prefix :
       {"text/", "application/pdf", "application/json", "application/xml"}) {
    if (mime.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

std::string format_search_result(const Row& row) {
  const std::string filename = text_member(row, "filename").value_or("");
  const auto size = row.find("size_bytes");
  const std::int64_t bytes =
      size != row.end() && size->is_number_integer() ? size->get<std::int64_t>() : 0;
  std::string mime = text_member(row, "mime_type").value_or("");
  if (mime.empty()) mime = "unknown";

  std::string text = "  " + filename + "  (" + format_bytes(bytes) + "  " + mime + ")";
  if (const auto label = _resolve_repository_label(row)) text += "\n  Repository: " + *label;
  if (non_empty_text(row, "repository_physical_location")) {
    text += "\n  Location: " + *text_member(row, "repository_physical_location");
  }
  text += "\n  Path: " + text_member(row, "path").value_or("");
  const auto group = row.find("duplicate_group_id");
  if (group != row.end() && !group->is_null())
    text += "\n  [duplicate group " + group->dump() + "]";
  if (non_empty_text(row, "snippet")) {
    text += "\n  Snippet: \"" + search::render_snippet_for_terminal(*text_member(row, "snippet")) +
            "\"";
  } else if (_mime_has_extractable_text(mime)) {
    text += "\n  No preview text available";
  }
  return text;
}

std::string format_unified_result(const search::SearchResult& result, std::size_t rank) {
  std::string text = std::to_string(rank) + ". " + result.filename +
                     "\n   score: " + util::format_fixed(result.score, 2);
  if (!result.matched_sources.empty()) {
    text += "\n   matched:";
    for (const auto& explanation : result.explanations) text += "\n   - " + explanation;
  }
  text += "\n   Path: " + result.path;
  if (result.snippet && !result.snippet->empty()) {
    text += "\n   Snippet: \"" + search::render_snippet_for_terminal(*result.snippet) + "\"";
  }
  return text;
}

int cmd_search(const ParsedArgs& options, std::ostream& out, std::ostream& err) {
  if (options.flag("unified")) return _cmd_search_unified(options, out, err);

  const std::string db_path = resolve_db_path(options.text("db"));
  const std::string query = options.text("query").value_or("");
  const std::int64_t limit = options.integer("limit").value_or(50);
  const auto repository_id = options.integer("repository");
  const auto status = options.text("status");
  const auto file_type = options.text("file_type");
  const bool collapse = options.flag("collapse_duplicates");

  std::optional<std::int64_t> dates[2];
  const char* date_options[2] = {"--modified-after", "--modified-before"};
  const char* date_dests[2] = {"modified_after", "modified_before"};
  for (int i = 0; i < 2; ++i) {
    const auto raw = options.text(date_dests[i]);
    if (!raw) continue;
    dates[i] = parse_search_date(*raw);
    if (!dates[i]) {
      write_error(err, kCommand,
                  std::string("invalid ") + date_options[i] + " " + util::py_repr(*raw) +
                      ". Must be YYYY-MM-DD or a Unix timestamp (integer).");
      return 1;
    }
  }
  if (status) {
    std::vector<std::string> allowed(SEARCHABLE_FILE_STATUSES.begin(),
                                     SEARCHABLE_FILE_STATUSES.end());
    std::sort(allowed.begin(), allowed.end());
    if (std::find(allowed.begin(), allowed.end(), *status) == allowed.end()) {
      write_error(err, kCommand,
                  "invalid status " + util::py_repr(*status) +
                      ". Must be one of: " + util::join(allowed, ", "));
      return 1;
    }
  }
  if (file_type) {
    std::vector<std::string> allowed(SEARCHABLE_FILE_TYPES.begin(), SEARCHABLE_FILE_TYPES.end());
    std::sort(allowed.begin(), allowed.end());
    if (std::find(allowed.begin(), allowed.end(), *file_type) == allowed.end()) {
      write_error(err, kCommand,
                  "invalid file-type " + util::py_repr(*file_type) +
                      ". Must be one of: " + util::join(allowed, ", "));
      return 1;
    }
  }
  if (repository_id && *repository_id <= 0) {
    write_error(err, kCommand,
                "--repository must be a positive integer, got " + std::to_string(*repository_id));
    return 1;
  }

  if (!std::filesystem::exists(db_path)) {
    out << kNoDatabase << '\n';
    return 0;
  }
  db::Connection conn = db::open_db(db_path);
  db::apply_schema(conn);

  if (repository_id &&
      !conn.query_one("SELECT repository_id FROM repositories WHERE repository_id = ?",
                      {*repository_id})) {
    write_error(err, kCommand, "no repository with id=" + std::to_string(*repository_id));
    return 1;
  }

  std::vector<Row> hits;
  try {
    hits = db::fts_search_with_snippets(conn, query, limit);
  } catch (const std::exception& e) {
    write_error(err, kCommand, std::string("query error: ") + e.what());
    return 0;
  }
  const std::string no_results = "No results found for: " + util::py_repr(query);
  if (hits.empty()) {
    out << no_results << '\n';
    return 0;
  }

  std::vector<Row> rows;
  std::set<std::int64_t> kept_groups;
  std::int64_t suppressed = 0;
  for (const Row& hit : hits) {
    const auto id = hit.find("file_id");
    if (id == hit.end() || !id->is_number_integer()) continue;
    auto row = _fetch_filtered_file_row(conn, id->get<std::int64_t>(), repository_id, status,
                                        file_type, dates[0], dates[1]);
    if (!row) continue;
    const auto group = row->find("duplicate_group_id");
    if (collapse && group != row->end() && group->is_number_integer()) {
      // Hits come best first, so the first kept copy of a group is its best-ranked one.
      if (!kept_groups.insert(group->get<std::int64_t>()).second) {
        ++suppressed;
        continue;
      }
    }
    if (non_empty_text(hit, "fts_snippet")) {
      (*row)["snippet"] = hit["fts_snippet"];
    } else if (non_empty_text(hit, "fts_snippet_extracted_text")) {
      (*row)["snippet"] = hit["fts_snippet_extracted_text"];
    } else {
      (*row)["snippet"] = nullptr;
    }
    (*row)["snippet_source"] = hit.contains("snippet_source") ? hit["snippet_source"] : Json();
    rows.push_back(std::move(*row));
  }
  if (rows.empty()) {
    out << no_results << '\n';
    return 0;
  }

  std::vector<std::string> parts;
  if (repository_id) parts.push_back("Repository " + std::to_string(*repository_id));
  if (status) parts.push_back("Status: " + *status);
  if (file_type) parts.push_back("Type: " + *file_type);
  if (dates[0]) parts.push_back("Modified after: " + utc_date(*dates[0]));
  if (dates[1]) parts.push_back("Modified before: " + utc_date(*dates[1]));
  if (collapse)
    parts.push_back("Duplicates collapsed (" + std::to_string(suppressed) + " suppressed)");
  if (!parts.empty()) out << "Filters: " << util::join(parts, " \u00b7 ") << "\n\n";

  write_results_header(out, rows.size(), query, "");
  for (const Row& row : rows) out << format_search_result(row) << "\n\n";
  return 0;
}

int _cmd_search_unified(const ParsedArgs& options, std::ostream& out, std::ostream& err) {
  const std::string db_path = resolve_db_path(options.text("db"));
  if (!std::filesystem::exists(db_path)) {
    out << kNoDatabase << '\n';
    return 0;
  }
  db::Connection conn = db::open_db(db_path);
  db::apply_schema(conn);

  const std::string query = options.text("query").value_or("");
  const std::int64_t limit = options.integer("limit").value_or(50);
  const auto calibration = options.text("calibration");
  std::shared_ptr<search::ScoreCalibrationStrategy> calibrator;
  if (calibration) {
    calibrator = search::make_calibrator(*calibration);
    if (!calibrator) {
      write_error(err, kCommand,
                  "unknown calibration " + util::py_repr(*calibration) +
                      ". Choose from: borda, rrf, zscore.");
      return 1;
    }
  }
  const bool enable_vision = !options.flag("no_vision");

  std::vector<search::SearchResult> results;
  try {
    if (options.flag("diagnostics")) {
      auto engine = default_engine();
      search::SearchDiagnostics diagnostics(*engine);
      out << diagnostics.run(conn, query, limit, enable_vision).format_terminal();
      return 0;
    }
    std::unique_ptr<search::SearchFusionEngine> engine = default_engine();
    if (calibrator) {
      engine = std::make_unique<search::CalibratedFusionEngine>(
          engine->providers(), search::SearchWeights{}, calibrator);
    }
    search::SearchRequest request;
    request.query = query;
    request.limit = limit;
    request.enable_filename = true;
    request.enable_ocr = !options.flag("no_ocr");
    request.enable_gps = !options.flag("no_gps");
    request.enable_audio = !options.flag("no_audio");
    request.enable_vision = enable_vision;
    request.enable_archive = true;
    results = engine->search(conn, request);
  } catch (const std::exception& e) {
    write_error(err, kCommand, std::string("unified engine error: ") + e.what());
    return 0;
  }

  if (results.empty()) {
    out << "No results found for: " << util::py_repr(query) << '\n';
    return 0;
  }
  write_results_header(out, results.size(), query, calibration ? " [" + *calibration + "]" : "");
  for (std::size_t i = 0; i < results.size(); ++i) {
    out << format_unified_result(results[i], i + 1) << "\n\n";
  }
  return 0;
}

Command search_command() {
  return {
      "search", "Full-text search over previously scanned files.",
      [](Parser& p) {
        p.add_positional("query").metavar("QUERY").help(
            "Search query (full-text syntax: AND, OR, NOT, prefix*, \"phrases\").");
        p.add_option("--db").metavar("DB_PATH").help("Catalog database file.");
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
                "Use the unified engine (file names, text, places, audio tags, archives, vision).");
        p.add_flag("--no-ocr").help("Unified: skip the document-text source.");
        p.add_flag("--no-gps").help("Unified: skip the place-name source.");
        p.add_flag("--no-audio").help("Unified: skip the audio-tag source.");
        p.add_flag("--no-vision").help("Unified: skip the vision source.");
        p.add_flag("--diagnostics").help("Unified: print per-provider scores for each result.");
        p.add_option("--calibration")
            .metavar("STRATEGY")
            .help("Unified: calibrate provider scores before fusion (zscore, rrf, borda).");
      },
      cmd_search};
}

}  // namespace lumatrove::cli
