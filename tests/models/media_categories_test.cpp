/*
 * Checks how a media file is sorted into a category and how file names are ranked to pick the one
 * that represents a group. Categorisation is tested as a table over MIME type, file name and path,
 * where the order of the rules matters as much as the rules. Name scores are compared with worked
 * sums, and better_representative is checked against those scores. Because score keeps a shared
 * cache, one test calls it from several threads.
 */
#include "lumatrove/models/media_categories.h"

#include <thread>

#include <gtest/gtest.h>

namespace lumatrove::models {
namespace {

// An unknown name is not an error for media_priority: it gets 99. "all" is not a category itself.
TEST(MediaCategories, Vocabulary) {
  EXPECT_EQ(kMediaCategories.size(), 10u);
  EXPECT_EQ(media_priority("other"), 6);
  EXPECT_EQ(media_priority("code"), 7);
  EXPECT_EQ(media_priority("nonsense"), 99);
  EXPECT_EQ(kCategoryLabels.at("pdfs"), "PDFs");
  EXPECT_TRUE(is_clutter("technical"));
  EXPECT_TRUE(is_clutter("system"));
  EXPECT_FALSE(is_clutter("code"));
  EXPECT_TRUE(is_media_category("archives"));
  EXPECT_FALSE(is_media_category("all"));
}

// System names win over technical folders, and those win over the MIME type: logo.png under
// node_modules is technical despite image/png. A folder must match as a whole path component, so
// node_modules.png stays an image. The MIME type comes before the extension and is trimmed and
// lower-cased.
TEST(MediaCategories, CategorizeTable) {
  using O = std::optional<std::string_view>;
  struct Case {
    O mime, filename, path;
    const char* category;
  } cases[] = {
      {O{}, ".DS_Store", "/x/node_modules/.DS_Store", "system"},
      {"image/jpeg", "._IMG_1.jpg", O{}, "system"},
      {O{}, "Icon\r", O{}, "system"},
      {O{}, "$RECYCLE.BIN", O{}, "system"},
      {"image/png", "logo.png", "/proj/node_modules/pkg/logo.png", "technical"},
      {"image/png", "node_modules.png", "/home/me/Pictures/node_modules.png", "images"},
      {O{}, "a.jpg", "D:\\Media\\Cache.noindex\\a.jpg", "technical"},
      {O{}, "pic.jpg", "/lib/Site-Packages/pic.jpg", "technical"},
      {O{}, "FIRMWARE_v2.bin", O{}, "technical"},
      {"text/plain", "README", O{}, "documents"},
      {O{}, "README", O{}, "other"},
      {O{}, "index.HTML", O{}, "code"},
      {O{}, "server.log", O{}, "technical"},
      {O{}, "Info.plist", O{}, "technical"},
      {O{}, "backup.tar.gz", O{}, "archives"},
      {"application/x-xz", "blob", O{}, "archives"},
      {"application/x-bzip", "blob", O{}, "other"},
      {" Application/PDF ", "scan", O{}, "pdfs"},
      {"application/pdf", ".profile", O{}, "pdfs"},  // a dot-name has no extension
      {"video/mp4", "clip.", O{}, "videos"},
      {"audio/x-wav", O{}, "/music/take1.wav", "audio"},
      {O{}, O{}, "/music/take1", "other"},
      {O{}, "", "/a/b/report.pdf", "pdfs"},  // an empty name falls back to the path
      {O{}, O{}, O{}, "other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.filename.value_or("-")) + " | " + std::string(c.path.value_or("-")));
    EXPECT_EQ(categorize_media(c.mime, c.filename, c.path), c.category);
  }
}

// Generic camera or default names get a flat -10. Otherwise a word adds 3 and every six full
// characters of the stem add 1: "paris_eiffel" has two words and 12 characters, so 6 + 2 = 8.
TEST(FilenameScore, Table) {
  struct Case {
    const char* name;
    int score;
  } cases[] = {
      {"IMG_0034.jpg", -10},
      {"paris_eiffel.jpg", 8},
      {"tax_return_2023.pdf", 8},
      {"tax return 2023.pdf", 9},
      {"new.txt", -10},
      {"a.b.c", 0},
      {"", 0},
      {"DSC 0001.JPG", -10},
      {"P1010203.jpg", -10},
      {"GH012345.mp4", -10},
      {"Scanned-3.pdf", -10},
      {"Copy of budget.xlsx", -10},
      {"Untitled12.txt", -10},
      {"document.pdf", -10},
      {"photo-12.jpg", -10},
      {"photo-12 beach.jpg", 6 + 2},  // "photo" must be the whole stem with digits
      {"Track 07.mp3", -10},
      {"07 track.flac", -10},
      {"image.png", 3},     // "image" needs digits to be generic
      {"trip.tar.gz", 3},   // stem "trip"
      {".profile", 3 + 1},  // leading dot is no extension; "profile" is a word
      {"summer-2019-20190102.jpg", 3 + 2 + 3},
      {"\xc3\xa9t\xc3\xa9_ski", 6 + 1},  // Unicode letters count; length in code points
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(score(c.name), c.score);
    EXPECT_EQ(score(c.name), c.score);  // cached answer agrees
  }
  EXPECT_EQ(better_representative("IMG_0001.jpg", "paris_eiffel.jpg"), "paris_eiffel.jpg");
  // Both names score 3, and on a tie the first argument is kept.
  EXPECT_EQ(better_representative("beach.jpg", "ocean.jpg"), "beach.jpg");
}

TEST(FilenameScore, CacheStaysConsistentUnderConcurrentUse) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // More distinct names than the cache holds, so eviction runs while others read.
      for (int i = 0; i < 3000; ++i) {
        // 13 shares no factor with 6000, so each thread visits 3000 different numbers. The ranges
        // overlap; threads 0 and 6 even walk the same names, as 6 * 1000 wraps to 0.
        const int n = (i * 13 + t * 1000) % 6000;
        const std::string name =
            n % 2 ? "IMG_" + std::to_string(n) + ".jpg" : "holiday_" + std::to_string(n) + ".jpg";
        // The expected value is computed without the cache: odd numbers give a generic name, even
        // ones 3 for "holiday" plus the stem length divided by 6. The 4 removed is the length of
        // ".jpg".
        if (score(name) != (n % 2 ? -10 : 3 + static_cast<int>(name.size() - 4) / 6)) ++wrong;
      }
    });
  }
  // A std::thread must be joined before it is destroyed, and the counter is final only after the
  // last join.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace lumatrove::models
