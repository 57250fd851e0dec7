// EXIF orientation: reading it from headers and decoded images, and applying it exactly once. The
// functions are in the imaging module (and the modules above it); the program reaches
// ensure_heif_opener() and effective_orientation() through imaging/imaging_libraries.h.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <vips/vips8>

#include "lumatrove/util/json_fwd.h"

namespace lumatrove::imaging {

namespace fs = std::filesystem;

inline constexpr int kOrientationTag = 274;
// Values that need a transpose, and those among them that turn by 90 degrees (sides swap).
inline constexpr std::array<int, 7> kNontrivialOrientations = {2, 3, 4, 5, 6, 7, 8};
inline constexpr std::array<int, 4> kDimensionSwappingOrientations = {5, 6, 7, 8};
// Registry format keys whose files can carry an orientation.
inline constexpr std::array<const char*, 5> kExifCapableFormatKeys = {"png", "heic", "jpeg", "tiff",
                                                                      "webp"};

using Size = std::pair<int, int>;  // width, height

// Header-read orientation facts of one source file.
struct EffectiveOrientation {
  bool readable = false;               // the installed decoders can open the file
  std::optional<int> file_tag{};       // the header's orientation, normalised (diagnostics)
  std::optional<int> effective{};      // what remains to apply after decoding
  std::optional<Size> display_size{};  // the size the decoder exposes on opening

  // True when `effective` is 2 to 8.
  bool needs_transpose() const;
  // The display width and height; absent when the size is unknown.
  std::optional<Size> display_dimensions() const;
};

// An image after apply_orientation: the image to continue with, the orientation found, and
// whether a transposed copy was made.
struct OrientedImage {
  vips::VImage image;
  std::optional<int> orientation;
  bool applied = false;
};

// A whole number (or text holding one) in 1..8; nothing for anything else. Never throws.
std::optional<int> normalize_orientation_value(const Json& raw);

// The normalised orientation the decoder exposes for `image`'s pixels, or nothing. A decoder that
// already turned the pixels (HEIF) exposes none; an EXIF block whose stored tag is outside 1..8
// gives none, although the decoder exposes 1 for it. Never throws.
std::optional<int> orientation_of(const vips::VImage& image);

// The image in display orientation. Orientation absent or 1: the same image, applied false and no
// pixel copy. 2..8: the library's EXIF transpose, with the orientation tag removed, applied true;
// when the transpose fails the image comes back unturned with applied false. Never throws.
OrientedImage apply_orientation(const vips::VImage& image);

// True when HEIF/HEIC decoding is available in the image library. Never throws; thread-safe.
bool ensure_heif_opener();

// True when the installed decoder of `format` (upper-cased; only "TIFF" is probed) turns pixels by
// the orientation while decoding. The probe's answer is cached per process. Never throws.
bool decoder_normalizes(std::optional<std::string_view> format);

// Orientation facts from a header-only read through util::open_regular_file; never decodes pixels
// or changes the file. A stored tag outside 1..8 counts as none. A file the decoders cannot open
// (or that is not a regular file) is not readable. Never throws.
EffectiveOrientation effective_orientation(const fs::path& path);

// (orientation, readable) from a header-only read; (nothing, false) on any error. Never throws.
std::pair<std::optional<int>, bool> read_orientation(const fs::path& path);

// The display size of a stored width and height: swapped for orientations 5..8, else unchanged.
Size display_dimensions(int width, int height, const Json& orientation);

// The label of an orientation value ("Rotated 90° clockwise" for 6), or nothing when it does not
// normalise.
std::optional<std::string> orientation_label(const Json& value);

}  // namespace lumatrove::imaging
