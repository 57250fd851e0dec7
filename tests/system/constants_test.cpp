/*
 * Checks the fixed word lists and the small text classifiers that sort names, MIME types and file
 * extensions. Most cases are plain calls with literal answers and share no state. The MIME pattern
 * test is different: it opens a catalog fixture and lets the database answer each case, so the
 * matcher in memory is held to SQLite's own result and not to a hand-written one.
 */
#include "lumatrove/system/constants.h"

#include <gtest/gtest.h>

#include "tests/support/catalog_fixture.h"

namespace lumatrove {
namespace {

// Each pair asks for a listed word and then for one that must be refused. The lists do not share a
// case: the repository words are upper case and the confidence words lower case.
TEST(Vocabularies, ValidityIsCaseSensitiveMembership) {
  EXPECT_TRUE(RepositoryType::is_valid("OTHER"));
  EXPECT_FALSE(RepositoryType::is_valid("other"));
  EXPECT_TRUE(RepositoryStatus::is_valid("MISSING"));
  EXPECT_FALSE(RepositoryStatus::is_valid("missing"));
  EXPECT_TRUE(TimelineConfidence::is_valid("low"));
  EXPECT_FALSE(TimelineConfidence::is_valid("LOW"));
  EXPECT_TRUE(EventConfidence::is_valid("probable"));
  EXPECT_FALSE(EventConfidence::is_valid("high"));
}

TEST(Vocabularies, JunkNamesIgnoreCase) {
  EXPECT_TRUE(is_junk_file_name("Thumbs.db"));
  EXPECT_TRUE(is_junk_file_name(".DS_Store"));
  EXPECT_FALSE(is_junk_file_name("thumbs.db.bak"));
  EXPECT_TRUE(is_junk_dir_name("$RECYCLE.BIN"));
  EXPECT_TRUE(is_junk_dir_name("System Volume Information"));
  EXPECT_FALSE(is_junk_dir_name("Photos"));
}

TEST(Vocabularies, FileTypeOfMime) {
  struct Case {
    const char* mime;
    const char* type;
  } cases[] = {
      {"text/plain", "document"},
      {"application/pdf", "document"},
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "document"},
      {"image/jpeg", "image"},
      {"IMAGE/PNG", "image"},
      {"audio/mpeg", "audio"},
      {"video/mp4", "video"},
      {"application/zip", "archive"},
      {"application/x-bzip2", "archive"},
      {"application/x-xz", "other"},
      {"application/octet-stream", "other"},
      {"", "other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mime);
    // Both sides are C strings, so the characters are compared; a plain equality check would
    // compare addresses.
    EXPECT_STREQ(file_type_of_mime(c.mime), c.type);
  }
}

// The in-memory matcher must agree with the catalog's own LIKE, which the SQL filters use.
TEST(Vocabularies, MimePatternsMatchAsSqliteLike) {
  const std::pair<const char*, const char*> cases[] = {
      {"image/png", "image/%"},
      {"IMAGE/PNG", "image/%"},
      {"image/png", "image/"},
      {"application/x-bzip2", "application/x-bzip%"},
      {"application/vnd.ms-excel", "application/vnd.%"},
      {"application/vndXms", "application/vnd.%"},
      {"text/plain", "text/plai_"},
      {"text/plaïn", "text/pla_n"},  // "_" is one character, not one byte
      {"text/plaïn", "text/pla__n"},
      {"text/PLAÏN", "text/plaïn"},  // only ASCII folds, as in SQLite
      {"a%b", "a%%b"},
      {"aXbXb", "%b%b"},
      {"", "%"},
      {"", "_"},
  };
  lumatrove::testing::CatalogFixture cat;
  for (const auto& [text, pattern] : cases) {
    SCOPED_TRACE(std::string(text) + " LIKE " + pattern);
    // The texts are bound as parameters, so a "%" in them needs no quoting. LIKE yields 1 or 0:
    // for "aXbXb" and "%b%b" the first "%" takes "aX" and the second "X", which gives 1.
    const bool expected = cat.conn().scalar("SELECT ? LIKE ?", {text, pattern}).get<int>() == 1;
    EXPECT_EQ(mime_matches_pattern(text, pattern), expected);
  }
}

// The extension must come with its dot, in either case: ".JPG" counts, "jpg" does not.
TEST(Vocabularies, VisionExtensionsByRecordedExtensionOnly) {
  EXPECT_TRUE(is_vision_image_ext(".JPG"));
  EXPECT_TRUE(is_vision_image_ext(".heic"));
  EXPECT_FALSE(is_vision_image_ext(".svg"));
  EXPECT_FALSE(is_vision_image_ext("jpg"));
}

}  // namespace
}  // namespace lumatrove
