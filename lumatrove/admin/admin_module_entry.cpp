// The entry of lumatrove-admin.so: it registers the bundle's writer in the program's slot as it
// loads.
#include "lumatrove/admin/support_bundle.h"

LUMATROVE_MODULE_ENTRY std::uint32_t lumatrove_admin_module_init(
    std::uint32_t program_abi_version) {
  using namespace lumatrove;
  if (program_abi_version == util::kModuleAbiVersion) {
    support_bundle::bundle_writer_slot().register_implementation(
        support_bundle::zip_bundle_writer());
  }
  return util::kModuleAbiVersion;
}
