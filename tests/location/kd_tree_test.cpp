// Tests of the nearest-settlement k-d tree against an exhaustive search.
#include "lumatrove/location/kd_tree.h"

#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lumatrove::location {
namespace {

// Great-circle angle between two positions, by the haversine formula.
double angle(double lat1, double lon1, double lat2, double lon2) {
  constexpr double rad = std::numbers::pi / 180.0;
  const double dlat = (lat2 - lat1) * rad, dlon = (lon2 - lon1) * rad;
  const double a = std::pow(std::sin(dlat / 2), 2) +
                   std::cos(lat1 * rad) * std::cos(lat2 * rad) * std::pow(std::sin(dlon / 2), 2);
  return 2 * std::asin(std::sqrt(a));
}

GazetteerEntry at(double lat, double lon, std::string name = "") {
  GazetteerEntry e;
  e.name = std::move(name);
  e.lat = lat;
  e.lon = lon;
  return e;
}

TEST(SettlementTreeTest, AgreesWithExhaustiveSearchEverywhere) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> lat(-90.0, 90.0), lon(-180.0, 180.0);
  std::vector<GazetteerEntry> entries;
  for (int i = 0; i < 2000; ++i) entries.push_back(at(lat(rng), lon(rng)));
  const SettlementTree tree(entries);
  ASSERT_EQ(tree.size(), entries.size());
  for (int q = 0; q < 500; ++q) {
    const double qlat = lat(rng), qlon = lon(rng);
    double best = 10.0;
    for (const auto& e : entries) best = std::min(best, angle(qlat, qlon, e.lat, e.lon));
    const GazetteerEntry* hit = tree.nearest(qlat, qlon);
    ASSERT_NE(hit, nullptr);
    EXPECT_NEAR(angle(qlat, qlon, hit->lat, hit->lon), best, 1e-9) << qlat << ", " << qlon;
  }
}

TEST(SettlementTreeTest, WrapsTheMeridianAndThePoles) {
  const SettlementTree tree({at(0.0, 179.5, "east"), at(0.0, 170.0, "far"), at(89.0, 0.0, "top"),
                             at(80.0, 90.0, "side")});
  EXPECT_EQ(tree.nearest(0.0, -179.8)->name, "east");
  // Near the pole longitude means little: 89N 0E is nearer to 89.9N 180E than 80N 90E is.
  EXPECT_EQ(tree.nearest(89.9, 180.0)->name, "top");
}

TEST(SettlementTreeTest, TiesGoToTheFirstListedAndEmptyFindsNothing) {
  const SettlementTree tree({at(1.0, 1.0, "first"), at(5.0, 5.0, "other"), at(1.0, 1.0, "second")});
  EXPECT_EQ(tree.nearest(1.0, 1.0)->name, "first");
  EXPECT_EQ(SettlementTree({}).nearest(0.0, 0.0), nullptr);
}

// The tree a gazetteer file holds, searched where it lies, answers as the tree built from the
// file's entries, ties included; so does a file from before the stored tree, whose tree is built
// from its points.
TEST(SettlementTreeTest, AFilesStoredTreeAnswersAsTheOneBuiltFromItsEntries) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> lat(-90.0, 90.0), lon(-180.0, 180.0);
  Gazetteer g;
  for (int i = 0; i < 2000; ++i) {
    g.entries.push_back(at(lat(rng), lon(rng), "p" + std::to_string(i)));
    if (i % 100 == 0) g.entries.push_back(at(g.entries.back().lat, g.entries.back().lon, "twin"));
  }
  const std::string bytes = encode_gazetteer(g);
  // The same file as the format's first version wrote it: no tree after the points.
  std::string first = bytes.substr(0, bytes.size() - 32 * g.entries.size());
  first[8] = 1;
  for (int i = 28; i < 32; ++i) first[static_cast<std::size_t>(i)] = 0;
  const GazetteerView stored(bytes), built(first);
  ASSERT_TRUE(stored.has_tree());
  ASSERT_FALSE(built.has_tree());
  const SettlementTree reference(g.entries);
  const SettlementTree in_file(stored), from_points(built);
  ASSERT_EQ(in_file.size(), g.entries.size());
  for (int q = 0; q < 500; ++q) {
    const double qlat = lat(rng), qlon = lon(rng);
    const auto expected = reference.nearest_index(qlat, qlon);
    EXPECT_EQ(in_file.nearest_index(qlat, qlon), expected) << qlat << ", " << qlon;
    EXPECT_EQ(from_points.nearest_index(qlat, qlon), expected) << qlat << ", " << qlon;
  }
  for (std::size_t i = 0; i < g.entries.size(); i += 100) {
    EXPECT_EQ(in_file.nearest_index(g.entries[i].lat, g.entries[i].lon),
              reference.nearest_index(g.entries[i].lat, g.entries[i].lon));
  }
}

}  // namespace
}  // namespace lumatrove::location
