/*
 * Runs the face store against a database file in a temporary directory, opened anew for each test.
 * Clusters are created first and faces are added to them by cluster id; the tests then read the
 * result back through the list, the detail, name resolution, the file filters and the centroids,
 * or by plain SQL where the stored form matters. Ids and "Unknown #n" numbers start at 1 in each
 * test, so expected values depend on the order in which clusters are created. Most helpers pass
 * only what a test cares about and leave the rest absent.
 */
#include "lumatrove/people/face_store.h"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lumatrove/models/embedding.h"
#include "lumatrove/util/json.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::people {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::TempDir;

// 2024-06-01 and 2025-03-01, UTC.
constexpr std::int64_t k2024 = 1717200000;
constexpr std::int64_t k2025 = 1740787200;

class FaceStoreFixture : public ::testing::Test {
 protected:
  // Declared before the connection, so it is destroyed after it and the directory outlives the
  // open database.
  TempDir dir;
  db::Connection conn = open_faces_db(dir / "faces.db");

  // The default model is "m", the one the centroid test asks for; an absent model has to be passed
  // explicitly.
  std::int64_t cluster(const std::optional<std::string>& name = std::nullopt,
                       const std::optional<std::string>& model = "m") {
    return create_cluster(conn, name, model);
  }
  // The path is derived from the file id, so file 7 gets "/p/7.jpg", and several expectations
  // rebuild it the same way. No descriptor is stored.
  std::int64_t face(std::int64_t cluster_id, std::int64_t file_id,
                    std::optional<std::int64_t> appeared_at = std::nullopt,
                    std::optional<std::int64_t> drive_id = std::nullopt,
                    bool representative = false) {
    return add_face_instance(conn, {.cluster_id = cluster_id,
                                    .file_id = file_id,
                                    .file_path = "/p/" + std::to_string(file_id) + ".jpg",
                                    .drive_id = drive_id,
                                    .appeared_at = appeared_at,
                                    .representative = representative});
  }
  // All these faces share file 1, as centroids depend on the descriptors and not on the files.
  std::int64_t face_with(std::int64_t cluster_id, const models::EmbeddingBlob& blob) {
    return add_face_instance(conn, {.cluster_id = cluster_id, .file_id = 1, .embedding = blob});
  }
  std::vector<std::string> names(const std::vector<ClusterSummary>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.display_name);
    return out;
  }
};

// The number counts named clusters as well: Ann, created second, takes 2. It is fixed at creation,
// which is why clearing the name of the first cluster brings back "Unknown #1".
TEST_F(FaceStoreFixture, ClustersAreNumberedInOrderAndNamedTrimmedOrUnnamed) {
  const auto first = cluster();
  const auto second = cluster("  Ann  ");
  EXPECT_EQ(get_cluster_row(conn, first)->unknown_seq, 1);
  EXPECT_EQ(get_cluster_row(conn, second)->unknown_seq, 2);
  EXPECT_EQ(get_cluster_row(conn, second)->name, "Ann");
  EXPECT_EQ(get_cluster_row(conn, second)->model_name, "m");
  EXPECT_EQ(list_clusters(conn, "alphabetical").front().display_name, "Ann");

  EXPECT_TRUE(assign_name(conn, first, " Grandma "));
  EXPECT_EQ(get_cluster_row(conn, first)->name, "Grandma");
  // Spaces, empty text and no value all clear the name and store null, and clearing an already
  // unnamed cluster still returns true. False means that no cluster has that id.
  for (const std::optional<std::string>& blank :
       {std::optional<std::string>("   "), std::optional<std::string>(""),
        std::optional<std::string>()}) {
    EXPECT_TRUE(assign_name(conn, first, blank));
    const auto row = get_cluster_row(conn, first);
    EXPECT_EQ(row->name, std::nullopt);
    EXPECT_EQ(display_name_for(row->name, row->unknown_seq), "Unknown #1");
  }
  EXPECT_FALSE(assign_name(conn, 999, "Nobody"));
  EXPECT_EQ(get_cluster_row(conn, 999), std::nullopt);
}

