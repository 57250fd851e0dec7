// Enrichment session, error, coverage and staleness queries.
#include "lumatrove/db/enrichment_queries.h"

#include <algorithm>
#include <cmath>

#include "lumatrove/db/vision_queries.h"
#include "lumatrove/models/embedding.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/process_liveness.h"

namespace lumatrove::db {

namespace {

// The order of these names is a contract with session_entry, which reads them by position from 0
// to 12. A name added in the middle shifts every field after it. owner_token comes last and serves
// only to work out the effective status.
constexpr const char* kSessionColumns =
    "id, enricher_name, started_at, completed_at, status, repository_id, options_json, succeeded, "
    "skipped, failed, elapsed_secs, last_error, owner_token";

// Meant for SELECT COUNT(*) statements: they return one integer row even when nothing matches, so
// there is no empty result to handle.
std::int64_t count(Connection& conn, const std::string& sql, const Params& params = {}) {
  return conn.scalar(sql, params).get<std::int64_t>();
}

// A row of kSessionColumns with its effective status; options only when asked for.
EnrichmentSession session_entry(const Statement::Row& r, bool with_options) {
  EnrichmentSession s;
  s.id = r.int64(0);
  s.enricher_name = r.text(1);
  s.started_at = r.text(2);
  s.completed_at = r.optional_text(3);
  // A row can still say "running" after its process has died, so the stored text never goes out as
  // it is. The correction is made on the copy; the table keeps its value.
  s.status = effective_session_status(r.text(4), r.optional_text(12));
  s.repository_id = r.optional_int64(5);
  // Without options the field stays empty, so in a listing an empty options_json does not show
  // that the session had none.
  if (with_options) s.options_json = r.optional_text(6);
  s.succeeded = r.int64(7);
  s.skipped = r.int64(8);
  s.failed = r.int64(9);
  s.elapsed_secs = r.optional_real(10);
  s.last_error = r.optional_text(11);
  return s;
}

// The eligible figure for vision, GPS, thumbnails and staleness. The parameters belong to the
// placeholders inside image_candidate_sql; the status condition brings none of its own, as
// enrichable_files shows.
std::int64_t image_candidates(Connection& conn) {
  return count(conn,
               std::string("SELECT COUNT(*) FROM files WHERE ") + kEnrichableStatusSql + " AND " +
                   image_candidate_sql(),
               image_candidate_params());
}

std::int64_t enrichable_files(Connection& conn) {
  return count(conn, std::string("SELECT COUNT(*) FROM files WHERE ") + kEnrichableStatusSql);
}

// The clamp matters because callers subtract counts taken over different sets of files. With 10
// eligible, 12 completed and 1 failed, the caller passes 10 - 12 - 1 = -3 and missing becomes 0,
// while completed stays 12 and so may exceed eligible.
CoverageEntry coverage_entry(std::int64_t completed, std::int64_t missing, std::int64_t failed,
                             std::int64_t eligible) {
  return CoverageEntry{completed, std::max<std::int64_t>(0, missing), failed, eligible};
}

}  // namespace

std::string effective_session_status(const std::string& stored_status,
                                     const std::optional<std::string>& owner_token) {
  if (stored_status != "running") return stored_status;
  // A running row without a token cannot be tied to a process, so it falls through and reads as
  // interrupted.
  if (owner_token && util::token_is_live(*owner_token)) return stored_status;
  return "interrupted";
}

std::vector<EnrichmentSession> list_enrichment_sessions(
    Connection& conn, const std::optional<std::string>& enricher_name, std::int64_t limit) {
  std::string sql = std::string("SELECT ") + kSessionColumns + " FROM enrichment_sessions";
  // The optional condition puts its placeholder before the one of LIMIT, so the binds below must
  // run in the same order and under the same test.
  if (enricher_name) sql += " WHERE enricher_name = ?";
  // The id settles the order of sessions that started at the same recorded time.
  sql += " ORDER BY started_at DESC, id DESC LIMIT ?";
  auto statement = conn.prepare(sql);
  if (enricher_name) statement.bind(*enricher_name);
  statement.bind(limit);
  std::vector<EnrichmentSession> out;
  for (const auto& r : statement.rows()) out.push_back(session_entry(r, false));
  return out;
}

std::optional<EnrichmentSession> get_enrichment_session(Connection& conn, std::int64_t session_id) {
  auto statement = conn.prepare(std::string("SELECT ") + kSessionColumns +
                                " FROM enrichment_sessions WHERE id = ?");
  statement.bind(session_id);
  if (!statement.step()) return std::nullopt;
  return session_entry(statement.row(), true);
}

std::vector<EnrichmentError> list_enrichment_errors(Connection& conn, std::int64_t session_id) {
  auto statement = conn.prepare(
      "SELECT id, session_id, file_id, error_message, occurred_at FROM enrichment_errors "
      "WHERE session_id = ? ORDER BY id");
  statement.bind(session_id);
  std::vector<EnrichmentError> out;
  for (const auto& r : statement.rows()) {
    EnrichmentError e;
    e.id = r.int64(0);
    e.session_id = r.int64(1);
    e.file_id = r.int64(2);
    e.error_message = r.optional_text(3);
    e.occurred_at = r.optional_text(4);
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<EnrichmentError> list_enrichment_errors_filtered(
    Connection& conn, const std::optional<std::int64_t>& session_id,
    const std::optional<std::string>& enricher_name, std::int64_t limit) {
  // The condition that is always true lets each optional filter be appended with AND, whichever of
  // them are present.
  std::string sql =
      "SELECT e.id, e.session_id, e.file_id, f.filename, f.path, e.error_message, e.occurred_at, "
      "s.enricher_name FROM enrichment_errors e "
      "JOIN enrichment_sessions s ON s.id = e.session_id JOIN files f ON f.id = e.file_id "
      "WHERE 1 = 1";
  if (session_id) sql += " AND e.session_id = ?";
  if (enricher_name) sql += " AND s.enricher_name = ?";
  sql += " ORDER BY e.id LIMIT ?";
  auto statement = conn.prepare(sql);
  if (session_id) statement.bind(*session_id);
  if (enricher_name) statement.bind(*enricher_name);
  statement.bind(limit);
  std::vector<EnrichmentError> out;
  for (const auto& r : statement.rows()) {
    // Filled by position: the SELECT order above must match the field order of EnrichmentError, so
    // change both together.
    out.push_back({r.int64(0), r.int64(1), r.int64(2), r.optional_text(3), r.optional_text(4),
                   r.optional_text(5), r.optional_text(6), r.optional_text(7)});
  }
  return out;
}

EnrichmentCandidates count_enrichment_candidates(Connection& conn, const std::string& enricher_name,
                                                 const std::optional<std::int64_t>& repository_id) {
  std::string total_sql = std::string("SELECT COUNT(*) FROM files WHERE ") + kEnrichableStatusSql;
  // This counts progress rows without looking at the file's status, so a success row still counts
  // after its file has stopped being enrichable.
  std::string done_sql =
      "SELECT COUNT(*) FROM enrichment_progress p WHERE p.enricher_name = ? "
      "AND p.status = 'success'";
  // Each statement has its own parameter list because the placeholders differ: the total takes at
  // most the drive, the other takes the enricher name first and then the drive.
  Params total_params;
  Params done_params{enricher_name};
  if (repository_id) {
    total_sql += " AND drive_id = ?";
    total_params.emplace_back(*repository_id);
    done_sql += " AND EXISTS (SELECT 1 FROM files f WHERE f.id = p.file_id AND f.drive_id = ?)";
    done_params.emplace_back(*repository_id);
  }
  const std::int64_t total = count(conn, total_sql, total_params);
  const std::int64_t embedded = count(conn, done_sql, done_params);
  // With 100 files and 30 done, 70 remain; with 105 success rows the difference of -5 is raised to
  // 0.
  return EnrichmentCandidates{total, embedded, std::max<std::int64_t>(0, total - embedded)};
}

CoverageSummary enrich_coverage_summary(Connection& conn) {
  const std::int64_t total = enrichable_files(conn);
  const std::int64_t images = image_candidates(conn);

  const std::int64_t vision_done =
      count(conn,
            "SELECT COUNT(*) FROM enrichment_progress WHERE enricher_name = 'vision' "
            "AND status = 'success'");
  // A failed row is ignored when the same file also has a success row, so no file is subtracted
  // twice from the images below.
  const std::int64_t vision_failed =
      count(conn,
            "SELECT COUNT(*) FROM enrichment_progress p WHERE p.enricher_name = 'vision' "
            "AND p.status = 'failed' AND NOT EXISTS (SELECT 1 FROM enrichment_progress q "
            "WHERE q.file_id = p.file_id AND q.enricher_name = 'vision' AND q.status = 'success')");

  // The alias "f." is glued to the front of kEnrichableStatusSql, so that constant has to start
  // with a plain column name of files. The parentheses keep the OR from escaping the status
  // condition. The inner join leaves out images that have no metadata row.
  const std::string ocr_scope =
      std::string("FROM files f JOIN file_metadata m ON m.file_id = f.id WHERE f.") +
      kEnrichableStatusSql +
      " AND (f.mime_type LIKE 'image/%' OR m.pdf_classification IN ('image_only_pdf', "
      "'mixed_pdf'))";
  const std::int64_t ocr_eligible = count(conn, "SELECT COUNT(*) " + ocr_scope);
  // Empty text is treated like no text, so such a file stays among the missing ones.
  const std::int64_t ocr_done =
      count(conn, "SELECT COUNT(*) " + ocr_scope +
                      " AND m.extracted_text IS NOT NULL AND m.extracted_text != ''");

  // Not limited to images: any enrichable file with a position or a thumbnail counts. The two
  // results can therefore exceed the image count, and coverage_entry then reports 0 missing.
  const std::string with_meta = std::string(
                                    "SELECT COUNT(*) FROM files f JOIN file_metadata m ON "
                                    "m.file_id = f.id WHERE f.") +
                                kEnrichableStatusSql;
  const std::int64_t gps_done = count(conn, with_meta + " AND m.gps_lat IS NOT NULL");
  const std::int64_t thumbs_done = count(conn, with_meta + " AND m.thumbnail_path IS NOT NULL");

  CoverageSummary out;
  // With 100 images, 70 done and 5 failed, 25 are missing; failed files are shown apart and not as
  // missing.
  out.vision =
      coverage_entry(vision_done, images - vision_done - vision_failed, vision_failed, images);
  out.ocr = coverage_entry(ocr_done, ocr_eligible - ocr_done, 0, ocr_eligible);
  out.gps = coverage_entry(gps_done, images - gps_done, 0, images);
  out.thumbnail = coverage_entry(thumbs_done, images - thumbs_done, 0, images);
  // Enrichable files of every type, not a sum of the four entries above.
  out.total_extracted = total;
  return out;
}

VisionStaleness enrich_staleness_report(Connection& conn) {
  VisionStaleness out;
  out.current_model = models::kDefaultModelName;
  auto statement = conn.prepare(
      "SELECT model_name, COUNT(*) AS n FROM vision_embeddings GROUP BY model_name "
      "ORDER BY n DESC, model_name");
  for (const auto& r : statement.rows()) {
    // Each model's whole count goes to one side. With 80 rows of the current model, 15 of another
    // and 100 eligible images, current is 80, stale 15 and missing 5.
    std::string model = r.text(0);
    const std::int64_t n = r.int64(1);
    (model == out.current_model ? out.current : out.stale) += n;
    // The move empties the name, so it has to come after the comparison with the current model.
    out.model_breakdown.emplace_back(std::move(model), n);
  }
  out.eligible = image_candidates(conn);
  // Embedding rows are counted whatever the state of their file, so they can outnumber the
  // eligible images; hence the floor of 0.
  out.missing = std::max<std::int64_t>(0, out.eligible - out.current - out.stale);
  return out;
}

FileEnrichmentFlags enrich_file_flags(Connection& conn, std::int64_t file_id) {
  FileEnrichmentFlags out;
  auto vision = conn.prepare("SELECT 1 FROM vision_embeddings WHERE file_id = ?");
  vision.bind(file_id);
  // An embedding by any model is enough, a stale one included.
  out.has_vision = vision.step();
  auto meta = conn.prepare(
      "SELECT extracted_text, thumbnail_path, gps_lat FROM file_metadata WHERE file_id = ?");
  meta.bind(file_id);
  // Without a metadata row the three flags below keep their false defaults.
  if (meta.step()) {
    const auto r = meta.row();
    const Value text = r.value(0);
    // The pointer looks into the local value above, which must outlive it. It is null when the
    // column holds no string, so NULL and empty text both give false.
    const auto* body = std::get_if<std::string>(&text);
    out.has_ocr = body && !body->empty();
    out.has_thumbnail = !r.is_null(1);
    out.has_gps = !r.is_null(2);
  }
  return out;
}

std::optional<EnrichmentProgress> enrich_running_progress(Connection& conn) {
  auto statement = conn.prepare(
      "SELECT id, enricher_name, started_at, succeeded, skipped, failed, owner_token "
      "FROM enrichment_sessions WHERE status = 'running' ORDER BY started_at DESC, id DESC");
  for (const auto& r : statement.rows()) {
    // SQL sees just the stored status, so liveness is tested here row by row. That is why the
    // query has no LIMIT 1: the newest row may belong to a dead process while an older session is
    // still running.
    if (effective_session_status("running", r.optional_text(6)) != "running") continue;
    // The last figure covers the whole catalog, even when the session was started for one
    // repository.
    return EnrichmentProgress{r.int64(0),
                              r.text(1),
                              r.text(2),
                              r.int64(3),
                              r.int64(4),
                              r.int64(5),
                              enrichable_files(conn)};
  }
  return std::nullopt;
}

std::vector<RepositoryCoverage> enrich_repository_coverage(Connection& conn,
                                                           const std::string& enricher_name) {
  std::vector<RepositoryCoverage> out;
  // Counting in subqueries keeps a drive without files in the result, with both counts 0. COALESCE
  // passes over NULL but not over an empty name; a drive 7 with neither name nor label becomes
  // "Repository 7".
  const std::string sql =
      std::string(
          "SELECT d.id AS repository_id, "
          "COALESCE(d.display_name, d.label, 'Repository ' || d.id) AS name, "
          "(SELECT COUNT(*) FROM files f WHERE f.drive_id = d.id AND f.") +
      kEnrichableStatusSql +
      ") AS total_files, "
      "(SELECT COUNT(*) FROM files f JOIN enrichment_progress p ON p.file_id = f.id "
      "AND p.enricher_name = ? AND p.status = 'success' WHERE f.drive_id = d.id AND f." +
      kEnrichableStatusSql + ") AS enriched FROM drives d ORDER BY d.id";
  auto statement = conn.prepare(sql);
  statement.bind(enricher_name);
  for (const auto& r : statement.rows()) {
    const std::int64_t total = r.int64(2);
    const std::int64_t enriched = r.int64(3);
    // Scaling by 1000 before rounding keeps one decimal: 1 of 3 gives 333.3, rounded to 333, then
    // 33.3. A drive with no enrichable files gets 0.0 instead of a division by zero.
    out.push_back(
        {r.int64(0), r.text(1), total, enriched,
         total > 0 ? std::round(static_cast<double>(enriched) * 1000.0 / total) / 10.0 : 0.0});
  }
  return out;
}

}  // namespace lumatrove::db
