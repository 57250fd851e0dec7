// Tests of the content class and the overview shaping.
#include "lumatrove/search/content_class.h"

#include <gtest/gtest.h>

#include "lumatrove/search/overview_summary.h"

namespace lumatrove::search {
namespace {

// Several rows satisfy more than one rule, so their expected class depends on which rule is tried
// first. Keep that in mind when reordering the classifier.
TEST(ClassifyContentTest, RulesInOrder) {
  // One non-empty camera field is enough to count as a photo; the null model does not spoil it.
  const Json camera = {{"camera_make", "Canon"}, {"camera_model", nullptr}};
  struct Case {
    std::optional<std::string> mime;
    std::string name;
    Json meta;
    std::optional<std::string> expected;
  };
  // SVG wins over a screenshot name, and camera data wins over the GIF rule. The screenshot word
  // must stand alone: "my-screencap" matches, "screencaps" does not. An empty camera make counts
  // as absent. The MIME type is trimmed and compared without regard to case, and without one even
  // a telling file name gives no class.
  const std::vector<Case> cases = {
      {"image/png", "Screen Shot 2024-01-02 at 10.00.png", nullptr, "screenshot"},
      {"image/png", "/a/b/Screen_Recording.png", nullptr, "screenshot"},
      {"image/png", "C:\\x\\my-screencap.png", nullptr, "screenshot"},
      {"image/png", "screencaps.png", nullptr, std::nullopt},
      {"image/jpeg", "IMG_0001.jpg", camera, "photo"},
      {"image/jpeg", "IMG_0001.jpg", Json::object(), std::nullopt},
      {"image/jpeg", "IMG_0001.jpg", {{"camera_make", ""}}, std::nullopt},
      {"image/gif", "anim.gif", camera, "photo"},
      {"image/gif", "anim.gif", nullptr, "graphic_design"},
      {"image/svg+xml", "Screenshot.svg", nullptr, "diagram"},
      {" IMAGE/SVG ", "x", nullptr, "diagram"},
      {"application/pdf", "a.pdf", nullptr, "document"},
      {"application/pdf", "a.pdf", {{"pdf_classification", "image_only_pdf"}}, "scanned_document"},
      {"application/pdf", "a.pdf", {{"pdf_classification", "mixed_pdf"}}, "scanned_document"},
      {"text/markdown", "a.md", nullptr, "document"},
      {"application/vnd.oasis.opendocument.text", "a.odt", nullptr, "document"},
      {"audio/mpeg", "a.mp3", camera, std::nullopt},
      {"", "a", nullptr, std::nullopt},
      {std::nullopt, "Screenshot.png", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mime.value_or("<none>") + " " + c.name);
    EXPECT_EQ(classify_content(c.mime, c.name, c.meta), c.expected);
  }
  EXPECT_EQ(display_label("graphic_design"), "Graphic");
  EXPECT_EQ(display_label("scanned_document"), "Scanned document");
  EXPECT_EQ(display_label(""), std::nullopt);
  EXPECT_EQ(display_label("video"), std::nullopt);
}

TEST(OverviewTest, TotalsSharesAndRepositories) {
  // "bogus" is not a known category, so its 100 files stay out of the totals: 3 + 1 = 4 files and
  // 300 + 50 = 350 bytes. The image share is then 3 / 4 = 75.0.
  const Json counts = {{"image", {{"count", 3}, {"size_bytes", 300}}},
                       {"pdf", {{"count", 1}, {"size_bytes", 50}}},
                       {"bogus", {{"count", 100}, {"size_bytes", 1}}}};
  const Json overview =
      build_overview(counts, std::vector<Json>{{{"repository_id", 1}, {"total_files", 1}}});
  EXPECT_EQ(overview["total_files"], 4);
  EXPECT_EQ(overview["total_size_bytes"], 350);
  // Every known category is listed, even those missing from the counts.
  ASSERT_EQ(overview["categories"].size(), 7u);
  EXPECT_EQ(overview["categories"][0].dump(),
            R"({"key":"image","label":"Images","count":3,"size_bytes":300,"pct":75.0})");
  EXPECT_EQ(overview["categories"][2]["label"], "PDFs");
  // A repository's share uses the same total: 1 of 4 files.
  EXPECT_EQ(overview["repositories"][0]["pct"], 25.0);

  const Json empty = build_overview(Json::object(), std::vector<Json>{});
  EXPECT_EQ(empty["total_files"], 0);
  // A total of zero gives shares of 0.0 instead of a division by zero.
  for (const Json& category : empty["categories"]) EXPECT_EQ(category["pct"], 0.0);
  EXPECT_TRUE(empty["repositories"].empty());
  // Leaving the repositories out omits the key, whereas an empty list yields an empty array.
  EXPECT_FALSE(build_overview(Json::object()).contains("repositories"));
  EXPECT_DOUBLE_EQ(overview_pct(1, 3), 33.3);
}

TEST(OverviewTest, TimelineCamerasAndRepositoryDetails) {
  // The entry without a year is dropped before the peak is taken. The peak is therefore 8 and not
  // 9, and 2020 gets 2 / 8 = 25.0. A numeric year comes out as text.
  const auto timeline = build_timeline_summary({{{"year", "2020"}, {"count", 2}},
                                                {{"year", ""}, {"count", 9}},
                                                {{"year", 2021}, {"count", 8}}});
  ASSERT_EQ(timeline.size(), 2u);
  EXPECT_EQ(timeline[0].dump(), R"({"year":"2020","count":2,"pct_of_peak":25.0})");
  EXPECT_EQ(timeline[1]["year"], "2021");
  EXPECT_EQ(timeline[1]["pct_of_peak"], 100.0);

  const auto cameras = build_camera_summary({{{"label", " Canon EOS "}, {"count", 5}},
                                             {{"label", "   "}, {"count", 4}},
                                             {{"label", "Nikon"}}},
                                            1);
  ASSERT_EQ(cameras.size(), 1u);
  EXPECT_EQ(cameras[0].dump(), R"({"label":"Canon EOS","count":5})");
  // A missing count is reported as 0.
  EXPECT_EQ(build_camera_summary({{{"label", "Nikon"}}})[0]["count"], 0);

  const std::vector<Json> repos = {{{"repository_id", 1}, {"name", "A"}},
                                   {{"repository_id", 2}, {"name", "B"}}};
  // Details are joined by repository id. A repository without any still gets the type keys, set to
  // null, so readers can rely on them being there.
  const auto merged =
      merge_repository_details(repos, {{1, {{"dominant_type", "image"}, {"last_scan_at", 99}}}});
  EXPECT_EQ(merged[0].dump(), R"({"repository_id":1,"name":"A","dominant_type":"image",)"
                              R"("dominant_type_label":"Images","last_scan_at":99})");
  EXPECT_TRUE(merged[1]["dominant_type"].is_null());
  EXPECT_TRUE(merged[1]["dominant_type_label"].is_null());
  // The merge works on copies and leaves the caller's list unchanged.
  EXPECT_FALSE(repos[0].contains("dominant_type"));
  // An unknown category falls back to its own key, unlike display_label, which returns nothing for
  // a class it does not know.
  EXPECT_EQ(category_label("weird"), "weird");
  EXPECT_EQ(category_label(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace lumatrove::search
