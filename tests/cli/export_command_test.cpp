// Tests of the catalog export: a scanned catalog in the three forms read back by outside readers,
// the filters and their edge cases on a laid-out catalog, and the command's checks and output.
#include "lumatrove/cli/export_command.h"

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lumatrove/admin/catalog_export.h"
#include "lumatrove/system/tools.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/process.h"
#include "lumatrove/util/regex.h"
#include "tests/support/catalog_fixture.h"
#include "tests/support/cli_run.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::cli {
namespace {

namespace fs = std::filesystem;
using catalog_export::ExportFilter;
using lumatrove::testing::CatalogFixture;
using lumatrove::testing::FileSpec;
using lumatrove::testing::run_cli;
using lumatrove::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Binary mode keeps line breaks as they were written, so checks on the last byte see what the
// command put in the file. A file that cannot be opened gives an empty string rather than a
// failure here.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Splits at each '\n' and keeps the piece after the last one, so text that ends in a break has a
// final empty string: "a\nb\n" gives "a", "b" and "". Empty text gives one empty string, not an
// empty list.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find('\n', start)) != std::string::npos; start = at + 1) {
    lines.push_back(text.substr(start, at - start));
  }
  lines.push_back(text.substr(start));
  return lines;
}

// Callers skip on an empty result, but only after their own checks of the text, so those checks
// still run on a machine without Python.
std::optional<fs::path> python3() {
  return tools::find_tool("python3");
}

// A folder of four files (two with the same content, one whose name needs CSV quoting) scanned
// into a catalog by the real `scan` command.
class ScannedCatalog : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("archive/notes.txt", "plain notes about the archive\n");
    dir_.write("archive/copy-one.txt", "the same words twice\n");
    dir_.write("archive/deeper/copy-two.txt", "the same words twice\n");
    dir_.write("archive/a,\"quoted\" name.txt", "a name with a comma and quotes\n");
    // The database lies beside archive/ and not in it, so the scan does not meet its own catalog
    // and the file count stays at 4.
    db_ = (dir_ / "catalog.db").string();
    const auto scan = run_cli({"scan", (dir_ / "archive").string(), "--db", db_});
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with a catalog
    // that was never filled.
    ASSERT_EQ(scan.code, 0) << scan.err;
  }

  // Hands back the whole run without judging it; each test checks the exit code before it reads
  // the file.
  testing::RunOutput export_as(const std::string& format, const fs::path& output) {
    return run_cli({"export", "--db", db_, "--format", format, "--output", output.string()});
  }

  TempDir dir_;
  std::string db_;
};

TEST_F(ScannedCatalog, JsonReadsBackThroughPythonAndHoldsTheScan) {
  const fs::path out = dir_ / "export.json";
  const auto run = export_as("json", out);
  ASSERT_EQ(run.code, 0) << run.err;
  // With --output the document goes to the file alone and standard output stays empty.
  EXPECT_EQ(run.out, "");
  const std::string text = read_all(out);
  // The file holds the bare document. The closing line break belongs to standard output only,
  // which StandardOutputGetsOneLineBreakAdded checks.
  EXPECT_THAT(text, Not(EndsWith("\n")));

  const Json doc = util::parse_json(text);
  // The keys are gathered in the order they are met and ElementsAre compares that order too, so
  // moving a section in the export fails here. The expected order is not alphabetical, so the
  // parsed document has to keep the written one.
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc.items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("generated_at", "summary", "repositories", "files", "duplicates"));
  // full_match covers the whole string: a UTC time in whole seconds, with no fraction and no
  // offset other than Z.
  EXPECT_TRUE(util::Regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")
                  .full_match(doc["generated_at"].get<std::string>()));
  EXPECT_EQ(doc["summary"]["total_repositories"], 1);
  EXPECT_EQ(doc["summary"]["total_files"], 4);
  EXPECT_EQ(doc["summary"]["duplicate_groups"], 1);
  ASSERT_EQ(doc["repositories"].size(), 1u);
  EXPECT_EQ(doc["repositories"][0]["total_files"], 4);
  EXPECT_EQ(doc["repositories"][0]["status_breakdown"]["total"], 4);
  ASSERT_EQ(doc["files"].size(), 4u);
  EXPECT_EQ(doc["files"][0]["repository_type"], doc["repositories"][0]["type"]);
  // The key must be absent altogether; a null value under it would fail as well.
  EXPECT_FALSE(doc["files"][0].contains("last_error_message"));
  ASSERT_EQ(doc["duplicates"].size(), 1u);
  // Only the two copies share their content, so four files give one group of two members.
  EXPECT_EQ(doc["duplicates"][0]["members"].size(), 2u);

  const auto py = python3();
  if (!py) GTEST_SKIP() << "python3 is not installed: the JSON was not read back by json.tool";
  const auto check = util::run_process({py->string(), "-m", "json.tool", out.string()});
  EXPECT_TRUE(check.ok()) << check.stderr_text;
}