// The box is stored as text, its four numbers joined by commas, and the descriptor as the very
// bytes it was encoded to. A face without them stores nulls, not an empty box or an empty blob.
TEST_F(FaceStoreFixture, AFaceIsStoredWithItsBoxDescriptorAndMark) {
  const auto c = cluster();
  const models::EmbeddingBlob blob = models::encode_embedding(std::vector<float>{0.6f, 0.8f});
  const auto id = add_face_instance(conn, {.cluster_id = c,
                                           .file_id = 7,
                                           .file_path = "/p/7.jpg",
                                           .drive_id = 3,
                                           .appeared_at = k2024,
                                           .bbox = FaceBox{10, 20, 48, 60},
                                           .embedding = blob,
                                           .representative = true});
  const auto plain = face(c, 8);
  const auto row = *conn.query_one(
      "SELECT bbox, embedding, is_representative, drive_id, appeared_at FROM face_instances "
      "WHERE id = ?",
      {id});
  EXPECT_EQ(row["bbox"], "10,20,48,60");
  EXPECT_EQ(std::vector<std::uint8_t>(row["embedding"].get_binary()), blob);
  EXPECT_EQ(row["is_representative"], 1);
  EXPECT_EQ(row["drive_id"], 3);
  EXPECT_EQ(row["appeared_at"], k2024);
  const auto bare = *conn.query_one(
      "SELECT bbox, embedding, is_representative FROM face_instances WHERE id = ?", {plain});
  EXPECT_TRUE(bare["bbox"].is_null());
  EXPECT_TRUE(bare["embedding"].is_null());
  EXPECT_EQ(bare["is_representative"], 0);
}

// Three faces in two photos count as 2 images. The dates are added newest first to show that
// first_seen and last_seen are the smallest and largest, with the undated face ignored. A cluster
// without faces is still listed, with a count of 0 and nulls.
TEST_F(FaceStoreFixture, ListCountsDistinctFilesAndLeavesAnEmptyClusterBlank) {
  const auto ann = cluster("Ann");
  face(ann, 1, k2025);
  face(ann, 1, k2024);  // two faces of her in one photo
  face(ann, 2, std::nullopt);
  cluster();
  const auto list = list_clusters(conn);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].image_count, 2);
  EXPECT_EQ(list[0].first_seen, k2024);
  EXPECT_EQ(list[0].last_seen, k2025);
  EXPECT_EQ(list[1].to_json(),
            Row::parse(R"({"cluster_id": 2, "name": null, "display_name": "Unknown #2",
              "image_count": 0, "first_seen": null, "last_seen": null,
              "representative_file_id": null, "representative_file_path": null})"));
}

// The rules apply in the order of the test's name. The mark wins over any date: file 2 at 900
// beats file 1 at 100. A date wins over none, even for a higher file id. Among dated faces 200
// beats 500, and with equal dates file 6 beats file 9, although it was added later.
TEST_F(FaceStoreFixture, RepresentativeIsTheMarkedFaceThenTheEarliestDatedThenTheLowestFile) {
  struct Case {
    const char* label;
    std::function<void(std::int64_t)> lay_out;
    std::int64_t expected_file;
  };
  const std::vector<Case> cases = {
      {"marked beats earlier",
       [&](std::int64_t c) {
         face(c, 1, 100);
         face(c, 2, 900, std::nullopt, true);
       },
       2},
      {"dated beats undated",
       [&](std::int64_t c) {
         face(c, 1, std::nullopt);
         face(c, 5, 900);
       },
       5},
      {"earliest date",
       [&](std::int64_t c) {
         face(c, 3, 500);
         face(c, 4, 200);
       },
       4},
      {"lowest file on a tie",
       [&](std::int64_t c) {
         face(c, 9, 200);
         face(c, 6, 200);
       },
       6},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    // Clusters of earlier cases stay in the database, so each case gets its own cluster and looks
    // it up by id in the list.
    const auto c = cluster();
    tc.lay_out(c);
    const auto detail = get_cluster_detail(conn, c);
    EXPECT_EQ(detail->representative_file_id, tc.expected_file);
    EXPECT_EQ(detail->representative_file_path, "/p/" + std::to_string(tc.expected_file) + ".jpg");
    // The list and the detail must choose the same face, otherwise a person would show one picture
    // in the overview and another on their own page.
    for (const auto& s : list_clusters(conn)) {
      if (s.cluster_id == c) {
        EXPECT_EQ(s.representative_file_id, tc.expected_file);
      }
    }
  }
}

