// Tests of the gazetteer file's round trip, its validation, and the npm conversion.
#include "lumatrove/location/gazetteer_file.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "lumatrove/util/errors.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::location {
namespace {

using lumatrove::testing::TempDir;

// Tests the binary gazetteer format from writing to reading. A sample of four entries, with a
// repeated name, accented text and empty fields, goes through encode and decode or through a real
// file, and expect_same compares the outcome. The damage test spoils the encoded sample in one way
// at a time, at offsets worked out from the layout, and expects decoding to refuse it. The later
// tests hold the in-place view to the same results and build entries from npm JSON.
Gazetteer sample() {
  Gazetteer g;
  g.attribution = "GeoNames, CC BY 4.0";
  g.entries = {{"Springfield", 39.80172, -89.64371, "Illinois", "Sangamon County", "US"},
               {"Saint-Étienne", 45.43389, 4.39, "Auvergne-Rhône-Alpes", "Loire", "FR"},
               {"Nowhere", -0.5, 0.25, "", "", ""},
               {"Springfield", 37.21533, -93.29824, "Missouri", "Greene County", "US"}};
  return g;
}

// Coordinates are compared exactly, since the file stores them as 8-byte doubles and nothing may
// be lost to rounding. The size check is an ASSERT because the loop indexes both lists.
void expect_same(const Gazetteer& a, const Gazetteer& b) {
  EXPECT_EQ(a.attribution, b.attribution);
  ASSERT_EQ(a.entries.size(), b.entries.size());
  for (std::size_t i = 0; i < a.entries.size(); ++i) {
    SCOPED_TRACE(i);
    const auto &x = a.entries[i], &y = b.entries[i];
    EXPECT_EQ(x.name, y.name);
    EXPECT_EQ(x.lat, y.lat);
    EXPECT_EQ(x.lon, y.lon);
    EXPECT_EQ(x.admin1, y.admin1);
    EXPECT_EQ(x.admin2, y.admin2);
    EXPECT_EQ(x.country_code, y.country_code);
  }
}

TEST(GazetteerFileTest, WrittenFileReadsBackExactly) {
  TempDir dir;
  const auto path = dir / "g.bin";
  write_gazetteer_file(path, sample());
  expect_same(read_gazetteer_file(path), sample());
  expect_same(decode_gazetteer(encode_gazetteer(Gazetteer{})), Gazetteer{});
}

TEST(GazetteerFileTest, EncodeRejectsWhatTheFormatCannotHold) {
  Gazetteer g;
  // The country field holds two letters, so a third does not fit. The NaN below would fit into a
  // double but is refused as a coordinate.
  g.entries = {{"X", 1.0, 2.0, "", "", "USA"}};
  EXPECT_THROW(encode_gazetteer(g), ValueError);
  g.entries = {{"X", std::nan(""), 2.0, "", "", "US"}};
  EXPECT_THROW(encode_gazetteer(g), ValueError);
}

// Reads a little-endian value: bytes 4, 1, 0, 0 give 4 + 256 = 260. Each byte passes through
// unsigned char, because a negative char would spread ones into the higher bits. The four bytes
// from at must lie inside the string.
std::uint32_t get_u32(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t(static_cast<unsigned char>(b[at + i])) << (8 * i);
  return v;
}

// Sets the little-endian u32 at `at`.
void poke_u32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

TEST(GazetteerFileTest, DecodeRejectsDamagedFiles) {
  const std::string good = encode_gazetteer(sample());
  const std::size_t attribution = sample().attribution.size();
  // The header takes 32 bytes and the attribution follows it directly; the sample's 19 characters
  // put the offset table at byte 51.
  const std::size_t offsets_at = 32 + attribution;
  // Indices start at 0, so this count is also the first string index out of range, as used below.
  const std::uint32_t strings = static_cast<unsigned char>(good[16]);  // small table: one byte
  // The tree is the last section and the points come right before it, both with 32 bytes per
  // entry. With four entries the tree starts 128 bytes before the end and the points 256.
  const std::size_t tree_at = good.size() - 32 * sample().entries.size();
  const std::size_t points_at = tree_at - 32 * sample().entries.size();
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
  };
  // Header bytes 24 and 28 hold the point and tree node counts. A tree node keeps its settlement
  // index at byte 24 and its axis at byte 28. Index 4 is one past the last of the four entries.
  // The repeated case copies the second node's index over the first's, so one settlement occurs
  // twice and another is never reached.
  const Case cases[] = {
      {"truncated header", [](std::string& b) { b.resize(20); }},
      {"bad magic", [](std::string& b) { b[0] = 'X'; }},
      {"other version", [](std::string& b) { poke_u32(b, 8, 3); }},
      {"first version with a tree", [](std::string& b) { poke_u32(b, 8, 1); }},
      {"tree of fewer nodes", [](std::string& b) { poke_u32(b, 28, 1); }},
      {"tree node axis", [&](std::string& b) { b[tree_at + 28] = 3; }},
      {"tree node of a missing settlement",
       [&](std::string& b) { poke_u32(b, tree_at + 24, 4); }},
      {"tree node repeated",
       [&](std::string& b) { poke_u32(b, tree_at + 24, get_u32(b, tree_at + 32 + 24)); }},
      {"one byte short", [](std::string& b) { b.pop_back(); }},
      {"trailing byte", [](std::string& b) { b.push_back('\0'); }},
      {"point count too large", [](std::string& b) { poke_u32(b, 24, 0xFFFFFFFF); }},
      {"offset past the blob", [&](std::string& b) { poke_u32(b, offsets_at + 4, 0xFFFFFF); }},
      {"string index out of range", [&](std::string& b) { poke_u32(b, points_at + 16, strings); }},
      {"bad country code", [&](std::string& b) { b[points_at + 28] = '1'; }},
      {"non-finite latitude",
       [&](std::string& b) {
         // The latitude is the first 8 bytes of a point, so this spoils the first entry.
         const double nan = std::nan("");
         std::memcpy(&b[points_at], &nan, 8);
       }},
  };
  // The undamaged bytes must decode, or the refusals below would prove nothing about the damage.
  ASSERT_NO_THROW(decode_gazetteer(good));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case keeps the damages from adding up.
    std::string bytes = good;
    c.damage(bytes);
    EXPECT_THROW(decode_gazetteer(bytes), ValueError);
  }
}

