// Catalog reads about enrichment runs: sessions, their errors, coverage and staleness.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <utility>

#include "lumatrove/db/connection.h"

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

// Enrichable files of every type, those an enricher has done, and the difference (at least 0).
struct EnrichmentCandidates {
  std::int64_t total = 0;
  std::int64_t embedded = 0;
  std::int64_t remaining = 0;
  bool operator==(const EnrichmentCandidates&) const = default;
};

// One enricher's coverage of the files it can work on.
struct CoverageEntry {
  std::int64_t completed = 0;
  std::int64_t missing = 0;  // at least 0
  std::int64_t failed = 0;
  std::int64_t eligible = 0;
  bool operator==(const CoverageEntry&) const = default;
};

// Coverage of each enricher over the catalog's enrichable files.
struct CoverageSummary {
  CoverageEntry vision;
  CoverageEntry ocr;
  CoverageEntry gps;
  CoverageEntry thumbnail;
  std::int64_t total_extracted = 0;
};

// Image embeddings by model against the current (default) model.
struct VisionStaleness {
  std::string current_model;
  std::vector<std::pair<std::string, std::int64_t>> model_breakdown;  // largest count first
  std::int64_t current = 0;
  std::int64_t stale = 0;
  std::int64_t missing = 0;  // at least 0
  std::int64_t eligible = 0;
};

// What the enrichers have left on one file.
struct FileEnrichmentFlags {
  bool has_vision = false;
  bool has_ocr = false;
  bool has_thumbnail = false;
  bool has_gps = false;
  bool operator==(const FileEnrichmentFlags&) const = default;
};

// One drive's enrichable files and those the enricher has done, with the share in percent to
// one decimal.
struct RepositoryCoverage {
  std::int64_t repository_id = 0;
  std::string name;
  std::int64_t total_files = 0;
  std::int64_t enriched = 0;
  double coverage_pct = 0.0;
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

// Enrichable files (of the repository when given) and their "success" progress rows of the
// enricher. Read only.
EnrichmentCandidates count_enrichment_candidates(
    Connection& conn, const std::string& enricher_name,
    const std::optional<std::int64_t>& repository_id = {});

// Read only.
CoverageSummary enrich_coverage_summary(Connection& conn);

// The current model is the default one, so no model is loaded. Read only.
VisionStaleness enrich_staleness_report(Connection& conn);

// Read only.
FileEnrichmentFlags enrich_file_flags(Connection& conn, std::int64_t file_id);

// The last-started session that is running (and whose owner lives); nothing when none. Read
// only.
std::optional<EnrichmentProgress> enrich_running_progress(Connection& conn);

// One entry per drive by id. Read only.
std::vector<RepositoryCoverage> enrich_repository_coverage(
    Connection& conn, const std::string& enricher_name = "vision");

}  // namespace lumatrove::db
