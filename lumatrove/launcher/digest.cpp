// SHA-256 through OpenSSL's EVP interface.
#include "lumatrove/launcher/digest.h"

#include <openssl/evp.h>

#include "lumatrove/util/errors.h"

namespace lumatrove::launcher {

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // EVP_Digest reports success as 1 and sets length to the digest size, 32 bytes here, which gives
  // the 64 digits.
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw RuntimeError("SHA-256 is not available");
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    // The high half goes first: byte 0xa7 becomes "a7".
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0x0f];
  }
  return out;
}

}  // namespace lumatrove::launcher