// Bob has three photos, alice, carol and Dave one each, and the last cluster none. Ties go by name
// without regard to case; a byte-wise order would put Dave before alice.
TEST_F(FaceStoreFixture, SortOrdersBreakTiesByCaseInsensitiveDisplayName) {
  const auto alice = cluster("alice");
  face(alice, 1, 500);
  const auto bob = cluster("Bob");
  face(bob, 2, 100);
  face(bob, 3, 200);
  face(bob, 4, 300);
  const auto carol = cluster("carol");
  face(carol, 5, std::nullopt);
  cluster();  // Unknown #4, no faces
  const auto dave = cluster("Dave");
  face(dave, 6, 100);

  // By last date alice has 500, Bob 300 and Dave 100. By first date Bob and Dave tie at 100, so
  // the name decides. Carol and the empty cluster have no dates and come last in both directions.
  // An unrecognised or empty sort gives the most_photos order.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"most_photos", {"Bob", "alice", "carol", "Dave", "Unknown #4"}},
      {"newest", {"alice", "Bob", "Dave", "carol", "Unknown #4"}},
      {"oldest", {"Bob", "Dave", "alice", "carol", "Unknown #4"}},
      {"alphabetical", {"alice", "Bob", "carol", "Dave", "Unknown #4"}},
      {"size", {"Bob", "alice", "carol", "Dave", "Unknown #4"}},
      {"", {"Bob", "alice", "carol", "Dave", "Unknown #4"}},
  };
  for (const auto& [sort, expected] : cases) {
    SCOPED_TRACE(sort);
    EXPECT_EQ(names(list_clusters(conn, sort)), expected);
  }
}

