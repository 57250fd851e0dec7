// Extractor of ZIP and TAR member listings.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "lumatrove/extractors/base.h"

namespace lumatrove::extractors {

// Container types that are never opened: they are catalogued without members.
inline constexpr std::array<const char*, 10> ARCHIVE_UNOPENED_MIMES = {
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

// Lists member names (never contents) of ZIP and TAR archives. Never answers failed. Stateless.
class ArchiveMetadataExtractor : public BaseExtractor {
 public:
  // Extracted with "archive_member_count", "archive_member_list" and "extracted_text" for an
  // archive with members; extracted with no metadata otherwise. Never throws.
  models::ExtractResult extract(const models::HashedRecord& rec,
                                const models::ScanConfig* config) const override;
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
};

// Member names of a ZIP archive from its central directory, directories with their trailing "/";
// nothing when the file is not a readable ZIP archive. Never throws.
std::optional<MemberNames> list_zip_members(const std::string& path, std::int64_t cap);

// Member names of a TAR archive, plain or gzip-, bzip2- or xz-compressed, walking the headers only;
// nothing when any part of the walk fails. Never throws.
std::optional<MemberNames> list_tar_members(const std::string& path, std::int64_t cap);

}  // namespace lumatrove::extractors
