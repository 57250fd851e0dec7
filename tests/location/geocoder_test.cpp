// Tests of the offline reverse geocoder: place records, searchable text, cell cache, data lookup.
#include "lumatrove/location/geocoder.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lumatrove/location/gazetteer_file.h"
#include "lumatrove/util/fs.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/logging_setup.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::location {
namespace {

using lumatrove::testing::TempDir;

// A handful of settlements chosen so that each behaviour has one clear nearest answer.
std::vector<GazetteerEntry> tiny_entries() {
  // Each row gives name, latitude, longitude, region, admin2 and country code. An empty name, as
  // in the last row, still leaves a position that can be the nearest one.
  return {
      {"Springfield", 39.80172, -89.64371, "Illinois", "Sangamon County", "US"},
      {"Luxembourg", 49.61167, 6.13, "Luxembourg", "", "LU"},
      {"Oranjestad", 12.52398, -70.02703, "Oranjestad West", "", "AW"},  // code in no table
      {" Trimmed Town ", 51.0, 10.0, " Thuringia ", "", "de"},
      // Two settlements either side of the 180th meridian's neighbourhood in Fiji.
      {"Eastside", -16.0, 179.9, "Northern", "", "FJ"},
      {"Farwest", -16.0, 175.0, "Western", "", "FJ"},
      // The exact position (10.0004, 20) is nearer North; its cell centre (10.000, 20) is nearer
      // South.
      {"North", 10.0009, 20.0, "", "", "TD"},
      {"South", 9.9995, 20.0, "", "", "TD"},
      {"", -45.0, -120.0, "", "", ""},  // nothing to display
  };
}

// Each test gets its own folder and its own freshly written gazetteer file, so a test can load the
// file or fill a cache without affecting the next.
class GeocoderTest : public ::testing::Test {
 protected:
  // The path is fixed in the initializer list and the file is written in the body, before a test
  // body can build its Geocoder on path_.
  GeocoderTest() : path_(dir_ / "gazetteer.bin") {
    write_gazetteer_file(path_, Gazetteer{"test data", tiny_entries()});
  }
  // Must stay declared before path_: members are initialised in declaration order, and path_ is
  // computed from this folder.
  TempDir dir_;
  fs::path path_;
};

// The record and the search text are built from the same settlement but differ. The display name
// leaves out the county, while the search text includes it and ends with further names for the
// country.
TEST_F(GeocoderTest, SpringfieldRecordAndSearchText) {
  Geocoder geo(path_);
  const auto place = geo.reverse_geocode_place(39.8, -89.64);
  ASSERT_TRUE(place);
  // Comparing serialised text rather than members also pins the member order and the space after
  // each colon and comma.
  EXPECT_EQ(place_record_text(*place),
            R"({"locality": "Springfield", "region": "Illinois", "admin2": "Sangamon County", )"
            R"("country": "United States", "country_code": "US", )"
            R"("display_name": "Springfield, Illinois, United States", )"
            R"("precision": "nearest_settlement", "resolver": "lumatrove-kdtree/cities1000"})");
  // reverse_geocode takes the same position but returns the search text instead of the record.
  EXPECT_EQ(geo.reverse_geocode(39.8, -89.64),
            "Springfield Sangamon County Illinois United States USA America");
}

// Locality, region and country are all "Luxembourg" here. The display name joins all three, while
// the search text keeps a word once. The empty admin2 of the entry comes out as null, not as an
// empty string.
TEST_F(GeocoderTest, LuxembourgRepeatsInDisplayButNotInSearchText) {
  Geocoder geo(path_);
  const auto place = geo.reverse_geocode_place(49.6, 6.1);
  ASSERT_TRUE(place);
  EXPECT_EQ((*place)["display_name"], "Luxembourg, Luxembourg, Luxembourg");
  EXPECT_TRUE((*place)["admin2"].is_null());
  EXPECT_EQ(searchable_location_text(place), "Luxembourg");
}

// With no name known for AW, the country is null and the display name ends after the region, but
// the code itself is kept. The search text does not fall back to the code: "Oranjestad" comes from
// the locality and only "West" is new in the region.
TEST_F(GeocoderTest, UnlistedCountryCodeHasNullCountry) {
  Geocoder geo(path_);
  const auto place = geo.reverse_geocode_place(12.5, -70.0);
  ASSERT_TRUE(place);
  EXPECT_TRUE((*place)["country"].is_null());
  EXPECT_EQ((*place)["country_code"], "AW");
  EXPECT_EQ((*place)["display_name"], "Oranjestad, Oranjestad West");
  EXPECT_EQ(searchable_location_text(place), "Oranjestad West");
}

// The entry holds "de" in lower case, yet the display name ends in Germany, so the country name is
// found for the upper-cased code.
TEST_F(GeocoderTest, GazetteerPartsAreTrimmedAndTheCodeUpperCased) {
  Geocoder geo(path_);
  const auto place = geo.reverse_geocode_place(51.0, 10.0);
  ASSERT_TRUE(place);
  EXPECT_EQ((*place)["locality"], "Trimmed Town");
  EXPECT_EQ((*place)["region"], "Thuringia");
  EXPECT_EQ((*place)["country_code"], "DE");
  EXPECT_EQ((*place)["display_name"], "Trimmed Town, Thuringia, Germany");
}

// The query position is exactly that of the nameless entry, so the search does find a settlement.
// With no part to show, both calls return an empty optional rather than a record with an empty
// display name.
TEST_F(GeocoderTest, SettlementWithNothingToDisplayGivesNoRecord) {
  Geocoder geo(path_);
  EXPECT_FALSE(geo.reverse_geocode_place(-45.0, -120.0));
  EXPECT_FALSE(geo.reverse_geocode(-45.0, -120.0));
}

// From longitude -179.95, Eastside at 179.9 is 0.15 degrees away across the meridian. A plain
// difference of longitudes would make that 359.85 degrees and rank it behind Farwest, at 354.95.
TEST_F(GeocoderTest, NearestIsFoundAcrossThe180thMeridian) {
  Geocoder geo(path_);
  const auto place = geo.reverse_geocode_place(-16.0, -179.95);
  ASSERT_TRUE(place);
  EXPECT_EQ((*place)["locality"], "Eastside");
}

// Latitude 10.0004 rounds to the cell centre 10.000. The exact position is 0.0005 degrees from
// North and 0.0009 from South; from the centre the two distances swap, so South wins. Any position
// in a cell thus gets the same answer, whichever is looked up first.
TEST_F(GeocoderTest, LookupUsesTheCellCentreNotTheExactPosition) {
  Geocoder geo(path_);
  const auto place = geo.reverse_geocode_place(10.0004, 20.0);
  ASSERT_TRUE(place);
  EXPECT_EQ((*place)["locality"], "South");
}

// Coordinates are rounded to three decimals to form the cell, and only a cell not yet cached costs
// a query. The test follows two counters: query_count grows with each search, cache_size with each
// cell held.
TEST_F(GeocoderTest, PositionsInOneCellShareOneQuery) {
  Geocoder geo(path_);
  // About 30 m apart, both inside the cell (39.800, -89.640).
  const auto a = geo.reverse_geocode_place(39.80012, -89.64011);
  // Both latitudes round to 39.800 and both longitudes to -89.640, so this second call is answered
  // from the cache.
  const auto b = geo.reverse_geocode_place(39.80035, -89.64022);
  EXPECT_EQ(geo.query_count(), 1u);
  EXPECT_EQ(a, b);
  // 1.0625 is exactly representable and rounds half to even, into the same cell as 1.0621.
  geo.reverse_geocode_place(1.0625, 0.0);
  // Both latitudes become 1.062, so the pair adds one query. Rounding halves upwards would put
  // 1.0625 in cell 1.063 and make the count 3.
  geo.reverse_geocode_place(1.0621, 0.0);
  EXPECT_EQ(geo.query_count(), 2u);
  // 39.802 is its own cell, two steps of 0.001 from 39.800, so it needs a third query.
  geo.reverse_geocode_place(39.802, -89.64);
  EXPECT_EQ(geo.query_count(), 3u);
  EXPECT_EQ(geo.cache_size(), 3u);
  geo.clear_cache();
  EXPECT_EQ(geo.cache_size(), 0u);
  // clear_cache drops the cells but leaves the query count running, so repeating the first
  // position raises it from 3 to 4.
  geo.reverse_geocode_place(39.80012, -89.64011);
  EXPECT_EQ(geo.query_count(), 4u);
}

// The limit is 20000 cells. When a new cell would exceed it, the cache is emptied completely
// instead of dropping single entries.
TEST_F(GeocoderTest, CacheIsEmptiedWholeBeforeThe20001stCell) {
  Geocoder geo(path_);
  // Steps of 0.001 degrees from -60.000 to -40.001 give 20000 different cells, which fills the
  // cache exactly to its limit.
  for (int i = 0; i < 20000; ++i) {
    ASSERT_TRUE(geo.lookup_cell(-60.0 + i * 0.001, 30.0));
  }
  EXPECT_EQ(geo.cache_size(), 20000u);
  geo.lookup_cell(-60.0, 30.0);  // cached: no growth, no flush
  EXPECT_EQ(geo.cache_size(), 20000u);
  EXPECT_EQ(geo.query_count(), 20000u);
  // This is the 20001st distinct cell. The flush comes before it is stored, so the cache ends up
  // holding this one cell and not zero.
  geo.lookup_cell(50.0, 30.0);
  EXPECT_EQ(geo.cache_size(), 1u);
  geo.lookup_cell(-60.0, 30.0);  // dropped by the flush, so queried again
  // 20000 queries from the loop, one for latitude 50 and one for the repeated cell; the cached
  // lookup in between added none.
  EXPECT_EQ(geo.query_count(), 20002u);
}

// A boolean is refused rather than read as 0 or 1, text must convert as a whole ("12abc" fails),
// and NaN and infinity are refused even though they are floating-point values.
TEST_F(GeocoderTest, NonNumericCoordinatesAnswerNothingWithoutLookup) {
  Geocoder geo(path_);
  const Json bad[] = {Json("north"), Json(nullptr),      Json(true),  Json(""),
                      Json("12abc"), Json(std::nan("")), Json("inf"), Json::array()};
  // Each bad value is tried as latitude and as longitude beside a valid 1.0, so a check on only
  // one of the two would fail here.
  for (const auto& v : bad) {
    SCOPED_TRACE(v.dump());
    EXPECT_FALSE(geo.reverse_geocode_place(v, Json(1.0)));
    EXPECT_FALSE(geo.reverse_geocode_place(Json(1.0), v));
  }
  // The refusal comes before the cache and the gazetteer are touched: nothing is counted, nothing
  // is stored and the file has not been loaded.
  EXPECT_EQ(geo.query_count(), 0u);
  EXPECT_EQ(geo.cache_size(), 0u);
  EXPECT_FALSE(geo.is_loaded());
  // Numeric text converts.
  const auto place = geo.reverse_geocode_place(Json(" 39.8"), Json("-89.64"));
  ASSERT_TRUE(place);
  EXPECT_EQ((*place)["locality"], "Springfield");
}

// is_available can answer before the file is loaded; the first lookup does the loading.
TEST_F(GeocoderTest, GazetteerIsLoadedOnFirstQueryOnly) {
  Geocoder geo(path_);
  EXPECT_TRUE(geo.is_available());
  EXPECT_FALSE(geo.is_loaded());
  geo.reverse_geocode_place(39.8, -89.64);
  EXPECT_TRUE(geo.is_loaded());
  // The count covers all entries, including the one with nothing to display.
  EXPECT_EQ(geo.settlement_count(), tiny_entries().size());
}

// A missing file is noticed before the lookup, so the position is neither counted as a query nor
// remembered as having no answer.
TEST(GeocoderUnavailableTest, MissingGazetteerAnswersNothingAndCachesNothing) {
  TempDir dir;
  Geocoder geo(dir / "absent.bin");
  EXPECT_FALSE(geo.is_available());
  EXPECT_FALSE(geo.reverse_geocode_place(39.8, -89.64));
  EXPECT_FALSE(geo.reverse_geocode(39.8, -89.64));
  EXPECT_EQ(geo.cache_size(), 0u);
  EXPECT_EQ(geo.query_count(), 0u);
}

// Unlike a missing file, an empty one is really searched. The absence of an answer is cached like
// an answer, and since 1.0001 and 2.0001 round to the same cell as 1.0 and 2.0, the second call
// needs no query.
TEST(GeocoderUnavailableTest, EmptyGazetteerCachesNoAnswer) {
  TempDir dir;
  write_gazetteer_file(dir / "empty.bin", Gazetteer{});
  Geocoder geo(dir / "empty.bin");
  EXPECT_FALSE(geo.reverse_geocode_place(1.0, 2.0));
  EXPECT_FALSE(geo.reverse_geocode_place(1.0001, 2.0001));
  EXPECT_EQ(geo.query_count(), 1u);
  EXPECT_EQ(geo.cache_size(), 1u);
}

// The file exists but cannot be decoded. The first lookup counts as a query, logs the failure and
// caches no answer for its cell; after that the geocoder reports itself unavailable.
TEST(GeocoderUnavailableTest, BrokenGazetteerLogsCachesNoAnswerThenReportsUnavailable) {
  TempDir dir;
  const auto path = dir.write("broken.bin", "not a gazetteer at all, just text");
  logging::reset_logging();
  const auto log_file =
      logging::configure_logging(dir / "data", dir / "logs", logging::kDefaultMaxBytes,
                                 logging::kDefaultBackups, logging::Level::DEBUG);
  ASSERT_TRUE(log_file);
  Geocoder geo(path);
  // True at this point because the content has not been examined yet; the failure shows only when
  // the first lookup loads the file.
  EXPECT_TRUE(geo.is_available());
  EXPECT_FALSE(geo.reverse_geocode_place(48.0, 2.3456));
  EXPECT_EQ(geo.cache_size(), 1u);
  EXPECT_FALSE(geo.is_available());
  // Unavailable now: nothing further is cached or queried.
  EXPECT_FALSE(geo.reverse_geocode_place(10.0, 10.0));
  EXPECT_EQ(geo.cache_size(), 1u);
  EXPECT_EQ(geo.query_count(), 1u);
  logging::reset_logging();
  const std::string log = util::read_file(*log_file).value_or("");
  // The message names the cell and not the position asked for: 2.3456 appears as 2.346, and 48.0
  // keeps its decimal.
  EXPECT_NE(log.find("reverse_geocode failed for (48.0, 2.346)"), std::string::npos) << log;
  EXPECT_NE(log.find("ValueError"), std::string::npos) << log;
}

// Eight threads look up the same 50 cells, latitudes 39.800 to 39.849, for which Springfield is
// the nearest entry. Thread 0 clears the cache at rounds 0, 500, 1000 and 1500 while the others
// read and fill it.
TEST_F(GeocoderTest, ConcurrentLookupsAndFlushesAgree) {
  Geocoder geo(path_);
  std::vector<std::jthread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs; the
    // shared objects are captured by reference.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const auto place = geo.reverse_geocode_place(39.8 + (i % 50) * 0.001, -89.64);
        if (!place || (*place)["locality"] != "Springfield") ++wrong;
        if (t == 0 && i % 500 == 0) geo.clear_cache();
      }
    });
  }
  // Destroying the jthreads joins them, so the counter and the cache are read after all the work
  // is done. It also ends the threads before wrong, declared later and so destroyed earlier, goes
  // out of scope.
  threads.clear();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(geo.cache_size(), 50u);
}

