// Orientation repair: regenerating sideways previews, stamping upright ones, the negative outcomes
// and the TIFF display-dimension pass.
#include "lumatrove/preview/repair.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "lumatrove/imaging/image_library.h"
#include "lumatrove/imaging/orientation.h"
#include "tests/support/catalog_fixture.h"
#include "tests/support/image_fixtures.h"

namespace lumatrove::preview {
namespace {

using lumatrove::testing::CatalogFixture;
using lumatrove::testing::marked_image;
using lumatrove::testing::mean_of;
using lumatrove::testing::save_image;

// Reads in binary mode so that the bytes come back unchanged. A file that cannot be opened gives
// an empty string.
std::string bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The members are public because the case table below reaches them through an OrientationRepair
// reference. Each test is a derived class, and protected access would not allow that from its
// lambdas.
class OrientationRepair : public ::testing::Test {
 public:
  void SetUp() override {
    // A fatal failure here makes GoogleTest skip the test body, so no image call runs without the
    // library.
    ASSERT_TRUE(imaging::ensure_image_library());
    fs::create_directories(src());
    fs::create_directories(previews());
  }
  fs::path src() const { return cat_.dir() / "src"; }
  fs::path previews() const { return cat_.dir() / "previews"; }

  // Catalogues src/<name> with an old cached preview and the given stored metadata.
  std::int64_t add(const std::string& name, const char* mime, Json meta = Json::object()) {
    const std::int64_t id = cat_.add_file({.path = (src() / name).string(),
                                           .mime_type = std::string(mime),
                                           .status = std::string("extracted")});
    const fs::path old = previews() / ("old-" + std::to_string(id) + ".jpg");
    // The text is no image on purpose: a test can tell from these three bytes whether the old
    // preview was overwritten. The temporary stream closes at the end of the statement, so the
    // file is complete before it is used.
    std::ofstream(old) << "old";
    meta["thumbnail_path"] = old.string();
    cat_.add_meta(id, meta);
    return id;
  }
  // Builds the repair input from the catalogue on each call, so a second repair sees what the
  // first one stored. The id must exist, because the query result is dereferenced unchecked. The
  // orientation and size stay Json, so a null column remains distinct from 0.
  RepairSubject subject(std::int64_t id) {
    const Row row = *cat_.conn().query_one(
        "SELECT f.id AS file_id, f.path AS path, f.mime_type AS mime_type, m.exif_orientation AS "
        "exif_orientation, m.photo_width AS photo_width, m.photo_height AS photo_height "
        "FROM files f LEFT JOIN file_metadata m ON m.file_id = f.id WHERE f.id = ?",
        {id});
    RepairSubject s;
    s.file_id = id;
    s.path = row.at("path").get<std::string>();
    s.mime_type = row.at("mime_type").get<std::string>();
    s.exif_orientation = row.at("exif_orientation");
    s.photo_width = row.at("photo_width");
    s.photo_height = row.at("photo_height");
    return s;
  }
  // The 5 is the job id that the regeneration test finds again in the job_id column.
  RepairResult repair(std::int64_t id, bool record_negative_states = true) {
    const RepairResult result =
        repair_one(cat_.conn(), subject(id), previews(), 5, record_negative_states);
    cat_.conn().commit();
    return result;
  }
  // Returns the columns a repair may change as one row, so that a single comparison before and
  // after shows whether any of them moved.
  Row meta(std::int64_t id) {
    return *cat_.conn().query_one(
        "SELECT thumbnail_path, exif_orientation, photo_width, photo_height FROM file_metadata "
        "WHERE file_id = ?",
        {id});
  }
  // An empty result means that no state was recorded, which some outcomes require.
  std::optional<Row> state(std::int64_t id) {
    return cat_.conn().query_one("SELECT * FROM preview_state WHERE file_id = ?", {id});
  }

