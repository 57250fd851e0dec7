// The libcrypto calls: SHA-256 and the constant-time comparison. They build into
// lumatrove-crypto.so, so that a start that digests and compares nothing (`--version`, a search, a
// listing) does not load OpenSSL's libcrypto; the rest of the program calls them through
// util/crypto.h, which reaches them through util/crypto_module.h.
#pragma once

#include <array>
#include <cstddef>

namespace lumatrove::util::crypto {

inline constexpr std::size_t SHA256_BYTES = 32;

struct Sha256Context;

// A fresh SHA-256. Throws RuntimeError when libcrypto cannot make one.
Sha256Context* sha256_new();
void sha256_update(Sha256Context* context, const void* data, std::size_t size);
// The digest of everything `context` has taken so far; a copy is finished, so `context` can take
// more. Throws RuntimeError when libcrypto fails.
std::array<unsigned char, SHA256_BYTES> sha256_digest(const Sha256Context* context);
// Null is allowed.
void sha256_free(Sha256Context* context);

// Whether the `size` bytes at `a` and `b` are the same, in a time that depends on `size` alone.
bool same_bytes(const void* a, const void* b, std::size_t size);

}  // namespace lumatrove::util::crypto
