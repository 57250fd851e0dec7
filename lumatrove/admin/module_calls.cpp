// The support bundle, forwarded to the module; the module's own file defines the same function,
// so a program that links that file never uses this one.
#include "lumatrove/admin/module.h"

namespace lumatrove::support_bundle {

BundleResult create_bundle(const BundleOptions& options) {
  return admin_module().create_bundle(options);
}

}  // namespace lumatrove::support_bundle
