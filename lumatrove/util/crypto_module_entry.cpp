// The entry of lumatrove-crypto.so: the table of its functions, which it registers in the program's
// slot as it loads.
#include "lumatrove/util/crypto_module.h"

LUMATROVE_MODULE_ENTRY std::uint32_t lumatrove_crypto_module_init(
    std::uint32_t program_abi_version) {
  using namespace lumatrove::util::crypto;
  static const CryptoModuleApi api{&sha256_new, &sha256_update, &sha256_digest, &sha256_free,
                                   &same_bytes};
  if (program_abi_version == lumatrove::util::MODULE_ABI_VERSION) {
    crypto_module_slot().register_table(&api, sizeof api);
  }
  return lumatrove::util::MODULE_ABI_VERSION;
}
