// The scan state and manager behind the scan routes.
#include "lumatrove/server/services/scan_service.h"

namespace lumatrove::server {

// The class declares state_ before manager_, so the state exists when the manager is built from
// it. Both must share this one object, or snapshot() would report a state the manager does not
// touch.
ScanService::ScanService(pipeline::StageFactory stages)
    : state_(std::make_shared<ScanState>()),
      manager_(std::make_shared<ScanManager>(state_, std::move(stages))) {}

// Asks the state directly, so a reader does not wait for the manager's lock.
Row ScanService::snapshot() const {
  return state_->to_json();
}

std::int64_t ScanService::start_scan(const std::string& path, const std::string& db_path,
                                     bool force_reextract, bool enable_ocr) {
  return manager_->start_scan(path, db_path, force_reextract, enable_ocr);
}

StopAnswer ScanService::request_stop() {
  return manager_->request_stop();
}

std::optional<bool> ScanService::stop_for_shutdown(std::chrono::steady_clock::time_point deadline) {
  return manager_->stop_for_shutdown(deadline);
}

void ScanService::attach_enricher(std::shared_ptr<util::BackgroundEnricher> enricher) {
  manager_->attach_enricher(std::move(enricher));
}

}  // namespace lumatrove::server
