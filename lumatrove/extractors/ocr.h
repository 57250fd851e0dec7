// Optical character recognition with the outside program tesseract: availability, images, PDF
// pages.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <vips/vips8>

namespace lumatrove::extractors::ocr {

namespace fs = std::filesystem;

// Image types the photo extractor may recognise.
inline constexpr std::array<const char*, 3> kOcrPhotoMimes = {"image/png", "image/jpeg",
                                                              "image/tiff"};
inline constexpr int kPdfRenderDpi = 150;
inline constexpr double kProbeTimeoutSecs = 20.0;
// Hard limit for one recognition run (one image or one page); a hung engine must not hold up the
// extract stage indefinitely.
inline constexpr double kRecognitionTimeoutSecs = 300.0;

// True when `mime` is one of kOcrPhotoMimes.
bool is_ocr_photo_mime(std::string_view mime);

// True when recognition can run: tesseract found (search path, then well-known folders) and its
// "--version" exits 0 within 20 s. Probed once per process under a lock (concurrent first callers
// wait for the one probe); the answer stays until reset_availability. Never throws.
bool is_available();

// tesseract's path when is_available(), else nothing. Never throws.
std::optional<fs::path> program_path();

// Forgets the cached availability answer and program path; the next is_available probes again.
void reset_availability();

// Number of availability probes run so far in this process (diagnostics and tests).
int probe_count();

// Trimmed text of a decoded image, or nothing: no image, width × height above `max_pixels`, OCR
// unavailable, an engine failure or time-out, or no text. Each call runs the program once; holds
// no lock. Never throws.
std::optional<std::string> ocr_image(const vips::VImage& image, std::int64_t max_pixels);

// Text of an image file (opened through util::open_regular_file): decoded, put in display
// orientation, then recognised under the cap; nothing on any failure. Never throws.
std::optional<std::string> ocr_image_file(const fs::path& path, std::int64_t max_pixels);

// The texts of a PDF's image pages joined by "\n", or nothing. Only "image_only_pdf" and
// "mixed_pdf" are read; a mixed PDF skips pages that have characters. Pages are rendered at `dpi`
// and recognised under `max_pixels`; at most `max_pages` are recognised (0: no limit). A page
// that fails to render is skipped; a document failure keeps what was collected. Never throws.
std::optional<std::string> ocr_pdf_pages(const fs::path& path, std::string_view classification,
                                         std::int64_t max_pages, std::int64_t max_pixels,
                                         int dpi = kPdfRenderDpi);

// The insight sentence of a recognised text, by the body-text rule (first_sentence_insight): up to
// and including the first ".", "!" or "?" (else the whole text), trimmed and cut to `max_len` code
// points; nothing for blank text.
std::optional<std::string> make_insight_text(std::string_view text, std::size_t max_len = 120);

}  // namespace lumatrove::extractors::ocr
