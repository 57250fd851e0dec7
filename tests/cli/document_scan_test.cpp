// Whole `scan` and `search` runs over folders of documents: office, web and archive files are
// found by their words, real and broken PDFs are catalogued without failing the scan, and scanned
// pages become searchable through OCR only when asked for.
#include <glob.h>

#include <filesystem>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lumatrove/cli/app.h"
#include "lumatrove/db/connection.h"
#include "lumatrove/extractors/ocr.h"
#include "lumatrove/util/fs.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/process.h"
#include "tests/support/cli_run.h"
#include "tests/support/document_fixtures.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::cli {
namespace {

namespace fs = std::filesystem;
using lumatrove::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using lumatrove::testing::run_cli;
using lumatrove::testing::RunOutput;

// One scanned folder and one catalog outside it.
class DocumentScan : public ::testing::Test {
 protected:
  RunOutput run(std::vector<std::string> args) const {
    args.push_back("--db");
    args.push_back(db_path().string());
    return run_cli(args);
  }
  // Scans the folder quietly and expects a clean, complete run.
  void scan(std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {"scan", folder_.path().string(), "--quiet"};
    args.insert(args.end(), extra.begin(), extra.end());
    const RunOutput r = run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_EQ(r.err, "");
    ASSERT_THAT(r.out, HasSubstr("Scan complete"));
  }
  RunOutput search(const std::string& word) const { return run({"search", word}); }
  // The names of the files a search lists.
  std::set<std::string> found(const std::string& word) const {
    const RunOutput r = search(word);
    EXPECT_EQ(r.code, 0) << r.err;
    std::set<std::string> names;
    std::istringstream lines(r.out);
    bool after_blank = false;
    for (std::string line; std::getline(lines, line);) {
      // A result block opens after a blank line with two spaces, the name and "  (size  type)".
      const auto gap = line.find("  (");
      if (after_blank && line.starts_with("  ") && gap != std::string::npos) {
        names.insert(line.substr(2, gap - 2));
      }
      after_blank = line.empty();
    }
    return names;
  }
  // One row of the file's catalog record joined with its metadata.
  Row file_row(const std::string& name) const {
    db::Connection conn = db::open_db_readonly(db_path());
    auto row = conn.query_one(
        "SELECT f.status, f.last_error_message, m.pdf_classification, m.pdf_page_count, "
        "m.pdf_image_page_count, m.archive_member_count, m.archive_member_list, m.insight_text, "
        "m.insight_source, (SELECT COUNT(*) FROM file_errors e WHERE e.file_id = f.id) AS errors "
        "FROM files f LEFT JOIN file_metadata m ON m.file_id = f.id WHERE f.filename = ?",
        {name});
    EXPECT_TRUE(row.has_value()) << name << " is not catalogued";
    return row.value_or(Row::object());
  }
  std::string scan_status() const {
    db::Connection conn = db::open_db_readonly(db_path());
    return conn.scalar("SELECT status FROM scans ORDER BY id DESC LIMIT 1").get<std::string>();
  }
  fs::path db_path() const { return data_ / db_name_; }

