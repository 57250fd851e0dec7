// The shared state of a running server: the services it is made of (catalog access, instance,
// scans, preview jobs, vision and enrichment, setup), the health document built from them and
// the stopping of their workers.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "lumatrove/enrichment/background.h"
#include "lumatrove/pipeline/scan_stages.h"
#include "lumatrove/server/catalog_handles.h"
#include "lumatrove/server/console.h"
#include "lumatrove/server/programs.h"
#include "lumatrove/server/services/catalog_service.h"
#include "lumatrove/server/services/face_service.h"
#include "lumatrove/server/services/health_document.h"
#include "lumatrove/server/services/instance_service.h"
#include "lumatrove/server/services/preview_job_service.h"
#include "lumatrove/server/services/scan_service.h"
#include "lumatrove/server/services/setup_service.h"
#include "lumatrove/server/services/user_store_service.h"
#include "lumatrove/server/services/vision_service.h"
#include "lumatrove/server/vision.h"
#include "lumatrove/util/json_fwd.h"

namespace lumatrove::server {

inline constexpr double kStopWorkTimeoutSecs = 20.0;

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 8765;
  std::string db_path;
  bool enable_vision = false;
  // The user asked for vision (--enable-vision, --vision on), so the model's missing files may be
  // fetched once; a start that merely found vision available never downloads.
  bool allow_vision_download = false;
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
  EnricherFactory make_enricher = enrichment::start_background_enricher;
  // Fetches the model's missing files when the user asked for vision.
  VisionModelFetcher fetch_vision_model = default_fetch_vision_model;
  // Starts the file manager for the reveal route.
  ProgramStarter start_program = start_detached;
  // How the catalog handles open their readers and writer.
  CatalogOpeners catalog_openers{};
  // The environment the face engine is chosen from (LT_FACE_PROVIDER); unset: the process's.
  std::optional<Env> face_env{};
};

// The owner of a running server's services: it makes them and wires each to the ones it uses,
// then hands them out to the route table. Each service guards its own facts; the owner keeps
// nothing of its own beyond the services, so every member is thread-safe. Made through
// std::make_shared (serve hands shared ownership to whoever must reach it after it returns).
class LumatroveServer : public std::enable_shared_from_this<LumatroveServer> {
 public:
  LumatroveServer(ServerOptions options, std::shared_ptr<Console> console, ServerSeams seams = {});
  ~LumatroveServer();
  LumatroveServer(const LumatroveServer&) = delete;
  LumatroveServer& operator=(const LumatroveServer&) = delete;

  // The services, each living as long as the server (and longer while a worker holds it).
  // Catalog access: the current catalog's path and handles, its start-up outcome and the
  // model-count cache.
  CatalogService& catalogs() { return *catalogs_; }
  // This instance: address, token, build, console, start-up warnings, support bundle, program
  // starter and the serve loop's stop hook.
  InstanceService& instance() { return *instance_; }
  // The scan state and the scan manager.
  ScanService& scans() { return *scans_; }
  // The preview job and face-scan slots and the thumbnail route's orientation memo.
  PreviewJobService& previews() { return *previews_; }
  // Vision's load state, provider and enricher, the capability reports, the similarity engine.
  VisionService& vision() { return *vision_; }
  // The setup facts and the switch to the chosen catalog.
  SetupService& setup() { return *setup_; }
  // Face-recognition consent and the face-scan manager with its engine.
  FaceService& faces() { return *faces_; }
  // The collections and relevance feedback stores, opened for the catalog served now.
  UserStoreService& user_stores() { return *user_stores_; }

  // The "lumatrove.health/1" document from one copy of each service's facts (see
  // health_document). Never opens the catalog, never throws for a missing file.
  Row health_payload();

  // Stops the scan, then the enricher, previews and faces, waiting for each against one deadline
  // (a negative time-out counts as 0); the report maps each worker that was alive to "stopped" or
  // "still-running". A worker that refuses the stop request is logged and waited for anyway.
  std::map<std::string, std::string> stop_work(double timeout_secs = kStopWorkTimeoutSecs);

 private:
  std::shared_ptr<InstanceService> instance_;
  std::shared_ptr<CatalogService> catalogs_;
  std::shared_ptr<ScanService> scans_;
  std::shared_ptr<PreviewJobService> previews_;
  std::shared_ptr<VisionService> vision_;
  std::shared_ptr<SetupService> setup_;
  std::shared_ptr<FaceService> faces_;
  std::shared_ptr<UserStoreService> user_stores_;
};

// A random version-4 UUID as 32 lower-case hexadecimal digits.
std::string random_instance_token();

}  // namespace lumatrove::server
