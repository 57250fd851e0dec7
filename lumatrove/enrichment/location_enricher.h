// The "location" enricher: re-reads EXIF GPS for images without coordinates and resolves place
// names offline.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <optional>

#include "lumatrove/enrichment/enricher.h"
#include "lumatrove/util/json_fwd.h"

namespace lumatrove::location {
class Geocoder;
}

namespace lumatrove::enrichment {

// The extensions whose EXIF may carry GPS (".png" is not among them).
inline constexpr std::array<const char*, 7> kLocationImageExts = {".jpg",  ".jpeg", ".tif", ".tiff",
                                                                  ".heic", ".heif", ".webp"};

class LocationEnricher final : public Enricher {
 public:
  // With `force`, GPS is read again for files that have coordinates and files with a resolved
  // place are processed again. `geocoder` (not owned; the process-wide one when null) resolves
  // places.
  explicit LocationEnricher(bool force = false, location::Geocoder* geocoder = nullptr);

  std::string name() const override { return "location"; }
  std::string describe() const override;
  // Whether the extension, lower-cased, is one of kLocationImageExts.
  bool is_eligible(const FileRow& row) const override;
  // Writes only the GPS and place columns of file_metadata (and the full-text row when the place
  // text is new), without committing. Never throws.
  EnrichmentOutcome process_file(db::Connection& conn, const FileRow& row) override;

 private:
  std::optional<Row> resolve(double lat, double lon) const;

  bool force_;
  location::Geocoder* geocoder_;
};

}  // namespace lumatrove::enrichment
