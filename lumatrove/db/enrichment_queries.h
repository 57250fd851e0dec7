// Catalog reads about enrichment runs: sessions, their errors, coverage and staleness.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lumatrove/db/connection.h"
#include "lumatrove/util/json_fwd.h"

namespace lumatrove::db {

// A session's status as readers see it: "running" whose owner token names no live process reads
// as "interrupted" (the process that ran it died); every other status unchanged. Never throws.
std::string effective_session_status(const std::string& stored_status, const Json& owner_token);

// The sessions (of `enricher_name` when given), newest start first, at most `limit`, each as
// {"id", "enricher_name", "started_at", "completed_at", "status", "repository_id", "succeeded",
// "skipped", "failed", "elapsed_secs", "last_error"} with the effective status. Read only.
std::vector<Row> list_enrichment_sessions(Connection& conn,
                                          const std::optional<std::string>& enricher_name = {},
                                          std::int64_t limit = 20);

// One session as a list entry with "options_json" after "repository_id", or nothing. Read only.
std::optional<Row> get_enrichment_session(Connection& conn, std::int64_t session_id);

// The session's error rows {"id", "session_id", "file_id", "error_message", "occurred_at"} by id.
// Read only.
std::vector<Row> list_enrichment_errors(Connection& conn, std::int64_t session_id);

// Error rows joined with their session and file (rows whose session or file is gone are left
// out), as {"id", "session_id", "file_id", "filename", "path", "error_message", "occurred_at",
// "enricher_name"}, by id, at most `limit`. Read only.
std::vector<Row> list_enrichment_errors_filtered(
    Connection& conn, const std::optional<std::int64_t>& session_id = {},
    const std::optional<std::string>& enricher_name = {}, std::int64_t limit = 100);

// {"total", "embedded", "remaining"}: enrichable files of every type (of the repository when
// given), their "success" progress rows of the enricher, and the difference (at least 0). Read
// only.
Row count_enrichment_candidates(Connection& conn, const std::string& enricher_name,
                                const std::optional<std::int64_t>& repository_id = {});

// {"vision", "ocr", "gps", "thumbnail"} each {"completed", "missing", "failed", "eligible"}, then
// "_total_extracted". Read only.
Row enrich_coverage_summary(Connection& conn);

// {"vision": {"current_model", "model_breakdown" (largest count first), "current", "stale",
// "missing", "eligible"}}; the current model is the default one, so no model is loaded. Read only.
Row enrich_staleness_report(Connection& conn);

// {"has_vision", "has_ocr", "has_thumbnail", "has_gps"} of one file. Read only.
Row enrich_file_flags(Connection& conn, std::int64_t file_id);

// The last-started session that is running (and whose owner lives), as {"id", "enricher_name",
// "started_at", "succeeded", "skipped", "failed", "total_eligible"}; nothing when none. Read only.
std::optional<Row> enrich_running_progress(Connection& conn);

// One entry per drive by id, {"repository_id", "name", "total_files", "enriched",
// "coverage_pct"}. Read only.
std::vector<Row> enrich_repository_coverage(Connection& conn,
                                            const std::string& enricher_name = "vision");

}  // namespace lumatrove::db
