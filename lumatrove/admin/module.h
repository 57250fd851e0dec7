// The admin floor's module, lumatrove-admin.so: the support bundle, which writes its ZIP with
// libzip and reports the versions of the image, PDF and audio-tag libraries. Loaded when a bundle
// is made.
#pragma once

#include <cstdint>

#include "lumatrove/admin/support_bundle.h"
#include "lumatrove/util/module_loader.h"

namespace lumatrove::support_bundle {

inline constexpr std::uint32_t ADMIN_MODULE_ABI_VERSION = 1;
inline constexpr const char* ADMIN_MODULE_ENTRY_NAME = "lumatrove_admin_module";

struct AdminModuleApi {
  util::ModuleStamp stamp;
  BundleResult (*create_bundle)(const BundleOptions& options);
};

constexpr util::ModuleStamp admin_module_stamp() {
  return {ADMIN_MODULE_ABI_VERSION, static_cast<std::uint32_t>(sizeof(AdminModuleApi))};
}

const util::ModuleSpec& admin_module_spec();

// The module's table, loaded on first use. Throws util::ModuleMissing. Thread-safe.
const AdminModuleApi& admin_module();

}  // namespace lumatrove::support_bundle
