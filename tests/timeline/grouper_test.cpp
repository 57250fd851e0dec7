// Tests of timeline-event detection: date clusters, folder names, GPS clusters, saved searches,
// the merge and the order of the result.
#include "lumatrove/timeline/grouper.h"

#include <random>
#include <set>

#include <gtest/gtest.h>

#include "lumatrove/db/saved_searches.h"
#include "lumatrove/timeline/grouper_internal.h"
#include "lumatrove/util/text.h"
#include "tests/timeline/timeline_fixture.h"

namespace lumatrove::timeline {
namespace {

using testing::CatalogFixture;
using testing::dated_file;
using testing::FileSpec;
using testing::noon;

class Grouper : public ::testing::Test {
 protected:
  // Runs every kind of detection over the whole catalog. A test must therefore choose types,
  // folders and dates that set off only the signals it is about.
  std::vector<RawEvent> events() { return build_timeline_events(cat.conn()); }

  // A file with a GPS position and, optionally, its place text and place record.
  std::int64_t gps_file(double lat, double lon, std::int64_t time,
                        std::optional<std::string> place = std::nullopt,
                        std::optional<std::string> record = std::nullopt) {
    // The type is not an image type, so these files form no date cluster, and the folder name g
    // holds no date or event word. That leaves the GPS signal alone. The counter keeps the paths
    // distinct.
    const std::int64_t id =
        dated_file(cat, "/vol/g/f" + std::to_string(++n_) + ".bin", time, "application/x-gps");
    // The place keys are added only when given, so a file can lack them altogether instead of
    // holding an empty text.
    Json meta = {{"gps_lat", lat}, {"gps_lon", lon}};
    if (place) meta["gps_location"] = *place;
    if (record) meta["location_place"] = *record;
    cat.add_meta(id, meta);
    return id;
  }

