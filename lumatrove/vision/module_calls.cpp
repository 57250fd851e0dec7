// The picture transform and the model's download, forwarded to the module; the module's own files
// define the same functions, so a program that links those files never uses these.
#include "lumatrove/vision/module.h"

namespace lumatrove::vision {

PreparedImage prepare_image_file(const fs::path& path, const TransformOptions& options) {
  return vision_module().prepare_image_file(path, options);
}

void download_vision_files(const DownloadPlan& plan, const DownloadOptions& options) {
  vision_module().download_vision_files(plan, options);
}

}  // namespace lumatrove::vision
