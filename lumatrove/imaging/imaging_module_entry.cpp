// The entry of lumatrove-imaging.so: the table of its functions, which it registers in the
// program's slot as it loads.
#include "lumatrove/imaging/image_library.h"
#include "lumatrove/imaging/module.h"
#include "lumatrove/imaging/orientation.h"

LUMATROVE_MODULE_ENTRY std::uint32_t lumatrove_imaging_module_init(
    std::uint32_t program_abi_version) {
  using namespace lumatrove::imaging;
  static const ImagingModuleApi api{&ensure_image_library, &ensure_heif_opener,
                                    &effective_orientation};
  if (program_abi_version == lumatrove::util::MODULE_ABI_VERSION) {
    imaging_module_slot().register_table(&api, sizeof api);
  }
  return lumatrove::util::MODULE_ABI_VERSION;
}