  CatalogFixture cat;
  int n_ = 0;
};

TEST_F(Grouper, DateClustersSplitAtGapsOverThreeDays) {
  const auto a = dated_file(cat, "/vol/d/a.jpg", noon(2024, 6, 1));
  const auto b = dated_file(cat, "/vol/d/b.jpg", noon(2024, 6, 3));
  const auto c = dated_file(cat, "/vol/d/c.jpg", noon(2024, 6, 5));
  dated_file(cat, "/vol/d/d.jpg", noon(2024, 6, 20));
  // Not an image, and a removed image: neither counts.
  dated_file(cat, "/vol/d/e.pdf", noon(2024, 6, 4), "application/pdf");
  FileSpec removed;
  removed.path = "/vol/d/f.jpg";
  removed.mime_type = "image/jpeg";
  removed.modified_at = noon(2024, 6, 6);
  removed.status = "removed";
  cat.add_file(removed);

  const auto found = events();
  // The image of 20 June is split off by a gap of 15 days and is too small a cluster to become an
  // event by itself, so one event remains.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].title, "Jun 2024");
  EXPECT_EQ(found[0].confidence, "medium");
  EXPECT_EQ(found[0].source, "exif_date");
  EXPECT_EQ(found[0].start_date, "2024-06-01");
  // The removed image of 6 June is one day after the last one kept; had it counted, the cluster
  // would end on the 6th and hold four files.
  EXPECT_EQ(found[0].end_date, "2024-06-05");
  EXPECT_EQ(found[0].file_ids, (std::vector<std::int64_t>{a, b, c}));
  EXPECT_EQ(found[0].repository_id, cat.default_drive());
}

TEST_F(Grouper, DateClusterTitlesFollowTheirSpan) {
  struct Case {
    std::vector<std::int64_t> times;
    std::string title;
    std::string confidence;
  };
  // The title widens with the span: one day, one month, two months, then two years. Confidence
  // follows length: 20 December to 2 January is 13 days and stays medium, while 1 to 16 March is
  // 15 days and falls to low. Steps of exactly three days do not split a cluster.
  const std::vector<Case> cases = {
      {{noon(2024, 6, 15), noon(2024, 6, 15) + 60, noon(2024, 6, 15) + 120},
       "15 Jun 2024",
       "medium"},
      {{noon(2024, 6, 29), noon(2024, 7, 1), noon(2024, 7, 2)}, "Jun\u2013Jul 2024", "medium"},
      {{noon(2023, 12, 20), noon(2023, 12, 23), noon(2023, 12, 26), noon(2023, 12, 29),
        noon(2023, 12, 31), noon(2024, 1, 2)},
       "2023\u20132024",
       "medium"},
      // Three-day steps for a month: a chain longer than 14 days is a broad grouping.
      {{noon(2024, 3, 1), noon(2024, 3, 4), noon(2024, 3, 7), noon(2024, 3, 10), noon(2024, 3, 13),
        noon(2024, 3, 16)},
       "Mar 2024",
       "low"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // A new catalog for each case, because images left from another case would form events of
    // their own or join this one.
    CatalogFixture fresh;
    for (std::size_t i = 0; i < c.times.size(); ++i) {
      dated_file(fresh, "/vol/d/" + std::to_string(i) + ".jpg", c.times[i]);
    }
    const auto found = build_timeline_events(fresh.conn());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].title, c.title);
    EXPECT_EQ(found[0].confidence, c.confidence);
  }
}

TEST_F(Grouper, FolderNamesGiveTitlesFromTheirDateAndWords) {
  struct Case {
    std::string folder;
    bool event;
    std::string title;
  };
  // An event word must stand alone, so "tripod" does not count as "trip". Zero month and day parts
  // are dropped, leaving "2024". Each run of letters is capitalised by itself, which gives "3Rd"
  // and "O'Brien", and the rest is lowered beyond ASCII too, as in "Noël".
  const std::vector<Case> cases = {
      {"trip_2024-06-15_paris", true, "15 Jun 2024 \u2014 Trip Paris"},
      {"2024-06", true, "Jun 2024"},
      {"xmas-with-family", true, "Xmas With Family"},
      {"20240615", true, "15 Jun 2024"},
      {"IMG_20240615", true, "15 Jun 2024 \u2014 Img"},
      {"2024_00_00", true, "2024"},
      {"trip_2024", true, "Trip 2024"},
      {"Summer Holiday 3rd o'brien", true, "Summer Holiday 3Rd O'Brien"},
      {"No\u00cbl chez mamie", true, "No\u00ebl Chez Mamie"},
      {"tripod", false, ""},
      {"classes", false, ""},
      {"misc", false, ""},
      // Months outside 1..12 have no name: the folder keeps its own title.
      {"2023_2024", true, "2023 2024"},
      {"20241399", true, "20241399"},
      {"0000-06-01 trip", true, "0000 06 01 Trip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    const detail::FolderSignal signal = detail::folder_signal(c.folder);
    // Either a date or an event word is enough to make a folder an event. The title is compared
    // only then, since it has no use otherwise.
    EXPECT_EQ(signal.date_pattern || signal.keyword, c.event);
    if (c.event) EXPECT_EQ(signal.title, c.title);
  }
}

TEST_F(Grouper, EquallyNamedFoldersPoolAndSmallOrPlainFoldersMakeNothing) {
  // Folders are pooled by their last name alone: two files under /vol/a/Trip and two under
  // /vol/b/x/Trip reach the minimum together, which neither would alone. PDFs are used so that no
  // date cluster forms beside the folder event.
  std::vector<std::int64_t> trip;
  trip.push_back(dated_file(cat, "/vol/a/Trip/1.pdf", noon(2024, 6, 1), "application/pdf"));
  trip.push_back(dated_file(cat, "/vol/a/Trip/2.pdf", noon(2024, 6, 2), "application/pdf"));
  dated_file(cat, "/vol/b/misc/1.pdf", noon(2024, 6, 2), "application/pdf");
  dated_file(cat, "/vol/b/misc/2.pdf", noon(2024, 6, 2), "application/pdf");
  dated_file(cat, "/vol/b/misc/3.pdf", noon(2024, 6, 2), "application/pdf");
  trip.push_back(dated_file(cat, "/vol/b/x/Trip/3.pdf", noon(2024, 6, 3), "application/pdf"));
  trip.push_back(dated_file(cat, "/vol/b/x/Trip/4.pdf", 0, "application/pdf"));
  // Two files only, and a name with a month that has none: the detection goes on past it.
  dated_file(cat, "/vol/c/hike/1.pdf", noon(2024, 6, 2), "application/pdf");
  dated_file(cat, "/vol/c/hike/2.pdf", noon(2024, 6, 2), "application/pdf");
  std::vector<std::int64_t> odd;
  for (int i = 0; i < 3; ++i) {
    odd.push_back(dated_file(cat, "/vol/c/2024-13-01/" + std::to_string(i) + ".pdf",
                             noon(2025, 1, 1), "application/pdf"));
  }
  // Files without a folder are skipped.
  for (int i = 0; i < 3; ++i) dated_file(cat, "trip" + std::to_string(i), 1, "application/pdf");

  const auto found = events();
  // Events are ordered by start date, so the one of June 2024 comes before the one of January
  // 2025.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].title, "Trip");
  // The file with time zero still belongs to the event; only the start and end dates leave it out.
  EXPECT_EQ(found[0].file_ids, trip);
  EXPECT_EQ(found[0].start_date, "2024-06-01");  // the zero time does not count
  EXPECT_EQ(found[0].end_date, "2024-06-03");
  EXPECT_EQ(found[0].confidence, "medium");
  EXPECT_EQ(found[1].title, "2024 13 01");
  EXPECT_EQ(found[1].file_ids, odd);
}

TEST_F(Grouper, FolderWithDateAndWordIsHighAndUndatedFolderIsLowAndLast) {
  for (int i = 0; i < 3; ++i) {
    // Added first and without usable times, so its place at the end of the result comes from
    // sorting undated events last and not from the order of insertion.
    dated_file(cat, "/vol/u/wedding/" + std::to_string(i) + ".pdf", 0, "application/pdf");
  }
  for (int i = 0; i < 3; ++i) {
    dated_file(cat, "/vol/t/trip_2024-06-01/" + std::to_string(i) + ".pdf", noon(2024, 6, 1 + i),
               "application/pdf");
  }
  const auto found = events();
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].title, "01 Jun 2024 \u2014 Trip");
  // The name gives two signals, a date and an event word, and the files span two days, within the
  // three-day limit for high.
  EXPECT_EQ(found[0].confidence, "high");
  EXPECT_EQ(found[1].title, "Wedding");
  // No file has a usable time, so there is no start date, and without a span the confidence is low
  // however well the name fits.
  EXPECT_FALSE(found[1].start_date);
  EXPECT_EQ(found[1].confidence, "low");
}

