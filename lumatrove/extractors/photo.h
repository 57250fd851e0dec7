// The photo extractor: safety-checked decode, EXIF and GPS facts, place names, the scan-time
// thumbnail and optional OCR; plus the GPS-only read used to repair positions.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lumatrove/extractors/base.h"
#include "lumatrove/imaging/limits.h"
#include "lumatrove/util/fs.h"
#include "lumatrove/util/json_fwd.h"

namespace lumatrove::location {
class Geocoder;
}

namespace lumatrove::extractors {

namespace fs = std::filesystem;

inline constexpr std::array<const char*, 10> kHeifBrands = {"heic", "heim", "heis", "heix", "hevc",
                                                            "hevm", "hevs", "hevx", "mif1", "msf1"};
inline constexpr std::array<const char*, 4> kHeifMimeTypes = {
    "image/heic", "image/heif", "image/heic-sequence", "image/heif-sequence"};
inline constexpr const char* kSvgMimeType = "image/svg+xml";
inline constexpr std::size_t kSvgHeadBytes = 8192;
using imaging::kDefaultImageMaxDimension;
using imaging::kDefaultImageMaxMemoryBytes;
using imaging::kDefaultImageMaxPixels;
inline constexpr int kThumbnailMaxPx = 160;
inline constexpr int kThumbnailJpegQuality = 85;

// What the geocoder makes of one position: the searchable location text and the place record as
// stored JSON text. The place is only used when the text is there.
struct GeocodeAnswer {
  std::optional<std::string> location_text{};
  std::optional<std::string> place_json{};
};
using GeocodeFn = std::function<GeocodeAnswer(double lat, double lon)>;

// A geocode seam over `geocoder`, which must outlive it. Never throws.
GeocodeFn geocode_with(location::Geocoder& geocoder);

// The process-wide offline geocoder's answer for a position. Never throws.
GeocodeAnswer default_geocode(double lat, double lon);

struct PhotoExtractorOptions {
  GeocodeFn geocode = default_geocode;  // tests inject a stub
};

// Extractor for files of the "photo" handler. Stateless apart from its options; extract() may be
// called from several threads at once (each call decodes its own file).
class PhotoMetadataExtractor final : public BaseExtractor {
 public:
  explicit PhotoMetadataExtractor(PhotoExtractorOptions options = {});

  // Extracted with the keys found; skipped (IMAGE_TOO_LARGE, IMAGE_CORRUPT, IMAGE_UNSUPPORTED)
  // without decoding beyond the header when a limit trips; unsupported for HEIF without a
  // decoder; failed ("OSError") when the file cannot be opened or read, or is no longer a regular
  // file (a pipe or device never reaches a decoder). Unless OCR reads the image at full size, the
  // pixels are decoded reduced (shrink-on-load, or streamed through a box shrink) to no less than
  // twice the thumbnail size. Writes <thumbnail_dir>/<file id>.jpg when the settings name a
  // thumbnail folder. Never throws.
  models::ExtractResult extract(const models::HashedRecord& rec,
                                const models::ScanConfig* config = nullptr) const override;

 private:
  PhotoExtractorOptions options_;
};

using imaging::DecodeFootprint;
using imaging::estimated_decode_bytes;
using imaging::is_lossless_webp;

// True when the image library decodes HEIF/HEIC in this process; fixed at first use.
bool heif_decoder_available();

// {"gps_lat", "gps_lon"[, "gps_altitude"]} from the file's EXIF without decoding pixels, or
// nothing when no complete position can be read. Opens the file read-only. Never throws.
std::optional<Row> read_gps_metadata(const fs::path& path);

// The width and height declared on the root <svg> tag of an SVG head, in whole pixels (plain
// numbers or "px"); nothing for percentages, other units, a view box alone or values below 1.
std::optional<std::pair<int, int>> svg_declared_size(std::string_view head);

// True when the first 12 bytes carry an "ftyp" box with a HEIF brand; false as well when the path
// is not a regular file or cannot be read. Never throws.
bool is_heif_content(const fs::path& path);
bool is_heif_content(const util::FileDescriptor& file);

}  // namespace lumatrove::extractors
