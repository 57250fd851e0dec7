// The libcrypto calls: SHA-256 and the constant-time comparison. They build into
// lumatrove-crypto.so, so that a start that digests and compares nothing (`--version`, a search, a
// listing) does not load OpenSSL's libcrypto; its entry registers them in crypto_calls_slot(),
// through which util/crypto.h reaches them.
#pragma once

#include <array>
#include <cstddef>

#include "lumatrove/util/module_loader.h"

namespace lumatrove::util::crypto {

inline constexpr std::size_t kSha256Bytes = 32;

struct Sha256Context;

// What the crypto module brings. Thread-safe; a context is used by one thread at a time.
class CryptoCalls {
 public:
  virtual ~CryptoCalls() = default;
  // A fresh SHA-256. Throws RuntimeError when libcrypto cannot make one.
  virtual Sha256Context* sha256_new() const = 0;
  virtual void sha256_update(Sha256Context* context, const void* data, std::size_t size) const = 0;
  // The digest of everything `context` has taken so far; a copy is finished, so `context` can
  // take more. Throws RuntimeError when libcrypto fails.
  virtual std::array<unsigned char, kSha256Bytes> sha256_digest(
      const Sha256Context* context) const = 0;
  // Null is allowed.
  virtual void sha256_free(Sha256Context* context) const = 0;
  // Whether the `size` bytes at `a` and `b` are the same, in a time that depends on `size` alone.
  virtual bool same_bytes(const void* a, const void* b, std::size_t size) const = 0;
};

// The calls over libcrypto; defined in the module alone.
const CryptoCalls& libcrypto_calls();

// The program's slot, where the module's entry registers libcrypto_calls(); get() loads the
// module on first use and throws util::ModuleMissing without it.
ModuleSlot<CryptoCalls>& crypto_calls_slot();

}  // namespace lumatrove::util::crypto
