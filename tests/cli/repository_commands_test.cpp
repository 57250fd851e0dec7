// Tests of `repositories`, `repositories status`, `repository`, `repository-set` and
// `duplicates`: exact output against catalogs made by real scans and by the catalog fixture,
// option handling, missing catalogs and failures.
#include "lumatrove/cli/repository_commands.h"
#include "lumatrove/cli/duplicates_command.h"

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lumatrove/cli/common.h"
#include "lumatrove/db/connection.h"
#include "lumatrove/util/time.h"
#include "tests/support/catalog_fixture.h"
#include "tests/support/cli_run.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::cli {
namespace {

using lumatrove::testing::CatalogFixture;
using lumatrove::testing::FileSpec;
using lumatrove::testing::run_cli;
using lumatrove::testing::RunOutput;
using lumatrove::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The tests expect this hint on standard output, even from the command that exits with 1.
constexpr const char* kHint = "No database found. Run 'lumatrove scan <path>' first.\n";

// The line character takes three bytes in UTF-8, so it is appended sixty times in a loop; the
// repeating std::string constructor handles single bytes only.
std::string rule() {
  std::string r = "  ";
  for (int i = 0; i < 60; ++i) r += "\u2500";
  return r;
}

// A folder tree scanned for real into a fresh catalog: a duplicate pair and one other file.
class ScannedCatalogTest : public ::testing::Test {
 protected:
  // The tree holds two equal files of 14 bytes and one of 13, and the sizes and the wasted space
  // expected below come from these texts.
  ScannedCatalogTest() {
    tree_ = (dir_ / "tree").string();
    dir_.write("tree/a.txt", "the same words");
    dir_.write("tree/b.txt", "the same words");
    dir_.write("tree/docs/c.md", "# other words");
    // The database lies beside the scanned tree, not inside it, so the scan does not catalog its
    // own file.
    db_ = (dir_ / "lumatrove.db").string();
    const RunOutput scan = run_cli({"scan", tree_, "--db", db_, "--quiet"});
    // The check is non-fatal because GoogleTest's fatal assertions cannot be used in a
    // constructor.
    EXPECT_EQ(scan.code, 0) << scan.out << scan.err;
  }
  RunOutput run(std::vector<std::string> args) const {
    args.push_back("--db");
    args.push_back(db_);
    return run_cli(args);
  }

