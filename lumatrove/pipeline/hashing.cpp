// One-pass BLAKE3 + SHA-256 fingerprinting with 1 MiB reads and the partial head for large files.
#include "lumatrove/pipeline/hashing.h"

#include <blake3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "lumatrove/system/constants.h"
#include "lumatrove/util/crypto.h"
#include "lumatrove/util/fs.h"
#include "lumatrove/util/text.h"

#ifdef _WIN32
#include <filesystem>
#include <fstream>

#include "lumatrove/system/paths.h"
#endif

namespace lumatrove::pipeline {

namespace {

// Each byte gives two digits, high half first: 0xa7 fills out[2 * i] with kDigits[10], 'a', and
// the next place with kDigits[7], '7'. Values below 16 keep their leading zero, so the text is
// always 2 * n characters long.
std::string to_hex(const unsigned char* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

struct Digests {
  std::string blake3;
  std::string sha256;
};

// Reads the file through `digest`; `limit` bounds the bytes read (nothing: to the end). Answers the
// error text, or nothing on success.
#ifdef _WIN32
std::optional<std::string> read_into(const std::string& path, std::optional<std::int64_t> limit,
                                     DualDigest& digest, std::vector<char>& buf) {
  namespace fs = std::filesystem;
  // The char8_t cast makes the path constructor read the bytes as UTF-8; plain char would be taken
  // in the active Windows code page and garble non-ASCII names.
  const fs::path p(reinterpret_cast<const char8_t*>(path.c_str()));
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return "Not a regular file: " + util::py_repr(path);
  std::ifstream in(p, std::ios::binary);
  if (!in) return util::os_error_text(ENOENT, path);
  // The -1 is only a filler: without a limit, neither the loop test nor the size of a read looks
  // at `remaining`.
  std::int64_t remaining = limit.value_or(-1);
  while (!limit || remaining > 0) {
    const std::size_t want = limit ? static_cast<std::size_t>(std::min<std::int64_t>(
                                         remaining, static_cast<std::int64_t>(buf.size())))
                                   : buf.size();
    in.read(buf.data(), static_cast<std::streamsize>(want));
    const auto got = in.gcount();
    // Fed before the stream state is tested, because the last, short read sets eof and fail
    // together and its bytes still belong to the digest.
    if (got > 0) digest.update(buf.data(), static_cast<std::size_t>(got));
    if (limit) remaining -= got;
    if (!in) {
      if (in.eof()) break;
      return util::os_error_text(EIO, path);
    }
  }
  return std::nullopt;
}
#else
std::optional<std::string> read_into(const std::string& path, std::optional<std::int64_t> limit,
                                     DualDigest& digest, std::vector<char>& buf) {
  try {
    const util::FileDescriptor fd = util::open_regular_file(path);
    std::int64_t remaining = limit.value_or(-1);
    // With a limit of 2.5 MiB and a 1 MiB buffer the reads ask for 1 MiB, 1 MiB and 0.5 MiB, then
    // `remaining` is 0. Without a limit only a short read ends the loop, so a file of exactly 2
    // MiB takes a third read that gets 0 bytes.
    while (!limit || remaining > 0) {
      const std::size_t want = limit ? static_cast<std::size_t>(std::min<std::int64_t>(
                                           remaining, static_cast<std::int64_t>(buf.size())))
                                     : buf.size();
      const std::size_t got = fd.read_up_to(buf.data(), want);
      digest.update(buf.data(), got);
      if (limit) remaining -= static_cast<std::int64_t>(got);
      if (got < want) break;  // end of file
    }
  } catch (const std::system_error& e) {
    // EINVAL from the open is taken to mean that the path is no regular file, so it gets its own
    // text instead of the system's wording.
    if (e.code().value() == EINVAL) return "Not a regular file: " + util::py_repr(path);
    return util::os_error_text(e.code().value(), path);
  }
  return std::nullopt;
}
#endif

}  // namespace

struct DualDigest::State {
  blake3_hasher blake{};
  util::Sha256 sha;
};

DualDigest::DualDigest() : state_(std::make_unique<State>()) {
  // The zeroed struct is not yet a usable hasher; this must run before the first update.
  blake3_hasher_init(&state_->blake);
}

// Defined here, where State is complete, because unique_ptr cannot delete the type that the header
// only declares.
DualDigest::~DualDigest() = default;

void DualDigest::update(const void* data, std::size_t size) {
  // Both hashers take the same bytes in the same order, so the two digests always describe the
  // same content.
  blake3_hasher_update(&state_->blake, data, size);
  state_->sha.update(data, size);
}

std::string DualDigest::blake3_hex() const {
  unsigned char out[BLAKE3_OUT_LEN];
  // Finalizing leaves the hasher unchanged, so this can be const and more data may be fed
  // afterwards.
  blake3_hasher_finalize(&state_->blake, out, BLAKE3_OUT_LEN);
  return to_hex(out, BLAKE3_OUT_LEN);
}

std::string DualDigest::sha256_hex() const {
  return state_->sha.hex();
}

models::HashResult fingerprint_file(const std::string& path, std::int64_t size_at_discovery,
                                    std::int64_t partial_threshold_bytes) {
  const auto start = std::chrono::steady_clock::now();
  models::HashResult result;
  // Set before any read, so a failed result still carries the flag.
  result.is_partial = size_at_discovery >= partial_threshold_bytes;
  const std::optional<std::int64_t> limit =
      result.is_partial ? std::optional<std::int64_t>(kPartialHashSampleBytes) : std::nullopt;
  auto elapsed_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
  };
  try {
    // One read buffer per thread for every file it fingerprints: allocating and clearing 1 MiB
    // per file would cost more than reading a small file.
    thread_local std::vector<char> buf(kHashReadSize);
    // Held by pointer because a DualDigest cannot be assigned or reset; starting over means making
    // a new one. Made inside the try, as its constructor may throw.
    auto digest = std::make_unique<DualDigest>();
    std::optional<std::string> error = read_into(path, limit, *digest, buf);
#ifdef _WIN32
    if (error) {
      // Long paths may only be reachable in extended-length form; start again with fresh digests.
      digest = std::make_unique<DualDigest>();
      // The first attempt may have fed some bytes before failing, hence the new digest. The first
      // error is dropped only if this attempt succeeds; otherwise it stays, and the second one's
      // text is discarded.
      if (!read_into(paths::as_extended_path(path), limit, *digest, buf)) error.reset();
    }
    // The classic limit of 260 counts the terminating null, so 259 characters is the longest path
    // that fits.
    if (error && util::cp_count(path) > 259) {
      *error +=
          " (path exceeds the classic 260-character Windows limit; enabling Windows long-path "
          "support may allow reading it)";
    }
#endif
    // After an error the digests may cover only part of the data, yet their hex would look valid,
    // so they are never read out.
    if (error) {
      result.error = std::move(error);
    } else {
      result.blake3 = digest->blake3_hex();
      result.sha256 = digest->sha256_hex();
    }
  } catch (const std::exception& e) {
    // sha256_hex can throw once blake3 is already filled in; clearing both keeps a failed result
    // from carrying half a fingerprint.
    result.blake3.clear();
    result.sha256.clear();
    result.error = e.what();
  }
  // Reached on success and failure alike. The cast truncates, so 1.9 ms is stored as 1.
  result.duration_ms = elapsed_ms();
  return result;
}

}  // namespace lumatrove::pipeline
