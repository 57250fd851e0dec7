// The preview engines' shared image steps over libvips: decoding a generated file to check it,
// and writing the preview JPEG.
#include <algorithm>
#include <string>
#include <variant>

#include "lumatrove/imaging/image_library.h"
#include "lumatrove/imaging/orientation.h"
#include "lumatrove/preview/engine.h"
#include "lumatrove/util/errors.h"

namespace lumatrove::preview {

// Gives back either the facts of the image or one finished message. The file checks come first, so
// a missing or empty file is reported without starting the image library. `noun` shapes most
// messages ("generated preview is empty"), while `subject` appears only when the library cannot
// start.
std::variant<GeneratedImage, std::string> inspect_generated_image(const fs::path& path,
                                                                  std::string_view noun,
                                                                  std::string_view subject) {
  const std::string what = "generated " + std::string(noun);
  std::error_code ec;
  const bool exists = fs::exists(path, ec);
  if (ec) return "cannot stat " + what + ": " + ec.message();
  if (!exists) return what + " does not exist";
  const auto size = fs::file_size(path, ec);
  if (ec) return "cannot stat " + what + ": " + ec.message();
  if (size == 0) return what + " is empty";
  if (!imaging::ensure_image_library()) {
    return "the image library is not available to validate " + std::string(subject);
  }
  GeneratedImage image;
  imaging::clear_image_error();
  try {
    {
      // Opening reads only the header, so the average is taken to push the pixels through the
      // decoder. VIPS_FAIL_ON_WARNING makes a truncated file throw instead of giving a partly
      // filled picture.
      vips::VImage check = imaging::open_image(path, vips::VImage::option()
                                                         ->set("fail_on", VIPS_FAIL_ON_WARNING)
                                                         ->set("access", VIPS_ACCESS_SEQUENTIAL));
      (void)check.avg();  // decodes every pixel
    }
    vips::VImage header = imaging::open_image(path);
    image.width = header.width();
    image.height = header.height();
    const char* loader = nullptr;
    if (vips_image_get_string(header.get_image(), "vips-loader", &loader) == 0 && loader) {
      image.format = imaging::format_name_of_loader(loader);
    }
    image.orientation = imaging::orientation_of(header);
  } catch (const vips::VError&) {
    return what + " does not decode: VError: " + imaging::take_image_error();
  } catch (const std::exception& e) {
    return what + " does not decode: " + error_kind_name(e) + ": " + e.what();
  }
  return image;
}

std::pair<bool, std::string> validate_preview_file(const fs::path& path) noexcept {
  try {
    auto inspected = inspect_generated_image(path, "preview", "the generated preview");
    if (auto* message = std::get_if<std::string>(&inspected)) return {false, std::move(*message)};
    const auto& [width, height, format, orientation] = std::get<GeneratedImage>(inspected);
    // An absent tag and orientation 1 both mean upright and pass. A value such as 6 asks the
    // viewer to turn the picture, so it is refused even though the pixels decode.
    if (orientation && *orientation >= 2 && *orientation <= 8) {
      return {false, "generated preview carries EXIF orientation " + std::to_string(*orientation) +
                         "; derived previews must be orientation-normalized"};
    }
    if (format != "JPEG") {
      return {false, "generated preview is " + (format.empty() ? std::string("unknown") : format) +
                         ", expected JPEG"};
    }
    if (width <= 0 || height <= 0) return {false, "generated preview has no dimensions"};
    // A side of exactly kPreviewMaxPx passes, which matches save_preview_jpeg, where only a longer
    // side is shrunk.
    if (width > kPreviewMaxPx || height > kPreviewMaxPx) {
      return {false, "generated preview exceeds the " + std::to_string(kPreviewMaxPx) +
                         " px contract (" + std::to_string(width) + "x" + std::to_string(height) +
                         ")"};
    }
    return {true, ""};
  } catch (...) {
    return {false, "generated preview does not decode: InternalError: unknown failure"};
  }
}

void save_preview_jpeg(const vips::VImage& image, const fs::path& path) {
  vips::VImage work = image;
  const VipsInterpretation kind = work.interpretation();
  const bool grey = kind == VIPS_INTERPRETATION_B_W || kind == VIPS_INTERPRETATION_GREY16;
  const bool rgb = kind == VIPS_INTERPRETATION_sRGB || kind == VIPS_INTERPRETATION_RGB16;
  // Grey images keep their single band; CMYK, Lab and the like go to sRGB first, so the later
  // steps deal with grey or RGB alone.
  if (!grey && !rgb) work = work.colourspace(VIPS_INTERPRETATION_sRGB);
  // Alpha and 16-bit samples have no place in a JPEG.
  if (work.has_alpha()) work = work.flatten(vips::VImage::option()->set("background", 255.0));
  if (work.format() != VIPS_FORMAT_UCHAR) {
    // colourspace rescales 16-bit samples to 8 bits. A plain cast would clip instead: a mid-tone
    // of 32768 would become 255, not about 128. The cast below is left for images that are still
    // not 8-bit after this.
    work = work.colourspace(grey ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB);
    if (work.format() != VIPS_FORMAT_UCHAR) work = work.cast(VIPS_FORMAT_UCHAR);
  }
  const int longest = std::max(work.width(), work.height());
  if (longest > kPreviewMaxPx) {
    // With a limit of 1000, a 4000x3000 image gets scale 0.25 and ends as 1000x750. Smaller images
    // are never enlarged.
    const double scale = static_cast<double>(kPreviewMaxPx) / longest;
    work = work.resize(scale, vips::VImage::option()->set("kernel", VIPS_KERNEL_LANCZOS3));
  }
  // libvips works lazily, so the steps above are computed during this call and their errors
  // surface here. Stripping also removes the orientation tag, so the pixels passed in must already
  // be upright.
  work.jpegsave(path.c_str(), vips::VImage::option()
                                  ->set("Q", kPreviewJpegQuality)
                                  ->set("optimize_coding", true)
                                  ->set("strip", true));
}

// The image goes to a temporary file in preview_dir, is decoded again by validate_preview_file and
// only then handed to promote_temp for `target`. A failure before that point removes the temporary
// file and leaves `target` alone.
GenerationResult write_jpeg_preview(vips::VImage image, const fs::path& preview_dir,
                                    std::string_view temp_prefix, std::int64_t file_id,
                                    const fs::path& target) {
  fs::path temp;
  try {
    temp = create_temp_file(preview_dir, temp_prefix, file_id, ".jpg.tmp");
    save_preview_jpeg(image, temp);
    image = vips::VImage();
  } catch (const vips::VError&) {
    remove_quietly(temp);
    return GenerationResult::failure(
        kCategoryWrite, "cannot write preview: VError: " + imaging::take_image_error());
  } catch (const std::exception& e) {
    remove_quietly(temp);
    return GenerationResult::failure(
        kCategoryWrite, "cannot write preview: " + error_kind_name(e) + ": " + e.what());
  }
  if (auto [ok, message] = validate_preview_file(temp); !ok) {
    remove_quietly(temp);
    return GenerationResult::failure(kCategoryValidate, message);
  }
  return promote_temp(temp, target, "cannot promote preview");
}

}  // namespace lumatrove::preview
