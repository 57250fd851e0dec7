// The entry of lumatrove-server.so: its table.
#include "lumatrove/server/module.h"
#include "lumatrove/server/routes/picture_images.h"

extern "C" __attribute__((visibility("default"))) const lumatrove::util::ModuleStamp*
lumatrove_server_module() {
  using namespace lumatrove::server;
  static const ServerModuleApi api{server_module_stamp(), &large_image, &large_pdf_page,
                                   &fitted_rgba_png};
  return &api.stamp;
}
