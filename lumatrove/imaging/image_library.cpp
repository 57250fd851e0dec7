// libvips start-up and error-buffer handling shared by every module that decodes images.
#include "lumatrove/imaging/image_library.h"

#include <unistd.h>

#include <mutex>
#include <optional>

#include "lumatrove/util/logging_setup.h"
#include "lumatrove/util/text.h"

namespace lumatrove::imaging {

namespace {

const logging::Logger& log() {
  static const logging::Logger logger = logging::named_logger("lumatrove.preview.image_library");
  return logger;
}

// libvips reports recoverable decoder trouble (libjpeg's "Corrupt JPEG data", libpng and libtiff
// warnings) as GLib messages of its own domain; they belong in the log, where a user can find
// them, not in the terminal's progress line.
void to_debug_log(const gchar* domain, GLogLevelFlags, const gchar* message, gpointer) {
  log().debug(std::string(domain ? domain : "") + ": " + (message ? message : ""));
}

vips::VSource source_on(const util::FileDescriptor& file, vips::VOption* options) {
  try {
    // The descriptor may have been read from already; the library duplicates it and reads on
    // from the shared offset.
    if (::lseek(file.get(), 0, SEEK_SET) < 0) {
      vips_error("lumatrove", "cannot seek to the start of the file");
      throw vips::VError();
    }
    return vips::VSource::new_from_descriptor(file.get());
  } catch (...) {
    delete options;  // the loader call would have taken ownership
    throw;
  }
}

// Opens a picture's file for a load that owns `options`, freeing them when the file cannot be
// opened (the loader call would have taken them).
util::FileDescriptor open_for_load(const std::filesystem::path& path, vips::VOption* options) {
  try {
    return util::open_regular_file(path);
  } catch (...) {
    delete options;
    throw;
  }
}

}  // namespace

bool ensure_image_library() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    if (vips_init("lumatrove") != 0) {
      vips_error_clear();
      log().warning("image library start-up failed; images are catalogued without metadata");
      return;
    }
    g_log_set_handler("VIPS",
                      static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE |
                                                  G_LOG_LEVEL_INFO | G_LOG_LEVEL_DEBUG),
                      to_debug_log, nullptr);
    vips_concurrency_set(1);
    vips_cache_set_max(0);
    ok = true;
  });
  return ok;
}

void clear_image_error() {
  vips_error_clear();
}

std::string take_image_error() {
  std::string text = vips_error_buffer();
  vips_error_clear();
  std::string line;
  bool blank = false;
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
      blank = true;
      continue;
    }
    if (blank && !line.empty()) line += ' ';
    blank = false;
    line += c;
  }
  return line;
}

vips::VImage open_image(const util::FileDescriptor& file, vips::VOption* options) {
  const vips::VSource source = source_on(file, options);
  return vips::VImage::new_from_source(source, "", options);
}

vips::VImage open_image_with(const util::FileDescriptor& file, const std::string& loader,
                             vips::VOption* options) {
  const vips::VSource source = source_on(file, options);
  vips::VImage out;
  vips::VImage::call(loader.c_str(),
                     (options ? options : vips::VImage::option())->set("source", source)->set(
                         "out", &out));
  return out;
}

vips::VImage open_image(const std::filesystem::path& path, vips::VOption* options) {
  const util::FileDescriptor file = open_for_load(path, options);
  return open_image(file, options);
}

vips::VImage open_image_with(const std::filesystem::path& path, const std::string& loader,
                             vips::VOption* options) {
  const util::FileDescriptor file = open_for_load(path, options);
  return open_image_with(file, loader, options);
}

bool has_image_loader(const util::FileDescriptor& file) {
  clear_image_error();
  try {
    const vips::VSource source = source_on(file, nullptr);
    const bool found = vips_foreign_find_load_source(source.get_source()) != nullptr;
    clear_image_error();
    return found;
  } catch (const vips::VError&) {
    log().debug("image loader lookup failed: " + take_image_error());
    return false;
  }
}

std::string format_name_of_loader(const std::string& loader) {
  std::string_view name = loader;
  for (std::string_view tail : {"_source", "_buffer", "_file"}) {
    if (name.size() > tail.size() && name.ends_with(tail)) {
      name.remove_suffix(tail.size());
      break;
    }
  }
  if (name.size() > 4 && name.ends_with("load")) name.remove_suffix(4);
  return util::to_upper_ascii(name);
}

vips::VImage to_rgb8(vips::VImage image) {
  if (image.interpretation() != VIPS_INTERPRETATION_sRGB) {
    image = image.colourspace(VIPS_INTERPRETATION_sRGB);
  }
  if (image.bands() > 3) image = image.extract_band(0, vips::VImage::option()->set("n", 3));
  if (image.bands() == 1) image = image.bandjoin({image, image});
  if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
  return image;
}

}  // namespace lumatrove::imaging
