// Setup and catalog switching: whether the server waits for the first-run catalog choice, why,
// what the launcher knew of an earlier catalog, and the switch to the chosen catalog.
//
// A service of the server (see catalog_service.h for the form they share): the setup facts
// behind its own one mutex, so a reader takes them whole; the catalogs, the preview jobs and
// vision are called only outside it.
//
// The switch keeps readers from seeing half of it: it moves the catalog and the job managers
// first and only then marks setup done, and readers take the setup facts before they ask for the
// catalog. Whoever sees "setup done" therefore finds the new catalog.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lumatrove/server/services/catalog_service.h"
#include "lumatrove/server/services/preview_job_service.h"
#include "lumatrove/server/services/scan_service.h"
#include "lumatrove/server/services/user_store_service.h"
#include "lumatrove/server/services/vision_service.h"

namespace lumatrove::server {

class SetupService {
 public:
  // The setup facts, taken together.
  struct Facts {
    bool required = false;
    std::string reason;  // empty once setup is done
    std::optional<std::string> prior_catalogue;
    std::string prior_state;
  };

  SetupService(std::shared_ptr<CatalogService> catalogs,
               std::shared_ptr<PreviewJobService> preview_jobs,
               std::shared_ptr<VisionService> vision, std::shared_ptr<ScanService> scans,
               std::shared_ptr<UserStoreService> user_stores);
  SetupService(const SetupService&) = delete;
  SetupService& operator=(const SetupService&) = delete;

  // One consistent copy of the setup facts. Never throws; thread-safe.
  Facts facts() const;
  // Whether the server still waits for a catalog (the route table's gate). Never throws;
  // thread-safe.
  bool setup_required() const;

  // Puts the server in setup mode (serve, before any request): `reason` ("first-run" when
  // empty), the earlier catalog and its state, and whether vision starts once a catalog is
  // chosen. Never throws; thread-safe.
  void enter_setup(const std::string& reason, const std::optional<std::string>& prior_catalogue,
                   const std::string& prior_state, bool vision_after_setup);

  // What runs on the current catalog and would go on writing it after a switch: a plain
  // sentence naming the scan, preview job, vision enrichment or face scan under way (the first
  // found, in that order), or nothing when none runs. Never throws; thread-safe.
  std::optional<std::string> running_work() const;

  // Leaves setup mode for the catalog at `path` (already created and migrated): the catalog
  // service, the job managers and the user's stores move to it (the handles to the old one are dropped), then
  // setup is marked done, then vision starts when setup asked for it. Throws what a job
  // manager's retarget throws (setup then stays required) or what starting "vision-load"
  // throws. Thread-safe; meant for one switch at a time.
  void switch_catalogue(const std::string& path);

 private:
  const std::shared_ptr<CatalogService> catalogs_;
  const std::shared_ptr<PreviewJobService> preview_jobs_;
  const std::shared_ptr<VisionService> vision_;
  const std::shared_ptr<ScanService> scans_;
  const std::shared_ptr<UserStoreService> user_stores_;

  mutable std::mutex mu_;
  Facts facts_;
  bool vision_after_setup_ = false;
};

}  // namespace lumatrove::server