  TempDir folder_;
  TempDir data_;
  std::string db_name_ = "catalog.db";
};

TEST_F(DocumentScan, OfficeWebAndArchiveFilesAreFoundByTheirWords) {
  using namespace lumatrove::testing;
  write_docx(folder_ / "lab-report.docx", {"Results for the zebrafish cohort.", "Second part"});
  write_xlsx(folder_ / "climbs.xlsx", {"Summit", "Kilimanjaro"});
  write_pptx(folder_ / "talk.pptx", {"Welcome", "The Okapi at home"});
  folder_.write("rodents.html",
                "<html><head><title>Capybara facts</title>"
                "<script>var ignoreme = 'never indexed';</script></head>"
                "<body><h1>The capybara</h1><p>Largest of the rodents.</p></body></html>");
  write_zip(folder_ / "field-trip.zip", {{"notes/"}, {"notes/aardvark-sightings.txt", "seen"}});
  write_tar(folder_ / "backlog.tar", {"projects/narwhal-plan.txt"});
  // Named by its last extension a compressed TAR is a gzip stream, which is never opened.
  write_tar(folder_ / "old.tar.gz", {"walrus-census.txt"}, /*gzip=*/true);
  ASSERT_NO_FATAL_FAILURE(scan());

  const struct {
    const char* word;
    const char* file;
  } cases[] = {
      {"zebrafish", "lab-report.docx"}, {"Kilimanjaro", "climbs.xlsx"}, {"okapi", "talk.pptx"},
      {"Capybara", "rodents.html"},     {"aardvark", "field-trip.zip"}, {"narwhal", "backlog.tar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(found(c.word), std::set<std::string>{c.file});
  }
  // Script text is not part of the page's visible text.
  EXPECT_EQ(search("ignoreme").out, "No results found for: 'ignoreme'\n");

  const Row zip = file_row("field-trip.zip");
  EXPECT_EQ(zip["status"], "extracted");
  EXPECT_EQ(zip["archive_member_count"], 2);
  EXPECT_EQ(zip["archive_member_list"], "notes/ notes/aardvark-sightings.txt");
  // An archive keeps its file-name insight.
  EXPECT_EQ(zip["insight_source"], "filename");
  EXPECT_EQ(file_row("backlog.tar")["archive_member_count"], 1);
  const Row gz = file_row("old.tar.gz");
  EXPECT_EQ(gz["status"], "extracted");
  EXPECT_TRUE(gz["archive_member_count"].is_null());
  EXPECT_EQ(search("walrus").out, "No results found for: 'walrus'\n");
  EXPECT_EQ(scan_status(), "complete");
}

// The first PDF under /usr/share/doc, or nothing.
std::optional<fs::path> system_pdf() {
  glob_t found{};
  std::optional<fs::path> path;
  if (::glob("/usr/share/doc/*/*.pdf", 0, nullptr, &found) == 0 && found.gl_pathc > 0) {
    path = found.gl_pathv[0];
  }
  globfree(&found);
  return path;
}

// The longest word of ASCII letters alone (the first of equal length), lower-cased. A word that
// touches a digit or a non-ASCII letter (a ligature, say) is left out: the index would hold it
// as part of a longer token.
std::string distinctive_word(const std::string& text) {
  std::string best, word;
  bool plain = true;
  const auto consider = [&] {
    if (plain && word.size() > best.size() && word.size() <= 20) best = word;
    word.clear();
    plain = true;
  };
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      word += static_cast<char>(c | 0x20);
    } else if (u >= 0x80 || (c >= '0' && c <= '9') || c == '_') {
      word += c;
      plain = false;
    } else {
      consider();
    }
  }
  consider();
  return best;
}

