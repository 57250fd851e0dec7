// The server floor's module, lumatrove-server.so: the picture answers that decode and encode with
// libvips (server/routes/picture_images.h). Loaded by the first such request.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "lumatrove/server/http.h"
#include "lumatrove/util/module_loader.h"

namespace lumatrove::server {

struct ServerModuleApi {
  Response (*large_image)(const std::filesystem::path& path, const std::string& loader, int edge);
  Response (*large_pdf_page)(const std::filesystem::path& path, int edge);
  std::string (*fitted_rgba_png)(const std::string& picture, int edge);
};

// The program's slot for the module, where its entry registers the table.
util::FunctionModule<ServerModuleApi>& server_module_slot();

// The module's table, loaded on first use. Throws util::ModuleMissing. Thread-safe.
const ServerModuleApi& server_module();

}  // namespace lumatrove::server
