/*
 * Computes SHA-256 digests, fills buffers with random bytes and compares secrets. Digests and
 * comparisons go through a table of calls held by one slot, which fetches the crypto module when
 * it is first asked; random bytes come straight from the kernel and need no module. A digest
 * object takes its context from that table when it is built and gives it back when it is
 * destroyed.
 */
#include "lumatrove/util/crypto.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "lumatrove/util/errors.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/logging_setup.h"

// Defined when the crypto module's code is linked into this program (the tests, the benchmarks);
// the programs load it from its file instead.
LUMATROVE_MODULE_ENTRY __attribute__((weak)) std::uint32_t lumatrove_crypto_module_init(
    std::uint32_t program_abi_version);

namespace lumatrove::util {

namespace crypto {

ModuleSlot<CryptoCalls>& crypto_calls_slot() {
  static ModuleSlot<CryptoCalls> slot({"lumatrove-crypto.so", "lumatrove_crypto_module_init",
                                       "OpenSSL's libcrypto",
                                       "is needed to compute SHA-256 digests and check secrets",
                                       LUMATROVE_MODULE_BUILD_COPY, &lumatrove_crypto_module_init});
  // In a program that does not link the module's code, the weak entry symbol has a null address,
  // which is what the slot then receives.
  return slot;
}

}  // namespace crypto

// calls_ is declared before context_ in the class and so is set first; the context is made through
// it.
Sha256::Sha256() : calls_(&crypto::crypto_calls_slot().get()), context_(calls_->sha256_new()) {}

Sha256::~Sha256() {
  calls_->sha256_free(context_);
}

void Sha256::update(const void* data, std::size_t size) {
  calls_->sha256_update(context_, data, size);
}

std::string Sha256::hex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto digest = calls_->sha256_digest(context_);
  std::string out(digest.size() * 2, '0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    // The high half of each byte comes first: 0xa5 gives 'a' (10) and then '5'.
    out[2 * i] = kDigits[digest[i] >> 4];
    out[2 * i + 1] = kDigits[digest[i] & 0x0f];
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  Sha256 digest;
  digest.update(data.data(), data.size());
  return digest.hex();
}

void random_bytes(unsigned char* out, std::size_t size) {
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t got = ::getrandom(out + filled, size - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw RuntimeError(std::string("the system's random generator failed: ") +
                         std::strerror(errno));
    }
    // getrandom may return fewer bytes than asked, so the loop goes on from where the last call
    // stopped.
    filled += static_cast<std::size_t>(got);
  }
}

bool secrets_match(std::string_view given, std::string_view expected) noexcept {
  // Unequal lengths are settled here, before the module is needed; same_bytes also relies on both
  // texts having the same size.
  if (given.empty() || given.size() != expected.size()) return false;
  try {
    return crypto::crypto_calls_slot().get().same_bytes(given.data(), expected.data(),
                                                        given.size());
  } catch (...) {
    log_swallowed_failure(logging::get_logger("access"), "comparing a secret", "refused");
    return false;
  }
}

}  // namespace lumatrove::util
