// PDF first-page previews: real and generated documents, locked and damaged ones, size bounds and
// the render time-out.
#include "lumatrove/preview/pdf_page_engine.h"

#include <gtest/gtest.h>


#include "lumatrove/imaging/image_library.h"
#include "lumatrove/util/fs.h"
#include "lumatrove/util/process.h"
#include "tests/support/document_fixtures.h"
#include "tests/support/process_census.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::preview {
namespace {

using lumatrove::testing::make_pdf;
using lumatrove::testing::PdfSpec;
using lumatrove::testing::stuck_program;
using lumatrove::testing::TempDir;
using lumatrove::testing::write_bytes;

// Installed by the shared-mime-info package; the test that reads it is skipped where the file is
// missing.
const char* const kSystemPdf = "/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf";

// Each test has its own temporary folder, and cache() names a folder in it that is not created
// here, so generate_pdf_preview has to make it. The assertion in SetUp is fatal: without the image
// library the test bodies do not run.
class PdfPageEngine : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(imaging::ensure_image_library()); }
  TempDir tmp;
  fs::path cache() const { return tmp / "thumbs"; }

  fs::path letter_pdf() const {
    PdfSpec spec;
    spec.pages.push_back({{"Quarterly report"}, true, std::nullopt});
    const fs::path path = tmp / "letter.pdf";
    write_bytes(path, make_pdf(spec));
    return path;
  }
};

TEST_F(PdfPageEngine, RendersTheFirstPageWithinTheContract) {
  const GenerationResult result = generate_pdf_preview(letter_pdf(), 11, cache());
  ASSERT_TRUE(result.ok) << result.error_message;
  EXPECT_EQ(result.output_path, (cache() / "11.jpg").string());
  const vips::VImage out = vips::VImage::new_from_file(result.output_path->c_str());
  // A 612 x 792 point page: 160 px high, its width in proportion.
  EXPECT_EQ(out.height(), 160);
  // 612 / 792 x 160 is 123.6; the tolerance of 1 allows for either way of rounding.
  EXPECT_NEAR(out.width(), 124, 1);
  // A count of 0 means that the render left no temporary file behind.
  EXPECT_EQ(cleanup_abandoned_pdf_temps(cache()), 0);
}

TEST_F(PdfPageEngine, RendersAnInstalledDocument) {
  if (!fs::exists(kSystemPdf)) GTEST_SKIP() << kSystemPdf << " is not installed";
  const GenerationResult result = generate_pdf_preview(kSystemPdf, 12, cache());
  ASSERT_TRUE(result.ok) << result.error_message;
  const vips::VImage out = vips::VImage::new_from_file(result.output_path->c_str());
  // The page's shape is not known here, so only the longer side is checked.
  EXPECT_EQ(std::max(out.width(), out.height()), 160);
}

TEST_F(PdfPageEngine, RenderScaleFollowsThePageNotItsDeclaredSize) {
  // The 320 is the longer side in pixels, so the width comes to 612 / 792 x 320, about 247.3.
  const RenderAnswer answer = render_first_page(letter_pdf(), 320);
  ASSERT_TRUE(answer.image.has_value());
  EXPECT_EQ(answer.image->height(), 320);
  EXPECT_NEAR(answer.image->width(), 247, 1);
  EXPECT_EQ(answer.image->bands(), 3);
}

TEST_F(PdfPageEngine, ColoursAndRowsComeThroughUnchanged) {
  // A page of odd width (75 px at 72 dpi), so each rendered row carries padding: red, with a
  // blue top-left quarter.
  const fs::path svg = tmp / "squares.svg";
  write_bytes(svg,
              "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"75\" height=\"100\">"
              "<rect width=\"75\" height=\"100\" fill=\"#ff0000\"/>"
              "<rect width=\"37\" height=\"50\" fill=\"#0000ff\"/></svg>");
  const fs::path pdf = tmp / "squares.pdf";
  if (!util::run_process({"rsvg-convert", "-f", "pdf", "-o", pdf.string(), svg.string()}).ok()) {
    GTEST_SKIP() << "rsvg-convert cannot write a PDF here";
  }
  // Rows copied together with their padding would slide further sideways down the page, and
  // swapped channels would exchange red and blue.
  const RenderAnswer answer = render_first_page(pdf, 100);
  ASSERT_TRUE(answer.image.has_value());
  const vips::VImage& image = *answer.image;
  // Fatal because the positions below assume this width, which is 75 / 100 of the asked edge of
  // 100.
  ASSERT_EQ(image.width(), 75);
  auto pixel = [&](int x, int y) { return image.getpoint(x, y); };
  // (5, 5) lies in the blue 37 x 50 corner, the other two points in the red at the bottom right
  // and top right, so a flipped or mirrored page fails too.
  EXPECT_EQ(pixel(5, 5), (std::vector<double>{0, 0, 255}));
  EXPECT_EQ(pixel(70, 95), (std::vector<double>{255, 0, 0}));
  EXPECT_EQ(pixel(70, 5), (std::vector<double>{255, 0, 0}));
}

