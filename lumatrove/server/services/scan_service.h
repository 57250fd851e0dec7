// Scans for the routes: the live state of the one scan this server runs at a time, and the
// manager that starts, stops and cleans up after it and wakes the background enricher.
//
// A service of the server (see catalog_service.h for the form they share). It owns no lock of
// its own: the scan state and the manager each hold theirs (manager before state, never the
// other way) and call no other service.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lumatrove/pipeline/scan_stages.h"
#include "lumatrove/server/scan_manager.h"
#include "lumatrove/util/json_fwd.h"
#include "lumatrove/util/workers.h"

namespace lumatrove::server {

class ScanService {
 public:
  explicit ScanService(pipeline::StageFactory stages = pipeline::make_default_stages);
  ScanService(const ScanService&) = delete;
  ScanService& operator=(const ScanService&) = delete;

  // The current scan's state: state, scan_id, root_path, the six counters, error_message, in
  // that order, taken whole. Never throws; thread-safe.
  Row snapshot() const;

  // Starts a scan of `path` into the catalog at `db_path`; returns its id. Throws
  // FileNotFoundError / NotADirectoryError for a bad folder and RuntimeError "A scan is already
  // running." (see ScanManager::start_scan). Thread-safe.
  std::int64_t start_scan(const std::string& path, const std::string& db_path,
                          bool force_reextract = false, bool enable_ocr = false);
  // Asks the running scan to stop. Throws what the orchestrator's stop throws; thread-safe.
  StopAnswer request_stop();
  // Shut-down: asks a scan to stop and waits for its thread until `deadline`; nothing when no
  // scan thread was alive, else whether it ended. A stop that fails is logged and waited for
  // anyway; thread-safe.
  std::optional<bool> stop_for_shutdown(std::chrono::steady_clock::time_point deadline);

  // Hands the manager the background enricher; tells it at once about a scan that ended before
  // it existed (throws what the enricher's notice throws). Thread-safe.
  void attach_enricher(std::shared_ptr<util::BackgroundEnricher> enricher);

  // The state and the manager themselves, for tests and the scan's own callers; both are
  // thread-safe and live as long as the service.
  ScanState& state() { return *state_; }
  ScanManager& manager() { return *manager_; }

 private:
  const std::shared_ptr<ScanState> state_;
  const std::shared_ptr<ScanManager> manager_;
};

}  // namespace lumatrove::server