// Words are taken from locality, admin2, region and country in that order, and compared without
// regard to case. For "New York", "new york county" and "NEW YORK", only "county" is new after the
// locality.
TEST(SearchableTextTest, WordsKeptAtTheirFirstOccurrence) {
  struct Case {
    const char* name;
    std::optional<Row> place;
    // An absent text differs from an empty one: a record that yields no words must give no value,
    // not "".
    std::optional<std::string> text;
  };
  // The rows carry only country_code, so the country words come from the code. "Île-de-France"
  // counts as one word, which is why "France" is still added after it.
  const Case cases[] = {
      {"absent", std::nullopt, std::nullopt},
      {"empty record", Row::object(), std::nullopt},
      {"no words", Row{{"locality", "  "}, {"country_code", "AW"}}, std::nullopt},
      {"order locality admin2 region country",
       Row{{"locality", "Springfield"},
           {"region", "Illinois"},
           {"admin2", "Sangamon County"},
           {"country_code", "US"}},
       "Springfield Sangamon County Illinois United States USA America"},
      {"case-insensitive repeats keep the first spelling",
       Row{{"locality", "New York"},
           {"admin2", "new york county"},
           {"region", "NEW YORK"},
           {"country_code", "US"}},
       "New York county United States USA America"},
      {"non-ASCII letters fold too",
       Row{{"locality", "Île-de-France"}, {"region", "ÎLE-DE-FRANCE"}, {"country_code", "FR"}},
       "Île-de-France France"},
      {"search name, not display name", Row{{"locality", "Leeds"}, {"country_code", "GB"}},
       "Leeds United Kingdom UK Great Britain"},
      {"null members", Row{{"locality", nullptr}, {"region", "Bavaria"}, {"country_code", nullptr}},
       "Bavaria"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(searchable_location_text(c.place), c.text);
  }
}

// Members keep their order, and a null member is written out as null rather than left out.
TEST(PlaceRecordTextTest, NonAsciiIsWrittenUnescaped) {
  const Row place = {{"locality", "Saint-Étienne"}, {"region", nullptr}};
  EXPECT_EQ(place_record_text(place), R"({"locality": "Saint-Étienne", "region": null})");
}

// The data folder beside the program comes before the share folder of the same prefix. The files
// are created in reverse order of preference, so each step shows one place overruling the other.
TEST(GazetteerLocationTest, BuildFolderThenInstalledShareThenNamesTheFirstPlace) {
  TempDir root;
  const fs::path bin = root / "prefix" / "bin";
  fs::create_directories(bin);
  const fs::path beside = bin / "data" / "gazetteer.bin";
  const fs::path installed = root / "prefix" / "share" / "lumatrove" / "gazetteer.bin";

  // Nothing installed: the build-folder place is named so messages say where the data belongs.
  EXPECT_EQ(default_gazetteer_path(bin, false), beside);

  // The content "x" is no gazetteer; the choice of place depends on the file being there, not on
  // what it holds.
  root.write("prefix/share/lumatrove/gazetteer.bin", "x");
  EXPECT_EQ(default_gazetteer_path(bin, false), installed);

  root.write("prefix/bin/data/gazetteer.bin", "x");
  EXPECT_EQ(default_gazetteer_path(bin, false), beside);
}

TEST(GazetteerLocationTest, BundleResourceFolderIsTheLastPlace) {
  TempDir root;
  // A development copy: the build folder sits in a checkout that holds the package folder.
  const fs::path build = root / "checkout" / "build";
  fs::create_directories(root / "checkout" / "lumatrove");
  fs::create_directories(build);
  const auto candidates = gazetteer_candidates(build, false);
  // An assertion and not an expectation, because the next lines index candidates[2].
  ASSERT_EQ(candidates.size(), 3u);
  EXPECT_EQ(candidates[2], root / "checkout" / "data" / "gazetteer.bin");
  root.write("checkout/data/gazetteer.bin", "x");
  EXPECT_EQ(default_gazetteer_path(build, false), candidates[2]);
  // A folder named like the file does not count.
  fs::create_directories(build / "data" / "gazetteer.bin");
  // The first candidate now exists as a folder, and the search still passes over it to the regular
  // file in third place.
  EXPECT_EQ(default_gazetteer_path(build, false), candidates[2]);
}

// Runs against the full converted data when it is present, and is skipped otherwise.
TEST(RealGazetteerTest, ParisNearTheEiffelTower) {
  const fs::path path = default_gazetteer_path();
  // default_gazetteer_path returns a path even when no candidate exists, so the file itself has to
  // be checked.
  if (!fs::exists(path)) GTEST_SKIP() << "no converted gazetteer at " << path;
  Geocoder geo(path);
  const auto place = geo.reverse_geocode_place(48.85837, 2.29448);
  ASSERT_TRUE(place);
  // The nearest listed settlement is one of Paris's arrondissements ("Paris 16 Passy").
  EXPECT_TRUE((*place)["display_name"].get<std::string>().starts_with("Paris")) << place->dump();
  EXPECT_EQ((*place)["country_code"], "FR");
  EXPECT_EQ((*place)["country"], "France");
  const auto centre = geo.reverse_geocode_place(48.85341, 2.3488);
  ASSERT_TRUE(centre);
  EXPECT_EQ((*centre)["display_name"], "Paris, Île-de-France, France");
}

}  // namespace
}  // namespace lumatrove::location
