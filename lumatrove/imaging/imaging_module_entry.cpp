// The entry of lumatrove-imaging.so: the implementation over the module's files, which it
// registers in the program's slot as it loads.
#include "lumatrove/imaging/image_library.h"
#include "lumatrove/imaging/imaging_libraries.h"
#include "lumatrove/imaging/orientation.h"

namespace lumatrove::imaging {
namespace {

class VipsExivLibraries final : public ImagingLibraries {
 public:
  bool ensure_image_library() const override { return imaging::ensure_image_library(); }
  bool ensure_heif_opener() const override { return imaging::ensure_heif_opener(); }
  EffectiveOrientation effective_orientation(const std::filesystem::path& path) const override {
    return imaging::effective_orientation(path);
  }
};

}  // namespace
}  // namespace lumatrove::imaging

LUMATROVE_MODULE_ENTRY std::uint32_t lumatrove_imaging_module_init(
    std::uint32_t program_abi_version) {
  using namespace lumatrove;
  static const imaging::VipsExivLibraries libraries;
  if (program_abi_version == util::kModuleAbiVersion) {
    imaging::imaging_libraries_slot().register_implementation(libraries);
  }
  return util::kModuleAbiVersion;
}
