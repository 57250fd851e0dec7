// SHA-256 digests and the comparison of secrets. The libcrypto calls under them are in the crypto
// module (util/crypto_calls.h), which the first digest or comparison loads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lumatrove/util/crypto_calls.h"

namespace lumatrove::util {

// SHA-256 over pieces. Not thread-safe.
class Sha256 {
 public:
  // Throws RuntimeError when libcrypto cannot start a digest, ModuleMissing without its module.
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t size);
  // Lower-case hexadecimal (64 characters) of everything taken so far; more may follow. Throws
  // RuntimeError when libcrypto fails.
  std::string hex() const;

 private:
  const crypto::CryptoCalls* calls_;
  crypto::Sha256Context* context_;
};

// Lower-case hexadecimal SHA-256 of `data`. Throws as Sha256 does.
std::string sha256_hex(std::string_view data);

// `size` bytes from the system's random generator (getrandom). Throws RuntimeError when it gives
// none.
void random_bytes(unsigned char* out, std::size_t size);

// Whether `given` is `expected`, compared in a time that depends on their length alone; an empty
// secret never matches. False, logged, when the comparison cannot be made (no crypto module).
// Never throws.
bool secrets_match(std::string_view given, std::string_view expected) noexcept;

}  // namespace lumatrove::util
