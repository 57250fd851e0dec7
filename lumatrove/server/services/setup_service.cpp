// The setup facts and the switch to the chosen catalog.
#include "lumatrove/server/services/setup_service.h"

#include "lumatrove/server/http.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/logging_setup.h"

namespace lumatrove::server {

SetupService::SetupService(std::shared_ptr<CatalogService> catalogs,
                           std::shared_ptr<PreviewJobService> preview_jobs,
                           std::shared_ptr<VisionService> vision,
                           std::shared_ptr<ScanService> scans,
                           std::shared_ptr<UserStoreService> user_stores)
    : catalogs_(std::move(catalogs)),
      preview_jobs_(std::move(preview_jobs)),
      vision_(std::move(vision)),
      scans_(std::move(scans)),
      user_stores_(std::move(user_stores)) {}

// Asks each service for its own state and returns at the first hit: with a scan and a face scan
// both alive, the answer names the scan.
std::optional<std::string> SetupService::running_work() const {
  constexpr const char* kThen = " before switching to another catalog.";
  // The scan and vision services may be null here and then count as idle; preview_jobs_ is used
  // untested and must be set.
  if (scans_ && scans_->state().state() == "running") {
    return std::string("A scan is running. Stop it, or let it finish,") + kThen;
  }
  const auto alive = [](const std::shared_ptr<util::CatalogJobs>& jobs) {
    return jobs && jobs->thread_alive();
  };
  if (alive(preview_jobs_->preview_jobs())) {
    return std::string("Previews are being made. Cancel them, or let them finish,") + kThen;
  }
  if (const auto enricher = vision_ ? vision_->bg_enricher() : nullptr) {
    try {
      const Row status = enricher->status();
      // A status that is not an object, or has no "working" entry, counts as idle.
      if (status.is_object() && truth_value(status.value("working", Json(false)))) {
        return std::string("Vision enrichment is running. Pause it, or let it finish,") + kThen;
      }
    } catch (const std::exception&) {
      // An enricher that cannot say counts as working: a switch under it would be the harm.
      util::log_swallowed_failure(logging::get_logger("server.setup"),
                                  "switch: enricher status", "counted as working");
      return std::string("Vision enrichment may be running. Pause it") + kThen;
    }
  }
  if (alive(preview_jobs_->face_scans())) {
    return std::string("A face scan is running. Cancel it, or let it finish,") + kThen;
  }
  return std::nullopt;
}

SetupService::Facts SetupService::facts() const {
  std::lock_guard lock(mu_);
  return facts_;
}

bool SetupService::setup_required() const {
  std::lock_guard lock(mu_);
  return facts_.required;
}

// All the fields change under one lock, so facts() cannot pair the new reason with an older prior
// state. The vision flag stays out of Facts because only switch_catalogue() needs it.
void SetupService::enter_setup(const std::string& reason,
                               const std::optional<std::string>& prior_catalogue,
                               const std::string& prior_state, bool vision_after_setup) {
  std::lock_guard lock(mu_);
  facts_.required = true;
  facts_.reason = reason.empty() ? "first-run" : reason;
  facts_.prior_catalogue = prior_catalogue;
  facts_.prior_state = prior_state;
  vision_after_setup_ = vision_after_setup;
}

void SetupService::switch_catalogue(const std::string& path) {
  // Everything a request past the setup gate reaches moves first, so no request sees setup done
  // with the old catalog.
  catalogs_->switch_to(path);
  // A throw here skips everything below: the catalog service has already moved, but `required`
  // stays true and the setup gate stays shut.
  preview_jobs_->retarget(path);
  user_stores_->retarget(path);
  bool start_vision = false;
  {
    // prior_catalogue and prior_state are left alone, so facts() still reports them after setup.
    // The vision flag is copied out so that vision is called without mu_.
    std::lock_guard lock(mu_);
    facts_.required = false;
    facts_.reason.clear();
    start_vision = vision_after_setup_;
  }
  // The flag is not cleared, so a later switch comes through here again; enable_after_setup() then
  // returns at once because vision is already on.
  if (start_vision) vision_->enable_after_setup();
}

}  // namespace lumatrove::server
