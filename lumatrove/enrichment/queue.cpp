// The enrichment queue view.
#include "lumatrove/enrichment/queue.h"

#include "lumatrove/db/enrichment_runs.h"
#include "lumatrove/system/constants.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/text.h"
#include "lumatrove/util/unicode.h"

namespace lumatrove::enrichment {

namespace {

// Reports where the eligible files stand for one enricher, as lists or as counts. The listings
// pass through select_rows, which combines a scope with a database filter and derives each row's
// state from its progress status. queue_counts sends its grouped statuses through the same
// state_of mapping, so counts and listings classify a file alike. The OTHER state has no single
// status to query by, so its listing filters a full snapshot in memory. Nothing is kept between
// calls.
constexpr std::array<QueueState, 7> kStates = {
    QueueState::PENDING,    QueueState::COMPLETE,       QueueState::FAILED, QueueState::SKIPPED,
    QueueState::INELIGIBLE, QueueState::MISSING_SOURCE, QueueState::OTHER};

// The progress status that stands for a state; nothing for pending and other.
const char* progress_status_of(QueueState state) {
  // These words must equal the ones status_value stores in the progress rows. Note that the state
  // COMPLETE is stored as "success", not as "complete".
  switch (state) {
    case QueueState::COMPLETE:
      return "success";
    case QueueState::FAILED:
      return "failed";
    case QueueState::SKIPPED:
      return "skipped";
    case QueueState::INELIGIBLE:
      return "ineligible";
    case QueueState::MISSING_SOURCE:
      return "missing_source";
    default:
      return nullptr;
  }
}

QueueState state_of(const std::optional<std::string>& progress_status) {
  // A missing progress row means pending, which differs from a row whose status is unknown: that
  // one ends as OTHER.
  if (!progress_status) return QueueState::PENDING;
  // Inverts progress_status_of by trying each state, so "failed" gives FAILED. A state left out of
  // kStates would be reported as OTHER.
  for (QueueState state : kStates) {
    const char* status = progress_status_of(state);
    // The null test must come first, since PENDING and OTHER have no status and a string cannot be
    // compared with a null pointer.
    if (status && *progress_status == status) return state;
  }
  return QueueState::OTHER;
}

db::EnrichmentQueueScope queue_scope(const std::string& enricher_name, const QueueScope& scope) {
  // The values are matched by position, so their order has to follow the database type.
  return {enricher_name, scope.statuses, scope.extensions};
}

// files_in_state passes progress_status together with PROGRESS_STATUS_IS; the other callers select
// by filter alone.
std::vector<QueueRow> select_rows(db::Connection& conn, const std::string& enricher_name,
                                  const QueueScope& scope, db::QueueProgressFilter filter,
                                  std::optional<std::int64_t> limit,
                                  const std::string& progress_status = {}) {
  std::vector<QueueRow> out;
  for (auto& file : db::list_enrichment_queue(conn, queue_scope(enricher_name, scope), filter,
                                              progress_status, limit)) {
    QueueRow item;
    item.file_id = file.file_id;
    item.path = std::move(file.path);
    // Derived from the row and not from the filter, because a NOT_DONE or ANY listing mixes
    // several states.
    item.state = state_of(file.progress_status);
    item.file_status = std::move(file.file_status);
    item.processed_at = std::move(file.processed_at);
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

const char* state_value(QueueState state) noexcept {
  switch (state) {
    case QueueState::PENDING:
      return "pending";
    case QueueState::COMPLETE:
      return "complete";
    case QueueState::FAILED:
      return "failed";
    case QueueState::SKIPPED:
      return "skipped";
    case QueueState::INELIGIBLE:
      return "ineligible";
    case QueueState::MISSING_SOURCE:
      return "missing_source";
    case QueueState::OTHER:
      return "other";
  }
  // Reached only by a value outside the enumeration. The switch has no default, so a compiler can
  // warn when a new state lacks its word.
  return "other";
}

std::optional<QueueState> parse_queue_state(std::string_view value) noexcept {
  // The match is exact: "Complete" gives nothing, and so does "success", which is a progress
  // status and not a state name.
  for (QueueState state : kStates) {
    if (value == state_value(state)) return state;
  }
  return std::nullopt;
}

Json QueueCounts::as_dict() const {
  Json out;
  out["enricher_name"] = enricher_name;
  out["eligible"] = eligible;
  out["pending"] = pending;
  out["complete"] = complete;
  out["failed"] = failed;
  out["skipped"] = skipped;
  out["ineligible"] = ineligible;
  out["missing_source"] = missing_source;
  out["other"] = other;
  // Computed at call time, not stored: 10 eligible, 4 complete and 1 missing source give 5.
  out["attempt_next"] = attempt_next();
  return out;
}

std::vector<QueueRow> pending_files(db::Connection& conn, const std::string& enricher_name,
                                    const QueueScope& scope, std::optional<std::int64_t> limit) {
  return select_rows(conn, enricher_name, scope, db::QueueProgressFilter::WITHOUT_PROGRESS, limit);
}

std::vector<QueueRow> complete_files(db::Connection& conn, const std::string& enricher_name,
                                     const QueueScope& scope, std::optional<std::int64_t> limit) {
  return files_in_state(conn, enricher_name, QueueState::COMPLETE, scope, limit);
}

std::vector<QueueRow> failed_files(db::Connection& conn, const std::string& enricher_name,
                                   const QueueScope& scope, std::optional<std::int64_t> limit) {
  return files_in_state(conn, enricher_name, QueueState::FAILED, scope, limit);
}

std::vector<QueueRow> files_in_state(db::Connection& conn, const std::string& enricher_name,
                                     QueueState state, const QueueScope& scope,
                                     std::optional<std::int64_t> limit) {
  // PENDING and OTHER must be handled before the last return, because progress_status_of gives a
  // null pointer for them and select_rows builds a string from it.
  if (state == QueueState::PENDING) return pending_files(conn, enricher_name, scope, limit);
  if (state == QueueState::OTHER) {
    std::vector<QueueRow> out;
    // The snapshot is taken without the limit, at the cost of loading the whole queue. With a
    // limit of 2 and the OTHER rows in fifth and ninth place, a limited snapshot would find
    // neither.
    for (auto& row : queue_snapshot(conn, enricher_name, scope)) {
      // Tested before a row is added, so a limit of 0 gives an empty list.
      if (limit && static_cast<std::int64_t>(out.size()) >= *limit) break;
      if (row.state == QueueState::OTHER) out.push_back(std::move(row));
    }
    return out;
  }
  return select_rows(conn, enricher_name, scope, db::QueueProgressFilter::PROGRESS_STATUS_IS, limit,
                     progress_status_of(state));
}

std::vector<QueueRow> next_candidates(db::Connection& conn, const std::string& enricher_name,
                                      const QueueScope& scope, std::optional<std::int64_t> limit) {
  // Failed, skipped and ineligible files come back here along with the pending ones; only
  // "success" and "missing_source" keep a file out.
  return select_rows(conn, enricher_name, scope, db::QueueProgressFilter::NOT_DONE, limit);
}

std::vector<QueueRow> queue_snapshot(db::Connection& conn, const std::string& enricher_name,
                                     const QueueScope& scope, std::optional<std::int64_t> limit) {
  return select_rows(conn, enricher_name, scope, db::QueueProgressFilter::ANY, limit);
}

QueueCounts queue_counts(db::Connection& conn, const std::string& enricher_name,
                         const QueueScope& scope) {
  QueueCounts counts;
  counts.enricher_name = enricher_name;
  for (const auto& [status, n] :
       db::count_enrichment_queue(conn, queue_scope(enricher_name, scope))) {
    // Each group is added to eligible and to exactly one bucket, which keeps the total equal to
    // their sum. Groups of 5 without a row, 3 "success" and 1 unknown give eligible 9, pending 5,
    // complete 3 and other 1.
    counts.eligible += n;
    switch (state_of(status)) {
      case QueueState::PENDING:
        counts.pending += n;
        break;
      case QueueState::COMPLETE:
        counts.complete += n;
        break;
      case QueueState::FAILED:
        counts.failed += n;
        break;
      case QueueState::SKIPPED:
        counts.skipped += n;
        break;
      case QueueState::INELIGIBLE:
        counts.ineligible += n;
        break;
      case QueueState::MISSING_SOURCE:
        counts.missing_source += n;
        break;
      case QueueState::OTHER:
        // Several unknown statuses may arrive as separate groups, so they add up here.
        counts.other += n;
        break;
    }
  }
  return counts;
}

std::optional<std::vector<std::string>> extension_scope_for(std::string_view enricher_name) {
  // Nothing means no narrowing by extension, unlike an empty list, which would match no file. "
  // Vision " is accepted as "vision".
  if (util::to_lower(util::trim(enricher_name)) != "vision") return std::nullopt;
  return std::vector<std::string>(kVisionImageExts.begin(), kVisionImageExts.end());
}

}  // namespace lumatrove::enrichment
