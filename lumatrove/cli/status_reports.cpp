// The vision and location readiness reports: one aggregate query per count over a read-only
// connection; no embedding, file content or model is ever loaded.
#include "lumatrove/cli/status_reports.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "lumatrove/cli/common.h"
#include "lumatrove/db/connection.h"
#include "lumatrove/extractors/photo.h"
#include "lumatrove/util/host.h"
#include "lumatrove/location/geocoder.h"
#include "lumatrove/util/logging_setup.h"
#include "lumatrove/models/scan_config.h"
#include "lumatrove/search/place_names.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/number_format.h"
#include "lumatrove/util/quote.h"
#include "lumatrove/util/utf8.h"
#include "lumatrove/vision/dependencies.h"

namespace lumatrove::cli {

namespace {

namespace fs = std::filesystem;

// Turns catalog counts into two text reports, each with a verdict picked by an ordered chain of
// conditions. Both commands open the catalog through open_report_catalog and return 1 when it
// yields nothing; after that they gather their counts, print them and close the connection. A
// failing count becomes 0 and a failing list is left out or shown as unavailable, so one bad query
// does not cost the rest of the report. The queries are pasted together from the shared fragments
// below, which rely on fixed table aliases: f for files, m for file_metadata and e for
// vision_embeddings. Hooks, where set, stand in for the checks of installed components.
constexpr int kBusyTimeoutMs = 10000;
// Bounds the per-repository lists of both detailed reports; the queries sort by count first, so
// the largest repositories are the ones kept.
constexpr std::size_t kMaxRepositories = 50;
constexpr const char* kHeifLibrary = "libheif";
constexpr const char* kRepairHint = "  lumatrove enrich location --dry-run";

// A row whose status is NULL would fail this test too, because comparing NULL gives NULL and WHERE
// keeps only true.
constexpr std::string_view kLive = "f.status != 'removed'";
// SQLite's LIKE ignores ASCII case, so "IMAGE/JPEG" matches as well; a NULL MIME type does not.
constexpr std::string_view kImage = "f.mime_type LIKE 'image/%'";
constexpr std::string_view kCoords = "m.gps_lat IS NOT NULL AND m.gps_lon IS NOT NULL";
// Empty text counts as no place, the same as NULL.
constexpr std::string_view kPlaceText = "(m.gps_location IS NOT NULL AND m.gps_location != '')";
constexpr std::string_view kPlaceRecord =
    "(m.location_place IS NOT NULL AND m.location_place != '')";
// Byte length of a stored embedding, whether it was stored as a blob or as text.
constexpr std::string_view kBytes = "length(CAST(e.embedding AS BLOB))";

const logging::Logger& log() {
  static const logging::Logger logger = logging::named_logger("lumatrove.cli.status_reports");
  return logger;
}

// The parts go in unescaped, so they must be constants or numbers made here; the model name and
// the place query are bound as parameters instead. A std::to_string temporary is fine as a part,
// since it lives until the call's full expression ends and the result is a string of its own.
std::string sql(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) out += part;
  return out;
}

// A report never stops on a count: a failing query counts 0.
std::int64_t count(db::Connection& conn, const std::string& query, const db::Params& params = {}) {
  try {
    const Json value = conn.scalar(query, params);
    // A result that is no integer, such as NULL, also counts 0.
    return value.is_number_integer() ? value.get<std::int64_t>() : 0;
  } catch (...) {
    // The debug entry is what tells a failed query from a true zero, as both print the same.
    util::log_swallowed_failure(log(), "status report count", "counted as 0",
                                logging::Level::DEBUG);
    return 0;
  }
}

// A missing column, NULL or a value of another type reads as 0, so aggregates over nothing but
// NULLs need no special case.
std::int64_t int_of(const Row& row, const char* key) {
  const auto it = row.find(key);
  return it != row.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

std::string text_of(const Row& row, const char* key) {
  const auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string n(std::int64_t value) {
  return util::thousands(value);
}

// Pads on the left and never shortens: a 5-byte text in width 8 gets 3 blanks, and a 9-byte text
// comes back whole. Width is counted in bytes, which suits the numbers it is used for.
std::string right(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

// The zero test avoids a division by zero and sets "nothing to measure" apart from a real 0%. For
// example, 1 of 3 gives "33.3%".
std::string percent(std::int64_t part, std::int64_t whole) {
  if (whole == 0) return "n/a";
  return util::format_fixed(100.0 * static_cast<double>(part) / static_cast<double>(whole), 1) +
         "%";
}

// Opens an existing catalog read-only; nothing (after the "ERROR: " line) when it cannot be.
std::optional<db::Connection> open_report_catalog(const std::string& path, std::ostream& err) {
  std::error_code ec;
  // With the error_code overload, a path that cannot be examined does not throw but yields false,
  // and is reported as not found.
  if (!fs::exists(path, ec)) {
    err << "ERROR: database not found: " << path << std::endl;
    return std::nullopt;
  }
  try {
    // Opened without a first read, so a file that is no catalog still opens and counts 0.
    db::Connection conn = db::Connection::open(
        db::read_only_uri(path), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX);
    // SQLite then waits up to 10 seconds for a lock that another process holds. Without the wait,
    // a count made during a scan's write could fail at once and be shown as 0.
    conn.execute("PRAGMA busy_timeout = " + std::to_string(kBusyTimeoutMs));
    return conn;
  } catch (const std::exception& e) {
    err << "ERROR: could not open database read-only: " << terminal_text(e.what()) << std::endl;
    return std::nullopt;
  }
}

// An empty hook falls back to the real check, and a check that throws is taken as "not available".
bool ask(const std::function<bool()>& probe, bool (*real)()) {
  try {
    return probe ? probe() : real();
  } catch (...) {
    util::log_swallowed_failure(log(), "status report probe", "reported as absent",
                                logging::Level::DEBUG);
    return false;
  }
}

std::string heif_install_command() {
  // Platforms other than the two named get the apt-get command.
  switch (current_platform()) {
    case Platform::macos:
      return "brew install libheif";
    case Platform::windows:
      return "vcpkg install libheif";
    default:
      return "sudo apt-get install libheif1 libheif-plugin-libde265";
  }
}

// The offline geocoder is the gazetteer that the set-up installs.
std::string geocoder_install_command() {
  return "make setup";
}

// One line of the "Embeddings by model" list. Lengths are in units of 4 bytes, the size of one
// vector element.
struct ModelRow {
  std::string model;
  std::int64_t rows = 0;
  // The number of different lengths among the rows, not a length itself: rows of 2048 and 3072
  // bytes give dims 2, smallest 512 and largest 768.
  std::int64_t dims = 0;
  std::int64_t smallest = 0;
  std::int64_t largest = 0;
  std::int64_t malformed = 0;
};

// Groups every stored embedding by model, without joining files. The division by 4 is
// whole-number, so 2050 bytes also reads as 512 and would not show up as a second length; the "%
// 4" test counts such a row as malformed. A NULL embedding has no length and is skipped by MIN,
// MAX and COUNT(DISTINCT), which is why the malformed test names NULL explicitly.
std::vector<ModelRow> embeddings_by_model(db::Connection& conn) {
  const std::string query =
      sql({"SELECT e.model_name AS model, COUNT(*) AS n_rows, COUNT(DISTINCT ", kBytes,
           " / 4) AS dims, MIN(", kBytes, " / 4) AS smallest, MAX(", kBytes,
           " / 4) AS largest, SUM(CASE WHEN e.embedding IS NULL OR ", kBytes, " = 0 OR ", kBytes,
           " % 4 != 0 THEN 1 ELSE 0 END) AS malformed FROM vision_embeddings e "
           "GROUP BY e.model_name ORDER BY n_rows DESC, e.model_name"});
  std::vector<ModelRow> models;
  try {
    for (const Row& row : conn.query(query)) {
      models.push_back({text_of(row, "model"), int_of(row, "n_rows"), int_of(row, "dims"),
                        int_of(row, "smallest"), int_of(row, "largest"), int_of(row, "malformed")});
    }
  } catch (...) {
    util::log_swallowed_failure(log(), "vision-status models", "no models listed",
                                logging::Level::DEBUG);
    // Drops rows already collected, so the list is either complete or absent.
    return {};
  }
  return models;
}

void print_embedding_coverage(db::Connection& conn, std::ostream& out) {
  out << "\nPer-repository embedding coverage:\n";
  // The left joins keep images that have no drive or no embedding. COUNT(*) counts them all while
  // COUNT(e.file_id) skips the NULLs of unmatched ones, so three images of which one is embedded
  // print as "1 of 3". Rows of any model count as embedded here, compatible with the current one
  // or not.
  const std::string query =
      sql({"SELECT COALESCE(d.display_name, d.label, d.mount_path, 'unassigned') AS repository, "
           "COUNT(*) AS files, COUNT(e.file_id) AS embedded FROM files f "
           "LEFT JOIN drives d ON d.id = f.drive_id "
           "LEFT JOIN vision_embeddings e ON e.file_id = f.id WHERE ",
           kLive, " AND ", kImage, " GROUP BY f.drive_id ORDER BY files DESC, f.drive_id LIMIT ",
           std::to_string(kMaxRepositories)});
  try {
    const std::vector<Row> rows = conn.query(query);
    if (rows.empty()) out << "  (no repositories)\n";
    for (const Row& row : rows) {
      out << "  " << terminal_text(text_of(row, "repository")) << ": " << n(int_of(row, "embedded"))
          << " of " << n(int_of(row, "files")) << " images embedded\n";
    }
  } catch (const std::exception& e) {
    util::log_swallowed_failure(log(), "vision-status repositories", "shown as unavailable",
                                logging::Level::DEBUG);
    out << "  (unavailable: " << terminal_text(e.what()) << ")\n";
  }
}

// The order of the tests matters: each one relies on the earlier ones having failed. Once the case
// of no stored rows is gone, searchable == 0 means that rows exist but none can be used. With 200
// eligible and 50 searchable the answer is "Partially indexed" with 25.0%.
std::string vision_verdict(std::int64_t eligible, std::int64_t searchable, std::int64_t stored) {
  if (eligible == 0) return "No eligible images: vision search has nothing to index.";
  if (searchable == 0 && stored == 0) {
    return "No usable embeddings: vision search cannot return results until images are "
           "enriched.";
  }
  if (searchable == 0) {
    return "Stored embeddings are INCOMPATIBLE with the configured model: vision search will "
           "return nothing until images are re-enriched with the current model.";
  }
  if (searchable < eligible) {
    return "Partially indexed: " + n(searchable) + " of " + n(eligible) + " eligible images (" +
           percent(searchable, eligible) + ") are searchable.";
  }
  return "Ready: every eligible image has a searchable embedding.";
}

// Files of the live set with coordinates, joined to their metadata.
std::string with_metadata(std::initializer_list<std::string_view> where) {
  // Needs at least one clause, since the text already ends in WHERE. The clauses are joined with
  // AND, so one that contains OR must bring its own parentheses. Files without a metadata row drop
  // out through the inner join, and removed files are left out only when the caller passes kLive.
  std::string q = "SELECT COUNT(*) FROM files f JOIN file_metadata m ON m.file_id = f.id WHERE ";
  bool first = true;
  for (std::string_view clause : where) {
    if (!first) q += " AND ";
    q += clause;
    first = false;
  }
  return q;
}

// The label carries its own indent and padding, so the three lines align without further
// formatting.
struct TypeCoverage {
  const char* label;
  std::vector<const char*> extensions;
};

// Gives, for {".tif", ".tiff"}, the text LOWER(f.extension) IN ('.tif', '.tiff'). The column is
// lowered but the values are not, so they must be lower case; they are also not escaped, so they
// must be constants without quotes.
std::string in_list(const std::vector<const char*>& values) {
  std::string out = "LOWER(f.extension) IN (";
  for (std::size_t i = 0; i < values.size(); ++i) {
    out += (i ? ", '" : "'") + std::string(values[i]) + "'";
  }
  return out + ")";
}

// The place probe's lines, or its failure.
void print_place_probe(db::Connection& conn, std::ostream& out, const std::string& place) {
  std::string expression;
  std::int64_t matches = 0;
  try {
    expression = search::build_fts_query(place);
    // A place that yields no search terms skips the query, since an empty expression is not valid
    // for MATCH; it is then reported as "(none)" with 0 matches.
    if (!expression.empty()) {
      // The column filter keeps matches in file names or contents from counting as places. The
      // parentheses make it cover the whole expression; without them it would bind only to the
      // first phrase.
      const Json value = conn.scalar("SELECT COUNT(*) FROM fts_index WHERE fts_index MATCH ?",
                                     {"{gps_location} : (" + expression + ")"});
      matches = value.is_number_integer() ? value.get<std::int64_t>() : 0;
    }
  } catch (const std::exception& e) {
    util::log_swallowed_failure(log(), "location-status place probe", "shown as failed",
                                logging::Level::DEBUG);
    out << "\nPlace probe failed: " << terminal_text(e.what()) << '\n';
    // Ends only the probe: the caller goes on to the remaining sections and the verdict.
    return;
  }
  out << "\nPlace probe: " << terminal_text(util::py_repr(place)) << '\n'
      << "  Normalized query terms:  " << (expression.empty() ? "(none)" : expression) << '\n'
      << "  Indexed location matches: " << n(matches) << '\n';
  if (matches == 0) {
    out << "  Note: 0 matches can be correct \u2014 the offline gazetteer\n"
           "  resolves coordinates to the NEAREST LISTED SETTLEMENT,\n"
           "  so landmark names may not appear in stored place text.\n"
           "  Nearby-GPS cluster expansion in Search covers this case.\n";
  }
}

void print_gps_per_repository(db::Connection& conn, std::ostream& out) {
  // The label falls back to "repository #" and the drive's id when it is NULL or empty. Equal
  // counts are ordered by drive id, which keeps the list stable between runs.
  const std::string query = sql(
      {"SELECT CASE WHEN d.label IS NOT NULL AND d.label != '' THEN d.label "
       "ELSE 'repository #' || f.drive_id END AS label, COUNT(*) AS n_files FROM files f "
       "JOIN file_metadata m ON m.file_id = f.id LEFT JOIN drives d ON d.id = f.drive_id WHERE ",
       kCoords, " GROUP BY f.drive_id ORDER BY n_files DESC, f.drive_id LIMIT ",
       std::to_string(kMaxRepositories)});
  std::vector<Row> rows;
  try {
    rows = conn.query(query);
  } catch (...) {
    util::log_swallowed_failure(log(), "location-status repositories", "none listed",
                                logging::Level::DEBUG);
  }
  // Reached with no rows after a failure as well as for an empty result, so the heading never
  // stands alone.
  if (rows.empty()) return;
  out << "\nGPS-bearing images per repository\n";
  for (const Row& row : rows) {
    out << "  " << right(n(int_of(row, "n_files")), 8) << "  "
        << terminal_text(util::cp_cut(text_of(row, "label"), 48)) << '\n';
  }
}

// "Vision model files:" and, when something is missing, what the download fetches and where;
// "Vision components:" only when some are missing.
void print_model_files(const VisionStatusHooks& hooks, std::ostream& out) {
  std::vector<std::string> components;
  vision::DownloadPlan plan;
  // Components are stored before the plan is asked for, so a plan that fails still leaves the
  // missing components to be printed. Whatever was not obtained stays empty and is shown as
  // nothing missing.
  try {
    components = hooks.missing_components ? hooks.missing_components() : vision::missing_deps();
    plan = hooks.model_plan ? hooks.model_plan() : vision::plan_vision_download();
  } catch (const std::exception&) {
    util::log_swallowed_failure(log(), "vision-status model files", "nothing shown as missing",
                                logging::Level::DEBUG);
  }
  out << '\n';
  if (!components.empty()) {
    std::string names;
    for (const std::string& name : components) names += (names.empty() ? "" : ", ") + name;
    out << "Vision components:           missing " << names << " (install with: "
        << vision::install_command() << ")\n";
  }
  if (plan.empty()) {
    out << "Vision model files:          in place\n";
    return;
  }
  std::string files;
  for (const vision::ModelFileSource& file : plan.files) {
    files += (files.empty() ? "" : ", ") + terminal_text(file.file_name) + " (" +
             util::format_bytes(file.size) + ")";
  }
  out << "Vision model files:          missing " << files << '\n'
      << "  --vision on, scan --enable-vision and enrich vision download them once: "
      << util::format_bytes(plan.total_bytes()) << " into "
      << terminal_text(plan.target_dir.string()) << '\n';
}

}  // namespace

// Builds the "architecture/weights" name from the default scan settings, not from the catalog. It
// is compared exactly with the model_name stored beside each embedding, so a change of this format
// or of the defaults makes the existing rows count as another model's.
std::string current_vision_model() {
  const models::ScanConfig defaults;
  return defaults.vision_model_arch + "/" + defaults.vision_pretrained;
}

int cmd_vision_status(const ParsedArgs& options, std::ostream& out, std::ostream& err,
                      const VisionStatusHooks& hooks) {
  const std::string db_path = resolve_db_path(options.text("db"));
  std::optional<db::Connection> opened = open_report_catalog(db_path, err);
  if (!opened) return 1;
  db::Connection& conn = *opened;
  const std::string model = current_vision_model();

  const std::int64_t total = count(conn, sql({"SELECT COUNT(*) FROM files f WHERE ", kLive}));
  const std::int64_t images =
      count(conn, sql({"SELECT COUNT(*) FROM files f WHERE ", kLive, " AND ", kImage}));
  // Takes a file as an image by MIME type or by extension, so a ".HEIC" file without a MIME type
  // is included. The status list is narrower than the live set: an image in any other status
  // counts under "Image files" but not here. Neither number therefore bounds the other.
  const std::int64_t eligible = count(
      conn, sql({"SELECT COUNT(*) FROM files f WHERE f.status IN ('extracted', 'skipped', "
                 "'unsupported') AND (",
                 kImage,
                 " OR LOWER(f.extension) IN ('.jpg', '.jpeg', '.png', '.webp', '.heic', '.heif', "
                 "'.bmp', '.tiff', '.tif', '.gif'))"}));
  const std::int64_t described = count(
      conn, with_metadata({kLive, kImage, "m.insight_text IS NOT NULL AND m.insight_text != ''"}));
  const std::int64_t stored = count(conn, "SELECT COUNT(*) FROM vision_embeddings");
  const std::vector<ModelRow> models = embeddings_by_model(conn);
  std::int64_t compatible = 0;
  std::int64_t malformed = 0;
  // The compatible count stays 0 when no group bears the current model's name. Malformed rows are
  // added up over all models, not just the current one.
  for (const ModelRow& m : models) {
    if (m.model == model) compatible = m.rows;
    malformed += m.malformed;
  }
  // The current model's rows less the malformed ones: 100 rows with 3 of a bad length give 100
  // compatible and 97 searchable. A NULL embedding fails the length test and is left out too.
  const std::int64_t searchable =
      count(conn,
            sql({"SELECT COUNT(*) FROM vision_embeddings e WHERE e.model_name = ? AND ", kBytes,
                 " > 0 AND ", kBytes, " % 4 = 0"}),
            {model});

  // When the absolute path cannot be worked out, the report shows the path as it was resolved.
  std::error_code ec;
  const fs::path absolute = fs::absolute(db_path, ec);
  // The count for other models is held at 0 or more because stored and compatible come from
  // separate queries. Should the first fail and count 0 while the second finds 40 rows, the plain
  // difference would be -40.
  out << "Lumatrove vision-search readiness (read-only)\n"
      << std::string(56, '=') << '\n'
      << "Database:                    " << (ec ? db_path : absolute.string()) << '\n'
      << "Configured query model:      " << model << "\n\n"
      << "Total indexed files:         " << n(total) << '\n'
      << "Image files (by MIME):       " << n(images) << '\n'
      << "Vision-eligible image files: " << n(eligible) << '\n'
      << "Images with descriptions:    " << n(described) << "\n\n"
      << "Stored embeddings (total):   " << n(stored) << '\n'
      << "  compatible with current model: " << n(compatible) << '\n'
      << "  produced by other models:      " << n(std::max<std::int64_t>(0, stored - compatible))
      << '\n'
      << "  malformed (bad byte length):   " << n(malformed) << '\n'
      << "Searchable vision candidates:  " << n(searchable) << "\n\n";
  if (!models.empty()) {
    out << "Embeddings by model:\n";
    for (const ModelRow& m : models) {
      // A group of only NULL embeddings has dims 0 and shows "dim 0"; one length shows as "dim
      // 512", and two or more as a range such as "dims 512..768 (MIXED)".
      out << "  " << terminal_text(m.model) << ": " << n(m.rows) << " rows, "
          << (m.dims <= 1 ? "dim " + std::to_string(m.smallest)
                          : "dims " + std::to_string(m.smallest) + ".." +
                                std::to_string(m.largest) + " (MIXED)")
          << (m.model == model ? "  (current)" : "") << '\n';
    }
    out << '\n';
  }
  out << "Verdict: " << vision_verdict(eligible, searchable, stored) << "\n\n"
      << "Note: whether the query model can LOAD is a server property (see the search screen or "
         "server log); this report covers the catalog only.\n";
  print_model_files(hooks, out);
  if (options.flag("detailed")) print_embedding_coverage(conn, out);
  conn.close();
  out.flush();
  return 0;
}

int cmd_location_status(const ParsedArgs& options, std::ostream& out, std::ostream& err,
                        const LocationStatusHooks& hooks) {
  const std::string db_path = resolve_db_path(options.text("db"));
  std::optional<db::Connection> opened = open_report_catalog(db_path, err);
  if (!opened) return 1;
  db::Connection& conn = *opened;
  const bool detailed = options.flag("detailed");

  const std::int64_t total = count(conn, sql({"SELECT COUNT(*) FROM files f WHERE ", kLive}));
  const std::int64_t images =
      count(conn, sql({"SELECT COUNT(*) FROM files f WHERE ", kLive, " AND ", kImage}));
  const std::int64_t with_coords = count(conn, with_metadata({kLive, kImage, kCoords}));
  // The outer parentheses are essential, as the clause is joined to others with AND. Without them
  // the OR would split the condition, and removed files or files without coordinates would count
  // as resolved.
  const std::string resolved_clause = sql({"(", kPlaceText, " OR ", kPlaceRecord, ")"});
  const std::int64_t resolved =
      count(conn, with_metadata({kLive, kImage, kCoords, resolved_clause}));
  // The resolved images are a subset of those with coordinates, so the difference is the images
  // still lacking a place: 120 less 90 gives 30. The lower bound of 0 covers a first count that
  // failed while the second did not.
  const std::int64_t unresolved = std::max<std::int64_t>(0, with_coords - resolved);
  // Not limited to images: any live file with place text and at least one coordinate missing
  // counts.
  const std::int64_t text_only =
      count(conn, with_metadata({kLive, kPlaceText, "(m.gps_lat IS NULL OR m.gps_lon IS NULL)"}));

  // The first extension of an entry also serves as its key in the loop below, so ".heic" must stay
  // at the front of its list.
  const TypeCoverage types[] = {{"  HEIC/HEIF:  ", {".heic", ".heif"}},
                                {"  JPEG:       ", {".jpg", ".jpeg"}},
                                {"  TIFF:       ", {".tif", ".tiff"}}};
  std::int64_t heic_files = 0;
  std::int64_t heic_with_coords = 0;
  std::vector<std::string> type_lines;
  for (const TypeCoverage& t : types) {
    const std::string ext = in_list(t.extensions);
    // Selected by extension alone, with no MIME test. The located count uses the same condition
    // plus coordinates, which keeps the two comparable and the percentage meaningful.
    const std::int64_t files =
        count(conn, sql({"SELECT COUNT(*) FROM files f WHERE ", kLive, " AND ", ext}));
    const std::int64_t located = count(conn, with_metadata({kLive, ext, kCoords}));
    // The string_view makes this a comparison of text; two plain char pointers would be compared
    // by address. The two numbers kept here decide the HEIC verdict further down.
    if (t.extensions.front() == std::string_view(".heic")) {
      heic_files = files;
      heic_with_coords = located;
    }
    type_lines.push_back(std::string(t.label) + right(n(located), 10) + " of " +
                         right(n(files), 10) + "  (" + percent(located, files) + ")");
  }

  // DISTINCT counts a file once, however many errors are recorded for it.
  const std::int64_t read_errors =
      count(conn, sql({"SELECT COUNT(DISTINCT fe.file_id) FROM file_errors fe "
                       "JOIN files f ON f.id = fe.file_id WHERE ",
                       kImage}));
  const std::int64_t unsupported = count(
      conn, sql({"SELECT COUNT(*) FROM files f WHERE ", kImage, " AND f.status = 'unsupported'"}));
  // COUNT(DISTINCT) skips NULL, so files without a drive do not add a repository.
  const std::int64_t gps_repositories =
      count(conn, sql({"SELECT COUNT(DISTINCT f.drive_id) FROM files f "
                       "JOIN file_metadata m ON m.file_id = f.id WHERE ",
                       kCoords}));
  const bool geocoder = ask(hooks.geocoder_available, location::is_available);
  const bool heif = ask(hooks.heif_available, extractors::heif_decoder_available);

  // Declared outside the try block so that a failed query leaves it empty and the section is
  // simply omitted. Only gps_location is grouped, so a file whose place is held solely in
  // location_place counts as resolved above but does not appear in this list.
  std::vector<Row> places;
  try {
    places = conn.query(sql({"SELECT m.gps_location AS place, COUNT(*) AS n_files FROM files f "
                             "JOIN file_metadata m ON m.file_id = f.id WHERE ",
                             kLive, " AND ", kPlaceText,
                             " GROUP BY m.gps_location ORDER BY n_files DESC, m.gps_location "
                             "LIMIT ?"}),
                        {detailed ? 25 : 8});
  } catch (...) {
    util::log_swallowed_failure(log(), "location-status places", "none listed",
                                logging::Level::DEBUG);
  }

  // Padded by hand to the 36 columns of the lines around it, because the library name is a
  // constant that may change: the label is now 23 characters and gets 13 blanks. The min keeps the
  // unsigned subtraction from wrapping round when a label is longer than that.
  const std::string heif_label = std::string("HEIC decoder (") + kHeifLibrary + "):";
  out << "Lumatrove location status\n"
      << std::string(56, '=') << '\n'
      << "Database:                  " << db_path << '\n'
      << "Total files:               " << right(n(total), 12) << '\n'
      << "Image files:               " << right(n(images), 12) << "\n\n"
      << "Images with GPS coords:    " << right(n(with_coords), 12) << "  ("
      << percent(with_coords, images) << ")\n"
      << "  \u2026 with resolved place:   " << right(n(resolved), 12) << '\n'
      << "  \u2026 coords, no place name: " << right(n(unresolved), 12) << '\n'
      << "Location text, no coords:  " << right(n(text_only), 12) << "\n\n"
      << "GPS coverage by file type\n";
  for (const std::string& line : type_lines) out << line << '\n';
  out << '\n'
      << "Images with recorded read errors:   " << right(n(read_errors), 8) << '\n'
      << "Images marked unsupported:          " << right(n(unsupported), 8) << '\n'
      << "Repositories with GPS images:       " << right(n(gps_repositories), 8) << '\n'
      << "Reverse geocoder available:         " << (geocoder ? "yes" : "NO") << '\n'
      << heif_label << std::string(36 - std::min<std::size_t>(36, heif_label.size()), ' ')
      << (heif ? "yes" : "NO") << '\n';
  if (!places.empty()) {
    out << "\nMost common resolved places\n";
    for (const Row& row : places) {
      // The text is cut before it is made fit for the terminal, so the cut applies to the stored
      // place and not to its escaped form.
      out << "  " << right(n(int_of(row, "n_files")), 8) << "  "
          << terminal_text(util::cp_cut(text_of(row, "place"), 64)) << '\n';
    }
  }
  if (const auto place = options.text("place")) print_place_probe(conn, out, *place);
  if (detailed) print_gps_per_repository(conn, out);

  out << '\n';
  // The first condition that holds decides the verdict, so missing software is named before the
  // repair that depends on it, and the closing branch can assume that all earlier ones failed.
  if (images == 0) {
    out << "Verdict: no image files cataloged yet.\n";
  } else if (heic_files > 0 && heic_with_coords == 0 && !heif) {
    // Needs all three facts: HEIC files, none of them with coordinates, and no decoder. With a
    // decoder present, a lack of GPS data says nothing about the installation and the later
    // branches decide.
    out << "Verdict: HEIC files are present but none have GPS \u2014 the HEIC\n"
        << "decoder (" << kHeifLibrary << ") is not installed, so their metadata was\n"
        << "never read.  Install " << kHeifLibrary << ", then run the targeted repair:\n"
        << "  " << heif_install_command() << '\n'
        << kRepairHint << '\n';
  } else if (unresolved > 0 && !geocoder) {
    // Comes before the plain repair advice because the missing names need the geocoder first, then
    // the repair.
    out << "Verdict: " << n(unresolved) << " images have coordinates but no\n"
        << "place name, and the offline reverse geocoder is not installed.\n"
        << "  " << geocoder_install_command() << '\n'
        << kRepairHint << '\n';
  } else if (unresolved > 0) {
    out << "Verdict: " << n(unresolved) << " images have coordinates awaiting\n"
        << "place-name resolution.  Targeted repair will resolve them:\n"
        << kRepairHint << '\n';
  } else if (with_coords == 0) {
    // No coordinates also means nothing unresolved, which is how this case gets past the two
    // branches above.
    out << "Verdict: no GPS coordinates indexed.  If your photos carry GPS\n"
        << "metadata, run the targeted repair to re-read it:\n"
        << kRepairHint << '\n';
  } else {
    // Reached only with at least one image that has coordinates and none without a place name, for
    // example 90 of 90 resolved.
    out << "Verdict: location index looks healthy \u2014 " << n(with_coords) << " images\n"
        << "carry coordinates and place search is available.\n";
  }
  conn.close();
  out.flush();
  return 0;
}

Command vision_status_command(VisionStatusHooks hooks) {
  const auto setup = [](Parser& p) {
    p.add_option("--db").metavar("DB_PATH").help("Catalog database file.");
    p.add_flag("--detailed").help("Add the per-repository embedding coverage.");
  };
  // The handler keeps its own copy of the hooks, so it stays valid after this function returns.
  return {"vision-status",
          "Report vision-search readiness: eligible images, embedding coverage, model/dimension "
          "compatibility (read-only).",
          setup, [hooks](const ParsedArgs& options, std::ostream& out, std::ostream& err) {
            return cmd_vision_status(options, out, err, hooks);
          }};
}

Command location_status_command(LocationStatusHooks hooks) {
  const auto setup = [](Parser& p) {
    p.add_option("--db").metavar("DB_PATH").help("Catalog database file.");
    p.add_flag("--detailed")
        .help("Add GPS images per repository and show 25 top places instead of 8.");
    p.add_option("--place").metavar("QUERY").help(
        "Also count the indexed place texts that match this place query.");
  };
  // The handler takes over the hooks and passes them by reference on each run, so the command can
  // be run more than once with the same ones.
  return {
      "location-status",
      "Report GPS/location coverage: images with coordinates, resolved place names, HEIC/JPEG "
      "coverage, top places (read-only).",
      setup,
      [hooks = std::move(hooks)](const ParsedArgs& options, std::ostream& out, std::ostream& err) {
        return cmd_location_status(options, out, err, hooks);
      }};
}

}  // namespace lumatrove::cli
