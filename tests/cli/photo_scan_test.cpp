// Photos scanned and searched through the command line: EXIF facts, place names from the build's
// gazetteer, upright thumbnails beside the catalog, and recognised text with and without tesseract.
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lumatrove/cli/app.h"
#include "lumatrove/db/connection.h"
#include "lumatrove/extractors/ocr.h"
#include "lumatrove/location/geocoder.h"
#include "lumatrove/location/location_payload.h"
#include "lumatrove/imaging/orientation.h"
#include "lumatrove/util/json.h"
#include "tests/support/build_paths.h"
#include "tests/support/cli_run.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::cli {
namespace {

namespace fs = std::filesystem;
namespace ocr = lumatrove::extractors::ocr;
using lumatrove::testing::exif_dms;
using lumatrove::testing::marked_image;
using lumatrove::testing::mean_of;
using lumatrove::testing::save_image;
using lumatrove::testing::ScopedEnv;
using lumatrove::testing::TempDir;
using lumatrove::testing::write_exif;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using lumatrove::testing::run_cli;
using lumatrove::testing::RunOutput;

// A folder of photos to scan and a catalog in a folder of its own that the scan creates, so the
// thumbnails beside the catalog are not part of the scanned tree.
class PhotoScanTest : public ::testing::Test {
 protected:
  PhotoScanTest() : photos_(dir_ / "photos"), db_(dir_ / "catalog" / "lumatrove.db") {
    fs::create_directories(photos_);
  }

  RunOutput run(std::vector<std::string> args) const {
    args.push_back("--db");
    args.push_back(db_.string());
    return run_cli(args);
  }

  RunOutput scan(std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {"scan", photos_.string(), "--quiet"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args);
  }

  // The file's catalog row and metadata row, by file name.
  std::pair<Row, std::optional<Row>> rows_of(const std::string& filename) const {
    db::Connection conn = db::open_db(db_);
    const std::optional<Row> file =
        conn.query_one("SELECT * FROM files WHERE filename = ?", {filename});
    if (!file) throw std::runtime_error("not catalogued: " + filename);
    std::optional<Row> metadata =
        conn.query_one("SELECT * FROM file_metadata WHERE file_id = ?", {(*file)["id"]});
    conn.close();
    return {*file, metadata};
  }

  std::string fts_location_of(std::int64_t file_id) const {
    db::Connection conn = db::open_db(db_);
    const std::optional<Row> row =
        conn.query_one("SELECT gps_location FROM fts_index WHERE file_id = ?", {file_id});
    conn.close();
    return row ? (*row)["gps_location"].get<std::string>() : "";
  }

  TempDir dir_;
  fs::path photos_;
  fs::path db_;
};

TEST_F(PhotoScanTest, CameraPhotoNearTheEiffelTowerIsCataloguedPlacedThumbnailedAndFound) {
  const fs::path gazetteer = lumatrove::testing::binary_dir() / "data" / "gazetteer.bin";
  if (!fs::exists(gazetteer)) GTEST_SKIP() << "no gazetteer in this build: " << gazetteer;
  // The scan's geocoder reads the build's own converted gazetteer.
  ASSERT_TRUE(fs::equivalent(location::default_gazetteer_path(), gazetteer));

  // 160 x 120 as stored, orientation 6: displayed upright as 120 x 160. The capture date is
  // written as a camera would; the catalog keeps no column for it.
  const fs::path photo = photos_ / "IMG_0042.JPG";
  save_image(marked_image(160, 120), photo);
  write_exif(photo, {{"Exif.Image.Make", "Canon"},
                     {"Exif.Image.Model", "Canon EOS 5D"},
                     {"Exif.Image.Orientation", "6"},
                     {"Exif.Photo.DateTimeOriginal", "2023:07:14 10:30:00"},
                     {"Exif.GPSInfo.GPSLatitudeRef", "N"},
                     {"Exif.GPSInfo.GPSLatitude", exif_dms(48.8584)},
                     {"Exif.GPSInfo.GPSLongitudeRef", "E"},
                     {"Exif.GPSInfo.GPSLongitude", exif_dms(2.2945)}});

  const RunOutput scanned = scan();
  ASSERT_EQ(scanned.code, 0) << scanned.err;
  EXPECT_THAT(scanned.out, HasSubstr("Scan complete"));
  EXPECT_EQ(scanned.err, "");

  const auto [file, md] = rows_of("IMG_0042.JPG");
  EXPECT_EQ(file["status"], "extracted");
  ASSERT_TRUE(md);
  EXPECT_EQ((*md)["camera_make"], "Canon");
  EXPECT_EQ((*md)["camera_model"], "Canon EOS 5D");
  EXPECT_EQ((*md)["insight_text"], "Canon Canon EOS 5D");
  EXPECT_EQ((*md)["insight_source"], "exif");
  EXPECT_EQ((*md)["exif_orientation"], 6);
  EXPECT_EQ((*md)["photo_width"], 120);
  EXPECT_EQ((*md)["photo_height"], 160);
  EXPECT_NEAR((*md)["gps_lat"].get<double>(), 48.8584, 1e-6);
  EXPECT_NEAR((*md)["gps_lon"].get<double>(), 2.2945, 1e-6);

  // The nearest cities1000 entry is a Paris district ("Paris 16 Passy"), so only the prefix holds.
  const std::string place_text = (*md)["location_place"].get<std::string>();
  // Stored with ", " and ": " separators and the region's accent unescaped.
  EXPECT_THAT(place_text, HasSubstr(R"(, "region": "Île-de-France", )"));
  const Row place = util::parse_json(place_text);
  std::vector<std::string> members;
  for (const auto& [key, value] : place.items()) members.push_back(key);
  EXPECT_EQ(members,
            (std::vector<std::string>{"locality", "region", "admin2", "country", "country_code",
                                      "display_name", "precision", "resolver"}));
  EXPECT_THAT(place["display_name"].get<std::string>(), StartsWith("Paris"));
  EXPECT_THAT(place["display_name"].get<std::string>(), ::testing::EndsWith(", France"));
  EXPECT_EQ(place["country"], "France");
  EXPECT_EQ(place["country_code"], "FR");
  EXPECT_EQ(place["precision"], "nearest_settlement");
  const std::string location_text = (*md)["gps_location"].get<std::string>();
  EXPECT_THAT(location_text, StartsWith("Paris"));
  EXPECT_THAT(location_text, ::testing::EndsWith(" France"));
  EXPECT_EQ(fts_location_of(file["id"].get<std::int64_t>()), location_text);

  // The details view reads it as a resolved place from EXIF GPS.
  const Row payload = location::build_location_payload(file, md);
  EXPECT_EQ(payload["state"], "resolved");
  EXPECT_EQ(payload["source"], "EXIF GPS");
  EXPECT_EQ(payload["country_code"], "FR");
  EXPECT_EQ(payload["display_name"], place["display_name"]);

  // The thumbnail sits in the catalog's own preview folder, upright and without an orientation tag.
  const fs::path thumb = db_.parent_path() / (db_.filename().string() + ".thumbs") /
                         (std::to_string(file["id"].get<int>()) + ".jpg");
  EXPECT_EQ((*md)["thumbnail_path"], thumb.string());
  ASSERT_TRUE(fs::exists(thumb));
  const vips::VImage t = vips::VImage::new_from_file(thumb.c_str());
  EXPECT_EQ(t.width(), 120);
  EXPECT_EQ(t.height(), 160);
  EXPECT_EQ(imaging::orientation_of(t), std::nullopt);
  // The stored top-left block, turned a quarter clockwise, shows at the top right.
  EXPECT_GT(mean_of(t, 70, 5, 40, 60), 200);
  EXPECT_LT(mean_of(t, 5, 5, 40, 60), 60);

  const RunOutput found = run({"search", "paris"});
  EXPECT_EQ(found.code, 0) << found.err;
  EXPECT_THAT(found.out, StartsWith("1 result(s) for 'paris':\n\n  IMG_0042.JPG  ("));
  EXPECT_THAT(found.out, HasSubstr("Path: " + photo.string() + "\n"));
}

class OcrScanTest : public PhotoScanTest {
 protected:
  void SetUp() override { ocr::reset_availability(); }
  void TearDown() override { ocr::reset_availability(); }

