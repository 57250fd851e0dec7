/*
 * Opens the two SQLite stores for people data on real files in a temporary directory and checks
 * how they are created, located, locked, bound to a catalog and deleted. Checks that hold for both
 * stores loop over one table of openers, with a fresh directory for each store. Where persistence
 * matters, a second connection or a reopened file does the reading, so the result comes from disk
 * and not from the first connection. The last test touches no file and covers only the comparison
 * form of person names.
 */
#include "lumatrove/people/store_file.h"

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "lumatrove/people/face_store.h"
#include "lumatrove/people/people_tags.h"
#include "lumatrove/system/paths.h"
#include "lumatrove/util/errors.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/queue.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::people {
namespace {

using testing::TempDir;

struct StoreKind {
  const char* label;
  std::function<db::Connection(const fs::path&)> open;
  std::vector<std::string> tables;
};

// Each table list is in alphabetical order because it is compared as a whole with the sorted
// result of table_names. The faces store has to stay first: the deletion test takes its expected
// tables from index 0.
const std::vector<StoreKind>& store_kinds() {
  static const std::vector<StoreKind> kinds = {
      {"faces",
       [](const fs::path& p) { return open_faces_db(p); },
       {"catalog_binding", "face_clusters", "face_instances", "face_scans"}},
      {"people tags",
       [](const fs::path& p) { return open_people_tags_db(p); },
       {"catalog_binding", "tag_assignments", "tag_people"}},
  };
  return kinds;
}

std::vector<std::string> table_names(db::Connection& conn) {
  std::vector<std::string> names;
  // Names starting with sqlite_ are SQLite's own bookkeeping tables, left out so that the list
  // holds just the store's schema.
  for (const auto& row :
       conn.query("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"
                  " ORDER BY name")) {
    names.push_back(row["name"].get<std::string>());
  }
  return names;
}

TEST(PeopleStoreFile, OpenCreatesFolderAndSchemaOwnerOnlyAndRefusesANonDatabase) {
  for (const auto& kind : store_kinds()) {
    SCOPED_TRACE(kind.label);
    TempDir dir;
    const auto path = dir / "nested" / "deeper" / "store.db";
    {
      // The inner block closes this connection before the permissions are read and the store is
      // opened a second time.
      auto conn = kind.open(path);
      EXPECT_EQ(table_names(conn), kind.tables);
    }
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries; 0600 leaves read and write to
    // the owner and nothing to group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto again = kind.open(path);  // an existing store opens unchanged
    EXPECT_EQ(table_names(again), kind.tables);

    // 4096 bytes of 'x' lack the header that every non-empty SQLite file begins with.
    const auto junk = dir.write("junk.db", std::string(4096, 'x'));
    EXPECT_THROW(kind.open(junk), db::SqliteError);
  }
}

TEST(PeopleStoreFile, DefaultLocationsDifferBetweenTheStores) {
  EXPECT_EQ(resolve_faces_db_path(), paths::app_support_dir() / "face_clusters.db");
  // The tag store keeps to a fixed folder of the home directory, whatever the data directory.
  EXPECT_EQ(resolve_people_tags_db_path(), user_home() / ".lumatrove" / "people_tags.db");
  EXPECT_EQ(resolve_faces_db_path(fs::path("/x/f.db")), fs::path("/x/f.db"));
  EXPECT_EQ(resolve_people_tags_db_path(fs::path("/x/t.db")), fs::path("/x/t.db"));
}

TEST(PeopleStoreFile, AWriterWaitsForAnotherConnectionsLockInsteadOfFailing) {
  TempDir dir;
  auto holder = open_faces_db(dir / "faces.db");
  auto waiter = open_faces_db(dir / "faces.db");
  // The insert opens a transaction that keeps the write lock until the commit below; the assertion
  // makes sure the lock is really held before the writer starts.
  holder.execute(
      "INSERT INTO face_clusters (unknown_seq, created_at, updated_at) VALUES (1, 'a', 'a')");
  ASSERT_TRUE(holder.in_transaction());

  std::int64_t id = 0;
  std::string failure;
  util::Signal waiting;
  // The hook tells the main thread that the writer has met the lock. Committing without waiting
  // for it could let the writer run unopposed, and the test would pass without any contention.
  waiter.set_busy_hook([&] { waiting.set(); });
  std::thread writer([&] {
    // An exception leaving a thread function terminates the process, so its text is kept and
    // checked after the join.
    try {
      id = create_cluster(waiter, std::nullopt, "m");
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  EXPECT_TRUE(waiting.wait_for(std::chrono::seconds(30)));  // the writer waits for the lock now
  holder.commit();
  writer.join();
  EXPECT_EQ(failure, "");
  ASSERT_TRUE(get_cluster_row(holder, id));
  // The number was drawn after the other writer's row landed.
  EXPECT_EQ(get_cluster_row(holder, id)->unknown_seq, 2);
}

TEST(PeopleStoreFile, CatalogBindingRecordsTheFirstCatalogAndTellsAnotherApart) {
  for (const auto& kind : store_kinds()) {
    SCOPED_TRACE(kind.label);
    TempDir dir;
    auto conn = kind.open(dir / "store.db");
    EXPECT_EQ(store_catalog_identity(conn), std::nullopt);
    EXPECT_FALSE(belongs_to_other_catalog(conn, "catalog-a"));

    EXPECT_EQ(bind_store_to_catalog(conn, "catalog-a"), CatalogBinding::bound_now);
    EXPECT_EQ(bind_store_to_catalog(conn, "catalog-a"), CatalogBinding::same_catalog);
    // The refused catalog must not replace the recorded one, which the second connection below
    // confirms.
    EXPECT_EQ(bind_store_to_catalog(conn, "catalog-b"), CatalogBinding::other_catalog);
    EXPECT_THROW(bind_store_to_catalog(conn, ""), ValueError);

    // Recorded for good: another connection sees the first catalog only.
    auto other = kind.open(dir / "store.db");
    EXPECT_EQ(store_catalog_identity(other), "catalog-a");
    EXPECT_FALSE(belongs_to_other_catalog(other, "catalog-a"));
    EXPECT_TRUE(belongs_to_other_catalog(other, "catalog-b"));
  }
}

TEST(PeopleStoreFile, DeletingFaceDataRemovesTheStoreWithItsCompanionsOnly) {
  TempDir dir;
  const auto path = dir / "face_clusters.db";
  {
    auto conn = open_faces_db(path);
    create_cluster(conn, "Ann", "m");
    bind_store_to_catalog(conn, "catalog-a");
  }
  for (const char* suffix : {"-journal", "-wal", "-shm"})
    dir.write(path.filename().string() + suffix, "stale");
  // The name begins with the store's full file name, so deleting by prefix instead of by exact
  // companion names would take it too.
  const auto unrelated = dir.write("face_clusters.db.bak", "keep");

  EXPECT_TRUE(delete_faces_db(path));
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    EXPECT_FALSE(fs::exists(path.string() + suffix)) << suffix;
  }
  EXPECT_TRUE(fs::exists(unrelated));
  // With nothing left to delete the call reports false and does not throw.
  EXPECT_FALSE(delete_faces_db(path));

  auto fresh = open_faces_db(path);
  EXPECT_EQ(table_names(fresh), store_kinds()[0].tables);
  EXPECT_TRUE(list_clusters(fresh).empty());
  EXPECT_EQ(store_catalog_identity(fresh), std::nullopt);
}

TEST(PeopleStoreFile, PersonNamesCompareTrimmedLowerCasedAndCollapsed) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  Grandma  ", "grandma"},
      {"Mary \t\n  Ann", "mary ann"},
      {"\u00C9MILE\u00A0Zola", "\u00E9mile zola"},  // a no-break space separates words too
      {"   ", ""},
      {"", ""},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(normalize_person_name(in), out);
  }
}

}  // namespace
}  // namespace lumatrove::people
