// The enrichment runner's catalog statements.
#include "lumatrove/db/enrichment_runs.h"

#include <set>

#include "lumatrove/db/enrichment_queries.h"
#include "lumatrove/db/vision_queries.h"
#include "lumatrove/util/unicode.h"

namespace lumatrove::db {

namespace {

// " AND <the column, lower-cased, is one of the extensions>", its parameters added to `params`;
// an empty list matches nothing.
std::string extension_condition(const char* column, const std::vector<std::string>& extensions,
                                Params& params) {
  // The set drops entries that become equal once lower-cased, so "JPG" and "jpg" take one
  // placeholder, and the count of placeholders matches the parameters added.
  std::set<std::string> members;
  for (const auto& ext : extensions) members.insert(util::to_lower(ext));
  // A false condition keeps the statement valid and adds no parameters.
  if (members.empty()) return " AND 0";
  for (const auto& ext : members) params.emplace_back(ext);
  // A NULL extension is compared as an empty string, so an empty entry in the list selects files
  // without one. The column name is pasted into the SQL and must come from a constant.
  return std::string(" AND lower(COALESCE(") + column + ", '')) IN (" +
         placeholders(members.size()) + ")";
}

// Placeholders are bound by position, so the parameters must stay in the order in which their
// question marks appear in the text.
struct CandidateQuery {
  std::string sql;
  Params params;
};

// The one candidate query over `files`, in row form (by id) or count form (one COUNT).
CandidateQuery candidate_query(const EnrichmentCandidateFilter& filter, bool count_only) {
  CandidateQuery q;
  // Both forms share every condition below, so a count and a walk with the same filter describe
  // the same set of files.
  q.sql = count_only ? "SELECT COUNT(*) FROM files"
                     : "SELECT id, path, extension, mime_type, handler, blake3, sha256, "
                       "size_bytes, drive_id, scan_id, extracted_scan_id FROM files";
  q.sql += std::string(" WHERE ") + kEnrichableStatusSql;
  // No scope means files of every extension, whereas a scope that is present but empty matches
  // none.
  if (filter.extension_scope) {
    q.sql += extension_condition("extension", *filter.extension_scope, q.params);
  }
  if (filter.repository_id) {
    q.sql += " AND drive_id = ?";
    q.params.emplace_back(*filter.repository_id);
  }
  if (filter.since_last_scan) {
    // Keeps files whose scan_id is the drive's last completed scan, with the higher id winning a
    // tie. The drive is bound a second time here because the subquery has its own placeholder.
    if (filter.repository_id) {
      q.sql +=
          " AND scan_id = (SELECT s.id FROM scans s WHERE s.drive_id = ? AND s.status = "
          "'complete' ORDER BY s.completed_at DESC, s.id DESC LIMIT 1)";
      q.params.emplace_back(*filter.repository_id);
    } else {
      // Without a repository, each file is held against the latest completed scan of its own
      // drive. A drive with no completed scan yields NULL, which equals nothing, so its files drop
      // out.
      q.sql +=
          " AND scan_id = (SELECT s.id FROM scans s WHERE s.drive_id = files.drive_id AND "
          "s.status = 'complete' ORDER BY s.completed_at DESC, s.id DESC LIMIT 1)";
    }
  }
  // A file whose source was missing counts as settled, like a success; files that failed remain
  // candidates.
  if (filter.missing_only) {
    q.sql +=
        " AND NOT EXISTS (SELECT 1 FROM enrichment_progress p WHERE p.file_id = files.id AND "
        "p.enricher_name = ? AND p.status IN ('success', 'missing_source'))";
    q.params.emplace_back(filter.enricher_name);
  }
  // Lets a walk go on from where it stopped: after id 500 the next row has a greater id, which
  // fits the ascending order of the row form.
  if (filter.after_file_id) {
    q.sql += " AND id > ?";
    q.params.emplace_back(*filter.after_file_id);
  }
  // Only an embedding by this very model excludes a file, so files embedded by another model are
  // still selected.
  if (filter.embedded_model) {
    q.sql +=
        " AND NOT EXISTS (SELECT 1 FROM vision_embeddings v WHERE v.file_id = files.id AND "
        "v.model_name = ?)";
    q.params.emplace_back(*filter.embedded_model);
  }
  if (filter.resume_session_id) {
    // A subquery rather than one parameter per id: the set can outgrow SQLite's variable limit.
    q.sql +=
        " AND id NOT IN (SELECT p.file_id FROM enrichment_progress p WHERE p.enricher_name = ? "
        "AND p.session_id = ? AND p.status = 'success')";
    // Only the successes of the resumed session are skipped; files it recorded with another status
    // come up again.
    q.params.emplace_back(filter.enricher_name);
    q.params.emplace_back(*filter.resume_session_id);
  }
  if (!count_only) q.sql += " ORDER BY id";
  return q;
}

// The join of files with the enricher's progress rows and the scope's conditions.
std::string queue_from(const EnrichmentQueueScope& scope, Params& params) {
  // The enricher name is tested in the ON clause so that files without a progress row survive with
  // NULL in the p columns. Moved to WHERE, the test would drop them. Its parameter therefore comes
  // first.
  std::string sql =
      " FROM files f LEFT JOIN enrichment_progress p ON p.file_id = f.id AND p.enricher_name = ?";
  params.emplace_back(scope.enricher_name);
  // An empty list selects nothing, and the WHERE is still written because callers append further
  // conditions with AND.
  if (scope.statuses.empty()) {
    sql += " WHERE 0";
  } else {
    sql += " WHERE f.status IN (" + placeholders(scope.statuses.size()) + ")";
    for (const auto& status : scope.statuses) params.emplace_back(status);
  }
  if (scope.extensions) sql += extension_condition("f.extension", *scope.extensions, params);
  return sql;
}

}  // namespace

std::int64_t count_enrichment_candidate_files(Connection& conn,
                                              const EnrichmentCandidateFilter& filter) {
  const CandidateQuery q = candidate_query(filter, true);
  auto statement = conn.prepare(q.sql);
  statement.bind_each(q.params);
  return statement.step() ? statement.row().int64(0) : 0;
}

void for_each_enrichment_candidate(Connection& conn, const EnrichmentCandidateFilter& filter,
                                   const std::function<void(const Row&)>& on_row) {
  const CandidateQuery q = candidate_query(filter, false);
  // The callback gets the columns in the order of the row form's SELECT, from id at 0 to
  // extracted_scan_id at 10.
  conn.for_each(q.sql, q.params, on_row);
}

std::int64_t insert_enrichment_session(Connection& conn, const std::string& enricher_name,
                                       const std::string& started_at,
                                       std::optional<std::int64_t> repository_id,
                                       const std::string& options_json,
                                       const std::string& owner_token) {
  // The row starts as running with zero counters. The owner token is what later lets readers tell
  // a live session from one whose process died.
  conn.prepare(
          "INSERT INTO enrichment_sessions (enricher_name, started_at, status, repository_id, "
          "options_json, succeeded, skipped, failed, owner_token) "
          "VALUES (?, ?, 'running', ?, ?, 0, 0, 0, ?)")
      .bind(enricher_name)
      .bind(started_at)
      .bind(repository_id)
      .bind(options_json)
      .bind(owner_token)
      .run();
  // This is the id of the latest insert on the connection, so no other insert may come between the
  // two.
  return conn.last_insert_rowid();
}

std::optional<std::int64_t> find_interrupted_enrichment_session(Connection& conn,
                                                                const std::string& enricher_name,
                                                                std::int64_t except_session_id) {
  // Running rows are fetched too, because a process that died could not change its own status. The
  // excluded id lets a caller keep its own session out of the search.
  auto statement = conn.prepare(
      "SELECT id, status, owner_token FROM enrichment_sessions WHERE enricher_name = ? "
      "AND id != ? AND status IN ('interrupted', 'running') "
      "ORDER BY started_at DESC, id DESC");
  statement.bind(enricher_name).bind(except_session_id);
  for (const auto& r : statement.rows()) {
    // A session with a live owner is passed over and the search goes on to older ones.
    if (effective_session_status(r.text(1), r.optional_text(2)) == "interrupted") {
      return r.int64(0);
    }
  }
  return std::nullopt;
}

void record_enrichment_progress(
    Connection& conn, const std::string& enricher_name, std::int64_t session_id,
    const std::vector<std::pair<std::int64_t, const char*>>& file_statuses,
    const std::string& processed_at) {
  // One prepared statement serves the whole batch. REPLACE lets a new outcome take the place of a
  // row with the same unique key, its session id included.
  auto insert = conn.prepare(
      "INSERT OR REPLACE INTO enrichment_progress (file_id, enricher_name, session_id, status, "
      "processed_at) VALUES (?, ?, ?, ?, ?)");
  // No transaction is opened here: if a row fails, the earlier ones stay written unless the caller
  // holds a transaction around the call. The status pointers must stay valid until the loop ends.
  for (const auto& [file_id, status] : file_statuses) {
    insert.bind(file_id).bind(enricher_name).bind(session_id).bind(status).bind(processed_at);
    insert.run();
    // A statement that has run must be reset before it can take the next row's values.
    insert.reset();
  }
}

// Adds the error row alone; the session's failed counter is written by end_enrichment_session.
void insert_enrichment_error(Connection& conn, std::int64_t session_id, std::int64_t file_id,
                             const std::string& message, const std::string& occurred_at) {
  conn.prepare(
          "INSERT INTO enrichment_errors (session_id, file_id, error_message, occurred_at) "
          "VALUES (?, ?, ?, ?)")
      .bind(session_id)
      .bind(file_id)
      .bind(message)
      .bind(occurred_at)
      .run();
}

void end_enrichment_session(Connection& conn, std::int64_t session_id,
                            const EnrichmentSessionEnd& end) {
  // The counters are final totals that overwrite the stored ones, not amounts to add. COALESCE
  // keeps an error recorded earlier when the end brings none.
  conn.prepare(
          "UPDATE enrichment_sessions SET status = ?, completed_at = ?, succeeded = ?, "
          "skipped = ?, failed = ?, elapsed_secs = ?, last_error = COALESCE(?, last_error) "
          "WHERE id = ?")
      .bind(end.status)
      .bind(end.completed_at)
      .bind(end.succeeded)
      .bind(end.skipped)
      .bind(end.failed)
      .bind(end.elapsed_secs)
      .bind(end.last_error)
      .bind(session_id)
      .run();
}

void mark_enrichment_session_error(Connection& conn, std::int64_t session_id,
                                   const std::string& message) {
  // Leaves the counters and completed_at as they were.
  conn.prepare("UPDATE enrichment_sessions SET status = 'error', last_error = ? WHERE id = ?")
      .bind(message)
      .bind(session_id)
      .run();
}

std::vector<EnrichmentQueueFile> list_enrichment_queue(Connection& conn,
                                                       const EnrichmentQueueScope& scope,
                                                       QueueProgressFilter filter,
                                                       const std::string& progress_status,
                                                       std::optional<std::int64_t> limit) {
  Params params;
  // queue_from adds the enricher name, statuses and extensions to the parameters first; the
  // progress status and the limit must follow in that order.
  std::string sql =
      "SELECT f.id, f.path, f.status, p.status, p.processed_at" + queue_from(scope, params);
  switch (filter) {
    case QueueProgressFilter::ANY:
      break;
    // The joined file_id is NULL exactly where the join found no progress row.
    case QueueProgressFilter::WITHOUT_PROGRESS:
      sql += " AND p.file_id IS NULL";
      break;
    // The one case that reads progress_status; the others ignore it.
    case QueueProgressFilter::PROGRESS_STATUS_IS:
      sql += " AND p.status = ?";
      params.emplace_back(progress_status);
      break;
    case QueueProgressFilter::NOT_DONE:
      // The NULL test is needed because NULL NOT IN (...) is not true in SQL, so files without
      // progress would otherwise be lost.
      sql += " AND (p.status IS NULL OR p.status NOT IN ('success', 'missing_source'))";
      break;
  }
  sql += " ORDER BY f.id";
  if (limit) {
    sql += " LIMIT ?";
    params.emplace_back(*limit);
  }
  auto statement = conn.prepare(sql);
  statement.bind_each(params);
  std::vector<EnrichmentQueueFile> out;
  for (const auto& r : statement.rows()) {
    // A NULL path or file status becomes an empty string, while the progress columns stay empty
    // optionals so that "no progress" remains visible.
    out.push_back({r.int64(0), r.optional_text(1).value_or(""), r.optional_text(2).value_or(""),
                   r.optional_text(3), r.optional_text(4)});
  }
  return out;
}

std::vector<std::pair<std::optional<std::string>, std::int64_t>> count_enrichment_queue(
    Connection& conn, const EnrichmentQueueScope& scope) {
  Params params;
  // Files without a progress row form the group with no status. Of 10 files with 6 successes and 1
  // failure, that group holds 3. A status that no file has gets no entry, not a 0.
  const std::string sql =
      "SELECT p.status, COUNT(*)" + queue_from(scope, params) + " GROUP BY p.status";
  auto statement = conn.prepare(sql);
  statement.bind_each(params);
  std::vector<std::pair<std::optional<std::string>, std::int64_t>> out;
  for (const auto& r : statement.rows()) out.emplace_back(r.optional_text(0), r.int64(1));
  return out;
}

}  // namespace lumatrove::db