// Everything is counted from Ann's faces, but the results are per file: six faces in four files
// give an image count of 4.
TEST_F(FaceStoreFixture, DetailGathersFilesYearsRepositoriesAndCompany) {
  const auto ann = cluster("Ann");
  const auto bob = cluster();
  const auto cat = cluster("Cat");
  face(ann, 10, k2025, 2);
  face(ann, 10, k2024, 2);  // same photo twice: earliest date, one file
  face(ann, 11, k2024, 1);
  face(ann, 12, std::nullopt, 1);
  face(ann, 13, k2025, std::nullopt);
  // A second face of file 11, undated and with another path. The file stays one entry, keeps the
  // date of its first face and is listed with this path.
  add_face_instance(conn, {.cluster_id = ann, .file_id = 11, .file_path = "/z/later-path.jpg"});
  face(bob, 10);
  face(bob, 11);
  face(cat, 12);
  face(cat, 99);  // not one of Ann's files

  const auto detail = get_cluster_detail(conn, ann);
  ASSERT_TRUE(detail);
  const Row json = detail->to_json();
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("cluster_id", "name", "display_name", "image_count",
                                "representative_file_id", "representative_file_path", "files",
                                "timeline", "repositories", "co_occurring"));
  EXPECT_EQ(detail->image_count, 4);
  // Files come by their earliest date, then by file id, with undated ones last: 10 and 11 share
  // the 2024 date, 13 follows, and 12 has none.
  EXPECT_EQ(json["files"], Row::parse(R"([
      {"file_id": 10, "file_path": "/p/10.jpg", "appeared_at": 1717200000},
      {"file_id": 11, "file_path": "/z/later-path.jpg", "appeared_at": 1717200000},
      {"file_id": 13, "file_path": "/p/13.jpg", "appeared_at": 1740787200},
      {"file_id": 12, "file_path": "/p/12.jpg", "appeared_at": null}])"));
  // File 10 counts under both years because its two faces carry different dates. File 12 is
  // undated and appears in neither.
  EXPECT_EQ(json["timeline"], Row::parse(R"([{"year": "2024", "count": 2},
                                             {"year": "2025", "count": 2}])"));
  // Drive 2 counts 1 although file 10 has two faces on it. Drive 1 has files 11 and 12, and file
  // 13, without a drive, is left out.
  EXPECT_EQ(json["repositories"], Row::parse(R"([{"drive_id": 1, "count": 2},
                                                 {"drive_id": 2, "count": 1}])"));
  // Only shared files count: Bob appears in 10 and 11, Cat in 12, while her file 99 adds nothing.
  // The two faces of Ann in file 10 do not double Bob's count.
  EXPECT_EQ(json["co_occurring"],
            Row::parse(R"([{"cluster_id": 2, "display_name": "Unknown #2", "count": 2},
                           {"cluster_id": 3, "display_name": "Cat", "count": 1}])"));

  // The third argument limits the lists: two of Ann's four files here, and one of her two
  // companions in the next line.
  EXPECT_EQ(get_cluster_detail(conn, ann, 2)->files.size(), 2u);
  EXPECT_EQ(co_occurring_clusters(conn, ann, 1).size(), 1u);
  EXPECT_EQ(file_ids_for_cluster(conn, ann), (std::set<std::int64_t>{10, 11, 12, 13}));
  EXPECT_EQ(get_cluster_detail(conn, 999), std::nullopt);
}

// A term of the form "Unknown #n", in any case and with or without the space, is looked up by
// number alone. Other terms are compared with the names after trimming and case folding. A blank
// term resolves to nothing and does not match unnamed clusters.
TEST_F(FaceStoreFixture, PersonTermsResolveByNumberOrByNormalisedName) {
  const auto grandma = cluster("Grandma");
  const auto second = cluster();
  // Created third, so its number is 3: "Unknown #3" finds it, while its own name "Unknown #7" does
  // not.
  cluster("Unknown #7");  // a name that reads like a number it does not have
  const auto sam = cluster("Sam");
  // Names need not be unique. This one is stored as "sam" and equals "Sam" once case is folded, so
  // the lower id has to decide.
  cluster(" sam ");
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"Unknown #2", second},
      {"unknown#2", second},
      {"  UNKNOWN #2 ", second},
      {"Unknown #7", std::nullopt},  // number 7 belongs to no cluster: names are not tried
      {"Unknown #3", 3},
      {"  grandma ", grandma},
      {"GRANDMA", grandma},
      {"sam", sam},  // the first in id order
      {"unknown #", std::nullopt},
      {"nobody", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [term, expected] : cases) {
    SCOPED_TRACE(term);
    EXPECT_EQ(resolve_cluster_by_name(conn, term), expected);
  }
}

