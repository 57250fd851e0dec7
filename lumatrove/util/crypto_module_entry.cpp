// The entry of lumatrove-crypto.so: it registers the libcrypto calls in the program's slot as it
// loads.
#include "lumatrove/util/crypto_calls.h"

LUMATROVE_MODULE_ENTRY std::uint32_t lumatrove_crypto_module_init(
    std::uint32_t program_abi_version) {
  using namespace lumatrove::util;
  if (program_abi_version == kModuleAbiVersion) {
    crypto::crypto_calls_slot().register_implementation(crypto::libcrypto_calls());
  }
  return kModuleAbiVersion;
}
