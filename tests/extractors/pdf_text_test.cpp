// Tests of the PDF extractor on hand-written PDFs: classification, text, information, hooks.
#include "lumatrove/extractors/pdf_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <glob.h>

#include <atomic>

#include "lumatrove/util/process.h"
#include "lumatrove/util/text.h"
#include "tests/support/document_fixtures.h"
#include "tests/support/file_metadata.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::extractors {
namespace {

using lumatrove::testing::make_pdf;
using lumatrove::testing::metadata_of;
using lumatrove::testing::PdfPageSpec;
using lumatrove::testing::PdfSpec;
using lumatrove::testing::TempDir;
using lumatrove::testing::write_bytes;

// The three kinds of page from which the tests build documents: text only, a picture without text,
// and neither.
const PdfPageSpec kText{{"Some words here."}};
const PdfPageSpec kImage{{}, true};
const PdfPageSpec kBlank{};

// Expands pairs of count and page in order, so {{5, kText}, {3, kImage}} becomes five text pages
// followed by three image pages.
std::vector<PdfPageSpec> pages(std::initializer_list<std::pair<int, PdfPageSpec>> runs) {
  std::vector<PdfPageSpec> out;
  for (const auto& [count, page] : runs) out.insert(out.end(), count, page);
  return out;
}

class PdfTest : public ::testing::Test {
 protected:
  // Calls that keep the default name write to the same path, so a test that needs two documents at
  // once has to name them.
  std::filesystem::path write(const PdfSpec& spec, const std::string& name = "doc.pdf") {
    const auto path = dir_ / name;
    write_bytes(path, make_pdf(spec));
    return path;
  }
  // Empty services mean that no preview or OCR hook is set. The record's id 42 comes back in
  // results and in the names of preview files.
  models::ExtractResult extract(const std::filesystem::path& path,
                                const models::ScanConfig* config = nullptr,
                                PdfServices services = {}) {
    models::HashedRecord rec;
    rec.path = path.string();
    rec.filename = path.filename().string();
    rec.mime_type = "application/pdf";
    rec.handler = "document";
    rec.file_id = 42;
    return PdfTextExtractor(std::move(services)).extract(rec, config);
  }
  TempDir dir_;
};

// Text and image pages together make mixed_pdf even when blanks are among them. With only one of
// the two kinds, a single blank page is enough for no_content_pdf: nine text pages and one blank
// do not count as text_pdf. A picture on a page that also has text is not counted as an image
// page, so the caption case reports 0.
TEST_F(PdfTest, ClassifiesByWhatPagesCarry) {
  struct Case {
    const char* name;
    std::vector<PdfPageSpec> pages;
    const char* classification;
    int page_count;
    int image_pages;
  } cases[] = {
      {"ten text pages", pages({{10, kText}}), "text_pdf", 10, 0},
      {"nine text and one blank", pages({{9, kText}, {1, kBlank}}), "no_content_pdf", 10, 0},
      {"text, images and blanks", pages({{5, kText}, {3, kImage}, {2, kBlank}}), "mixed_pdf", 10,
       3},
      {"images only", pages({{3, kImage}}), "image_only_pdf", 3, 3},
      {"image with text counts as text", pages({{1, {{"caption"}, true}}}), "text_pdf", 1, 0},
      {"images and blanks", pages({{2, kImage}, {1, kBlank}}), "no_content_pdf", 3, 2},
      {"no pages", {}, "no_content_pdf", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = extract(write({c.pages}));
    ASSERT_TRUE(result.success);
    EXPECT_EQ(result.metadata.pdf_classification, c.classification);
    EXPECT_EQ(result.metadata.pdf_page_count, c.page_count);
    EXPECT_EQ(result.metadata.pdf_image_page_count, c.image_pages);
  }
}

TEST_F(PdfTest, TextLayerWordsAndInsight) {
  // Five words on the first page and two on the second give the count of 7.
  const auto result = extract(write({{{{"Annual figures rose. Costs fell"}}, {{"Second page"}}}}));
  // The pattern leaves the white space around the page break open and insists only on a line break
  // between the two pages.
  EXPECT_THAT(
      result.metadata.extracted_text.value(),
      ::testing::MatchesRegex("Annual figures rose\\. Costs fell\\s*\n\\s*Second page\\s*"));
  EXPECT_EQ(result.metadata.word_count, 7);
  EXPECT_EQ(result.metadata.insight_text, "Annual figures rose.");
  EXPECT_EQ(result.metadata.insight_source, "pdf");
}

TEST_F(PdfTest, TextLayerIsCutToExactlyTheCap) {
  // The line has 10 + 1 + 10 + 1 + 6 = 28 characters, so the first page alone passes the cap of
  // 25. The page count must still be 5: cutting the text does not cut the counting.
  models::ScanConfig config{.max_extracted_text_chars = 25};
  const auto result = extract(write({pages({{5, {{"abcdefghij klmnopqrst uvwxyz"}}}})}), &config);
  EXPECT_EQ(util::cp_count(result.metadata.extracted_text.value()), 25u);
  EXPECT_EQ(result.metadata.pdf_page_count, 5);
}

TEST_F(PdfTest, DocumentInformationDropsPlaceholders) {
  // Placeholders are recognised after trimming and without regard to case, hence the blanks around
  // one value and the capitals in the other.
  const auto placeholders =
      extract(write({{kText}, {{"Title", "  Untitled "}, {"Author", "ANONYMOUS"}}}));
  EXPECT_FALSE(placeholders.metadata.title.has_value());
  EXPECT_FALSE(placeholders.metadata.author.has_value());

  const auto real =
      extract(write({{kText}, {{"Title", " Annual report "}, {"Author", "Finance"}}}));
  EXPECT_EQ(real.metadata.title, "Annual report");
  EXPECT_EQ(real.metadata.author, "Finance");
}

TEST_F(PdfTest, SubjectAndKeywordsBecomeTheInsightWithoutText) {
  // The blank page offers no text, so subject and keywords are joined by a space into the insight,
  // which is credited to pdf_meta. The title "none" is dropped as one more placeholder.
  const auto result = extract(
      write({{kBlank}, {{"Subject", "Minutes"}, {"Keywords", "board; 2024"}, {"Title", "none"}}}));
  EXPECT_FALSE(result.metadata.extracted_text.has_value());
  EXPECT_FALSE(result.metadata.title.has_value());
  EXPECT_EQ(result.metadata.insight_text, "Minutes board; 2024");
  EXPECT_EQ(result.metadata.insight_source, "pdf_meta");
}

TEST_F(PdfTest, NotAPdfIsCorruptWithoutTextOrPreview) {
  const auto path = dir_.write("notes.pdf", "just some text, not a PDF\n");
  std::atomic<int> previews = 0;
  PdfServices services;
  // Counts its calls and would succeed, so a request for a preview shows up both in the counter
  // and in the metadata.
  services.generate_pdf_preview = [&](const std::string&, std::int64_t, const std::string&) {
    ++previews;
    return std::optional<std::string>("/x.jpg");
  };
  // A preview folder is set so that the missing preview is due to the damaged document and not to
  // the configuration.
  models::ScanConfig config{.thumbnail_dir = dir_.path().string()};
  ::testing::internal::CaptureStderr();
  const auto result = extract(path, &config, services);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result.success);
  // Comparing the whole metadata also proves that no page count, text or insight was set.
  EXPECT_EQ(result.metadata, metadata_of(R"({"pdf_classification": "corrupt_pdf"})"));
  EXPECT_EQ(previews, 0);
  EXPECT_EQ(err, "") << "poppler must not write to standard error";
}

// Covers a file that needs a password and one that is encrypted but opens without it. Both are
// treated alike.
TEST_F(PdfTest, EncryptedDocumentRecordsOnlyTheFact) {
  std::atomic<int> previews = 0;
  PdfServices services;
  services.generate_pdf_preview = [&](const std::string&, std::int64_t, const std::string&) {
    ++previews;
    return std::optional<std::string>("/x.jpg");
  };
  models::ScanConfig config{.thumbnail_dir = dir_.path().string()};
  struct Case {
    const char* name;
    bool locked;
    bool encrypted;
  } cases[] = {{"needs a password", true, false}, {"opens without one", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The title is there to be found: if it turned up in the result, the comparison below would
    // fail.
    PdfSpec spec{{kText}, {{"Title", "Secret plans"}}};
    spec.locked = c.locked;
    spec.encrypted = c.encrypted;
    const auto result = extract(write(spec), &config, services);
    EXPECT_EQ(result.metadata, metadata_of(R"({"pdf_classification": "encrypted_pdf"})"));
  }
  EXPECT_EQ(previews, 0);
}

// The failed result still carries the handler and id of the record, so a caller can tell which
// file it belongs to.
TEST_F(PdfTest, MissingFileFailsAsOSError) {
  const auto result = extract(dir_ / "gone.pdf");
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.error_type, "OSError");
  EXPECT_EQ(result.handler, "document");
  EXPECT_EQ(result.file_id, 42);
}

TEST_F(PdfTest, PathThatIsNoRegularFileFailsWithoutReachingPoppler) {
  for (const auto& [name, path] : lumatrove::testing::make_hostile_paths(dir_.path())) {
    SCOPED_TRACE(name);
    const auto result = extract(path);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.error_type, "OSError");
    EXPECT_TRUE(result.error && result.error->starts_with("[Errno ")) << result.error.value_or("");
    // Called directly, the classifier reports such a path as corrupt instead of throwing.
    EXPECT_EQ(classify_pdf(path.string()).classification, kPdfCorrupt);
  }
}

