// The shared state of a running server: catalog and setup flags, the instance token, the scan
// state and manager, the worker slots, vision, and the health document built from them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "lumatrove/enrichment/background.h"
#include "lumatrove/pipeline/scan_stages.h"
#include "lumatrove/search/similarity.h"
#include "lumatrove/server/catalog_handles.h"
#include "lumatrove/server/console.h"
#include "lumatrove/util/daemon_thread.h"
#include "lumatrove/server/orientation_memo.h"
#include "lumatrove/server/programs.h"
#include "lumatrove/server/scan_manager.h"
#include "lumatrove/server/services/catalog_service.h"
#include "lumatrove/server/services/instance_service.h"
#include "lumatrove/server/vision.h"
#include "lumatrove/util/workers.h"
#include "lumatrove/util/json.h"

namespace lumatrove::server {

inline constexpr const char* HEALTH_SCHEMA = "lumatrove.health/1";
inline constexpr std::size_t HEALTH_WARNING_LIMIT = 20;
inline constexpr double STOP_WORK_TIMEOUT_SECS = 20.0;
inline constexpr const char* VISION_DISABLED_LINE =
    "[vision] disabled (start with --enable-vision to enable)";

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 8765;
  std::string db_path;
  bool enable_vision = false;
  bool safe_mode = false;
  std::optional<std::string> instance_token{};
  std::optional<std::string> vision_disabled_reason{};
};

// What the state uses from outside, replaceable in tests.
struct ServerSeams {
  pipeline::StageFactory scan_stages = pipeline::make_default_stages;
  VisionProviderFactory vision_provider = default_vision_provider;
  VisionProbes vision_probes{};
  // Makes the started background enricher for the catalog and a loaded provider.
  std::function<std::shared_ptr<util::BackgroundEnricher>(const std::string& db_path,
                                                    std::shared_ptr<VisionProvider>)>
      make_enricher = enrichment::start_background_enricher;
  // Starts the file manager for the reveal route.
  ProgramStarter start_program = start_detached;
  // How the catalog handles open their readers and writer.
  CatalogOpeners catalog_openers{};
};

// Fields are read by request threads without the caller holding anything: every text field is
// copied out under the object's lock, every flag is atomic, so each read sees a whole value.
// Made through std::make_shared: the "vision-load" thread keeps the state alive while it runs.
class LumatroveServer : public std::enable_shared_from_this<LumatroveServer> {
 public:
  LumatroveServer(ServerOptions options, std::shared_ptr<Console> console, ServerSeams seams = {});
  ~LumatroveServer();
  LumatroveServer(const LumatroveServer&) = delete;
  LumatroveServer& operator=(const LumatroveServer&) = delete;

  bool setup_required() const { return setup_required_; }
  std::string setup_reason() const;
  std::optional<std::string> setup_prior_catalogue() const;
  std::string setup_prior_state() const;
  bool enable_vision() const { return enable_vision_; }
  bool face_recognition_enabled() const { return face_recognition_enabled_; }
  std::string vision_load_state() const;
  std::optional<std::string> vision_load_error() const;
  std::optional<std::string> vision_disabled_reason() const;
  std::shared_ptr<VisionProvider> vision_provider() const;
  std::shared_ptr<util::BackgroundEnricher> bg_enricher() const;

  // The process's one embedding cache, the similar-image engine over it and the similarity
  // provider over that engine: made with the server, never replaced, shared by every request.
  const std::shared_ptr<search::EmbeddingCache>& embedding_cache() const {
    return embedding_cache_;
  }
  const std::shared_ptr<search::SimilarImageEngine>& similar_engine() const {
    return similar_engine_;
  }
  const std::shared_ptr<search::SimilarityProvider>& similarity_provider() const {
    return similarity_provider_;
  }

  ScanState& scan_state() { return *scan_state_; }
  ScanManager& scan_manager() { return *scan_manager_; }

  // Set by serve in setup mode.
  void enter_setup(const std::string& reason, const std::optional<std::string>& prior_catalogue,
                   const std::string& prior_state, bool vision_after_setup);

  // Worker slots the preview-job and face-scan managers fill. The preview slot starts with this
  // server's one preview job manager.
  void set_preview_jobs(std::shared_ptr<util::CatalogJobs> jobs);
  std::shared_ptr<util::CatalogJobs> preview_jobs() const;
  void set_face_scans(std::shared_ptr<util::CatalogJobs> jobs);

  // The "lumatrove.health/1" document; never opens the catalog, never throws for a missing file.
  Row health_payload();
  // {"previews", "heic_previews", "svg_previews", "ocr", "video_metadata", "geocoder"}, looked up
  // without loading anything and computed once.
  Row runtime_capabilities();
  // The capability report from the current vision fields, with the catalog's facts when `conn`
  // is given. Never throws.
  Row vision_capability(db::Connection* conn = nullptr);

  // Prints the disabled line when vision is off; otherwise starts "vision-load".
  std::shared_ptr<util::DaemonThread> start_vision_if_enabled();
  // Loads the provider, records the outcome, starts and attaches the enricher on success.
  void load_vision_provider();
  // Leaves setup mode for the catalog at `path` (already created and migrated); the handles to
  // the old catalog are dropped.
  void switch_catalogue(const std::string& path);

  // Catalog access: the current catalog's path and handles, its start-up outcome and the
  // model-count cache. Lives as long as the server.
  CatalogService& catalogs() { return *catalogs_; }
  // This instance: address, token, build, console, start-up warnings, support bundle, program
  // starter and the serve loop's stop hook. Lives as long as the server.
  InstanceService& instance() { return *instance_; }

  // Stops the scan, then the enricher, previews and faces, waiting for each against one deadline
  // (a negative time-out counts as 0); the report maps each worker that was alive to "stopped" or
  // "still-running".
  std::map<std::string, std::string> stop_work(double timeout_secs = STOP_WORK_TIMEOUT_SECS);


  // The thumbnail route's memory of failed orientation checks; lives as long as the server.
  OrientationMemo& orientation_memo() { return orientation_memo_; }


 private:
  ServerSeams seams_;

  mutable std::mutex mu_;
  std::string setup_reason_;
  std::optional<std::string> setup_prior_catalogue_;
  std::string setup_prior_state_;
  std::optional<std::string> vision_disabled_reason_;
  std::optional<Row> capabilities_;
  std::string vision_load_state_;
  std::optional<std::string> vision_load_error_;
  std::shared_ptr<VisionProvider> vision_provider_;
  std::shared_ptr<util::BackgroundEnricher> bg_enricher_;
  std::shared_ptr<util::CatalogJobs> preview_jobs_;
  std::shared_ptr<util::CatalogJobs> face_scans_;
  OrientationMemo orientation_memo_;

  std::atomic<bool> setup_required_{false};
  std::atomic<bool> enable_vision_{false};
  std::atomic<bool> vision_after_setup_{false};
  std::atomic<bool> face_recognition_enabled_{false};

  std::shared_ptr<InstanceService> instance_;
  std::shared_ptr<CatalogService> catalogs_;
  std::shared_ptr<ScanState> scan_state_;
  std::shared_ptr<ScanManager> scan_manager_;
  std::shared_ptr<search::EmbeddingCache> embedding_cache_;
  std::shared_ptr<search::SimilarImageEngine> similar_engine_;
  std::shared_ptr<search::SimilarityProvider> similarity_provider_;
};

// A random version-4 UUID as 32 lower-case hexadecimal digits.
std::string random_instance_token();

}  // namespace lumatrove::server
