// Extractor of ZIP and TAR member listings.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lumatrove/extractors/base.h"
#include "lumatrove/util/fs.h"

namespace lumatrove::extractors {

// Container types that are never opened: they are catalogued without members.
inline constexpr std::array<const char*, 10> kArchiveUnopenedMimes = {
    "application/gzip",
    "application/x-xz",
    "application/x-rpm",
    "application/vnd.rar",
    "application/x-bzip2",
    "application/x-7z-compressed",
    "application/x-iso9660-image",
    "application/x-apple-diskimage",
    "application/x-apple-installer",
    "application/vnd.debian.binary-package",
};

// Decompressed bytes a compressed TAR listing may walk through (headers and the member data it
// must decompress to reach the next header) before it stops.
inline constexpr std::uint64_t kArchiveMaxWalkedBytes = 1024ULL * 1024 * 1024;
// Time one listing may take before it stops.
inline constexpr std::chrono::seconds kArchiveMaxListingTime{20};

// Why a listing stopped early.
inline constexpr const char* kListingByteBudget = "byte_budget";
inline constexpr const char* kListingTimeBudget = "time_budget";

// Bounds on the work of one listing.
struct ArchiveListingLimits {
  std::uint64_t max_walked_bytes = kArchiveMaxWalkedBytes;
  std::chrono::steady_clock::duration max_time = kArchiveMaxListingTime;
  // The clock the time budget is measured on.
  std::function<std::chrono::steady_clock::time_point()> clock = std::chrono::steady_clock::now;
};

// Lists member names (never contents) of ZIP and TAR archives. Stateless but for its limits.
class ArchiveMetadataExtractor : public BaseExtractor {
 public:
  explicit ArchiveMetadataExtractor(ArchiveListingLimits limits = {});

  // Extracted with archive_member_count, archive_member_list and extracted_text for an archive
  // with members (what a listing found before a budget stopped it); extracted with no member
  // columns when the file is no readable archive; failed
  // ("OSError") when the path is no regular file or cannot be opened. Never throws.
  models::ExtractResult extract(const models::HashedRecord& rec,
                                const models::ScanConfig* config) const override;

 private:
  ArchiveListingLimits limits_;
};

// Receives member names in archive order while a listing walks an archive.
struct MemberNames {
  explicit MemberNames(std::int64_t cap) : cap(cap) {}
  // Counts the name and appends it to the joined text while the text is shorter than the cap.
  void add(std::string_view name);

  std::int64_t cap;
  std::int64_t count = 0;
  std::int64_t joined_chars = 0;
  std::string joined;
  // Set when a budget stopped the walk: kListingByteBudget or kListingTimeBudget.
  const char* truncated_reason = nullptr;
};

// Member names of the ZIP archive behind `fd` from its central directory, directories with their
// trailing "/"; nothing when it is not a readable ZIP archive. Never throws.
std::optional<MemberNames> list_zip_members(const util::FileDescriptor& fd, std::int64_t cap);

// Member names of the TAR archive behind `fd`, plain or gzip-, bzip2- or xz-compressed, walking
// the headers only and stopping (with what it found) at the first budget of `limits` spent;
// nothing when any part of the walk fails. Never throws.
std::optional<MemberNames> list_tar_members(const util::FileDescriptor& fd, std::int64_t cap,
                                            const ArchiveListingLimits& limits = {});

}  // namespace lumatrove::extractors