TEST_F(Grouper, GpsClustersAreBoxesCloseInTime) {
  const std::int64_t t = noon(2024, 5, 1);
  // Only this file carries a place; the title "New York 2024" shows that one member with a place
  // is enough to name the whole cluster.
  const auto a = gps_file(40.70, -74.00, t, "New York, NY, USA", R"({"locality": "New York"})");
  const auto b = gps_file(40.70, -74.00, t + 3600);
  // The centre moves as files join: after this one it lies near 40.713. The file at 40.78 is then
  // about 0.067 away and is refused, although it is only 0.04 from this newest member.
  const auto north = gps_file(40.74, -74.00, t + 7200);  // 0.04 degrees: same cluster
  gps_file(40.78, -74.00, t + 7300);                     // over 0.05 from the centroid: a new one
  gps_file(40.71, -74.00, t + 20 * 86400);               // 20 days later: a new one
  const auto found = events();
  // The two files left outside form clusters of one, which are too small to become events.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].file_ids, (std::vector<std::int64_t>{a, b, north}));
  EXPECT_EQ(found[0].source, "gps_cluster");
  EXPECT_EQ(found[0].title, "New York 2024");
  EXPECT_EQ(found[0].confidence, "high");
}

TEST_F(Grouper, GpsTitlesComeFromThePlaceRecordThenTheFirstWordThenThePosition) {
  struct Case {
    std::optional<std::string> place;
    std::optional<std::string> record;
    std::string title;
  };
  // The record wins over the text when both are present. Without it the text is cut at the first
  // space, which keeps the comma in "Paris,". With neither, the position is rounded to two
  // decimals and no year is added.
  const std::vector<Case> cases = {
      {"New York, NY, USA", R"({"locality": "New York"})", "New York 2024"},
      {"Paris, France", std::nullopt, "Paris, 2024"},
      {std::nullopt, std::nullopt, "Location (48.86, 2.35)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    CatalogFixture fresh;
    // Three files are the least that make an event, and a second between them keeps them in one
    // cluster.
    for (int i = 0; i < 3; ++i) {
      const std::int64_t id = dated_file(fresh, "/vol/g/" + std::to_string(i) + ".bin",
                                         noon(2024, 5, 1) + i, "application/x-gps");
      Json meta = {{"gps_lat", 48.8566}, {"gps_lon", 2.3522}};
      if (c.place) meta["gps_location"] = *c.place;
      if (c.record) meta["location_place"] = *c.record;
      fresh.add_meta(id, meta);
    }
    const auto found = build_timeline_events(fresh.conn());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].title, c.title);
  }
}

