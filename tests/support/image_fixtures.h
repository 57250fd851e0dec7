// Images made at test time with libvips, EXIF written into them with exiv2, and fake programs.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <vips/vips8>

namespace lumatrove::testing {

namespace fs = std::filesystem;

// A width x height RGB image, dark everywhere except a bright block in the top-left quarter, so a
// rotation shows in where the block ends up.
vips::VImage marked_image(int width, int height, int bands = 3);

// Saves `image` to `path` (format from the suffix), with an "orientation" field when given.
void save_image(const vips::VImage& image, const fs::path& path,
                std::optional<int> orientation = std::nullopt);

// Sets EXIF values by exiv2 key ("Exif.Image.Make" -> "Canon"; rationals as "48/1 51/1 296/10").
void write_exif(const fs::path& path, const std::map<std::string, std::string>& values);

// Decimal degrees (sign ignored) as an EXIF GPS rational triple "D/1 M/1 S/100", seconds to a
// hundredth: 48.8584 -> "48/1 51/1 3024/100".
std::string exif_dms(double degrees);

// Mean of band 0 in the box (x, y, w, h).
double mean_of(const vips::VImage& image, int x, int y, int w, int h);

// Dark text on a white margin, rendered by vips_text; nothing when text rendering is unavailable.
std::optional<vips::VImage> rendered_text(const std::string& text, int dpi = 300);

// Standard error (file descriptor 2) redirected to a file while the object lives, so a test can
// see what a library printed there; restored by the destructor.
class CapturedStderr {
 public:
  CapturedStderr();
  ~CapturedStderr();
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;
  // What was written to file descriptor 2 so far.
  std::string text() const;

 private:
  fs::path path_;
  int saved_ = -1;
};

// A baseline JPEG whose last entropy-coded bytes are zeroed: it still decodes, with libjpeg's
// "Corrupt JPEG data" warning.
std::string corrupt_jpeg_bytes(int width = 64, int height = 48);

// Writes an executable shell script `name` into `dir` with `body` after the "#!/bin/sh" line.
fs::path write_script(const fs::path& dir, const std::string& name, const std::string& body);

}  // namespace lumatrove::testing
