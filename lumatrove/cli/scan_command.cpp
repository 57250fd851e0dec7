// The scan command: checks, catalog rows, the threaded pipeline, the progress line and the summary.
#include "lumatrove/cli/scan_command.h"

#include <signal.h>

#include <filesystem>
#include <functional>
#include <ostream>

#include "lumatrove/cli/common.h"
#include "lumatrove/db/connection.h"
#include "lumatrove/db/pipeline_queries.h"
#include "lumatrove/util/errors.h"
#include "lumatrove/extractors/ocr.h"
#include "lumatrove/location/geocoder.h"
#include "lumatrove/util/logging_setup.h"
#include "lumatrove/models/scan_config.h"
#include "lumatrove/pipeline/orchestrator.h"
#include "lumatrove/pipeline/scan_root.h"
#include "lumatrove/pipeline/scan_setup.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/signals.h"
#include "lumatrove/util/text.h"
#include "lumatrove/util/time.h"

namespace lumatrove::cli {
namespace fs = std::filesystem;
using models::EventType;

namespace {

std::string count_text(std::int64_t n) {
  return util::thousands(n);
}

// One line for each thing this scan was asked to do, or does by default, and cannot.
std::vector<std::string> capability_notes(const models::ScanConfig& config,
                                          const ScanSeams& seams,
                                          const std::optional<std::string>& vision_fetch_failure) {
  std::vector<std::string> notes;
  if (seams.geocoder_available && !seams.geocoder_available()) {
    notes.push_back("Places: no place-name data at " +
                    terminal_text(location::default_gazetteer_path().string()) +
                    ", so GPS positions got no place names; reinstall Lumatrove (or run "
                    "scripts/setup and rebuild) and scan again.");
  }
  if (config.enable_ocr && seams.ocr_available && !seams.ocr_available()) {
    notes.push_back(
        "OCR: the tesseract program was not found, so no text was read from images or scanned "
        "PDFs; install tesseract (with English data) and scan again with --enable-ocr.");
  }
  if (config.enable_vision && vision_fetch_failure) {
    notes.push_back("Vision: " + terminal_text(*vision_fetch_failure) +
                    " No image embeddings were made; scan again with --enable-vision to retry.");
  } else if (config.enable_vision) {
    try {
      seams.stages()->load_vision(config);
    } catch (const std::exception& e) {
      util::log_swallowed_failure(logging::named_logger("lumatrove.cli.scan"),
                                  "scan: loading the vision model", "no image embeddings");
      notes.push_back("Vision: no vision model could be loaded (" + terminal_text(e.what()) +
                      "), so no image embeddings were made; install the model and scan again "
                      "with --enable-vision.");
    }
  }
  return notes;
}

// "Outcome: {status} — {summary}" of a scan that did not complete, from its stored row.
std::optional<std::string> outcome_line(db::Connection& conn, std::int64_t scan_id) {
  const auto row =
      conn.query_one("SELECT status, error_summary FROM scans WHERE id = ?", {scan_id});
  if (!row) return std::nullopt;
  const Json& status = (*row)["status"];
  if (!status.is_string() || status.get<std::string>() == "complete") return std::nullopt;
  std::string line = "Outcome: " + terminal_text(status.get<std::string>());
  const Json& summary = (*row)["error_summary"];
  if (summary.is_string() && !summary.get<std::string>().empty()) {
    line += " \u2014 " + terminal_text(summary.get<std::string>());
  }
  return line;
}

}  // namespace

std::string format_elapsed(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  const std::int64_t h = seconds / 3600, m = (seconds % 3600) / 60, s = seconds % 60;
  char buf[64];
  if (h > 0) {
    std::snprintf(buf, sizeof buf, "%lldh %02lldm %02llds", static_cast<long long>(h),
                  static_cast<long long>(m), static_cast<long long>(s));
  } else if (m > 0) {
    std::snprintf(buf, sizeof buf, "%lldm %02llds", static_cast<long long>(m),
                  static_cast<long long>(s));
  } else {
    std::snprintf(buf, sizeof buf, "%llds", static_cast<long long>(s));
  }
  return buf;
}

std::string format_duplicate_event(const models::ScanEvent& event) {
  auto or_unknown = [](const std::optional<std::string>& v) {
    return v && !v->empty() ? *v : std::string("<unknown>");
  };
  return "duplicate: file: " + terminal_text(or_unknown(event.duplicate_file_path)) +
         " matches: " + terminal_text(or_unknown(event.duplicate_match_path)) + " type: " +
         (event.duplicate_classification && !event.duplicate_classification->empty()
              ? terminal_text(*event.duplicate_classification)
              : std::string("UNKNOWN"));
}

ProgressTracker::ProgressTracker(bool quiet, std::ostream& out, bool terminal, Clock clock)
    : quiet_(quiet),
      out_(out),
      terminal_(terminal),
      clock_(clock),
      start_(clock_()),
      last_change_(start_) {}

std::string ProgressTracker::elapsed_text() const {
  return format_elapsed(static_cast<std::int64_t>(clock_() - start_));
}

void ProgressTracker::redraw() {
  if (quiet_) return;
  std::lock_guard lock(out_mu_);
  const double now = clock_();
  if (now - last_redraw_ < (terminal_ ? kProgressRedrawInterval : kPlainProgressInterval)) return;
  last_redraw_ = now;
  std::string line = "  " + count_text(discovered) + " found  " + count_text(extracted) +
                     " extracted  " + count_text(duplicates) + " dupes  elapsed: " + elapsed_text();
  if (vision_indexed > 0) line += "  Vision: " + count_text(vision_indexed) + " embedded";
  if (!waiting_.empty() && now - last_change_.load() >= kProgressStallSecs) {
    line += "  (" + waiting_ + ")";
  }
  // On a terminal the line is drawn over the last one (what a longer one left is blanked); in a
  // file or a pipe each is a line of its own.
  if (terminal_) {
    const std::size_t width = line.size();
    if (width < last_width_) line.append(last_width_ - width, ' ');
    last_width_ = width;
    out_ << '\r' << line;
  } else {
    out_ << line << '\n';
  }
  out_.flush();
}

void ProgressTracker::tick(std::string waiting) {
  {
    std::lock_guard lock(out_mu_);
    waiting_ = std::move(waiting);
  }
  redraw();
}

void ProgressTracker::on_event(const models::ScanEvent& event) {
  switch (event.event_type) {
    case EventType::FILE_FOUND:
      ++discovered;
      last_change_ = clock_();
      redraw();
      break;
    case EventType::FILE_EXTRACTED:
      ++extracted;
      last_change_ = clock_();
      redraw();
      break;
    case EventType::DUPLICATE_FOUND:
      ++duplicates;
      if (event.duplicate_classification == "CATALOG_DUPLICATE") ++catalog_duplicates;
      if (event.duplicate_classification == "SCAN_DUPLICATE") ++scan_duplicates;
      if (!quiet_ && event.duplicate_file_path && event.duplicate_match_path) {
        std::lock_guard lock(out_mu_);
        if (terminal_) out_ << '\n';  // past the progress line drawn in place
        out_ << format_duplicate_event(event) << '\n';
        out_.flush();
      }
      redraw();
      break;
    case EventType::FILE_UNCHANGED:
      ++unchanged;
      break;
    case EventType::FILE_MODIFIED:
      ++modified_files;
      break;
    case EventType::FILE_MISSING:
      ++missing;
      break;
    case EventType::FILE_VISION_INDEXED:
      ++vision_indexed;
      last_change_ = clock_();
      redraw();
      break;
    // The summary waits for the run's result (printed by the command once the wait returns):
    // only the result tells a partial scan from a failed one, and how many files were new.
    case EventType::SCAN_COMPLETE:
      complete_ = true;
      break;
    case EventType::ERROR:
      errored_terminal_ = true;
      break;
    default:
      break;
  }
}

void ProgressTracker::set_result(const pipeline::RunResult& result) {
  std::lock_guard lock(out_mu_);
  result_ = result;
}

void ProgressTracker::set_added(std::int64_t added) {
  std::lock_guard lock(out_mu_);
  added_ = added;
}

void ProgressTracker::set_root(std::string root) {
  std::lock_guard lock(out_mu_);
  root_ = std::move(root);
}

void ProgressTracker::set_notes(std::vector<std::string> notes) {
  std::lock_guard lock(out_mu_);
  notes_ = std::move(notes);
}

void ProgressTracker::print_summary(bool failed) {
  std::lock_guard lock(out_mu_);
  summary_printed_ = true;
  const std::int64_t unchanged_n = result_ ? result_->files_unchanged : unchanged.load();
  const std::int64_t missing_n = result_ ? result_->files_missing : missing.load();
  // New files are the rows this scan added, never a difference of counters (modified and
  // re-extracted files are not new).
  const std::int64_t new_files = added_ ? *added_ : result_ ? result_->files_added : 0;
  // A run that ended with the error event but a "partial" result walked only part of the tree or
  // did not trust it: it says so, and the command's outcome line gives the stored reason.
  const char* status = !failed                                 ? "complete"
                       : result_ && result_->status == "partial" ? "partial"
                                                                 : "FAILED";
  // Counted from the catalog once the run has its result: progress events are dropped when
  // their queue is full, so their counters only feed the progress line.
  const std::int64_t discovered_n = result_ ? result_->files_discovered : discovered.load();
  const std::int64_t extracted_n = result_ ? result_->files_extracted_now : extracted.load();
  if (!quiet_ && failed) out_ << '\n';
  out_ << "\nScan " << status
       << "  |  discovered: " << count_text(discovered_n) << "  extracted: " << count_text(extracted_n)
       << "  dupes: " << count_text(duplicates) << "  elapsed: " << elapsed_text() << '\n';
  out_ << "New files: " << count_text(new_files) << "  Modified: " << count_text(modified_files)
       << "  Unchanged: " << count_text(unchanged_n) << "  Missing: " << count_text(missing_n)
       << '\n';
  out_ << "Catalog duplicates: " << count_text(catalog_duplicates) << '\n';
  out_ << "Scan duplicates: " << count_text(scan_duplicates) << '\n';
  out_ << "Total duplicates: " << count_text(duplicates) << '\n';
  if (vision_indexed > 0) out_ << "Vision indexed: " << count_text(vision_indexed) << " images\n";
  if (result_) {
    if (const auto note = pipeline::not_read_note(*result_, root_)) {
      out_ << terminal_text(*note) << '\n';
    }
  }
  for (const auto& note : notes_) out_ << note << '\n';
  notes_.clear();  // once, even when a second summary follows
  out_.flush();
}

ScanSeams::ScanSeams() : ScanSeams(pipeline::make_default_stages) {}

ScanSeams::ScanSeams(pipeline::StageFactory stage_factory)
    : stages(std::move(stage_factory)),
      geocoder_available([] { return location::is_available(); }),
      ocr_available([] { return extractors::ocr::is_available(); }),
      fetch_vision_model(default_vision_fetch()) {}

int cmd_scan(const ParsedArgs& options, std::ostream& out, std::ostream& err) {
  return cmd_scan(options, out, err, ScanSeams{});
}

int cmd_scan(const ParsedArgs& options, std::ostream& out, std::ostream& err,
             const ScanSeams& seams) {
  const std::string db_path = resolve_db_path(options.text("db"));
  // Every spelling of one folder is one drive: the catalog keys drives by the real path.
  const std::string path = pipeline::resolve_scan_root(options.text("path").value_or(""));
  const fs::path db_file(db_path);
  // The download comes before the scan's rows, so no scan stays "running" while it lasts.
  std::optional<std::string> vision_fetch_failure;
  if (options.flag("enable_vision") && seams.fetch_vision_model) {
    try {
      seams.fetch_vision_model(out, options.flag("quiet"));
    } catch (const vision::VisionDownloadError& e) {
      util::log_swallowed_failure(logging::named_logger("lumatrove.cli.scan"),
                                  "scan: downloading the vision model", "no image embeddings");
      vision_fetch_failure = e.what();
    }
  }
  pipeline::ScanStart start = pipeline::begin_scan(db_file, path);
  db::Connection& conn = start.conn;
  const std::int64_t drive_id = start.drive_id;
  const std::int64_t scan_id = start.scan_id;

  ProgressTracker tracker(options.flag("quiet"), out, is_terminal(out));
  tracker.set_root(options.text("path").value_or(path));
  models::ScanConfig config = pipeline::catalog_scan_config(db_file);
  config.force_reextract = options.flag("force_reextract");
  config.enable_ocr = options.flag("enable_ocr");
  config.enable_vision = options.flag("enable_vision");
  std::vector<std::string> notes = capability_notes(config, seams, vision_fetch_failure);
  if (start.relocated_from) {
    notes.insert(notes.begin(), "Repository relocated from " + terminal_text(*start.relocated_from) +
                                    " to " + terminal_text(path) + ".");
  }
  tracker.set_notes(std::move(notes));

  std::optional<pipeline::RunResult> result;
  {
    pipeline::ThreadedPipelineOrchestrator orchestrator(
        conn, config, [&tracker](const models::ScanEvent& event) { tracker.on_event(event); },
        seams.stages);
    orchestrator.start(path, drive_id, scan_id);
    // Ctrl-C is the user's stop; SIGTERM is the system closing the program. The subscription
    // ends before the orchestrator is destroyed, so no stop() reaches a destroyed object.
    util::SignalSubscription interrupts(
        [&orchestrator](int sig) { orchestrator.stop(sig == SIGINT ? "user" : "shutdown"); });
    try {
      // The line moves on while no event comes, saying what the scan waits for.
      while (!orchestrator.wait_for(kProgressTick)) tracker.tick(orchestrator.waiting_for());
      result = orchestrator.wait();
    } catch (const std::exception& e) {
      interrupts.cancel();
      if (!options.flag("quiet")) {
        tracker.set_added(db::count_added_files(conn, scan_id));
        tracker.print_summary(true);
      }
      write_error(err, "scan", "pipeline error: " + terminal_text(e.what()));
      return 1;
    }
    interrupts.cancel();
  }

  if (result) tracker.set_result(*result);
  // Also for a stopped run, which has no result: what it added stays in the catalog.
  tracker.set_added(db::count_added_files(conn, scan_id));
  const bool failed = tracker.errored_terminal() || !result;
  // A run whose terminal event was lost still completed when a result came back.
  if (result && !tracker.complete() && !tracker.errored_terminal()) tracker.set_complete();
  tracker.print_summary(failed);
  if (failed) {
    if (const auto line = outcome_line(conn, scan_id)) {
      out << *line << '\n';
      out.flush();
    }
  }
  conn.close();
  return failed ? 1 : 0;
}

Command scan_command() {
  return scan_command(ScanSeams{});
}

Command scan_command(pipeline::StageFactory stages) {
  return scan_command(ScanSeams(std::move(stages)));
}

Command scan_command(ScanSeams seams) {
  Command command;
  command.name = "scan";
  command.help = "Scan a directory and index its files.";
  command.setup = [](Parser& p) {
    p.add_positional("path").metavar("PATH").help("Root folder to scan.");
    p.add_option("--db").metavar("DB_PATH").help(
        "Catalog file (default: ~/.lumatrove/lumatrove.db).");
    p.add_flag("--quiet", "No progress line; print only the summary.");
    p.add_flag("--force-reextract", "Re-extract every file, unchanged ones included.");
    p.add_flag("--enable-ocr", "Run OCR on scanned PDFs and raster images.");
    p.add_flag("--enable-vision", "Compute a CLIP image embedding for every image file.");
  };
  command.handler = [seams = std::move(seams)](const ParsedArgs& options, std::ostream& out,
                                               std::ostream& err) {
    return cmd_scan(options, out, err, seams);
  };
  return command;
}

}  // namespace lumatrove::cli