TEST_F(Grouper, SavedSearchesBecomeEventsUnlessTheirQueryFindsNothingUsable) {
  std::vector<std::int64_t> hits;
  for (int i = 0; i < 3; ++i) {
    hits.push_back(dated_file(cat, "/vol/s/" + std::to_string(i) + ".pdf", noon(2024, 2, 1 + i),
                              "application/pdf"));
    // The saved query is run against the full-text index, so the files need indexed text and not
    // only a catalog row.
    cat.add_fts(hits.back(), std::string("kayak notes"));
  }
  db::create_saved_search(cat.conn(), "Kayaking", "\"kayak\"");
  // Holds nothing but query punctuation, so no word is left to search for. The next one is an
  // unfinished expression that the full-text index rejects. Neither may stop the detection or
  // produce an event.
  db::create_saved_search(cat.conn(), "Punctuation", "\"'*()[]{}");
  db::create_saved_search(cat.conn(), "Rejected", "kayak AND");
  const auto found = events();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].title, "Kayaking");
  EXPECT_EQ(found[0].source, "collection");
  EXPECT_EQ(found[0].file_ids, hits);
  EXPECT_EQ(found[0].confidence, "medium");

  // A catalog without this table must yield no saved-search events instead of an error. The files
  // give no other signal, so the result is empty.
  cat.conn().execute_script("DROP TABLE saved_searches");
  EXPECT_TRUE(events().empty());
}

TEST_F(Grouper, OverlappingCandidatesMergeKeepingTheFirstDatesAndTheStrongerTitle) {
  // Three images a day apart in a dated trip folder, with a fourth file a day before them.
  const auto pdf =
      dated_file(cat, "/vol/m/trip_2024-06-01/0.pdf", noon(2024, 5, 31), "application/pdf");
  std::vector<std::int64_t> images;
  for (int i = 0; i < 3; ++i) {
    images.push_back(dated_file(cat, "/vol/m/trip_2024-06-01/" + std::to_string(i + 1) + ".jpg",
                                noon(2024, 6, 1 + i)));
  }
  auto found = events();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].source, "exif_date,folder_name");
  // The merged event keeps the dates of the date cluster, the first candidate, although the PDF it
  // gains from the folder is from 31 May. The dates can therefore be narrower than the files
  // listed.
  EXPECT_EQ(found[0].start_date, "2024-06-01");
  EXPECT_EQ(found[0].end_date, "2024-06-03");
  EXPECT_EQ(found[0].title, "01 Jun 2024 \u2014 Trip");  // the folder's high beats medium
  EXPECT_EQ(found[0].confidence, "high");
  EXPECT_EQ(found[0].file_ids, (std::vector<std::int64_t>{pdf, images[0], images[1], images[2]}));

  // On a tie the first candidate's title stays.
  cat.conn().execute("UPDATE files SET path = replace(path, 'trip_2024-06-01', 'trip')");
  cat.conn().commit();
  found = events();
  ASSERT_EQ(found.size(), 1u);
  // Without its date the folder name gives one signal and medium confidence, the same as the date
  // cluster. A title is replaced only by a strictly stronger one, so the cluster's "Jun 2024"
  // remains.
  EXPECT_EQ(found[0].title, "Jun 2024");
  EXPECT_EQ(found[0].confidence, "medium");
}

