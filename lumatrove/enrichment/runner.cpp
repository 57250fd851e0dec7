// The enrichment runner.
#include "lumatrove/enrichment/runner.h"

#include <algorithm>
#include <set>

#include "lumatrove/db/enrichment_runs.h"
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

// Drives one enricher over the candidate rows and records what became of each file. run opens and
// commits a session first, because progress and error rows refer to its id, then streams the
// candidates, gathers outcomes in pending and lets flush write and commit them in batches. The
// enricher writes on the same connection, so its changes are committed along with the progress.
// However the loop ends, the remaining outcomes are flushed before the session is closed. The stop
// flag is the one piece of state meant for other threads.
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

// The limit is not passed on, because it counts processed files and the query cannot know which
// rows is_eligible will turn down. run applies it instead.
db::EnrichmentCandidateFilter candidate_filter(
    const EnrichmentOptions& options, std::optional<std::int64_t> resume_session_id,
    const std::string& enricher_name,
    const std::optional<std::vector<std::string>>& extension_scope) {
  db::EnrichmentCandidateFilter filter;
  filter.enricher_name = enricher_name;
  filter.repository_id = options.repository_id;
  filter.since_last_scan = options.since_last_scan;
  filter.missing_only = options.missing_only;
  filter.after_file_id = options.after_file_id;
  filter.embedded_model = options.embedded_model;
  filter.resume_session_id = resume_session_id;
  filter.extension_scope = extension_scope;
  return filter;
}

