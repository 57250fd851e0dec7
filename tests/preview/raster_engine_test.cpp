// Raster image previews: orientation, colour, size bounds, header limits and failure clean-up.
#include "lumatrove/preview/raster_engine.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "lumatrove/imaging/image_library.h"
#include "lumatrove/imaging/orientation.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::preview {
namespace {

using lumatrove::testing::marked_image;
using lumatrove::testing::mean_of;
using lumatrove::testing::save_image;
using lumatrove::testing::TempDir;

// Reads the file without newline translation. One that cannot be opened gives an empty string, not
// an error.
std::string bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Names in `dir` that look like a temporary file.
int temp_files_in(const fs::path& dir) {
  int n = 0;
  // Throws if the folder does not exist, so call this only once the cache folder has been made.
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().ends_with(".tmp")) ++n;
  }
  return n;
}

class RasterEngine : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(imaging::ensure_image_library()); }
  TempDir tmp;
  fs::path cache() const { return tmp / "thumbs"; }
};

TEST_F(RasterEngine, TurnsOrientationSixUprightAndDropsTheTag) {
  // The bright block sits top-left as stored; orientation 6 shows it top-right.
  save_image(marked_image(400, 300), tmp / "photo.jpg", 6);
  const GenerationResult result = generate_preview(tmp / "photo.jpg", 7, cache());
  ASSERT_TRUE(result.ok) << result.error_message;
  EXPECT_EQ(result.output_path, (cache() / "7.jpg").string());
  EXPECT_EQ(result.bytes_written, static_cast<std::int64_t>(fs::file_size(cache() / "7.jpg")));
  const vips::VImage out = vips::VImage::new_from_file((cache() / "7.jpg").c_str());
  // Turned upright, the 400 x 300 picture is 300 x 400, and a longer side of 160 makes it 120 x
  // 160. Without the turn it would be 160 x 120.
  EXPECT_EQ(out.width(), 120);
  EXPECT_EQ(out.height(), 160);
  // The pixels are already turned, so a tag left in place would make viewers turn them again.
  EXPECT_EQ(imaging::orientation_of(out), std::nullopt);
  EXPECT_GT(mean_of(out, 70, 10, 40, 50), 150.0);
  EXPECT_LT(mean_of(out, 10, 10, 40, 50), 100.0);
  EXPECT_EQ(temp_files_in(cache()), 0);
}

TEST_F(RasterEngine, KeepsSmallImagesAndWritesRgbOrGrey) {
  save_image(marked_image(100, 50), tmp / "small.png");
  save_image(marked_image(300, 200).colourspace(VIPS_INTERPRETATION_B_W), tmp / "grey.png");
  save_image(marked_image(300, 200).colourspace(VIPS_INTERPRETATION_CMYK), tmp / "cmyk.tif");
  marked_image(300, 200).pngsave((tmp / "palette.png").c_str(),
                                 vips::VImage::option()->set("palette", true));
  // Small images are not enlarged, so 100 x 50 stays. The others shrink to 160 wide, and 200 x 160
  // / 300 = 106.7 rounds to 107. Grey keeps its single band, while CMYK and palette sources come
  // out with three.
  const struct {
    const char* name;
    int width;
    int height;
    int bands;
  } cases[] = {
      {"small.png", 100, 50, 3},
      {"grey.png", 160, 107, 1},
      {"cmyk.tif", 160, 107, 3},
      {"palette.png", 160, 107, 3},
  };
  std::int64_t id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const GenerationResult result = generate_preview(tmp / c.name, id, cache());
    ASSERT_TRUE(result.ok) << result.error_message;
    const vips::VImage out = vips::VImage::new_from_file(result.output_path->c_str());
    EXPECT_EQ(out.width(), c.width);
    EXPECT_EQ(out.height(), c.height);
    EXPECT_EQ(out.bands(), c.bands);
    ++id;
  }
}

TEST_F(RasterEngine, TruncatedSourceFailsAndLeavesTheOldPreview) {
  save_image(marked_image(400, 300), tmp / "good.jpg");
  const std::string good = bytes_of(tmp / "good.jpg");
  // Half of the file still holds the start of a JPEG, so the source looks like an image until its
  // data runs out; a partly decoded picture must not be saved.
  tmp.write("cut.jpg", good.substr(0, good.size() / 2));
  fs::create_directories(cache());
  tmp.write("thumbs/3.jpg", "old preview");
  const GenerationResult result = generate_preview(tmp / "cut.jpg", 3, cache());
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error_category, "decode");
  EXPECT_TRUE(result.error_message.starts_with("cannot decode image: ")) << result.error_message;
  EXPECT_EQ(result.output_path, std::nullopt);
  EXPECT_EQ(bytes_of(cache() / "3.jpg"), "old preview");
  EXPECT_EQ(temp_files_in(cache()), 0);
}

