// The setup facts and the switch to the chosen catalog.
#include "lumatrove/server/services/setup_service.h"

namespace lumatrove::server {

SetupService::SetupService(std::shared_ptr<CatalogService> catalogs,
                           std::shared_ptr<PreviewJobService> preview_jobs,
                           std::shared_ptr<VisionService> vision)
    : catalogs_(std::move(catalogs)),
      preview_jobs_(std::move(preview_jobs)),
      vision_(std::move(vision)) {}

SetupService::Facts SetupService::facts() const {
  std::lock_guard lock(mu_);
  return facts_;
}

bool SetupService::setup_required() const {
  std::lock_guard lock(mu_);
  return facts_.required;
}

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
  preview_jobs_->retarget(path);
  bool start_vision = false;
  {
    std::lock_guard lock(mu_);
    facts_.required = false;
    facts_.reason.clear();
    start_vision = vision_after_setup_;
  }
  if (start_vision) vision_->enable_after_setup();
}

}  // namespace lumatrove::server