TEST_F(PdfPageEngine, BadDocumentsFailWithTheirCauseNamed) {
  PdfSpec locked;
  locked.locked = true;
  locked.pages.push_back({{"secret"}, false, std::nullopt});
  write_bytes(tmp / "locked.pdf", make_pdf(locked));
  write_bytes(tmp / "empty.pdf", "");
  write_bytes(tmp / "notes.pdf", "just some text, not a PDF\n");
  write_bytes(tmp / "nopages.pdf", make_pdf(PdfSpec{}));
  // Only the start of each message is compared, because for a damaged file the PDF library's own
  // text follows. The empty file has a message of its own, without the rendering prefix.
  const struct {
    const char* name;
    const char* category;
    const char* message_start;
  } cases[] = {
      {"empty.pdf", "decode", "the file is empty (0 bytes)"},
      {"locked.pdf", "decode",
       "cannot render the first page: the PDF is password-protected (encrypted); its first page "
       "cannot be rendered"},
      {"notes.pdf", "decode",
       "cannot render the first page: the PDF could not be read as a PDF (damaged or not a "
       "PDF): "},
      {"nopages.pdf", "decode",
       "cannot render the first page: ValueError: the document has no pages"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const GenerationResult result = generate_pdf_preview(tmp / c.name, 13, cache());
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error_category, c.category);
    EXPECT_TRUE(result.error_message.starts_with(c.message_start)) << result.error_message;
  }
  // The four cases share id 13, so one check shows that none of them left a preview.
  EXPECT_FALSE(fs::exists(cache() / "13.jpg"));
}

TEST_F(PdfPageEngine, OversizedSourceIsRefusedBeforeRendering) {
  const fs::path big = tmp / "big.pdf";
  write_bytes(big, "%PDF-1.4\n");
  // 600 MiB is 629145600 bytes, above the bound of 512 MiB, which is 536870912.
  fs::resize_file(big, 600LL * 1024 * 1024);  // sparse
  PdfEngineOptions options;
  // This program leaves the named file behind once it runs, so the last check shows that it was
  // not launched.
  options.renderer = stuck_program(tmp.path(), tmp / "started");
  const GenerationResult result = generate_pdf_preview(big, 14, cache(), options);
  EXPECT_EQ(result.error_category, "decode");
  EXPECT_EQ(result.error_message,
            "PDF source is 629145600 bytes; refusing to render above the 536870912 byte bound");
  EXPECT_FALSE(fs::exists(tmp / "started"));
}

TEST_F(PdfPageEngine, WithoutTheRendererProgramPdfPreviewsAreUnavailable) {
  PdfEngineOptions options;
  // A missing renderer says nothing about the document, and the category is unknown where the
  // other failures in these tests give decode.
  options.renderer = std::nullopt;
  const GenerationResult result = generate_pdf_preview(letter_pdf(), 16, cache(), options);
  EXPECT_EQ(result.error_category, "unknown");
  EXPECT_EQ(result.error_message,
            "the PDF renderer is not available; PDF previews are unavailable on this machine");
}

TEST_F(PdfPageEngine, SlowRenderTimesOutAndKeepsTheOldPreview) {
  fs::create_directories(cache());
  // A marker, not a real JPEG: the same bytes must still be there after the time-out, so a render
  // that fails may not touch the earlier preview.
  write_bytes(cache() / "15.jpg", "old");
  PdfEngineOptions options;
  options.timeout = 1.0;
  options.renderer = stuck_program(tmp.path(), tmp / "pid");
  const GenerationResult result = generate_pdf_preview(letter_pdf(), 15, cache(), options);
  EXPECT_EQ(result.error_category, "decode");
  EXPECT_EQ(result.error_message,
            "cannot render the first page: TimeoutError: rendering the first page took longer "
            "than 1 s");
  EXPECT_EQ(util::read_file(cache() / "15.jpg"), "old");
  EXPECT_EQ(cleanup_abandoned_pdf_temps(cache()), 0);
}

// A password error is replaced by a fixed sentence, a damaged document keeps the library's text
// after the explanation, and the other errors come out as kind, colon and text. The password case
// has to be recognised by its wording, since the kind RuntimeError does not reveal it.
TEST(DescribeRenderFailure, NamesPasswordAndDamageByWordingOrKind) {
  const struct {
    RenderError error;
    const char* expected;
  } cases[] = {
      {{"RuntimeError", "Incorrect password"},
       "the PDF is password-protected (encrypted); its first page cannot be rendered"},
      {{"PdfiumError", "Failed to load document (PDFium: Data format error)."},
       "the PDF could not be read as a PDF (damaged or not a PDF): Failed to load document "
       "(PDFium: Data format error)."},
      {{"TimeoutError", "rendering the first page took longer than 20 s"},
       "TimeoutError: rendering the first page took longer than 20 s"},
      {{"ValueError", "no image"}, "ValueError: no image"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.text);
    EXPECT_EQ(describe_render_failure(c.error), c.expected);
  }
}

}  // namespace
}  // namespace lumatrove::preview