  CatalogFixture cat_;
};

TEST_F(OrientationRepair, RegeneratesASidewaysPreviewOnceAndSwapsItsSize) {
  // EXIF orientation 6 means the stored pixels need a quarter turn clockwise for display, so 4000
  // by 3000 is shown as 3000 by 4000.
  save_image(marked_image(4000, 3000), src() / "big.jpg", 6);
  const std::int64_t id =
      add("big.jpg", "image/jpeg", {{"photo_width", 4000}, {"photo_height", 3000}});

  const RepairResult first = repair(id);
  EXPECT_EQ(first.outcome, RepairOutcome::regenerated);
  EXPECT_TRUE(first.thumbnail_changed);
  const Row m = meta(id);
  const fs::path preview = previews() / (std::to_string(id) + ".jpg");
  EXPECT_EQ(m.at("thumbnail_path"), preview.string());
  EXPECT_EQ(m.at("exif_orientation"), 6);
  EXPECT_EQ(std::make_pair(m.at("photo_width"), m.at("photo_height")),
            std::make_pair(Json(3000), Json(4000)));
  const vips::VImage out = vips::VImage::new_from_file(preview.c_str());
  // The preview has the upright shape: 3000 by 4000 divided by 25 is 120 by 160. A sideways one
  // would be wider than it is high.
  EXPECT_EQ(std::make_pair(out.width(), out.height()), std::make_pair(120, 160));
  EXPECT_GT(mean_of(out, 70, 10, 40, 50), 150.0);  // the stored top-left block shows top-right
  const Row s = *state(id);
  EXPECT_EQ(s.at("state"), "available");
  EXPECT_EQ(s.at("engine_version"), 2);
  EXPECT_EQ(s.at("job_id"), 5);

  // The orientation is now on record, so the second run stops early. The equal rows prove that the
  // size was not swapped back to 4000 by 3000.
  EXPECT_EQ(repair(id).outcome, RepairOutcome::already_current);
  EXPECT_EQ(meta(id), m);
}

TEST_F(OrientationRepair, OutcomesThatRegenerateNothing) {
  // Each case lays out its own file and gets its own id, so the cases do not affect one another
  // although they share one catalogue.
  const struct {
    const char* name;
    std::function<std::int64_t(OrientationRepair&)> lay_out;
    bool record_negative_states;
    RepairOutcome outcome;
    std::optional<std::string> state;  // the row written, if any
  } cases[] = {
      {"recorded orientation, source on an offline drive",
       [](OrientationRepair& t) {
         // No source file is written. The recorded orientation is enough for already_current,
         // where the same missing file without it would come out as offline.
         return t.add("away.jpg", "image/jpeg", {{"exif_orientation", 6}});
       },
       true, RepairOutcome::already_current, "available"},
      {"header without orientation",
       [](OrientationRepair& t) {
         // Stripping the metadata leaves a readable header with no orientation tag. The preview is
         // stamped as current, and the stored orientation must still not be filled in.
         marked_image(80, 60).jpegsave((t.src() / "plain.jpg").c_str(),
                                       vips::VImage::option()->set("strip", true));
         return t.add("plain.jpg", "image/jpeg", {{"photo_width", 80}, {"photo_height", 60}});
       },
       true, RepairOutcome::stamped_current, "available"},
      {"missing source, job setting",
       [](OrientationRepair& t) { return t.add("gone.jpg", "image/jpeg"); }, true,
       RepairOutcome::offline, "offline"},
      {"missing source, page setting",
       [](OrientationRepair& t) { return t.add("gone2.jpg", "image/jpeg"); }, false,
       RepairOutcome::offline, std::nullopt},
      {"unreadable header",
       [](OrientationRepair& t) {
         // The file exists but is not an image, so the outcome is unreadable rather than offline.
         // No state is written even though negative states are switched on.
         std::ofstream(t.src() / "junk.jpg") << "not an image";
         return t.add("junk.jpg", "image/jpeg");
       },
       true, RepairOutcome::unreadable, std::nullopt},
      {"unsupported format",
       [](OrientationRepair& t) {
         // The image itself is readable and turned, so only the recorded MIME type can make this
         // case unsupported.
         save_image(marked_image(80, 60), t.src() / "raw.jpg", 6);
         return t.add("raw.jpg", "image/x-canon-cr2");
       },
       true, RepairOutcome::unsupported, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t id = c.lay_out(*this);
    // Taken after the layout and before the repair, so the final comparison covers only what the
    // repair did.
    const Row before = meta(id);
    EXPECT_EQ(repair(id, c.record_negative_states).outcome, c.outcome);
    const auto row = state(id);
    EXPECT_EQ(row ? std::optional<std::string>(row->at("state").get<std::string>()) : std::nullopt,
              c.state);
    // Only an available row is checked for its engine. The offline row is compared by its state
    // alone.
    if (row && *c.state == "available") {
      EXPECT_EQ(row->at("engine"), "image-raster");
      EXPECT_EQ(row->at("engine_version"), 2);
    }
    EXPECT_EQ(meta(id), before);  // no orientation, size or path was invented
  }
}

TEST_F(OrientationRepair, FailedRegenerationKeepsThePreviewAndCountsTheAttempt) {
  save_image(marked_image(400, 300), src() / "cut.jpg", 6);
  // The bytes must be read before the file is opened again, because truncation empties it.
  const std::string whole = bytes_of(src() / "cut.jpg");
  // Half the file keeps the header, and with it the orientation, but loses pixel data. The repair
  // therefore gets as far as regenerating and ends as failed, not as unreadable.
  std::ofstream(src() / "cut.jpg", std::ios::binary | std::ios::trunc)
      << whole.substr(0, whole.size() / 2);
  const std::int64_t id = add("cut.jpg", "image/jpeg");
  const Json old_path = meta(id).at("thumbnail_path");

  const RepairResult failed = repair(id);
  ASSERT_EQ(failed.outcome, RepairOutcome::failed);
  EXPECT_FALSE(failed.error_message.empty());
  Row s = *state(id);
  EXPECT_EQ(s.at("state"), "failed");
  EXPECT_EQ(s.at("error_category"), "decode");
  EXPECT_EQ(s.at("retry_count"), 1);
  // The catalogue must go on pointing to the old preview, and its content must be untouched, so
  // that a failed attempt never costs the user the picture already there.
  EXPECT_EQ(meta(id).at("thumbnail_path"), old_path);
  EXPECT_EQ(bytes_of(old_path.get<std::string>()), "old");

  save_image(marked_image(400, 300), src() / "cut.jpg", 6);
  // The failed state does not block another attempt once the source is whole again.
  EXPECT_EQ(repair(id).outcome, RepairOutcome::regenerated);
  s = *state(id);
  EXPECT_EQ(s.at("state"), "available");
  // Success clears the error fields but neither resets nor raises the count, so it still shows the
  // one failed attempt.
  EXPECT_EQ(s.at("retry_count"), 1);
  EXPECT_TRUE(s.at("error_category").is_null());
  EXPECT_TRUE(s.at("error_message").is_null());
}

TEST_F(OrientationRepair, TiffFollowsWhatItsDecoderApplies) {
  save_image(marked_image(40, 30), src() / "turned.tif", 6);
  const std::int64_t id =
      add("turned.tif", "image/tiff", {{"photo_width", 40}, {"photo_height", 30}});
  // The outcome depends on the installed decoder. If it already turns TIFF pixels, the old preview
  // was upright and is only stamped; if not, it must be rebuilt. Both ways the stored size changes
  // from 40 by 30 to 30 by 40.
  const RepairOutcome expected =
      imaging::decoder_normalizes("TIFF") ? RepairOutcome::stamped_current : RepairOutcome::regenerated;
  EXPECT_EQ(repair(id).outcome, expected);
  const Row m = meta(id);
  EXPECT_EQ(m.at("exif_orientation"), 6);
  EXPECT_EQ(std::make_pair(m.at("photo_width"), m.at("photo_height")),
            std::make_pair(Json(30), Json(40)));
}

TEST_F(OrientationRepair, DimensionPassCorrectsTurnedTiffsOnce) {
  save_image(marked_image(40, 30), src() / "wrong.tif", 6);
  // A size stored unturned beside orientation 6 is what the pass looks for.
  const Json sideways = {{"exif_orientation", 6}, {"photo_width", 40}, {"photo_height", 30}};
  const std::int64_t wrong = add("wrong.tif", "image/tiff", sideways);
  // Catalogued without a file on disk, so this entry is the one counted as offline.
  add("gone.tif", "image/tiff", sideways);
  std::ofstream(src() / "junk.tiff") << "not a tiff";
  add("junk.tiff", "", sideways);  // no MIME type: the extension decides
  save_image(marked_image(40, 30), src() / "photo.jpg", 6);
  const std::int64_t jpeg = add("photo.jpg", "image/jpeg", sideways);

  const DimensionCounts first = reconcile_normalized_dims(cat_.conn());
  cat_.conn().commit();
  // Three TIFF entries are checked, and each ends in a different count: wrong.tif corrected,
  // gone.tif offline, junk.tiff unreadable. The JPEG is not among the three.
  EXPECT_EQ(std::make_tuple(first.checked, first.corrected, first.offline, first.unreadable),
            std::make_tuple(3, 1, 1, 1));
  EXPECT_EQ(std::make_pair(meta(wrong).at("photo_width"), meta(wrong).at("photo_height")),
            std::make_pair(Json(30), Json(40)));
  EXPECT_EQ(meta(jpeg).at("photo_width"), 40);  // not of the TIFF family

  // The size now agrees with the upright image, so a repeated pass must not swap it again. The
  // last call is limited to a new drive that holds no files and so checks nothing.
  EXPECT_EQ(reconcile_normalized_dims(cat_.conn()).corrected, 0);
  EXPECT_EQ(reconcile_normalized_dims(cat_.conn(), cat_.add_drive()).checked, 0);
}

}  // namespace
}  // namespace lumatrove::preview
