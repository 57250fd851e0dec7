// Tests of `preview-status`: the exact report over a small catalog, the orientation section and
// its header-only sample, failing counts, and missing or unreadable catalogs.
#include "lumatrove/cli/preview_status_command.h"
#include "lumatrove/cli/common.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lumatrove/cli/parser.h"
#include "lumatrove/db/connection.h"
#include "tests/support/catalog_fixture.h"
#include "tests/support/cli_run.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::cli {
namespace {

namespace fs = std::filesystem;
using lumatrove::testing::CatalogFixture;
using lumatrove::testing::run_cli;
using lumatrove::testing::RunOutput;
using lumatrove::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

// A catalog fixture with verbs for the preview facts the report counts.
class PreviewCatalog : public CatalogFixture {
 public:
  // A file with its metadata row (when `thumbnail` or `orientation` is given) and its preview
  // state row (when `state` is given).
  std::int64_t add(const std::string& path, std::optional<std::string> mime,
                   const std::string& status, std::optional<std::string> thumbnail = {},
                   std::optional<std::string> state = {}, Json engine_version = nullptr,
                   std::optional<int> orientation = {}) {
    // The catalog row comes first because the metadata and preview-state rows are both keyed by
    // the id it returns.
    const std::int64_t id = add_file({.path = path, .mime_type = mime, .status = status});
    // What matters is whether the optional is engaged, not whether its text is empty. Passing ""
    // still writes a metadata row with an empty thumbnail path, which is a different case from
    // passing {} and having no metadata row at all.
    if (thumbnail || orientation) {
      Json meta = Json::object();
      if (thumbnail) meta["thumbnail_path"] = *thumbnail;
      if (orientation) meta["exif_orientation"] = *orientation;
      add_meta(id, meta);
    }
    if (state) {
      // The engine name is the same for every row, so cases differ by state and version. The
      // default engine_version of nullptr is stored as NULL.
      conn().execute(
          "INSERT INTO preview_state (file_id, state, engine, engine_version) VALUES (?, ?, ?, ?)",
          {id, *state, "image-raster", engine_version});
      // The command under test is handed just the path of the database and opens it itself, so an
      // uncommitted row would be invisible to it.
      conn().commit();
    }
    return id;
  }