TEST_F(PdfTest, OcrRunsOnlyWhenEnabledAvailableAndScanned) {
  std::vector<std::string> calls;
  PdfServices services;
  bool available = true;
  // Captures the variable by reference, so the test can switch OCR off later without building new
  // services.
  services.ocr_is_available = [&] { return available; };
  services.ocr_pdf_pages = [&](const std::string&, const std::string& cls, std::int64_t max_pages,
                               std::int64_t max_pixels) {
    // Notes the three arguments in one string, so the comparison below checks the number of calls
    // and the values passed on.
    calls.push_back(cls + " " + std::to_string(max_pages) + " " + std::to_string(max_pixels));
    return std::optional<std::string>("Scanned letter. Dear sir");
  };
  const auto scanned = write({pages({{2, kImage}})}, "scan.pdf");
  const auto mixed = write({{{{"Cover page"}}, kImage}}, "mixed.pdf");
  models::ScanConfig on{.enable_ocr = true, .ocr_max_pages = 3};
  models::ScanConfig off{};

  // OCR stays off when the configuration does not enable it and also when there is no
  // configuration, even though the engine is available.
  EXPECT_FALSE(extract(scanned, &off, services).metadata.extracted_text.has_value());
  EXPECT_FALSE(extract(scanned, nullptr, services).metadata.extracted_text.has_value());
  EXPECT_TRUE(calls.empty());

  const auto ocr = extract(scanned, &on, services);
  EXPECT_EQ(ocr.metadata.extracted_text, "Scanned letter. Dear sir");
  EXPECT_EQ(ocr.metadata.insight_text, "Scanned letter.");
  EXPECT_EQ(ocr.metadata.insight_source, "ocr");
  // One call covers the whole document, not one per page. The 3 comes from the configuration; the
  // pixel limit is not set in this test, so 4000000 is its default.
  EXPECT_EQ(calls, std::vector<std::string>{"image_only_pdf 3 4000000"});

  // The text layer comes first; the insight is taken again and credited to OCR.
  const auto combined = extract(mixed, &on, services);
  EXPECT_THAT(combined.metadata.extracted_text.value(),
              ::testing::MatchesRegex("Cover page\\s*\nScanned letter\\. Dear sir"));
  EXPECT_EQ(combined.metadata.insight_source, "ocr");
  // Two words from the text layer and four from OCR: the count is taken over the combined text.
  EXPECT_EQ(combined.metadata.word_count, 6);

  // The configuration still enables OCR, so from here on only the availability answer holds it
  // back.
  available = false;
  calls.clear();
  EXPECT_FALSE(extract(scanned, &on, services).metadata.extracted_text.has_value());
  EXPECT_TRUE(calls.empty());
  // No OCR engine in the build: the scanned document is catalogued without text.
  EXPECT_FALSE(extract(scanned, &on).metadata.extracted_text.has_value());
}

