// The server floor's module, lumatrove-server.so: the picture answers that decode and encode with
// libvips (server/routes/picture_images.h). Loaded by the first such request.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "lumatrove/server/http.h"
#include "lumatrove/util/module_loader.h"

namespace lumatrove::server {

inline constexpr std::uint32_t SERVER_MODULE_ABI_VERSION = 2;
inline constexpr const char* SERVER_MODULE_ENTRY_NAME = "lumatrove_server_module";

struct ServerModuleApi {
  util::ModuleStamp stamp;
  Response (*large_image)(const std::filesystem::path& path, const std::string& loader, int edge);
  Response (*large_pdf_page)(const std::filesystem::path& path, int edge);
  std::string (*fitted_rgba_png)(const std::string& picture, int edge);
};

constexpr util::ModuleStamp server_module_stamp() {
  return {SERVER_MODULE_ABI_VERSION, static_cast<std::uint32_t>(sizeof(ServerModuleApi))};
}

const util::ModuleSpec& server_module_spec();

// The module's table, loaded on first use. Throws util::ModuleMissing. Thread-safe.
const ServerModuleApi& server_module();

}  // namespace lumatrove::server
