// An EXIF block as a photo carries it (with or without "Exif\0\0"), read by the adapter over
// exiv2. Never throws; every text it keeps is clean.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lumatrove/imaging/exif.h"

namespace {

void check_clean(const std::optional<std::string>& text) {
  if (text && lumatrove::imaging::exif::clean_text(*text) != *text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace exif = lumatrove::imaging::exif;
  const std::string_view block(reinterpret_cast<const char*>(data), size);
  const exif::ExifTags tags = exif::parse_exif_block(block);
  check_clean(tags.make);
  check_clean(tags.model);
  check_clean(tags.description);
  (void)exif::has_invalid_orientation(tags);
  (void)exif::clean_text(block);
  return 0;
}
