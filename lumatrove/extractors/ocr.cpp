// tesseract runs through the process runner on a temporary PNG; PDF pages rendered by poppler.
#include "lumatrove/extractors/ocr.h"

#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <vector>

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>

#include "lumatrove/extractors/text_utils.h"
#include "lumatrove/imaging/image_library.h"
#include "lumatrove/imaging/orientation.h"
#include "lumatrove/system/tools.h"
#include "lumatrove/util/fs.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/logging_setup.h"
#include "lumatrove/util/process.h"
#include "lumatrove/util/text.h"

namespace lumatrove::extractors::ocr {

namespace {

const logging::Logger& log() {
  static const logging::Logger logger = logging::named_logger("lumatrove.extractors.ocr");
  return logger;
}

// A temporary file that is removed when it goes out of scope.
class TempImageFile {
 public:
  TempImageFile() {
    std::string templ = (fs::temp_directory_path() / "lt-ocr-XXXXXX.png").string();
    // The 4 is the length of ".png", the suffix after the X's, and must change with it. mkstemps
    // creates the file and writes the chosen name into `templ`; only the name is kept. If it
    // fails, path_ stays empty, which ocr_image checks.
    const int fd = mkstemps(templ.data(), 4);
    if (fd >= 0) {
      ::close(fd);
      path_ = templ;
    }
  }
  ~TempImageFile() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!path_.empty()) fs::remove(path_, ec);
  }
  // A copy would be a second owner removing the same file.
  TempImageFile(const TempImageFile&) = delete;
  TempImageFile& operator=(const TempImageFile&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// poppler reports damaged objects on standard error unless given somewhere else to.
void route_poppler_messages() {
  static std::once_flag once;
  std::call_once(once, [] {
    poppler::set_debug_error_function(
        [](const std::string& message, void*) { log().debug("poppler: " + util::trim(message)); },
        nullptr);
  });
}

}  // namespace

std::optional<std::string> ocr_image(const vips::VImage& image, std::int64_t max_pixels) {
  if (!image.get_image()) return std::nullopt;
  // Widening before the multiplication matters: 60000 x 60000 is 3,600,000,000, more than a 32-bit
  // int holds.
  const std::int64_t pixels = static_cast<std::int64_t>(image.width()) * image.height();
  if (pixels > max_pixels) return std::nullopt;
  const std::optional<fs::path> program = program_path();
  if (!program) return std::nullopt;
  // Must stay in scope until the run below has ended, because its destructor deletes the program's
  // input.
  TempImageFile temp;
  if (temp.path().empty()) return std::nullopt;
  // libvips appends to one error buffer, so old text is cleared to keep it out of this image's
  // message.
  imaging::clear_image_error();
  try {
    vips::VImage img = image;
    // Transparent areas are laid on white. The library's default background is black, on which
    // dark text would disappear.
    if (img.has_alpha()) img = img.flatten(vips::VImage::option()->set("background", 255.0));
    if (img.format() != VIPS_FORMAT_UCHAR) img = img.cast(VIPS_FORMAT_UCHAR);
    // PNG is lossless at every level, so low compression only trades file size for speed on a file
    // that is soon deleted.
    img.pngsave(temp.path().c_str(), vips::VImage::option()->set("compression", 1));
  } catch (const vips::VError&) {
    log().debug("OCR image could not be written: " + imaging::take_image_error());
    return std::nullopt;
  }
  util::RunOptions options;
  options.timeout_secs = kRecognitionTimeoutSecs;
  const util::RunResult run =
      util::run_process({program->string(), temp.path().string(), "stdout"}, options);
  if (!run.ok()) {
    log().debug("OCR run failed: " + (run.timed_out ? std::string("timed out") : run.error) +
                (run.exit_code ? " | exit=" + std::to_string(*run.exit_code) : ""));
    return std::nullopt;
  }
  std::string text = util::trim(util::sanitize_utf8(run.stdout_text));
  // A blank image and a failed run look the same to the caller; only the failure leaves a log
  // line.
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::string> ocr_image_file(const fs::path& path, std::int64_t max_pixels) {
  if (!imaging::ensure_image_library()) return std::nullopt;
  imaging::clear_image_error();
  try {
    // Random access is asked for because turning the image upright may read its rows out of order.
    vips::VImage img =
        imaging::open_image(path, vips::VImage::option()->set("access", VIPS_ACCESS_RANDOM));
    // Width and height are known from the header, so an oversized image is turned away before
    // copy_memory decodes its pixels.
    if (static_cast<std::int64_t>(img.width()) * img.height() > max_pixels) return std::nullopt;
    img = img.copy_memory();
    return ocr_image(imaging::apply_orientation(img).image, max_pixels);
  } catch (const vips::VError&) {
    log().debug("OCR image did not decode: " + path.string() + " | " + imaging::take_image_error());
  } catch (const std::exception& e) {
    log().debug("OCR image could not be opened: " + path.string() + " | " + e.what());
  }
  return std::nullopt;
}

std::optional<std::string> ocr_pdf_pages(const fs::path& path, std::string_view classification,
                                         std::int64_t max_pages, std::int64_t max_pixels, int dpi) {
  if (classification != "image_only_pdf" && classification != "mixed_pdf") return std::nullopt;
  if (!is_available() || !imaging::ensure_image_library()) return std::nullopt;
  route_poppler_messages();
  const bool mixed = classification == "mixed_pdf";
  std::vector<std::string> texts;
  try {
    // poppler opens by name: the descriptor's own name reaches the checked inode, never a pipe or
    // device put in the file's place.
    const util::FileDescriptor file = util::open_regular_file(path);
    std::unique_ptr<poppler::document> doc(
        poppler::document::load_from_file("/dev/fd/" + std::to_string(file.get())));
    if (!doc || doc->is_locked()) return std::nullopt;
    const int pages = doc->pages();
    std::int64_t recognised = 0;
    for (int i = 0; i < pages; ++i) {
      // A max_pages of zero or less means no limit. In a mixed PDF, pages with text do not count:
      // with a limit of 2 and pages text, scan, scan, scan, the loop stops before the fourth.
      if (max_pages > 0 && recognised >= max_pages) break;
      std::unique_ptr<poppler::page> page(doc->create_page(i));
      if (!page) continue;
      // text() always holds a page break, so count the page's text boxes instead.
      if (mixed && !page->text_list().empty()) continue;
      // The cap is tested on the page's size before rendering, so an enormous page never costs
      // its bitmap; the test after rendering below still decides at the boundary.
      const poppler::rectf box = page->page_rect();
      // Page sizes are in points, 72 to the inch. A 612 x 792 page at 300 dpi gives 2550 x 3300,
      // or 8,415,000 pixels. Doubles keep the product of a huge page from overflowing.
      const double w = std::floor(std::fabs(box.width()) * dpi / 72.0);
      const double h = std::floor(std::fabs(box.height()) * dpi / 72.0);
      if (w * h > static_cast<double>(max_pixels)) {
        // An oversized page uses up one of the max_pages although it is never rendered.
        ++recognised;
        continue;
      }
      poppler::page_renderer renderer;
      renderer.set_render_hints(poppler::page_renderer::antialiasing |
                                poppler::page_renderer::text_antialiasing);
      // One byte per pixel is what the row copy and the single-band image below rely on.
      renderer.set_image_format(poppler::image::format_gray8);
      poppler::image bitmap = renderer.render_page(page.get(), dpi, dpi);
      if (!bitmap.is_valid() || bitmap.width() <= 0 || bitmap.height() <= 0) continue;
      const int bw = bitmap.width();
      const int bh = bitmap.height();
      const int stride = bitmap.bytes_per_row();
      std::vector<unsigned char> pixels(static_cast<std::size_t>(bw) * bh);
      const char* src = bitmap.const_data();
      for (int y = 0; y < bh; ++y) {
        // Bitmap rows may be padded, so `stride` can exceed `bw`. Copying row by row drops the
        // padding, as new_from_memory expects tightly packed rows.
        std::copy_n(src + static_cast<std::ptrdiff_t>(y) * stride, bw,
                    pixels.data() + static_cast<std::size_t>(y) * bw);
      }
      // Counted before recognition, so a page that yields no text still uses up the limit, while
      // one that failed to render does not.
      ++recognised;
      std::optional<std::string> text;
      imaging::clear_image_error();
      try {
        // The image refers to `pixels` without copying, so the buffer must outlive it. ocr_image
        // has finished with it before this pass of the loop ends.
        vips::VImage img = vips::VImage::new_from_memory(pixels.data(), pixels.size(), bw, bh, 1,
                                                         VIPS_FORMAT_UCHAR);
        // A libvips failure is caught per page; in the outer handler it would end the whole
        // document.
        text = ocr_image(img, max_pixels);
      } catch (const vips::VError&) {
        log().debug("OCR page " + std::to_string(i + 1) + " skipped: " + path.string() + " | " +
                    imaging::take_image_error());
      }
      if (text) texts.push_back(std::move(*text));
    }
  } catch (const std::exception& e) {
    // A failing document keeps the pages already recognised.
    log().debug("OCR of PDF pages stopped: " + path.string() + " | " + e.what());
  }
  // Nothing is answered both when no page held text and when the document failed before the first
  // recognised page.
  if (texts.empty()) return std::nullopt;
  return util::join(texts, "\n");
}

std::optional<std::string> make_insight_text(std::string_view text, std::size_t max_len) {
  return first_sentence_insight(text, max_len);
}

}  // namespace lumatrove::extractors::ocr
