#include "lumatrove/util/crypto_module.h"

// Defined when the module's code is linked into this program (the tests, the benchmarks); the
// programs load it from its file instead.
LUMATROVE_MODULE_ENTRY __attribute__((weak)) std::uint32_t lumatrove_crypto_module_init(
    std::uint32_t program_abi_version);

namespace lumatrove::util::crypto {

FunctionModule<CryptoModuleApi>& crypto_module_slot() {
#ifdef LUMATROVE_MODULE_BUILD_PATH
  static constexpr const char* kBuildPath = LUMATROVE_MODULE_BUILD_PATH;
#else
  static constexpr const char* kBuildPath = nullptr;
#endif
  static FunctionModule<CryptoModuleApi> slot(
      {"lumatrove-crypto.so", "lumatrove_crypto_module_init", "OpenSSL's libcrypto",
       "is needed to compute SHA-256 digests and check secrets", kBuildPath,
       &lumatrove_crypto_module_init});
  return slot;
}

const CryptoModuleApi& crypto_module() {
  return crypto_module_slot().table();
}

}  // namespace lumatrove::util::crypto
