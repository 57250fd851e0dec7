// The background enricher: one daemon thread that embeds the images still lacking a vision
// embedding, in small missing-only batches, while the server runs and no scan does.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lumatrove/db/connection.h"
#include "lumatrove/enrichment/enricher.h"
#include "lumatrove/enrichment/runner.h"
#include "lumatrove/util/json_fwd.h"
#include "lumatrove/util/workers.h"
#include "lumatrove/vision/provider.h"

namespace lumatrove::enrichment {

using Seconds = std::chrono::duration<double>;

struct BackgroundSettings {
  std::int64_t batch_size = 50;  // files per batch
  Seconds batch_sleep{3.0};      // plain pause after every batch
  Seconds poll_interval{10.0};   // longest idle wait between looks
};

// What a batch is built from, replaceable in tests.
struct BackgroundSeams {
  // The enricher of one batch over the provider; empty: the vision enricher, not forced.
  std::function<std::unique_ptr<Enricher>(std::shared_ptr<vision::VisionProvider>)> make_enricher{};
  // The runner of one batch (no progress callback); empty: a plain EnrichmentRunner.
  std::function<std::unique_ptr<EnrichmentRunner>(Enricher&, db::Connection&, EnrichmentOptions)>
      make_runner{};
  // The pause after a batch; empty: std::this_thread::sleep_for.
  std::function<void(Seconds)> sleep{};
  // Called on the worker each time it is about to wait for a wake-up.
  std::function<void()> on_idle{};
};

// Embeds missing images batch by batch. Within a pass each batch starts after the last file id
// the previous batch took up, so files that keep failing never hold back later ones; the pass
// ends with the first batch that finds no candidate. An image with an embedding of the
// provider's model counts as done, whoever made it. Counters live in memory only; what is done
// lives in the catalog's progress and embedding rows. Every member is thread-safe. The
// destructor asks the worker to stop and does not wait for it.
class BackgroundEnricher final : public util::BackgroundEnricher {
 public:
  // `provider` may be null (vision unavailable): the enricher then never starts.
  BackgroundEnricher(std::filesystem::path db_path,
                     std::shared_ptr<vision::VisionProvider> provider,
                     BackgroundSettings settings = {}, BackgroundSeams seams = {});
  ~BackgroundEnricher() override;
  BackgroundEnricher(const BackgroundEnricher&) = delete;
  BackgroundEnricher& operator=(const BackgroundEnricher&) = delete;

  // Starts the "bg-enrich" thread; nothing without a provider or while a worker is alive.
  // Throws std::system_error when no thread can be started.
  void start();
  // Asks the worker to end and the batch in flight to stop after its current file; returns at
  // once. The worker leaves after the pause that follows that batch.
  void stop();
  void pause() override;
  void resume() override;
  void notify_scan_complete() override;
  // Marks work as pending and wakes the worker; false without a provider or a live worker.
  bool request_missing_run() override;
  // The files the next missing-only pass would consider; nothing when the catalog does not
  // exist or cannot be read. Never throws.
  std::optional<std::int64_t> pending_work_count() override;
  // {"running", "working", "paused", "total_embedded", "total_missing", "current_pass_embedded",
  // "last_completed_at", "last_error"}.
  Row status() override;

  void request_stop() override { stop(); }
  bool thread_alive() const override;
  bool join_for(std::chrono::milliseconds limit) override;

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

// A started background enricher over the catalog and a loaded provider, with the default
// settings: what the server runs once vision has loaded.
std::shared_ptr<util::BackgroundEnricher> start_background_enricher(
    const std::string& db_path, std::shared_ptr<vision::VisionProvider> provider);

}  // namespace lumatrove::enrichment