  TempDir dir_;
  std::string tree_;
  std::string db_;
};

// The steps build on each other: the list is read while the repository still shows its path and
// the type Other, and the detail and search steps expect the name, type and location set in
// between.
TEST_F(ScannedCatalogTest, ListDetailEditAndDuplicatesOfAScannedFolder) {
  db::Connection conn = db::open_db_readonly(db_);
  // The time of the scan is not known in advance, so it is read back from the catalog and
  // formatted with the helper from the CLI code. The query result is dereferenced directly, which
  // relies on one complete scan.
  const Row scan = *conn.query_one("SELECT completed_at FROM scans WHERE status = 'complete'");
  const std::string when = format_timestamp(scan["completed_at"].get<double>());
  const std::string size = format_bytes(14 + 14 + 13);

  RunOutput r = run({"repositories"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The name is padded to 35 columns and the size right-aligned in 10, so "41 B" gets six spaces.
  // The comparison guards the subtraction: the sizes are unsigned, and a temporary path longer
  // than 35 characters would wrap around to a huge count.
  EXPECT_EQ(r.out, "1 repository/repositories:\n\n  [  1]  " + tree_ +
                       std::string(tree_.size() < 35 ? 35 - tree_.size() : 0, ' ') +
                       "  Other            " + "     3 files  " +
                       std::string(10 - size.size(), ' ') + size + "  Last scan: " + when + "\n");

  // The type is given by its key, USB_DRIVE, and shown by its label, "USB Drive".
  r = run({"repository-set", "1", "--display-name", "Photo Disk", "--type", "USB_DRIVE",
           "--location", "Shelf 2"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Repository updated:\n  ID           : 1\n  Display Name : Photo Disk\n"
            "  Type         : USB Drive\n  Location     : Shelf 2\n");

  r = run({"repository", "1"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("  Repository #1: Photo Disk\n" + rule() +
                                "\n  Display Name  : Photo Disk\n  Type          : USB Drive\n"
                                "  Root Path     : " +
                                tree_ + "\n  Location      : Shelf 2\n"));
  // The match stops at "First Seen", whose time the test does not know.
  EXPECT_THAT(r.out, HasSubstr(rule() + "\n  Total Files   : 3\n  Total Size    : " + size +
                               "\n  First Seen    : "));
  // The single scan was complete, so the last scan and the last complete scan show the same time.
  EXPECT_THAT(r.out, HasSubstr("\n  Last Scan     : " + when + "\n  Last Complete : " + when +
                               "\n  Extracted     : 3\n"));

  // The edited label reaches the search results through the repository row.
  r = run({"search", "other"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("  Repository: Photo Disk\n  Location: Shelf 2\n"));

  r = run({"duplicates"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Both equal files form the single group; the Markdown file belongs to none.
  EXPECT_THAT(r.out, StartsWith("Duplicate groups: 1 total\nSorted by: wasted_space\n\n"
                                "  Group #1 \u2014 2 files, "));
  // One of the two copies is surplus, so the waste is 14 bytes and not the 28 of the whole group.
  EXPECT_THAT(r.out, HasSubstr(", 14 B wasted\n    blake3: "));
  EXPECT_THAT(r.out, HasSubstr("\u2026\n"));

  r = run({"duplicates", "--repository", "1"});
  EXPECT_THAT(r.out, StartsWith("Duplicate groups (repository 1): 1 total\n"));
  // A repository id that does not exist gives an empty result, not an error.
  EXPECT_EQ(run({"duplicates", "--repository", "7"}).out, "No duplicate groups found.\n");
}

TEST_F(ScannedCatalogTest, StatusAfterADetectSweepShowsTheFolderOnline) {
  const RunOutput r = run({"repositories", "status", "--detect"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The brackets hold the folder name of the mount path, so the expected name is cut from the
  // tree's path.
  const std::string name = std::filesystem::path(tree_).filename().string();
  // The comparison ends before the last-seen time, which depends on when the test runs.
  EXPECT_THAT(
      r.out,
      StartsWith("Detecting repository presence\u2026\n1 repository/repositories:\n\n"
                 "\U0001F7E2 " +
                 tree_ + " [" + name + "]  ONLINE\n   Mount:     " + tree_ + "\n   Last seen: "));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("not connected")));
  EXPECT_THAT(r.out, ::testing::EndsWith("\n\nSummary: 1 online  0 offline  0 missing\n"));
}

class RepositoryCommandsTest : public ::testing::Test {
 protected:
  // The registry can be replaced, so a test can supply a command with a faulty part; the others
  // use the standard commands.
  RunOutput run(std::vector<std::string> args,
                const CommandRegistry& registry = standard_commands()) {
    args.push_back("--db");
    args.push_back(cat.db_path().string());
    return run_cli(args, registry);
  }
  CatalogFixture cat;
};

TEST_F(RepositoryCommandsTest, TableEntriesPadWithoutCuttingAndSortByTheChosenKey) {
  // The small drive is added first and gets id 1, so the order expected from both sorts differs
  // from the order of the ids.
  const std::int64_t small = cat.add_drive("/vol/small", "Small");
  // Forty characters are more than the 35-column name field, so the label must appear whole and
  // push the rest of its line to the right.
  const std::string long_label(40, 'L');
  const std::int64_t big = cat.add_drive("/vol/big", long_label);
  // This Unix time is 22:13 UTC on 2023-11-14, the text expected in the list. The other drive has
  // no scan and shows "Never".
  cat.add_scan(big, "complete", 1700000000);
  for (int i = 0; i < 2; ++i) {
    FileSpec spec;
    spec.drive_id = big;
    // Two files of 1536 bytes add up to 3072, shown as 3.0 KB.
    spec.size_bytes = 1536;
    cat.add_file(spec);
  }
  cat.conn().execute("UPDATE drives SET physical_location = 'Desk' WHERE id = ?", {small});
  cat.conn().commit();

  RunOutput r = run({"repositories", "--sort", "files"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "2 repository/repositories:\n\n"
            "  [  2]  " +
                long_label +
                "  Other                 2 files      3.0 KB"
                "  Last scan: 2023-11-14 22:13 UTC\n"
                "  [  1]  Small                                Other                 0 files"
                "         0 B  Last scan: Never\n  Location: Desk\n");
  r = run({"repositories", "--sort", "name"});
  EXPECT_THAT(r.out, HasSubstr("\n\n  [  2]"));  // "LLL..." sorts before "Small"
  // An unknown sort key is a usage error with exit code 2, unlike the 1 used for failures such as
  // an unknown repository id.
  EXPECT_EQ(run({"repositories", "--sort", "bogus"}).code, 2);
}

TEST_F(RepositoryCommandsTest, StatusOfANeverSeenDriveAndAFailingSweep) {
  // With an empty name the path stands in for it, both in the heading and in the advice to
  // connect.
  const std::int64_t drive = cat.add_drive("/vol/gone", "");
  // Not connected and without a last-seen time means MISSING. The update below adds a time, and
  // the same drive becomes OFFLINE.
  cat.conn().execute("UPDATE drives SET is_connected = 0, last_seen_at = NULL WHERE id = ?",
                     {drive});
  cat.conn().commit();
  CommandRegistry registry;
  // The sweep is passed into the command as a function, so one that throws can stand in for a
  // failed probe.
  registry.add(
      repositories_command([](db::Connection&) { throw std::runtime_error("probe refused"); }));
  const RunOutput r = run({"repositories", "status", "--detect"}, registry);
  // A failed sweep is reported on stderr, but the status known from the catalog is still printed
  // and the exit code stays 0.
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "lumatrove repositories status: detection error: probe refused\n");
  EXPECT_EQ(r.out,
            "Detecting repository presence\u2026\n1 repository/repositories:\n\n"
            "\U0001F534 /vol/gone  MISSING\n   Mount:     /vol/gone\n   Last seen: Never\n"
            "   \u26A0 Drive not connected \u2014 connect: /vol/gone\n\n"
            "Summary: 0 online  0 offline  1 missing\n");

  // Seen before but not connected now: offline, with its local last-seen date.
  cat.conn().execute(
      "UPDATE drives SET last_seen_at = 1700000000, display_name = 'Old' WHERE id = ?", {drive});
  cat.conn().commit();
  const RunOutput offline = run({"repositories", "status"});
  // The date is shown in local time, so the expected text is computed with the same conversion and
  // holds in any time zone.
  EXPECT_THAT(offline.out, HasSubstr("\U0001F7E1 Old  OFFLINE\n   Mount:     /vol/gone\n"
                                     "   Last seen: " +
                                     util::format_local(1700000000, "%Y-%m-%d") +
                                     "\n   \u26A0 Drive not connected \u2014 connect: Old\n"));
  EXPECT_THAT(offline.out, HasSubstr("Summary: 0 online  1 offline  0 missing\n"));
}

TEST_F(RepositoryCommandsTest, DetailShowsCapacityOnlyWhenRecorded) {
  const std::int64_t drive = cat.add_drive("/vol/cap", "Cap");
  // The command runs anew at each call, so the second check sees the update made in between.
  const auto detail = [&] { return run({"repository", std::to_string(drive)}).out; };
  EXPECT_THAT(detail(), ::testing::Not(HasSubstr("Capacity")));
  // A recorded capacity of zero is not the same as none: it prints "0 B", while the check above
  // expects no capacity line at all.
  cat.conn().execute("UPDATE drives SET total_bytes = 0, filesystem = 'apfs' WHERE id = ?",
                     {drive});
  cat.conn().commit();
  EXPECT_THAT(detail(), HasSubstr("  Filesystem    : apfs\n  Capacity      : 0 B\n" + rule()));
}

TEST_F(RepositoryCommandsTest, DetailCountsErrorsAndSkipsOnlyWhenPresent) {
  const std::int64_t drive = cat.add_drive("/vol/d", "D");
  cat.add_scan(drive, "complete", 1700000000);
  // The removed file is left out of the total of 4, and the statuses "error" and "io_error" are
  // added together, so the lines give 1 + 2 + 1.
  for (const char* status : {"extracted", "error", "io_error", "skipped", "removed"}) {
    FileSpec spec;
    spec.drive_id = drive;
    spec.status = status;
    cat.add_file(spec);
  }
  const RunOutput r = run({"repository", std::to_string(drive)});
  EXPECT_THAT(r.out, HasSubstr("  Total Files   : 4\n"));
  EXPECT_THAT(r.out, ::testing::EndsWith("  Last Scan     : 2023-11-14 22:13 UTC\n"
                                         "  Last Complete : 2023-11-14 22:13 UTC\n"
                                         "  Extracted     : 1\n  Errors        : 2\n"
                                         "  Skipped       : 1\n"));
}

TEST_F(RepositoryCommandsTest, RepositorySetFallsBackClearsAndRefuses) {
  const std::int64_t drive = cat.add_drive("/vol/x", "Volume X");
  const std::string id = std::to_string(drive);
  // The next step clears this name, so it would prove nothing if setting it had failed; hence the
  // fatal check.
  ASSERT_EQ(run({"repository-set", id, "--display-name", "Named"}).code, 0);

  // An empty value is an edit in its own right: it clears the name, and the one the drive was
  // added with shows again.
  RunOutput r = run({"repository-set", id, "--display-name", ""});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("  Display Name : Volume X\n"));

  // Without a field to change the command refuses instead of reporting an update that did nothing.
  r = run({"repository-set", id});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "lumatrove repository-set: no fields specified.\n"
            "Use --display-name, --description, --location, --appearance, or --type to update a "
            "repository.\n");

  // An image path alone is enough for an update. The type was not set in this test, so it shows as
  // Other.
  r = run({"repository-set", id, "--image", "/pics/x.png"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, ::testing::EndsWith("  Type         : Other\n  Image        : /pics/x.png\n"));

  // A type outside the accepted set exits with 2, as the unknown sort key does.
  EXPECT_EQ(run({"repository-set", id, "--type", "FLOPPY"}).code, 2);
  r = run({"repository-set", "99", "--type", "NAS"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "lumatrove repository-set: no repository with id=99\n");
  // The failed update must not have reached another repository's row.
  EXPECT_EQ(cat.conn().scalar("SELECT COUNT(*) FROM drives WHERE repository_type = 'NAS'"), 0);

  r = run({"repository", "99"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "lumatrove repository: no repository with id=99\n");
}

TEST(RepositoryCommandsMissingCatalog, HintsAndExitCodesByCommand) {
  TempDir dir;
  const std::string db = (dir / "absent.db").string();
  struct Case {
    std::vector<std::string> args;
    int code;
  };
  // The three commands that just read treat a missing catalog as nothing to show and exit with 0.
  // The edit could not be carried out, so it exits with 1. The hint is the same for all four.
  for (const Case& c :
       {Case{{"repositories"}, 0}, Case{{"repositories", "status"}, 0},
        Case{{"repository", "1"}, 0}, Case{{"repository-set", "1", "--type", "NAS"}, 1}}) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--db", db});
    const RunOutput r = run_cli(args);
    EXPECT_EQ(r.code, c.code) << c.args[0];
    EXPECT_EQ(r.out, kHint) << c.args[0];
  }
  // This has to be checked before duplicates runs, because that command creates the file.
  EXPECT_FALSE(std::filesystem::exists(db));

  // duplicates creates the catalog where its folder exists and fails where it does not.
  RunOutput r = run_cli({"duplicates", "--db", db});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "No duplicate groups found.\n");
  EXPECT_TRUE(std::filesystem::exists(db));
  // The parent folders are missing too, and the command does not create them, so opening the
  // catalog fails. Only the start of the message is compared.
  r = run_cli({"duplicates", "--db", (dir / "no" / "such" / "x.db").string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, StartsWith("lumatrove duplicates: "));
}

// The groups have sizes from 100 to 219 bytes. With two files each, the last one, group 120,
// totals 438 bytes and wastes 219, so it leads when the most wasteful come first.
TEST_F(RepositoryCommandsTest, DuplicatesLimitsAndOrders) {
  for (int g = 0; g < 120; ++g) {
    std::vector<std::int64_t> files;
    for (int m = 0; m < 2; ++m) {
      FileSpec spec;
      spec.size_bytes = 100 + g;
      files.push_back(cat.add_file(spec));
    }
    // The first character changes with g and repeats after sixteen groups, so the number at the
    // end keeps every hash different. The output shows the first sixteen characters, which are all
    // zeros for group 1.
    cat.add_group(std::string(64, "0123456789abcdef"[g % 16]) + std::to_string(g), files);
  }
  // Occurrences of the group heading are counted, and each search starts one character after the
  // last match so that the loop moves on.
  const auto groups_shown = [](const std::string& out) {
    std::size_t n = 0;
    for (auto at = out.find("  Group #"); at != std::string::npos;
         at = out.find("  Group #", at + 1))
      ++n;
    return n;
  };
  RunOutput r = run({"duplicates"});
  EXPECT_THAT(r.out, StartsWith("Duplicate groups: 120 total, showing first 50\n"));
  EXPECT_EQ(groups_shown(r.out), 50u);
  // A limit of zero falls back to the default of 50, whereas a negative one is raised to 1, as the
  // next run shows.
  EXPECT_EQ(groups_shown(run({"duplicates", "--limit", "0"}).out), 50u);
  r = run({"duplicates", "--limit", "-3", "--sort", "group_id"});
  // Sorting by id puts the smallest group first: two files of 100 bytes, 200 in total and 100
  // wasted.
  EXPECT_EQ(r.out,
            "Duplicate groups: 120 total, showing first 1\nSorted by: group_id\n\n"
            "  Group #1 \u2014 2 files, 200 B total, 100 B wasted\n"
            "    blake3: 0000000000000000\u2026\n");
  // Most wasted first: the group of the largest files.
  EXPECT_THAT(run({"duplicates", "--lim", "1"}).out,
              HasSubstr("  Group #120 \u2014 2 files, 438 B total, 219 B wasted\n"));
}

TEST(DuplicateGroupFormat, EmptyGroupsShortHashesAndUnconfirmedGroups) {
  // A group without a hash prints a single line, with no empty "blake3:" line under it.
  EXPECT_EQ(format_duplicate_group(db::DuplicateGroupSummary{}),
            "  Group #0 \u2014 0 files, 0 B total, 0 B wasted");
  // The hash has exactly sixteen characters, so it is printed whole and without an ellipsis. The
  // 3.0 KB shown come from the live size of 3072 bytes; the 9000 of the total size do not appear.
  db::DuplicateGroupSummary group{.group_id = 4,
                                  .blake3 = "abcdef0123456789",
                                  .total_size_bytes = 9000,
                                  .live_member_count = 3,
                                  .wasted_bytes = 2048,
                                  .live_size_bytes = 3072};
  EXPECT_EQ(format_duplicate_group(group),
            "  Group #4 \u2014 3 files, 3.0 KB total, 2.0 KB wasted\n    blake3: abcdef0123456789");
  // With the hash cleared and the group unconfirmed, the text advises another scan instead of
  // naming the 2.0 KB as wasted, since the files may still differ beyond the part that was
  // compared.
  group.blake3.clear();
  group.is_partial_hash = true;
  group.confirmed = false;
  EXPECT_EQ(format_duplicate_group(group),
            "  Group #4 \u2014 3 files, 3.0 KB total, unconfirmed (same size and first 64 MiB; "
            "whole contents not compared yet) \u2014 scan again to confirm; keep every copy until "
            "then");
}

}  // namespace
}  // namespace lumatrove::cli
