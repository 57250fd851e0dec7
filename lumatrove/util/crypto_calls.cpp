/*
 * Implements the crypto calls over OpenSSL's EVP digest functions and its constant-time
 * comparison. Callers hold an opaque context pointer that is really an EVP_MD_CTX, cast on the way
 * in and out, so OpenSSL's types stay inside this code. A context goes from sha256_new through any
 * number of updates and digests to sha256_free.
 */
#include "lumatrove/util/crypto_calls.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "lumatrove/util/errors.h"

namespace lumatrove::util::crypto {

namespace {

// The context is libcrypto's own.
class LibcryptoCalls final : public CryptoCalls {
 public:
  Sha256Context* sha256_new() const override {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (!context || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) {
      // Freeing null does nothing, so this one line serves both a failed allocation and a failed
      // start.
      EVP_MD_CTX_free(context);
      throw RuntimeError("SHA-256 is unavailable");
    }
    return reinterpret_cast<Sha256Context*>(context);
  }

  void sha256_update(Sha256Context* context, const void* data, std::size_t size) const override {
    EVP_DigestUpdate(reinterpret_cast<EVP_MD_CTX*>(context), data, size);
  }

  std::array<unsigned char, kSha256Bytes> sha256_digest(
      const Sha256Context* context) const override {
    // Finishing a digest ends its context, so a copy is finished and the caller's context can take
    // more data.
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const bool done = copy &&
                      EVP_MD_CTX_copy_ex(copy, reinterpret_cast<const EVP_MD_CTX*>(context)) == 1 &&
                      EVP_DigestFinal_ex(copy, out, &length) == 1 && length == kSha256Bytes;
    // Freed before the check below, so the copy does not leak when the function throws.
    EVP_MD_CTX_free(copy);
    if (!done) throw RuntimeError("SHA-256 failed");
    std::array<unsigned char, kSha256Bytes> digest{};
    for (std::size_t i = 0; i < kSha256Bytes; ++i) digest[i] = out[i];
    return digest;
  }

  void sha256_free(Sha256Context* context) const override {
    EVP_MD_CTX_free(reinterpret_cast<EVP_MD_CTX*>(context));
  }

  bool same_bytes(const void* a, const void* b, std::size_t size) const override {
    // CRYPTO_memcmp does not stop at the first difference, as memcmp may; zero means equal.
    return CRYPTO_memcmp(a, b, size) == 0;
  }
};

}  // namespace

const CryptoCalls& libcrypto_calls() {
  static const LibcryptoCalls calls;
  return calls;
}

}  // namespace lumatrove::util::crypto
