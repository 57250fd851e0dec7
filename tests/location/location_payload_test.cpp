// Tests of the location payload's six states and its on-demand resolution.
#include "lumatrove/location/location_payload.h"

#include <gtest/gtest.h>

#include "lumatrove/location/gazetteer_file.h"
#include "lumatrove/util/json.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::location {
namespace {

using lumatrove::testing::TempDir;

// Kept as JSON text because that is the form in which a metadata row carries its location_place.
const char* const kStoredPlace =
    R"({"locality": "Springfield", "region": "Illinois", "admin2": "Sangamon County", )"
    R"("country": "United States", "country_code": "US", )"
    R"("display_name": "Springfield, Illinois, United States", "precision": "nearest_settlement", )"
    R"("resolver": "x"})";

// Only the status varies between cases; the id matches the file_id that meta_at writes.
Row file_with(const char* status) {
  return Row{{"id", 7}, {"status", status}};
}

// The coordinates are Json and not double, so that cases can pass null, booleans or text. The
// altitude, search text and place start as null, and a test fills in only those it is about.
Row meta_at(Json lat, Json lon) {
  return Row{{"file_id", 7},
             {"gps_lat", std::move(lat)},
             {"gps_lon", std::move(lon)},
             {"gps_altitude", nullptr},
             {"gps_location", nullptr},
             {"location_place", nullptr}};
}

// Holds one geocoder that knows a single settlement, so any position it looks up resolves to Lyon,
// and one whose file does not exist.
class LocationPayloadTest : public ::testing::Test {
 protected:
  // The comma expression first writes the gazetteer and then yields its path as the constructor
  // argument of geocoder_. No file is written for missing_, which keeps it unavailable.
  LocationPayloadTest()
      : geocoder_(
            (write_gazetteer_file(
                 dir_ / "g.bin",
                 Gazetteer{"test", {{"Lyon", 45.75, 4.85, "Auvergne-Rhône-Alpes", "Rhône", "FR"}}}),
             dir_ / "g.bin")),
        missing_(dir_ / "absent.bin") {}
  // Has to stay the first member: both geocoders are initialised with paths inside this folder.
  TempDir dir_;
  Geocoder geocoder_;
  Geocoder missing_;
};

// The geocoder is missing and availability is passed as false, so the resolved state can only come
// from the stored place.
TEST_F(LocationPayloadTest, StoredPlaceIsResolvedWithItsMembersInOrder) {
  Row meta = meta_at(39.8, -89.64);
  meta["gps_altitude"] = 181.5;
  meta["gps_location"] = "Springfield Sangamon County Illinois United States USA America";
  meta["location_place"] = kStoredPlace;
  const Row p = build_location_payload(file_with("extracted"), meta, false, missing_);
  std::vector<std::string> keys;
  for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
  // Iteration follows the order of the members, so comparing the lists checks order as well as
  // presence. admin2 and resolver are part of the stored place but are not passed on.
  EXPECT_EQ(keys, (std::vector<std::string>{"state", "message", "display_name", "locality",
                                            "region", "country", "country_code", "latitude",
                                            "longitude", "altitude", "coordinates_present",
                                            "resolved", "source", "precision", "search_text"}));
  EXPECT_EQ(p["state"], "resolved");
  EXPECT_TRUE(p["message"].is_null());
  EXPECT_EQ(p["display_name"], "Springfield, Illinois, United States");
  EXPECT_EQ(p["locality"], "Springfield");
  EXPECT_EQ(p["region"], "Illinois");
  EXPECT_EQ(p["country"], "United States");
  EXPECT_EQ(p["country_code"], "US");
  EXPECT_EQ(p["latitude"], 39.8);
  EXPECT_EQ(p["longitude"], -89.64);
  EXPECT_EQ(p["altitude"], 181.5);
  EXPECT_EQ(p["coordinates_present"], true);
  EXPECT_EQ(p["resolved"], true);
  EXPECT_EQ(p["source"], "EXIF GPS");
  EXPECT_EQ(p["precision"], "nearest_settlement");
  // The search text is copied from gps_location; the names above come from location_place.
  EXPECT_EQ(p["search_text"], meta["gps_location"]);
}

// Stored text or a place gives "resolved", whether or not a lookup is possible. Next, two usable
// coordinates give "unresolved" or "lookup_unavailable", depending on the geocoder. Without them,
// a metadata row means "no_metadata", and only when that row is absent does the file status
// decide.
TEST_F(LocationPayloadTest, StatesAndMessages) {
  struct Case {
    const char* name;
    std::optional<Row> file;
    std::optional<Row> meta;
    bool available;
    const char* state;
    Json message;
  };
  // Has the search text but no location_place, which is enough for "resolved" even with the
  // geocoder unavailable.
  Row text_only = meta_at(45.75, 4.85);
  text_only["gps_location"] = "Lyon France";
  // A row that exists but holds no position. Paired with io_error it shows that the row outweighs
  // the status: the state is "no_metadata", not "unreadable".
  Row no_coords = meta_at(nullptr, nullptr);
  // "Extracted" and "TIMEOUT" are spelled in mixed and upper case to show that the status is
  // compared without regard to case. Only the resolved case has a null message.
  const Case cases[] = {
      {"text only", file_with("extracted"), text_only, false, "resolved", nullptr},
      {"coordinates, geocoder", file_with("extracted"), meta_at(45.75, 4.85), true, "unresolved",
       "Coordinates available \u2014 place name not resolved"},
      {"coordinates, no geocoder", file_with("extracted"), meta_at(45.75, 4.85), false,
       "lookup_unavailable", "Location lookup unavailable"},
      {"zero zero is a position", file_with("extracted"), meta_at(0, 0), true, "unresolved",
       "Coordinates available \u2014 place name not resolved"},
      {"metadata row beats io_error", file_with("io_error"), no_coords, true, "no_metadata",
       "No location metadata present"},
      {"extracted without metadata row", file_with("Extracted"), std::nullopt, true, "no_metadata",
       "No location metadata present"},
      {"unsupported", file_with("unsupported"), std::nullopt, true, "no_metadata",
       "No location metadata present"},
      {"hashed", file_with("hashed"), std::nullopt, true, "not_indexed",
       "Location metadata has not been indexed yet"},
      {"no file row", std::nullopt, std::nullopt, true, "not_indexed",
       "Location metadata has not been indexed yet"},
      {"io_error", file_with("io_error"), std::nullopt, true, "unreadable",
       "Location information could not be read from this file"},
      {"timeout", file_with("TIMEOUT"), std::nullopt, true, "unreadable",
       "Location information could not be read from this file"},
      {"error", file_with("error"), std::nullopt, true, "unreadable",
       "Location information could not be read from this file"},
      {"boolean coordinates are absent", file_with("extracted"), meta_at(true, false), true,
       "no_metadata", "No location metadata present"},
      {"text coordinates that do not convert", std::nullopt, meta_at("north", "east"), true,
       "no_metadata", "No location metadata present"},
      {"one coordinate only", file_with("extracted"), meta_at(45.75, nullptr), true, "no_metadata",
       "No location metadata present"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Availability is passed explicitly, so the state follows the case's flag and not the working
    // geocoder_ given beside it.
    const Row p = build_location_payload(c.file, c.meta, c.available, geocoder_);
    EXPECT_EQ(p["state"], c.state);
    EXPECT_EQ(p["message"], c.message);
    EXPECT_EQ(p["resolved"], std::string(c.state) == "resolved");
    const bool present = p["coordinates_present"].get<bool>();
    // The source depends on the coordinates alone: it is set in the unresolved and
    // lookup_unavailable cases too, and null when no usable pair exists.
    EXPECT_EQ(p["source"], present ? Json("EXIF GPS") : Json(nullptr));
  }
}

// Text that converts is delivered as a number, while text such as "high" becomes null without
// affecting the other fields.
TEST_F(LocationPayloadTest, CoordinatesAreNumbersOrNull) {
  Row meta = meta_at("45.75", Json(4.85));
  meta["gps_altitude"] = "high";
  const Row p = build_location_payload(file_with("extracted"), meta, true, geocoder_);
  EXPECT_EQ(p["latitude"], 45.75);
  EXPECT_EQ(p["longitude"], 4.85);
  EXPECT_TRUE(p["altitude"].is_null());
  EXPECT_EQ(p["coordinates_present"], true);

  // A position needs both coordinates. The boolean latitude turns into null, the longitude 1 is
  // still reported as 1.0, but coordinates_present is false and the precision stays null.
  const Row none =
      build_location_payload(file_with("extracted"), meta_at(true, 1), true, geocoder_);
  EXPECT_TRUE(none["latitude"].is_null());
  EXPECT_EQ(none["longitude"], 1.0);
  EXPECT_EQ(none["coordinates_present"], false);
  EXPECT_TRUE(none["precision"].is_null());
}

// With no availability given, the geocoder is asked. It can answer before loading the gazetteer,
// so building a payload does not cost a load.
TEST_F(LocationPayloadTest, AvailabilityIsAskedOfTheGeocoderWithoutLoadingIt) {
  EXPECT_EQ(build_location_payload(file_with("extracted"), meta_at(45.75, 4.85), std::nullopt,
                                   geocoder_)["state"],
            "unresolved");
  EXPECT_FALSE(geocoder_.is_loaded());
  EXPECT_EQ(build_location_payload(file_with("extracted"), meta_at(45.75, 4.85), std::nullopt,
                                   missing_)["state"],
            "lookup_unavailable");
}

// A row with only search text already counts as resolved, but its display name is that text and
// its locality is null. The missing locality is what makes resolve_and_payload look the position
// up again.
TEST_F(LocationPayloadTest, TextOnlyPayloadIsResolvedAgainOnDemand) {
  Row meta = meta_at(45.75, 4.85);
  meta["gps_location"] = "Lyon France";
  const Row before = build_location_payload(file_with("extracted"), meta, true, geocoder_);
  EXPECT_EQ(before["display_name"], "Lyon France");
  EXPECT_TRUE(before["locality"].is_null());
  EXPECT_EQ(before["precision"], "nearest_settlement");

  // The place is returned beside the payload so that the caller can store it; the payload already
  // shows the new names.
  const auto [p, place] = resolve_and_payload(file_with("extracted"), meta, geocoder_);
  ASSERT_TRUE(place);
  EXPECT_EQ((*place)["locality"], "Lyon");
  EXPECT_EQ(p["state"], "resolved");
  EXPECT_EQ(p["display_name"], "Lyon, Auvergne-Rhône-Alpes, France");
  EXPECT_EQ(p["locality"], "Lyon");
  EXPECT_EQ(p["region"], "Auvergne-Rhône-Alpes");
  EXPECT_EQ(p["country"], "France");
  EXPECT_EQ(p["country_code"], "FR");
  EXPECT_EQ(p["search_text"], "Lyon France");  // the caller fills it after storing
}

// The lookup has to update the state, the resolved flag and the message together; a message left
// over from "unresolved" would contradict the new state.
TEST_F(LocationPayloadTest, UnresolvedPayloadGetsAPlace) {
  const auto [p, place] =
      resolve_and_payload(file_with("extracted"), meta_at(45.75, 4.85), geocoder_);
  ASSERT_TRUE(place);
  EXPECT_EQ(p["state"], "resolved");
  EXPECT_EQ(p["resolved"], true);
  EXPECT_TRUE(p["message"].is_null());
  EXPECT_EQ(p["precision"], "nearest_settlement");
  EXPECT_EQ(p["display_name"], (*place)["display_name"]);
}

// This place has a display name and so is accepted when parsed, but its null locality still leads
// to a fresh lookup, whose answer replaces the stored names.
TEST_F(LocationPayloadTest, StoredPlaceWithoutLocalityIsResolvedAgain) {
  Row meta = meta_at(45.75, 4.85);
  meta["location_place"] = R"({"locality": null, "region": "Rhône", "display_name": "Rhône"})";
  const auto [p, place] = resolve_and_payload(file_with("extracted"), meta, geocoder_);
  ASSERT_TRUE(place);
  EXPECT_EQ(p["locality"], "Lyon");
}

// The three calls cover the three reasons for not looking up: a locality is already there, the
// geocoder is unavailable, or there are no coordinates. Each returns an empty place, meaning that
// there is nothing new to store.
TEST_F(LocationPayloadTest, NothingIsTriedWhenNotNeededOrNotPossible) {
  Row with_place = meta_at(39.8, -89.64);
  with_place["location_place"] = kStoredPlace;
  const auto [resolved, none] = resolve_and_payload(file_with("extracted"), with_place, geocoder_);
  EXPECT_FALSE(none);
  // geocoder_ knows only Lyon, so a needless lookup would have replaced this name.
  EXPECT_EQ(resolved["locality"], "Springfield");

  const auto [unavailable, nothing] =
      resolve_and_payload(file_with("extracted"), meta_at(45.75, 4.85), missing_);
  EXPECT_FALSE(nothing);
  EXPECT_EQ(unavailable["state"], "lookup_unavailable");

  const auto [no_gps, nothing2] = resolve_and_payload(file_with("hashed"), std::nullopt, geocoder_);
  EXPECT_FALSE(nothing2);
  EXPECT_EQ(no_gps["state"], "not_indexed");
  // Zero queries show that the lookup was not attempted at all, as opposed to attempted without an
  // answer.
  EXPECT_EQ(geocoder_.query_count(), 0u);
  EXPECT_EQ(missing_.query_count(), 0u);
}

// The empty gazetteer file exists, so a lookup is tried and finds nothing. The payload then stays
// "unresolved" and does not turn into "lookup_unavailable".
TEST_F(LocationPayloadTest, GeocoderWithoutAnswerLeavesThePayload) {
  write_gazetteer_file(dir_ / "empty.bin", Gazetteer{});
  Geocoder empty(dir_ / "empty.bin");
  const auto [p, place] = resolve_and_payload(file_with("extracted"), meta_at(45.75, 4.85), empty);
  EXPECT_FALSE(place);
  EXPECT_EQ(p["state"], "unresolved");
}

// Text that is not JSON gives an empty result rather than an exception. Valid JSON is refused as
// well unless it is an object whose display_name is a non-empty string, so "[1, 2]", a quoted
// string and a display_name of 5 all fail.
TEST(ParseLocationPlaceTest, AcceptsOnlyObjectsWithADisplayName) {
  // Each pair holds the raw column value and whether it should be accepted. Json(42) stands for a
  // column that is not text at all.
  const std::pair<Json, bool> cases[] = {
      {nullptr, false},
      {"", false},
      {"not json", false},
      {"[1, 2]", false},
      {"\"Paris\"", false},
      {"{}", false},
      {R"({"display_name": ""})", false},
      {R"({"display_name": 5})", false},
      {Json(42), false},
      {R"({"display_name": "Paris, France", "locality": "Paris"})", true},
  };
  for (const auto& [raw, ok] : cases) {
    SCOPED_TRACE(raw.dump());
    const auto place = parse_location_place(raw);
    EXPECT_EQ(place.has_value(), ok);
    if (place) {
      EXPECT_EQ((*place)["locality"], "Paris");
    }
  }
}

}  // namespace
}  // namespace lumatrove::location
