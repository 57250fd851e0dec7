// The consistent whole-catalog copy.
#include "lumatrove/db/database_copy.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "lumatrove/db/connection.h"
#include "lumatrove/util/json.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::db {
namespace {
namespace fs = std::filesystem;
using lumatrove::testing::TempDir;

// The names in `dir`, less the catalog's own log and shared-memory files (a reader may make them).
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename();
    if (name != "catalog.db-wal" && name != "catalog.db-shm") names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(DatabaseCopy, CopiesWhatTheLogStillHoldsIntoOneFile) {
  TempDir dir;
  const fs::path catalog = dir / "catalog.db";
  Connection writer = open_db(catalog);
  writer.execute("PRAGMA wal_autocheckpoint = 0");
  writer.execute("CREATE TABLE notes(body TEXT)");
  for (int i = 0; i < 50; ++i) writer.execute("INSERT INTO notes VALUES ('row " + std::to_string(i) + "')");
  writer.commit();
  ASSERT_TRUE(fs::exists(catalog.string() + "-wal"));
  ASSERT_GT(fs::file_size(catalog.string() + "-wal"), 0u);

  // The writer stays open: the rows are only in the log.
  const fs::path copy = dir / "copy.backup";
  copy_database(catalog, copy);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"catalog.db", "copy.backup"}));
  Connection reader = open_db_readonly(copy);
  EXPECT_EQ(reader.scalar("SELECT count(*) FROM notes"), 50);
  EXPECT_EQ(reader.scalar("PRAGMA integrity_check"), "ok");
}

TEST(DatabaseCopy, LeavesNothingBehindWhenItCannotCopy) {
  TempDir dir;
  const fs::path catalog = dir / "catalog.db";
  { Connection conn = open_db(catalog); conn.execute("CREATE TABLE t(x)"); }

  // Something already at the target stays as it is.
  const fs::path taken = dir.write("taken.backup", "an earlier copy");
  EXPECT_THROW(copy_database(catalog, taken), fs::filesystem_error);
  std::ifstream kept(taken);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "an earlier copy");

  // A source that is no database, or a target folder that is not there.
  const fs::path text = dir.write("notes.db", "plain text, not a database at all");
  EXPECT_THROW(copy_database(text, dir / "notes.backup"), SqliteError);
  EXPECT_THROW(copy_database(catalog, dir / "absent" / "copy.backup"), SqliteError);
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{"catalog.db", "notes.db", "taken.backup"}));
}

}  // namespace
}  // namespace lumatrove::db
