// The server's default vision provider.
#include "lumatrove/server/vision.h"

namespace lumatrove::server {

// Supplies the default provider and model fetcher by calling the vision subsystem, passing the
// caller's cancel flag on to the download.
std::shared_ptr<VisionProvider> default_vision_provider() {
  return vision::make_default_provider();
}

vision::DownloadPlan default_fetch_vision_model(const std::atomic<bool>* cancel) {
  vision::DownloadOptions options;
  options.cancel = cancel;
  return vision::ensure_vision_model({}, options);
}

}  // namespace lumatrove::server
