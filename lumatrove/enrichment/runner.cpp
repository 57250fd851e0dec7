// The enrichment runner.
#include "lumatrove/enrichment/runner.h"

#include <algorithm>
#include <set>

#include "lumatrove/db/enrichment_queries.h"
#include "lumatrove/util/errors.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/json_null.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/logging_setup.h"
#include "lumatrove/util/process_liveness.h"
#include "lumatrove/util/time.h"
#include "lumatrove/util/unicode.h"
#include "lumatrove/util/utf8.h"

namespace lumatrove::enrichment {

namespace {

constexpr std::size_t kMaxErrorChars = 500;

const logging::Logger& log() {
  static const logging::Logger logger = logging::get_logger("enrichment.runner");
  return logger;
}

std::string failure_text(const std::exception& e) {
  return describe_failure(e).message;
}

}  // namespace

Json EnrichmentOptions::to_json() const {
  Json out;
  out["limit"] = util::or_null(limit);
  out["missing_only"] = missing_only;
  out["since_last_scan"] = since_last_scan;
  out["repository_id"] = util::or_null(repository_id);
  out["commit_every"] = commit_every;
  return out;
}

CandidateQuery build_candidate_query(
    const EnrichmentOptions& options, bool count_only,
    std::optional<std::int64_t> resume_session_id, const std::string& enricher_name,
    const std::optional<std::vector<std::string>>& extension_scope) {
  CandidateQuery q;
  q.sql = count_only ? "SELECT COUNT(*) FROM files"
                     : "SELECT id, path, extension, mime_type, handler, blake3, sha256, "
                       "size_bytes, drive_id, scan_id, extracted_scan_id FROM files";
  q.sql += " WHERE status IN ('extracted', 'skipped', 'unsupported')";
  if (extension_scope) {
    const std::set<std::string> members(extension_scope->begin(), extension_scope->end());
    if (members.empty()) {
      q.sql += " AND 0";
    } else {
      std::string marks;
      for (const auto& ext : members) {
        marks += marks.empty() ? "?" : ", ?";
        q.params.emplace_back(ext);
      }
      q.sql += " AND lower(COALESCE(extension, '')) IN (" + marks + ")";
    }
  }
  if (options.repository_id) {
    q.sql += " AND drive_id = ?";
    q.params.emplace_back(*options.repository_id);
  }
  if (options.since_last_scan) {
    if (options.repository_id) {
      q.sql +=
          " AND scan_id = (SELECT s.id FROM scans s WHERE s.drive_id = ? AND s.status = "
          "'complete' ORDER BY s.completed_at DESC, s.id DESC LIMIT 1)";
      q.params.emplace_back(*options.repository_id);
    } else {
      q.sql +=
          " AND scan_id = (SELECT s.id FROM scans s WHERE s.drive_id = files.drive_id AND "
          "s.status = 'complete' ORDER BY s.completed_at DESC, s.id DESC LIMIT 1)";
    }
  }
  if (options.missing_only) {
    q.sql +=
        " AND NOT EXISTS (SELECT 1 FROM enrichment_progress p WHERE p.file_id = files.id AND "
        "p.enricher_name = ? AND p.status IN ('success', 'missing_source'))";
    q.params.emplace_back(enricher_name);
  }
  if (options.after_file_id) {
    q.sql += " AND id > ?";
    q.params.emplace_back(*options.after_file_id);
  }
  if (options.embedded_model) {
    q.sql +=
        " AND NOT EXISTS (SELECT 1 FROM vision_embeddings v WHERE v.file_id = files.id AND "
        "v.model_name = ?)";
    q.params.emplace_back(*options.embedded_model);
  }
  if (resume_session_id) {
    // A subquery rather than one parameter per id: the set can outgrow SQLite's variable limit.
    q.sql +=
        " AND id NOT IN (SELECT p.file_id FROM enrichment_progress p WHERE p.enricher_name = ? "
        "AND p.session_id = ? AND p.status = 'success')";
    q.params.emplace_back(enricher_name);
    q.params.emplace_back(*resume_session_id);
  }
  if (!count_only) q.sql += " ORDER BY id";
  return q;
}

std::optional<std::vector<std::string>> extension_scope_of(const Enricher& enricher) noexcept {
  try {
    auto given = enricher.eligible_extensions();
    if (!given) return std::nullopt;
    std::vector<std::string> scope;
    for (const auto& ext : *given) {
      if (!ext.empty()) scope.push_back(util::to_lower(ext));
    }
    if (scope.empty()) return std::nullopt;
    return scope;
  } catch (...) {
    util::log_swallowed_failure(log(), "enrichment: extension scope", "no scope");
    return std::nullopt;
  }
}

EnrichmentRunner::EnrichmentRunner(Enricher& enricher, db::Connection& conn,
                                   EnrichmentOptions options, ProgressCallback progress)
    : enricher_(enricher),
      conn_(conn),
      options_(std::move(options)),
      progress_(std::move(progress)),
      name_(enricher.name()) {}

void EnrichmentRunner::stop() noexcept {
  stop_.store(true);
}

bool EnrichmentRunner::stop_requested() const noexcept {
  return stop_.load();
}

void EnrichmentRunner::open_session() {
  conn_.execute(
      "INSERT INTO enrichment_sessions (enricher_name, started_at, status, repository_id, "
      "options_json, succeeded, skipped, failed, owner_token) "
      "VALUES (?, ?, 'running', ?, ?, 0, 0, 0, ?)",
      {name_, util::utc_iso_now(), util::or_null(options_.repository_id),
       util::dumps(options_.to_json()), util::process_token()});
  session_id_ = conn_.last_insert_rowid();
  conn_.commit();
}

std::optional<std::int64_t> EnrichmentRunner::find_resume_session() {
  // A "running" session whose process died is as interrupted as one that was stopped.
  for (const Row& row : conn_.query(
           "SELECT id, status, owner_token FROM enrichment_sessions WHERE enricher_name = ? "
           "AND id != ? AND status IN ('interrupted', 'running') "
           "ORDER BY started_at DESC, id DESC",
           {name_, session_id_})) {
    const Json& owner = row["owner_token"];
    const std::optional<std::string> token =
        owner.is_string() ? std::optional<std::string>(owner.get<std::string>()) : std::nullopt;
    if (db::effective_session_status(row["status"].get<std::string>(), token) == "interrupted") {
      return row["id"].get<std::int64_t>();
    }
  }
  return std::nullopt;
}

void EnrichmentRunner::flush(std::vector<std::pair<std::int64_t, const char*>>& pending) {
  if (pending.empty()) return;
  const std::string now = util::utc_iso_now();
  std::vector<db::Params> rows;
  rows.reserve(pending.size());
  for (const auto& [file_id, status] : pending) {
    rows.push_back({file_id, name_, session_id_, status, now});
  }
  conn_.execute_many(
      "INSERT OR REPLACE INTO enrichment_progress (file_id, enricher_name, session_id, status, "
      "processed_at) VALUES (?, ?, ?, ?, ?)",
      rows);
  conn_.commit();
  pending.clear();
}

void EnrichmentRunner::close_session(const EnrichmentSummary& summary, const std::string& status) {
  conn_.execute(
      "UPDATE enrichment_sessions SET status = ?, completed_at = ?, succeeded = ?, skipped = ?, "
      "failed = ?, elapsed_secs = ? WHERE id = ?",
      {status, util::utc_iso_now(), summary.succeeded, summary.skipped, summary.failed,
       summary.elapsed_secs, session_id_});
  conn_.commit();
}

EnrichmentSummary EnrichmentRunner::run() {
  const double started = util::monotonic_now();
  EnrichmentSummary summary;
  summary.enricher_name = name_;
  open_session();
  summary.session_id = session_id_;
  const auto scope = extension_scope_of(enricher_);
  const CandidateQuery counting = build_candidate_query(options_, true, std::nullopt, name_, scope);
  summary.total_eligible = conn_.scalar(counting.sql, counting.params).get<std::int64_t>();

  std::vector<std::pair<std::int64_t, const char*>> pending;
  const std::int64_t commit_every = std::max<std::int64_t>(1, options_.commit_every);
  // Thrown from the row callback to leave the cursor early.
  struct LeaveLoop {};
  try {
    const CandidateQuery rows =
        build_candidate_query(options_, false, find_resume_session(), name_, scope);
    conn_.for_each(rows.sql, rows.params, [&](const Row& row) {
      if (stop_.load() || (options_.limit && summary.processed >= *options_.limit)) {
        throw LeaveLoop{};
      }
      const std::int64_t file_id = row["id"].get<std::int64_t>();
      summary.last_file_id = file_id;
      if (!enricher_.is_eligible(row)) return;
      EnrichmentOutcome outcome;
      try {
        outcome = enricher_.process_file(conn_, row);
      } catch (const std::exception& e) {
        const FailureInfo info = describe_failure(e);
        outcome = EnrichmentOutcome::failed(
            file_id, "Unhandled enricher exception: " + info.kind + ": " + info.message);
      } catch (...) {
        outcome = EnrichmentOutcome::failed(
            file_id, "Unhandled enricher exception: InternalError: unknown failure");
      }
      ++summary.processed;
      switch (outcome.status) {
        case EnrichmentStatus::SUCCESS:
          ++summary.succeeded;
          break;
        case EnrichmentStatus::SKIPPED:
          ++summary.skipped;
          break;
        case EnrichmentStatus::FAILED:
          ++summary.failed;
          try {
            conn_.execute(
                "INSERT INTO enrichment_errors (session_id, file_id, error_message, occurred_at) "
                "VALUES (?, ?, ?, ?)",
                {session_id_, outcome.file_id, util::cp_cut(outcome.detail, kMaxErrorChars),
                 util::utc_iso_now()});
          } catch (const std::exception&) {
            util::log_swallowed_failure(log(), "enrichment: error log row", "not recorded");
          }
          break;
        case EnrichmentStatus::MISSING_SOURCE:
          ++summary.missing_source;
          break;
        case EnrichmentStatus::INELIGIBLE:
          break;
      }
      pending.emplace_back(outcome.file_id, status_value(outcome.status));
      if (static_cast<std::int64_t>(pending.size()) >= commit_every) flush(pending);
      if (progress_) {
        try {
          progress_(summary.succeeded + summary.skipped, summary.total_eligible, summary.skipped,
                    summary.failed, summary.missing_source);
        } catch (...) {  // a broken progress display never ends a run
          util::log_swallowed_failure(log(), "enrichment: progress callback", "progress not shown",
                                      logging::Level::DEBUG);
        }
      }
    });
  } catch (const LeaveLoop&) {
    summary.interrupted = true;
  } catch (const std::exception& e) {
    summary.interrupted = true;
    log().error("enrichment: " + name_ + " run failed: " + failure_text(e));
    try {
      conn_.execute("UPDATE enrichment_sessions SET status = 'error', last_error = ? WHERE id = ?",
                    {util::cp_cut(failure_text(e), kMaxErrorChars), session_id_});
      conn_.commit();
    } catch (const std::exception&) {
      util::log_swallowed_failure(log(), "enrichment: session error record", "not recorded");
    }
  }

  try {
    flush(pending);
  } catch (const std::exception& e) {
    // Without its progress rows the run cannot be resumed from here: end the session as failed
    // rather than leave it "running".
    const std::string message = failure_text(e);
    conn_.rollback();
    summary.elapsed_secs = util::monotonic_now() - started;
    try {
      conn_.execute(
          "UPDATE enrichment_sessions SET status = 'failed', completed_at = ?, succeeded = ?, "
          "skipped = ?, failed = ?, elapsed_secs = ?, last_error = ? WHERE id = ?",
          {util::utc_iso_now(), summary.succeeded, summary.skipped, summary.failed,
           summary.elapsed_secs, util::cp_cut(message, kMaxErrorChars), session_id_});
      conn_.commit();
    } catch (const std::exception&) {
      util::log_swallowed_failure(log(), "enrichment: failed session record", "not recorded");
    }
    throw;
  }
  summary.elapsed_secs = util::monotonic_now() - started;
  close_session(summary, summary.interrupted ? "interrupted" : "complete");
  return summary;
}

}  // namespace lumatrove::enrichment