TEST_F(PdfTest, PreviewPathIsKeptOnlyWhenThePreviewSucceeds) {
  const auto path = write({{kText}});
  models::ScanConfig config{.thumbnail_dir = (dir_ / "thumbs").string()};
  PdfServices ok;
  // Builds the path from the folder and id it receives and adds a "?" if the source is empty, so
  // the exact comparison below checks all three arguments.
  ok.generate_pdf_preview = [](const std::string& source, std::int64_t id, const std::string& dir) {
    return std::optional<std::string>(dir + "/" + std::to_string(id) + ".jpg" +
                                      (source.empty() ? "?" : ""));
  };
  EXPECT_EQ(extract(path, &config, ok).metadata.thumbnail_path,
            config.thumbnail_dir.value() + "/42.jpg");

  // A preview is an extra: an exception from the hook costs the thumbnail path but must not fail
  // the extraction.
  PdfServices throwing;
  throwing.generate_pdf_preview = [](const std::string&, std::int64_t,
                                     const std::string&) -> std::optional<std::string> {
    throw std::runtime_error("render failed");
  };
  const auto failed = extract(path, &config, throwing);
  EXPECT_TRUE(failed.success);
  EXPECT_FALSE(failed.metadata.thumbnail_path.has_value());
  // Without a preview folder nothing is asked for.
  EXPECT_FALSE(extract(path, nullptr, ok).metadata.thumbnail_path.has_value());
}

