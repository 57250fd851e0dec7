// How a scan ends: its result record, the fixed outcome texts, and the decisive steps that store
// the counts, status and summary, reconcile missing files and deliver the one terminal event.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumatrove/util/host.h"
#include "lumatrove/models/records.h"
#include "lumatrove/models/scan_config.h"
#include "lumatrove/repository/presence.h"

namespace lumatrove::db {
class Connection;
}

namespace lumatrove::pipeline {

class LockedDb;

// A finished scan. Counts come from the catalog, never from the event stream.
struct RunResult {
  std::int64_t scan_id = 0;
  std::string status;  // "complete", "partial" or "failed"
  std::int64_t files_discovered = 0;
  std::int64_t files_classified = 0;
  std::int64_t files_hashed = 0;
  std::int64_t files_extracted = 0;
  std::int64_t files_errored = 0;
  std::int64_t files_skipped = 0;
  std::int64_t duplicate_groups = 0;
  std::int64_t files_unchanged = 0;
  std::int64_t files_missing = 0;
  std::int64_t files_added = 0;  // new rows this scan added to the catalog
  std::int64_t files_extracted_now = 0;  // of files_extracted, those this scan read
  // Of files_errored (every file not read): the time-outs, and those the next scan tries again.
  std::int64_t files_timed_out = 0;
  std::int64_t files_retry_next = 0;

