// The scan command: checks, catalog rows, the threaded pipeline, the progress line and the summary.
#include "lumatrove/cli/scan_command.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <functional>
#include <ostream>
#include <thread>

#include "lumatrove/cli/common.h"
#include "lumatrove/db/connection.h"
#include "lumatrove/db/pipeline_queries.h"
#include "lumatrove/db/schema.h"
#include "lumatrove/models/scan_config.h"
#include "lumatrove/pipeline/orchestrator.h"
#include "lumatrove/repository/volume_identity.h"
#include "lumatrove/util/text.h"
#include "lumatrove/util/time.h"

namespace lumatrove::cli {
namespace fs = std::filesystem;
using models::EventType;

namespace {

// While alive, SIGINT and SIGTERM are blocked in this thread and in every thread it starts
// afterwards (the orchestrator's), and a watcher thread turns them into a cooperative stop.
class InterruptWatch {
 public:
  InterruptWatch() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~InterruptWatch() {
    release();
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

  // Calls on_signal(signal number) for each SIGINT or SIGTERM until release().
  void watch(std::function<void(int)> on_signal) {
    watcher_ = std::jthread([on_signal = std::move(on_signal)](std::stop_token token) {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGINT);
      sigaddset(&set, SIGTERM);
      const timespec step{0, 200'000'000};
      while (!token.stop_requested()) {
        const int sig = sigtimedwait(&set, nullptr, &step);
        if (sig > 0) on_signal(sig);
      }
    });
  }

  void release() {
    if (watcher_.joinable()) {
      watcher_.request_stop();
      watcher_.join();
    }
  }

