// `lumatrove scan PATH`: scans one folder tree into the catalog with a live progress line.
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>

#include "lumatrove/cli/app.h"
#include "lumatrove/models/records.h"
#include "lumatrove/pipeline/completion.h"
#include "lumatrove/pipeline/scan_stages.h"

namespace lumatrove::cli {

// Elapsed time as "1h 02m 05s", "3m 07s" or "42s".
std::string format_elapsed(std::int64_t seconds);

// "duplicate: file: {path} matches: {path} type: {classification}".
std::string format_duplicate_event(const models::ScanEvent& event);

// Observes one scan: counts events, redraws the progress line at most every 0.1 s, prints the
// summary. on_event is called on the orchestrator's pump and watchdog threads, so every counter
// is atomic and writes to the stream are serialised.
class ProgressTracker {
 public:
  explicit ProgressTracker(bool quiet, std::ostream& out);

  void on_event(const models::ScanEvent& event);
  void set_result(const pipeline::RunResult& result);
  void print_summary(bool failed = false);

  bool complete() const { return complete_.load(); }
  void set_complete() { complete_.store(true); }
  bool errored_terminal() const { return errored_terminal_.load(); }
  bool summary_printed() const { return summary_printed_.load(); }

  std::atomic<std::int64_t> discovered{0};
  std::atomic<std::int64_t> extracted{0};
  std::atomic<std::int64_t> duplicates{0};
  std::atomic<std::int64_t> catalog_duplicates{0};
  std::atomic<std::int64_t> scan_duplicates{0};
  std::atomic<std::int64_t> unchanged{0};
  std::atomic<std::int64_t> modified_files{0};
  std::atomic<std::int64_t> missing{0};
  std::atomic<std::int64_t> vision_indexed{0};

 private:
  void redraw();
  std::string elapsed_text() const;

  const bool quiet_;
  std::ostream& out_;
  std::mutex out_mu_;
  const double start_;
  double last_redraw_ = 0.0;  // guarded by out_mu_
  std::optional<pipeline::RunResult> result_;
  std::atomic<bool> complete_{false};
  std::atomic<bool> errored_terminal_{false};
  std::atomic<bool> summary_printed_{false};
};

// The handler of `scan`: exit 0 for a complete scan, 1 for a bad PATH, a failed, cut-short or
// stopped scan, or a pipeline error. SIGINT ("user") and SIGTERM ("shutdown") during the wait
// stop the scan cooperatively. Creates the catalog's folder and the catalog when missing.
int cmd_scan(const ParsedArgs& options, std::ostream& out, std::ostream& err);
// The same with the scan's stages made by `stages` in place of the real ones.
int cmd_scan(const ParsedArgs& options, std::ostream& out, std::ostream& err,
             const pipeline::StageFactory& stages);

// The `scan` entry of the program's subcommand registry.
Command scan_command();
// The `scan` entry whose scans run the stages made by `stages` (a seam for failing walks).
Command scan_command(pipeline::StageFactory stages);

}  // namespace lumatrove::cli
