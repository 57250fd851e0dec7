// `lumatrove repair`: target and format checks, the estimate, dry runs, real runs and limits.
#include "lumatrove/cli/repair_command.h"
#include "lumatrove/cli/common.h"

#include <gtest/gtest.h>

#include <fstream>

#include "lumatrove/db/repository_queries.h"
#include "lumatrove/imaging/image_library.h"
#include "lumatrove/preview/job.h"
#include "lumatrove/preview/preview_dir.h"
#include "lumatrove/preview/registry.h"
#include "tests/support/catalog_fixture.h"
#include "tests/support/cli_run.h"
#include "tests/support/image_fixtures.h"

namespace lumatrove::cli {
namespace {

namespace fs = std::filesystem;
using lumatrove::testing::CatalogFixture;
using lumatrove::testing::marked_image;
using lumatrove::testing::run_cli;
using lumatrove::testing::save_image;

// The third argument is the label width, with ten columns for the figure after it: 24 gives a line
// of 34 characters and 34 gives one of 44. The results of a run use the narrow form, the estimate
// the wide one.
TEST(RepairCommand, CountLinesAlignTheirFigures) {
  EXPECT_EQ(count_line("Checked:", 1234, 24), "Checked:                     1,234");
  EXPECT_EQ(count_line("Out of format scope:", 0, 34),
            "Out of format scope:                       0");
}

// The first two cases also name a database that does not exist, yet their errors speak of the
// target or the format. That fixes the order of the checks: target, then formats, then catalog.
TEST(RepairCommand, RefusesBadRequestsBeforeTouchingTheCatalog) {
  const lumatrove::testing::TempDir tmp;
  const std::string missing = (tmp / "none.db").string();
  std::string keys;
  // The list is taken from the registry, so a newly registered format needs no change here.
  for (const auto& key : preview::format_keys()) keys += (keys.empty() ? "" : ", ") + key;
  // The target is trimmed and lower-cased before it is looked up and reported. In the format case
  // JPEG is accepted in capitals and so is missing from the error, and a value that contains a
  // single quote is shown in double quotes.
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"unknown target",
       {"repair", " Thumbnails ", "--db", missing},
       "lumatrove repair: unknown target 'thumbnails'\n  Supported: orientation\n"},
      {"format outside the registry",
       {"repair", "orientation", "--format", "raw", "--format", "JPEG", "--format", "x'y", "--db",
        missing},
       "lumatrove repair orientation: unsupported format 'raw', \"x'y\"\n  Valid formats: " + keys +
           "\n"},
      {"missing catalog, target in any case",
       {"repair", "Orientation", "--db", missing},
       "ERROR: database not found: " + missing + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = run_cli(c.args);
    EXPECT_EQ(result.code, 1);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out, "");
  }
  // Refusing a request must not leave an empty database behind.
  EXPECT_FALSE(fs::exists(missing));
}

class RepairRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test goes on to draw images
    // without the image library.
    ASSERT_TRUE(imaging::ensure_image_library());
    drive_ = cat_.add_drive((cat_.dir() / "vol").string());
    // The drive is recorded as present, because files on an offline drive are counted as skipped
    // rather than eligible.
    db::update_repository_presence(cat_.conn(), drive_, true);
    fs::create_directories(cat_.dir() / "vol");
  }
  // A JPEG with a cached preview made before orientation handling.
  std::int64_t add_candidate(const std::string& name, std::optional<int> orientation) {
    // The original has to be a real JPEG at the catalogued path, since a real run reads its header
    // and makes the new preview from it.
    const fs::path path = cat_.dir() / "vol" / name;
    save_image(marked_image(80, 60), path, orientation);
    const std::int64_t id = cat_.add_file({.drive_id = drive_,
                                           .path = path.string(),
                                           .mime_type = std::string("image/jpeg"),
                                           .status = std::string("extracted")});
    // The old preview lies outside the catalog's preview folder, so a regenerated one cannot be
    // mistaken for it. No preview_state row is written, and the estimate still counts the file as
    // eligible.
    const fs::path old = cat_.dir() / ("old-" + std::to_string(id) + ".jpg");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its path is recorded.
    std::ofstream(old) << "old";
    cat_.add_meta(id, {{"thumbnail_path", old.string()}});
    return id;
  }
  lumatrove::testing::RunOutput repair(std::vector<std::string> extra) {
    std::vector<std::string> args = {"repair", "orientation", "--db", cat_.db_path().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_cli(args);
  }
  // The query runs on the fixture's own connection, so it sees what the command has committed to
  // the database.
  std::int64_t count(const std::string& sql) { return cat_.conn().scalar(sql).get<std::int64_t>(); }

  CatalogFixture cat_;
  std::int64_t drive_ = 0;
};

