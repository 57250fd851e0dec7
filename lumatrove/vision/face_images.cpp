// Pictures read and resized for the face networks, with the image library.
#include "lumatrove/vision/face_images.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include <vips/vips8>

#include "lumatrove/imaging/image_library.h"
#include "lumatrove/imaging/orientation.h"
#include "lumatrove/util/errors.h"

namespace lumatrove::vision {

namespace {

// Moves pictures between libvips and the plain RgbImage buffer. Decoding opens a file, turns it
// upright and converts it to 8-bit RGB; resizing wraps an existing buffer as a vips image. Both
// end in pixels_of, which runs the pipeline and copies the result out, and both turn a vips error
// into a RuntimeError.
RgbImage pixels_of(const vips::VImage& image) {
  RgbImage out;
  out.width = image.width();
  out.height = image.height();
  std::size_t bytes = 0;
  void* raw = image.write_to_memory(&bytes);
  // libvips allocates the buffer with GLib, so g_free must release it; taking ownership here also
  // covers the throw below.
  std::unique_ptr<void, decltype(&g_free)> owned(raw, g_free);
  const std::size_t expected = static_cast<std::size_t>(out.width) * out.height * 3;
  if (bytes < expected) throw RuntimeError("the decoded image is shorter than its size");
  const auto* data = static_cast<const std::uint8_t*>(raw);
  out.pixels.assign(data, data + expected);
  return out;
}

}  // namespace

RgbImage decode_rgb_image(const std::filesystem::path& path) {
  if (!imaging::ensure_image_library()) throw RuntimeError("the image library is unavailable");
  // Drops messages left by earlier operations, so that the reason taken below belongs to this
  // picture.
  imaging::clear_image_error();
  try {
    const vips::VImage opened = imaging::open_image(path);
    // libvips computes lazily: many decoding errors appear only when pixels_of writes the pixels,
    // so that call must stay inside the try.
    return pixels_of(imaging::to_rgb8(imaging::apply_orientation(opened).image));
  } catch (const std::system_error& e) {
    throw OsError("cannot open the image: " + std::string(e.what()));
  } catch (const vips::VError& e) {
    std::string reason = imaging::take_image_error();
    if (reason.empty()) reason = e.what();
    throw RuntimeError("cannot decode the image: " + reason);
  }
}

RgbImage resize_rgb_image(const RgbImage& image, int width, int height) {
  if (!imaging::ensure_image_library()) throw RuntimeError("the image library is unavailable");
  try {
    // The vips image borrows the pixel buffer without copying it; this holds because pixels_of
    // finishes before the function returns.
    const vips::VImage source = vips::VImage::new_from_memory(
        const_cast<std::uint8_t*>(image.pixels.data()), image.pixels.size(), image.width,
        image.height, 3, VIPS_FORMAT_UCHAR);
    // Each axis has its own factor: 1000 x 500 to 250 x 250 gives 0.25 across and 0.5 down.
    return pixels_of(source.resize(static_cast<double>(width) / image.width,
                                   vips::VImage::option()
                                       ->set("vscale", static_cast<double>(height) / image.height)
                                       ->set("kernel", VIPS_KERNEL_LINEAR)));
  } catch (const vips::VError& e) {
    std::string reason = imaging::take_image_error();
    if (reason.empty()) reason = e.what();
    throw RuntimeError("cannot resize the image for detection: " + reason);
  }
}

}  // namespace lumatrove::vision
