// EXIF orientation over libvips: loaders expose the tag as the "orientation" field, autorot turns.
#include "lumatrove/imaging/orientation.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <mutex>

#include "lumatrove/imaging/exif.h"
#include "lumatrove/imaging/image_library.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/logging_setup.h"
#include "lumatrove/util/text.h"

namespace lumatrove::imaging {

namespace {

constexpr const char* kOrientationField = "orientation";

const logging::Logger& log() {
  static const logging::Logger logger = logging::named_logger("lumatrove.preview.orientation");
  return logger;
}

// The image library reads an out-of-range orientation tag (0, 9, ...) as 1; the stored EXIF tag
// decides whether the image has an orientation at all.
bool exif_block_has_invalid_orientation(VipsImage* image) {
  if (vips_image_get_typeof(image, VIPS_META_EXIF_NAME) == 0) return false;
  const void* data = nullptr;
  size_t len = 0;
  if (vips_image_get_blob(image, VIPS_META_EXIF_NAME, &data, &len) != 0 || !data) {
    clear_image_error();
    return false;
  }
  return imaging::exif::has_invalid_orientation(
      imaging::exif::parse_exif_block({static_cast<const char*>(data), len}));
}

// A header opened on its own checked descriptor.
struct OpenedHeader {
  util::FileDescriptor file;
  vips::VImage image;
};

bool is_nontrivial(std::optional<int> value) {
  return value && *value >= 2 && *value <= 8;
}

// The loader's format name of an opened image, e.g. "JPEG"; empty when unknown.
std::string format_of(const vips::VImage& image) {
  const char* loader = nullptr;
  if (vips_image_get_string(image.get_image(), "vips-loader", &loader) != 0 || !loader) {
    clear_image_error();
    return {};
  }
  return format_name_of_loader(loader);
}

// Opens `path` lazily: only the header is read until pixels are asked for.
std::optional<OpenedHeader> open_header(const fs::path& path) {
  if (!ensure_image_library()) return std::nullopt;
  clear_image_error();
  try {
    OpenedHeader out{util::open_regular_file(path), {}};
    out.image = imaging::open_image(out.file,
                                    vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
    return out;
  } catch (const vips::VError&) {
    log().debug("orientation header read failed: " + path.string() + " | " + take_image_error());
  } catch (const std::exception& e) {
    log().debug("orientation header read failed: " + path.string() + " | " + e.what());
  }
  return std::nullopt;
}

// The header's orientation; a file without an EXIF block (TIFF keeps the tag in its own first
// directory) has its stored tag checked by exiv2.
std::optional<int> header_orientation(const OpenedHeader& header) {
  const std::optional<int> value = orientation_of(header.image);
  if (value && vips_image_get_typeof(header.image.get_image(), VIPS_META_EXIF_NAME) == 0 &&
      imaging::exif::has_invalid_orientation(imaging::exif::read_exif(header.file))) {
    return std::nullopt;
  }
  return value;
}

// Encodes a 2 x 1 image tagged 6 in `format` and reports whether decoding turned it to 1 x 2.
bool probe_decoder_turns(const std::string& format) {
  if (format != "TIFF" || !ensure_image_library()) return false;
  clear_image_error();
  try {
    vips::VImage img = vips::VImage::black(2, 1, vips::VImage::option()->set("bands", 3)).copy();
    img.set(kOrientationField, 6);
    void* buf = nullptr;
    size_t len = 0;
    img.write_to_buffer(".tif", &buf, &len);
    std::string bytes(static_cast<const char*>(buf), len);
    g_free(buf);
    vips::VImage back = vips::VImage::new_from_buffer(bytes, "").copy_memory();
    return back.width() == 1 && back.height() == 2;
  } catch (const vips::VError&) {
    log().debug("decoder orientation probe failed: " + format + " | " + take_image_error());
    return false;
  }
}

}  // namespace

std::optional<int> orientation_of(const vips::VImage& image) {
  VipsImage* raw = image.get_image();
  if (!raw || vips_image_get_typeof(raw, kOrientationField) == 0) return std::nullopt;
  int value = 0;
  if (vips_image_get_int(raw, kOrientationField, &value) != 0) {
    clear_image_error();
    return std::nullopt;
  }
  if (exif_block_has_invalid_orientation(raw)) return std::nullopt;
  return normalize_orientation_value(value);
}

OrientedImage apply_orientation(const vips::VImage& image) {
  const std::optional<int> orientation = orientation_of(image);
  if (!is_nontrivial(orientation)) return {image, orientation, false};
  clear_image_error();
  try {
    vips::VImage turned = image.autorot();
    if (!turned.get_image() || turned.get_image() == image.get_image()) {
      return {image, orientation, false};
    }
    // autorot drops the field; make sure no stale value survives for the encoder to write.
    if (vips_image_get_typeof(turned.get_image(), kOrientationField) != 0) {
      turned = turned.copy();
      turned.remove(kOrientationField);
    }
    return {turned, orientation, true};
  } catch (const vips::VError&) {
    log().debug("orientation transpose failed: " + take_image_error());
    return {image, orientation, false};
  }
}

bool ensure_heif_opener() {
  static const bool available = [] {
    if (!ensure_image_library()) return false;
    return vips_type_find("VipsOperation", "heifload") != 0;
  }();
  return available;
}

bool decoder_normalizes(std::optional<std::string_view> format) {
  if (!format) return false;
  const std::string name = util::to_upper_ascii(*format);
  if (name != "TIFF") return false;
  static std::mutex mutex;
  static std::map<std::string, bool> answers;
  {
    std::lock_guard lock(mutex);
    if (auto it = answers.find(name); it != answers.end()) return it->second;
  }
  // Probed outside the lock: two first callers may both probe, and both store the same answer.
  const bool answer = probe_decoder_turns(name);
  std::lock_guard lock(mutex);
  answers.emplace(name, answer);
  return answer;
}

EffectiveOrientation effective_orientation(const fs::path& path) {
  EffectiveOrientation out;
  const std::string ext = util::to_lower_ascii(path.extension().string());
  if ((ext == ".heic" || ext == ".heif") && !ensure_heif_opener()) return out;
  const std::optional<OpenedHeader> header = open_header(path);
  if (!header) return out;
  const vips::VImage& image = header->image;
  out.readable = true;
  out.file_tag = header_orientation(*header);
  out.effective = out.file_tag;
  if (is_nontrivial(out.file_tag) && decoder_normalizes(format_of(image))) out.effective = 1;
  if (image.width() > 0 && image.height() > 0)
    out.display_size = Size{image.width(), image.height()};
  return out;
}

std::pair<std::optional<int>, bool> read_orientation(const fs::path& path) {
  const std::optional<OpenedHeader> header = open_header(path);
  if (!header) return {std::nullopt, false};
  return {header_orientation(*header), true};
}

}  // namespace lumatrove::imaging
