// The server's default vision provider.
#include "lumatrove/server/vision.h"

namespace lumatrove::server {

std::shared_ptr<VisionProvider> default_vision_provider() {
  return vision::make_default_provider();
}

}  // namespace lumatrove::server
