// Tests of the photo-first result policy.
#include "lumatrove/search/photo_first.h"

#include <gtest/gtest.h>

namespace lumatrove::search {
namespace {

// Ends at the package folder with no slash, so the tests append "/originals/..." and the like; the
// bare value also stands for the package itself.
const std::string kLib = "/Users/a/Pictures/Photos Library.photoslibrary";

// Runs one path through four functions, so kind, ranking bias and category cannot drift apart.
// Originals get a small lift and keep a media category, while everything else inside a package is
// pushed down and counted as internal.
TEST(ApplePhotosTest, KindsBiasAndCategoriesFollowThePackageLayout) {
  struct Case {
    std::string path;
    std::string kind;
    double bias;
    std::string category;
  };
  // The first row shows that a folder called resources means nothing outside a package. Inside
  // one, a file that sits in no known subfolder falls back to apple_photos_resource, and an
  // original with an unknown extension such as x.weird still counts as a photo. The row with
  // backslashes and mixed case must classify like its lower-case, forward-slash form.
  const std::vector<Case> cases = {
      {"/data/resources/a.jpg", "not_apple_photos", 0.0, "photo"},
      {kLib, "apple_photos_resource", -0.6, "internal_resource"},
      {kLib + "/misc.jpg", "apple_photos_resource", -0.6, "internal_resource"},
      {kLib + "/originals/A/x.mov", "apple_photos_original", 0.03, "video"},
      {kLib + "/originals/A/x.weird", "apple_photos_original", 0.03, "photo"},
      {kLib + "/resources/derivatives/x.jpg", "apple_photos_derivative", -0.3, "internal_resource"},
      {kLib + "/resources/x.jpg", "apple_photos_resource", -0.6, "internal_resource"},
      {kLib + "/database/Photos.sqlite", "apple_photos_metadata", -0.8, "internal_resource"},
      {"C:\\Pics\\Old.PhotosLibrary\\Originals\\y.JPG", "apple_photos_original", 0.03, "photo"},
      {"", "not_apple_photos", 0.0, "other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(classify_apple_photos(c.path), c.kind);
    EXPECT_DOUBLE_EQ(ranking_bias(c.path), c.bias);
    EXPECT_EQ(result_category(c.path), c.category);
    // Derived from the expected category instead of having its own column: a path is internal
    // exactly when its category is internal_resource.
    EXPECT_EQ(is_internal_resource(c.path), c.category == "internal_resource");
  }
  // Outside a package this function returns no value, whereas classify_apple_photos returns the
  // string not_apple_photos for such a path.
  EXPECT_EQ(apple_photos_kind("/plain/a.jpg"), std::nullopt);
}

// A known extension decides alone; the MIME type is consulted when the extension gives nothing. An
// unfamiliar image type such as image/x-thing becomes design, so photo is not claimed without
// evidence. MIME types are trimmed and compared without regard to case, as " Application/PDF "
// shows.
TEST(ResultCategoryTest, ExtensionThenMimeTypeNeverGuessingPhoto) {
  EXPECT_EQ(category_for_extension("JPG"), "photo");
  EXPECT_EQ(category_for_extension(".png"), "design");
  EXPECT_EQ(category_for_extension(""), "other");
  EXPECT_EQ(result_category("/a/b.png"), "design");
  EXPECT_EQ(result_category("/a/b.unknown", "image/x-thing"), "design");
  EXPECT_EQ(result_category("/a/b", " Application/PDF "), "document");
  EXPECT_EQ(result_category("/a/b", "video/mp4"), "video");
  EXPECT_EQ(result_category("/a/b", "audio/x"), "audio");
  EXPECT_EQ(result_category("/a/b", "text/x"), "document");
  // Neither the dot-file name nor the bare application/x type maps to a category, so the result is
  // other.
  EXPECT_EQ(result_category("/a/.bashrc", "application/x"), "other");
  EXPECT_EQ(group_for_category("internal_resource"), "Internal");
  EXPECT_EQ(group_for_category("nonsense"), "Other");
}

TEST(RefinePhotoCategoryTest, OnlyRefinableStillsBecomeDesign) {
  struct Case {
    std::string path;
    std::optional<std::string> content_class;
    // Kept as Json because the function must cope with null, numbers, numeric strings and plain
    // text in these two arguments.
    Json width;
    Json height;
    std::string category;
    std::optional<std::string> reason;
  };
  // Vocabulary is matched by word: icon2 and clip-art_2 count, but iconic and myicon do not, since
  // letters touch the word. A content class of photo outranks a Logos folder, and a .heic file is
  // not refined by that folder at all. For dimensions, 256 by 256 is still an icon, also when one
  // side is the string "256"; 257 by 257, 256 by 200, zero and non-numeric sizes leave the photo
  // alone.
  const std::vector<Case> cases = {
      {"/x/Logos/a.jpg", std::nullopt, nullptr, nullptr, "design", "artwork_vocabulary"},
      {"/x/Logos/a.jpg", "photo", nullptr, nullptr, "photo", std::nullopt},
      {"/x/Logos/a.heic", std::nullopt, nullptr, nullptr, "photo", std::nullopt},
      {"/x/shot.jpg", "screenshot", nullptr, nullptr, "design", "screenshot_content_class"},
      {"/x/clip-art_2.jpg", std::nullopt, nullptr, nullptr, "design", "artwork_vocabulary"},
      {"/x/iconic.jpg", std::nullopt, nullptr, nullptr, "photo", std::nullopt},
      {"/x/myicon.jpg", std::nullopt, nullptr, nullptr, "photo", std::nullopt},
      {"/x/icon2.jpg", std::nullopt, nullptr, nullptr, "design", "artwork_vocabulary"},
      {"/x/a.jpg", std::nullopt, 256, 256, "design", "icon_dimensions"},
      {"/x/a.jpg", std::nullopt, "256", 256, "design", "icon_dimensions"},
      {"/x/a.jpg", std::nullopt, 257, 257, "photo", std::nullopt},
      {"/x/a.jpg", std::nullopt, 256, 200, "photo", std::nullopt},
      {"/x/a.jpg", std::nullopt, "wide", 256, "photo", std::nullopt},
      {"/x/a.jpg", std::nullopt, 0, 0, "photo", std::nullopt},
  };
  for (const auto& c : cases) {
    // Many rows share the path /x/a.jpg, so the width goes into the trace as well; dump() quotes
    // strings, which tells "256" from 256.
    SCOPED_TRACE(c.path + " " + c.width.dump());
    const auto [category, reason] =
        refine_photo_category("photo", c.path, c.content_class, c.width, c.height);
    EXPECT_EQ(category, c.category);
    EXPECT_EQ(reason, c.reason);
  }
  // The Apple original kind, given as the last argument, keeps the file a photo in spite of its
  // logo name.
  EXPECT_EQ(refine_photo_category("photo", kLib + "/originals/logo.jpg", std::nullopt, nullptr,
                                  nullptr, "apple_photos_original")
                .first,
            "photo");
  // Input that is not a photo passes through unchanged, whatever its name says.
  EXPECT_EQ(refine_photo_category("video", "/x/logo.mov").first, "video");
}

// The thumbnail enters first with 0.80, yet even the milder internal bias of -0.3 would bring it
// to 0.50, below the 0.79 of b.jpg. Rows with a missing or non-numeric score sink to the end and
// keep their incoming order.
TEST(PhotoFirstRankingTest, LibraryThumbnailMovesBelowAndOthersKeepOrder) {
  const std::vector<Json> page = {
      {{"path", kLib + "/resources/thumbs/a.jpg"}, {"score", 0.80}},
      {{"path", "/p/b.jpg"}, {"score", 0.79}},
      {{"path", "/p/c.jpg"}},
      {{"path", "/p/d.jpg"}, {"score", "junk"}},
  };
  const auto ranked = apply_photo_first_ranking(page);
  ASSERT_EQ(ranked.size(), 4u);
  EXPECT_EQ(ranked[0]["path"], "/p/b.jpg");
  EXPECT_EQ(ranked[1]["path"], kLib + "/resources/thumbs/a.jpg");
  EXPECT_EQ(ranked[2]["path"], "/p/c.jpg");
  EXPECT_EQ(ranked[3]["path"], "/p/d.jpg");
  EXPECT_EQ(ranked[1]["score"], 0.80);  // the mapping is not changed
  EXPECT_TRUE(apply_photo_first_ranking({}).empty());
}

// Five entries go in and four come out. Only the derivative with hash h1 is dropped, because an
// original has the same hash once the blanks around it are trimmed. The h2 file has no original on
// the page, and the one without a hash cannot be paired, so both stay.
TEST(PreferAppleOriginalTest, DropsInternalsSharingAnOriginalsHash) {
  const std::vector<Json> page = {
      {{"path", kLib + "/resources/derivatives/a.jpg"}, {"content_hash", "h1"}},
      {{"path", kLib + "/originals/a.heic"}, {"content_hash", " h1 "}},
      {{"path", kLib + "/resources/b.jpg"}, {"content_hash", "h2"}},
      {{"path", kLib + "/resources/c.jpg"}},
      "not a mapping",
  };
  const auto kept = prefer_apple_original(page);
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_EQ(kept[0]["path"], kLib + "/originals/a.heic");
  // Entries that are not objects are kept in their place.
  EXPECT_EQ(kept[3], "not a mapping");
}

TEST(FilterPhotoFirstTest, SelectorsAndSwitches) {
  // An absent or unknown selector falls back to all, so a mistyped one widens the results and does
  // not empty them.
  EXPECT_EQ(normalize_category_selector(std::nullopt), "all");
  EXPECT_EQ(normalize_category_selector(" Photos "), "photos");
  EXPECT_EQ(normalize_category_selector("bogus"), "all");

  struct Case {
    std::string category;
    std::string ext;
    std::string selector;
    // Same order as the switch arguments of result_passes_photo_first; the braces in the table
    // rely on it.
    bool png, design, internal, other;
    bool passes;
  };
  // Each switch opens one door. The png switch admits .png designs but not .psd, which needs the
  // design switch. Internal files stay hidden even under all until their own switch is on, and a
  // video fails under photos with the first three switches set.
  const std::vector<Case> cases = {
      {"design", ".png", "photos", false, false, false, false, false},
      {"design", ".png", "photos", true, false, false, false, true},
      {"design", ".psd", "photos", true, false, false, false, false},
      {"design", ".psd", "photos", false, true, false, false, true},
      {"design", ".png", "all", false, false, false, false, true},
      {"photo", ".jpg", "photos", false, false, false, false, true},
      {"video", ".mov", "photos", true, true, true, false, false},
      {"other", "", "photos", false, false, false, true, true},
      {"internal_resource", ".jpg", "all", false, false, false, false, false},
      {"internal_resource", ".jpg", "photos", false, false, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.category + c.ext + " " + c.selector);
    EXPECT_EQ(result_passes_photo_first(c.category, c.ext, c.selector, c.png, c.design, c.internal,
                                        c.other),
              c.passes);
  }
  // A missing category is treated like other: it passes under photos only when the last switch is
  // on.
  EXPECT_FALSE(result_passes_photo_first(std::nullopt, "", "photos"));
  EXPECT_TRUE(result_passes_photo_first(std::nullopt, "", "photos", false, false, false, true));

  const std::vector<Json> page = {
      {{"path", "/a/x.jpg"}},
      {{"path", "/a/y.png"}},
      {{"path", "/a/z.png"}, {"result_category", "photo"}},  // the stored category wins
      {{"path", kLib + "/resources/t.jpg"}},
      42,
  };
  // The switches are left at their defaults, which drops y.png as a design and t.jpg as internal.
  // The number 42 has no category to judge and passes through.
  const auto kept = filter_photo_first(page, "photos");
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0]["path"], "/a/x.jpg");
  EXPECT_EQ(kept[1]["path"], "/a/z.png");
  EXPECT_EQ(kept[2], 42);