  friend bool operator==(const RunResult&, const RunResult&) = default;
};

inline constexpr const char* kCompletionLogger = "lumatrove.pipeline.completion";

inline constexpr const char* kStopReasonUser = "user";
inline constexpr const char* kStopReasonShutdown = "shutdown";

inline constexpr const char* kStoppedByUserSummary =
    "Stopped by you before the scan finished. Everything processed up to that point is saved.";
inline constexpr const char* kInterruptedSummary =
    "Lumatrove was closed before this scan finished. Everything processed up to that point is "
    "saved. Scan again to pick up the rest.";
inline constexpr const char* kPartialSummaryPrefix =
    "Discovery did not complete a full walk of the scan root (traversal error / drive "
    "disconnect); missing-file reconciliation was skipped. First error: ";
inline constexpr const char* kTruncatedWalkMessage =
    "Scan incomplete: discovery walk was truncated (traversal error / drive disconnect). "
    "Missing-file reconciliation was skipped; re-run the scan with the drive connected.";

struct StopOutcome {
  std::string status;
  std::string summary;
};

// "user" gives "stopped" with its summary; any other reason gives "interrupted". Never throws.
StopOutcome stop_outcome(std::string_view reason);

// "1 file" for one, otherwise the number with thousands commas and " files" ("0 files",
// "1,234 files").
std::string count_in_words(std::int64_t count);

// The summary of a complete walk that found files but could read none of them. The macOS privacy
// advice is used only when `platform` is macOS and both flags are set.
std::string unreadable_scan_message(const std::string& root_path, std::int64_t count,
                                    bool permission, const std::optional<std::string>& first,
                                    bool privacy, Platform platform = current_platform());

// What a scan that left files unread says about them and how to read them again; nothing when
// every file was read. `root` is the folder the user scanned.
std::optional<std::string> not_read_note(const RunResult& result, const std::string& root);

// The summary of a complete walk that skipped `count` unreadable files.
std::string unreadable_some_message(std::int64_t count, bool permission);

// "Kind: message" for a stored failure (kind and message as describe_failure gives them).
// Never throws.
std::string failure_summary(const std::exception_ptr& failure);

// What the walk left for completion to read once the discover thread has ended.
struct WalkSummary {
  bool complete = true;                         // false once a listing failed or the root vanished
  std::optional<std::string> first_error;       // first reason the walk became incomplete
  std::int64_t unreadable_count = 0;            // listed files whose status read failed
  bool permission_denied = false;               // some status read was refused (EPERM or EACCES)
  bool privacy_refused = false;                 // some refusal was EPERM (macOS privacy controls)
  std::optional<std::string> first_unreadable;  // its path, ": " and the system's error text
  // Every path whose status read failed, in walk order. Such a file still exists, so completion
  // counts these as seen and never marks them removed.
  std::vector<std::string> unreadable_paths;
};

// Whether a drive's root, just walked, is that drive: answers as repository::check_drive_root.
using RootChecker = std::function<repository::RootCheck(db::Connection& conn, std::int64_t drive_id,
                                                        const std::string& root)>;

// What the user is told when a complete walk of `root` is not trusted to show which files are
// gone (so none is marked removed); nothing for a root that checked ok. Never throws.
std::optional<std::string> untrusted_root_message(repository::RootCheck check,
                                                  const std::string& root);

// The untrusted-root message for the drive's root as `check` (repository::check_drive_root when
// empty) answers it; nothing when missing files may be reconciled (an unverified root was
// verified before the walk). Throws what the check throws.
std::optional<std::string> check_scan_root(db::Connection& conn, std::int64_t drive_id,
                                           const std::string& root, const RootChecker& check = {});

// Whether a catalogued file is still there.
using FileExists = std::function<bool(const std::string& path)>;

// Before the walk: the untrusted-root message when `root` is not drive `drive_id` now, so the
// scan must record nothing of it; nothing when it is. `check` (repository::check_drive_root when
// empty) decides; a root it leaves unverified is the drive when some live catalogued file of the
// drive is still there (`exists`, a status read when empty). A root found to be the drive is
// recorded as its confirmed place; a root that is not there is left to the walk, which fails. Throws what the check and the catalog throw.
std::optional<std::string> refuse_root_before_walk(db::Connection& conn, std::int64_t drive_id,
                                                   const std::string& root,
                                                   const RootChecker& check = {},
                                                   const FileExists& exists = {});

// The scan's counts read from its file rows (scan_id, the nine counters and files_added filled;
// status and files_missing left as given). Throws SqliteError.
RunResult read_counts(db::Connection& conn, std::int64_t scan_id);

// Stores the six scan-row counters of `counts`. Commits. Throws SqliteError.
void store_counts(db::Connection& conn, const RunResult& counts);

// After a complete walk: marks every other live file of the drive "removed", counting as seen the
// paths of this scan's rows and the walk's unreadable paths; returns the marked ids in ascending
// order. Commits its own transaction; throws SqliteError with nothing marked.
std::vector<std::int64_t> reconcile_missing(db::Connection& conn, std::int64_t scan_id,
                                            std::int64_t drive_id, const WalkSummary& walk);

// Where completion writes and reports. The catalog is reached only through `db`'s lock. `deliver`
// hands one event to the caller's callback and must swallow the callback's failures.
struct CompletionContext {
  LockedDb& db;
  std::int64_t scan_id = 0;
  std::int64_t drive_id = 0;
  const models::ScanConfig& config;
  std::function<void(models::ScanEvent)> deliver;
  Platform platform = current_platform();
  RootChecker check_root{};  // repository::check_drive_root when empty
  // The untrusted-root message of a root refused before the walk (nothing was walked), if any.
  std::optional<std::string> refused_root{};
};

// How the run ended: the result `wait` returns (nothing for a stop), the failure it rethrows
// (null for none), and whether the orchestrator ends COMPLETE (else FAILED).
struct CompletionOutcome {
  std::optional<RunResult> result;
  std::exception_ptr failure;
  bool complete = false;
};

// A stage failed: counts stored and status "failed" with the failure's summary (both failures
// ignored), ERROR without message delivered, the failure kept. Never throws.
CompletionOutcome complete_failed(const CompletionContext& ctx, std::exception_ptr failure);

// A stop: counts stored and the status of stop_outcome(reason) (failures ignored), SCAN_STOPPED
// delivered, no result; nothing is marked removed. Never throws.
CompletionOutcome complete_stopped(const CompletionContext& ctx, std::string_view reason);

// The stages ran to their end: reconciles missing files (incremental settings and a complete
// walk; an absent walk counts as complete), stores counts and the outcome status, delivers the
// missing-file events and the terminal event. A root refused before the walk, or found untrusted
// now (empty mount point, another volume, gone), marks nothing removed, and the scan ends
// "partial" with the untrusted-root message as summary and as the ERROR event's message. A failure of these steps ends the run "failed" with the failure kept. Never throws.
CompletionOutcome complete_ran_to_end(const CompletionContext& ctx,
                                      const std::optional<WalkSummary>& walk,
                                      const std::string& root_path);

}  // namespace lumatrove::pipeline
