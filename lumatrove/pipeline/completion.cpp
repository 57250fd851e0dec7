// Scan completion: outcome texts, counts, missing-file reconciliation and the terminal event.
#include "lumatrove/pipeline/completion.h"

#include <algorithm>
#include <filesystem>
#include <new>
#include <system_error>

#include "lumatrove/system/constants.h"
#include "lumatrove/db/connection.h"
#include "lumatrove/db/pipeline_queries.h"
#include "lumatrove/util/errors.h"
#include "lumatrove/util/logging_setup.h"
#include "lumatrove/pipeline/locked_db.h"
#include "lumatrove/system/privacy_advice.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/text.h"

namespace lumatrove::pipeline {

using models::EventType;
using models::ScanEvent;

// The match is by exact text, so the shutdown reason, an empty reason and a new one not tested
// here all end as "interrupted".
StopOutcome stop_outcome(std::string_view reason) {
  if (reason == kStopReasonUser) return {ScanStatus::kStopped, kStoppedByUserSummary};
  return {ScanStatus::kInterrupted, kInterruptedSummary};
}

std::string count_in_words(std::int64_t count) {
  // Only exactly 1 takes the singular; 0 takes the plural form with the larger numbers.
  if (count == 1) return "1 file";
  return util::thousands(count) + " files";
}

std::string unreadable_scan_message(const std::string& root_path, std::int64_t count,
                                    bool permission, const std::optional<std::string>& first,
                                    bool privacy, Platform platform) {
  std::string message;
  // The two branches differ in their verb ("was" or "were"), which is why count_in_words alone
  // does not serve both.
  if (count == 1) {
    message =
        "1 file was found under " + root_path + " but could not be read, so nothing was indexed.";
  } else {
    message = count_in_words(count) + " were found under " + root_path +
              " but could not be read, so nothing was indexed.";
  }
  // The flags narrow step by step: a refusal without the privacy flag, or on another platform,
  // gets the general permission advice below, and without a refusal no advice is added.
  if (permission && privacy && platform == Platform::macos) {
    std::string advice = privacy_advice::macos_privacy_advice(root_path);
    // The advice is continued with " and scan again.", so its own full stop must go first. The
    // empty test comes before back(), which is undefined on an empty string.
    if (!advice.empty() && advice.back() == '.') advice.pop_back();
    message += " " + advice + " and scan again.";
  } else if (permission) {
    message +=
        " The operating system refused permission. Check that this account can read the folder, "
        "then scan again.";
  }
  if (first) message += " First refusal: " + *first;
  return message;
}

// `permission` is one flag for the whole walk: a single refusal among 3 unreadable files words the
// reason for all 3 as refused permission.
std::string unreadable_some_message(std::int64_t count, bool permission) {
  return count_in_words(count) + " could not be read and were skipped (" +
         (permission ? "permission was refused" : "they could not be read") +
         "). The rest of the scan completed.";
}

std::string failure_summary(const std::exception_ptr& failure) {
  // complete_failed calls this while building an argument, outside the try of set_status_quietly,
  // so a throw from describing the failure or joining the text would escape completion. An empty
  // summary is stored instead.
  try {
    const FailureInfo info = describe_failure(failure);
    return info.kind + ": " + info.message;
  } catch (...) {
    util::log_swallowed_failure(logging::named_logger(kCompletionLogger), "scan failure summary",
                                "the failed scan is stored without one");
    return {};
  }
}

std::optional<std::string> untrusted_root_message(repository::RootCheck check,
                                                  const std::string& root) {
  // There is no default case, so a compiler can warn when a RootCheck value is added without a
  // text. `missing` leaves the switch for the return below it, which gives every path a result.
  switch (check) {
    case repository::RootCheck::ok:
      return std::nullopt;
    case repository::RootCheck::empty_mount:
      return "The drive at " + root +
             " looks empty or not mounted, so no files were marked removed. Connect the drive "
             "and scan again.";
    case repository::RootCheck::foreign_volume:
      return "The folder " + root +
             " is now on a different drive than the one catalogued there, so no files were "
             "marked removed. Connect the catalogued drive and scan again.";
    // The callers in this file settle `unverified` before they come here, so its shared text
    // serves only a caller that passes the raw answer.
    case repository::RootCheck::replaced:
    case repository::RootCheck::unverified:
      return "The folder " + root +
             " holds none of the files catalogued there, so it looks like a different drive and "
             "no files were marked removed. Connect the catalogued drive and scan again.";
    case repository::RootCheck::missing:
      break;
  }
  return "The folder " + root +
         " could no longer be found when the scan finished, so no files were marked removed. "
         "Connect the drive and scan again.";
}

std::optional<std::string> check_scan_root(db::Connection& conn, std::int64_t drive_id,
                                           const std::string& root, const RootChecker& check) {
  // An empty std::function must be tested before the call; calling it would throw
  // std::bad_function_call.
  const repository::RootCheck answer =
      check ? check(conn, drive_id, root) : repository::check_drive_root(conn, drive_id, root);
  // Handing this answer on would yield the different-drive text and block reconciliation for a
  // drive that can't be recognised by identity, although refuse_root_before_walk had already
  // accepted it by its files.
  if (answer == repository::RootCheck::unverified) return std::nullopt;
  return untrusted_root_message(answer, root);
}

namespace {

// Whether any live catalogued file of the drive is still where it was recorded.
bool holds_a_catalogued_file(db::Connection& conn, std::int64_t drive_id,
                             const FileExists& exists) {
  // Pages are resumed by id: each query continues after the last id of the page before, which
  // needs the rows in ascending id order. The search ends at the first file found, so a drive in
  // place is usually settled early. Only a root holding none of the files costs a read of every
  // live row.
  constexpr std::int64_t kPage = 1000;
  std::int64_t after = 0;
  for (;;) {
    const std::vector<db::FilePath> page = db::live_file_paths_after(conn, drive_id, after, kPage);
    for (const db::FilePath& file : page) {
      if (exists(file.path)) return true;
    }
    // A short page is the last one. With 2,500 rows the pages hold 1,000, 1,000 and 500, and the
    // third ends the search; with exactly 2,000 the third is empty. Testing before back() also
    // keeps that call off an empty page.
    if (static_cast<std::int64_t>(page.size()) < kPage) return false;
    after = page.back().id;
  }
}

bool status_readable(const std::string& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a link whose target is gone still counts as present.
  // A status read that fails counts as absent and does not throw.
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec)) && !ec;
}

}  // namespace