TEST_F(ScannedCatalog, CsvReadsBackThroughPythonsCsvModule) {
  const fs::path out = dir_ / "export.csv";
  const auto run = export_as("csv", out);
  ASSERT_EQ(run.code, 0) << run.err;
  const std::string text = read_all(out);
  EXPECT_THAT(text, StartsWith("file_id,repository_id,repository_type,filename,path,extension,"
                               "size_bytes,mime_type,status,modified_at,handler,"
                               "duplicate_group_id\n"));
  // The comma forces quotes around the field, and each quote inside it is doubled: a,"quoted"
  // name.txt becomes "a,""quoted"" name.txt".
  EXPECT_THAT(text, HasSubstr("\"a,\"\"quoted\"\" name.txt\""));

  const auto py = python3();
  if (!py) GTEST_SKIP() << "python3 is not installed: the CSV was not read back by its csv module";
  // newline='' leaves line breaks to the csv module, as Python asks for. DictReader names each
  // cell by its header and gives every value as text, which is why the JSON values are turned into
  // text below.
  const std::string script =
      "import csv, json, sys\n"
      "with open(sys.argv[1], newline='', encoding='utf-8') as f:\n"
      "    print(json.dumps(list(csv.DictReader(f))))\n";
  const auto read = util::run_process({py->string(), "-c", script, out.string()});
  ASSERT_TRUE(read.ok()) << read.stderr_text;
  const Json rows = util::parse_json(read.stdout_text);

  // The JSON export of the same catalog is the reference. Row i is compared with file i, so both
  // forms must list the files in the same order, and each key of a JSON file must also be a CSV
  // column.
  db::Connection conn = db::open_db(db_);
  const Json doc = util::parse_json(catalog_export::export_json(conn));
  ASSERT_EQ(rows.size(), doc["files"].size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (const auto& [key, value] : doc["files"][i].items()) {
      SCOPED_TRACE(key);
      // A null must be an empty cell. Strings are taken as they are because dump() would put
      // quotes around them, while a number such as 4 dumps to the same text the cell holds.
      const std::string expected = value.is_null()     ? ""
                                   : value.is_string() ? value.get<std::string>()
                                                       : value.dump();
      EXPECT_EQ(rows[i][key], expected);
    }
  }
}

TEST_F(ScannedCatalog, MarkdownListsRepositoriesGroupsAndEveryFile) {
  const fs::path out = dir_ / "export.md";
  ASSERT_EQ(export_as("markdown", out).code, 0);
  const std::string text = read_all(out);
  // The expected text stops before the time, which differs from run to run.
  EXPECT_THAT(text, StartsWith("# Lumatrove Export Report\n\nGenerated: "));
  EXPECT_THAT(text, HasSubstr("\n## Summary\n\n- **Repositories:** 1\n- **Total files:** 4\n"));
  EXPECT_THAT(text, HasSubstr("\n### Repository 1: "));
  EXPECT_THAT(text, HasSubstr("- **Extracted:** "));
  EXPECT_THAT(text, HasSubstr("- **Duplicate groups:** 1\n- **Total duplicate files:** 2\n"));
  // Sixteen hexadecimal digits of the hash are shown, followed by the single ellipsis character
  // U+2026 and not by three dots.
  EXPECT_TRUE(util::Regex(R"(- \*\*Hash prefix:\*\* `[0-9a-f]{16}\x{2026}`)").contains(text));
  EXPECT_THAT(text, HasSubstr("\n| File ID | Filename | Path | Size | Type | Status |\n"
                              "|---------|----------|------|------|------|--------|\n| "));
  EXPECT_THAT(text, HasSubstr(" | notes.txt | "));
  EXPECT_THAT(text, EndsWith("|\n"));
}

