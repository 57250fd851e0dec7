/*
 * Checks how face descriptors are compared and grouped into people, and how a scan manager carries
 * that through for the photos of a catalog. Each manager test puts photos into a temporary
 * catalog, scripts the faces a fake provider returns for each file name, runs a scan on the
 * manager's worker and then reads the status and the face store. The store remembers which files a
 * model has scanned, so a second run in the same test sees only what the first one left over.
 * Holding the provider at a gate makes the running and cancelled states repeatable.
 */
#include "lumatrove/faces/face_scan.h"

#include <cmath>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lumatrove/models/embedding.h"
#include "lumatrove/people/face_store.h"
#include "tests/support/catalog_fixture.h"
#include "tests/support/scripted_faces.h"

namespace lumatrove::faces {
namespace {

using people::FaceDetection;
using people::FaceLookup;
using people::FaceProvider;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using ScriptedProvider = testing::ScriptedFaceProvider;

// The default box serves the tests in which only the descriptor matters.
FaceDetection face(std::vector<float> vec, std::array<int, 4> box = {1, 2, 60, 60}) {
  return testing::scripted_face(std::move(vec), box);
}

// The order of the members matters: the manager is built from the three before it and is destroyed
// first, while the catalog and the provider still exist.
class FaceScanFixture : public ::testing::Test {
 protected:
  testing::CatalogFixture catalog;
  fs::path store_path = catalog.dir() / "faces.db";
  std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
  FaceScanManager manager{catalog.db_path(), store_path, provider};

