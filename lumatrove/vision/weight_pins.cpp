// Weight-file digests.
#include "lumatrove/vision/weight_pins.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "lumatrove/util/crypto.h"
#include "lumatrove/util/errors.h"
#include "lumatrove/vision/model_download.h"

namespace lumatrove::vision {

// Checks weight files by name against known digests. The verifier looks up the last part of the
// path in the pins, and a hit has the file hashed in chunks and compared as text, so a pin must be
// lower-case hexadecimal.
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
  util::Sha256 digest;
  std::vector<char> buffer(1 << 20);
  // The last, short read sets the stream's fail state but still counts its bytes: 2.5 MiB arrives
  // as 1, 1 and 0.5 MiB. An empty file gives the digest of no input.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (in.gcount() > 0) digest.update(buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) throw OsError("cannot read " + path.string());
  return digest.hex();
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
