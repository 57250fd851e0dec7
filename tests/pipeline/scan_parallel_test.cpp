// One generated tree of every kind of file, scanned with one extraction worker and with four:
// the catalogs agree row for row.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "lumatrove/db/pipeline_queries.h"
#include "lumatrove/pipeline/orchestrator.h"
#include "lumatrove/util/process.h"
#include "tests/support/catalog_fixture.h"
#include "tests/support/document_fixtures.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::pipeline {
namespace {

using testing::CatalogFixture;
using testing::TempDir;
namespace fs = std::filesystem;

// A black image drawn by the vips program: in its own process, so libvips's thread pool never
// runs inside the test under ThreadSanitizer.
void write_image(const fs::path& path, int width, int height) {
  // The varying sizes matter to the callers: black images of the same size and format could come
  // out identical and form extra duplicate groups.
  const auto run = util::run_process({"vips", "black", path.string(), std::to_string(width),
                                      std::to_string(height), "--bands", "3"});
  if (!run.ok()) throw std::runtime_error("vips black failed: " + run.stderr_text);
}

// Text, office, PDF, photos, archives, files that cannot be read or decoded, and duplicates.
void write_mixed_tree(const TempDir& tree) {
  // Each note has its own number and so its own digest. Note 3 is written again below as
  // copy-of-note-3.txt, which makes the first duplicate group.
  for (int i = 0; i < 24; ++i) {
    tree.write("text/note-" + std::to_string(i) + ".txt",
               "Note number " + std::to_string(i) + ". Some words about the harbour.");
  }
  tree.write("text/readme.md", "# Harbour\nA short readme.");
  tree.write("text/table.csv", "a,b\n1,2\n");
  tree.write("text/copy-of-note-3.txt", "Note number 3. Some words about the harbour.");
  fs::create_directories(tree / "office");
  testing::write_docx(tree / "office/letter.docx", {"Dear reader,", "the harbour is open."});
  testing::write_xlsx(tree / "office/budget.xlsx", {"rent", "boats"});
  testing::write_pptx(tree / "office/talk.pptx", {"Harbour history", "Boats"});
  testing::write_bytes(tree / "office/broken.docx", "PK not really a package");
  fs::create_directories(tree / "pdf");
  for (int i = 0; i < 4; ++i) {
    // Text and title both carry the number, so the four reports differ; only the copy of report 1
    // made below adds a duplicate group.
    testing::PdfSpec spec;
    spec.pages.push_back({{"Harbour report " + std::to_string(i), "The boats came in."}});
    spec.info["Title"] = "Report " + std::to_string(i);
    testing::write_bytes(tree / ("pdf/report-" + std::to_string(i) + ".pdf"),
                         testing::make_pdf(spec));
  }
  fs::copy_file(tree / "pdf/report-1.pdf", tree / "pdf/report-1-copy.pdf");
  testing::write_bytes(tree / "pdf/broken.pdf", "%PDF-1.4\nnot a document");
  fs::create_directories(tree / "photos");
  for (int i = 0; i < 4; ++i) {
    // Widths are 64, 72, 80 and 88, so the four pictures differ. The later copy of img-2 is the
    // third and last duplicate pair.
    write_image(tree / ("photos/img-" + std::to_string(i) + ".jpg"), 64 + 8 * i, 48);
  }
  testing::write_exif(tree / "photos/img-0.jpg",
                      {{"Exif.Image.Make", "Canon"}, {"Exif.Image.Model", "EOS 5D"}});
  write_image(tree / "photos/icon.png", 32, 32);
  fs::copy_file(tree / "photos/img-2.jpg", tree / "photos/img-2-copy.jpg");
  // Entropy-coded bytes zeroed before the end-of-image marker: decodes with a warning.
  write_image(tree / "photos/damaged.jpg", 40, 40);
  std::ifstream in(tree / "photos/damaged.jpg", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Searches from the back, because the same two bytes may also appear earlier, for example in an
  // embedded preview.
  const std::size_t eoi = bytes.rfind("\xFF\xD9");
  ASSERT_NE(eoi, std::string::npos);
  // Ten bytes before the marker give way to five zeros, which leaves the file five bytes shorter
  // with its end marker intact.
  bytes = bytes.substr(0, eoi - 10) + std::string(5, '\0') + bytes.substr(eoi);
  testing::write_bytes(tree / "photos/damaged.jpg", bytes);
  testing::write_bytes(tree / "photos/not-an-image.jpg", "plain text in disguise");
  fs::create_directories(tree / "archives");
  // "docs/" ends in a slash and has no content, which is how a zip archive stores a folder.
  testing::write_zip(tree / "archives/bundle.zip", {{"a.txt", "alpha"}, {"docs/", ""}});
  testing::write_tar(tree / "archives/bundle.tar", {"one.txt", "two.txt"});
  testing::write_bytes(tree / "archives/broken.zip", "PK\x03\x04 truncated");
  tree.write("other/blob.bin", std::string(3000, 'z'));
  // The link's target is never created, so following it fails although the link itself can be
  // listed.
  fs::create_symlink(tree / "nowhere.txt", tree / "other/dangling.txt");
  testing::write_bytes(tree / "photos/phone.heic", "not a HEIF container");
  // Refused by the status read below, so it is counted unreadable and never catalogued.
  tree.write("other/secret.txt", "nobody may read this");
}

// Replaces the status read for one file name and passes the rest to the real one. Since the
// refusal is made in code, it does not depend on file modes, which would not hold back a test run
// as root.
DiscoverSeams refusing_secret() {
  DiscoverSeams seams;
  seams.stat_entry = [](const std::string& path, EntryStatus& status) {
    return path.ends_with("secret.txt") ? EACCES : default_stat_entry(path, status);
  };
  return seams;
}

// Every row of `sql` without the columns in `drop`.
std::vector<Row> rows(db::Connection& conn, const std::string& sql,
                      const std::vector<std::string>& drop = {}) {
  // The query must fix the row order, since callers compare the vectors element by element. `drop`
  // takes out columns that may differ between two equal scans, such as ids and timestamps.
  std::vector<Row> out = conn.query(sql);
  for (Row& row : out) {
    for (const auto& key : drop) row.erase(key);
  }
  return out;
}

// A copy of what one scan stored, held apart from the database so that it can still be compared
// after the catalog of that scan is gone.
struct Catalog {
  std::vector<Row> files, metadata, fts, errors, groups, scan;
};

// Scans `root` into a catalog of its own, so no run sees rows of another, and checks the running
// totals before taking the copy. A `write_group` of 1 stores extracted files one by one; the
// default 0 is what the grouped run uses.
Catalog scan_with(const std::string& root, std::int64_t workers, std::size_t write_group = 0) {
  CatalogFixture cat;
  const std::int64_t drive = cat.add_drive(root);
  const std::int64_t scan = db::create_scan(cat.conn(), drive, root);
  models::ScanConfig config;
  config.n_extract_workers = workers;
  ThreadedPipelineOrchestrator orch(cat.conn(), config, {},
                                    default_stages_with(refusing_secret(), write_group));
  orch.start(root, drive, scan);
  const auto result = orch.wait();
  // This function returns a value, so a fatal assertion is not possible; the `if` below keeps a
  // missing result from being dereferenced.
  EXPECT_TRUE(result);
  if (result) {
    EXPECT_EQ(result->status, "complete");
  }
  db::Connection& c = cat.conn();
  // The totals the catalog's triggers keep during the scan equal a recount of the live files.
  EXPECT_EQ(
      c.query("SELECT category, drive_id, file_count, size_bytes FROM live_category_totals "
              "WHERE file_count != 0 ORDER BY 1, 2"),
      c.query("SELECT (CASE WHEN handler = 'photo' THEN 'image' WHEN handler = 'video' THEN "
              "'video' WHEN handler = 'audio' THEN 'audio' WHEN handler = 'archive' THEN "
              "'archive' WHEN handler = 'document' AND mime_type = 'application/pdf' THEN 'pdf' "
              "WHEN handler = 'document' THEN 'document' ELSE 'other' END) AS category, drive_id, "
              "COUNT(*) AS file_count, SUM(size_bytes) AS size_bytes FROM files "
              "WHERE status IS NOT 'removed' GROUP BY 1, 2 ORDER BY 1, 2"));
  // Months come from epoch seconds in UTC, so a modified_at of 0 falls in '1970-01'. A time that
  // strftime cannot convert counts under the empty month, while a file without a time is in no
  // month at all.
  EXPECT_EQ(c.query("SELECT month, file_count FROM live_month_totals WHERE file_count != 0 "
                    "ORDER BY 1"),
            c.query("SELECT COALESCE(strftime('%Y-%m', modified_at, 'unixepoch'), '') AS month, "
                    "COUNT(*) AS file_count FROM files WHERE status IS NOT 'removed' AND "
                    "modified_at IS NOT NULL GROUP BY 1 ORDER BY 1"));
  Catalog out;
  // Group ids depend on the order in which groups were made, so the group's digest stands in for
  // the id. The other dropped columns are ids too, apart from the extraction time.
  out.files = rows(
      c,
      "SELECT f.*, g.blake3 AS group_digest FROM files f "
      "LEFT JOIN duplicate_groups g ON g.id = f.duplicate_group_id ORDER BY f.path",
      {"id", "drive_id", "scan_id", "extracted_scan_id", "extracted_at", "duplicate_group_id"});
  out.metadata = rows(
      c, "SELECT f.path, m.* FROM file_metadata m JOIN files f ON f.id = m.file_id ORDER BY f.path",
      {"file_id"});
  out.fts =
      rows(c,
           "SELECT f.path, x.filename, x.extracted_text, x.title, x.author, x.insight_text, "
           "x.gps_location FROM fts_index x JOIN files f ON f.id = x.file_id ORDER BY f.path");
  // Ordering by error id within a path keeps several errors of one file in the order they were
  // recorded, so that order is compared as well.
  out.errors = rows(c,
                    "SELECT f.path, e.stage, e.error_type, e.error_message FROM file_errors e "
                    "JOIN files f ON f.id = e.file_id ORDER BY f.path, e.id");
  // recommended_keep_id is a file id and may differ between runs, so the choice of file to keep is
  // not part of the comparison.
  out.groups = rows(c, "SELECT * FROM duplicate_groups ORDER BY blake3",
                    {"id", "recommended_keep_id", "created_at", "updated_at"});
  // No ORDER BY is needed: the catalog is new and holds this one scan.
  out.scan = rows(c,
                  "SELECT status, files_discovered, files_classified, files_hashed, "
                  "files_extracted, files_errored, files_unchanged, error_summary FROM scans");
  return out;
}

TEST(ScanParallel, OneWorkerAndFourStoreTheSameCatalog) {
  TempDir tree;
  write_mixed_tree(tree);
  const std::string root = tree.path().string();
  // Both runs read the same tree at the same root, so paths can serve as the key that matches
  // their rows.
  const Catalog one = scan_with(root, 1);
  const Catalog four = scan_with(root, 4);

  // The tree exercises what it should: every outcome is there.
  ASSERT_GE(one.files.size(), 50u);
  std::set<std::string> statuses;
  for (const Row& f : one.files) statuses.insert(f["status"].get<std::string>());
  EXPECT_TRUE(statuses.count("extracted"));
  EXPECT_TRUE(statuses.count("io_error"));
  // The pairs are note 3, report 1 and img-2, each with its copy. Any further identical files in
  // the tree would change this number.
  EXPECT_EQ(one.groups.size(), 3u);
  // secret.txt has no row in files, so the scan's summary is the place where its refusal shows.
  EXPECT_NE(one.scan[0]["error_summary"].get<std::string>().find("1 file could not be read"),
            std::string::npos);

  EXPECT_EQ(one.files, four.files);
  EXPECT_EQ(one.metadata, four.metadata);
  EXPECT_EQ(one.fts, four.fts);
  EXPECT_EQ(one.errors, four.errors);
  EXPECT_EQ(one.groups, four.groups);
  EXPECT_EQ(one.scan, four.scan);
}

// Extracted files written in groups store what writing them one by one stores.
TEST(ScanParallel, GroupedWritesStoreWhatFileByFileWritesStore) {
  TempDir tree;
  write_mixed_tree(tree);
  // Enough text files that groups of several form behind the extraction threads.
  for (int i = 0; i < 150; ++i) {
    // The number keeps every text distinct, and the tail of zero to six letters varies the length:
    // file 8 ends in one x, file 13 in six.
    tree.write("many/n-" + std::to_string(i) + ".txt",
               "Harbour log " + std::to_string(i) + ". The tide " + std::string(i % 7, 'x'));
  }
  const std::string root = tree.path().string();
  // Four workers in both runs, so the size of the write group is the only difference between them.
  const Catalog single = scan_with(root, 4, 1);
  const Catalog grouped = scan_with(root, 4);
  // Makes sure the extra files reached the text index; otherwise two equally empty catalogs would
  // pass the comparisons below.
  ASSERT_GE(single.fts.size(), 150u);
  EXPECT_EQ(single.files, grouped.files);
  EXPECT_EQ(single.metadata, grouped.metadata);
  EXPECT_EQ(single.fts, grouped.fts);
  EXPECT_EQ(single.errors, grouped.errors);
  EXPECT_EQ(single.groups, grouped.groups);
  EXPECT_EQ(single.scan, grouped.scan);
}

}  // namespace
}  // namespace lumatrove::pipeline