// Callers must tell two results apart: no value means that there is no filter, as when all names
// are blank, and an empty set means that nothing matches. A blank entry among others is skipped,
// but an unknown name empties the result. Files {1, 2} and {2, 3} intersect to {2}.
TEST_F(FaceStoreFixture, PersonsFilterIntersectsAndAnUnknownNameMatchesNothing) {
  const auto grandma = cluster("Grandma");
  const auto kid = cluster();
  face(grandma, 1);
  face(grandma, 2);
  face(kid, 2);
  face(kid, 3);
  using Ids = std::set<std::int64_t>;
  EXPECT_EQ(file_ids_for_persons(conn, {}), std::nullopt);
  EXPECT_EQ(file_ids_for_persons(conn, {"", "  "}), std::nullopt);
  EXPECT_EQ(file_ids_for_persons(conn, {"grandma"}), (Ids{1, 2}));
  EXPECT_EQ(file_ids_for_persons(conn, {"Grandma", " ", "Unknown #2"}), (Ids{2}));
  EXPECT_EQ(file_ids_for_persons(conn, {"Grandma", "nobody"}), Ids{});
  EXPECT_EQ(file_ids_for_person(conn, "nobody"), Ids{});
}

TEST_F(FaceStoreFixture, ScanRecordsArePerModelReplacedAndLeftUncommitted) {
  record_scan(conn, 1, "m", 2);
  // record_scan opens a transaction and leaves it open, so the caller can commit the record
  // together with other writes. Without a commit the record is lost, as the rollback shows.
  EXPECT_TRUE(conn.in_transaction());
  conn.rollback();
  EXPECT_THAT(scanned_file_ids(conn, "m"), IsEmpty());

  record_scan(conn, 1, "m", 2);
  // The second record for the same file and model replaces the first, leaving a count of 0. A file
  // in which no face was found still counts as scanned.
  record_scan(conn, 1, "m", 0);
  record_scan(conn, 2, "other", 1);
  conn.commit();
  EXPECT_EQ(scanned_file_ids(conn, "m"), (std::set<std::int64_t>{1}));
  EXPECT_EQ(scanned_file_ids(conn, "other"), (std::set<std::int64_t>{2}));
  EXPECT_EQ(conn.scalar("SELECT faces_found FROM face_scans WHERE file_id = 1"), 0);
}

// The average covers only descriptors that can be decoded and that agree in length. The result is
// a plain mean and is not scaled to unit length: (1, 0) and (0, 1) give (0.5, 0.5).
TEST_F(FaceStoreFixture, CentroidsAverageDecodableDescriptorsOfTheModel) {
  const auto vec = [](std::vector<float> v) { return models::encode_embedding(v); };
  const auto mine = cluster(std::nullopt, "m");
  face_with(mine, vec({1.0f, 0.0f}));
  face_with(mine, vec({0.0f, 1.0f}));
  // Three bytes cannot be a sequence of four-byte floats. The blob is skipped and also left out of
  // the divisor, or the mean would fall below 0.5.
  face_with(mine, models::EmbeddingBlob{1, 2, 3});  // not whole floats
  face_with(mine, vec({1.0f, 1.0f, 1.0f}));         // another length
  face(mine, 5);                                    // no descriptor
  // A cluster without a model name is included when "m" is asked for; one labelled with another
  // model is not.
  const auto unlabelled = cluster(std::nullopt, std::nullopt);
  face_with(unlabelled, vec({0.25f, 0.5f}));
  const auto foreign = cluster(std::nullopt, "other");
  face_with(foreign, vec({1.0f, 0.0f}));
  const auto broken = cluster(std::nullopt, "m");
  // With no usable descriptor there is nothing to average, so the cluster gets no entry at all,
  // and neither does the one without faces below.
  face_with(broken, models::EmbeddingBlob{1, 2, 3, 4, 5});
  cluster(std::nullopt, "m");  // no faces at all

  const auto centroids = cluster_centroids(conn, "m");
  ASSERT_EQ(centroids.size(), 2u);
  EXPECT_EQ(centroids[0].cluster_id, mine);
  EXPECT_THAT(centroids[0].vec, ElementsAre(0.5, 0.5));
  EXPECT_EQ(centroids[1].cluster_id, unlabelled);
  EXPECT_THAT(centroids[1].vec, ElementsAre(0.25, 0.5));
}

}  // namespace
}  // namespace lumatrove::people