TEST_F(DocumentScan, RealAndBrokenPdfsAreCataloguedWithoutFailingTheScan) {
  const auto source = system_pdf();
  if (!source) GTEST_SKIP() << "no PDF under /usr/share/doc";
  const auto info = util::run_process({"pdfinfo", source->string()});
  const auto text = util::run_process({"pdftotext", "-l", "2", source->string(), "-"});
  if (!info.ok() || !text.ok()) GTEST_SKIP() << "poppler-utils are not available";
  const auto pages_at = info.stdout_text.find("Pages:");
  ASSERT_NE(pages_at, std::string::npos);
  const long pages = std::stol(info.stdout_text.substr(pages_at + 6));
  const std::string word = distinctive_word(text.stdout_text);
  ASSERT_GE(word.size(), 6u) << "no usable word in the first pages";

  const std::string bytes = util::read_file(*source).value();
  lumatrove::testing::write_bytes(folder_ / "manual.pdf", bytes);
  // Cut in the middle: the cross-reference table and the end of the page tree are gone.
  lumatrove::testing::write_bytes(folder_ / "truncated.pdf", bytes.substr(0, bytes.size() / 2));
  lumatrove::testing::PdfSpec locked{{{{"Quarterly secrets"}}}};
  locked.locked = true;
  lumatrove::testing::write_bytes(folder_ / "locked.pdf", lumatrove::testing::make_pdf(locked));
  folder_.write("fake.pdf", "plain text that only calls itself a PDF\n");
  folder_.write("old-format.docx", "a binary word file of an older format, renamed");
  ASSERT_NO_FATAL_FAILURE(scan());
  EXPECT_EQ(scan_status(), "complete");

  const Row manual = file_row("manual.pdf");
  EXPECT_EQ(manual["status"], "extracted");
  EXPECT_EQ(manual["pdf_page_count"], pages);
  EXPECT_EQ(found(word).count("manual.pdf"), 1u) << word;

  struct Case {
    const char* file;
    std::optional<std::string> classification;
  };
  const Case cases[] = {
      {"locked.pdf", "encrypted_pdf"},
      {"fake.pdf", "corrupt_pdf"},
      {"truncated.pdf", std::nullopt},  // damaged: whatever the page model still makes of it
      {"old-format.docx", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Row row = file_row(c.file);
    EXPECT_EQ(row["status"], "extracted");
    EXPECT_TRUE(row["last_error_message"].is_null()) << row.dump();
    EXPECT_EQ(row["errors"], 0);
    if (c.classification) {
      EXPECT_EQ(row["pdf_classification"], *c.classification);
      EXPECT_TRUE(row["pdf_page_count"].is_null());
      EXPECT_TRUE(row["pdf_image_page_count"].is_null());
      // No text, so the file-name insight stays.
      EXPECT_EQ(row["insight_source"], "filename");
    }
  }
  EXPECT_EQ(file_row("old-format.docx")["insight_source"], "filename");
  EXPECT_FALSE(file_row("truncated.pdf")["pdf_classification"].is_null());
}

// The rendered words as a grey raster for a PDF page.
std::optional<lumatrove::testing::GreyPicture> picture_of(const std::string& words) {
  auto image = lumatrove::testing::rendered_text(words, 600);
  if (!image) return std::nullopt;
  const vips::VImage grey = image->extract_band(0).cast(VIPS_FORMAT_UCHAR);
  std::size_t size = 0;
  void* data = grey.write_to_memory(&size);
  lumatrove::testing::GreyPicture picture{grey.width(), grey.height(),
                                          std::string(static_cast<const char*>(data), size)};
  g_free(data);
  return picture;
}

TEST_F(DocumentScan, ScannedPdfIsFoundByItsWordsOnlyWithOcr) {
  const auto picture = picture_of("RECEIPT 9182");
  if (!picture) GTEST_SKIP() << "text rendering unavailable";
  extractors::ocr::reset_availability();
  if (!extractors::ocr::is_available()) GTEST_SKIP() << "tesseract not installed";
  lumatrove::testing::PdfSpec spec;
  spec.pages.push_back({.picture = *picture});
  lumatrove::testing::write_bytes(folder_ / "scan-0001.pdf", lumatrove::testing::make_pdf(spec));

  ASSERT_NO_FATAL_FAILURE(scan());
  EXPECT_EQ(file_row("scan-0001.pdf")["pdf_classification"], "image_only_pdf");
  EXPECT_EQ(search("receipt").out, "No results found for: 'receipt'\n");

  db_name_ = "with-ocr.db";
  ASSERT_NO_FATAL_FAILURE(scan({"--enable-ocr"}));
  EXPECT_EQ(found("receipt"), std::set<std::string>{"scan-0001.pdf"});
  const Row row = file_row("scan-0001.pdf");
  EXPECT_EQ(row["insight_source"], "ocr");
  EXPECT_THAT(row["insight_text"].get<std::string>(), HasSubstr("9182"));
}

}  // namespace
}  // namespace lumatrove::cli