TEST_F(RepairRun, DryRunPrintsTheEstimateAndWritesNothing) {
  add_candidate("a.jpg", 6);
  // The format is given twice in different case and comes out once, as "jpeg". The limit of 1000
  // checks the thousands separator and is far above the single candidate, so it does not affect
  // the estimate.
  const auto result = repair({"--dry-run", "--format", "JPEG", "--format", "jpeg", "--limit",
                              "1000", "--repository", std::to_string(drive_)});
  EXPECT_EQ(result.code, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out,
            "Repair: preview orientation\n"
            "Database: " +
                cat_.db_path().string() +
                "\n"
                "Repository filter: " +
                std::to_string(drive_) +
                "\n"
                "Format filter: jpeg\n"
                "Limit: 1,000\n"
                "\n"
                "Eligible for orientation check:            1\n"
                "Skipped, original drive offline:           0\n"
                "Skipped, unsupported format:               0\n"
                "Skipped, already current:                  0\n"
                "Out of format scope:                       0\n"
                "\n"
                "(dry-run \u2014 nothing was read from image files and nothing was written)\n"
                "Eligible files will be header-read for EXIF orientation; only previews that are "
                "actually rotated or mirrored are regenerated. Source files are never modified.\n");
  // A dry run leaves no job, no state row and no recorded orientation. The image carries
  // orientation 6, so a header read that stored its result would show in the last count.
  EXPECT_EQ(count("SELECT COUNT(*) FROM preview_jobs"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM preview_state"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_metadata WHERE exif_orientation IS NOT NULL"), 0);
}

// The first file carries orientation 6 and must get a new preview; the second is given no
// orientation, so its old preview is already correct. Together they make the 2 checked files.
TEST_F(RepairRun, RegeneratesSidewaysPreviewsAndReportsTheCounts) {
  const std::int64_t sideways = add_candidate("a.jpg", 6);
  add_candidate("b.jpg", std::nullopt);
  const auto result = repair({});
  EXPECT_EQ(result.code, 0) << result.err;
  EXPECT_NE(result.out.find("\nChecking 2 cached previews (header-only EXIF read; regenerating "
                            "only previews that are actually rotated or mirrored)\u2026\n"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("\n\n"
                            "Checked:                         2\n"
                            "Previews regenerated:            1\n"
                            "Already correct:                 1\n"
                            "Failed:                          0\n"
                            "Original offline:                0\n"),
            std::string::npos)
      << result.out;
  // A run that completes below its limit prints neither a run status nor the advice to run again.
  EXPECT_EQ(result.out.find("Run status:"), std::string::npos);
  EXPECT_EQ(result.out.find("Limit reached."), std::string::npos);
  // The new preview is named after the file id and lives in the catalog's preview folder.
  const fs::path preview =
      preview::catalog_preview_dir(cat_.db_path()) / (std::to_string(sideways) + ".jpg");
  EXPECT_TRUE(fs::exists(preview));
  // The metadata row must now point at the new file instead of the old preview.
  EXPECT_EQ(
      cat_.conn().scalar("SELECT thumbnail_path FROM file_metadata WHERE file_id = ?", {sideways}),
      preview.string());

  // Neither file is a candidate any more, including the one that was checked and not regenerated.
  // --quiet does not suppress this message.
  const auto again = repair({"--quiet"});
  EXPECT_EQ(again.code, 0);
  EXPECT_NE(again.out.find("\nNo cached previews currently need an orientation check.\n"),
            std::string::npos)
      << again.out;
}

TEST_F(RepairRun, LimitLeavesTheRestForTheNextRun) {
  add_candidate("a.jpg", 6);
  add_candidate("b.jpg", 6);
  // Zero is a real limit, not "no limit": nothing is checked, no advice to continue is printed,
  // and both candidates stay for the next run.
  const auto zero = repair({"--limit", "0"});
  EXPECT_EQ(zero.code, 0);
  EXPECT_NE(zero.out.find("Checking 0 cached previews"), std::string::npos);
  EXPECT_EQ(zero.out.find("Limit reached."), std::string::npos);

  // One of two candidates is handled, so the advice to run again appears. --quiet drops the
  // "Checking" line but keeps the counts.
  const auto one = repair({"--limit", "1", "--quiet"});
  EXPECT_EQ(one.code, 0);
  EXPECT_EQ(one.out.find("Checking"), std::string::npos);
  EXPECT_NE(one.out.find("Checked:                         1\n"), std::string::npos);
  EXPECT_NE(one.out.find("\n\nLimit reached. Run the same command again to continue with the "
                         "remaining candidates.\n"),
            std::string::npos)
      << one.out;
  // One regenerated preview shows that the previous run finished its file and left exactly one
  // behind, even though the limit here is 5.
  EXPECT_NE(repair({"--limit", "5"}).out.find("Previews regenerated:            1\n"),
            std::string::npos);
}

TEST_F(RepairRun, ARunningJobOfThisProcessIsAConflict) {
  add_candidate("a.jpg", 6);
  // The row carries the token of this process, which the command shares because run_cli calls it
  // within the test program. That makes the job count as still running.
  cat_.conn().execute(
      "INSERT INTO preview_jobs (operation, status, started_at, process_token) "
      "VALUES ('repair_orientation', 'running', '2026-01-01T00:00:00Z', ?)",
      {preview::process_token()});
  // Without the commit the command's own connection would not see the running job.
  cat_.conn().commit();
  const auto result = repair({"--quiet"});
  // The conflict is an error on stderr with exit code 1, and --quiet does not hide it.
  EXPECT_EQ(result.code, 1);
  EXPECT_EQ(result.err,
            "lumatrove repair: An enrichment job is already running. Wait for it to finish or "
            "cancel it first.\n");
}

}  // namespace
}  // namespace lumatrove::cli