TEST(CatalogExport, EmptyCatalogGivesZeroCountsAndTheEmptyLines) {
  CatalogFixture catalog;
  const Json doc = util::parse_json(catalog_export::export_json(catalog.conn()));
  // Comparing the dumped text pins the order of the keys and demands integer zeros; a total of
  // null over no files would fail.
  EXPECT_EQ(doc["summary"].dump(),
            R"({"total_repositories":0,"total_files":0,"total_size_bytes":0,"extracted_files":0,)"
            R"("errored_files":0,"removed_files":0,"skipped_files":0,"duplicate_groups":0})");
  EXPECT_TRUE(doc["repositories"].empty() && doc["files"].empty() && doc["duplicates"].empty());

  EXPECT_EQ(lines_of(catalog_export::export_csv(catalog.conn())).size(), 2u);  // header + ""

  // The last argument is the time to print, in seconds since 1970, so a 0 gives a fixed stamp that
  // can be matched exactly.
  const std::string md = catalog_export::export_markdown(catalog.conn(), {}, 0);
  EXPECT_THAT(md, StartsWith("# Lumatrove Export Report\n\nGenerated: 1970-01-01T00:00:00Z\n\n"));
  EXPECT_THAT(md, HasSubstr("\n*No repositories in catalog.*\n"));
  EXPECT_THAT(md, HasSubstr("\nNo duplicate groups found. (0 groups)\n"));
  EXPECT_THAT(md, EndsWith("\n*No files match the current filter.*\n"));
}

// Two drives: a live and a removed file on the first, a file on the second, and one duplicate
// group spanning both drives.
class LaidOutCatalog : public ::testing::Test {
 protected:
  void SetUp() override {
    first_ = catalog_.add_drive("/vol/first", "First");
    second_ = catalog_.add_drive("/vol/second", "Second");
    // The three sizes lie at the edges of the binary units (1023, 1024 and 1048576), which
    // MarkdownWritesSizesInBinaryUnits relies on. Changing one changes the sizes expected there.
    const auto a = catalog_.add_file({.drive_id = first_,
                                      .path = "/vol/first/a.jpg",
                                      .size_bytes = 1023,
                                      .status = "extracted"});
    // The id is not kept, because the removed file belongs to no duplicate group.
    catalog_.add_file({.drive_id = first_,
                       .path = "/vol/first/gone.txt",
                       .size_bytes = 1024,
                       .status = "removed"});
    // No status is given, so the fixture's default applies; the Markdown test expects it to read
    // "cataloged".
    const auto b = catalog_.add_file(
        {.drive_id = second_, .path = "/vol/second/b.jpg", .size_bytes = 1048576});
    catalog_.add_group(std::string(64, 'c'), {a, b});
  }

  // Calls the export directly and not through the command, so a filter reaches it without any
  // option checks in between.
  Json json(const ExportFilter& filter) {
    return util::parse_json(catalog_export::export_json(catalog_.conn(), filter));
  }

  CatalogFixture catalog_;
  std::int64_t first_ = 0, second_ = 0;
};

// Zero and negative limits both mean no file rows; a negative one does not mean unlimited. The
// summary still counts all three files, and the repositories and groups are listed in full.
TEST_F(LaidOutCatalog, LimitCapsOnlyTheFileRows) {
  for (const std::int64_t limit : {0, -3}) {
    SCOPED_TRACE(limit);
    const Json doc = json({.limit = limit});
    EXPECT_TRUE(doc["files"].empty());
    EXPECT_EQ(doc["summary"]["total_files"], 3);
    EXPECT_EQ(doc["repositories"].size(), 2u);
    EXPECT_EQ(doc["duplicates"].size(), 1u);
  }
  EXPECT_EQ(json({.limit = 2})["files"].size(), 2u);
}

// The filter narrows the file count and the repository list, but total_repositories still counts
// both drives. The group is kept because one member is on the second drive, and its member on the
// first drive is listed with it.
TEST_F(LaidOutCatalog, RepositoryFilterKeepsSpanningGroupsWhole) {
  const Json doc = json({.repository_id = second_});
  EXPECT_EQ(doc["summary"]["total_repositories"], 2);
  EXPECT_EQ(doc["summary"]["total_files"], 1);
  ASSERT_EQ(doc["repositories"].size(), 1u);
  EXPECT_EQ(doc["repositories"][0]["repository_id"], second_);
  ASSERT_EQ(doc["duplicates"].size(), 1u);
  const Json& members = doc["duplicates"][0]["members"];
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0]["repository_id"], first_);  // ordered by path
  EXPECT_EQ(members[1]["repository_id"], second_);
}

