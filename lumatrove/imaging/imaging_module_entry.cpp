// The entry of lumatrove-imaging.so: its table.
#include "lumatrove/imaging/image_library.h"
#include "lumatrove/imaging/module.h"
#include "lumatrove/imaging/orientation.h"

extern "C" __attribute__((visibility("default"))) const lumatrove::util::ModuleStamp*
lumatrove_imaging_module() {
  using namespace lumatrove::imaging;
  static const ImagingModuleApi api{imaging_module_stamp(), &ensure_image_library,
                                    &ensure_heif_opener, &effective_orientation};
  return &api.stamp;
}
