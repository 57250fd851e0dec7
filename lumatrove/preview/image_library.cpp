// libvips start-up and error-buffer handling shared by every module that decodes images.
#include "lumatrove/preview/image_library.h"

#include <mutex>

#include <vips/vips8>

#include "lumatrove/util/text.h"

namespace lumatrove::preview {

bool ensure_image_library() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    if (vips_init("lumatrove") != 0) {
      vips_error_clear();
      return;
    }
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
