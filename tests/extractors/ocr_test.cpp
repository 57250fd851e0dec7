// OCR availability probing, insight sentences, image caps and PDF page selection.
#include "lumatrove/extractors/ocr.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "lumatrove/util/fs.h"
#include "tests/support/document_fixtures.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::extractors::ocr {
namespace {

using lumatrove::testing::ScopedEnv;
using lumatrove::testing::TempDir;
using lumatrove::testing::write_script;

// The insight is a prefix of the trimmed text. It ends with the first sentence mark, which stays
// in; a line break alone does not end it, so "Invoice 4711" runs on to "Amount due!". Without a
// mark the trimmed text is cut at 120 characters: 50 y and 100 z give 50 y and 70 z, which shows
// that the leading blanks are removed before counting.
TEST(MakeInsightText, TakesTheFirstSentence) {
  const struct {
    std::string text;
    std::optional<std::string> expected;
  } cases[] = {
      {"", std::nullopt},
      {" \n\t ", std::nullopt},
      {"  Total due: 40 EUR. Pay by Friday.", "Total due: 40 EUR."},
      {"Invoice 4711\nAmount due!\nThanks", "Invoice 4711\nAmount due!"},
      {"Is it paid? Yes.", "Is it paid?"},
      {std::string(130, 'x'), std::string(120, 'x')},
      {"  " + std::string(50, 'y') + std::string(100, 'z') + "  ",
       std::string(50, 'y') + std::string(70, 'z')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(make_insight_text(c.text), c.expected);
  }
  // The limit counts characters, not bytes. "Grüße a" has 7 characters in 9 bytes; a cut at 7
  // bytes would stop after "Grüße".
  EXPECT_EQ(make_insight_text("Grüße aus Köln. Bis bald", 7), "Grüße a");
}

// A fake tesseract on PATH that logs each start and prints "TEXT <n>" for the n-th recognition.
class FakeTesseract : public ::testing::Test {
 protected:
  // The fake's folder comes first on PATH so that it wins over an installed tesseract. The system
  // folders stay because the script itself needs grep.
  FakeTesseract() : path_env_("PATH", (bin_.path().string() + ":/usr/bin:/bin").c_str()) {
    // The script logs its arguments before anything else, then counts the logged lines without
    // --version. The current start is already among them, so the first recognition prints "TEXT
    // 1". Nothing clears the log, so the numbers run on through a whole test.
    write_script(bin_.path(), "tesseract",
                 "echo \"$@\" >> '" + log_path().string() +
                     "'\n"
                     "[ \"$1\" = --version ] && { echo 'tesseract 5.3.0'; exit 0; }\n"
                     "n=$(grep -vc -- --version '" +
                     log_path().string() +
                     "')\n"
                     "echo \"TEXT $n\"");
    // A probe result left by an earlier test would otherwise hide the fake.
    reset_availability();
  }
  // Drops the answer that was learnt from the fake, so that the next test probes for itself.
  ~FakeTesseract() override { reset_availability(); }

  fs::path log_path() const { return bin_.path() / "calls.log"; }
  // Gives one entry per start of the fake, in order. Before the first start there is no log, the
  // stream fails to open and the list is empty.
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::ifstream in(log_path());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Must be declared before path_env_, whose initialiser already reads bin_.path().
  TempDir bin_;
  ScopedEnv path_env_;
};

TEST_F(FakeTesseract, AvailabilityIsProbedOnceUntilReset) {
  // The counter is a running total that reset_availability need not clear, so the test compares
  // differences.
  const int probes = probe_count();
  EXPECT_TRUE(is_available());
  EXPECT_TRUE(is_available());
  EXPECT_EQ(probe_count(), probes + 1);
  EXPECT_EQ(calls(), std::vector<std::string>{"--version"});
  reset_availability();
  EXPECT_TRUE(is_available());
  // The log survives the reset and now holds both probes.
  EXPECT_EQ(calls().size(), 2u);
}

TEST_F(FakeTesseract, FailingVersionCheckMeansUnavailable) {
  // Replaces the working fake before the first probe; now even --version exits with 3.
  write_script(bin_.path(), "tesseract", "exit 3");
  EXPECT_FALSE(is_available());
  // 20 x 20 is 400 pixels, far below the cap, so the missing result must come from the failed
  // probe and not from the size.
  EXPECT_EQ(ocr_image(lumatrove::testing::marked_image(20, 20), 4000000), std::nullopt);
}

TEST(OcrAvailability, NoProgramOnThePathMeansUnavailable) {
  TempDir empty;
  // The empty folder is the whole PATH, so an installed tesseract cannot be found either.
  ScopedEnv path("PATH", empty.path().c_str());
  reset_availability();
  EXPECT_FALSE(is_available());
  // Without this second reset the "unavailable" answer would outlive the changed PATH and reach
  // later tests.
  reset_availability();
}

TEST_F(FakeTesseract, ImagesAboveThePixelCapAreNotRecognised) {
  // 100 x 50 is exactly 5000 pixels, which puts the two caps below on either side of the limit:
  // 4999 refuses, 5000 still accepts.
  const vips::VImage img = lumatrove::testing::marked_image(100, 50);
  EXPECT_EQ(ocr_image(img, 4999), std::nullopt);
  EXPECT_EQ(ocr_image(img, 5000), "TEXT 1");
  EXPECT_EQ(calls().size(), 2u);  // the probe and one recognition
  TempDir dir;
  lumatrove::testing::save_image(img, dir / "a.png");
  EXPECT_EQ(ocr_image_file(dir / "a.png", 5000), "TEXT 2");
  EXPECT_EQ(ocr_image_file(dir / "missing.png", 5000), std::nullopt);
}

// A PDF whose pages are text pages ("T": one line of Helvetica) or image pages ("I": one grey
// picture, Letter size; "A": the same on an A3 page).
std::string make_pdf(const std::string& layout) {
  // Fixed numbers are written into the objects: 1 catalogue, 2 page tree, 3 font, 4 picture. Each
  // page then adds its content stream and its page object, so the first page uses 5 and 6, the
  // second 7 and 8.
  std::vector<std::string> objects;  // object n + 1 at index n
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  // The slot has to be taken now, because the catalogue and the pages refer to object 2 while the
  // page numbers are known only after the loop.
  objects.push_back("");  // pages, filled in below
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  // 8 x 8 samples of one byte each make the 64 bytes that /Length declares.
  const std::string pixels(64, '\x80');
  objects.push_back(
      "<< /Type /XObject /Subtype /Image /Width 8 /Height 8 /ColorSpace /DeviceGray "
      "/BitsPerComponent 8 /Length 64 >>\nstream\n" +
      pixels + "\nendstream");
  std::vector<int> kids;
  for (char kind : layout) {
    const std::string content = kind == 'T' ? "BT /F1 24 Tf 72 700 Td (Hello page) Tj ET"
                                            : "q 300 0 0 300 72 300 cm /Im1 Do Q";
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
                      "\nendstream");
    // Objects count from 1, so the size after the push is the number of the object just added.
    const int content_id = static_cast<int>(objects.size());
    const std::string box = kind == 'A' ? "[0 0 842 1191]" : "[0 0 612 792]";
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox " + box +
                      " /Resources << /Font << /F1 3 0 R >> /XObject << /Im1 4 0 R >> >> "
                      "/Contents " +
                      std::to_string(content_id) + " 0 R >>");
    kids.push_back(static_cast<int>(objects.size()));
  }
  std::string kid_refs;
  for (int k : kids) kid_refs += std::to_string(k) + " 0 R ";
  objects[1] =
      "<< /Type /Pages /Kids [" + kid_refs + "] /Count " + std::to_string(kids.size()) + " >>";
  std::string pdf = testing::assemble_pdf(objects);
  return pdf;
}