  // Counted over the whole page, not the filtered one: Photos is 2 from x.jpg and the stored
  // category of z.png, while 42 adds to no group. Comparing the dump also fixes the key order and
  // shows that empty groups appear as 0.
  const Json counts = category_counts(page);
  EXPECT_EQ(counts.dump(),
            R"({"Photos":2,"Documents":0,"Design":1,"Video":0,"Audio":0,"Other":0,"Internal":1})");
  EXPECT_EQ(category_counts({}).dump(),
            R"({"Photos":0,"Documents":0,"Design":0,"Video":0,"Audio":0,"Other":0,"Internal":0})");
}

TEST(DisplayNameTest, UuidNamesGetCaptureDatesAndStoredNamesWin) {
  EXPECT_TRUE(looks_like_uuid_name("3F2504E0-4F89-11D3-9A0C-0305E82C3301"));
  // The two literals join into twelve hex digits, which is enough without hyphens; the eight
  // digits below are too few.
  EXPECT_TRUE(
      looks_like_uuid_name("abcdef01ab"
                           "cd"));
  EXPECT_FALSE(looks_like_uuid_name("abcdef0-abcdef"));
  EXPECT_FALSE(looks_like_uuid_name("abcdef01"));
  EXPECT_FALSE(looks_like_uuid_name("IMG_1234_holiday"));

  const std::string uuid = "/lib/originals/3F2504E0-4F89-11D3-9A0C-0305E82C3301.JPG";
  const Json dated = {{"capture_date", "2021-05-03 14:22:01"}};
  // The date replaces the UUID name, its time is cut off, and the extension keeps its case.
  // Without a date the supplied filename is used, and without that the last part of the path.
  EXPECT_EQ(display_filename(uuid, "3F2504E0.JPG", dated), "Photo 2021-05-03.JPG");
  EXPECT_EQ(display_filename(uuid, "real.JPG", Json::object()), "real.JPG");
  EXPECT_EQ(display_filename(uuid, nullptr, nullptr), "3F2504E0-4F89-11D3-9A0C-0305E82C3301.JPG");
  EXPECT_EQ(friendly_display_name("/p/holiday.jpg", {{"original_filename", "  Beach.jpg "}}),
            "Beach.jpg");
  // A readable name gets no friendly replacement even when a date is known; only a stored
  // original_filename overrides it, trimmed, as above.
  EXPECT_EQ(friendly_display_name("/p/holiday.jpg", dated), std::nullopt);
  EXPECT_EQ(friendly_display_name("", dated), std::nullopt);
}

TEST(AnnotateResultTest, WritesTheFiveFieldsInOrder) {
  Json item = {
      {"path", "/x/Logos/brand.jpg"}, {"filename", "brand.jpg"}, {"mime_type", "image/jpeg"}};
  annotate_result(item);
  // The new fields must follow the existing keys in exactly this order. Outside a library,
  // apple_photos_kind is written as null and not left out.
  EXPECT_EQ(item.dump(),
            R"({"path":"/x/Logos/brand.jpg","filename":"brand.jpg","mime_type":"image/jpeg",)"
            R"("result_category":"design","is_internal_resource":false,"apple_photos_kind":null,)"
            R"("result_group":"Design","display_filename":"brand.jpg"})");
  // The 64 by 64 size does not turn the thumbnail into a design: being internal comes first. With
  // no filename field, the display name is taken from the path.
  Json thumb = {{"path", kLib + "/resources/t.jpg"}, {"width", 64}, {"height", 64}};
  annotate_result(thumb);
  EXPECT_EQ(thumb["result_category"], "internal_resource");
  EXPECT_EQ(thumb["apple_photos_kind"], "apple_photos_resource");
  EXPECT_EQ(thumb["result_group"], "Internal");
  EXPECT_EQ(thumb["display_filename"], "t.jpg");
  Json text = "not a mapping";
  EXPECT_EQ(annotate_result(text), "not a mapping");
}

}  // namespace
}  // namespace lumatrove::search
