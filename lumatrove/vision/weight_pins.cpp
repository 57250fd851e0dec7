// Weight-file digests.
#include "lumatrove/vision/weight_pins.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "lumatrove/util/errors.h"
#include "lumatrove/vision/model_download.h"

namespace lumatrove::vision {

const WeightPins& pinned_weight_digests() {
  // The default weights' archive as the download fetches it (and as it may be placed by hand).
  static const WeightPins pins = [] {
    const VisionDownloadSettings defaults;
    return WeightPins{{defaults.weights.file_name, defaults.weights.sha256}};
  }();
  return pins;
}

std::string file_sha256_hex(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw OsError("cannot open " + path.string() + ": " + std::strerror(errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    throw RuntimeError("SHA-256 is unavailable");
  }
  std::vector<char> buffer(1 << 20);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (in.gcount() > 0)
      EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) throw OsError("cannot read " + path.string());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

void verify_pinned_digest(const fs::path& path, const WeightPins& pins) {
  const auto it = pins.find(path.filename().string());
  if (it == pins.end()) return;
  const std::string actual = file_sha256_hex(path);
  if (actual != it->second) {
    throw RuntimeError("SHA-256 of " + path.string() + " is " + actual + ", expected " +
                       it->second + " for a file of this name");
  }
}

}  // namespace lumatrove::vision