TEST_F(LaidOutCatalog, StatusFilterChangesFilesAndSummaryOnly) {
  const Json doc = json({.status = "removed"});
  ASSERT_EQ(doc["files"].size(), 1u);
  EXPECT_EQ(doc["files"][0]["path"], "/vol/first/gone.txt");
  EXPECT_EQ(doc["summary"]["total_files"], 1);
  EXPECT_EQ(doc["summary"]["removed_files"], 1);
  // The first drive holds one extracted and one removed file. Its breakdown counts both and
  // total_files counts only the live one, and neither follows the status filter.
  const Json& first = doc["repositories"][0];
  EXPECT_EQ(first["status_breakdown"]["total"], 2);
  EXPECT_EQ(first["status_breakdown"]["removed"], 1);
  EXPECT_EQ(first["total_files"], 1);  // the removed file is not a live one
  EXPECT_EQ(doc["duplicates"].size(), 1u);

  // A status that no file has gives an empty list and not an error.
  EXPECT_TRUE(json({.status = "no-such-status"})["files"].empty());
}

// Sizes below 1024 are written as whole bytes and larger ones are divided by powers of 1024 with
// one decimal: 1023 stays "1023 B", 1024 / 1024 is "1.0 KB" and 1048576 / 1048576 is "1.0 MB".
TEST_F(LaidOutCatalog, MarkdownWritesSizesInBinaryUnits) {
  const std::string md = catalog_export::export_markdown(catalog_.conn());
  EXPECT_THAT(md, HasSubstr(" | a.jpg | /vol/first/a.jpg | 1023 B | "));
  EXPECT_THAT(md, HasSubstr(" | gone.txt | /vol/first/gone.txt | 1.0 KB | "));
  EXPECT_THAT(md, HasSubstr(" | b.jpg | /vol/second/b.jpg | 1.0 MB | "));
  EXPECT_THAT(md, HasSubstr("### Repository " + std::to_string(first_) + ": First\n"));
  EXPECT_THAT(md, HasSubstr("- **Extracted:** 1  **Errored:** 0  **Skipped:** 0  **Removed:** 1"));
  // The group's id and size are left open; the dash between them must be U+2014.
  EXPECT_TRUE(
      util::Regex(R"(\n### Group \d+ \x{2014} 2 files \([0-9.]+ [KM]?B\)\n\n)").contains(md));
  // The hash of 64 letters c is cut to 16. Running on into the Files heading shows that the group
  // has just these two members, in path order.
  EXPECT_THAT(md, HasSubstr("\n- **Hash prefix:** `cccccccccccccccc\u2026`\n"
                            "- `/vol/first/a.jpg` (extracted)\n"
                            "- `/vol/second/b.jpg` (cataloged)\n\n## Files\n"));
}

TEST(ExportCommand, RefusesMissingCatalogAndUnknownRepository) {
  TempDir dir;
  const std::string db = (dir / "none.db").string();
  auto run = run_cli({"export", "--db", db});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err, "lumatrove export: no database found. Run 'lumatrove scan <path>' first.\n");
  // The refused export must not leave a new, empty database behind at the path it was given.
  EXPECT_FALSE(fs::exists(db));

  CatalogFixture catalog;
  // An unknown id is an error even though the catalog is empty, so it cannot be mistaken for an
  // export with no files.
  run = run_cli({"export", "--db", catalog.db_path().string(), "--repository", "42"});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err, "lumatrove export: no repository with id=42\n");
}

TEST(ExportCommand, StandardOutputGetsOneLineBreakAdded) {
  CatalogFixture catalog;
  const std::string db = catalog.db_path().string();
  const auto json = run_cli({"export", "--db", db});
  ASSERT_EQ(json.code, 0) << json.err;
  EXPECT_THAT(json.out, EndsWith("}\n"));
  EXPECT_THAT(json.out, Not(EndsWith("\n\n")));
  // The shortened --form must be taken as --format; otherwise the output would not match the CSV
  // below.
  const auto csv = run_cli({"export", "--db", db, "--form", "csv"});
  // The CSV already ends in a line break, so the command adds none. It also carries no time of its
  // own making, so two separate exports can be compared byte for byte.
  EXPECT_EQ(csv.out, std::string(catalog_export::export_csv(catalog.conn())));
}

TEST(ExportCommand, UnwritableOutputIsReported) {
  CatalogFixture catalog;
  // The parent folder does not exist and the command must not create it. The error names the path
  // and then gives the system's reason.
  const fs::path target = catalog.dir() / "no-folder" / "out.csv";
  const auto run =
      run_cli({"export", "--db", catalog.db_path().string(), "--output", target.string()});
  EXPECT_EQ(run.code, 1);
  EXPECT_THAT(run.err, StartsWith("lumatrove export: could not write to " + target.string() +
                                  ": No such file or directory"));
  EXPECT_EQ(run.out, "");
}

}  // namespace
}  // namespace lumatrove::cli
