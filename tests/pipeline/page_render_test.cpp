// PDF first pages rendered by the worker program in a child process: the page comes back whole,
// a failure keeps its cause, and a render past its time is killed, not left running.
#include "lumatrove/pipeline/extract_worker/page_render.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "lumatrove/imaging/image_library.h"
#include "lumatrove/pipeline/extract_worker/worker_process.h"
#include "tests/support/document_fixtures.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::pipeline::extract_worker {
namespace {

namespace fs = std::filesystem;
using lumatrove::testing::TempDir;

class PageRenderInChild : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(imaging::ensure_image_library());
    worker_ = find_worker_executable();
    ASSERT_TRUE(worker_) << "the worker program was not built";
  }
  fs::path letter_pdf() const {
    testing::PdfSpec spec;
    spec.pages.push_back({{"Quarterly report"}, true, std::nullopt});
    const fs::path path = tmp_ / "letter.pdf";
    testing::write_bytes(path, testing::make_pdf(spec));
    return path;
  }
  TempDir tmp_;
  std::optional<fs::path> worker_;
};

TEST_F(PageRenderInChild, ThePageComesBackAsAnSrgbImageOfTheAskedEdge) {
  const preview::RenderAnswer answer = render_first_page_in_child(letter_pdf(), 320, 30, worker_);
  ASSERT_TRUE(answer.image) << (answer.error ? answer.error->kind + ": " + answer.error->text : "");
  EXPECT_FALSE(answer.error);
  // A 612 x 792 point page: the longer side is the edge; the pixels match a render done here.
  EXPECT_EQ(answer.image->height(), 320);
  const preview::RenderAnswer here = preview::render_first_page(letter_pdf(), 320);
  ASSERT_TRUE(here.image);
  EXPECT_EQ(answer.image->width(), here.image->width());
  EXPECT_EQ(answer.image->bands(), here.image->bands());
  EXPECT_EQ(answer.image->interpretation(), VIPS_INTERPRETATION_sRGB);
  EXPECT_DOUBLE_EQ((*answer.image - *here.image).abs().max(), 0.0);
}

TEST_F(PageRenderInChild, FailuresKeepTheirCause) {
  const fs::path damaged = tmp_ / "damaged.pdf";
  testing::write_bytes(damaged, "%PDF-1.4\nnot a document at all\n");
  const preview::RenderAnswer bad = render_first_page_in_child(damaged, 320, 30, worker_);
  ASSERT_TRUE(bad.error);
  EXPECT_FALSE(bad.image);
  EXPECT_EQ(bad.error->kind, "PdfFormatError");

  const preview::RenderAnswer missing =
      render_first_page_in_child(letter_pdf(), 320, 30, std::nullopt);
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->kind, "WorkerError");
}

TEST_F(PageRenderInChild, ARenderPastItsTimeIsKilledAndReaped) {
  // Stands in for a page that keeps poppler busy for minutes.
  const fs::path pid_file = tmp_ / "pid";
  const fs::path stuck = tmp_ / "stuck-renderer";
  testing::write_bytes(stuck, "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nexec sleep 600\n");
  fs::permissions(stuck, fs::perms::owner_all);

  const preview::RenderAnswer answer = render_first_page_in_child(letter_pdf(), 320, 1.0, stuck);
  ASSERT_TRUE(answer.error);
  EXPECT_EQ(answer.error->kind, "TimeoutError");
  EXPECT_EQ(answer.error->text, "rendering the first page took longer than 1 s");
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0);
  // Killed and reaped: nothing of it is left, not even a zombie.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace lumatrove::pipeline::extract_worker
