// Photo extraction over libvips (decode, orientation, thumbnail) and exiv2 (EXIF, GPS).
#include "lumatrove/extractors/photo.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include <vips/vips8>

#include "lumatrove/system/constants.h"
#include "lumatrove/util/errors.h"
#include "lumatrove/extractors/ocr.h"
#include "lumatrove/extractors/text_utils.h"
#include "lumatrove/location/geocoder.h"
#include "lumatrove/util/logging_setup.h"
#include "lumatrove/imaging/image_library.h"
#include "lumatrove/imaging/orientation.h"
#include "lumatrove/imaging/exif.h"
#include "lumatrove/imaging/limits.h"
#include "lumatrove/util/regex.h"
#include "lumatrove/util/text.h"
#include "lumatrove/util/fs.h"

namespace lumatrove::extractors {

namespace {

using Clock = std::chrono::steady_clock;

// Turns a photo into catalogue metadata and a thumbnail, refusing oversized images from their
// header before any pixel is decoded. Extraction settles some types by MIME type alone, then opens
// the file once and passes that descriptor through loader check, header probe, limits, decode and
// EXIF reading. The decoded pixels are held in memory and shared by orientation, thumbnail and
// recognition. libvips keeps its error text in a shared buffer, so the code clears it before a
// step and takes it after a failure. A separate entry point reads only GPS coordinates and decodes
// nothing.
const logging::Logger& log() {
  static const logging::Logger logger = logging::named_logger("lumatrove.extractors.photo");
  return logger;
}

// Compares the whole MIME string and is case-sensitive, so the type must arrive in the spelling of
// the table.
bool is_heif_mime(std::string_view mime) {
  for (const char* m : kHeifMimeTypes) {
    if (mime == m) return true;
  }
  return false;
}

// The errno of a std::system_error from opening or reading the scanned file. A folder is reported
// as one, not as the generic "not a regular file".
int errno_of(const std::system_error& e, const fs::path& path) {
  // EINVAL is the code that can stand for "not a regular file", so only then is the path checked
  // for being a folder. The non-throwing overload is used so that a failed check simply leaves the
  // original code in place.
  const int err = e.code().value();
  std::error_code ec;
  if (err == EINVAL && fs::is_directory(path, ec)) return EISDIR;
  return err;
}

// Opens the record's file without ever blocking on it and reads its first byte, so that a
// file-system failure is told apart from a format the library does not know (libvips reports both
// alike). Throws std::system_error.
util::FileDescriptor open_scanned(const models::HashedRecord& rec) {
  util::FileDescriptor file = open_record_file(rec);
  char byte;
  // The byte itself is discarded. Reading it brings out an I/O error here as a std::system_error,
  // which the caller turns into a failed result instead of a corrupt-image skip.
  file.read_up_to(&byte, 1);
  return file;
}

// errno of a failed read of the file's first byte; nothing when it reads.
std::optional<int> read_failure(const util::FileDescriptor& file) {
  char byte;
  // Reads at offset 0 without moving the descriptor's position. It is called after a decoder
  // error, to decide whether the disk or the image data is to blame.
  if (::pread(file.get(), &byte, 1, 0) < 0) return errno;
  return std::nullopt;
}

// The defaults apply when there is no scan configuration. The caller fills this by position, so
// the order of the fields matters: pixels, dimension, memory.
struct Limits {
  std::int64_t max_pixels = kDefaultImageMaxPixels;
  std::int64_t max_dimension = kDefaultImageMaxDimension;
  std::int64_t max_memory = kDefaultImageMaxMemoryBytes;
};

// The result carries the reason and classification, while `details` goes to the log line only.
// Anything the user should see therefore belongs in `reason`.
models::ExtractResult skip(const models::HashedRecord& rec, const std::string& classification,
                           const std::string& reason, const std::string& details,
                           std::int64_t duration_ms) {
  std::string line = "image_safety skip: " + rec.filename + " | classification=" + classification +
                     " | reason=" + reason;
  if (!details.empty()) line += " | " + details;
  log().info(line);
  return skipped_result(rec, reason, classification, duration_ms);
}

// The reason is only logged; the result itself says no more than that the type is unsupported.
models::ExtractResult unsupported(const models::HashedRecord& rec, const std::string& reason,
                                  std::int64_t duration_ms) {
  log().debug("extractor unsupported: " + rec.filename + " | mime=" + rec.mime_type +
              " | reason=" + reason);
  return unsupported_result(rec, duration_ms);
}

models::ExtractResult os_failure(const models::HashedRecord& rec, int err,
                                 std::int64_t duration_ms) {
  return failed_result(rec, util::os_error_text(err, rec.path), kOsErrorKind, duration_ms);
}

const char* const kDecodeFailed = "image could not be decoded";

// The header probe and the full decode share these options, and decode() adds loader-specific ones
// to the returned object before opening the file.
vips::VOption* load_options(VipsAccess access) {
  // Broken or truncated pixel data must fail rather than decode to grey.
  return vips::VImage::option()->set("access", access)->set("fail_on", VIPS_FAIL_ON_ERROR);
}

std::optional<std::string> exif_block_of(const vips::VImage& image) {
  const void* data = nullptr;
  size_t len = 0;
  // The field's presence is tested first because asking libvips for a missing blob is an error
  // that leaves text in its buffer. A photo without EXIF is an ordinary case and should not do
  // that.
  if (vips_image_get_typeof(image.get_image(), VIPS_META_EXIF_NAME) == 0) return std::nullopt;
  if (vips_image_get_blob(image.get_image(), VIPS_META_EXIF_NAME, &data, &len) != 0 || !data) {
    log().debug("EXIF block unreadable: " + imaging::take_image_error());
    return std::nullopt;
  }
  // The blob belongs to the image, so it is copied into a string that stays valid after the image
  // is gone.
  return std::string(static_cast<const char*>(data), len);
}

// EXIF from the decoder's block when it exposed one, else read from the file by exiv2.
imaging::exif::ExifTags exif_tags_of(const std::optional<std::string>& block,
                                  const util::FileDescriptor& file) {
  if (block) {
    imaging::exif::ExifTags tags = imaging::exif::parse_exif_block(*block);
    // A block that parses to nothing is treated like a missing one, which gives exiv2 a chance to
    // find tags in the file itself.
    if (!tags.empty) return tags;
  }
  return imaging::exif::read_exif(file);
}

// Makes absent, empty and blank tags look the same, so callers have a single case to test.
std::optional<std::string> trimmed_nonempty(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string t = util::trim(*text);
  if (t.empty()) return std::nullopt;
  return t;
}

void add_exif_facts(models::FileMetadata& md, const imaging::exif::ExifTags& tags,
                    const GeocodeFn& geocode, const std::string& filename) {
  if (tags.empty) return;
  const std::optional<std::string> make = trimmed_nonempty(tags.make);
  const std::optional<std::string> model = trimmed_nonempty(tags.model);
  if (make) md.camera_make = *make;
  if (model) md.camera_model = *model;
  if (tags.iso) md.iso = *tags.iso;
  if (tags.description && !tags.description->empty()) {
    std::string title = util::trim(*tags.description);
    if (!title.empty()) md.title = std::move(title);
  }
  // Each coordinate is stored on its own, but the geocoder is asked only when both latitude and
  // longitude are present and a geocoding function was supplied.
  if (tags.has_gps) {
    if (tags.gps.lat) md.gps_lat = *tags.gps.lat;
    if (tags.gps.lon) md.gps_lon = *tags.gps.lon;
    if (tags.gps.altitude) md.gps_altitude = *tags.gps.altitude;
    if (tags.gps.lat && tags.gps.lon && geocode) {
      try {
        const GeocodeAnswer answer = geocode(*tags.gps.lat, *tags.gps.lon);
        if (answer.location_text) {
          md.gps_location = *answer.location_text;
          // Nested so that structured place data is never stored without the readable location it
          // belongs to.
          if (answer.place_json) md.location_place = *answer.place_json;
        }
      } catch (const std::exception& e) {
        // A geocoder failure leaves the place out; the photo is still extracted.
        log().debug("geocoding failed: " + filename + " | exc=" + error_kind_name(e) + ": " +
                    e.what());
      }
    }
  }
  std::vector<std::string> camera;
  if (make) camera.push_back(*make);
  if (model) camera.push_back(*model);
  // The camera insight is set before recognition runs, and recognised text supplies an insight
  // only when none exists. A make "Acme" and model "X1" give "Acme X1"; either one alone is
  // enough.
  if (!camera.empty()) {
    md.insight_text = util::cp_cut(util::join(camera, " "), kMaxInsightTextLen);
    md.insight_source = "exif";
  }
}

// RGB or 8-bit greyscale, alpha dropped, as the thumbnail encoder takes it.
vips::VImage thumbnail_colours(vips::VImage image) {
  const bool uchar = image.format() == VIPS_FORMAT_UCHAR;
  // The common case returns at once, without conversion. Other images, such as 16-bit, CMYK or
  // those with alpha, go through the steps below, since JPEG stores neither transparency nor
  // 16-bit samples.
  if (uchar && (image.bands() == 1 || image.bands() == 3)) return image;
  // libvips keeps alpha as the last band, so taking the first bands()-1 removes it: RGBA goes from
  // 4 bands to 3. This is done before the colour conversion, which then sees colour bands only.
  if (image.has_alpha())
    image = image.extract_band(0, vips::VImage::option()->set("n", image.bands() - 1));
  image = image.colourspace(VIPS_INTERPRETATION_sRGB);
  if (image.bands() > 3) image = image.extract_band(0, vips::VImage::option()->set("n", 3));
  // The cast comes after the conversion to sRGB, whose values fit 8 bits. Casting a 16-bit image
  // first would clip its values at 255 instead of scaling them.
  if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
  return image;
}

// Writes the 160-pixel thumbnail beside earlier ones; a temporary file and one rename, so a failed
// write never leaves a truncated thumbnail under the real name. Returns the path written.
std::optional<std::string> write_thumbnail(const vips::VImage& image, const fs::path& dir,
                                           std::int64_t file_id, const std::string& filename) {
  imaging::clear_image_error();
  try {
    util::create_private_directories(dir);
    // VIPS_SIZE_DOWN keeps small images at their own size instead of enlarging them. Rotation is
    // switched off because the caller has already settled the orientation, and a second turn would
    // spoil it.
    vips::VImage thumb = thumbnail_colours(image).thumbnail_image(
        kThumbnailMaxPx, vips::VImage::option()
                             ->set("height", kThumbnailMaxPx)
                             ->set("size", VIPS_SIZE_DOWN)
                             ->set("no_rotate", true));
    void* buf = nullptr;
    size_t len = 0;
    thumb.write_to_buffer(".jpg", &buf, &len,
                          vips::VImage::option()
                              ->set("Q", kThumbnailJpegQuality)
                              ->set("optimize_coding", true)
                              ->set("strip", true));
    // libvips allocates the buffer and leaves it to the caller to free with g_free, so the bytes
    // are copied into a string first.
    const std::string bytes(static_cast<const char*>(buf), len);
    g_free(buf);
    const std::string id = std::to_string(file_id);
    const fs::path target = dir / (id + ".jpg");
    // The file name is the file id alone, so extracting the same file again replaces its thumbnail
    // instead of adding another.
    util::atomic_write_file(target, bytes,
                            {.temp_prefix = ".lt-preview-" + id + "-",
                             .temp_suffix = ".jpg.tmp",
                             .owner_only = false,
                             .sync = false});
    return target.string();
  } catch (const vips::VError&) {
    // The library's error text is taken out of its buffer here, so it appears in this log line and
    // not in a later failure's message.
    log().debug("thumbnail generation failed: " + filename +
                " | exc=VError: " + imaging::take_image_error());
  } catch (const std::exception& e) {
    log().debug("thumbnail generation failed: " + filename + " | exc=" + error_kind_name(e) + ": " +
                e.what());
  }
  return std::nullopt;
}

// The drawing is never rendered. Only the start of the file is searched for a declared size, and
// an unreadable file or a missing size leaves the dimensions out while the result is still
// extracted.
models::ExtractResult extract_svg(const models::HashedRecord& rec, Clock::time_point start) {
  models::FileMetadata md;
  try {
    const util::FileDescriptor file = open_record_file(rec);
    const std::string head = file.read_at_most(kSvgHeadBytes);
    if (auto size = svg_declared_size(head)) {
      md.photo_width = size->first;
      md.photo_height = size->second;
    }
  } catch (const std::exception& e) {
    log().debug("SVG head unreadable: " + rec.filename + " | " + e.what());
  }
  return extracted_result(rec, std::move(md), elapsed_ms(start));
}

// The header facts of the probe, read before any pixel is decoded.
struct Probe {
  DecodeFootprint footprint;
  std::string loader;
};

// Only header fields are read, so the cost of a decode can be estimated before paying for it. The
// descriptor is needed for WebP, where the lossless check looks at the file itself.
Probe probe_of(const vips::VImage& header, const util::FileDescriptor& file) {
  Probe out;
  out.footprint.width = header.width();
  out.footprint.height = header.height();
  out.footprint.bands = header.bands();
  out.footprint.bytes_per_sample = static_cast<int>(vips_format_sizeof(header.format()));
  const char* name = nullptr;
  if (vips_image_get_string(header.get_image(), "vips-loader", &name) == 0 && name) {
    out.loader = name;
  }
  // A missing loader name or interlace field is no failure of the probe, so any text these lookups
  // leave in the error buffer is dropped here and again before returning.
  imaging::clear_image_error();
  int interlaced = 0;
  if (out.loader.starts_with("jpegload") &&
      vips_image_get_typeof(header.get_image(), "interlaced") != 0 &&
      vips_image_get_int(header.get_image(), "interlaced", &interlaced) == 0 && interlaced) {
    // 16-bit coefficients for every sample of every component, kept until the last scan.
    out.footprint.decoder_bytes_per_pixel = 2 * header.bands();
  } else if (out.loader.starts_with("webpload") && is_lossless_webp(file)) {
    out.footprint.decoder_bytes_per_pixel = 4;
  }
  imaging::clear_image_error();
  return out;
}

// The integer reduction that keeps the longest side at least twice the thumbnail's; 1 for small
// images.
int reduction_for(std::int64_t width, std::int64_t height) {
  const std::int64_t longest = std::max(width, height);
  // With a 160-pixel thumbnail, a longest side of 4000 gives 4000 / 320 = 12, which leaves about
  // 333 pixels. A side below 640 gives 1, so nothing is reduced.
  return static_cast<int>(std::max<std::int64_t>(1, longest / (2 * kThumbnailMaxPx)));
}

// The decoded pixels, reduced unless OCR needs them at full size. JPEG is decoded at 1/2 to 1/8
// scale in libjpeg's DCT domain and WebP scaled by libwebp (every coefficient is still read, so
// broken data still fails, but most of the work and memory is skipped); other formats stream
// through a box shrink, so the full raster is never held.
vips::VImage decode(const util::FileDescriptor& file, const Probe& probe, bool full_size,
                    std::optional<int>& header_orientation,
                    std::optional<std::string>& exif_block) {
  // The two output parameters are filled before pixels are decoded, and the returned image may be
  // smaller than the header's size. Callers must take the real dimensions from the probe.
  const std::int64_t width = probe.footprint.width;
  const std::int64_t height = probe.footprint.height;
  const int reduction = full_size ? 1 : reduction_for(width, height);
  const bool jpeg = probe.loader.starts_with("jpegload");
  const bool webp = probe.loader.starts_with("webpload");
  // Sequential access lets the loader stream rows from top to bottom, which is enough for
  // shrinking. Full-size decoding for recognition asks for random access.
  vips::VOption* options = load_options(full_size ? VIPS_ACCESS_RANDOM : VIPS_ACCESS_SEQUENTIAL);
  int load_shrink = 1;
  if (jpeg) {
    while (load_shrink * 2 <= std::min(reduction, 8)) load_shrink *= 2;
    // The loop above picks the largest power of two within both the reduction and libjpeg's limit
    // of 8. A reduction of 12 gives 8 and one of 5 gives 4, so a JPEG may stay larger than the
    // reduction asks for; the thumbnail step does the rest.
    if (load_shrink > 1) options->set("shrink", load_shrink);
  } else if (webp && reduction > 1) {
    options->set("scale", 1.0 / reduction);
  }
  // libheif's own size guard would refuse images the limits already allowed.
  if (probe.loader.starts_with("heifload")) options->set("unlimited", true);
  vips::VImage opened = imaging::open_image(file, options);
  header_orientation = imaging::orientation_of(opened);
  // Copied before decoding: the HEIF loader frees the header's EXIF block when it decodes.
  exif_block = exif_block_of(opened);
  if (!jpeg && !webp && reduction > 1) {
    // Each factor is limited to its own side so that a thin image is not shrunk below one pixel.
    // For 5000×1 the reduction is 15, but the vertical factor stays 1.
    opened = opened.shrink(std::min<std::int64_t>(reduction, width),
                           std::min<std::int64_t>(reduction, height));
  }
  // libvips evaluates lazily, so this is where the pixels are really decoded and where broken data
  // throws, inside the caller's handler. The copy in memory also lets thumbnail and recognition
  // both read an image whose source can be streamed only once.
  return opened.copy_memory();
}

}  // namespace

std::optional<std::pair<int, int>> svg_declared_size(std::string_view head) {
  // The pattern does not require the closing ">", so a tag cut off by the end of the head can
  // still give its size. The lookbehind in the two patterns below keeps "stroke-width" from
  // matching as "width".
  static const util::Regex& tag = util::cached_regex(R"(<svg\b[^>]*)", util::kRegexCaseless);
  static const util::Regex& width = util::cached_regex(
      R"((?<![\w:.-])width\s*=\s*(["'])\s*(\d+(?:\.\d+)?)(?:px)?\s*\1)", util::kRegexCaseless);
  static const util::Regex& height = util::cached_regex(
      R"((?<![\w:.-])height\s*=\s*(["'])\s*(\d+(?:\.\d+)?)(?:px)?\s*\1)", util::kRegexCaseless);
  try {
    const std::string text = util::sanitize_utf8(head);
    const std::optional<util::RegexMatch> t = tag.search(text);
    if (!t) return std::nullopt;
    const std::string& svg_tag = t->str();
    const std::optional<util::RegexMatch> w = width.search(svg_tag);
    const std::optional<util::RegexMatch> h = height.search(svg_tag);
    // Both sides are needed. Units other than px, and percentages such as "100%", do not match the
    // patterns and so count as undeclared.
    if (!w || !h) return std::nullopt;
    const double wv = std::trunc(std::stod(w->group(2)));
    const double hv = std::trunc(std::stod(h->group(2)));
    // Fractions are cut off first, so "12.7px" becomes 12 and "0.5" becomes 0, which is refused
    // here. The upper bound is the largest int and keeps the casts below defined.
    if (wv < 1 || hv < 1 || wv > 2147483647.0 || hv > 2147483647.0) return std::nullopt;
    return std::pair<int, int>{static_cast<int>(wv), static_cast<int>(hv)};
  } catch (const std::exception& e) {
    log().debug(std::string("SVG size unreadable: ") + e.what());
    return std::nullopt;
  }
}

bool is_heif_content(const util::FileDescriptor& file) {
  try {
    const std::string head = imaging::read_at(file, 0, 12);
    // An ISO media file starts with a 4-byte box size, then "ftyp" at offset 4 and the major brand
    // at offset 8. Twelve bytes are therefore needed, and a shorter file is simply not HEIF.
    // Compatible brands further on are not looked at.
    if (head.size() < 12 || head.compare(4, 4, "ftyp") != 0) return false;
    for (const char* brand : kHeifBrands) {
      if (head.compare(8, 4, brand) == 0) return true;
    }
  } catch (const std::exception& e) {
    log().debug(std::string("HEIF sniff failed: ") + e.what());
  }
  return false;
}

// For callers that hold only a path. A path that cannot be opened as a regular file gives false,
// as if the content were something else.
bool is_heif_content(const fs::path& path) {
  try {
    return is_heif_content(util::open_regular_file(path));
  } catch (const std::exception& e) {
    log().debug("HEIF sniff failed: " + path.string() + " | " + e.what());
    return false;
  }
}

PhotoMetadataExtractor::PhotoMetadataExtractor(PhotoExtractorOptions options)
    : options_(std::move(options)) {}

models::ExtractResult PhotoMetadataExtractor::extract(const models::HashedRecord& rec,
                                                      const models::ScanConfig* config) const {
  const Clock::time_point start = Clock::now();
  // Whatever else is raised is answered failed by the shared guard; the library's error text of
  // that attempt must not reach the next file's.
  struct ClearImageError {
    ~ClearImageError() { imaging::clear_image_error(); }
  };
  return run_guarded(rec, start, [&] {
    const std::string& mime = rec.mime_type;
    // The checks from here to the library start-up use the MIME type alone and come before the
    // file is opened. The types in the next check are catalogued without any photo metadata, even
    // if the file has since become unreadable.
    if (mime == kSvgMimeType) return extract_svg(rec, start);
    if (mime == "image/vnd.adobe.photoshop" || mime.starts_with("image/x-")) {
      return extracted_result(rec, {}, 0);
    }
    // Asked early so that a missing decoder is reported as an unsupported type rather than as a
    // corrupt image.
    if (is_heif_mime(mime) && !heif_decoder_available()) {
      return unsupported(rec, "HEIF decoder (libheif) is not available", elapsed_ms(start));
    }
    if (!imaging::ensure_image_library()) return extracted_result(rec, {}, 0);
    // Created after the library is known to be running, because its destructor calls into it. It
    // covers each later return as well as exceptions that leave the lambda.
    const ClearImageError clear_on_exit;

    Limits limits;
    if (config) {
      limits = {config->image_max_pixels, config->image_max_dimension,
                config->image_max_memory_bytes};
    }

    // Every read below goes through this one descriptor: a file swapped for a pipe or a device
    // after hashing is refused here and never reaches a decoder.
    util::FileDescriptor file;
    try {
      file = open_scanned(rec);
    } catch (const std::system_error& e) {
      return os_failure(rec, errno_of(e, rec.path), elapsed_ms(start));
    }
    imaging::clear_image_error();
    // Separates "no loader knows this format" from "a loader failed on this file": the first is
    // skipped as unsupported, the second as corrupt after the probe.
    if (!imaging::has_image_loader(file)) {
      if (is_heif_content(file)) {
        const std::string found =
            "HEIF content found in a file classified as '" + mime + "' (extension mismatch)";
        if (heif_decoder_available()) {
          return skip(rec, ImageSafetyClassification::kImageUnsupported,
                      found + "; the installed HEIF decoder failed to decode it", "",
                      elapsed_ms(start));
        }
        return unsupported(rec, found + "; install the HEIF decoder (libheif) to read it",
                           elapsed_ms(start));
      }
      return skip(rec, ImageSafetyClassification::kImageUnsupported,
                  "image format not recognised or not supported", "", elapsed_ms(start));
    }

    // Probe: the header only.
    Probe probe;
    try {
      const vips::VImage header = imaging::open_image(file, load_options(VIPS_ACCESS_SEQUENTIAL));
      // Everything needed later is copied into `probe`, so the header image can be released here
      // and decode() opens the file afresh with its own options.
      probe = probe_of(header, file);
    } catch (const vips::VError&) {
      const std::string message = imaging::take_image_error();
      // A read error and a damaged image both arrive as a VError. Reading the first byte again
      // tells them apart: if that fails, the file is reported as failed with its errno instead of
      // being skipped as corrupt.
      if (const std::optional<int> err = read_failure(file)) {
        return os_failure(rec, *err, elapsed_ms(start));
      }
      log().debug("image header did not load: " + rec.filename + " | " + message);
      return skip(rec, ImageSafetyClassification::kImageCorrupt, kDecodeFailed, "",
                  elapsed_ms(start));
    }

    const std::int64_t width = probe.footprint.width;
    const std::int64_t height = probe.footprint.height;
    // The product saturates instead of wrapping, so an absurd size in a header cannot turn into a
    // small number that passes the limit below.
    const std::int64_t pixels = imaging::saturating_mul(width, height);
    const std::int64_t memory = estimated_decode_bytes(probe.footprint);
    const std::string dims = std::to_string(width) + "×" + std::to_string(height);
    const std::string size_details = "dimensions=" + dims + " pixels=" + util::thousands(pixels) +
                                     " est_memory_bytes=" + util::thousands(memory);
    if (pixels > limits.max_pixels) {
      return skip(rec, ImageSafetyClassification::kImageTooLarge,
                  "image exceeds safe pixel limit (" + util::thousands(pixels) + " px > " +
                      util::thousands(limits.max_pixels) + " limit)",
                  size_details, elapsed_ms(start));
    }
    // Catches long, thin images that the pixel limit lets through: 100000×10 is only 1,000,000
    // pixels. The log details leave out the memory estimate because it plays no part in this
    // refusal.
    if (width > limits.max_dimension || height > limits.max_dimension) {
      return skip(rec, ImageSafetyClassification::kImageTooLarge,
                  "image exceeds safe dimension limit (" + dims + " > " +
                      std::to_string(limits.max_dimension) + " max)",
                  "dimensions=" + dims, elapsed_ms(start));
    }
    // The same pixel count can cost very different amounts of memory, depending on bands, sample
    // size and what the decoder keeps, so an image within both limits above can still be refused
    // here.
    if (memory > limits.max_memory) {
      return skip(rec, ImageSafetyClassification::kImageTooLarge,
                  "image exceeds safe memory limit (estimated " + util::thousands(memory) +
                      " bytes > " + util::thousands(limits.max_memory) + " limit)",
                  size_details, elapsed_ms(start));
    }

    // Decode once: the thumbnail and OCR work from these pixels. OCR needs them at full size, and
    // only recognises images within its pixel cap; otherwise a reduced decode does.
    const bool ocr_runs = config && config->enable_ocr && ocr::is_ocr_photo_mime(mime) &&
                          pixels <= config->ocr_max_image_pixels && ocr::is_available();
    vips::VImage decoded;
    std::optional<int> header_orientation;
    std::optional<std::string> exif_block;
    imaging::clear_image_error();
    try {
      // Recognition decides the size of the decode. Without it the pixels may be reduced, which is
      // why the width and height stored below come from the probe and not from this image.
      decoded = decode(file, probe, ocr_runs, header_orientation, exif_block);
    } catch (const vips::VError&) {
      const std::string message = imaging::take_image_error();
      if (const std::optional<int> err = read_failure(file)) {
        return os_failure(rec, *err, elapsed_ms(start));
      }
      log().info("image decode failed: " + rec.filename + " | exc=VError: " + message);
      return skip(rec, ImageSafetyClassification::kImageCorrupt, kDecodeFailed, "",
                  elapsed_ms(start));
    }

    // Parsed from the block that decode() copied, with the descriptor for exiv2 to fall back on.
    const imaging::exif::ExifTags tags = exif_tags_of(exif_block, file);

    models::FileMetadata md;
    // The library reads a stored orientation outside 1..8 as 1; such a tag counts as none.
    const bool invalid_orientation = imaging::exif::has_invalid_orientation(tags);
    // An invalid tag bypasses apply_orientation, so the pixels stay as decoded and no orientation
    // is recorded. The next condition also ignores the header's value in that case.
    const imaging::OrientedImage oriented =
        invalid_orientation ? imaging::OrientedImage{decoded, std::nullopt, false}
                            : imaging::apply_orientation(decoded);
    if (oriented.orientation) {
      md.exif_orientation = *oriented.orientation;
    } else if (header_orientation && !invalid_orientation) {
      // Used when the decoded image reports no orientation but the header did before decoding.
      // Only the tag is recorded; the pixels are not turned for it.
      md.exif_orientation = *header_orientation;
    }
    const vips::VImage& image = oriented.image;
    // The full-size dimensions in display orientation, whatever scale was decoded.
    const bool swapped = oriented.applied && *oriented.orientation >= 5;
    // Orientations 5 to 8 include a quarter turn, so the sides change places: a 4000×3000 file
    // with orientation 6 is stored as 3000×4000. Orientations 1 to 4 keep the order.
    md.photo_width = swapped ? height : width;
    md.photo_height = swapped ? width : height;

    add_exif_facts(md, tags, options_.geocode, rec.filename);
    // Measured here, so the reported duration covers decoding and metadata but not the thumbnail
    // or recognition that follow.
    const std::int64_t duration_ms = elapsed_ms(start);

    if (config && config->thumbnail_dir) {
      // Uses the oriented pixels, so the thumbnail is upright. A failure returns nothing and just
      // leaves the path unset.
      if (std::optional<std::string> thumb =
              write_thumbnail(image, *config->thumbnail_dir, rec.file_id, rec.filename)) {
        md.thumbnail_path = std::move(*thumb);
      }
    }

    if (ocr_runs) {
      if (std::optional<std::string> text = ocr::ocr_image(image, config->ocr_max_image_pixels)) {
        // A negative limit cast straight to an unsigned size would become an enormous cap, so zero
        // and negative values are turned into 0 first.
        const std::size_t cap = config->max_extracted_text_chars > 0
                                    ? static_cast<std::size_t>(config->max_extracted_text_chars)
                                    : 0;
        md.extracted_text = util::cp_cut(*text, cap);
        md.word_count = word_count(*text);
        if (!md.insight_text) {
          if (std::optional<std::string> insight = ocr::make_insight_text(*text)) {
            md.insight_text = std::move(*insight);
            md.insight_source = "ocr";
          }
        }
      }
    }
    return extracted_result(rec, std::move(md), duration_ms);
  });
}

// Returns a row only when both latitude and longitude are known; altitude is added when present.
// Each failure ends as an empty answer with at most a debug line, so callers cannot tell an
// unreadable file from a photo without coordinates.
std::optional<Row> read_gps_metadata(const fs::path& path) {
  if (!imaging::ensure_image_library()) return std::nullopt;
  try {
    const util::FileDescriptor file = util::open_regular_file(path);
    imaging::exif::ExifTags tags;
    bool have = false;
    if (is_heif_content(file)) heif_decoder_available();
    imaging::clear_image_error();
    try {
      // Opening reads the header only, and no pixels are requested afterwards. The stricter decode
      // options are left out for that reason.
      const vips::VImage header =
          imaging::open_image(file, vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
      if (std::optional<std::string> block = exif_block_of(header)) {
        tags = imaging::exif::parse_exif_block(*block);
        have = !tags.empty;
      }
    } catch (const vips::VError&) {
      log().debug("GPS read: header did not load, trying exiv2: " + path.string() + " | " +
                  imaging::take_image_error());
    }
    // Reached when the header did not load, had no EXIF block, or had one that parsed to nothing.
    // A format that libvips cannot open may therefore still give coordinates through exiv2.
    if (!have) tags = imaging::exif::read_exif(file);
    if (tags.empty || !tags.has_gps || !tags.gps.lat || !tags.gps.lon) return std::nullopt;
    Row out = Row::object();
    out["gps_lat"] = *tags.gps.lat;
    out["gps_lon"] = *tags.gps.lon;
    if (tags.gps.altitude) out["gps_altitude"] = *tags.gps.altitude;
    return out;
  } catch (const std::exception& e) {
    log().debug("GPS read failed: " + path.string() + " | " + e.what());
    return std::nullopt;
  }
}

}  // namespace lumatrove::extractors
