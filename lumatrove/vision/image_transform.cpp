// The evaluation image transform.
#include "lumatrove/vision/image_transform.h"

#include <algorithm>
#include <string_view>
#include <system_error>

#include <vips/vips8>

#include "lumatrove/imaging/image_library.h"
#include "lumatrove/imaging/orientation.h"
#include "lumatrove/util/errors.h"
#include "lumatrove/util/fs.h"
#include "lumatrove/util/unicode.h"

namespace lumatrove::vision {

namespace {

// Turns an image file into the normalised, channel-major floats the model takes.
// prepare_image_file checks for a decoder, opens the file to learn its format and size, and opens
// it again at a reduced scale when jpeg_shrink_factor allows one. prepare_image then orients,
// resizes, crops and normalises. libvips gathers failure text in a shared buffer, so it is cleared
// before the work and read when decoding fails.
std::string lower_extension(const fs::path& path) {
  const std::string text = path.string();
  const std::size_t dot = text.rfind('.');
  if (dot == std::string::npos) return {};
  return util::to_lower_ascii(text.substr(dot));
}

// The JPEG decoder's shrink-on-load factor (1, 2, 4 or 8) for an image whose shortest side is
// resized to `size`: the largest that keeps that side at least twice `size`, so the bicubic
// resize still has the detail of a full decode to work from. 1 for every other format.
int jpeg_shrink_factor(const vips::VImage& header, int size) {
  const char* loader = nullptr;
  if (vips_image_get_string(header.get_image(), "vips-loader", &loader) != 0 || !loader) {
    // The failed lookup leaves its text in libvips's error buffer, where a later decode failure
    // would report it as its own.
    imaging::clear_image_error();
    return 1;
  }
  if (!std::string_view(loader).starts_with("jpegload")) return 1;
  const long long short_side = std::min(header.width(), header.height());
  // For a 4000 x 3000 photo and size 224, 3000 / 2 = 1500 and 3000 / 4 = 750 reach 448 but 3000 /
  // 8 = 375 does not, so the factor is 4.
  int shrink = 1;
  while (shrink < 8 && short_side / (shrink * 2) >= 2LL * size) shrink *= 2;
  return shrink;
}

}  // namespace

PreparedImage prepare_image(const vips::VImage& decoded, int size) {
  imaging::OrientedImage oriented = imaging::apply_orientation(decoded);
  vips::VImage image = imaging::to_rgb8(oriented.image);
  const int width = image.width(), height = image.height();
  // The short side becomes `size`; the long side keeps the aspect, cut down to whole pixels.
  const bool wide = width >= height;
  const int short_side = wide ? height : width;
  const int long_side = wide ? width : height;
  // A 640 x 427 image at size 224 gives 224 * 640 / 427 = 335; the product is taken in 64 bits so
  // that a long side cannot overflow it.
  const int target_long =
      std::max(size, static_cast<int>(static_cast<long long>(size) * long_side / short_side));
  const int target_w = wide ? target_long : size;
  const int target_h = wide ? size : target_long;
  image = image.resize(static_cast<double>(target_w) / width,
                       vips::VImage::option()
                           ->set("vscale", static_cast<double>(target_h) / height)
                           ->set("kernel", VIPS_KERNEL_CUBIC));
  // extract_area fails on an area outside the image, so a side left short by rounding is filled
  // out with its edge pixels.
  if (image.width() < size || image.height() < size) {
    image = image.embed(0, 0, std::max(size, image.width()), std::max(size, image.height()),
                        vips::VImage::option()->set("extend", VIPS_EXTEND_COPY));
  }
  // An odd surplus takes the extra pixel from the left: 335 - 224 = 111 gives (111 + 1) / 2 = 56
  // cut there and 55 on the right.
  const int left = (image.width() - size + 1) / 2;
  const int top = (image.height() - size + 1) / 2;
  image = image.extract_area(left, top, size, size);
  std::size_t bytes = 0;
  // libvips works lazily, so the resize and crop run here and a damaged file may first fail here.
  // The returned buffer has to be released with g_free.
  void* raw = image.write_to_memory(&bytes);
  std::unique_ptr<void, decltype(&g_free)> pixels(raw, g_free);
  const auto* data = static_cast<const unsigned char*>(raw);
  const std::size_t plane = static_cast<std::size_t>(size) * size;
  if (bytes < plane * 3) throw RuntimeError("the decoded image is shorter than its size");
  PreparedImage out(plane * 3);
  for (std::size_t i = 0; i < plane; ++i) {
    for (std::size_t c = 0; c < 3; ++c) {
      // Interleaved bytes become planes: at size 224, the green of pixel 1 is read from data[4]
      // and stored at out[50177].
      out[c * plane + i] = (data[i * 3 + c] / 255.0f - kClipMean[c]) / kClipStd[c];
    }
  }
  return out;
}

PreparedImage prepare_image_file(const fs::path& path, const TransformOptions& options) {
  const std::string ext = lower_extension(path);
  if (ext == ".heic" || ext == ".heif") {
    const bool heif =
        options.heif_available ? options.heif_available() : imaging::ensure_heif_opener();
    if (!heif) {
      throw RuntimeError("A HEIF decoder (libheif) is needed to read HEIC/HEIF files: " +
                         path.string());
    }
  }
  if (!imaging::ensure_image_library()) {
    throw RuntimeError("Image decode failed: " + path.string() +
                       ": the image library is unavailable");
  }
  try {
    imaging::clear_image_error();
    // One descriptor serves both opens, so they read the same file even if the path is replaced in
    // between.
    const util::FileDescriptor file = util::open_regular_file(path);
    vips::VImage image = imaging::open_image(file);
    if (const int shrink = jpeg_shrink_factor(image, options.image_size); shrink > 1) {
      image = imaging::open_image(file, vips::VImage::option()->set("shrink", shrink));
    }
    return prepare_image(image, options.image_size);
  } catch (const std::system_error& e) {
    throw OsError("Cannot open image: " + path.string() + ": " + e.what());
  } catch (const vips::VError& e) {
    std::string reason = imaging::take_image_error();
    if (reason.empty()) reason = e.what();
    throw RuntimeError("Image decode failed: " + path.string() + ": " + reason);
  } catch (const Error& e) {
    throw RuntimeError("Image decode failed: " + path.string() + ": " + e.what());
  }
}

}  // namespace lumatrove::vision
