// Vision and enrichment for the routes: whether vision is on, how loading its provider went,
// the provider and the background enricher it started, the capability
// reports, and the process's one embedding cache with the similar-image engine and similarity
// provider over it.
//
// A service of the server (see catalog_service.h for the form they share): its changing fields
// behind its own mutex; the catalogs (for the enricher's path), the scans (to hand them the
// enricher) and the instance's console are called only outside it. Made through
// std::make_shared: the "vision-load" thread keeps the service alive while it runs.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lumatrove/search/similarity.h"
#include "lumatrove/server/services/catalog_service.h"
#include "lumatrove/server/services/instance_service.h"
#include "lumatrove/server/services/scan_service.h"
#include "lumatrove/server/vision.h"
#include "lumatrove/util/thread.h"
#include "lumatrove/util/json_fwd.h"
#include "lumatrove/util/workers.h"

namespace lumatrove::server {

inline constexpr const char* kVisionDisabledLine =
    "[vision] disabled (start with --enable-vision to enable)";

// Makes the started background enricher for the catalog at `db_path` and a loaded provider;
// may return null (no enricher).
using EnricherFactory = std::function<std::shared_ptr<util::BackgroundEnricher>(
    const std::string& db_path, std::shared_ptr<VisionProvider>)>;

class VisionService : public std::enable_shared_from_this<VisionService> {
 public:
  struct Options {
    bool enable_vision = false;  // already false in safe mode
    std::optional<std::string> disabled_reason;
    // The user asked for vision (--enable-vision, --vision on): the model's missing files may be
    // fetched once before the provider is built. Never true for a start that only found vision
    // available.
    bool allow_download = false;
  };
  // What the service uses from outside, replaceable in tests.
  struct Seams {
    VisionProviderFactory vision_provider;
    VisionProbes vision_probes;
    EnricherFactory make_enricher;   // empty: no enricher
    VisionModelFetcher fetch_model;  // empty: nothing is ever fetched
  };
  // The vision facts of /status and /health, taken together.
  struct Facts {
    bool enabled = false;
    std::string load_state;  // "disabled", "loading", "ready" or "failed"
    std::optional<std::string> load_error;
    std::optional<std::string> disabled_reason;
  };

  VisionService(Options options, Seams seams, std::shared_ptr<InstanceService> instance,
                std::shared_ptr<CatalogService> catalogs, std::shared_ptr<ScanService> scans);
  VisionService(const VisionService&) = delete;
  VisionService& operator=(const VisionService&) = delete;

  // One consistent copy of the vision facts. Never throws; thread-safe.
  Facts facts() const;
  // The single facts, each read on its own. Never throw; thread-safe.
  bool enable_vision() const;
  std::string vision_load_state() const;
  std::optional<std::string> vision_load_error() const;
  std::optional<std::string> vision_disabled_reason() const;
  // The loaded provider and the enricher it started; null before (or without) them. Never
  // throw; thread-safe.
  std::shared_ptr<VisionProvider> vision_provider() const;
  std::shared_ptr<util::BackgroundEnricher> bg_enricher() const;

  // The process's one embedding cache, the similar-image engine over it and the similarity
  // provider over that engine: made with the service, never replaced, shared by every request.
  // Never throw; thread-safe.
  const std::shared_ptr<search::EmbeddingCache>& embedding_cache() const {
    return embedding_cache_;
  }
  const std::shared_ptr<search::SimilarImageEngine>& similar_engine() const {
    return similar_engine_;
  }
  const std::shared_ptr<search::SimilarityProvider>& similarity_provider() const {
    return similarity_provider_;
  }

  // {"previews", "heic_previews", "svg_previews", "ocr", "video_metadata", "geocoder"}, looked
  // up without loading anything and computed once (a failing probe counts as unavailable).
  // Never throws; thread-safe.
  Row runtime_capabilities();
  // The capability report from the current vision facts, with the catalog's facts when `conn`
  // is given (the caller's connection, used on the caller's thread). Never throws; thread-safe.
  Row vision_capability(db::Connection* conn = nullptr);

  // Prints the disabled line when vision is off; otherwise starts "vision-load"
  // (load_vision_provider), which this service keeps and joins (after the one before it). Throws
  // only when the thread cannot be started. Thread-safe.
  void start_vision_if_enabled();
  // Fetches the model's missing files when the user asked for vision (a failed download is the
  // "failed" outcome with the download's own explanation), loads the provider and records the
  // outcome ("ready", or "failed" with the error); on success starts the enricher for the
  // current catalog and hands it to the scans. Never throws (a failure is the recorded outcome);
  // thread-safe, though meant to run once.
  void load_vision_provider();
  // Stops a model download under way (shut-down); the partial file is removed. Never throws;
  // thread-safe.
  void cancel_download() noexcept { cancel_download_.store(true); }
  // Turns vision on after setup when it was off: clears the disabled reason and starts
  // "vision-load". Nothing when vision is already on. Thread-safe.
  void enable_after_setup();

 private:
  const Seams seams_;
  const std::shared_ptr<InstanceService> instance_;
  const std::shared_ptr<CatalogService> catalogs_;
  const std::shared_ptr<ScanService> scans_;
  const bool allow_download_;
  std::atomic<bool> cancel_download_{false};
  const std::shared_ptr<search::EmbeddingCache> embedding_cache_;
  const std::shared_ptr<search::SimilarImageEngine> similar_engine_;
  const std::shared_ptr<search::SimilarityProvider> similarity_provider_;

  mutable std::mutex mu_;
  bool enable_vision_ = false;
  std::string vision_load_state_;
  std::optional<std::string> vision_load_error_;
  std::optional<std::string> vision_disabled_reason_;
  std::shared_ptr<VisionProvider> vision_provider_;
  std::shared_ptr<util::BackgroundEnricher> bg_enricher_;
  std::optional<Row> capabilities_;
  util::Thread loader_;  // "vision-load"; replaced and joined outside mu_, which it takes
};

}  // namespace lumatrove::server
