// PDF first-page previews through poppler; the timed render in a child process is in
// pdf_page_process.cpp.
#include "lumatrove/preview/pdf_page_engine.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>

#include "lumatrove/util/errors.h"
#include "lumatrove/imaging/image_library.h"
#include "lumatrove/util/fs.h"
#include "lumatrove/util/quote.h"
#include "lumatrove/util/text.h"

namespace lumatrove::preview {

namespace {

constexpr int kRenderPx = 2 * kPreviewMaxPx;

// The handler is global to poppler, so it is set once per process even when several threads
// render. The empty function discards the messages poppler would otherwise print to standard
// error.
void silence_poppler_once() {
  static std::once_flag once;
  std::call_once(
      once, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
}

RenderAnswer render_error(std::string kind, std::string text) {
  return {std::nullopt, RenderError{std::move(kind), std::move(text)}};
}

}  // namespace

// Draws page one so that its longer side comes to about max_px pixels. No exception leaves it:
// each failure is returned as a kind and a text, and describe_render_failure picks its wording
// from both, so changing a kind here can change the message shown.
RenderAnswer render_first_page(const fs::path& path, int max_px) {
  try {
    silence_poppler_once();
    // poppler opens by name: the descriptor's own name reaches the checked inode, never a pipe or
    // device put in the file's place.
    const util::FileDescriptor file = util::open_regular_file(path);
    // The descriptor is declared before the document and so is closed after it, which keeps the
    // file open for as long as poppler may read from it.
    std::unique_ptr<poppler::document> doc(
        poppler::document::load_from_file("/dev/fd/" + std::to_string(file.get())));
    if (!doc) return render_error("PdfFormatError", "failed to load document");
    if (doc->is_locked()) {
      return render_error("PasswordError", "the document is locked by a password");
    }
    if (doc->pages() < 1) return render_error("ValueError", "the document has no pages");
    std::unique_ptr<poppler::page> page(doc->create_page(0));
    if (!page) return render_error("PdfFormatError", "failed to load the first page");
    const poppler::rectf box = page->page_rect(poppler::media_box);
    const double longer = std::max(box.width(), box.height());
    // Written as a negation so that a NaN size is refused as well as zero, before it becomes the
    // divisor.
    if (!(longer > 0)) return render_error("ValueError", "the first page has no area");
    // Page sizes are in points of 1/72 inch. A 612 by 792 page with max_px 1000 gives 72 * 1000 /
    // 792, about 90.9 dpi, and so an image of about 773 by 1000 pixels.
    const double dpi = 72.0 * max_px / longer;
    poppler::page_renderer renderer;
    renderer.set_image_format(poppler::image::format_rgb24);
    renderer.set_render_hint(poppler::page_renderer::antialiasing, true);
    renderer.set_render_hint(poppler::page_renderer::text_antialiasing, true);
    const poppler::image bitmap = renderer.render_page(page.get(), dpi, dpi);
    if (!bitmap.is_valid() || bitmap.width() < 1 || bitmap.height() < 1) {
      return render_error("ValueError", "no image");
    }
    // format_rgb24 holds three bytes per pixel (R, G, B), each row padded to a 4-byte boundary.
    const int width = bitmap.width();
    const int height = bitmap.height();
    const auto row_bytes = static_cast<std::size_t>(width) * 3;
    // The sign is tested before the cast, as a negative stride would turn into a huge unsigned
    // number and pass. A stride shorter than one row of pixels would make the copy below read
    // beyond the row.
    if (bitmap.bytes_per_row() < 0 ||
        static_cast<std::size_t>(bitmap.bytes_per_row()) < row_bytes) {
      return render_error("ValueError", "the rendered page has an unexpected layout");
    }
    const char* data = bitmap.const_data();
    std::vector<unsigned char> rgb(row_bytes * height);
    for (int y = 0; y < height; ++y) {
      // Copies row by row to drop the padding, because libvips expects the rows to follow each
      // other without gaps. At a width of 773 a row has 2319 bytes of pixels and a stride of 2320,
      // so one byte is left out per row.
      std::memcpy(rgb.data() + static_cast<std::size_t>(y) * row_bytes,
                  data + static_cast<std::size_t>(y) * bitmap.bytes_per_row(), row_bytes);
    }
    // libvips takes its own copy of the pixels, so the image outlives rgb and the poppler bitmap,
    // which both end with this function.
    VipsImage* raw = vips_image_new_from_memory_copy(rgb.data(), rgb.size(), width, height, 3,
                                                     VIPS_FORMAT_UCHAR);
    if (!raw) throw vips::VError();
    // The wrapper takes over the reference to raw and releases it, so raw must not be unreferenced
    // by hand.
    vips::VImage image(raw);
    image = image.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    return {image, std::nullopt};
  } catch (const vips::VError&) {
    // The specific handlers have to stand before the std::exception one, which would otherwise
    // catch these types as well and lose the libvips or system error text.
    return render_error("VError", imaging::take_image_error());
  } catch (const std::system_error& e) {
    return render_error(kOsErrorKind, util::os_error_text(e.code().value(), path.string()));
  } catch (const std::exception& e) {
    return render_error(error_kind_name(e), e.what());
  } catch (...) {
    return render_error("InternalError", "unknown failure");
  }
}

// Password is tested before format, so a text that mentions both is reported as a protected file.
// The text is searched as well as the kind because a renderer may use other kinds: "Failed to load
// document" under any kind is reported as damaged. Everything else is passed through, as in
// "ValueError: the first page has no area".
std::string describe_render_failure(const RenderError& error) {
  const std::string lower = util::to_lower_ascii(error.text);
  if (error.kind == "PasswordError" || lower.find("password") != std::string::npos) {
    return "the PDF is password-protected (encrypted); its first page cannot be rendered";
  }
  if (error.kind == "PdfFormatError" || lower.find("format") != std::string::npos ||
      lower.find("load document") != std::string::npos) {
    return "the PDF could not be read as a PDF (damaged or not a PDF): " + error.text;
  }
  return error.kind + ": " + error.text;
}

// Runs the checks from cheap to costly and stops at the first failure, whose category tells
// whether the target, the source or the rendering was at fault. The target path is checked before
// anything is read or created. Exceptions are turned into results here.
GenerationResult generate_pdf_preview(const fs::path& source_path, std::int64_t file_id,
                                      const fs::path& preview_dir,
                                      const PdfEngineOptions& options) {
  try {
    const fs::path target = preview_path_for(preview_dir, file_id);
    if (!target_dir_allowed(target.parent_path(), preview_dir)) {
      return GenerationResult::failure(kCategoryWrite, kOutsideCacheMessage);
    }
    if (!options.renderer) {
      return GenerationResult::failure(
          kCategoryUnknown,
          "the PDF renderer is not available; PDF previews are unavailable on this machine");
    }
    if (auto unreadable = probe_source_readable(source_path)) {
      return GenerationResult::failure(kCategoryIo, *unreadable);
    }
    std::error_code ec;
    const auto size = fs::file_size(source_path, ec);
    if (ec) return GenerationResult::failure(kCategoryIo, "cannot stat original: " + ec.message());
    if (size == 0) return GenerationResult::failure(kCategoryDecode, "the file is empty (0 bytes)");
    // The bound is inclusive: a source of exactly kPdfMaxSourceBytes is still rendered.
    if (size > static_cast<std::uintmax_t>(kPdfMaxSourceBytes)) {
      return GenerationResult::failure(kCategoryDecode,
                                       "PDF source is " + std::to_string(size) +
                                           " bytes; refusing to render above the " +
                                           std::to_string(kPdfMaxSourceBytes) + " byte bound");
    }
    // Created only once the source has passed its checks, so a refused file does not leave a new
    // directory behind.
    util::create_private_directories(preview_dir, ec);
    if (ec) {
      return GenerationResult::failure(kCategoryWrite,
                                       "cannot create preview directory: " + ec.message());
    }
    // Must come before the render, whose answer is already a libvips image.
    if (!imaging::ensure_image_library()) {
      return GenerationResult::failure(kCategoryDecode,
                                       "the image library is not installed: " + imaging::take_image_error());
    }
    RenderAnswer answer =
        render_with_timeout(source_path, kRenderPx, options.timeout, options.renderer);
    // A renderer that returns neither an image nor an error is treated as failed, which makes it
    // valid to dereference the image below. If it returns both, the error wins.
    if (!answer.error && !answer.image) answer.error = RenderError{"ValueError", "no image"};
    if (answer.error) {
      return GenerationResult::failure(kCategoryDecode, "cannot render the first page: " +
                                                            describe_render_failure(*answer.error));
    }

    vips::VImage page = std::move(*answer.image);
    // Drops any reference the answer still holds, so that page is the only holder here when it is
    // handed to the writer.
    answer.image.reset();
    return write_jpeg_preview(std::move(page), preview_dir, ".lt-pdf-", file_id, target);
  } catch (const std::exception& e) {
    return GenerationResult::failure(kCategoryUnknown, error_kind_name(e) + ": " + e.what());
  } catch (...) {
    return GenerationResult::failure(kCategoryUnknown, "unknown failure");
  }
}

int cleanup_abandoned_pdf_temps(const fs::path& preview_dir) {
  // The prefix has to stay the same as the one given to write_jpeg_preview above, or leftovers of
  // this engine would not be found.
  return remove_abandoned_temps(preview_dir, ".lt-pdf-", ".jpg.tmp");
}

}  // namespace lumatrove::preview
