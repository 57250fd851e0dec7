// Raster image previews: header limits, reduced decode, orientation, JPEG, validate, promote.
#include "lumatrove/preview/raster_engine.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

#include "lumatrove/util/errors.h"
#include "lumatrove/imaging/image_library.h"
#include "lumatrove/imaging/orientation.h"
#include "lumatrove/util/fs.h"
#include "lumatrove/util/number_format.h"
#include "lumatrove/util/quote.h"

namespace lumatrove::preview {

namespace {

// Reduced decodes keep the longest side at least twice the preview's, so Lanczos has detail left.
int reduction_for(std::int64_t width, std::int64_t height) {
  // With a 160 px preview the divisor is 320: a 6000x4000 photo gives 6000 / 320 = 18, and
  // anything under 640 px gives 1, no reduction. Rounding down is what keeps the result from
  // falling below twice the preview's size.
  const std::int64_t longest = std::max(width, height);
  return static_cast<int>(std::max<std::int64_t>(1, longest / (2 * kPreviewMaxPx)));
}

// Each open gets a fresh option set, because libvips frees the set along with the call that uses
// it. Sequential access streams the rows once from top to bottom, so whoever needs the pixels
// again must first copy them to memory, as decode does.
vips::VOption* load_options() {
  // Broken or truncated pixel data must fail rather than decode to grey.
  return vips::VImage::option()
      ->set("access", VIPS_ACCESS_SEQUENTIAL)
      ->set("fail_on", VIPS_FAIL_ON_ERROR);
}

// An image without the field gives an empty name, which matches none of the loader prefixes and so
// takes the general path: no extra decoder memory, and a box shrink.
std::string loader_of(const vips::VImage& image) {
  const char* name = nullptr;
  if (vips_image_get_string(image.get_image(), "vips-loader", &name) == 0 && name) return name;
  return {};
}

// The reason the header refuses a decode, or nothing.
std::optional<std::string> over_limits(const vips::VImage& header, const std::string& loader,
                                       const util::FileDescriptor& file,
                                       const RasterEngineOptions& options) {
  imaging::DecodeFootprint footprint;
  footprint.width = header.width();
  footprint.height = header.height();
  footprint.bands = header.bands();
  footprint.bytes_per_sample = static_cast<int>(vips_format_sizeof(header.format()));
  int interlaced = 0;
  // The type is asked for first because reading a missing field is an error in libvips. A
  // progressive JPEG makes the decoder hold the coefficients of the whole picture, two bytes per
  // sample, so three bands add 6 bytes per pixel.
  if (loader.starts_with("jpegload") &&
      vips_image_get_typeof(header.get_image(), "interlaced") != 0 &&
      vips_image_get_int(header.get_image(), "interlaced", &interlaced) == 0 && interlaced) {
    footprint.decoder_bytes_per_pixel = 2 * header.bands();
  } else if (loader.starts_with("webpload") && imaging::is_lossless_webp(file)) {
    footprint.decoder_bytes_per_pixel = 4;
  }
  // The lookups above can leave text in the libvips error buffer, which would otherwise turn up in
  // the message of a later failure.
  imaging::clear_image_error();
  const std::int64_t pixels = footprint.width * footprint.height;
  const std::string dims = std::to_string(footprint.width) + "x" + std::to_string(footprint.height);
  // The first limit passed gives the message; a value equal to its limit is accepted.
  if (pixels > options.max_pixels) {
    return "image exceeds safe pixel limit (" + util::thousands(pixels) + " px > " +
           util::thousands(options.max_pixels) + " limit)";
  }
  // Catches long thin images that the pixel limit lets through: 100000x10 is just one million
  // pixels.
  if (footprint.width > options.max_dimension || footprint.height > options.max_dimension) {
    return "image exceeds safe dimension limit (" + dims + " > " +
           std::to_string(options.max_dimension) + " max)";
  }
  const std::int64_t memory = imaging::estimated_decode_bytes(footprint);
  if (memory > options.max_memory_bytes) {
    return "image exceeds safe memory limit (estimated " + util::thousands(memory) + " bytes > " +
           util::thousands(options.max_memory_bytes) + " limit)";
  }
  return std::nullopt;
}

// A refusal travels as a value, not an exception, so the caller can word it without the library's
// error prefix; the image is then empty.
struct Decoded {
  vips::VImage image;
  std::optional<std::string> refusal;  // a header limit tripped
};

// The file is opened as an image twice over one descriptor: first for the header, which picks the
// limits and the reduction, then with the load options that follow from it. Sharing the descriptor
// means that a path replaced in between cannot swap in a file whose header was not checked.
Decoded decode(const fs::path& source, const RasterEngineOptions& options) {
  const util::FileDescriptor file = util::open_regular_file(source);
  const vips::VImage header = imaging::open_image(file, load_options());
  const std::string loader = loader_of(header);
  // ImageMagick's loaders parse formats nobody vetted; never let them near a scanned file.
  if (loader.starts_with("magick")) {
    // The text goes into the libvips error buffer because generate_preview builds its message from
    // there.
    vips_error("lumatrove", "no trusted decoder for this image format");
    throw vips::VError();
  }
  if (auto refusal = over_limits(header, loader, file, options)) return {{}, refusal};
  const int reduction = reduction_for(header.width(), header.height());
  vips::VOption* load = load_options();
  const bool jpeg = loader.starts_with("jpegload");
  const bool webp = loader.starts_with("webpload");
  if (jpeg) {
    // The JPEG decoder can shrink by 2, 4 or 8 while decoding, so the largest such power within
    // the reduction is taken: 18 gives 8, 5 gives 4, 3 gives 2.
    int shrink = 1;
    while (shrink * 2 <= std::min(reduction, 8)) shrink *= 2;
    if (shrink > 1) load->set("shrink", shrink);
  } else if (webp && reduction > 1) {
    // WebP takes any fraction, so the whole reduction is done in the decoder: 18 becomes a scale
    // of about 0.056.
    load->set("scale", 1.0 / reduction);
  }
  // The limits above already vetted the size libheif's own guard would refuse.
  if (loader.starts_with("heifload")) load->set("unlimited", true);
  vips::VImage opened = imaging::open_image(file, load);
  // Each factor is capped at its own side so a thin image keeps at least one pixel: 6400x10 has a
  // reduction of 20, but shrinks by 20 across and 10 down, to 320x1.
  if (!jpeg && !webp && reduction > 1) {
    opened =
        opened.shrink(std::min(reduction, opened.width()), std::min(reduction, opened.height()));
  }
  // Runs the lazy pipeline now, so broken pixel data throws here and is reported as a decode
  // failure, and orientation can read the pixels in any order.
  vips::VImage decoded = opened.copy_memory();
  imaging::OrientedImage oriented = imaging::apply_orientation(decoded);
  // A transposed copy is already the working copy; otherwise the decoded buffer is private to
  // this attempt and serves as one.
  return {oriented.image, std::nullopt};
}

}  // namespace

GenerationResult generate_preview(const fs::path& source_path, std::int64_t file_id,
                                  const fs::path& preview_dir, const RasterEngineOptions& options) {
  try {
    const fs::path target = preview_path_for(preview_dir, file_id);
    // Checked before any folder is created, so a refused target leaves nothing behind on disk.
    if (!target_dir_allowed(target.parent_path(), preview_dir)) {
      return GenerationResult::failure(kCategoryWrite, kOutsideCacheMessage);
    }
    std::error_code ec;
    util::create_private_directories(preview_dir, ec);
    if (ec) {
      return GenerationResult::failure(kCategoryWrite,
                                       "cannot create preview directory: " + ec.message());
    }
    if (!imaging::ensure_image_library()) {
      return GenerationResult::failure(kCategoryDecode,
                                       "the image library is not installed: " + imaging::take_image_error());
    }
    if (options.plugin == "libheif" && !imaging::ensure_heif_opener()) {
      return GenerationResult::failure(
          kCategoryDecode,
          "HEIC preview needs the HEIF decoder: the image library has no HEIF "
          "loader");
    }

    vips::VImage image;
    // Drops text left by earlier library calls, so that the messages below tell of this decode.
    imaging::clear_image_error();
    try {
      Decoded decoded = decode(source_path, options);
      if (decoded.refusal) {
        return GenerationResult::failure(kCategoryDecode,
                                         "cannot decode image: " + *decoded.refusal);
      }
      image = decoded.image;
    } catch (const std::system_error& e) {
      return GenerationResult::failure(
          kCategoryDecode,
          "cannot decode image: " + util::os_error_text(e.code().value(), source_path.string()));
    } catch (const vips::VError&) {
      // VError is itself a std::exception: without this handler the outer one would file a bad
      // image under the unknown category.
      return GenerationResult::failure(kCategoryDecode,
                                       "cannot decode image: VError: " + imaging::take_image_error());
    }

    // Stands outside the inner try, so an exception thrown while writing is not mistaken for a
    // decode failure.
    return write_jpeg_preview(std::move(image), preview_dir, ".lt-preview-", file_id, target);
  } catch (const std::exception& e) {
    return GenerationResult::failure(kCategoryUnknown, error_kind_name(e) + ": " + e.what());
  } catch (...) {
    return GenerationResult::failure(kCategoryUnknown, "unknown failure");
  }
}

}  // namespace lumatrove::preview
