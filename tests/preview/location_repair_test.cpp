// Location repair: stale offline records of returned files, and the relink evidence rule.
#include "lumatrove/preview/location_repair.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/catalog_fixture.h"

namespace lumatrove::preview::location_repair {
namespace {

using lumatrove::testing::CatalogFixture;

// Being readable again refutes an offline record, so that record is deleted. It says nothing about
// a decode failure, which stays even though the outcome is confirmed_online as well.
TEST(LocationRepair, ClearsOnlyOfflineRecordsOfFilesThatAreBack) {
  CatalogFixture cat;
  const struct {
    const char* name;
    bool on_disk;
    std::optional<std::string> recorded;  // the preview_state row before
    bool with_path;
    RepairOutcome outcome;
    // Empty means that no preview_state row may remain.
    std::optional<std::string> after;
  } cases[] = {
      {"offline record of a readable file", true, "offline", true, RepairOutcome::confirmed_online,
       std::nullopt},
      {"failure record of a readable file", true, "failed", true, RepairOutcome::confirmed_online,
       "failed"},
      {"offline record of a missing file", false, "offline", true, RepairOutcome::still_missing,
       "offline"},
      {"row without a path", true, "offline", false, RepairOutcome::still_missing, "offline"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path path = cat.dir() / (std::string(c.name) + ".jpg");
    // The catalogue row below is added either way; only the file on disk differs between returned
    // and missing.
    if (c.on_disk) std::ofstream(path) << "x";
    const std::int64_t id = cat.add_file({.path = path.string()});
    if (c.recorded) {
      cat.conn().execute("INSERT INTO preview_state (file_id, state) VALUES (?, ?)",
                         {id, *c.recorded});
      cat.conn().commit();
    }
    Row row = {{"file_id", id}};
    // In the last case the file is on disk and its path is in the catalogue, but the row passed in
    // lacks it. The expected still_missing shows that repair_record() goes by its argument and
    // does not look the path up.
    if (c.with_path) row["path"] = path.string();
    EXPECT_EQ(repair_record(cat.conn(), row), c.outcome);
    cat.conn().commit();
    // A deleted row reads as null here, which the next check turns into an empty optional to
    // compare with the table.
    const Json state = cat.conn().scalar("SELECT state FROM preview_state WHERE file_id = ?", {id});
    EXPECT_EQ(state.is_null() ? std::nullopt : std::optional<std::string>(state.get<std::string>()),
              c.after);
  }
  EXPECT_EQ(cat.conn().scalar("SELECT COUNT(*) FROM files"), 4);  // never inserts a file
}

// Two kinds of evidence are accepted, and both require the same drive: equal full hashes, or
// inode, size and modification time all equal. An inode number has meaning only within one file
// system, so a match across drives would prove nothing.
TEST(LocationRepair, RelinkNeedsStableEvidence) {
  // The record carries both kinds of evidence, so each case can take away or contradict one of
  // them.
  const Row record = {{"file_id", 1},      {"drive_id", 7},      {"blake3", "aa"},
                      {"size_bytes", 10},  {"modified_at", 100}, {"inode", 5},
                      {"path", "/v/a.jpg"}};
  const struct {
    const char* name;
    Row record;
    // Order matters, because the search stops at the first acceptable row: file 6 wins by inode,
    // size and time although file 7 after it has an equal full hash. A candidate with the record's
    // own file_id never counts, however well it matches.
    std::vector<Row> candidates;
    bool matched;
    Evidence evidence;
    // Candidates may carry their id as "id" or as "file_id"; the first case uses the former and
    // must still report 2.
    std::optional<std::int64_t> candidate;
  } cases[] = {
      {"equal full hashes",
       record,
       {{{"id", 2}, {"drive_id", 7}, {"blake3", "aa"}}},
       true,
       Evidence::blake3,
       2},
      {"a partial hash is no proof; identity still is",
       [&] {
         // Works on a copy so that the shared record keeps its full hash for the later cases. With
         // the flag set, the equal "aa" is ignored and the match rests on inode 5, size 10 and
         // time 100.
         Row r = record;
         r["is_partial_hash"] = 1;
         return r;
       }(),
       {{{"file_id", 3},
         {"drive_id", 7},
         {"blake3", "aa"},
         {"inode", 5},
         {"size_bytes", 10},
         {"modified_at", 100}}},
       true,
       Evidence::inode_size_mtime,
       3},
      {"same name, size and time but another inode",
       {{"file_id", 1},
        {"drive_id", 7},
        {"size_bytes", 10},
        {"modified_at", 100},
        {"inode", 5},
        {"path", "/v/a.jpg"}},
       {{{"file_id", 4},
         {"drive_id", 7},
         {"size_bytes", 10},
         {"modified_at", 100},
         {"inode", 6},
         {"path", "/v/a.jpg"}}},
       false,
       Evidence::none,
       std::nullopt},
      {"an equal hash on another drive",
       record,
       {{{"file_id", 5}, {"drive_id", 8}, {"blake3", "aa"}}},
       false,
       Evidence::none,
       std::nullopt},
      {"only the record itself", record, {record}, false, Evidence::none, std::nullopt},
      {"the first match wins",
       record,
       {{{"file_id", 6}, {"drive_id", 7}, {"inode", 5}, {"size_bytes", 10}, {"modified_at", 100}},
        {{"file_id", 7}, {"drive_id", 7}, {"blake3", "aa"}}},
       true,
       Evidence::inode_size_mtime,
       6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RelinkVerdict verdict = find_safe_relink_candidate(c.record, c.candidates);
    EXPECT_EQ(verdict.matched, c.matched);
    EXPECT_EQ(verdict.evidence, c.evidence);
    EXPECT_EQ(verdict.candidate_file_id, c.candidate);
    // A refusal always gives this one reason, whether the inode differs, the drive differs or the
    // only candidate is the record itself.
    if (!c.matched) {
      EXPECT_EQ(verdict.reason,
                "no candidate carries stable evidence of being the same file; a matching "
                "filename is not evidence");
    }
  }
}

}  // namespace
}  // namespace lumatrove::preview::location_repair
