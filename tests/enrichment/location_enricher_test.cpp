/*
 * Checks how LocationEnricher gives a photo coordinates and a place name, one file at a time. Each
 * test puts a file row, and sometimes a JPEG with EXIF data, into the catalog, hands the row to
 * process_file and compares the outcome with the metadata and full-text tables. A one-city
 * gazetteer written by the fixture makes place names predictable, and a second geocoder aimed at a
 * file that does not exist covers the unresolved cases.
 */
#include "lumatrove/enrichment/location_enricher.h"

#include <gtest/gtest.h>

#include "lumatrove/location/gazetteer_file.h"
#include "lumatrove/location/geocoder.h"
#include "lumatrove/util/json.h"
#include "tests/support/catalog_fixture.h"
#include "tests/support/image_fixtures.h"

namespace lumatrove::enrichment {
namespace {

using testing::CatalogFixture;
using testing::exif_dms;

class LocationEnricherTest : public ::testing::Test {
 protected:
  LocationEnricherTest() {
    // The body runs after geocoder_ has been constructed, so the geocoder is handed a path whose
    // file appears only here; the tests that resolve Paris depend on it not needing the file at
    // construction.
    location::write_gazetteer_file(
        cat_.dir() / "gazetteer.bin",
        location::Gazetteer{"test", {{"Paris", 48.8566, 2.3522, "Ile-de-France", "", "FR"}}});
  }

  // A JPEG on disk, with a GPS position near Paris (and an altitude) when `gps` is set.
  std::int64_t add_photo(const std::string& name, bool gps, bool on_disk = true) {
    const auto path = cat_.dir() / name;
    if (on_disk) {
      testing::save_image(testing::marked_image(32, 24), path);
      if (gps) {
        // The position lies about 4 km west of the gazetteer's Paris entry (longitude 2.2945
        // against 2.3522), so the lookup has to accept a nearby place, not an exact match. EXIF
        // stores altitude as a rational, hence 35/1 for 35.0.
        testing::write_exif(path, {{"Exif.GPSInfo.GPSLatitudeRef", "N"},
                                   {"Exif.GPSInfo.GPSLatitude", exif_dms(48.8584)},
                                   {"Exif.GPSInfo.GPSLongitudeRef", "E"},
                                   {"Exif.GPSInfo.GPSLongitude", exif_dms(2.2945)},
                                   {"Exif.GPSInfo.GPSAltitudeRef", "0"},
                                   {"Exif.GPSInfo.GPSAltitude", "35/1"}});
      }
    }
    // The row is added even without a file on disk, which is how the tests get a missing source;
    // `gps` has no effect then.
    return cat_.add_file({.path = path.string(), .status = "extracted"});
  }
  FileRow row(std::int64_t id) {
    return *cat_.conn().query_one("SELECT id, path, extension FROM files WHERE id = ?", {id});
  }
  // Dereferences the result, so the file must already have a metadata row; a test that expects
  // none has to query the table itself.
  Row meta(std::int64_t id) {
    return *cat_.conn().query_one(
        "SELECT gps_lat, gps_lon, gps_altitude, gps_location, location_place, title, "
        "extracted_text FROM file_metadata WHERE file_id = ?",
        {id});
  }
  std::optional<Row> fts(std::int64_t id) {
    return cat_.conn().query_one(
        "SELECT filename, extracted_text, title, author, insight_text, gps_location "
        "FROM fts_index WHERE file_id = ?",
        {id});
  }

