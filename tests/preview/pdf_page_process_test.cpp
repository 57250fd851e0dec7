// PDF first pages rendered by the worker program in child processes: the page comes back whole,
// a failure keeps its cause, a render process serves render after render, and a render past its
// time is killed, not left running.
#include "lumatrove/preview/pdf_page_process.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "lumatrove/imaging/image_library.h"
#include "lumatrove/preview/worker_program.h"
#include "tests/support/document_fixtures.h"
#include "tests/support/process_census.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::preview {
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
  const RenderAnswer answer = render_with_timeout(letter_pdf(), 320, 30, worker_);
  ASSERT_TRUE(answer.image) << (answer.error ? answer.error->kind + ": " + answer.error->text : "");
  EXPECT_FALSE(answer.error);
  // A 612 x 792 point page: the longer side is the edge; the pixels match a render done here.
  EXPECT_EQ(answer.image->height(), 320);
  const RenderAnswer here = render_first_page(letter_pdf(), 320);
  ASSERT_TRUE(here.image);
  EXPECT_EQ(answer.image->width(), here.image->width());
  EXPECT_EQ(answer.image->bands(), here.image->bands());
  EXPECT_EQ(answer.image->interpretation(), VIPS_INTERPRETATION_sRGB);
  EXPECT_DOUBLE_EQ((*answer.image - *here.image).abs().max(), 0.0);
}

TEST_F(PageRenderInChild, FailuresKeepTheirCause) {
  const fs::path damaged = tmp_ / "damaged.pdf";
  testing::write_bytes(damaged, "%PDF-1.4\nnot a document at all\n");
  const RenderAnswer bad = render_with_timeout(damaged, 320, 30, worker_);
  ASSERT_TRUE(bad.error);
  EXPECT_FALSE(bad.image);
  EXPECT_EQ(bad.error->kind, "PdfFormatError");

  const RenderAnswer missing = render_with_timeout(letter_pdf(), 320, 30, std::nullopt);
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->kind, "WorkerError");
}

TEST_F(PageRenderInChild, ARenderPastItsTimeIsKilledAndReaped) {
  const fs::path pid_file = tmp_ / "pid";
  const fs::path stuck = testing::stuck_program(tmp_.path(), pid_file);
  const auto threads_before = testing::thread_ids();
  const auto children_before = testing::child_ids();

  const RenderAnswer answer = render_with_timeout(letter_pdf(), 320, 1.0, stuck);
  ASSERT_TRUE(answer.error);
  EXPECT_EQ(answer.error->kind, "TimeoutError");
  EXPECT_EQ(answer.error->text, "rendering the first page took longer than 1 s");
  const pid_t pid = testing::written_pid(pid_file);
  ASSERT_GT(pid, 0);
  // Killed and reaped: nothing of it is left, not even a zombie, and no thread waits on.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_EQ(testing::child_ids(), children_before);
  for (const pid_t tid : testing::thread_ids()) EXPECT_TRUE(threads_before.count(tid)) << tid;
}

// The processes left waiting are counted after a first render, so the figures hold whatever
// earlier renders of this test process left in the pool.
TEST_F(PageRenderInChild, RenderProcessesServeRenderAfterRender) {
  const fs::path pdf = letter_pdf();
  ASSERT_TRUE(render_with_timeout(pdf, 320, 30, worker_).image);
  const auto kept = testing::child_ids();
  ASSERT_FALSE(kept.empty()) << "a render process waits for the next render";
  for (int i = 0; i < 3; ++i) {
    const RenderAnswer again = render_with_timeout(pdf, 160, 30, worker_);
    ASSERT_TRUE(again.image);
    EXPECT_EQ(again.image->height(), 160);
  }
  EXPECT_EQ(testing::child_ids(), kept) << "the waiting processes rendered every page";

  // Renders at the same time each get a process; no more than the kept ones stay.
  std::vector<std::thread> threads;
  std::vector<int> heights(kPdfRenderersKept + 3, 0);
  for (std::size_t i = 0; i < heights.size(); ++i) {
    threads.emplace_back([&, i] {
      const RenderAnswer answer = render_with_timeout(pdf, 320, 30, worker_);
      heights[i] = answer.image ? answer.image->height() : -1;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(heights, std::vector<int>(heights.size(), 320));
  EXPECT_LE(testing::child_ids().size(), kPdfRenderersKept);
}

// The kept process that takes a render past its time is the one killed, and no thread waits on;
// the next render is served.
TEST_F(PageRenderInChild, AKeptProcessPastItsTimeIsReplaced) {
  const fs::path pdf = letter_pdf();
  ASSERT_TRUE(render_with_timeout(pdf, 320, 30, worker_).image);
  const auto kept = testing::child_ids();
  ASSERT_FALSE(kept.empty());
  const auto threads_before = testing::thread_ids();

  // A page of 3000 pixels takes far longer than a millisecond to draw and send.
  const RenderAnswer late = render_with_timeout(pdf, 3000, 0.001, worker_);
  ASSERT_TRUE(late.error);
  EXPECT_EQ(late.error->kind, "TimeoutError");
  const auto after = testing::child_ids();
  EXPECT_EQ(after.size(), kept.size() - 1) << "killed and reaped, not left waiting";
  for (const pid_t pid : after) EXPECT_TRUE(kept.count(pid)) << pid;
  for (const pid_t tid : testing::thread_ids()) EXPECT_TRUE(threads_before.count(tid)) << tid;

  const RenderAnswer next = render_with_timeout(pdf, 320, 30, worker_);
  ASSERT_TRUE(next.image) << (next.error ? next.error->text : "");
}

}  // namespace
}  // namespace lumatrove::preview
