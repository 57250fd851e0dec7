// Test images, EXIF writing and fake outside programs.
#include "tests/support/image_fixtures.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <exiv2/exiv2.hpp>

#include "lumatrove/imaging/image_library.h"

namespace lumatrove::testing {

vips::VImage marked_image(int width, int height, int bands) {
  lumatrove::imaging::ensure_image_library();
  // Adding a constant makes libvips produce a float image, so the cast below brings the pixels
  // back to 8 bits. A 64x48 call gives 230 in the 32x24 top-left block and 20 elsewhere.
  vips::VImage base =
      vips::VImage::black(width, height, vips::VImage::option()->set("bands", bands)) + 20;
  vips::VImage block =
      vips::VImage::black(width / 2, height / 2, vips::VImage::option()->set("bands", bands)) + 230;
  vips::VImage out = base.insert(block, 0, 0).cast(VIPS_FORMAT_UCHAR);
  if (bands >= 3)
    out = out.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  return out;
}

void save_image(const vips::VImage& image, const fs::path& path, std::optional<int> orientation) {
  // The field is set on a copy, so the caller's image keeps its own metadata.
  vips::VImage img = image.copy();
  if (orientation) img.set("orientation", *orientation);
  img.write_to_file(path.c_str());
}

void write_exif(const fs::path& path, const std::map<std::string, std::string>& values) {
  auto image = Exiv2::ImageFactory::open(path.string());
  // Reading first keeps the tags that `values` does not name, since the write puts back the whole
  // set.
  image->readMetadata();
  Exiv2::ExifData& data = image->exifData();
  for (const auto& [key, value] : values) data[key] = value;
  image->writeMetadata();
}

std::string exif_dms(double degrees) {
  // Rounding once, in hundredths of a second, means the seconds can never come out as 60. 48.8584
  // gives 17589024: 48 degrees, remainder 309024, hence 51 minutes and 3024 hundredths.
  const long long hundredths = std::llround(std::fabs(degrees) * 360000.0);
  const long long d = hundredths / 360000;
  const long long m = hundredths % 360000 / 6000;
  const long long s = hundredths % 6000;
  return std::to_string(d) + "/1 " + std::to_string(m) + "/1 " + std::to_string(s) + "/100";
}

double mean_of(const vips::VImage& image, int x, int y, int w, int h) {
  return image.extract_area(x, y, w, h).extract_band(0).avg();
}

std::optional<vips::VImage> rendered_text(const std::string& text, int dpi) {
  lumatrove::imaging::ensure_image_library();
  if (vips_type_find("VipsOperation", "text") == 0) return std::nullopt;
  try {
    vips::VImage glyphs = vips::VImage::text(text.c_str(), vips::VImage::option()->set("dpi", dpi));
    vips::VImage dark = glyphs.invert();
    const int margin = 30;
    return dark.embed(margin, margin, dark.width() + 2 * margin, dark.height() + 2 * margin,
                      vips::VImage::option()->set("extend", VIPS_EXTEND_WHITE));
  } catch (const vips::VError&) {
    // Otherwise the failure's text would stay in libvips' error buffer and turn up in a later
    // error.
    lumatrove::imaging::clear_image_error();
    return std::nullopt;
  }
}

CapturedStderr::CapturedStderr()
    : path_(fs::temp_directory_path() / ("lt-stderr-" + std::to_string(::getpid()) + ".txt")) {
  std::fflush(stderr);
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + path_.string());
  saved_ = ::dup(2);
  ::dup2(fd, 2);
  ::close(fd);
}

CapturedStderr::~CapturedStderr() {
  // Flushed while descriptor 2 still points at the file, so buffered text does not spill onto the
  // real stderr.
  std::fflush(stderr);
  if (saved_ >= 0) {
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  std::error_code ec;
  fs::remove(path_, ec);
}

std::string CapturedStderr::text() const {
  std::fflush(stderr);
  std::ifstream in(path_, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string corrupt_jpeg_bytes(int width, int height) {
  void* buf = nullptr;
  size_t len = 0;
  marked_image(width, height).write_to_buffer(".jpg", &buf, &len);
  std::string bytes(static_cast<const char*>(buf), len);
  g_free(buf);
  const std::size_t eoi = bytes.rfind("\xFF\xD9");
  if (eoi == std::string::npos || eoi < 16) throw std::runtime_error("no end of image");
  // The ten bytes before the end marker become five zeros, so the result is five bytes shorter.
  // With the marker at 600, bytes 0 to 589 stay and the marker moves to 595. The check against 16
  // keeps the subtraction from wrapping.
  return bytes.substr(0, eoi - 10) + std::string(5, '\0') + bytes.substr(eoi);
}

fs::path write_script(const fs::path& dir, const std::string& name, const std::string& body) {
  fs::create_directories(dir);
  const fs::path path = dir / name;
  // The temporary stream closes at the end of this statement, so the script is complete before it
  // can be run; Linux refuses to execute a file still open for writing.
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

}  // namespace lumatrove::testing
