// The entry of lumatrove-crypto.so: its table.
#include "lumatrove/util/crypto_module.h"

extern "C" __attribute__((visibility("default"))) const lumatrove::util::ModuleStamp*
lumatrove_crypto_module() {
  using namespace lumatrove::util::crypto;
  static const CryptoModuleApi api{crypto_module_stamp(), &sha256_new, &sha256_update,
                                   &sha256_digest, &sha256_free, &same_bytes};
  return &api.stamp;
}
