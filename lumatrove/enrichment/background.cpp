// The background enricher's worker loop, its batches and its controls.
#include "lumatrove/enrichment/background.h"

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "lumatrove/db/schema.h"
#include "lumatrove/enrichment/vision_enricher.h"
#include "lumatrove/system/constants.h"
#include "lumatrove/util/errors.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/json_null.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/logging_setup.h"
#include "lumatrove/util/queue.h"
#include "lumatrove/util/thread.h"
#include "lumatrove/util/time.h"
#include "lumatrove/util/utf8.h"

namespace lumatrove::enrichment {
namespace fs = std::filesystem;

namespace {

// Runs one worker thread that waits until work is pending, then embeds images in batches, each on
// its own catalog connection. The control methods change flags in a shared Core under its mutex
// and then, where the worker should react at once, set the wake signal. A cursor in Core carries a
// pass from batch to batch, and a request counter keeps a late request from being lost when the
// pass ends. Failures of a batch are recorded for status() and do not end the worker.
constexpr std::size_t kMaxErrorChars = 200;
constexpr const char* kEnricherName = "vision";

const logging::Logger& log() {
  static const logging::Logger logger = logging::get_logger("enrichment.background");
  return logger;
}

std::vector<std::string> vision_scope() {
  return {kVisionImageExts.begin(), kVisionImageExts.end()};
}

// The provider's model name; nothing when it cannot say, so nothing counts as embedded.
std::optional<std::string> model_of(const std::shared_ptr<vision::VisionProvider>& provider) {
  if (!provider) return std::nullopt;
  try {
    return provider->model_name();
  } catch (const std::exception&) {
    util::log_swallowed_failure(log(), "background enricher: model name", "no model filter");
    return std::nullopt;
  }
}

// The vision enricher of one batch, not forced.
std::unique_ptr<Enricher> default_batch_enricher(std::shared_ptr<vision::VisionProvider> provider) {
  return std::make_unique<VisionEnricher>(std::move(provider));
}

}  // namespace

// Owned jointly by the BackgroundEnricher and its worker, so it stays valid when the enricher is
// destroyed before the worker leaves. The const members are read without a lock; the thread
// pointer, flags, counters and cursor need `mu`.
struct BackgroundEnricher::Core {
  Core(fs::path path, std::shared_ptr<vision::VisionProvider> vision, BackgroundSettings s,
       BackgroundSeams sm)
      : db_path(std::move(path)), provider(std::move(vision)), settings(s), seams(std::move(sm)) {}

  const fs::path db_path;
  const std::shared_ptr<vision::VisionProvider> provider;
  const BackgroundSettings settings;
  const BackgroundSeams seams;

  util::Signal wake;
  mutable std::mutex mu;
  std::shared_ptr<util::Thread> thread;
  EnrichmentRunner* current_runner = nullptr;  // the batch in flight; only touched under `mu`

  bool paused = false;
  bool stopped = false;
  // Set by requests for work and cleared only by end_pass_locked().
  bool work_pending = false;
  bool in_batch = false;
  std::int64_t total_embedded = 0;
  // Adds up files whose outcome was a missing source, not images that lack an embedding.
  std::int64_t total_missing = 0;
  // Replaced after each batch that returns a summary, so it holds that batch's successes rather
  // than a sum over the pass.
  std::int64_t current_pass_embedded = 0;
  std::optional<std::string> last_completed_at;
  // Stays set after later batches succeed; only a newer failure replaces it.
  std::optional<std::string> last_error;

  // Where the current pass has got to: the next batch takes only files above this id.
  std::int64_t pass_cursor = 0;
  // Whether the last batch that returned a summary found candidates; a failing batch continues
  // the pass only after one that did.
  bool last_batch_advanced = false;
  // Counts the requests for work, so a request that arrives during a pass's last batch is not
  // swallowed by that pass ending.
  std::uint64_t work_requests = 0;

  bool alive_locked() const { return thread && thread->alive(); }

  // Ends the pass unless work was asked for since `requests_seen`. Under `mu`.
  void end_pass_locked(std::uint64_t requests_seen) {
    // The cursor is reset even when work stays pending, so a request made meanwhile gets a new
    // pass from the lowest id. If the batch saw 3 requests and there are now 4, work_pending stays
    // true.
    pass_cursor = 0;
    if (work_requests == requests_seen) work_pending = false;
  }