TEST(GazetteerFileTest, MissingFileIsFileNotFound) {
  TempDir dir;
  EXPECT_THROW(read_gazetteer_file(dir / "absent.bin"), FileNotFoundError);
  EXPECT_THROW(GazetteerView::open(dir / "absent.bin"), FileNotFoundError);
  EXPECT_THROW(GazetteerView::open(dir.path()), FileNotFoundError) << "a folder";
}

// The file read in place gives what decoding its bytes gives, and refuses what decoding refuses.
TEST(GazetteerFileTest, AMappedFileReadsAsItsDecodedBytes) {
  TempDir dir;
  const auto path = dir / "g.bin";
  write_gazetteer_file(path, sample());
  const auto view = GazetteerView::open(path);
  Gazetteer read;
  read.attribution = view->attribution();
  for (std::size_t i = 0; i < view->size(); ++i) {
    // The fields are copied into owned strings, and the view is not read again once the loop below
    // rewrites its file.
    read.entries.push_back({std::string(view->name(i)), view->lat(i), view->lon(i),
                            std::string(view->admin1(i)), std::string(view->admin2(i)),
                            std::string(view->country_code(i))});
  }
  expect_same(read, sample());
  // The second input holds the whole 32-byte header but only 8 bytes of the attribution, so the
  // header reads in full and the rest is cut off.
  for (const std::string& bytes : {std::string(), encode_gazetteer(sample()).substr(0, 40)}) {
    {
      std::FILE* out = std::fopen(path.c_str(), "wb");
      ASSERT_NE(out, nullptr);
      std::fwrite(bytes.data(), 1, bytes.size(), out);
      // Closing writes out the buffered bytes; without it the open below could see a shorter file.
      std::fclose(out);
    }
    EXPECT_THROW(GazetteerView::open(path), ValueError) << bytes.size() << " bytes";
  }
}

TEST(GazetteerFileTest, NpmPackageIsConvertedWithDivisionNames) {
  // Four of the seven records are kept. Coordinates may be text or numbers, but Broken has a
  // latitude that is no number, Beyond has one past 90 and Nameless has none.
  const std::string cities = R"([
    {"name":"Springfield","lat":"39.80172","lng":"-89.64371","country":"US","admin1":"IL","admin2":"167"},
    {"name":"Vila","lat":"42.53176","lng":"1.56654","country":"AD","admin1":"03","admin2":""},
    {"name":"Lost","lat":"12.5","lng":"-70","country":"AW","admin1":"99","admin2":"1"},
    {"name":"Numeric","lat":10.5,"lng":20,"country":"FR","admin1":"","admin2":""},
    {"name":"Broken","lat":"north","lng":"1","country":"FR","admin1":"","admin2":""},
    {"name":"Beyond","lat":"91","lng":"1","country":"FR","admin1":"","admin2":""},
    {"name":"Nameless","lng":"1","country":"FR"}
  ])";
  const std::string admin1 =
      R"([{"code":"US.IL","name":"Illinois"},{"code":"AD.03","name":"Encamp"}])";
  // A second-level division is looked up by country, first and second code joined with dots, so
  // US, IL and 167 become US.IL.167.
  const std::string admin2 = R"([{"code":"US.IL.167","name":"Sangamon County"}])";
  const auto entries = entries_from_npm(cities, admin1, admin2);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].name, "Springfield");
  EXPECT_DOUBLE_EQ(entries[0].lat, 39.80172);
  EXPECT_DOUBLE_EQ(entries[0].lon, -89.64371);
  EXPECT_EQ(entries[0].admin1, "Illinois");
  EXPECT_EQ(entries[0].admin2, "Sangamon County");
  EXPECT_EQ(entries[0].country_code, "US");
  EXPECT_EQ(entries[1].admin1, "Encamp");
  EXPECT_EQ(entries[1].admin2, "");
  EXPECT_EQ(entries[2].admin1, "");  // unknown codes give empty names
  EXPECT_EQ(entries[2].admin2, "");
  EXPECT_EQ(entries[3].lon, 20.0);

  // Malformed JSON and JSON that is not a list fail the whole conversion, whereas a single bad
  // record is only dropped.
  EXPECT_THROW(entries_from_npm("{", admin1, admin2), ValueError);
  EXPECT_THROW(entries_from_npm("{}", admin1, admin2), ValueError);
}

}  // namespace
}  // namespace lumatrove::location