  // The command name and --db go in front of the caller's options, so a test passes nothing but
  // the flags it is about. The vector is taken by value because it is changed here.
  RunOutput run(std::vector<std::string> args) const {
    args.insert(args.begin(), {"preview-status", "--db", db_path().string()});
    return run_cli(args);
  }
};

// One of each case the counts tell apart.
void lay_out_mixed(PreviewCatalog& c) {
  // The expected report follows from these rows: a to f are the 6 supported files, split into 3
  // cached (a, b, c), 2 missing (e, f) and 1 failed (d). Adding or changing a row shifts several
  // figures in the two tests that use this layout.
  c.add("/vol/a.jpg", "image/jpeg", "extracted", "/t/1.jpg", "available", 2, 6);  // current
  c.add("/vol/b.jpg", "image/jpeg", "extracted", "/t/2.jpg", "outdated", 1, 1);   // pre
  c.add("/vol/c.heic", "image/heic", "skipped", "/t/3.jpg");         // pre, no state row
  // The status "skipped" still counts as supported, and a cached preview with no state row is
  // taken as made before orientation handling.
  c.add("/vol/d.png", "image/png", "unsupported", {}, "failed", 1);  // failed
  c.add("/vol/e.jpeg", std::nullopt, "extracted");                   // missing, by extension
  c.add("/vol/f.jpg", "image/jpeg", "extracted", "", "pending");     // empty path: missing
  // This file is left out of the 6 supported files but is still in the HEIC total, which is why
  // that line reads 1 / 2 with c.heic as the cached one.
  c.add("/vol/g.heif", "image/heif", "cataloged");                   // not yet eligible
  // The cached path makes a leak visible: if removed files were counted, the cached figure would
  // be 4 instead of 3.
  c.add("/vol/h.jpg", "image/jpeg", "removed", "/t/8.jpg");          // removed: nowhere
  // The MIME type keeps this file out of the supported count, while the JPEG coverage line takes
  // it in by extension: a, b, e, f and i make the total of 5.
  c.add("/vol/i.jpg", "application/octet-stream", "extracted");      // the MIME type decides
  // This is the single file behind "Image files without a generator: 1"; the text file after it
  // appears in no count.
  c.add("/vol/j.cr2", "image/x-canon-cr2", "extracted");             // no generator
  c.add("/vol/k.txt", "text/plain", "extracted");
}

// The path differs for each temporary folder, so the header is built from it and whole outputs can
// be compared exactly. The engine version is spelled out, so a new version must be changed here as
// well as in the rows meant to count as current.
std::string header(const fs::path& db) {
  return "Lumatrove preview status\n"
         "==========================\n"
         "Database: " +
         db.string() +
         "\n"
         "Preview engine version: 2 (v2 = EXIF-orientation aware)\n\n";
}

// The label is padded to the given width and the figure is right-aligned in the ten columns after
// it. So 1,234,567, nine characters long, gets one extra space, while 12,345,678,901 with its
// fourteen is printed whole and runs past the column.
TEST(PreviewStatusFormat, PadsLabelsAndRightAlignsCountsWithSeparators) {
  struct Case {
    const char* label;
    // The type must be 64 bits wide, since 12345678901 does not fit in 32.
    std::int64_t count;
    const char* expected;
  };
  const Case cases[] = {
      {"Supported image files:", 0, "Supported image files:                     0"},
      {"  failed preview:", 1234567, "  failed preview:                  1,234,567"},
      {"x", 12345678901, "x                                 12,345,678,901"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(count_line(c.label, c.count, kStatusLabelWidth), c.expected);
  }
}

TEST(PreviewStatusCommand, ReportsCoverageOfASmallCatalog) {
  PreviewCatalog c;
  lay_out_mixed(c);
  const RunOutput r = c.run({});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Comparing the whole text also proves what is absent: the PNG gets no coverage line of its own,
  // and without --orientation the report stops after HEIC.
  EXPECT_EQ(r.out, header(c.db_path()) +
                       "Supported image files:                     6\n"
                       "  with a cached preview:                   3\n"
                       "    verified current (v2):                 1\n"
                       "    pre-orientation policy:                2\n"
                       "  missing preview:                         2\n"
                       "  failed preview:                          1\n"
                       "Image files without a generator:           1\n"
                       "\n"
                       "Format coverage (previews cached / total):\n"
                       "  JPEG:  2 / 5\n"
                       "  HEIC:  1 / 2\n");
}

TEST(PreviewStatusCommand, OrientationSectionCountsValuesCandidatesAndMigration) {
  PreviewCatalog c;
  lay_out_mixed(c);
  const RunOutput plain = c.run({"--orientation"});
  EXPECT_EQ(plain.code, 0) << plain.err;
  const std::string section =
      "\nEXIF orientation (recorded where indexed)\n"
      "-----------------------------------------\n";
  const std::string tail =
      "  Total with non-normal orientation: 1\n"
      "\n"
      "Estimated orientation-repair candidates: 2\n"
      "(previews generated before the orientation-aware engine, in formats that can carry EXIF "
      "orientation; the repair header-reads each one and regenerates only those actually rotated "
      "or mirrored)\n"
      "\n"
      "Preview-engine migration: REQUIRED \u2014 run\n"
      "  lumatrove repair orientation --dry-run\n";
  // Values that no file has are left out here, so two of the eight possible lines appear.
  EXPECT_THAT(plain.out, HasSubstr("  HEIC:  1 / 2\n" + section +
                                   "  1 (Normal): 1\n"
                                   "  6 (Rotated 90\u00b0 clockwise): 1\n" +
                                   tail));
  // Nothing may follow the migration advice when no sample is asked for.
  EXPECT_TRUE(plain.out.ends_with(tail));

  // With --detailed the same section lists all eight values, zeros included, and the totals after
  // it stay the same.
  const RunOutput detailed = c.run({"--orientation", "--detailed"});
  EXPECT_THAT(detailed.out,
              HasSubstr(section +
                        "  1 (Normal): 1\n"
                        "  2 (Mirrored horizontally): 0\n"
                        "  3 (Rotated 180\u00b0): 0\n"
                        "  4 (Mirrored vertically): 0\n"
                        "  5 (Mirrored horizontally, rotated 270\u00b0 clockwise): 0\n"
                        "  6 (Rotated 90\u00b0 clockwise): 1\n"
                        "  7 (Mirrored horizontally, rotated 90\u00b0 clockwise): 0\n"
                        "  8 (Rotated 270\u00b0 clockwise): 0\n" +
                        tail));
}

// The JPEG is current at version 2. The PDF has a cached preview and no state row, which would
// make an image a candidate; if it were counted, the estimate would be 1 and the migration
// required.
TEST(PreviewStatusCommand, WithoutValuesOrCandidatesSaysSoAndNeedsNoMigration) {
  PreviewCatalog c;
  c.add("/vol/a.jpg", "image/jpeg", "extracted", "/t/1.jpg", "available", 2);
  c.add("/vol/b.pdf", "application/pdf", "extracted", "/t/2.jpg");  // not EXIF-capable
  const RunOutput r = c.run({"--orientation", "--detailed"});
  EXPECT_EQ(r.code, 0) << r.err;
  // With no recorded value, one sentence replaces the list, even under --detailed, which would
  // otherwise print eight zero lines.
  EXPECT_TRUE(r.out.ends_with(
      "-----------------------------------------\n"
      "No orientation values indexed yet. Orientation is recorded by new scans and by "
      "'lumatrove repair orientation'.\n"
      "\n"
      "Estimated orientation-repair candidates: 0\n"
      "(previews generated before the orientation-aware engine, in formats that can carry EXIF "
      "orientation; the repair header-reads each one and regenerates only those actually rotated "
      "or mirrored)\n"
      "\n"
      "Preview-engine migration: not required \u2014 all cached previews are verified current.\n"))
      << r.out;
}

// These arguments are built by hand because the header-reading hook is a parameter of
// cmd_preview_status, which the sample test therefore calls directly.
ParsedArgs status_args(const fs::path& db, bool orientation, std::int64_t sample, bool detailed) {
  ParsedArgs args;
  args.set("db", db.string());
  args.set("orientation", orientation);
  args.set("sample", sample);
  args.set("detailed", detailed);
  return args;
}

// Candidates over real files: the sample reads headers of at most N of those without a recorded
// orientation, in file-id order.
TEST(PreviewStatusCommand, SampleHeaderReadsCandidatesWithoutARecordedOrientation) {
  PreviewCatalog c;
  const TempDir& dir = c.dir();
  const vips::VImage image = testing::marked_image(64, 48);
  const fs::path turned = dir / "turned.jpg";
  const fs::path upright = dir / "upright.jpg";
  const fs::path broken = dir / "broken.jpg";
  const fs::path recorded = dir / "recorded.jpg";
  const fs::path beyond = dir / "beyond.jpg";
  testing::save_image(image, turned, 6);
  testing::save_image(image, upright, 1);
  // The file exists but holds plain text, so its header read fails and it lands in the
  // "unreadable" count.
  dir.write("broken.jpg", "not an image at all");
  testing::save_image(image, recorded, 6);
  testing::save_image(image, beyond, 6);
  // The state is "available", but engine version 1 is behind the current 2, so the file is still a
  // candidate. Insertion order matters from here on, as it sets the file ids and so the order of
  // the sample.
  c.add(turned.string(), "image/jpeg", "extracted", "/t/1.jpg", "available", 1);
  c.add(upright.string(), "image/jpeg", "extracted", "/t/2.jpg");
  c.add(broken.string(), "image/jpeg", "extracted", "/t/3.jpg");
  // The orientation 6 is already in the catalog, so the sample passes over this file and does not
  // spend one of its three reads on it.
  c.add(recorded.string(), "image/jpeg", "extracted", "/t/4.jpg", {}, nullptr, 6);
  // This is the fourth file without a recorded orientation, so a sample of 3 ends before it.
  c.add(beyond.string(), "image/jpeg", "extracted", "/t/5.jpg");

  std::vector<fs::path> read;
  PreviewStatusHooks hooks;
  // The path is noted before the real reader runs, so a file whose header cannot be read is still
  // in the list.
  hooks.read_header = [&](const fs::path& path) {
    read.push_back(path);
    return imaging::effective_orientation(path);
  };
  const std::string sample_tail =
      "\nSample of 3 candidate files (header-only read):\n"
      "  non-normal orientation (sideways previews): 1\n"
      "  normal/no orientation: 1\n"
      "  unreadable: 1\n";
  {
    std::ostringstream out, err;
    EXPECT_EQ(cmd_preview_status(status_args(c.db_path(), true, 3, true), out, err, hooks), 0);
    // Exactly three reads in id order: recorded.jpg is passed over and beyond.jpg is not reached.
    EXPECT_EQ(read, (std::vector<fs::path>{turned, upright, broken}));
    // The unreadable file gets no "sample:" line of its own and shows up only in the closing
    // counts.
    EXPECT_TRUE(out.str().ends_with(
        "  lumatrove repair orientation --dry-run\n"
        "  sample: " +
        turned.string() + " -> 6\n  sample: " + upright.string() + " -> 1\n" + sample_tail))
        << out.str();
  }
  {
    // Without --detailed no path is printed.
    std::ostringstream out, err;
    EXPECT_EQ(cmd_preview_status(status_args(c.db_path(), true, 3, false), out, err, hooks), 0);
    // The match is case-sensitive, so the heading "Sample of 3 candidate files" does not trip it.
    EXPECT_THAT(out.str(), Not(HasSubstr("sample: ")));
    EXPECT_TRUE(out.str().ends_with(sample_tail));
  }
  // Both runs above added their paths to the list; it is emptied so that the last check sees just
  // the reads of the loop.
  read.clear();
  // A sample size without --orientation, a size of zero and a negative size each mean no sample:
  // the exit code stays 0 and no header is read.
  for (const auto& [orientation, sample] :
       std::vector<std::pair<bool, std::int64_t>>{{false, 5}, {true, 0}, {true, -4}}) {
    SCOPED_TRACE(std::to_string(orientation) + " " + std::to_string(sample));
    std::ostringstream out, err;
    EXPECT_EQ(
        cmd_preview_status(status_args(c.db_path(), orientation, sample, true), out, err, hooks),
        0);
    EXPECT_THAT(out.str(), Not(HasSubstr("Sample of")));
  }
  // The streamed front() is evaluated only when the check fails, that is, when the list has an
  // element.
  EXPECT_TRUE(read.empty()) << read.front();
}

TEST(PreviewStatusCommand, MissingCatalogIsReportedAndNotCreated) {
  TempDir dir;
  const fs::path db = dir / "nowhere" / "lumatrove.db";
  const RunOutput r = run_cli({"preview-status", "--db", db.string(), "--orientation"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ERROR: database not found: " + db.string() + "\n");
  // An empty folder shows that neither the database nor its parent "nowhere" was made.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(PreviewStatusCommand, FileThatIsNotACatalogCannotBeOpened) {
  TempDir dir;
  // The file exists, so the "not found" check passes and the failure comes from SQLite, which
  // rejects a file without its header. The end of the expected message is SQLite's own wording.
  const fs::path db = dir.write("notes.db", std::string(4096, 'x'));
  const RunOutput r = run_cli({"preview-status", "--db", db.string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ERROR: could not open database read-only: file is not a database\n");
}

// An old catalog without the metadata and preview tables: those counts are 0, the report still
// prints, and nothing is created or migrated.
TEST(PreviewStatusCommand, FailingCountsAreZeroAndTheCatalogIsNotMigrated) {
  TempDir dir;
  const fs::path db = dir / "old.db";
  {
    // The inner block closes this connection before the command opens the same file.
    db::Connection conn = db::open_db(db);
    conn.execute_script(
        "CREATE TABLE files (id INTEGER PRIMARY KEY, path TEXT, extension TEXT, mime_type TEXT,"
        " status TEXT);"
        "INSERT INTO files VALUES (1, '/a.jpg', '.jpg', 'image/jpeg', 'extracted');"
        "INSERT INTO files VALUES (2, '/b.heic', '.heic', NULL, 'skipped');");
  }
  const RunOutput r = run_cli({"preview-status", "--db", db.string(), "--orientation"});
  EXPECT_EQ(r.code, 0) << r.err;
  // One row counts by its MIME type, the other, whose MIME type is NULL, by its .heic extension.
  EXPECT_THAT(r.out, HasSubstr("Supported image files:                     2\n"
                               "  with a cached preview:                   0\n"));
  // The totals need just the files table, so they stay right while the cached figures fall back to
  // 0.
  EXPECT_THAT(r.out, HasSubstr("  JPEG:  0 / 1\n  HEIC:  0 / 1\n"));
  EXPECT_THAT(r.out, HasSubstr("No orientation values indexed yet."));
  db::Connection check = db::open_db_readonly(db);
  // sqlite_master lists tables and indexes alike, and an INTEGER PRIMARY KEY adds no index, so any
  // object the command created would show up beside "files".
  EXPECT_EQ(check.scalar("SELECT group_concat(name) FROM sqlite_master"), "files");
}

}  // namespace
}  // namespace lumatrove::cli