  // Must stay ahead of the geocoders: their initialisers call cat_.dir(), and members are
  // initialised in declaration order.
  CatalogFixture cat_;
  location::Geocoder geocoder_{cat_.dir() / "gazetteer.bin"};
  location::Geocoder absent_{cat_.dir() / "no-such-gazetteer.bin"};
};

TEST_F(LocationEnricherTest, EligibilityLeavesOutPng) {
  LocationEnricher enricher;
  for (const char* ext : {".jpg", ".JPEG", ".heic", ".webp", ".tif"}) {
    EXPECT_TRUE(enricher.is_eligible(FileRow{{"extension", ext}})) << ext;
  }
  for (const char* ext : {".png", ".gif", ""}) {
    EXPECT_FALSE(enricher.is_eligible(FileRow{{"extension", ext}})) << ext;
  }
  EXPECT_FALSE(enricher.eligible_extensions());
}

TEST_F(LocationEnricherTest, ReadsGpsForFilesWithoutCoordinatesAndRefreshesFullText) {
  const auto id = add_photo("IMG_1.jpg", true);
  // Without gps_lat and gps_lon the enricher has to read the EXIF data; the other columns are
  // there to show that they survive.
  cat_.add_meta(id, {{"title", "Tower"},
                     {"extracted_text", "iron"},
                     {"author", "Gustave"},
                     {"insight_text", "landmark"}});
  cat_.add_fts(id, "iron", "Tower", "Gustave", "landmark");
  LocationEnricher enricher(false, &geocoder_);

  const auto outcome = enricher.process_file(cat_.conn(), row(id));
  EXPECT_EQ(outcome.status, EnrichmentStatus::SUCCESS) << outcome.detail;
  EXPECT_EQ(outcome.detail, "GPS extracted; resolved to Paris, Ile-de-France, France");
  const Row m = meta(id);
  EXPECT_NEAR(m["gps_lat"].get<double>(), 48.8584, 1e-3);
  EXPECT_NEAR(m["gps_altitude"].get<double>(), 35.0, 1e-9);
  EXPECT_EQ(m["gps_location"], "Paris Ile-de-France France");
  // The place is kept as JSON text, and the search string includes the space after the colon, so
  // it depends on the serialised spacing.
  EXPECT_NE(m["location_place"].get<std::string>().find("\"locality\": \"Paris\""),
            std::string::npos);
  EXPECT_EQ(m["title"], "Tower") << "other metadata untouched";
  const auto text = fts(id);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, (Row{{"filename", "IMG_1.jpg"},
                        {"extracted_text", "iron"},
                        {"title", "Tower"},
                        {"author", "Gustave"},
                        {"insight_text", "landmark"},
                        {"gps_location", "Paris Ile-de-France France"}}));
}

TEST_F(LocationEnricherTest, StoredCoordinatesAreResolvedWithoutTheSourceFile) {
  const auto id = add_photo("gone.jpg", false, false);
  // Coordinates without a location_place leave only the lookup to do, so the absent JPEG does not
  // matter.
  cat_.add_meta(id, {{"gps_lat", 48.85}, {"gps_lon", 2.35}, {"gps_location", "kept text"}});
  cat_.add_fts(id, "", {}, {}, {}, "kept text");
  LocationEnricher enricher(false, &geocoder_);
  const auto outcome = enricher.process_file(cat_.conn(), row(id));
  EXPECT_EQ(outcome.status, EnrichmentStatus::SUCCESS);
  EXPECT_EQ(outcome.detail, "resolved to Paris, Ile-de-France, France");
  EXPECT_EQ(meta(id)["gps_location"], "kept text");
  EXPECT_TRUE(meta(id)["location_place"].is_string());
  EXPECT_EQ((*fts(id))["gps_location"], "kept text") << "the full-text row is not rewritten";

  // Once resolved, the file is skipped unless forced; forcing needs the source again.
  EXPECT_EQ(enricher.process_file(cat_.conn(), row(id)).detail,
            "coordinates and resolved place already present");
  LocationEnricher forced(true, &geocoder_);
  EXPECT_EQ(forced.process_file(cat_.conn(), row(id)).status, EnrichmentStatus::MISSING_SOURCE);
}

TEST_F(LocationEnricherTest, OutcomesWithoutGpsOrGeocoder) {
  const auto plain = add_photo("plain.jpg", false);
  const auto gone = add_photo("gone.jpg", true, false);
  // Gets coordinates in the catalog but none in the JPEG: an EXIF read would end in the "no GPS"
  // outcome, so SKIPPED shows that the stored pair was used.
  const auto stored = add_photo("stored.jpg", false);
  cat_.add_meta(stored, {{"gps_lat", 48.85}, {"gps_lon", 2.35}});
  const auto no_row = add_photo("norow.jpg", true);

  LocationEnricher enricher(false, &absent_);
  struct Case {
    std::int64_t id;
    EnrichmentStatus status;
    std::string detail;
  } cases[] = {
      {plain, EnrichmentStatus::SUCCESS, "no GPS metadata present in file"},
      {gone, EnrichmentStatus::MISSING_SOURCE,
       "source file not found on disk: " + (cat_.dir() / "gone.jpg").string()},
      {stored, EnrichmentStatus::SKIPPED,
       "coordinates present; place could not be resolved (reverse geocoder unavailable)"},
      {no_row, EnrichmentStatus::SUCCESS, "GPS extracted; place unresolved"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    const auto outcome = enricher.process_file(cat_.conn(), row(c.id));
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.detail, c.detail);
  }
  // A file without GPS leaves no empty metadata row behind, while norow.jpg gets one created with
  // coordinates and a null place.
  EXPECT_FALSE(cat_.conn().query_one("SELECT 1 FROM file_metadata WHERE file_id = ?", {plain}));
  const Row created = meta(no_row);
  EXPECT_TRUE(created["gps_lat"].is_number());
  EXPECT_TRUE(created["location_place"].is_null());
}

}  // namespace
}  // namespace lumatrove::enrichment
