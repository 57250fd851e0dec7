#include "lumatrove/util/crypto_module.h"

namespace lumatrove::util::crypto {

const ModuleSpec& crypto_module_spec() {
#ifdef LUMATROVE_MODULE_BUILD_PATH
  static constexpr const char* kBuildPath = LUMATROVE_MODULE_BUILD_PATH;
#else
  static constexpr const char* kBuildPath = nullptr;
#endif
  static const ModuleSpec spec{"lumatrove-crypto.so",
                               CRYPTO_MODULE_ENTRY_NAME,
                               "OpenSSL's libcrypto",
                               "is needed to compute SHA-256 digests and check secrets",
                               kBuildPath,
                               crypto_module_stamp()};
  return spec;
}

const CryptoModuleApi& crypto_module() {
  // Kept once loaded: a scan digests every file, a server checks every request's secret. A failed
  // load leaves it unset, so each call throws the loader's ModuleMissing.
  static const CryptoModuleApi& api =
      *static_cast<const CryptoModuleApi*>(load_module(crypto_module_spec()));
  return api;
}

}  // namespace lumatrove::util::crypto