TEST_F(PdfTest, BuildServicesWriteTheFirstPagePreview) {
  const auto path = write({{kText}});
  // The test does not create this folder, so the preview code has to do it.
  models::ScanConfig config{.thumbnail_dir = (dir_ / "previews").string()};
  const auto result = extract(path, &config, default_pdf_services());
  const auto expected = dir_ / "previews" / "42.jpg";
  EXPECT_EQ(result.metadata.thumbnail_path, expected.string());
  EXPECT_TRUE(std::filesystem::exists(expected));

  // A damaged document gets no preview request and leaves no file.
  const auto damaged = dir_ / "damaged.pdf";
  write_bytes(damaged, "%PDF-1.4 not really");
  // The damaged document has the same id and would write the same file name. Without the removal,
  // the last check would find the preview of the first document.
  std::filesystem::remove(expected);
  EXPECT_FALSE(
      extract(damaged, &config, default_pdf_services()).metadata.thumbnail_path.has_value());
  EXPECT_FALSE(std::filesystem::exists(expected));
}

TEST_F(PdfTest, RealDocumentPageCountMatchesPdfinfo) {
  glob_t found{};
  // glob returns a nonzero value when nothing matches, which is a reason to skip and not a
  // failure.
  if (::glob("/usr/share/doc/*/*.pdf", 0, nullptr, &found) != 0 || found.gl_pathc == 0) {
    globfree(&found);
    GTEST_SKIP() << "no PDF under /usr/share/doc";
  }
  // The path is copied because globfree releases the list it points into.
  const std::string path = found.gl_pathv[0];
  globfree(&found);
  const auto info = util::run_process({"pdfinfo", path});
  if (!info.ok()) GTEST_SKIP() << "pdfinfo is not available";
  const auto at = info.stdout_text.find("Pages:");
  ASSERT_NE(at, std::string::npos);
  // Skips the 6 characters of "Pages:". stol then passes over the padding and stops at the first
  // character that is not a digit.
  const long expected = std::stol(info.stdout_text.substr(at + 6));
  const auto result = extract(path);
  ASSERT_TRUE(result.success);
  EXPECT_EQ(result.metadata.pdf_page_count, expected);
  EXPECT_TRUE(result.metadata.extracted_text.has_value());
}

}  // namespace
}  // namespace lumatrove::extractors
