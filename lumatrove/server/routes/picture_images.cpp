/*
 * Turns originals, rendered PDF pages and icon bytes into JPEG answers or RGBA PNG bytes with
 * libvips. A picture is opened with one named loader, measured, reopened at a reduced scale where
 * that helps, turned upright, then fitted and encoded; a PDF page comes from a child process and
 * joins at the fitting step. libvips decodes lazily, so a damaged file may fail only while the
 * result is being written, which is why the encoding sits inside the same try blocks as the
 * opening. The library collects its error text in a shared buffer, so the methods clear or take it
 * around their work.
 */
#include "lumatrove/server/routes/picture_images.h"

#include <algorithm>
#include <cstdint>

#include <vips/vips8>

#include "lumatrove/imaging/image_library.h"
#include "lumatrove/imaging/orientation.h"
#include "lumatrove/preview/pdf_page_engine.h"
#include "lumatrove/preview/worker_program.h"
#include "lumatrove/server/routes/pictures.h"
#include "lumatrove/util/errors.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/logging_setup.h"
#include "lumatrove/util/text.h"

namespace lumatrove::server {
namespace fs = std::filesystem;

namespace {

const logging::Logger& log() {
  static const logging::Logger logger = logging::get_logger("server.pictures");
  return logger;
}

// RGB (or grey) scaled down to fit `edge` x `edge` with Lanczos, as JPEG quality 85, optimised.
std::string encode_fitted_jpeg(vips::VImage image, int edge) {
  // Grey, with or without alpha, stays a one-band JPEG. Anything else not already sRGB, such as
  // CMYK or 16-bit grey, is converted before the bands are counted.
  const bool grey = image.bands() <= 2 && image.interpretation() == VIPS_INTERPRETATION_B_W;
  if (!grey && image.interpretation() != VIPS_INTERPRETATION_sRGB) {
    image = image.colourspace(VIPS_INTERPRETATION_sRGB);
  }
  if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
  const int keep = grey ? 1 : 3;
  // JPEG has no alpha: RGBA keeps bands 0 to 2 and grey with alpha keeps band 0. Nothing is
  // blended against a background.
  if (image.bands() > keep) image = image.extract_band(0, vips::VImage::option()->set("n", keep));
  // The tighter side decides: 4000 x 3000 at edge 1400 gives min(0.35, 0.467) = 0.35, so 1400 x
  // 1050. A scale of 1 or more leaves the size alone, so small pictures are not enlarged.
  const double scale = std::min(static_cast<double>(edge) / image.width(),
                                static_cast<double>(edge) / image.height());
  if (scale < 1.0) {
    image = image.resize(scale, vips::VImage::option()->set("kernel", VIPS_KERNEL_LANCZOS3));
  }
  void* buffer = nullptr;
  size_t size = 0;
  // Stripping drops the orientation tag too, so the pixels must already be upright here. The
  // library allocates the buffer, hence the copy and g_free.
  image.write_to_buffer(
      ".jpg", &buffer, &size,
      vips::VImage::option()->set("Q", 85)->set("optimize_coding", true)->set("strip", true));
  std::string bytes(static_cast<const char*>(buffer), size);
  g_free(buffer);
  return bytes;
}

Response jpeg_answer(std::string bytes) {
  Response answer;
  answer.content_type = "image/jpeg";
  answer.body = std::move(bytes);
  answer.headers.emplace_back("Cache-Control", "private, max-age=300");
  return answer;
}

// The largest JPEG shrink-on-load factor that still leaves both sides at least `edge`.
int jpeg_shrink_for(int width, int height, int edge) {
  // For 6000 x 4000 at edge 1400, 8 gives 750 x 500 and 4 gives 1500 x 1000, both too small on a
  // side, so 2 is chosen (3000 x 2000) and the Lanczos resize does the rest.
  for (int factor : {8, 4, 2}) {
    if (width / factor >= edge && height / factor >= edge) return factor;
  }
  return 1;
}

class VipsPictureImages final : public PictureImages {
 public:
  Response large_image(const fs::path& path, const std::string& loader, int edge) const override;
  Response large_pdf_page(const fs::path& path, int edge) const override;
  std::string fitted_rgba_png(const std::string& picture, int edge) const override;
};

}  // namespace

const PictureImages& vips_picture_images() {
  static const VipsPictureImages images;
  return images;
}

Response VipsPictureImages::large_image(const fs::path& path, const std::string& loader,
                                        int edge) const {
  if (!imaging::ensure_image_library()) {
    throw HttpError(500, "Image library unavailable: libvips could not be started");
  }
  if (loader.starts_with("heifload")) imaging::ensure_heif_opener();
  try {
    // Error text is appended to the buffer, so a leftover from earlier work would show up in this
    // request's reason.
    imaging::clear_image_error();
    vips::VImage image = imaging::open_image_with(path, loader);
    const std::int64_t width = image.width();
    const std::int64_t height = image.height();
    if (width <= 0 || height <= 0) throw std::runtime_error("degenerate image size");
    // Checked on the header's dimensions, before the pixels are decoded. The 64-bit product cannot
    // overflow; 12000 x 10000 is exactly the budget and still passes.
    if (width * height > kLargePreviewMaxPixels) {
      throw std::runtime_error("image exceeds the large-preview pixel budget");
    }
    // A reduced-scale decode where the loader offers one; otherwise the full decode stands.
    if (loader.starts_with("jpegload")) {
      if (const int shrink =
              jpeg_shrink_for(static_cast<int>(width), static_cast<int>(height), edge);
          shrink > 1) {
        try {
          // If this throws, the assignment does not happen and `image` is still the full-size one
          // opened above.
          image = imaging::open_image_with(path, loader,
                                           vips::VImage::option()->set("shrink", shrink));
        } catch (const vips::VError&) {
          util::log_swallowed_failure(log(), "large preview: reduced-scale decode",
                                      "full decode used", logging::Level::DEBUG);
          imaging::clear_image_error();
        }
      }
    }
    // Turning after the shrink is fine for quarter turns as well, because both the shrink test and
    // the fit use a square box.
    const imaging::OrientedImage oriented = imaging::apply_orientation(image);
    return jpeg_answer(encode_fitted_jpeg(oriented.image, edge));
  } catch (const vips::VError& e) {
    std::string text = util::trim(e.what());
    if (text.empty()) text = imaging::take_image_error();
    imaging::clear_image_error();
    throw HttpError(404, "Preview unavailable: " + text);
  } catch (const std::exception& e) {
    throw HttpError(404, std::string("Preview unavailable: ") + e.what());
  }
}

Response VipsPictureImages::large_pdf_page(const fs::path& path, int edge) const {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  // A size that cannot be read counts as 0 and is refused together with empty files.
  const std::int64_t bytes = ec ? 0 : static_cast<std::int64_t>(size);
  if (bytes <= 0 || bytes > preview::kPdfMaxSourceBytes) {
    return error_response(404, "Preview unavailable: PDF size out of bounds");
  }
  // In a child process killed at the time-out: a page that keeps poppler busy for minutes must
  // not leave anything running behind the answer.
  preview::RenderAnswer rendered = preview::render_with_timeout(path, edge, kLargePdfTimeoutSeconds,
                                                                preview::find_worker_executable());
  if (rendered.error || !rendered.image) {
    return error_response(404, "Preview unavailable: the PDF's first page could not be rendered");
  }
  try {
    return jpeg_answer(encode_fitted_jpeg(*rendered.image, edge));
  } catch (const std::exception& e) {
    imaging::clear_image_error();
    throw HttpError(404, std::string("Preview unavailable: ") + util::trim(e.what()));
  }
}

std::string VipsPictureImages::fitted_rgba_png(const std::string& picture, int edge) const {
  imaging::clear_image_error();
  try {
    // The library picks the loader from the bytes themselves. It reads `picture` in place without
    // copying, so that string must stay alive until the PNG is written.
    vips::VImage image = vips::VImage::new_from_buffer(picture.data(), picture.size(), "");
    image = image.colourspace(VIPS_INTERPRETATION_sRGB);
    // An opaque alpha band is added so that the PNG has one even when the source had none.
    if (!image.has_alpha()) image = image.bandjoin_const({255});
    // One side over the edge is enough: 800 x 400 at edge 256 becomes 256 x 128.
    if (image.width() > edge || image.height() > edge) {
      image = image.thumbnail_image(
          edge, vips::VImage::option()->set("height", edge)->set("size", VIPS_SIZE_DOWN));
    }
    void* buffer = nullptr;
    std::size_t size = 0;
    image.write_to_buffer(".png", &buffer, &size);
    std::string png(static_cast<const char*>(buffer), size);
    g_free(buffer);
    return png;
  } catch (const vips::VError& e) {
    const std::string detail = imaging::take_image_error();
    throw ValueError(detail.empty() ? std::string(e.what()) : detail);
  }
}

}  // namespace lumatrove::server