std::optional<std::string> refuse_root_before_walk(db::Connection& conn, std::int64_t drive_id,
                                                   const std::string& root,
                                                   const RootChecker& check,
                                                   const FileExists& exists) {
  repository::RootCheck answer =
      check ? check(conn, drive_id, root) : repository::check_drive_root(conn, drive_id, root);
  if (answer == repository::RootCheck::unverified) {
    // Another disk at the same path, unrecognisable by identity: a root that holds not one of
    // the drive's files is not trusted with them.
    if (holds_a_catalogued_file(conn, drive_id, exists ? exists : FileExists(status_readable))) {
      answer = repository::RootCheck::ok;
    } else {
      logging::named_logger(kCompletionLogger)
          .info("scan: " + root + " holds none of drive " + std::to_string(drive_id) +
                "'s catalogued files");
      answer = repository::RootCheck::replaced;
    }
  }
  // A root that is not there fails the walk itself, with the walk's own error.
  if (answer == repository::RootCheck::missing) return std::nullopt;
  // By now `answer` is also ok for an unverified root accepted by its files, so that root is
  // confirmed too. A refused root must not get here, or the wrong disk would be recorded as the
  // drive's place.
  if (answer == repository::RootCheck::ok) repository::confirm_drive_place(conn, drive_id, root);
  return untrusted_root_message(answer, root);
}

