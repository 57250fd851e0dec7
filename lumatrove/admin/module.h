// The admin floor's module, lumatrove-admin.so: the support bundle, which writes its ZIP with
// libzip and reports the versions of the image, PDF and audio-tag libraries. Loaded when a bundle
// is made.
#pragma once

#include <cstdint>

#include "lumatrove/admin/support_bundle.h"
#include "lumatrove/util/module_loader.h"

namespace lumatrove::support_bundle {

struct AdminModuleApi {
  BundleResult (*create_bundle)(const BundleOptions& options);
};

// The program's slot for the module, where its entry registers the table.
util::FunctionModule<AdminModuleApi>& admin_module_slot();

// The module's table, loaded on first use. Throws util::ModuleMissing. Thread-safe.
const AdminModuleApi& admin_module();

}  // namespace lumatrove::support_bundle