std::optional<std::vector<std::string>> extension_scope_of(const Enricher& enricher) noexcept {
  try {
    auto given = enricher.eligible_extensions();
    if (!given) return std::nullopt;
    std::vector<std::string> scope;
    for (const auto& ext : *given) {
      if (!ext.empty()) scope.push_back(util::to_lower(ext));
    }
    // A list of only empty entries counts as no scope, so it cannot narrow the query to nothing.
    // {"", ".JPG"} becomes {".jpg"}.
    if (scope.empty()) return std::nullopt;
    return scope;
  } catch (...) {
    // The function is noexcept, so an escaping exception would end the process. Without a scope
    // the query is merely wider, and is_eligible still turns files down one by one.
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
  // Only sets the flag; run reads it before each row, so a file already being processed is
  // finished first.
  stop_.store(true);
}

bool EnrichmentRunner::stop_requested() const noexcept {
  return stop_.load();
}

void EnrichmentRunner::open_session() {
  session_id_ =
      db::insert_enrichment_session(conn_, name_, util::utc_iso_now(), options_.repository_id,
                                    util::dumps(options_.to_json()), util::process_token());
  // Committed at once, so that the session row survives the rollback run makes when the final
  // flush fails.
  conn_.commit();
}

// Needs open_session to have run, since session_id_ must already name the current session.
std::optional<std::int64_t> EnrichmentRunner::find_resume_session() {
  // A "running" session whose process died is as interrupted as one that was stopped.
  return db::find_interrupted_enrichment_session(conn_, name_, session_id_);
}

void EnrichmentRunner::flush(std::vector<std::pair<std::int64_t, const char*>>& pending) {
  // With nothing pending there is no commit here; close_session makes the last one.
  if (pending.empty()) return;
  db::record_enrichment_progress(conn_, name_, session_id_, pending, util::utc_iso_now());
  conn_.commit();
  // Cleared only after the commit, so outcomes whose write failed stay for the final flush to try
  // again.
  pending.clear();
}

// Missing-source and ineligible outcomes are not among the counts stored here; they show only in
// the progress rows.
void EnrichmentRunner::close_session(const EnrichmentSummary& summary, const std::string& status) {
  db::end_enrichment_session(conn_, session_id_,
                             {status, util::utc_iso_now(), summary.succeeded, summary.skipped,
                              summary.failed, summary.elapsed_secs});
  conn_.commit();
}

EnrichmentSummary EnrichmentRunner::run() {
  const double started = util::monotonic_now();
  EnrichmentSummary summary;
  summary.enricher_name = name_;
  open_session();
  summary.session_id = session_id_;
  const auto scope = extension_scope_of(enricher_);
  // Counted before is_eligible has seen the rows, so the total can exceed the number of files
  // processed.
  summary.total_eligible = db::count_enrichment_candidate_files(
      conn_, candidate_filter(options_, std::nullopt, name_, scope));

  std::vector<std::pair<std::int64_t, const char*>> pending;
  // A setting of 0 or below becomes 1, which flushes after every file.
  const std::int64_t commit_every = std::max<std::int64_t>(1, options_.commit_every);
  // Thrown from the row callback to leave the cursor early.
  struct LeaveLoop {};
  try {
    // The search for an earlier session sits inside the try, so its failure marks this run
    // interrupted instead of escaping from run.
    const auto filter = candidate_filter(options_, find_resume_session(), name_, scope);
    db::for_each_enrichment_candidate(conn_, filter, [&](const Row& row) {
      // Checked before the row is taken up, so last_file_id stays at the previous file. With a
      // limit of 2 the third candidate ends the loop as interrupted, but with exactly two
      // candidates the run ends as complete.
      if (stop_.load() || (options_.limit && summary.processed >= *options_.limit)) {
        throw LeaveLoop{};
      }
      const std::int64_t file_id = row["id"].get<std::int64_t>();
      // Set before the eligibility test, so a caller that continues with after_file_id also moves
      // past the files turned down below.
      summary.last_file_id = file_id;
      // A file turned down here gets no progress row and does not count as processed.
      if (!enricher_.is_eligible(row)) return;
      EnrichmentOutcome outcome;
      try {
        outcome = enricher_.process_file(conn_, row);
      } catch (const std::exception& e) {
        const FailureInfo info = describe_failure(e);
        // Enrichers are required not to throw, but if one does, only this file fails and the loop
        // goes on.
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
          // A lost error row does not end the run; the file still gets its "failed" progress row
          // below.
          try {
            db::insert_enrichment_error(conn_, session_id_, outcome.file_id,
                                        util::cp_cut(outcome.detail, kMaxErrorChars),
                                        util::utc_iso_now());
          } catch (const std::exception&) {
            util::log_swallowed_failure(log(), "enrichment: error log row", "not recorded");
          }
          break;
        case EnrichmentStatus::MISSING_SOURCE:
          ++summary.missing_source;
          break;
        case EnrichmentStatus::INELIGIBLE:
          // Has no counter of its own, so processed can exceed the sum of the other four: 10
          // processed with 9 counted means one was ineligible.
          break;
      }
      // Records the id from the outcome, not from the row, so an enricher must fill in file_id.
      pending.emplace_back(outcome.file_id, status_value(outcome.status));
      // With 250 outcomes and commit_every at 100, this flushes at 100 and 200, and the last 50
      // wait for the flush after the loop.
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
    // LeaveLoop is not a std::exception, so a stop or a reached limit does not land in the error
    // handler below.
    summary.interrupted = true;
  } catch (const std::exception& e) {
    // The error is logged and stored but not thrown again; the caller learns of it through
    // interrupted.
    summary.interrupted = true;
    log().error("enrichment: " + name_ + " run failed: " + failure_text(e));
    try {
      db::mark_enrichment_session_error(conn_, session_id_,
                                        util::cp_cut(failure_text(e), kMaxErrorChars));
      conn_.commit();
    } catch (const std::exception&) {
      util::log_swallowed_failure(log(), "enrichment: session error record", "not recorded");
    }
  }

  try {
    // Runs after a normal end, a stop and a loop failure alike, so finished files are not
    // processed again for want of a progress row.
    flush(pending);
  } catch (const std::exception& e) {
    // Without its progress rows the run cannot be resumed from here: end the session as failed
    // rather than leave it "running".
    const std::string message = failure_text(e);
    // Drops the uncommitted changes first. Otherwise the commit below would keep file changes
    // whose progress rows were never written.
    conn_.rollback();
    summary.elapsed_secs = util::monotonic_now() - started;
    try {
      db::end_enrichment_session(
          conn_, session_id_,
          {"failed", util::utc_iso_now(), summary.succeeded, summary.skipped, summary.failed,
           summary.elapsed_secs, util::cp_cut(message, kMaxErrorChars)});
      conn_.commit();
    } catch (const std::exception&) {
      util::log_swallowed_failure(log(), "enrichment: failed session record", "not recorded");
    }
    // The inner handler has ended by now, so this throws the flush error again, even if storing
    // the failed session went wrong too.
    throw;
  }
  summary.elapsed_secs = util::monotonic_now() - started;
  // "interrupted" marks the session as one a later run can continue, whether a stop, the limit or
  // an error ended the loop.
  close_session(summary, summary.interrupted ? "interrupted" : "complete");
  return summary;
}

}  // namespace lumatrove::enrichment