RunResult read_counts(db::Connection& conn, std::int64_t scan_id) {
  const db::ScanCounts counts = db::query_scan_counts(conn, scan_id);
  RunResult result;
  result.scan_id = scan_id;
  result.files_discovered = counts.discovered;
  result.files_classified = counts.classified;
  result.files_hashed = counts.hashed;
  result.files_extracted = counts.extracted;
  result.files_errored = counts.errored;
  result.files_skipped = counts.skipped;
  result.duplicate_groups = counts.duplicate_groups;
  result.files_unchanged = counts.unchanged;
  // Added files come from a query of their own. Completion calls this function inside one
  // LockedDb::with, so both reads happen under the same hold of the lock.
  result.files_added = db::count_added_files(conn, scan_id);
  result.files_extracted_now = counts.extracted_now;
  result.files_timed_out = counts.timed_out;
  result.files_retry_next = counts.retry_next;
  return result;
}

// Builds up to three sentences. With 5 errored, 2 timed out and 3 to retry: "Not read: 5 files (2
// timed out).", then "The next scan tries 3 of them again", then "2 stay unread until" the file or
// the version changes.
std::optional<std::string> not_read_note(const RunResult& result, const std::string& root) {
  const std::int64_t unread = result.files_errored;
  if (unread <= 0) return std::nullopt;
  std::string note = "Not read: " + count_in_words(unread);
  if (result.files_timed_out > 0) {
    note += " (" + util::thousands(result.files_timed_out) + " timed out)";
  }
  note += ".";
  // The clamp keeps `unread - retry` between 0 and `unread`, so the note cannot promise more
  // retries than there are unread files. A retry count of 9 with 5 unread becomes 5: the text says
  // "them" and the last sentence is dropped.
  const std::int64_t retry = std::clamp<std::int64_t>(result.files_retry_next, 0, unread);
  if (retry > 0) {
    note += " The next scan tries " + (retry == unread ? std::string(unread == 1 ? "it" : "them")
                                                       : util::thousands(retry) + " of them") +
            " again (a time-out or a reader that stopped is tried up to " +
            std::to_string(kMaxTransientExtractAttempts) + " times in all).";
  }
  // Skipped when every unread file will be tried again, since forcing a full re-read is advice
  // only for files the next scan leaves alone.
  if (retry < unread) {
    note += " " + (retry > 0 ? util::thousands(unread - retry) + " stay"
                             : std::string(unread == 1 ? "It stays" : "They stay")) +
            " unread until the file or this version of Lumatrove changes; to read every file "
            "again now, run: lumatrove scan --force-reextract " +
            root;
  }
  return note;
}

// `counts.scan_id` picks the row to update, so it must be set. The other counts in RunResult, such
// as skipped files and duplicate groups, are not written here.
void store_counts(db::Connection& conn, const RunResult& counts) {
  db::ScanStatsUpdate stats;
  stats.files_discovered = counts.files_discovered;
  stats.files_classified = counts.files_classified;
  stats.files_hashed = counts.files_hashed;
  stats.files_extracted = counts.files_extracted;
  stats.files_errored = counts.files_errored;
  stats.files_unchanged = counts.files_unchanged;
  db::update_scan_stats(conn, counts.scan_id, stats);
}

// Nothing here checks that the walk was complete; the caller must. After a truncated walk, files
// that were merely not reached would be marked removed.
std::vector<std::int64_t> reconcile_missing(db::Connection& conn, std::int64_t scan_id,
                                            std::int64_t drive_id, const WalkSummary& walk) {
  // A file whose status read failed is still there; only a file the walk did not list is gone.
  return db::mark_unseen_files_missing(conn, drive_id, scan_id, walk.unreadable_paths);
}

