// Orientation values, labels, display sizes, the one-time transpose and header-only reads.
#include "lumatrove/imaging/orientation.h"
#include "lumatrove/util/json.h"

#include <gtest/gtest.h>

#include "tests/support/image_fixtures.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::imaging {
namespace {

using lumatrove::testing::marked_image;
using lumatrove::testing::mean_of;
using lumatrove::testing::save_image;
using lumatrove::testing::TempDir;

TEST(NormalizeOrientation, AcceptsWholeNumbersOneToEightOnly) {
  // The raw value stays JSON because its type matters. Text may have blanks around it but must be
  // a number to its end, so "6x" fails. The float 6.0 passes as whole and 6.5 does not, and `true`
  // is refused, not read as 1.
  const struct {
    Json raw;
    std::optional<int> expected;
  } cases[] = {
      {1, 1},
      {8, 8},
      {"6", 6},
      {" 3 ", 3},
      {6.0, 6},
      {9, std::nullopt},
      {0, std::nullopt},
      {-1, std::nullopt},
      {"abc", std::nullopt},
      {nullptr, std::nullopt},
      {true, std::nullopt},
      {6.5, std::nullopt},
      {"6x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw.dump());
    EXPECT_EQ(normalize_orientation_value(c.raw), c.expected);
  }
}

TEST(DisplayDimensions, SwapsSidesForQuarterTurnsOnly) {
  // Values 5 and 6 include a quarter turn, so 400x300 is shown as 300x400. A half turn (3) keeps
  // the sides, and a null or out-of-range value counts as no turn.
  EXPECT_EQ(display_dimensions(400, 300, 6), (Size{300, 400}));
  EXPECT_EQ(display_dimensions(400, 300, 5), (Size{300, 400}));
  EXPECT_EQ(display_dimensions(400, 300, 3), (Size{400, 300}));
  EXPECT_EQ(display_dimensions(400, 300, nullptr), (Size{400, 300}));
  EXPECT_EQ(display_dimensions(400, 300, 9), (Size{400, 300}));
}

TEST(OrientationLabel, NamesValidValuesOnly) {
  EXPECT_EQ(orientation_label(6), "Rotated 90° clockwise");
  EXPECT_EQ(orientation_label(1), "Normal");
  // An invalid value has no label, which keeps it apart from "Normal".
  EXPECT_EQ(orientation_label(12), std::nullopt);
}

// The tag is set on a copy, so the image passed in keeps its own metadata.
vips::VImage tagged(const vips::VImage& image, int orientation) {
  vips::VImage copy = image.copy();
  copy.set("orientation", orientation);
  return copy;
}

TEST(ApplyOrientation, QuarterTurnSwapsSidesAndClearsTheTag) {
  const OrientedImage out = apply_orientation(tagged(marked_image(400, 300), 6));
  EXPECT_TRUE(out.applied);
  // The result still reports the value that was applied, even though the image no longer carries
  // it.
  EXPECT_EQ(out.orientation, 6);
  EXPECT_EQ(out.image.width(), 300);
  EXPECT_EQ(out.image.height(), 400);
  // If the tag stayed on the turned pixels, the next reader would turn them a second time.
  EXPECT_EQ(orientation_of(out.image), std::nullopt);
  // 90° clockwise: the stored top-left block is now at the top right.
  EXPECT_GT(mean_of(out.image, 160, 10, 100, 100), 200);
  // The dark top left rules out a plain mirror along the diagonal, which would also swap the sides
  // but leave the bright block where it was.
  EXPECT_LT(mean_of(out.image, 10, 10, 100, 100), 50);
}

TEST(ApplyOrientation, HalfTurnKeepsSidesAndMovesPixels) {
  const OrientedImage out = apply_orientation(tagged(marked_image(400, 300), 3));
  EXPECT_TRUE(out.applied);
  EXPECT_EQ(out.image.width(), 400);
  EXPECT_EQ(out.image.height(), 300);
  // The sides alone cannot prove a half turn, as they are the same before and after; only the
  // moved block can.
  EXPECT_GT(mean_of(out.image, 250, 200, 100, 80), 200);  // block now bottom right
}

TEST(ApplyOrientation, NormalOrMalformedReturnsTheSameImage) {
  // 1 is valid but needs no turn, while 9 and 0 are outside the range; all three take the same way
  // out.
  for (int value : {1, 9, 0}) {
    SCOPED_TRACE(value);
    const vips::VImage in = tagged(marked_image(40, 30), value);
    const OrientedImage out = apply_orientation(in);
    EXPECT_FALSE(out.applied);
    // Comparing the underlying pointers shows that the very same image comes back, not an equal
    // copy.
    EXPECT_EQ(out.image.get_image(), in.get_image());
    EXPECT_EQ(out.image.width(), 40);
  }
}

TEST(EffectiveOrientation, JpegTagIsLeftForTheConsumer) {
  TempDir dir;
  const auto path = dir / "sideways.jpg";
  save_image(marked_image(400, 300), path, 6);
  const EffectiveOrientation eo = effective_orientation(path);
  EXPECT_TRUE(eo.readable);
  EXPECT_EQ(eo.file_tag, 6);
  EXPECT_EQ(eo.effective, 6);
  EXPECT_TRUE(eo.needs_transpose());
  // `display_size` is still the stored size, because the pixels have not been turned;
  // `display_dimensions()` gives the size after the pending turn.
  EXPECT_EQ(eo.display_size, (Size{400, 300}));
  EXPECT_EQ(eo.display_dimensions(), (Size{300, 400}));
  EXPECT_EQ(read_orientation(path), (std::pair<std::optional<int>, bool>{6, true}));
}

TEST(EffectiveOrientation, TiffFollowsTheDecoderProbe) {
  TempDir dir;
  const auto path = dir / "sideways.tif";
  save_image(marked_image(400, 300), path, 6);
  const EffectiveOrientation eo = effective_orientation(path);
  EXPECT_TRUE(eo.readable);
  EXPECT_EQ(eo.file_tag, 6);
  // Whether TIFF pixels arrive already turned depends on the decoder in use. If they do, the
  // effective value must be 1, or the consumer would turn them twice; `file_tag` reports 6 in both
  // cases.
  EXPECT_EQ(eo.effective, decoder_normalizes("tiff") ? 1 : 6);
}

TEST(EffectiveOrientation, HeifIsAlreadyTurnedByItsDecoder) {
  // HEIF support is optional in an installation, so its absence skips the test instead of failing
  // it.
  if (!ensure_heif_opener()) GTEST_SKIP() << "no HEIF decoder";
  TempDir dir;
  const auto path = dir / "phone.heic";
  try {
    // Being able to read HEIF does not mean being able to write it, so the encoder is tried
    // separately.
    save_image(marked_image(64, 48), path, 6);
  } catch (const vips::VError&) {
    GTEST_SKIP() << "no HEIF encoder";
  }
  const EffectiveOrientation eo = effective_orientation(path);
  EXPECT_TRUE(eo.readable);
  // The file was saved with tag 6, but its pixels come out upright, so asking for another turn
  // would leave the picture sideways.
  EXPECT_FALSE(eo.needs_transpose());
}

TEST(EffectiveOrientation, UndecodableFilesAreNotReadable) {
  TempDir dir;
  // The extension says JPEG but the content is text, so the name alone must not make a file
  // readable.
  const auto text = dir.write("notes.jpg", "just some words");
  EXPECT_FALSE(effective_orientation(text).readable);
  EXPECT_FALSE(effective_orientation(dir / "missing.jpg").readable);
  // The second half of the pair tells "cannot be read" (false) from "readable but without a valid
  // tag" (true), which the first half alone cannot.
  EXPECT_EQ(read_orientation(text), (std::pair<std::optional<int>, bool>{std::nullopt, false}));
}

TEST(EffectiveOrientation, StoredTagOutsideOneToEightIsNone) {
  // The decoder reads these as 1; reported as "normal" they hid a broken tag.
  TempDir dir;
  for (const char* name : {"nine.jpg", "nine.tif", "nine.webp"}) {
    SCOPED_TRACE(name);
    const auto path = dir / name;
    // The file is first written with a valid tag and the tag is then replaced by 9, so everything
    // but that value is well formed.
    save_image(marked_image(40, 30), path, 6);
    lumatrove::testing::write_exif(path, {{"Exif.Image.Orientation", "9"}});
    EXPECT_EQ(read_orientation(path), (std::pair<std::optional<int>, bool>{std::nullopt, true}));
    EXPECT_FALSE(effective_orientation(path).needs_transpose());
    // A TIFF keeps the tag in its own first directory, not in an EXIF block on the image, so only
    // the file reads above can see it there.
    if (path.extension() == ".tif") continue;
    // For the other formats the bad tag must also be recognized on an image that is already open,
    // not just when reading from a path.
    const vips::VImage opened = vips::VImage::new_from_file(path.c_str());
    const OrientedImage out = apply_orientation(opened);
    EXPECT_EQ(out.orientation, std::nullopt);
    EXPECT_FALSE(out.applied);
  }
}

TEST(DecoderNormalizes, OnlyTiffIsProbed) {
  EXPECT_FALSE(decoder_normalizes(std::nullopt));
  EXPECT_FALSE(decoder_normalizes("JPEG"));
  // The answer for TIFF depends on the installed decoder, so the test can only require that both
  // spellings agree.
  EXPECT_EQ(decoder_normalizes("tiff"), decoder_normalizes("TIFF"));
}

}  // namespace
}  // namespace lumatrove::imaging
