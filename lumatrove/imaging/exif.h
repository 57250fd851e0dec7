// A small adapter over exiv2: the EXIF tags the photo extractor and the orientation routines read,
// from a block or a file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumatrove/util/fs.h"

namespace lumatrove::imaging::exif {

// The GPS directory's position as signed decimal degrees and metres; each part only when it read.
struct GpsPosition {
  std::optional<double> lat{};
  std::optional<double> lon{};
  std::optional<double> altitude{};
};

// The tags read from the top-level directory (ISO also from the Exif sub-directory) and the GPS
// directory. Texts are clean_text of the stored bytes, with trailing NULs removed, not trimmed.
struct ExifTags {
  bool empty = true;                          // no tag at all in the block
  std::optional<std::string> make{};          // 271
  std::optional<std::string> model{};         // 272
  std::optional<std::string> description{};   // 270
  std::optional<std::int64_t> iso{};          // 34855, when it converts to a whole number
  bool has_orientation = false;               // 274 is present
  std::optional<std::int64_t> orientation{};  // 274 as stored (any number), when it is a number
  bool has_gps = false;                       // 34853: the GPS directory exists
  GpsPosition gps{};
};

// Decimal degrees of a degrees/minutes/seconds sequence (one member: already decimal degrees;
// missing members count as 0), negated for the reference "S" or "W"; nothing when a member is not
// a finite number or the sequence is empty.
std::optional<double> dms_to_degrees(const std::vector<std::optional<double>>& parts,
                                     std::string_view ref);

// Stored text made safe to keep and print: valid UTF-8 (each ill-formed sequence becomes
// U+FFFD) without control characters other than tab and newline (escape sequences lose their
// ESC). Never throws.
std::string clean_text(std::string_view bytes);

// True when the tags hold an orientation tag whose stored value is not 1..8: such a value counts
// as no orientation, although the image library reads it as 1.
bool has_invalid_orientation(const ExifTags& tags);

// Tags of a TIFF-structured EXIF block, with or without the leading "Exif\0\0". A block that does
// not parse gives empty tags. Never throws; thread-safe.
ExifTags parse_exif_block(std::string_view block);

// Tags of the file open on `file` (a regular file, as util::open_regular_file gives), read by
// exiv2 from the same inode without changing it; empty tags when it has none or cannot be read.
// Never throws; thread-safe.
ExifTags read_exif(const util::FileDescriptor& file);

// As read_exif after util::open_regular_file(path); empty tags when that fails. Never throws.
ExifTags read_exif_file(const std::filesystem::path& path);

}  // namespace lumatrove::imaging::exif
