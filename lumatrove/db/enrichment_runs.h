// The enrichment runner's catalog statements: its session row, the progress and error rows of
// each file it handles, the files it considers, and the queue of files with their progress.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lumatrove/db/connection.h"

namespace lumatrove::db {

// Which files one run of one enricher considers: enrichable files, narrowed by each field given.
struct EnrichmentCandidateFilter {
  std::string enricher_name;
  std::optional<std::int64_t> repository_id{};
  // Only files of their drive's latest complete scan.
  bool since_last_scan = false;
  // Leaves out files whose progress row of this enricher is a success or a missing source.
  bool missing_only = false;
  std::optional<std::int64_t> after_file_id{};
  // Leaves out images that already have an embedding of this model.
  std::optional<std::string> embedded_model{};
  // Leaves out the files this session already did (a subquery, so any number of them).
  std::optional<std::int64_t> resume_session_id{};
  // Extensions with their dot, matched without regard to case; an empty list matches no file,
  // nothing restricts nothing.
  std::optional<std::vector<std::string>> extension_scope{};
};

// How many files the filter considers. Read only.
std::int64_t count_enrichment_candidate_files(Connection& conn,
                                              const EnrichmentCandidateFilter& filter);

// Calls `on_row` for each considered file by id (id, path, extension, mime_type, handler, blake3,
// sha256, size_bytes, drive_id, scan_id, extracted_scan_id), stepping the cursor as it goes; an
// exception from `on_row` leaves the cursor and propagates. Read only.
void for_each_enrichment_candidate(Connection& conn, const EnrichmentCandidateFilter& filter,
                                   const std::function<void(const Row&)>& on_row);

// A new "running" session owned by `owner_token`; returns its id. Leaves the write pending.
std::int64_t insert_enrichment_session(Connection& conn, const std::string& enricher_name,
                                       const std::string& started_at,
                                       std::optional<std::int64_t> repository_id,
                                       const std::string& options_json,
                                       const std::string& owner_token);

// The newest other session of the enricher that reads as "interrupted" (stopped, or "running"
// with no live owner); nothing when none. Read only.
std::optional<std::int64_t> find_interrupted_enrichment_session(Connection& conn,
                                                                const std::string& enricher_name,
                                                                std::int64_t except_session_id);

// Inserts or replaces one progress row per (file id, status), all stamped `processed_at`.
// Leaves the writes pending.
void record_enrichment_progress(
    Connection& conn, const std::string& enricher_name, std::int64_t session_id,
    const std::vector<std::pair<std::int64_t, const char*>>& file_statuses,
    const std::string& processed_at);

// One error row of the session. Leaves the write pending.
void insert_enrichment_error(Connection& conn, std::int64_t session_id, std::int64_t file_id,
                             const std::string& message, const std::string& occurred_at);

// How a session ended.
struct EnrichmentSessionEnd {
  std::string status;
  std::string completed_at;
  std::int64_t succeeded = 0;
  std::int64_t skipped = 0;
  std::int64_t failed = 0;
  double elapsed_secs = 0.0;
  // Replaces the session's last error when given; kept otherwise.
  std::optional<std::string> last_error{};
};

// Writes the session's end. Leaves the write pending.
void end_enrichment_session(Connection& conn, std::int64_t session_id,
                            const EnrichmentSessionEnd& end);

// Marks the session "error" with its message (its counters and end time untouched). Leaves the
// write pending.
void mark_enrichment_session_error(Connection& conn, std::int64_t session_id,
                                   const std::string& message);

// The files of the queue view: those whose status is one of `statuses` (none: no file) and, with
// `extensions`, whose lower-cased extension is one of them (empty: no file), each with its
// progress row of one enricher when it has one.
struct EnrichmentQueueScope {
  std::string enricher_name;
  std::vector<std::string> statuses;
  std::optional<std::vector<std::string>> extensions{};
};

// Which of the scope's files a listing keeps.
enum class QueueProgressFilter {
  ANY,                 // every file
  WITHOUT_PROGRESS,    // no progress row
  PROGRESS_STATUS_IS,  // a progress row of the given status
  NOT_DONE,            // no "success" or "missing_source" progress row
};

// One file of the queue with its progress row's status and time (nothing without a row).
struct EnrichmentQueueFile {
  std::int64_t file_id = 0;
  std::string path;         // empty when the catalog holds none
  std::string file_status;  // empty when the catalog holds none
  std::optional<std::string> progress_status{};
  std::optional<std::string> processed_at{};
};

// The scope's files kept by `filter` (`progress_status` names the status for
// PROGRESS_STATUS_IS), by id, at most `limit`. Read only.
std::vector<EnrichmentQueueFile> list_enrichment_queue(Connection& conn,
                                                       const EnrichmentQueueScope& scope,
                                                       QueueProgressFilter filter,
                                                       const std::string& progress_status = {},
                                                       std::optional<std::int64_t> limit = {});

// How many of the scope's files have each progress status (nothing: no progress row), one
// entry per status present. Read only.
std::vector<std::pair<std::optional<std::string>, std::int64_t>> count_enrichment_queue(
    Connection& conn, const EnrichmentQueueScope& scope);

}  // namespace lumatrove::db