TEST_F(Grouper, MergeComparesWithTheStartingCandidateOnly) {
  auto c = [](std::string source, std::string confidence, std::vector<std::int64_t> files) {
    // The source doubles as the title, so the merged title tells which candidate it was taken
    // from.
    return testing::raw_event(source, std::nullopt, source, confidence, std::move(files));
  };
  const std::vector<RawEvent> merged = detail::merge_candidates({
      c("a", "low", {1, 2}), c("b", "medium", {2, 3, 4, 5}),  // shares 1 of the smaller 2: absorbed
      c("c", "high", {4, 5, 6}),                              // shares nothing with a's own files
      c("d", "low", {}), c("e", "low", {6, 7, 8, 9, 10, 11}),  // 1 of c's 3: not enough
  });
  ASSERT_EQ(merged.size(), 4u);
  // a absorbs b because 1 shared file of the smaller 2 is exactly the one half required. b is the
  // stronger and gives the title. c shares 4 and 5 with b but is compared with a's own {1, 2}, so
  // files gained by merging do not draw in further candidates.
  EXPECT_EQ(merged[0].source, "a,b");
  EXPECT_EQ(merged[0].title, "b");
  EXPECT_EQ(merged[0].file_ids, (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(merged[1].source, "c");
  EXPECT_EQ(merged[2].source, "d");
  EXPECT_EQ(merged[3].source, "e");
}

// The walk over every pair, as the merge is defined.
std::vector<RawEvent> pairwise_merge(const std::vector<RawEvent>& candidates) {
  // Any level other than high or medium ranks lowest.
  auto rank = [](const std::string& c) { return c == "high" ? 3 : c == "medium" ? 2 : 1; };
  std::vector<std::set<std::int64_t>> sets;
  for (const auto& c : candidates) sets.emplace_back(c.file_ids.begin(), c.file_ids.end());
  std::vector<bool> absorbed(candidates.size(), false);
  std::vector<RawEvent> out;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (absorbed[i]) continue;
    RawEvent merged = candidates[i];
    std::set<std::string> sources = {merged.source};
    // files grows with each merge, while the overlap below is measured on sets[i], which stays as
    // it was. Using the grown set there would let merges chain.
    std::set<std::int64_t> files = sets[i];
    for (std::size_t j = i + 1; j < candidates.size(); ++j) {
      // Skipping empty sets also keeps the division below from having a zero divisor. A candidate
      // without files thus neither absorbs nor is absorbed.
      if (absorbed[j] || sets[i].empty() || sets[j].empty()) continue;
      std::size_t shared = 0;
      for (const auto f : sets[i]) shared += sets[j].count(f);
      // The overlap is measured against the smaller set, so a small event lying wholly inside a
      // large one gives 1.0 and is merged.
      if (static_cast<double>(shared) / std::min(sets[i].size(), sets[j].size()) < 0.5) continue;
      absorbed[j] = true;
      files.insert(sets[j].begin(), sets[j].end());
      sources.insert(candidates[j].source);
      // Strictly greater, so on a tie the earlier title and confidence stay. Later candidates are
      // compared with the level reached so far.
      if (rank(candidates[j].confidence) > rank(merged.confidence)) {
        merged.confidence = candidates[j].confidence;
        merged.title = candidates[j].title;
      }
    }
    // The set removes repeated sources and sorts them, so the joined text does not depend on the
    // order of merging. File ids come out ascending and distinct in the same way.
    merged.source = util::join(std::vector<std::string>(sources.begin(), sources.end()), ",");
    merged.file_ids.assign(files.begin(), files.end());
    out.push_back(std::move(merged));
  }
  return out;
}

TEST_F(Grouper, IndexedMergeMatchesThePairwiseWalk) {
  // A fixed seed repeats the same rounds in each run. Taking remainders instead of using a
  // standard distribution keeps the numbers equal across libraries, since only the generator's
  // output is laid down by the C++ standard.
  std::mt19937 random(7);
  const std::vector<std::string> sources = {"exif_date", "folder_name", "gps_cluster",
                                            "collection"};
  const std::vector<std::string> levels = {"high", "medium", "low"};
  for (int round = 0; round < 20; ++round) {
    std::vector<RawEvent> candidates;
    for (int i = 0; i < 60; ++i) {
      std::vector<std::int64_t> files;
      // Each list draws up to 11 ids from a window of 15 that starts between 0 and 199, so that
      // among 60 candidates some overlap heavily, some slightly and some not at all. Repeated ids
      // and empty lists occur as well.
      const int base = static_cast<int>(random() % 200);
      const int size = static_cast<int>(random() % 12);
      for (int k = 0; k < size; ++k) files.push_back(base + static_cast<int>(random() % 15));
      // Titles are unique within a round, so comparing them shows which candidate won each merge.
      candidates.push_back(testing::raw_event("t" + std::to_string(i), std::nullopt,
                                              sources[random() % 4], levels[random() % 3], files));
    }
    const auto expected = pairwise_merge(candidates);
    const auto actual = detail::merge_candidates(candidates);
    // Must stop the test on a difference, because the loop below indexes both lists by the same
    // position.
    ASSERT_EQ(actual.size(), expected.size()) << "round " << round;
    for (std::size_t i = 0; i < actual.size(); ++i) {
      EXPECT_EQ(actual[i].title, expected[i].title);
      EXPECT_EQ(actual[i].source, expected[i].source);
      EXPECT_EQ(actual[i].confidence, expected[i].confidence);
      EXPECT_EQ(actual[i].file_ids, expected[i].file_ids);
    }
  }
}

TEST_F(Grouper, ConfidenceFollowsSpanAndAgreement) {
  struct Case {
    std::optional<std::int64_t> span;
    int signals;
    std::string expected;
  };
  // The limits are inclusive: 259200 seconds is three days and 1209600 is fourteen. High needs two
  // signals within three days, medium at least one within fourteen; one second more drops a level.
  // A missing span or no signal gives low.
  const std::vector<Case> cases = {
      {0, 2, "high"},         {259200, 2, "high"}, {259200, 1, "medium"},    {259201, 2, "medium"},
      {1209600, 1, "medium"}, {1209601, 2, "low"}, {std::nullopt, 2, "low"}, {1209600, 0, "low"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::timeline_confidence(c.span, c.signals), c.expected)
        << c.span.value_or(-1) << " " << c.signals;
  }
}

}  // namespace
}  // namespace lumatrove::timeline
