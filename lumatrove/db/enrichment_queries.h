// Catalog reads about enrichment runs: sessions, their errors, coverage and staleness.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lumatrove/db/connection.h"
#include "lumatrove/util/json_fwd.h"

// Session, error and progress reads return typed records; the coverage reports below them are
// still mappings.

namespace lumatrove::db {

// One enrichment session with its effective status (the owner token is not kept).
struct EnrichmentSession {
  std::int64_t id = 0;
  std::string enricher_name;
  std::string started_at;
  std::optional<std::string> completed_at{};
  std::string status;
  std::optional<std::int64_t> repository_id{};
  std::optional<std::string> options_json{};  // read by get_enrichment_session only
  std::int64_t succeeded = 0;
  std::int64_t skipped = 0;
  std::int64_t failed = 0;
  std::optional<double> elapsed_secs{};
  std::optional<std::string> last_error{};
};

// One recorded enrichment failure; the file and session columns are filled by
// list_enrichment_errors_filtered only.
struct EnrichmentError {
  std::int64_t id = 0;
  std::int64_t session_id = 0;
  std::int64_t file_id = 0;
  std::optional<std::string> filename{};
  std::optional<std::string> path{};
  std::optional<std::string> error_message{};
  std::optional<std::string> occurred_at{};
  std::optional<std::string> enricher_name{};
};

// The running session's counters beside the catalog's enrichable files.
struct EnrichmentProgress {
  std::int64_t id = 0;
  std::string enricher_name;
  std::string started_at;
  std::int64_t succeeded = 0;
  std::int64_t skipped = 0;
  std::int64_t failed = 0;
  std::int64_t total_eligible = 0;
};

// A session's status as readers see it: "running" whose owner token names no live process reads
// as "interrupted" (the process that ran it died); every other status unchanged. Never throws.
std::string effective_session_status(const std::string& stored_status,
                                     const std::optional<std::string>& owner_token);

// The sessions (of `enricher_name` when given), newest start first, at most `limit`, with the
// effective status and without options. Read only.
std::vector<EnrichmentSession> list_enrichment_sessions(
    Connection& conn, const std::optional<std::string>& enricher_name = {},
    std::int64_t limit = 20);

// One session with its options, or nothing. Read only.
std::optional<EnrichmentSession> get_enrichment_session(Connection& conn, std::int64_t session_id);

// The session's error rows by id. Read only.
std::vector<EnrichmentError> list_enrichment_errors(Connection& conn, std::int64_t session_id);

// Error rows joined with their session and file (rows whose session or file is gone are left
// out), by id, at most `limit`. Read only.
std::vector<EnrichmentError> list_enrichment_errors_filtered(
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

// The last-started session that is running (and whose owner lives); nothing when none. Read
// only.
std::optional<EnrichmentProgress> enrich_running_progress(Connection& conn);

// One entry per drive by id, {"repository_id", "name", "total_files", "enriched",
// "coverage_pct"}. Read only.
std::vector<Row> enrich_repository_coverage(Connection& conn,
                                            const std::string& enricher_name = "vision");

}  // namespace lumatrove::db