TEST_F(RasterEngine, MissingOrUnrecognisedSourceIsADecodeFailure) {
  tmp.write("notes.jpg", "plain text, not an image");
  // A missing file and one that is no image give the same category and prefix, so error_category
  // does not tell them apart.
  for (const char* name : {"absent.jpg", "notes.jpg"}) {
    SCOPED_TRACE(name);
    const GenerationResult result = generate_preview(tmp / name, 4, cache());
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error_category, "decode");
    EXPECT_TRUE(result.error_message.starts_with("cannot decode image: "));
  }
}

// A header that promises more pixels than the limits allow is refused before any decode, so a
// decompression bomb never reaches the decoder's allocator.
TEST_F(RasterEngine, RegressionOversizedHeaderIsRefusedBeforeDecoding) {
  save_image(marked_image(400, 300), tmp / "wide.png");
  // Each options object tightens one limit and leaves the others at their defaults, so the message
  // shows which one refused. The source has 120,000 pixels against 100,000, a side of 400 against
  // 350, and a memory allowance of one byte per pixel, too little for its colour bands.
  RasterEngineOptions pixels;
  pixels.max_pixels = 100000;
  RasterEngineOptions side;
  side.max_dimension = 350;
  RasterEngineOptions memory;
  memory.max_memory_bytes = 400 * 300;
  const struct {
    const char* label;
    RasterEngineOptions options;
    const char* message_start;
  } cases[] = {
      {"pixels", pixels, "cannot decode image: image exceeds safe pixel limit (120,000 px"},
      {"dimension", side, "cannot decode image: image exceeds safe dimension limit (400x300"},
      {"memory", memory, "cannot decode image: image exceeds safe memory limit (estimated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const GenerationResult result = generate_preview(tmp / "wide.png", 5, cache(), c.options);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error_category, "decode");
    EXPECT_TRUE(result.error_message.starts_with(c.message_start)) << result.error_message;
  }
  EXPECT_FALSE(fs::exists(cache() / "5.jpg"));
}

TEST_F(RasterEngine, LargeJpegDecodesReducedToTheSameContract) {
  save_image(marked_image(4000, 3000), tmp / "large.jpg");
  const GenerationResult result = generate_preview(tmp / "large.jpg", 6, cache());
  ASSERT_TRUE(result.ok) << result.error_message;
  const vips::VImage out = vips::VImage::new_from_file(result.output_path->c_str());
  // Both sides shrink by 25, from 4000 x 3000 to 160 x 120, and the bright block must still be at
  // the top left.
  EXPECT_EQ(out.width(), 160);
  EXPECT_EQ(out.height(), 120);
  EXPECT_GT(mean_of(out, 10, 10, 50, 30), 150.0);
}

// Formats only ImageMagick reads (BMP in this libvips) never reach its loaders.
TEST_F(RasterEngine, RegressionUntrustedLoaderIsNeverUsed) {
  // A 1 x 1 24-bit BMP.
  std::string bmp = "BM";
  // Appends the lowest byte first, as BMP stores its numbers: 58 becomes 3A 00 00 00.
  auto le32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bmp += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  auto le16 = [&](std::uint16_t v) {
    bmp += static_cast<char>(v & 0xFF);
    bmp += static_cast<char>(v >> 8);
  };
  // File header: total size 58, two reserved fields, and pixel data at offset 54, after 14 bytes
  // of file header and 40 of info header.
  le32(58), le16(0), le16(0), le32(54);
  // Info header: its own size, width 1, height 1, one plane, 24 bits per pixel, no compression and
  // 4 bytes of pixel data.
  le32(40), le32(1), le32(1), le16(1), le16(24), le32(0), le32(4), le32(2835), le32(2835);
  le32(0), le32(0);
  // Three bytes of colour and one that pads the row to 4. The length must be given, because the
  // text starts with a zero byte and would otherwise be taken as empty.
  bmp += std::string("\x00\x00\xff\x00", 4);
  const GenerationResult result = generate_preview(tmp.write("a.bmp", bmp), 9, cache());
  // The bytes form a complete BMP, so the failure is about the format and not about damage.
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error_category, "decode");
  EXPECT_TRUE(result.error_message.starts_with("cannot decode image: VError: "))
      << result.error_message;
}

}  // namespace
}  // namespace lumatrove::preview
