// The enrichment queue view.
#include "lumatrove/enrichment/queue.h"

#include <set>

#include "lumatrove/system/constants.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/text.h"
#include "lumatrove/util/unicode.h"

namespace lumatrove::enrichment {

namespace {

constexpr std::array<QueueState, 7> kStates = {
    QueueState::PENDING,    QueueState::COMPLETE,       QueueState::FAILED, QueueState::SKIPPED,
    QueueState::INELIGIBLE, QueueState::MISSING_SOURCE, QueueState::OTHER};

// The progress status that stands for a state; nothing for pending and other.
const char* progress_status_of(QueueState state) {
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

QueueState state_of(const Json& progress_status) {
  if (!progress_status.is_string()) return QueueState::PENDING;
  const std::string value = progress_status.get<std::string>();
  for (QueueState state : kStates) {
    const char* status = progress_status_of(state);
    if (status && value == status) return state;
  }
  return QueueState::OTHER;
}

// The join of files with the enricher's progress rows and the eligibility conditions.
std::string scoped_from(const std::string& enricher_name, const QueueScope& scope,
                        db::Params& params) {
  std::string sql =
      " FROM files f LEFT JOIN enrichment_progress p ON p.file_id = f.id AND p.enricher_name = ?";
  params.emplace_back(enricher_name);
  if (scope.statuses.empty()) {
    sql += " WHERE 0";
  } else {
    sql += " WHERE f.status IN (" + db::placeholders(scope.statuses.size()) + ")";
    for (const auto& status : scope.statuses) params.emplace_back(status);
  }
  if (scope.extensions) {
    std::set<std::string> members;
    for (const auto& ext : *scope.extensions) members.insert(util::to_lower(ext));
    if (members.empty()) {
      sql += " AND 0";
    } else {
      sql += " AND lower(COALESCE(f.extension, '')) IN (" + db::placeholders(members.size()) + ")";
      for (const auto& ext : members) params.emplace_back(ext);
    }
  }
  return sql;
}

std::vector<QueueRow> select_rows(db::Connection& conn, const std::string& enricher_name,
                                  const QueueScope& scope, const std::string& narrowing,
                                  db::Params narrowing_params, std::optional<std::int64_t> limit) {
  db::Params params;
  std::string sql =
      "SELECT f.id AS file_id, f.path AS path, f.status AS file_status, "
      "p.status AS progress_status, p.processed_at AS processed_at" +
      scoped_from(enricher_name, scope, params) + narrowing + " ORDER BY f.id";
  for (auto& p : narrowing_params) params.push_back(std::move(p));
  if (limit) {
    sql += " LIMIT ?";
    params.emplace_back(*limit);
  }
  std::vector<QueueRow> out;
  conn.for_each(sql, params, [&](const Row& row) {
    QueueRow item;
    item.file_id = row["file_id"].get<std::int64_t>();
    item.path = row["path"].is_string() ? row["path"].get<std::string>() : "";
    item.state = state_of(row["progress_status"]);
    item.file_status = row["file_status"].is_string() ? row["file_status"].get<std::string>() : "";
    if (row["processed_at"].is_string()) item.processed_at = row["processed_at"].get<std::string>();
    out.push_back(std::move(item));
  });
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
  return "other";
}

std::optional<QueueState> parse_queue_state(std::string_view value) noexcept {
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
  out["attempt_next"] = attempt_next();
  return out;
}

std::vector<QueueRow> pending_files(db::Connection& conn, const std::string& enricher_name,
                                    const QueueScope& scope, std::optional<std::int64_t> limit) {
  return select_rows(conn, enricher_name, scope, " AND p.file_id IS NULL", {}, limit);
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
  if (state == QueueState::PENDING) return pending_files(conn, enricher_name, scope, limit);
  if (state == QueueState::OTHER) {
    std::vector<QueueRow> out;
    for (auto& row : queue_snapshot(conn, enricher_name, scope)) {
      if (limit && static_cast<std::int64_t>(out.size()) >= *limit) break;
      if (row.state == QueueState::OTHER) out.push_back(std::move(row));
    }
    return out;
  }
  return select_rows(conn, enricher_name, scope, " AND p.status = ?", {progress_status_of(state)},
                     limit);
}

std::vector<QueueRow> next_candidates(db::Connection& conn, const std::string& enricher_name,
                                      const QueueScope& scope, std::optional<std::int64_t> limit) {
  return select_rows(conn, enricher_name, scope,
                     " AND (p.status IS NULL OR p.status NOT IN ('success', 'missing_source'))", {},
                     limit);
}

std::vector<QueueRow> queue_snapshot(db::Connection& conn, const std::string& enricher_name,
                                     const QueueScope& scope, std::optional<std::int64_t> limit) {
  return select_rows(conn, enricher_name, scope, "", {}, limit);
}

QueueCounts queue_counts(db::Connection& conn, const std::string& enricher_name,
                         const QueueScope& scope) {
  db::Params params;
  const std::string sql = "SELECT p.status AS progress_status, COUNT(*) AS n" +
                          scoped_from(enricher_name, scope, params) + " GROUP BY p.status";
  QueueCounts counts;
  counts.enricher_name = enricher_name;
  conn.for_each(sql, params, [&](const Row& row) {
    const auto n = row["n"].get<std::int64_t>();
    counts.eligible += n;
    switch (state_of(row["progress_status"])) {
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
        counts.other += n;
        break;
    }
  });
  return counts;
}

std::optional<std::vector<std::string>> extension_scope_for(std::string_view enricher_name) {
  if (util::to_lower(util::trim(enricher_name)) != "vision") return std::nullopt;
  return std::vector<std::string>(kVisionImageExts.begin(), kVisionImageExts.end());
}

}  // namespace lumatrove::enrichment
