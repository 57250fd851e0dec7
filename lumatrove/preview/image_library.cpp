// libvips start-up and error-buffer handling shared by every module that decodes images.
#include "lumatrove/preview/image_library.h"

#include <mutex>
#include <optional>

#include "lumatrove/logging_setup.h"
#include "lumatrove/util/text.h"

namespace lumatrove::preview {

namespace {

// libvips reports recoverable decoder trouble as GLib warnings on standard error; they belong in
// the log, where a user can find them, not in the terminal's progress line.
void to_debug_log(const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
  static const logging::Logger logger = logging::named_logger("lumatrove.preview.image_library");
  logger.debug(message ? message : "");
}

}  // namespace

// Callers that arrive during the first start-up wait in call_once, so they read `ok` only after it
// is settled. A failed start is not tried again: the lambda returns normally, the flag counts as
// used and `ok` stays false.
bool ensure_image_library() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    if (vips_init("lumatrove") != 0) {
      vips_error_clear();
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

// White space is held back as a pending blank and written only before the next visible character,
// so none is left at either end: " bad\n  header \n" becomes "bad header".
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

vips::VImage open_image(const std::filesystem::path& path, vips::VOption* options) {
  std::optional<vips::VSource> source;
  try {
    source = vips::VSource::new_from_file(path.c_str());
  } catch (...) {
    delete options;  // the loader call below would have taken ownership
    throw;
  }
  // The local handle may go out of scope on return, because the load operation keeps its own
  // reference to the source for the later pixel reads.
  return vips::VImage::new_from_source(*source, "", options);
}

// Looks for a loader without decoding the picture. A failed search leaves error text behind, so
// the buffer is cleared on each way out and a later take_image_error does not report it.
bool has_image_loader(const std::filesystem::path& path) {
  clear_image_error();
  try {
    vips::VSource source = vips::VSource::new_from_file(path.c_str());
    const bool found = vips_foreign_find_load_source(source.get_source()) != nullptr;
    clear_image_error();
    return found;
  } catch (const vips::VError&) {
    clear_image_error();
    return false;
  }
}

// At most one tail is cut, then "load": "pngload_buffer" becomes "pngload", "png" and at last
// "PNG". The size checks keep a name that consists of nothing but the suffix.
std::string format_name_of_loader(const std::string& loader) {
  std::string name = loader;
  for (const char* tail : {"_source", "_buffer", "_file"}) {
    const std::string t = tail;
    if (name.size() > t.size() && name.compare(name.size() - t.size(), t.size(), t) == 0) {
      name.resize(name.size() - t.size());
      break;
    }
  }
  if (name.size() > 4 && name.compare(name.size() - 4, 4, "load") == 0)
    name.resize(name.size() - 4);
  return util::to_upper_ascii(name);
}

}  // namespace lumatrove::preview
