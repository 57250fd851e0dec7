// The imaging functions the rest of the program calls, forwarded to the module; the module's own
// files define the same functions, so a program that links those files never uses these.
#include "lumatrove/imaging/image_library.h"
#include "lumatrove/imaging/module.h"
#include "lumatrove/imaging/orientation.h"

namespace lumatrove::imaging {

bool ensure_image_library() {
  try {
    return imaging_module().ensure_image_library();
  } catch (const util::ModuleMissing&) {
    return false;  // the loader has logged why
  }
}

bool ensure_heif_opener() {
  try {
    return imaging_module().ensure_heif_opener();
  } catch (const util::ModuleMissing&) {
    return false;
  }
}

EffectiveOrientation effective_orientation(const fs::path& path) {
  try {
    return imaging_module().effective_orientation(path);
  } catch (const util::ModuleMissing&) {
    return {};  // not readable: no decoder is installed
  }
}

}  // namespace lumatrove::imaging
