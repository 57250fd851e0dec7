// Photo extraction over libvips (decode, orientation, thumbnail) and exiv2 (EXIF, GPS).
#include "lumatrove/extractors/photo.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

#include <vips/vips8>

#include "lumatrove/constants.h"
#include "lumatrove/errors.h"
#include "lumatrove/extractors/exif.h"
#include "lumatrove/extractors/ocr.h"
#include "lumatrove/location/geocoder.h"
#include "lumatrove/logging_setup.h"
#include "lumatrove/preview/image_library.h"
#include "lumatrove/preview/orientation.h"
#include "lumatrove/util/fs.h"
#include "lumatrove/util/regex.h"
#include "lumatrove/util/text.h"

namespace lumatrove::extractors {

namespace {

using Clock = std::chrono::steady_clock;

const logging::Logger& log() {
  static const logging::Logger logger = logging::named_logger("lumatrove.extractors.photo");
  return logger;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool is_heif_mime(std::string_view mime) {
  for (const char* m : HEIF_MIME_TYPES) {
    if (mime == m) return true;
  }
  return false;
}

// errno of a failed attempt to open the file and read its first byte; nothing when it reads.
std::optional<int> read_failure(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char byte;
  const ssize_t n = ::read(fd, &byte, 1);
  const int err = errno;
  ::close(fd);
  if (n < 0) return err;
  return std::nullopt;
}

struct Limits {
  std::int64_t max_pixels = DEFAULT_IMAGE_MAX_PIXELS;
  std::int64_t max_dimension = DEFAULT_IMAGE_MAX_DIMENSION;
  std::int64_t max_memory = DEFAULT_IMAGE_MAX_MEMORY_BYTES;
};

models::ExtractResult skip(const models::HashedRecord& rec, const std::string& classification,
                           const std::string& reason, const std::string& details,
                           std::int64_t duration_ms) {
  std::string line = "image_safety skip: " + rec.filename + " | classification=" + classification +
                     " | reason=" + reason;
  if (!details.empty()) line += " | " + details;
  log().info(line);
  return skipped_result(rec, reason, classification, duration_ms);
}

models::ExtractResult unsupported(const models::HashedRecord& rec, const std::string& reason,
                                  std::int64_t duration_ms) {
  log().debug("extractor unsupported: " + rec.filename + " | mime=" + rec.mime_type +
              " | reason=" + reason);
  return unsupported_result(rec, duration_ms);
}

models::ExtractResult os_failure(const models::HashedRecord& rec, int err,
                                 std::int64_t duration_ms) {
  return failed_result(rec, util::os_error_text(err, rec.path), OS_ERROR_KIND, duration_ms);
}

const char* const kDecodeFailed = "image could not be decoded";

vips::VOption* load_options(VipsAccess access) {
  // Broken or truncated pixel data must fail rather than decode to grey.
  return vips::VImage::option()->set("access", access)->set("fail_on", VIPS_FAIL_ON_ERROR);
}

std::optional<std::string> exif_block_of(const vips::VImage& image) {
  const void* data = nullptr;
  size_t len = 0;
  if (vips_image_get_typeof(image.get_image(), VIPS_META_EXIF_NAME) == 0) return std::nullopt;
  if (vips_image_get_blob(image.get_image(), VIPS_META_EXIF_NAME, &data, &len) != 0 || !data) {
    preview::clear_image_error();
    return std::nullopt;
  }
  return std::string(static_cast<const char*>(data), len);
}

// EXIF from the decoder's block when it exposed one, else read from the file by exiv2.
exif::ExifTags exif_tags_of(const std::optional<std::string>& block, const fs::path& path) {
  if (block) {
    exif::ExifTags tags = exif::parse_exif_block(*block);
    if (!tags.empty) return tags;
  }
  return exif::read_exif_file(path);
}

std::optional<std::string> trimmed_nonempty(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string t = util::trim(*text);
  if (t.empty()) return std::nullopt;
  return t;
}

void add_exif_facts(Row& md, const exif::ExifTags& tags, const GeocodeFn& geocode) {
  if (tags.empty) return;
  const std::optional<std::string> make = trimmed_nonempty(tags.make);
  const std::optional<std::string> model = trimmed_nonempty(tags.model);
  if (make) md["camera_make"] = *make;
  if (model) md["camera_model"] = *model;
  if (tags.iso) md["iso"] = *tags.iso;
  if (tags.description && !tags.description->empty()) {
    const std::string title = util::trim(*tags.description);
    md["title"] = title.empty() ? Json(nullptr) : Json(title);
  }
  if (tags.has_gps) {
    if (tags.gps.lat) md["gps_lat"] = *tags.gps.lat;
    if (tags.gps.lon) md["gps_lon"] = *tags.gps.lon;
    if (tags.gps.altitude) md["gps_altitude"] = *tags.gps.altitude;
    if (tags.gps.lat && tags.gps.lon && geocode) {
      try {
        const GeocodeAnswer answer = geocode(*tags.gps.lat, *tags.gps.lon);
        if (answer.location_text) {
          md["gps_location"] = *answer.location_text;
          if (answer.place_json) md["location_place"] = *answer.place_json;
        }
      } catch (const std::exception&) {
        // A geocoder failure leaves the place out; the photo is still extracted.
      }
    }
  }
  std::vector<std::string> camera;
  if (make) camera.push_back(*make);
  if (model) camera.push_back(*model);
  if (!camera.empty()) {
    md["insight_text"] = util::cp_cut(util::join(camera, " "), MAX_INSIGHT_TEXT_LEN);
    md["insight_source"] = "exif";
  }
}

// RGB or 8-bit greyscale, alpha dropped, as the thumbnail encoder takes it.
vips::VImage thumbnail_colours(vips::VImage image) {
  const bool uchar = image.format() == VIPS_FORMAT_UCHAR;
  if (uchar && (image.bands() == 1 || image.bands() == 3)) return image;
  if (image.has_alpha())
    image = image.extract_band(0, vips::VImage::option()->set("n", image.bands() - 1));
  image = image.colourspace(VIPS_INTERPRETATION_sRGB);
  if (image.bands() > 3) image = image.extract_band(0, vips::VImage::option()->set("n", 3));
  if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
  return image;
}

// Writes the 160-pixel thumbnail beside earlier ones; a temporary file and one rename, so a failed
// write never leaves a truncated thumbnail under the real name. Returns the path written.
std::optional<std::string> write_thumbnail(const vips::VImage& image, const fs::path& dir,
                                           std::int64_t file_id, const std::string& filename) {
  preview::clear_image_error();
  try {
    fs::create_directories(dir);
    vips::VImage thumb = thumbnail_colours(image).thumbnail_image(
        THUMBNAIL_MAX_PX, vips::VImage::option()
                              ->set("height", THUMBNAIL_MAX_PX)
                              ->set("size", VIPS_SIZE_DOWN)
                              ->set("no_rotate", true));
    void* buf = nullptr;
    size_t len = 0;
    thumb.write_to_buffer(".jpg", &buf, &len,
                          vips::VImage::option()
                              ->set("Q", THUMBNAIL_JPEG_QUALITY)
                              ->set("optimize_coding", true)
                              ->set("strip", true));
    const std::string bytes(static_cast<const char*>(buf), len);
    g_free(buf);
    const std::string id = std::to_string(file_id);
    const fs::path target = dir / (id + ".jpg");
    util::atomic_write_file(target, bytes,
                            {.temp_prefix = ".lt-preview-" + id + "-",
                             .temp_suffix = ".jpg.tmp",
                             .owner_only = false,
                             .sync = false});
    return target.string();
  } catch (const vips::VError&) {
    log().debug("thumbnail generation failed: " + filename +
                " | exc=VError: " + preview::take_image_error());
  } catch (const std::exception& e) {
    log().debug("thumbnail generation failed: " + filename +
                " | exc=" + error_kind_name(e) + ": " + e.what());
  }
  return std::nullopt;
}

std::size_t word_count(std::string_view text) {
  std::size_t words = 0;
  bool in_word = false;
  for (char c : text) {
    const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

models::ExtractResult extract_svg(const models::HashedRecord& rec, Clock::time_point start) {
  Row md = Row::object();
  std::string head(SVG_HEAD_BYTES, '\0');
  const int fd = ::open(rec.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    std::size_t got = 0;
    while (got < head.size()) {
      const ssize_t n = ::read(fd, head.data() + got, head.size() - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    head.resize(got);
    if (auto size = svg_declared_size(head)) {
      md["photo_width"] = size->first;
      md["photo_height"] = size->second;
    }
  }
  return extracted_result(rec, std::move(md), elapsed_ms(start));
}

}  // namespace

GeocodeFn geocode_with(location::Geocoder& geocoder) {
  return [&geocoder](double lat, double lon) {
    GeocodeAnswer answer;
    answer.location_text = geocoder.reverse_geocode(lat, lon);
    if (answer.location_text) {
      // The text lookup filled the cell cache, so this one costs no gazetteer query.
      if (std::optional<Row> place = geocoder.reverse_geocode_place(lat, lon)) {
        answer.place_json = location::place_record_text(*place);
      }
    }
    return answer;
  };
}

GeocodeAnswer default_geocode(double lat, double lon) {
  return geocode_with(location::default_geocoder())(lat, lon);
}

bool heif_decoder_available() {
  static const bool available = preview::ensure_heif_opener();
  return available;
}

std::optional<std::pair<int, int>> svg_declared_size(std::string_view head) {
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
    if (!w || !h) return std::nullopt;
    const double wv = std::trunc(std::stod(w->group(2)));
    const double hv = std::trunc(std::stod(h->group(2)));
    if (wv < 1 || hv < 1 || wv > 2147483647.0 || hv > 2147483647.0) return std::nullopt;
    return std::pair<int, int>{static_cast<int>(wv), static_cast<int>(hv)};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool is_heif_content(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[12];
  std::size_t got = 0;
  while (got < sizeof buf) {
    const ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got < sizeof buf || std::memcmp(buf + 4, "ftyp", 4) != 0) return false;
  for (const char* brand : HEIF_BRANDS) {
    if (std::memcmp(buf + 8, brand, 4) == 0) return true;
  }
  return false;
}

PhotoMetadataExtractor::PhotoMetadataExtractor(PhotoExtractorOptions options)
    : options_(std::move(options)) {}

models::ExtractResult PhotoMetadataExtractor::extract(const models::HashedRecord& rec,
                                                      const models::ScanConfig* config) const {
  const Clock::time_point start = Clock::now();
  try {
    const std::string& mime = rec.mime_type;
    if (mime == SVG_MIME_TYPE) return extract_svg(rec, start);
    if (mime == "image/vnd.adobe.photoshop" || starts_with(mime, "image/x-")) {
      return extracted_result(rec, Row::object(), 0);
    }
    if (is_heif_mime(mime) && !heif_decoder_available()) {
      return unsupported(rec, "HEIF decoder (libheif) is not available", elapsed_ms(start));
    }
    if (!preview::ensure_image_library()) return extracted_result(rec, Row::object(), 0);

    Limits limits;
    if (config) {
      limits = {config->image_max_pixels, config->image_max_dimension,
                config->image_max_memory_bytes};
    }

    // Probe: the header only. Our own first read tells a file-system failure from a format the
    // library does not know, which libvips reports alike.
    if (const std::optional<int> err = read_failure(rec.path)) {
      return os_failure(rec, *err, elapsed_ms(start));
    }
    preview::clear_image_error();
    if (!preview::has_image_loader(rec.path)) {
      if (is_heif_content(rec.path)) {
        const std::string found =
            "HEIF content found in a file classified as '" + mime + "' (extension mismatch)";
        if (heif_decoder_available()) {
          return skip(rec, ImageSafetyClassification::IMAGE_UNSUPPORTED,
                      found + "; the installed HEIF decoder failed to decode it", "",
                      elapsed_ms(start));
        }
        return unsupported(rec, found + "; install the HEIF decoder (libheif) to read it",
                           elapsed_ms(start));
      }
      return skip(rec, ImageSafetyClassification::IMAGE_UNSUPPORTED,
                  "image format not recognised or not supported", "", elapsed_ms(start));
    }
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::string loader;
    try {
      vips::VImage header = preview::open_image(rec.path, load_options(VIPS_ACCESS_SEQUENTIAL));
      width = header.width();
      height = header.height();
      const char* name = nullptr;
      if (vips_image_get_string(header.get_image(), "vips-loader", &name) == 0 && name) {
        loader = name;
      }
    } catch (const vips::VError&) {
      preview::clear_image_error();
      if (const std::optional<int> err = read_failure(rec.path)) {
        return os_failure(rec, *err, elapsed_ms(start));
      }
      return skip(rec, ImageSafetyClassification::IMAGE_CORRUPT, kDecodeFailed, "",
                  elapsed_ms(start));
    }

    const std::int64_t pixels = width * height;
    const std::int64_t memory = pixels * 4;
    const std::string dims = std::to_string(width) + "×" + std::to_string(height);
    const std::string size_details = "dimensions=" + dims + " pixels=" + util::thousands(pixels) +
                                     " est_memory_bytes=" + util::thousands(memory);
    if (pixels > limits.max_pixels) {
      return skip(rec, ImageSafetyClassification::IMAGE_TOO_LARGE,
                  "image exceeds safe pixel limit (" + util::thousands(pixels) + " px > " +
                      util::thousands(limits.max_pixels) + " limit)",
                  size_details, elapsed_ms(start));
    }
    if (width > limits.max_dimension || height > limits.max_dimension) {
      return skip(rec, ImageSafetyClassification::IMAGE_TOO_LARGE,
                  "image exceeds safe dimension limit (" + dims + " > " +
                      std::to_string(limits.max_dimension) + " max)",
                  "dimensions=" + dims, elapsed_ms(start));
    }
    if (memory > limits.max_memory) {
      return skip(rec, ImageSafetyClassification::IMAGE_TOO_LARGE,
                  "image exceeds safe memory limit (estimated " + util::thousands(memory) +
                      " bytes > " + util::thousands(limits.max_memory) + " limit)",
                  size_details, elapsed_ms(start));
    }

    // Decode once: the thumbnail and OCR work from these pixels. OCR needs them at full size.
    // Otherwise a JPEG is decoded at 1/2 to 1/8 scale in libjpeg's DCT domain: every coefficient
    // is still read (broken data still fails) but most of the transform work is skipped, while
    // the decoded image stays at least twice the thumbnail's size.
    const bool ocr_runs =
        config && config->enable_ocr && ocr::is_ocr_photo_mime(mime) && ocr::is_available();
    int shrink = 1;
    if (!ocr_runs && loader.rfind("jpegload", 0) == 0) {
      const std::int64_t longest = std::max(width, height);
      while (shrink < 8 && longest / (shrink * 2) >= 2 * THUMBNAIL_MAX_PX) shrink *= 2;
    }
    vips::VImage decoded;
    std::optional<int> header_orientation;
    std::optional<std::string> exif_block;
    preview::clear_image_error();
    try {
      vips::VOption* options = load_options(VIPS_ACCESS_RANDOM);
      if (shrink > 1) options->set("shrink", shrink);
      // libheif's own size guard would refuse images the limits above already allowed.
      if (loader.rfind("heifload", 0) == 0) options->set("unlimited", true);
      vips::VImage opened = preview::open_image(rec.path, options);
      header_orientation = preview::orientation_of(opened);
      // Copied before decoding: the HEIF loader frees the header's EXIF block when it decodes.
      exif_block = exif_block_of(opened);
      decoded = opened.copy_memory();
    } catch (const vips::VError&) {
      const std::string message = preview::take_image_error();
      if (const std::optional<int> err = read_failure(rec.path)) {
        return os_failure(rec, *err, elapsed_ms(start));
      }
      log().info("image decode failed: " + rec.filename + " | exc=VError: " + message);
      return skip(rec, ImageSafetyClassification::IMAGE_CORRUPT, kDecodeFailed, "",
                  elapsed_ms(start));
    }

    const exif::ExifTags tags = exif_tags_of(exif_block, rec.path);

    Row md = Row::object();
    const preview::OrientedImage oriented = preview::apply_orientation(decoded);
    if (oriented.orientation) {
      md["exif_orientation"] = *oriented.orientation;
    } else if (header_orientation) {
      md["exif_orientation"] = *header_orientation;
    }
    const vips::VImage& image = oriented.image;
    // The full-size dimensions in display orientation, whatever scale was decoded.
    const bool swapped = oriented.applied && *oriented.orientation >= 5;
    md["photo_width"] = swapped ? height : width;
    md["photo_height"] = swapped ? width : height;

    add_exif_facts(md, tags, options_.geocode);
    const std::int64_t duration_ms = elapsed_ms(start);

    if (config && config->thumbnail_dir) {
      if (std::optional<std::string> thumb =
              write_thumbnail(image, *config->thumbnail_dir, rec.file_id, rec.filename)) {
        md["thumbnail_path"] = *thumb;
      }
    }

    if (ocr_runs) {
      if (std::optional<std::string> text = ocr::ocr_image(image, config->ocr_max_image_pixels)) {
        const std::size_t cap = config->max_extracted_text_chars > 0
                                    ? static_cast<std::size_t>(config->max_extracted_text_chars)
                                    : 0;
        md["extracted_text"] = util::cp_cut(*text, cap);
        md["word_count"] = word_count(*text);
        if (!md.contains("insight_text")) {
          if (std::optional<std::string> insight = ocr::make_insight_text(*text)) {
            md["insight_text"] = *insight;
            md["insight_source"] = "ocr";
          }
        }
      }
    }
    return extracted_result(rec, std::move(md), duration_ms);
  } catch (const std::exception& e) {
    preview::clear_image_error();
    return failed_result(rec, e.what(), "Error", elapsed_ms(start));
  }
}

std::unique_ptr<BaseExtractor> make_photo_extractor() {
  return std::make_unique<PhotoMetadataExtractor>();
}

std::optional<Row> read_gps_metadata(const fs::path& path) {
  if (!preview::ensure_image_library()) return std::nullopt;
  try {
    exif::ExifTags tags;
    bool have = false;
    if (is_heif_content(path)) heif_decoder_available();
    preview::clear_image_error();
    try {
      vips::VImage header =
          preview::open_image(path, vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
      if (std::optional<std::string> block = exif_block_of(header)) {
        tags = exif::parse_exif_block(*block);
        have = !tags.empty;
      }
    } catch (const vips::VError&) {
      preview::clear_image_error();
    }
    if (!have) tags = exif::read_exif_file(path);
    if (tags.empty || !tags.has_gps || !tags.gps.lat || !tags.gps.lon) return std::nullopt;
    Row out = Row::object();
    out["gps_lat"] = *tags.gps.lat;
    out["gps_lon"] = *tags.gps.lon;
    if (tags.gps.altitude) out["gps_altitude"] = *tags.gps.altitude;
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace lumatrove::extractors