namespace {

void log_refusal(const char* what, const std::exception& e) {
  logging::named_logger(kCompletionLogger)
      .warning(std::string("completion: scan ") + what + " not stored: " + e.what());
}

// Reads and stores the counts, ignoring any failure; answers what could be read.
RunResult store_counts_quietly(const CompletionContext& ctx) {
  // Declared outside the lambda so that counts already read survive a failure to store them. The
  // scan id is set first, so even a failed read answers for the right scan.
  RunResult counts;
  counts.scan_id = ctx.scan_id;
  try {
    ctx.db.with([&](db::Connection& c) {
      counts = read_counts(c, ctx.scan_id);
      store_counts(c, counts);
    });
  } catch (const std::exception& e) {
    // An unwritable catalog must still end the run.
    log_refusal("counts", e);
  }
  return counts;
}

// Kept apart from storing the counts, so a failure there does not stop the status from being
// tried.
void set_status_quietly(const CompletionContext& ctx, const std::string& status,
                        const std::optional<std::string>& summary) {
  try {
    ctx.db.with(
        [&](db::Connection& c) { db::update_scan_status(c, ctx.scan_id, status, summary); });
  } catch (const std::exception& e) {
    // As above: the run ends whatever the catalog does.
    log_refusal("status", e);
  }
}

void deliver(const CompletionContext& ctx, ScanEvent event) {
  // An empty callback means nobody listens; the event is dropped.
  if (!ctx.deliver) return;
  try {
    ctx.deliver(std::move(event));
  } catch (...) {
    // A failing callback never ends completion. The orchestrator's own deliver never throws, so
    // this line only comes from other callers' callbacks.
    util::log_swallowed_failure(logging::named_logger(kCompletionLogger),
                                "completion event delivery", "completion goes on");
  }
}

}  // namespace

CompletionOutcome complete_failed(const CompletionContext& ctx, std::exception_ptr failure) {
  // Counts and status are written before the event goes out, so a listener that reads the catalog
  // on ERROR finds the scan already ended, unless those writes failed.
  store_counts_quietly(ctx);
  set_status_quietly(ctx, ScanStatus::kFailed, failure_summary(failure));
  deliver(ctx, ScanEvent::make(EventType::ERROR, ctx.scan_id, ctx.drive_id));
  CompletionOutcome outcome;
  // Moved only now, because failure_summary above still needed the exception.
  outcome.failure = std::move(failure);
  return outcome;
}

CompletionOutcome complete_stopped(const CompletionContext& ctx, std::string_view reason) {
  store_counts_quietly(ctx);
  const StopOutcome stop = stop_outcome(reason);
  set_status_quietly(ctx, stop.status, stop.summary);
  deliver(ctx, ScanEvent::make(EventType::SCAN_STOPPED, ctx.scan_id, ctx.drive_id));
  return {};
}

