// The shared preview contract: names, containment, trimming, the read probe, validation, sweeps.
#include "lumatrove/preview/engine.h"

#include <gtest/gtest.h>

#include "lumatrove/preview/pdf_page_engine.h"
#include "lumatrove/preview/svg_engine.h"
#include "lumatrove/util/utf8.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::preview {
namespace {

using lumatrove::testing::marked_image;
using lumatrove::testing::save_image;
using lumatrove::testing::TempDir;

// concise() counts code points, not bytes: the result here is 199 characters of text plus the
// ellipsis, 200 in all, but 202 bytes because the ellipsis takes three in UTF-8. That is why the
// length is taken after utf8_to_u32.
TEST(Concise, MakesOneLineWithinTheLimit) {
  std::string long_text;
  for (int i = 0; i < 30; ++i) long_text += "word\nline ";  // 300 characters
  const std::string trimmed = concise(long_text);
  EXPECT_EQ(util::utf8_to_u32(trimmed).size(), 200u);
  EXPECT_TRUE(trimmed.ends_with("…"));
  EXPECT_EQ(trimmed.find('\n'), std::string::npos);
  // A run of mixed whitespace, a CRLF included, shrinks to one space, and whitespace at either end
  // disappears.
  EXPECT_EQ(concise("  a \t b\r\n c  "), "a b c");
  EXPECT_EQ(concise("abcdef", 6), "abcdef");
  // The ellipsis counts toward the limit: seven characters against a limit of 6 leave five and the
  // mark, while exactly six pass unchanged.
  EXPECT_EQ(concise("abcdefg", 6), "abcde…");
  // failure() trims its message by the same rule, so callers may hand it raw multi-line text.
  EXPECT_EQ(GenerationResult::failure("io", long_text).error_message, trimmed);
}

TEST(Containment, FollowsLinksAndRefusesOutsiders) {
  TempDir tmp;
  const fs::path cache = tmp / "thumbs";
  fs::create_directories(cache / "spec");
  fs::create_directories(tmp / "elsewhere");
  // The link lies under the cache by name but resolves outside it, so a check on the written path
  // alone would accept it.
  fs::create_symlink(tmp / "elsewhere", cache / "escape");
  EXPECT_TRUE(inside(cache, cache));
  EXPECT_TRUE(inside(cache / "spec", cache));
  EXPECT_FALSE(inside(cache / "escape", cache));
  // "thumbsX" begins with the string "thumbs" yet is a sibling folder; containment has to compare
  // whole path components.
  EXPECT_FALSE(inside(tmp / "thumbsX", cache));
  EXPECT_FALSE(inside(tmp / "missing", cache));
  // A preview folder that does not exist yet is still its own target folder.
  EXPECT_TRUE(target_dir_allowed(tmp / "new", tmp / "new"));
  EXPECT_FALSE(target_dir_allowed(tmp / "elsewhere", cache));
}

TEST(Names, DecimalIdWithTheKindSuffix) {
  EXPECT_EQ(preview_path_for("/c", 42), fs::path("/c/42.jpg"));
  EXPECT_EQ(svg_path_for("/c", 7), fs::path("/c/7.png"));
  TempDir tmp;
  // The file exists on return, so its name is already taken when the caller starts writing. The
  // prefix and the .tmp ending are also what the sweeps in CleanupAbandonedTemps recognise.
  const fs::path temp = create_temp_file(tmp.path(), ".lt-pdf-", 12, ".jpg.tmp");
  EXPECT_TRUE(fs::exists(temp));
  const std::string name = temp.filename().string();
  EXPECT_TRUE(name.starts_with(".lt-pdf-12-")) << name;
  EXPECT_TRUE(name.ends_with(".jpg.tmp")) << name;
  // Equal arguments must still give another path, or two renders of file 12 would write over each
  // other.
  EXPECT_NE(create_temp_file(tmp.path(), ".lt-pdf-", 12, ".jpg.tmp"), temp);
}

// An empty result means there is nothing to report. A missing file counts as that too, and so does
// an empty one, which can be read even though it holds no bytes.
TEST(ProbeSourceReadable, NothingForReadableOrMissingSources) {
  TempDir tmp;
  EXPECT_EQ(probe_source_readable(tmp / "absent.pdf"), std::nullopt);
  EXPECT_EQ(probe_source_readable(tmp.write("a.pdf", "x")), std::nullopt);
  EXPECT_EQ(probe_source_readable(tmp.write("empty.pdf", "")), std::nullopt);
  // A directory exists but cannot be read as a file, which provokes a read error without touching
  // permissions, so it works for root as well.
  const auto dir = probe_source_readable(tmp.path());
  ASSERT_TRUE(dir.has_value());
  EXPECT_TRUE(dir->starts_with("the file could not be read: ")) << *dir;
}

TEST(ValidatePreviewFile, FirstFailedCheckWins) {
  TempDir tmp;
  // The long side is exactly 160, the largest size that passes.
  save_image(marked_image(160, 120), tmp / "good.jpg");
  // The last argument sets EXIF orientation 6. At 40x30 the image is well within the size limit,
  // so orientation is the check that rejects it.
  save_image(marked_image(40, 30), tmp / "turned.jpg", 6);
  save_image(marked_image(40, 30), tmp / "png.png");
  save_image(marked_image(200, 100), tmp / "big.jpg");
  tmp.write("empty.jpg", "");
  tmp.write("junk.jpg", "not an image");
  // An empty message_start marks the row that must pass; otherwise it is the beginning of the
  // expected message, since a decode failure goes on with further detail after the colon.
  const struct {
    const char* name;
    const char* message_start;
  } cases[] = {
      {"good.jpg", ""},
      {"missing.jpg", "generated preview does not exist"},
      {"empty.jpg", "generated preview is empty"},
      {"junk.jpg", "generated preview does not decode: "},
      {"turned.jpg",
       "generated preview carries EXIF orientation 6; derived previews must be "
       "orientation-normalized"},
      {"png.png", "generated preview is PNG, expected JPEG"},
      {"big.jpg", "generated preview exceeds the 160 px contract (200x100)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [ok, message] = validate_preview_file(tmp / c.name);
    EXPECT_EQ(ok, std::string(c.message_start).empty());
    EXPECT_TRUE(message.starts_with(c.message_start)) << message;
  }
}

TEST(CleanupAbandonedTemps, EachSweepTakesOnlyItsOwnLeftovers) {
  TempDir tmp;
  // There is one leftover for each of the three prefixes, two finished previews, and a name with a
  // temp prefix but no .tmp ending. Both prefix and ending must match before a file is removed.
  for (const char* name : {".lt-preview-1-abc.jpg.tmp", ".lt-pdf-2-abc.jpg.tmp",
                           ".lt-svg-3-abc.png.tmp", "1.jpg", ".lt-preview-1-abc.jpg", "4.png"}) {
    tmp.write(name, "x");
  }
  // The counts depend on this order: a sweep that also took the other kinds would return more than
  // 1 here and leave 0 for the next two.
  EXPECT_EQ(cleanup_abandoned_temps(tmp.path()), 1);
  EXPECT_EQ(cleanup_abandoned_pdf_temps(tmp.path()), 1);
  EXPECT_EQ(cleanup_abandoned_svg_temps(tmp.path()), 1);
  EXPECT_EQ(cleanup_abandoned_temps(tmp.path()), 0);
  EXPECT_TRUE(fs::exists(tmp / "1.jpg"));
  EXPECT_TRUE(fs::exists(tmp / ".lt-preview-1-abc.jpg"));
  EXPECT_TRUE(fs::exists(tmp / "4.png"));
  // A preview folder that was never created is simply an empty sweep, not an error.
  EXPECT_EQ(cleanup_abandoned_temps(tmp / "missing"), 0);
}

}  // namespace
}  // namespace lumatrove::preview