  void loop();
  void run_batch();
};

void BackgroundEnricher::Core::loop() {
  while (true) {
    bool idle = false;
    {
      std::lock_guard lock(mu);
      if (stopped) return;
      idle = paused || !work_pending;
    }
    if (idle) {
      // Called without the lock, so the callback may use the enricher's own methods.
      if (seams.on_idle) seams.on_idle();
      wake.wait_for(settings.poll_interval);
      // Clearing after the wait loses no request: the controls change their flags before setting
      // the signal, and the next turn reads those flags again.
      wake.clear();
      continue;
    }
    {
      std::lock_guard lock(mu);
      in_batch = true;
    }
    try {
      run_batch();
    } catch (const std::exception& e) {
      const std::string message = describe_failure(e).message;
      log().error("background enricher: batch failed: " + message);
      std::lock_guard lock(mu);
      last_error = util::cp_cut(message, kMaxErrorChars);
    } catch (...) {
      log().error("background enricher: batch failed: unknown failure");
      std::lock_guard lock(mu);
      last_error = "unknown failure";
    }
    {
      std::lock_guard lock(mu);
      in_batch = false;
    }
    if (seams.sleep) {
      seams.sleep(settings.batch_sleep);
    } else if (settings.batch_sleep > Seconds::zero()) {
      std::this_thread::sleep_for(settings.batch_sleep);
    }
  }
}

void BackgroundEnricher::Core::run_batch() {
  std::int64_t cursor = 0;
  std::uint64_t requests_seen = 0;
  {
    std::lock_guard lock(mu);
    // Cursor and request count are taken together, before any work, so a request arriving from
    // here on shows as a changed count when the pass ends.
    cursor = pass_cursor;
    requests_seen = work_requests;
  }
  // A batch that throws before it returns a summary ends the pass unless the last one advanced.
  struct FailedBatch {
    Core& core;
    std::uint64_t requests_seen;
    bool armed = true;
    // Runs while the exception unwinds, before loop() locks `mu` in its handler. After an
    // advancing batch, cursor and pending work are left alone, so the next batch tries again from
    // the same place.
    ~FailedBatch() {
      if (!armed) return;
      std::lock_guard lock(core.mu);
      if (!core.last_batch_advanced) core.end_pass_locked(requests_seen);
    }
  } on_failure{*this, requests_seen};

  std::unique_ptr<Enricher> enricher =
      seams.make_enricher ? seams.make_enricher(provider) : default_batch_enricher(provider);
  if (!enricher) throw RuntimeError("no enricher for the background pass");
  EnrichmentOptions options;
  options.limit = settings.batch_size;
  options.missing_only = true;
  // A new pass has cursor 0 and sets no lower bound.
  if (cursor > 0) options.after_file_id = cursor;
  options.embedded_model = model_of(provider);

  // Opening would create a catalog that was deleted under the running server, empty.
  if (std::error_code ec; !fs::exists(db_path, ec)) {
    throw FileNotFoundError("the catalog file is missing: " + db_path.string());
  }
  db::Connection conn = db::open_db(db_path);
  db::apply_schema(conn);
  std::unique_ptr<EnrichmentRunner> runner =
      seams.make_runner ? seams.make_runner(*enricher, conn, options)
                        : std::make_unique<EnrichmentRunner>(*enricher, conn, options);
  {
    std::lock_guard lock(mu);
    current_runner = runner.get();
    // A stop() that came before the runner was published found no runner to stop, so the flag is
    // checked under the same lock.
    if (stopped) runner->stop();
  }
  struct Withdraw {
    Core& core;
    db::Connection& conn;
    ~Withdraw() {
      {
        // The pointer is withdrawn before the runner is destroyed, also when run() throws, so
        // stop() cannot reach a dead runner.
        std::lock_guard lock(core.mu);
        core.current_runner = nullptr;
      }
      try {
        conn.close();
      } catch (...) {  // closing a connection we are done with cannot fail the batch
        util::log_swallowed_failure(log(), "background enricher: closing the batch connection");
      }
    }
  };
  EnrichmentSummary summary;
  {
    Withdraw withdraw{*this, conn};
    summary = runner->run();
  }
  // A summary exists, so the code below decides whether the pass goes on.
  on_failure.armed = false;

  std::lock_guard lock(mu);
  total_embedded += summary.succeeded;
  total_missing += summary.missing_source;
  current_pass_embedded = summary.succeeded;
  // A batch that processed files but embedded none leaves the time unchanged.
  if (summary.succeeded > 0 || summary.processed == 0) last_completed_at = util::utc_iso_now();
  last_batch_advanced = summary.last_file_id > 0;
  if (last_batch_advanced) {
    // If the last file taken up was 120, the next batch starts after 120, whether or not that file
    // succeeded.
    pass_cursor = std::max(pass_cursor, summary.last_file_id);
  } else {
    end_pass_locked(requests_seen);
  }
}

BackgroundEnricher::BackgroundEnricher(fs::path db_path,
                                       std::shared_ptr<vision::VisionProvider> provider,
                                       BackgroundSettings settings, BackgroundSeams seams)
    : core_(std::make_shared<Core>(std::move(db_path), std::move(provider), settings,
                                   std::move(seams))) {}

BackgroundEnricher::~BackgroundEnricher() {
  stop();
}

void BackgroundEnricher::start() {
  if (!core_->provider) return;
  std::lock_guard lock(core_->mu);
  // A worker still finishing after stop() counts as alive, so a restart has to wait until it has
  // ended.
  if (core_->alive_locked()) return;
  core_->stopped = false;
  // Started under the lock so two starts cannot both make a worker; its first look waits for it.
  core_->thread = std::make_shared<util::Thread>("bg-enrich", [core = core_](std::stop_token) {
    try {
      core->loop();
    } catch (const std::exception& e) {
      log().error(std::string("background enricher: worker ended: ") + e.what());
    } catch (...) {
      log().error("background enricher: worker ended: unknown failure");
    }
  });
}

void BackgroundEnricher::stop() {
  {
    std::lock_guard lock(core_->mu);
    core_->stopped = true;
    // The runner's stop only sets a flag, so it is safe to call under the lock.
    if (core_->current_runner) core_->current_runner->stop();
  }
  core_->wake.set();
}

// A batch already running goes on to its end; the worker sees the flag at its next look.
void BackgroundEnricher::pause() {
  std::lock_guard lock(core_->mu);
  core_->paused = true;
}

void BackgroundEnricher::resume() {
  {
    std::lock_guard lock(core_->mu);
    core_->paused = false;
  }
  core_->wake.set();
}

// Also lifts a pause. Without a live worker the request is kept in Core for a later start().
void BackgroundEnricher::notify_scan_complete() {
  {
    std::lock_guard lock(core_->mu);
    core_->work_pending = true;
    ++core_->work_requests;
    core_->paused = false;
  }
  core_->wake.set();
}

bool BackgroundEnricher::request_missing_run() {
  if (!core_->provider) return false;
  {
    std::lock_guard lock(core_->mu);
    if (!core_->alive_locked()) return false;
    // A pause is left in place, so the work then waits for resume() or a finished scan.
    core_->work_pending = true;
    ++core_->work_requests;
  }
  core_->wake.set();
  return true;
}

std::optional<std::int64_t> BackgroundEnricher::pending_work_count() {
  try {
    std::error_code ec;
    if (!fs::exists(core_->db_path, ec)) return std::nullopt;
    EnrichmentOptions options;
    // No cursor is set, so the count covers the whole catalog, not just the rest of the current
    // pass.
    options.missing_only = true;
    options.embedded_model = model_of(core_->provider);
    db::Connection conn = db::open_db(core_->db_path);
    const std::int64_t count = db::count_enrichment_candidate_files(
        conn, candidate_filter(options, std::nullopt, kEnricherName, vision_scope()));
    conn.close();
    return count;
  } catch (const std::exception&) {
    util::log_swallowed_failure(log(), "background enricher: pending count", "unknown");
    return std::nullopt;
  }
}

Row BackgroundEnricher::status() {
  std::lock_guard lock(core_->mu);
  const bool running = core_->alive_locked();
  Row out = Row::object();
  out["running"] = running;
  // Reads false while paused, even if a batch is still finishing.
  out["working"] = running && !core_->paused && (core_->work_pending || core_->in_batch);
  out["paused"] = core_->paused;
  out["total_embedded"] = core_->total_embedded;
  out["total_missing"] = core_->total_missing;
  out["current_pass_embedded"] = core_->current_pass_embedded;
  out["last_completed_at"] = util::or_null(core_->last_completed_at);
  out["last_error"] = util::or_null(core_->last_error);
  return out;
}

bool BackgroundEnricher::thread_alive() const {
  std::lock_guard lock(core_->mu);
  return core_->alive_locked();
}

bool BackgroundEnricher::join_for(std::chrono::milliseconds limit) {
  std::shared_ptr<util::Thread> thread;
  {
    std::lock_guard lock(core_->mu);
    // Copied so the wait runs without `mu`, which the worker needs in order to finish. This does
    // not ask the worker to stop; call stop() first.
    thread = core_->thread;
  }
  return !thread || thread->wait_for(limit);
}

std::shared_ptr<util::BackgroundEnricher> start_background_enricher(
    const std::string& db_path, std::shared_ptr<vision::VisionProvider> provider) {
  auto enricher = std::make_shared<BackgroundEnricher>(db_path, std::move(provider));
  enricher->start();
  return enricher;
}

}  // namespace lumatrove::enrichment