  // The modification time can be chosen because it comes back as the time at which a person
  // appeared.
  std::int64_t photo(const std::string& name, std::int64_t mtime = 1700000000) {
    return catalog.add_file({.path = "/vol/photos/" + name,
                             .modified_at = mtime,
                             .mime_type = std::string("image/jpeg"),
                             .status = std::string("extracted")});
  }
  // Runs one scan to its end, waiting at most 30 seconds. The final state is left to the caller,
  // since some tests expect a failed scan, which must also start normally.
  FaceScanStatus run() {
    EXPECT_TRUE(manager.start());
    EXPECT_TRUE(manager.join_for(std::chrono::seconds(30)));
    return manager.status();
  }
  // Opens a new connection on each call. Tests that scan again afterwards keep it in an inner
  // block, so that it is closed before the next run.
  db::Connection store() { return people::open_faces_db(store_path); }
};

TEST(FaceClustering, CosineIsZeroForEmptyMismatchedOrZeroVectors) {
  // A zero vector has no length to divide by, and vectors of different sizes cannot be compared.
  // Both give 0, which is below the joining threshold, so such faces never match.
  const std::vector<double> a{1, 0}, b{0, 1}, three{1, 0, 0}, zero{0, 0}, none;
  EXPECT_DOUBLE_EQ(cosine_similarity(a, a), 1.0);
  EXPECT_DOUBLE_EQ(cosine_similarity(a, b), 0.0);
  EXPECT_EQ(cosine_similarity(a, three), 0.0);
  EXPECT_EQ(cosine_similarity(a, zero), 0.0);
  EXPECT_EQ(cosine_similarity(none, none), 0.0);
}

TEST(FaceClustering, BatchJoinsNearFacesAndStartsClustersForOthers) {
  // The second vector has a cosine of about 0.999 to the first and joins it, while the third is at
  // right angles to both and scores 0.
  const auto result = assign_to_clusters({std::vector<float>{1, 0, 0},
                                          std::vector<float>{0.99f, 0.05f, 0},
                                          std::vector<float>{0, 0, 1}, std::nullopt});
  ASSERT_EQ(result.assignments.size(), 4u);
  std::vector<std::size_t> keys;
  std::vector<bool> fresh;
  for (const auto& a : result.assignments) {
    keys.push_back(a.cluster_key);
    fresh.push_back(a.is_new);
  }
  // The absent embedding matches nothing and starts a cluster of its own.
  EXPECT_THAT(keys, ElementsAre(0u, 0u, 1u, 2u));
  EXPECT_THAT(fresh, ElementsAre(true, false, true, true));
  EXPECT_EQ(result.n_clusters, 3u);
}

// (3, 4) against (5, 0) has a cosine of exactly 0.6 in float32 and in double.
TEST_F(FaceScanFixture, AFaceAtExactlyTheThresholdJoinsAndOneJustBelowStartsAPerson) {
  photo("a.jpg");
  photo("c.jpg");
  photo("b.jpg");
  // The vector of c has length 1 and a cosine of 0.59 to a. To b it is (3 * 0.59 - 4 * 0.807) / 5,
  // about -0.29, so c cannot reach its person through b either.
  const float below = 0.59f;
  provider->script["a.jpg"] = {{face({5, 0})}, {}};
  provider->script["c.jpg"] = {{face({below, -std::sqrt(1 - below * below)})}, {}};
  provider->script["b.jpg"] = {{face({3, 4})}, {}};
  // Guards the premise of the test: if rounding moved this value off 0.6, the counts below would
  // no longer test the exact threshold.
  ASSERT_DOUBLE_EQ(cosine_similarity(std::vector<float>{5, 0}, std::vector<float>{3, 4}), 0.6);
  const auto status = run();
  EXPECT_EQ(status.state, "done");
  EXPECT_EQ(status.faces_found, 3);
  auto conn = store();
  const auto clusters = people::list_clusters(conn);
  ASSERT_EQ(clusters.size(), 2u);
  EXPECT_EQ(clusters[0].image_count, 2);  // a and b
  EXPECT_EQ(clusters[1].image_count, 1);  // c, at 0.59 to a
  EXPECT_EQ(status.clusters_touched, 2);
}

TEST_F(FaceScanFixture, TwoStrangersMakeTwoPeopleAndARecordedFileIsNotScannedAgain) {
  const auto id = photo("two.jpg", 1718000000);
  // The two descriptors are at right angles, so their cosine of 0 keeps them apart although they
  // come from the same photo.
  provider->script["two.jpg"] = {{face({1, 0}, {10, 20, 64, 80}), face({0, 1})}, {}};
  auto status = run();
  EXPECT_EQ(status.total, 1);
  EXPECT_EQ(status.processed, 1);
  EXPECT_EQ(status.faces_found, 2);
  EXPECT_EQ(status.clusters_touched, 2);
  EXPECT_EQ(status.model_name, "scripted/1");
  {
    auto conn = store();
    EXPECT_EQ(people::scanned_file_ids(conn, "scripted/1"), std::set<std::int64_t>{id});
    const auto detail = people::get_cluster_detail(conn, 1);
    ASSERT_TRUE(detail);
    EXPECT_EQ(detail->files.at(0).file_path, "/vol/photos/two.jpg");
    // The time is the photo's own modification time, not the time of the scan.
    EXPECT_EQ(detail->files.at(0).appeared_at, 1718000000);
    const auto box = conn.scalar("SELECT bbox FROM face_instances WHERE cluster_id = 1");
    EXPECT_EQ(box, "10,20,64,80");
  }
  // The call count proves that the recorded file is not even handed to the provider, which an
  // unchanged number of faces alone would not show.
  const int before = provider->calls.load();
  status = run();
  EXPECT_EQ(provider->calls.load(), before);
  EXPECT_EQ(status.total, 0);
  EXPECT_EQ(status.faces_found, 0);
}

TEST_F(FaceScanFixture, OnlyFilesThatWereReadAndRunAreRecordedAndTheOthersAreTriedAgain) {
  const auto read = photo("read.jpg");
  const auto offline = photo("offline.jpg");
  // This photo has no script, so the provider finds no face in it. It is recorded all the same,
  // otherwise pictures without people would be scanned in every run.
  const auto bare = photo("bare.jpg");
  provider->script["read.jpg"] = {{face({1, 0}), FaceDetection{{{0, 0, 50, 50}}, {}, 0.95}}, {}};
  // An error text marks the file as not read. It gets no scan record, and the scan as a whole
  // still ends as done.
  provider->script["offline.jpg"] = {{}, "No such file or directory"};
  auto status = run();
  EXPECT_EQ(status.state, "done");
  {
    auto conn = store();
    EXPECT_EQ(people::scanned_file_ids(conn, "scripted/1"), (std::set<std::int64_t>{read, bare}));
    // A detection without a descriptor makes no face but counts among the file's detections.
    EXPECT_EQ(conn.scalar("SELECT faces_found FROM face_scans WHERE file_id = ?", {read}), 2);
    EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM face_instances"), 1);
  }
  // Now the file can be read. The total of 1 in the next run shows that only the unrecorded photo
  // was taken up again.
  provider->script["offline.jpg"] = {{face({0, 1})}, {}};
  status = run();
  EXPECT_EQ(status.total, 1);
  EXPECT_EQ(status.faces_found, 1);
  auto conn = store();
  EXPECT_TRUE(people::scanned_file_ids(conn, "scripted/1").contains(offline));
}

TEST_F(FaceScanFixture, StartIsRefusedWithoutAnUsableProviderOrWhileAScanRuns) {
  FaceScanManager none(catalog.db_path(), store_path, nullptr);
  // A refused start explains itself in the error but leaves the state alone, so the manager still
  // counts as never run.
  EXPECT_FALSE(none.start());
  EXPECT_EQ(none.status().error, "no face provider configured");
  EXPECT_EQ(none.status().state, "never-run");
  EXPECT_EQ(none.status().model_name, std::nullopt);

  provider->available = false;
  EXPECT_FALSE(manager.start());
  EXPECT_EQ(manager.status().error, "no weights here");
  provider->available = true;

  photo("a.jpg");
  // The gate holds the worker inside its first provider call, so the scan is certain to be running
  // while the refusals below are checked.
  provider->set_gated(true);
  ASSERT_TRUE(manager.start());
  provider->wait_calls(1);
  EXPECT_FALSE(manager.start());
  EXPECT_EQ(manager.status().state, "running");
  EXPECT_FALSE(manager.clear_history());
  EXPECT_EQ(manager.delete_face_data(), FaceDataDeletion::busy);
  provider->set_gated(false);
  ASSERT_TRUE(manager.join_for(std::chrono::seconds(30)));
  EXPECT_EQ(manager.status().state, "done");
  // The scan that did start has cleared the message of the earlier refusal, and the refused start
  // during the run has left none.
  EXPECT_EQ(manager.status().error, std::nullopt);
}

TEST_F(FaceScanFixture, CancelEndsAfterTheCurrentFileAndTheNextStartGoesOn) {
  for (const char* name : {"1.jpg", "2.jpg", "3.jpg"}) {
    photo(name);
    provider->script[name] = {{face({1, 0})}, {}};
  }
  provider->set_gated(true);
  ASSERT_TRUE(manager.start());
  provider->wait_calls(1);
  // Status is read while the worker writes.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(manager.status().state, "running");
  // The cancel arrives while the first file is held in the provider. That file is still finished
  // and recorded, which is why one is processed and the next run has 3 - 1 = 2 to do.
  manager.cancel();
  provider->release();
  ASSERT_TRUE(manager.join_for(std::chrono::seconds(30)));
  auto status = manager.status();
  EXPECT_EQ(status.state, "cancelled");
  EXPECT_EQ(status.processed, 1);
  EXPECT_EQ(status.total, 3);
  provider->set_gated(false);
  status = run();
  EXPECT_EQ(status.state, "done");
  EXPECT_EQ(status.total, 2);
  EXPECT_EQ(status.clusters_touched, 0);  // the same person again
}

TEST_F(FaceScanFixture, ClearingHistoryAndDeletingFaceDataResetTheStatus) {
  photo("a.jpg");
  provider->script["a.jpg"] = {{face({1, 0})}, {}};
  run();
  ASSERT_TRUE(fs::exists(store_path));
  // Clearing the history resets only the status. The scan records stay in the store, so the run
  // after it finds nothing to do.
  ASSERT_TRUE(manager.clear_history());
  auto status = manager.status();
  EXPECT_EQ(status.state, "never-run");
  EXPECT_EQ(status.total, 0);
  EXPECT_EQ(status.faces_found, 0);
  EXPECT_EQ(status.started_at, std::nullopt);

  run();
  EXPECT_EQ(manager.status().total, 0);  // recorded already
  // These are the companion files SQLite may keep beside a database. They are made by hand here so
  // that the deletion has to remove each of them, as leftovers could otherwise be applied to a new
  // store of the same name.
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    std::ofstream(store_path.string() + suffix) << "stale";
  }
  EXPECT_EQ(manager.delete_face_data(), FaceDataDeletion::deleted);
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    EXPECT_FALSE(fs::exists(store_path.string() + suffix)) << suffix;
  }
  EXPECT_EQ(manager.status().state, "never-run");
  // A fresh store: the photo is scanned again.
  EXPECT_EQ(run().faces_found, 1);
}

TEST_F(FaceScanFixture, AFailureEndsTheScanFailedAndAStoreOfAnotherCatalogIsNotWritten) {
  photo("a.jpg");
  provider->script["a.jpg"] = {{face({1, 0})}, {}};
  // The directory does not exist, so the catalog cannot be opened. The start is still accepted;
  // the failure appears only in the status after the worker has ended.
  manager.retarget(catalog.dir() / "missing" / "nowhere.db");
  auto status = run();
  EXPECT_EQ(status.state, "failed");
  EXPECT_THAT(status.error.value_or(""), StartsWith("face scan failed: "));

  {
    auto conn = store();
    // Ties the store to a different catalog path before the manager is pointed back at its own.
    // File ids mean something only within one catalog, so writing here would mix up the faces of
    // unrelated files.
    people::bind_store_to_catalog(conn, "/some/other/catalog.db");
  }
  manager.retarget(catalog.db_path());
  status = run();
  EXPECT_EQ(status.state, "failed");
  EXPECT_THAT(status.error.value_or(""), HasSubstr("another catalog"));
  auto conn = store();
  // No face may have been written by either failed run, even though the provider had one to offer.
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM face_instances"), 0);
}

}  // namespace
}  // namespace lumatrove::faces