 private:
  sigset_t old_{};
  std::jthread watcher_;
};

std::string count_text(std::int64_t n) {
  return util::thousands(n);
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
  return "duplicate: file: " + or_unknown(event.duplicate_file_path) +
         " matches: " + or_unknown(event.duplicate_match_path) + " type: " +
         (event.duplicate_classification && !event.duplicate_classification->empty()
              ? *event.duplicate_classification
              : std::string("UNKNOWN"));
}

ProgressTracker::ProgressTracker(bool quiet, std::ostream& out)
    : quiet_(quiet), out_(out), start_(util::monotonic_now()) {}

std::string ProgressTracker::elapsed_text() const {
  return format_elapsed(static_cast<std::int64_t>(util::monotonic_now() - start_));
}

void ProgressTracker::redraw() {
  if (quiet_) return;
  std::lock_guard lock(out_mu_);
  const double now = util::monotonic_now();
  if (now - last_redraw_ < PROGRESS_REDRAW_INTERVAL) return;
  last_redraw_ = now;
  out_ << "\r  " << count_text(discovered) << " found  " << count_text(extracted) << " extracted  "
       << count_text(duplicates) << " dupes  elapsed: " << elapsed_text();
  if (vision_indexed > 0) out_ << "  Vision: " << count_text(vision_indexed) << " embedded";
  out_.flush();
}

void ProgressTracker::on_event(const models::ScanEvent& event) {
  switch (event.event_type) {
    case EventType::FILE_FOUND:
      ++discovered;
      redraw();
      break;
    case EventType::FILE_EXTRACTED:
      ++extracted;
      redraw();
      break;
    case EventType::DUPLICATE_FOUND:
      ++duplicates;
      if (event.duplicate_classification == "CATALOG_DUPLICATE") ++catalog_duplicates;
      if (event.duplicate_classification == "SCAN_DUPLICATE") ++scan_duplicates;
      if (!quiet_ && event.duplicate_file_path && event.duplicate_match_path) {
        std::lock_guard lock(out_mu_);
        out_ << '\n' << format_duplicate_event(event) << '\n';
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
      redraw();
      break;
    case EventType::SCAN_COMPLETE:
      complete_ = true;
      if (!quiet_) print_summary();
      break;
    case EventType::ERROR:
      errored_terminal_ = true;
      if (!quiet_) {
        {
          std::lock_guard lock(out_mu_);
          out_ << '\n';
        }
        print_summary(true);
      }
      break;
    default:
      break;
  }
}

void ProgressTracker::set_result(const pipeline::RunResult& result) {
  std::lock_guard lock(out_mu_);
  result_ = result;
}

void ProgressTracker::print_summary(bool failed) {
  std::lock_guard lock(out_mu_);
  summary_printed_ = true;
  const std::int64_t unchanged_n = result_ ? result_->files_unchanged : unchanged.load();
  const std::int64_t missing_n = result_ ? result_->files_missing : missing.load();
  const std::int64_t new_files = std::max<std::int64_t>(0, extracted - unchanged_n);
  out_ << "\nScan " << (failed ? "FAILED" : "complete")
       << "  |  discovered: " << count_text(discovered) << "  extracted: " << count_text(extracted)
       << "  dupes: " << count_text(duplicates) << "  elapsed: " << elapsed_text() << '\n';
  out_ << "New files: " << count_text(new_files) << "  Modified: " << count_text(modified_files)
       << "  Unchanged: " << count_text(unchanged_n) << "  Missing: " << count_text(missing_n)
       << '\n';
  out_ << "Catalog duplicates: " << count_text(catalog_duplicates) << '\n';
  out_ << "Scan duplicates: " << count_text(scan_duplicates) << '\n';
  out_ << "Total duplicates: " << count_text(duplicates) << '\n';
  if (vision_indexed > 0) out_ << "Vision indexed: " << count_text(vision_indexed) << " images\n";
  out_.flush();
}

int cmd_scan(const ParsedArgs& options, std::ostream& out, std::ostream& err) {
  return cmd_scan(options, out, err, pipeline::make_default_stages);
}

int cmd_scan(const ParsedArgs& options, std::ostream& out, std::ostream& err,
             const pipeline::StageFactory& stages) {
  const std::string db_path = resolve_db_path(options.text("db"));
  const std::string path = options.text("path").value_or("");
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    write_error(err, "scan", "path does not exist: " + path);
    return 1;
  }
  if (!fs::is_directory(path, ec)) {
    write_error(err, "scan", "path is not a directory: " + path);
    return 1;
  }

  const fs::path db_file(db_path);
  if (db_file.has_parent_path()) fs::create_directories(db_file.parent_path());
  db::Connection conn = db::open_db(db_file);
  db::apply_schema(conn);

  const std::int64_t drive_id =
      db::get_or_create_drive(conn, path, repository::identity_for_new_drive(path));
  const std::int64_t scan_id = db::create_scan(conn, drive_id, path);

  ProgressTracker tracker(options.flag("quiet"), out);
  models::ScanConfig config;
  const fs::path absolute_db = fs::absolute(db_file);
  const std::string resolved_db = fs::weakly_canonical(absolute_db, ec).string();
  config.excluded_paths = {resolved_db, resolved_db + "-wal", resolved_db + "-shm"};
  config.thumbnail_dir = (absolute_db.parent_path() / "thumbs").string();
  config.force_reextract = options.flag("force_reextract");
  config.enable_ocr = options.flag("enable_ocr");
  config.enable_vision = options.flag("enable_vision");

  std::optional<pipeline::RunResult> result;
  {
    InterruptWatch interrupts;
    pipeline::ThreadedPipelineOrchestrator orchestrator(
        conn, config, [&tracker](const models::ScanEvent& event) { tracker.on_event(event); },
        stages);
    orchestrator.start(path, drive_id, scan_id);
    // Ctrl-C is the user's stop; SIGTERM is the system closing the program.
    interrupts.watch(
        [&orchestrator](int sig) { orchestrator.stop(sig == SIGINT ? "user" : "shutdown"); });
    // The watcher is ended before the orchestrator is destroyed: a signal arriving in between
    // would otherwise call stop() on a destroyed object.
    try {
      result = orchestrator.wait();
    } catch (const std::exception& e) {
      interrupts.release();
      write_error(err, "scan", std::string("pipeline error: ") + e.what());
      return 1;
    }
    interrupts.release();
  }

  if (result) tracker.set_result(*result);
  const bool failed = tracker.errored_terminal() || !result;
  if (options.flag("quiet")) {
    tracker.print_summary(failed);
  } else if (!tracker.complete() && !tracker.errored_terminal()) {
    // No terminal summary was printed: a run whose events were lost, or a stopped run.
    if (result) tracker.set_complete();
    tracker.print_summary(failed);
  }
  conn.close();
  return failed ? 1 : 0;
}

Command scan_command() {
  return scan_command(pipeline::make_default_stages);
}

Command scan_command(pipeline::StageFactory stages) {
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
  command.handler = [stages = std::move(stages)](const ParsedArgs& options, std::ostream& out,
                                                 std::ostream& err) {
    return cmd_scan(options, out, err, stages);
  };
  return command;
}

}  // namespace lumatrove::cli
