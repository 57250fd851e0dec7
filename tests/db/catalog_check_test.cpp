/*
 * Builds files and folders in a temporary directory, runs check_db on them, and compares the
 * reported path, source, state, size and detail with a table of expected values. Contents are read
 * before and after the check, so a check that altered a file would fail here. Two shorter tests
 * cover how the path is chosen from flag, environment and default, and how a path is shortened for
 * display.
 */
#include "lumatrove/db/catalog_check.h"

#include <gtest/gtest.h>

#include "lumatrove/util/fs.h"
#include "tests/launcher/launch_fakes.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::db {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(CheckDb, ClassifiesWithoutTouchingTheFile) {
  TempDir dir;
  const std::string sqlite = testing::sqlite_bytes();
  struct Case {
    const char* name;
    // Deferred so that a case's file comes into being just before its check. The cases share one
    // folder, so each needs a file name of its own.
    std::function<fs::path()> make;
    CheckProbes probes;
    std::string state;
    // A negative value means the size is not compared, as for the folder.
    std::int64_t size;
    std::string detail;
  };
  // The returned text is the reason for the refusal; it ends up in the detail after "file is not
  // writable: ". Using a probe leaves real permissions alone, so the result does not depend on the
  // user running the test.
  const auto denied = [](const fs::path&) {
    return std::optional<std::string>("Permission denied");
  };
  const auto read_only_dir = [](const fs::path&) { return false; };
  const Case cases[] = {
      {"nothing there",
       [&] { return dir / "none.db"; },
       {},
       kDbMissing,
       0,
       "database file does not exist"},
      {"zero bytes",
       [&] { return dir.write("empty.db", ""); },
       {},
       kDbEmpty,
       0,
       "database file is zero bytes"},
      {"ten bytes",
       [&] { return dir.write("short.db", "0123456789"); },
       {},
       kDbNotSqlite,
       10,
       "file exists but is not a SQLite database"},
      {"a text file",
       [&] { return dir.write("notes.db", "SQLite formal 3 is not this"); },
       {},
       kDbNotSqlite,
       27,
       "file exists but is not a SQLite database"},
      {"a folder",
       [&] {
         // Creates folder.db as a directory too, with x inside it.
         fs::create_directories(dir / "folder.db" / "x");
         return dir / "folder.db";
       },
       {},
       kDbUnreadable,
       -1,
       "cannot read: Is a directory"},
      {"a catalog",
       [&] { return dir.write("ok.db", sqlite); },
       {},
       kDbOk,
       static_cast<std::int64_t>(sqlite.size()),
       ""},
      {"a catalog that cannot be opened for update",
       [&] { return dir.write("ro.db", sqlite); },
       {denied, {}},
       kDbNotWritable,
       static_cast<std::int64_t>(sqlite.size()),
       "file is not writable: Permission denied"},
      {"a catalog in a read-only folder",
       [&] { return dir.write("rodir/c.db", sqlite); },
       {{}, read_only_dir},
       kDbNotWritable,
       static_cast<std::int64_t>(sqlite.size()),
       "directory is not writable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = c.make();
    // Stays empty for a missing path or a folder, which have no bytes to compare afterwards.
    const auto before = fs::exists(path) && fs::is_regular_file(path)
                            ? util::read_file(path)
                            : std::optional<std::string>();
    const DbResolution r = check_db(path.string(), "--db", c.probes);
    EXPECT_EQ(r.path, path.string());
    EXPECT_EQ(r.source, "--db");
    EXPECT_EQ(r.state, c.state);
    if (c.size >= 0) {
      EXPECT_EQ(r.size, c.size);
    }
    EXPECT_EQ(r.detail, c.detail);
    if (before) {
      EXPECT_EQ(util::read_file(path), before);
    }
    // Opening a path with SQLite's default flags would create the file, so its absence is checked
    // again.
    if (c.state == kDbMissing) {
      EXPECT_FALSE(fs::exists(path));
    }
  }
}

// An empty flag or variable counts as not given, and a relative path is joined to the current
// directory: "rel/env.db" becomes cwd + "/rel/env.db".
TEST(ResolveDbArgument, FlagThenEnvironmentThenDefault) {
  const Env env_set = {{"LUMATROVE_DB", "rel/env.db"}, {"LUMATROVE_DATA_DIR", "/data"}};
  const Env env_empty = {{"LUMATROVE_DB", ""}, {"LUMATROVE_DATA_DIR", "/data"}};
  const std::string cwd = fs::current_path().string();
  EXPECT_EQ(resolve_db_argument(std::string("x.db"), env_set),
            std::make_pair(cwd + "/x.db", std::string("--db")));
  EXPECT_EQ(resolve_db_argument(std::string(""), env_set),
            std::make_pair(cwd + "/rel/env.db", std::string("env")));
  EXPECT_EQ(resolve_db_argument(std::nullopt, env_empty),
            std::make_pair(std::string("/data/lumatrove.db"), std::string("default")));
}

// "/home/anna/c.db" begins with the characters of "/home/ann" but goes on with "a", not a slash,
// so a bare prefix test would wrongly shorten it. Passing true keeps the full path.
TEST(Shorten, HomeBecomesTildeOnlyBeforeASeparator) {
  const fs::path home = "/home/ann";
  EXPECT_EQ(shorten("/home/ann/lt/c.db", false, home), "~/lt/c.db");
  EXPECT_EQ(shorten("/home/ann/lt/c.db", true, home), "/home/ann/lt/c.db");
  EXPECT_EQ(shorten("/home/ann", false, home), "/home/ann");
  EXPECT_EQ(shorten("/home/anna/c.db", false, home), "/home/anna/c.db");
}

}  // namespace
}  // namespace lumatrove::db
