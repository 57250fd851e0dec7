// The libcrypto calls, forwarded to the module; the module's own file defines the same functions,
// so a program that links that file never uses these.
#include "lumatrove/util/crypto_module.h"

namespace lumatrove::util::crypto {

Sha256Context* sha256_new() {
  return crypto_module().sha256_new();
}

void sha256_update(Sha256Context* context, const void* data, std::size_t size) {
  crypto_module().sha256_update(context, data, size);
}

std::array<unsigned char, SHA256_BYTES> sha256_digest(const Sha256Context* context) {
  return crypto_module().sha256_digest(context);
}

void sha256_free(Sha256Context* context) {
  if (context) crypto_module().sha256_free(context);
}

bool same_bytes(const void* a, const void* b, std::size_t size) {
  return crypto_module().same_bytes(a, b, size);
}

}  // namespace lumatrove::util::crypto
