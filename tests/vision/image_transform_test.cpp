// The evaluation transform of a JPEG decoded at a reduced scale stays close to the transform of
// its full decode.
#include "lumatrove/vision/image_transform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <vips/vips8>

#include "lumatrove/imaging/image_library.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::vision {
namespace {

// A photo-like picture: smooth colour gradients, a pattern of edges and some sensor noise.
vips::VImage generated_photo(int width, int height) {
  const vips::VImage xy = vips::VImage::xyz(width, height);
  const vips::VImage x = xy[0], y = xy[1];
  const vips::VImage red = x * (255.0 / width);
  const vips::VImage green = y * (255.0 / height);
  const vips::VImage blue = (x * (720.0 / width)).sin() * (y * (540.0 / height)).cos() * 90 + 128;
  const vips::VImage noise =
      vips::VImage::gaussnoise(width, height, vips::VImage::option()->set("sigma", 6.0));
  return (red.bandjoin({green, blue}) + noise)
      .cast(VIPS_FORMAT_UCHAR)
      .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

TEST(ImageTransformTest, ShrinkOnLoadStaysCloseToTheFullDecode) {
  ASSERT_TRUE(imaging::ensure_image_library());
  struct Case {
    int width, height;
    double max_mean_diff, max_diff;  // in normalised units
  };
  // Below twice the model's size on the short side nothing is shrunk: the result is exact.
  const std::vector<Case> cases = {{600, 400, 0.0, 0.0},
                                   {1600, 1200, 0.02, 0.3},
                                   {4000, 3000, 0.02, 0.3},
                                   {1200, 4000, 0.02, 0.3}};
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const fs::path path = dir / "photo.jpg";
    generated_photo(c.width, c.height).jpegsave(path.c_str(), vips::VImage::option()->set("Q", 90));
    const PreparedImage fast = prepare_image_file(path);
    const PreparedImage full = prepare_image(vips::VImage::new_from_file(path.c_str()));
    ASSERT_EQ(fast.size(), full.size());
    double sum = 0.0, worst = 0.0;
    for (std::size_t i = 0; i < fast.size(); ++i) {
      const double diff = std::abs(static_cast<double>(fast[i]) - full[i]);
      sum += diff;
      worst = std::max(worst, diff);
    }
    EXPECT_LE(sum / static_cast<double>(fast.size()), c.max_mean_diff);
    EXPECT_LE(worst, c.max_diff);
  }
}

}  // namespace
}  // namespace lumatrove::vision