// Runs in a fixed order: decide whether the root is trusted, reconcile missing files, store the
// counts, store the status, deliver the terminal event. Unlike the two functions above, it lets
// catalog failures out of each step, and the catch at the end turns them into a failed run.
CompletionOutcome complete_ran_to_end(const CompletionContext& ctx,
                                      const std::optional<WalkSummary>& walk,
                                      const std::string& root_path) {
  // The default WalkSummary is complete with nothing unreadable, so an absent walk still allows
  // reconciliation.
  const WalkSummary w = walk.value_or(WalkSummary{});
  try {
    std::int64_t files_missing = 0;
    // An unmounted disk leaves an empty folder; a walk of it must not remove the drive's files.
    std::optional<std::string> untrusted = ctx.refused_root;
    // The root is checked again only when its answer matters, that is when reconciliation would
    // follow. A root refused before the walk keeps its first message.
    if (!untrusted && ctx.config.incremental && w.complete) {
      // The drive may have gone, or another disk taken its place, while it was walked.
      untrusted = ctx.db.with([&](db::Connection& c) {
        return check_scan_root(c, ctx.drive_id, root_path, ctx.check_root);
      });
    }
    if (ctx.config.incremental && w.complete && !untrusted) {
      const auto ids = ctx.db.with(
          [&](db::Connection& c) { return reconcile_missing(c, ctx.scan_id, ctx.drive_id, w); });
      // The ids are taken out of the locked call first, so the callback runs without the catalog
      // lock held.
      for (const std::int64_t id : ids) {
        ScanEvent event = ScanEvent::make(EventType::FILE_MISSING, ctx.scan_id, ctx.drive_id);
        event.file_id = id;
        deliver(ctx, std::move(event));
      }
      files_missing = static_cast<std::int64_t>(ids.size());
    }

    // Read after reconciliation and for untrusted roots too, so a partial scan also has its counts
    // stored.
    RunResult result = ctx.db.with([&](db::Connection& c) {
      RunResult counts = read_counts(c, ctx.scan_id);
      store_counts(c, counts);
      return counts;
    });
    // Throws where set_status_quietly would only log: a status that can't be stored here must end
    // the run as failed.
    auto set_status = [&](const char* status, const std::optional<std::string>& summary) {
      ctx.db.with(
          [&](db::Connection& c) { db::update_scan_status(c, ctx.scan_id, status, summary); });
    };

    // One readable file is enough to avoid this. With 3 unreadable and 0 discovered the scan
    // fails; with 3 unreadable and 10 discovered it completes with a summary about the 3.
    const bool all_unreadable =
        w.complete && w.unreadable_count > 0 && result.files_discovered == 0;
    if (all_unreadable) {
      result.status = ScanStatus::kFailed;
      set_status(ScanStatus::kFailed,
                 unreadable_scan_message(root_path, w.unreadable_count, w.permission_denied,
                                         w.first_unreadable, w.privacy_refused, ctx.platform));
    } else if (untrusted) {
      // This case must come before the test of `w.complete`: the walk of an empty mount point can
      // be complete, and the scan would then be reported as complete.
      result.status = ScanStatus::kPartial;
      set_status(ScanStatus::kPartial, *untrusted);
    } else if (w.complete) {
      result.status = ScanStatus::kComplete;
      std::optional<std::string> summary;
      if (w.unreadable_count > 0) {
        summary = unreadable_some_message(w.unreadable_count, w.permission_denied);
      }
      set_status(ScanStatus::kComplete, summary);
    } else {
      result.status = ScanStatus::kPartial;
      set_status(ScanStatus::kPartial, kPartialSummaryPrefix + w.first_error.value_or(""));
    }
    // read_counts does not fill this field, so it is set here; it stays 0 when reconciliation was
    // skipped.
    result.files_missing = files_missing;

    CompletionOutcome outcome;
    outcome.result = result;
    // Tests the same conditions in the same order as the status chain above, so the terminal event
    // agrees with the stored status. A change to one chain must be made in the other. Exactly one
    // branch runs, which gives one terminal event.
    if (all_unreadable) {
      ScanEvent event = ScanEvent::make(EventType::ERROR, ctx.scan_id, ctx.drive_id);
      event.error_message =
          unreadable_scan_message(root_path, w.unreadable_count, w.permission_denied,
                                  w.first_unreadable, w.privacy_refused, ctx.platform);
      deliver(ctx, std::move(event));
    } else if (untrusted) {
      ScanEvent event = ScanEvent::make(EventType::ERROR, ctx.scan_id, ctx.drive_id);
      event.error_message = *untrusted;
      deliver(ctx, std::move(event));
    } else if (w.complete) {
      deliver(ctx, ScanEvent::make(EventType::SCAN_COMPLETE, ctx.scan_id, ctx.drive_id));
      // The only place where the outcome becomes complete. The other branches still return a
      // result and no failure, so the caller gets a "failed" or "partial" record, not an
      // exception.
      outcome.complete = true;
    } else {
      ScanEvent event = ScanEvent::make(EventType::ERROR, ctx.scan_id, ctx.drive_id);
      // The event carries fixed text; the first error of the walk is found only in the stored
      // summary.
      event.error_message = kTruncatedWalkMessage;
      deliver(ctx, std::move(event));
    }
    return outcome;
  } catch (...) {
    // Reads and stores the counts again and overwrites any status already set with "failed".
    // Missing-file events delivered before the failure are not taken back.
    return complete_failed(ctx, std::current_exception());
  }
}

}  // namespace lumatrove::pipeline
