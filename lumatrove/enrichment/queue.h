// The enrichment queue view: per enricher, the state of every eligible file derived from the
// files and enrichment_progress rows. Read only: queries, never writes or commits.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumatrove/db/connection.h"
#include "lumatrove/util/json_fwd.h"

namespace lumatrove::enrichment {

// The file statuses whose files the runner's candidates have.
inline constexpr std::array<const char*, 3> kDefaultEligibleStatuses = {"extracted", "skipped",
                                                                        "unsupported"};

// A file's derived state for one enricher; over the eligible files, exactly one each.
enum class QueueState { PENDING, COMPLETE, FAILED, SKIPPED, INELIGIBLE, MISSING_SOURCE, OTHER };

// "pending", "complete", "failed", "skipped", "ineligible", "missing_source", "other".
const char* state_value(QueueState state) noexcept;
// The state named by `value`; nothing for another word.
std::optional<QueueState> parse_queue_state(std::string_view value) noexcept;

struct QueueRow {
  std::int64_t file_id = 0;
  // The path recorded at scan time.
  std::string path{};
  QueueState state = QueueState::PENDING;
  std::string file_status{};
  // The progress row's time; nothing when pending.
  std::optional<std::string> processed_at{};
};

struct QueueCounts {
  std::string enricher_name{};
  std::int64_t eligible = 0;  // the sum of the seven buckets
  std::int64_t pending = 0;
  std::int64_t complete = 0;
  std::int64_t failed = 0;
  std::int64_t skipped = 0;
  std::int64_t ineligible = 0;
  std::int64_t missing_source = 0;
  std::int64_t other = 0;

  // Files a missing-only run started now would try: eligible - complete - missing source.
  std::int64_t attempt_next() const { return eligible - complete - missing_source; }
  // {"enricher_name", "eligible", "pending", "complete", "failed", "skipped", "ineligible",
  // "missing_source", "other", "attempt_next"}.
  Json as_dict() const;
};

// Which files are eligible: their status is one of `statuses` (none: no file), and with an
// extension scope their lower-cased extension is one of it (empty: no file).
struct QueueScope {
  std::vector<std::string> statuses{kDefaultEligibleStatuses.begin(),
                                    kDefaultEligibleStatuses.end()};
  std::optional<std::vector<std::string>> extensions{};
};

// Every listing is ordered by file id and cut to `limit` when given; each throws SqliteError.
// Eligible files without a progress row.
std::vector<QueueRow> pending_files(db::Connection& conn, const std::string& enricher_name,
                                    const QueueScope& scope = {},
                                    std::optional<std::int64_t> limit = {});
// Eligible files whose progress status is "success".
std::vector<QueueRow> complete_files(db::Connection& conn, const std::string& enricher_name,
                                     const QueueScope& scope = {},
                                     std::optional<std::int64_t> limit = {});
// Eligible files whose progress status is "failed".
std::vector<QueueRow> failed_files(db::Connection& conn, const std::string& enricher_name,
                                   const QueueScope& scope = {},
                                   std::optional<std::int64_t> limit = {});
// The eligible files in one state.
std::vector<QueueRow> files_in_state(db::Connection& conn, const std::string& enricher_name,
                                     QueueState state, const QueueScope& scope = {},
                                     std::optional<std::int64_t> limit = {});
// Eligible files without a "success" or "missing_source" progress row: the candidates of a
// missing-only run.
std::vector<QueueRow> next_candidates(db::Connection& conn, const std::string& enricher_name,
                                      const QueueScope& scope = {},
                                      std::optional<std::int64_t> limit = {});
// Every eligible file with its state.
std::vector<QueueRow> queue_snapshot(db::Connection& conn, const std::string& enricher_name,
                                     const QueueScope& scope = {},
                                     std::optional<std::int64_t> limit = {});

// The counts of every state, from one grouped query. Throws SqliteError.
QueueCounts queue_counts(db::Connection& conn, const std::string& enricher_name,
                         const QueueScope& scope = {});

// The known extension scope of an enricher: kVisionImageExts for "vision" (trimmed,
// lower-cased), nothing otherwise.
std::optional<std::vector<std::string>> extension_scope_for(std::string_view enricher_name);

}  // namespace lumatrove::enrichment