  // A scanned page reading "INVOICE 4711": black text on white, large enough for tesseract.
  bool write_invoice_scan() const {
    const std::optional<vips::VImage> page = lumatrove::testing::rendered_text("INVOICE 4711", 300);
    if (!page) return false;
    save_image(*page, photos_ / "scan_0001.png");
    return true;
  }
};

TEST_F(OcrScanTest, RecognisedTextOfAnImageIsSearchable) {
  if (!write_invoice_scan()) GTEST_SKIP() << "text rendering unavailable";
  if (!ocr::is_available()) GTEST_SKIP() << "tesseract not installed";

  const RunOutput scanned = scan({"--enable-ocr"});
  ASSERT_EQ(scanned.code, 0) << scanned.err;
  const auto [file, md] = rows_of("scan_0001.png");
  EXPECT_EQ(file["status"], "extracted");
  ASSERT_TRUE(md);
  EXPECT_EQ((*md)["extracted_text"], "INVOICE 4711");
  EXPECT_EQ((*md)["word_count"], 2);
  EXPECT_EQ((*md)["insight_source"], "ocr");

  const RunOutput found = run({"search", "invoice"});
  EXPECT_EQ(found.code, 0) << found.err;
  EXPECT_THAT(found.out, StartsWith("1 result(s) for 'invoice':\n\n  scan_0001.png  ("));
}

TEST_F(OcrScanTest, WithoutTesseractTheScanCompletesWithoutRecognisedText) {
  if (!write_invoice_scan()) GTEST_SKIP() << "text rendering unavailable";
  TempDir empty;
  ScopedEnv path("PATH", empty.path().c_str());
  ocr::reset_availability();

  const RunOutput scanned = scan({"--enable-ocr"});
  EXPECT_EQ(scanned.code, 0) << scanned.err;
  EXPECT_EQ(scanned.err, "");
  EXPECT_THAT(scanned.out, HasSubstr("Scan complete"));
  EXPECT_FALSE(ocr::is_available());

  const auto [file, md] = rows_of("scan_0001.png");
  EXPECT_EQ(file["status"], "extracted");
  ASSERT_TRUE(md);
  EXPECT_TRUE((*md)["extracted_text"].is_null());
  EXPECT_EQ((*md)["insight_source"], "filename");
  EXPECT_FALSE((*md)["thumbnail_path"].is_null());  // the rest of the extraction still ran

  const RunOutput found = run({"search", "invoice"});
  EXPECT_EQ(found.code, 0) << found.err;
  EXPECT_EQ(found.out, "No results found for: 'invoice'\n");
}

}  // namespace
}  // namespace lumatrove::cli