TEST_F(FakeTesseract, PdfPagesFollowClassificationAndPageLimit) {
  TempDir dir;
  const fs::path mixed = dir.write("mixed.pdf", make_pdf("TITTI"));
  const struct {
    const char* classification;
    std::int64_t max_pages;
    std::optional<std::string> expected;
  } cases[] = {
      {"mixed_pdf", 0, "TEXT 1\nTEXT 2"},       // only the two image pages
      {"mixed_pdf", 1, "TEXT 3"},               // only the first image page
      {"image_only_pdf", 2, "TEXT 4\nTEXT 5"},  // every page is eligible; two recognised
      {"text_pdf", 0, std::nullopt},
  };
  // The order of the rows matters: the fake's counter runs on from row to row, so moving a row
  // changes the expected numbers.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.classification) + " " + std::to_string(c.max_pages));
    EXPECT_EQ(ocr_pdf_pages(mixed, c.classification, c.max_pages, 4000000), c.expected);
  }
}

TEST_F(FakeTesseract, OversizedPagesCountWithoutBeingRecognised) {
  TempDir dir;
  const fs::path pdf = dir.write("a3.pdf", make_pdf("AI"));
  // The A3 page comes first, is over the pixel cap and still uses up the limit of one page, so the
  // Letter page is not reached.
  EXPECT_EQ(ocr_pdf_pages(pdf, "image_only_pdf", 1, 4000000), std::nullopt);
  // A limit of 0 means no limit. The Letter page gets "TEXT 1", which proves that the A3 page did
  // not start a recognition.
  EXPECT_EQ(ocr_pdf_pages(pdf, "image_only_pdf", 0, 4000000), "TEXT 1");
  EXPECT_EQ(
      ocr_pdf_pages(dir.write("broken.pdf", "%PDF-1.4 nonsense"), "image_only_pdf", 0, 4000000),
      std::nullopt);
}

TEST_F(FakeTesseract, PipesAndDevicesInPlaceOfAFileAreNeverRead) {
  // poppler and libvips open by name and would wait on a pipe for a writer that never comes.
  TempDir dir;
  const fs::path pipe = dir / "scan.pdf";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const fs::path zero = dir / "zero.png";
  // The link opens like a file, but the device behind it supplies bytes without end.
  fs::create_symlink("/dev/zero", zero);
  for (const fs::path& path : {pipe, zero}) {
    SCOPED_TRACE(path.filename().string());
    EXPECT_EQ(ocr_pdf_pages(path, "image_only_pdf", 0, 4000000), std::nullopt);
    EXPECT_EQ(ocr_image_file(path, 4000000), std::nullopt);
  }
  // The single entry also shows that the four calls above shared one probe.
  EXPECT_EQ(calls(), std::vector<std::string>{"--version"});  // nothing was recognised
}

TEST(OcrRecognition, RealTesseractReadsRenderedText) {
  // This test uses the real PATH, so it must not rely on an answer remembered from elsewhere.
  reset_availability();
  std::optional<vips::VImage> text = lumatrove::testing::rendered_text("INVOICE 4711");
  if (!text) GTEST_SKIP() << "text rendering unavailable";
  if (!is_available()) GTEST_SKIP() << "tesseract not installed";
  EXPECT_EQ(ocr_image(*text, 4000000), "INVOICE 4711");
}

}  // namespace
}  // namespace lumatrove::extractors::ocr
