// `lumatrove scan PATH`: scans one folder tree into the catalog with a live progress line.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lumatrove/cli/command.h"
#include "lumatrove/cli/vision_download.h"
#include "lumatrove/models/records.h"
#include "lumatrove/pipeline/completion.h"
#include "lumatrove/pipeline/scan_stages.h"
#include "lumatrove/util/time.h"

namespace lumatrove::cli {

// Elapsed time as "1h 02m 05s", "3m 07s" or "42s".
std::string format_elapsed(std::int64_t seconds);

// "duplicate: file: {path} matches: {path} type: {classification}", paths made safe for the
// terminal.
std::string format_duplicate_event(const models::ScanEvent& event);

// Seconds the counts stand still before the progress line says what the scan waits for.
inline constexpr double kProgressStallSecs = 2.0;
// Seconds between two ticks of the progress line while the scan runs.
inline constexpr std::chrono::milliseconds kProgressTick{1000};

// Observes one scan: counts events, redraws the progress line at most every 0.1 s on a terminal
// (`terminal`), writes it as a plain line at most every kPlainProgressInterval elsewhere, prints
// the summary. on_event is called on the orchestrator's pump and watchdog threads, so every
// counter is atomic and writes to the stream are serialised. tick() keeps the line moving while no
// event comes; once the counts have stood still for kProgressStallSecs the line says what the
// scan waits for. `clock` gives the time in seconds (a test seam: util::monotonic_now).
class ProgressTracker {
 public:
  using Clock = double (*)();
  explicit ProgressTracker(bool quiet, std::ostream& out, bool terminal = false,
                           Clock clock = util::monotonic_now);

  void on_event(const models::ScanEvent& event);
  // Redraws the line (elapsed time moving) with what the scan waits for now, empty for nothing.
  void tick(std::string waiting);
  void set_result(const pipeline::RunResult& result);
  // The number of files the scan added to the catalog, read from it after the run.
  void set_added(std::int64_t added);
  // The folder as the user named it, for the summary's advice on reading files again.
  void set_root(std::string root);
  // Lines printed once at the end of the summary (what the scan could not do, and the fix).
  void set_notes(std::vector<std::string> notes);
  // The summary block: "complete", or when `failed` "partial" for a partial result and "FAILED"
  // otherwise.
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
  const bool terminal_;
  const Clock clock_;
  std::mutex out_mu_;
  const double start_;
  double last_redraw_ = 0.0;  // guarded by out_mu_
  std::size_t last_width_ = 0;       // guarded by out_mu_: the line drawn last, for overdrawing it
  std::string waiting_;              // guarded by out_mu_
  std::atomic<double> last_change_;  // when a count shown on the line last changed
  std::optional<pipeline::RunResult> result_;
  std::optional<std::int64_t> added_;  // guarded by out_mu_
  std::vector<std::string> notes_;  // guarded by out_mu_
  std::string root_;                // guarded by out_mu_
  std::atomic<bool> complete_{false};
  std::atomic<bool> errored_terminal_{false};
  std::atomic<bool> summary_printed_{false};
};

// What a scan uses from outside the command, replaceable in tests.
struct ScanSeams {
  pipeline::StageFactory stages = pipeline::make_default_stages;
  // Whether the place-name gazetteer and the OCR program can be used.
  std::function<bool()> geocoder_available;
  std::function<bool()> ocr_available;
  // With --enable-vision: fetches what the vision model lacks before the scan begins.
  FetchVisionModel fetch_vision_model;

  // The real stages and probes.
  ScanSeams();
  // The given stages with the real probes.
  explicit ScanSeams(pipeline::StageFactory stage_factory);
};

// The handler of `scan`: exit 0 for a complete scan, 1 for a failed, cut-short or stopped scan
// or a pipeline error. A bad PATH, another scan of the same catalog running (refused at once,
// naming it) and a catalog of a newer version throw, for the program's boundary to report. Holds
// the catalog's scan lock for the whole scan; scan rows left "running" or "paused" by a dead
// process are closed as "interrupted" first. SIGINT ("user") and SIGTERM ("shutdown") during the
// wait stop the scan cooperatively. A scan that did not complete prints its stored outcome and
// message after the summary; the summary ends with one line for each thing the scan could not do
// (no gazetteer, no OCR program, no vision model). With --enable-vision, what the vision model
// lacks is downloaded first (a failed download is one of those lines; the scan goes on).
// Creates the catalog's folder and the catalog when missing. PATH is resolved to its real path
// (pipeline::resolve_scan_root) before its drive row is looked up or created, so every spelling
// of a folder is one drive. A rescan whose root walks empty where files were catalogued (a disk
// not mounted), or is held by another volume, marks nothing removed and prints why.
int cmd_scan(const ParsedArgs& options, std::ostream& out, std::ostream& err);
int cmd_scan(const ParsedArgs& options, std::ostream& out, std::ostream& err,
             const ScanSeams& seams);

// The `scan` entry of the program's subcommand registry.
Command scan_command();
// The `scan` entry whose scans run the stages made by `stages` (a seam for failing walks).
Command scan_command(pipeline::StageFactory stages);
Command scan_command(ScanSeams seams);

}  // namespace lumatrove::cli
