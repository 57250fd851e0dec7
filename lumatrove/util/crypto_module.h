// The foundation floor's module, lumatrove-crypto.so: the libcrypto calls (util/crypto_calls.h).
// Loaded by the first digest or secret comparison.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "lumatrove/util/crypto_calls.h"
#include "lumatrove/util/module_loader.h"

namespace lumatrove::util::crypto {

struct CryptoModuleApi {
  Sha256Context* (*sha256_new)();
  void (*sha256_update)(Sha256Context* context, const void* data, std::size_t size);
  std::array<unsigned char, SHA256_BYTES> (*sha256_digest)(const Sha256Context* context);
  void (*sha256_free)(Sha256Context* context);
  bool (*same_bytes)(const void* a, const void* b, std::size_t size);
};

// The program's slot for the module, where its entry registers the table.
FunctionModule<CryptoModuleApi>& crypto_module_slot();

// The module's table, loaded on first use. Throws ModuleMissing. Thread-safe.
const CryptoModuleApi& crypto_module();

}  // namespace lumatrove::util::crypto
