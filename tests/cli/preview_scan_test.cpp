// A scan of a folder with a PDF, an SVG, a video and an audio file, then the page's
// "generate missing" job and the preview-status report over the same catalog.
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lumatrove/db/connection.h"
#include "lumatrove/preview/job.h"
#include "lumatrove/preview/preview_dir.h"
#include "lumatrove/repository/presence.h"
#include "tests/extractors/media_samples.h"
#include "tests/support/cli_run.h"
#include "tests/support/document_fixtures.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::cli {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

TEST(PreviewScan, EveryPreviewableKindGetsItsPreviewAndTheReportCountsThem) {
  if (!lumatrove::testing::have_ffmpeg() || !fs::exists("/usr/bin/rsvg-convert")) {
    GTEST_SKIP() << "ffmpeg and rsvg-convert are needed for the video, audio and SVG previews";
  }
  lumatrove::testing::TempDir dir;
  const fs::path folder = dir.path() / "archive";
  const fs::path db = dir.path() / "catalog" / "lumatrove.db";
  fs::create_directories(folder);
  fs::create_directories(db.parent_path());
  lumatrove::testing::write_bytes(folder / "report.pdf",
                                  lumatrove::testing::make_pdf({.pages = {{.lines = {"Report"}}}}));
  lumatrove::testing::write_bytes(
      folder / "drawing.svg",
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"120\" height=\"80\">"
      "<rect width=\"120\" height=\"80\" fill=\"#c33\"/></svg>");
  ASSERT_TRUE(lumatrove::testing::make_video(folder / "clip.mp4", 320, 240, 1.0, "mpeg4"));
  ASSERT_TRUE(lumatrove::testing::make_tone(folder / "tone.mp3", 1.0));

  const auto scan =
      lumatrove::testing::run_cli({"scan", folder.string(), "--db", db.string(), "--quiet"});
  ASSERT_EQ(scan.code, 0) << scan.err;

  const fs::path previews = preview::catalog_preview_dir(db);
  auto thumbnail_of = [&](const std::string& name) {
    db::Connection conn = db::open_db_readonly(db);
    const auto row = conn.query_one(
        "SELECT m.thumbnail_path FROM files f LEFT JOIN file_metadata m ON m.file_id = f.id "
        "WHERE f.filename = ?",
        {name});
    return row && (*row)["thumbnail_path"].is_string() ? (*row)["thumbnail_path"].get<std::string>()
                                                       : std::string();
  };
  // The scan itself previews the PDF's first page, the video's frame and the audio's waveform.
  for (const char* name : {"report.pdf", "clip.mp4", "tone.mp3"}) {
    const fs::path thumb = thumbnail_of(name);
    EXPECT_EQ(thumb.parent_path(), previews) << name;
    EXPECT_TRUE(fs::exists(thumb)) << name;
  }
  // An SVG gets only its declared size at scan time; its preview is generated-missing work.
  EXPECT_EQ(thumbnail_of("drawing.svg"), "");

  // A command-line scan records no presence; the server's start-up sweep finds the drive online.
  {
    db::Connection conn = db::open_db(db);
    repository::PresenceDetector(conn).run();
  }
  preview::PreviewJobManager manager(db);
  manager.start(preview::Operation::generate_missing, std::nullopt, std::nullopt, nullptr, true);
  const preview::JobProgress progress = manager.status();
  EXPECT_EQ(progress.status, "complete") << progress.summary();
  EXPECT_EQ(progress.succeeded, 1);
  EXPECT_EQ(progress.failed, 0);
  const fs::path svg_preview = thumbnail_of("drawing.svg");
  EXPECT_EQ(svg_preview, previews / (svg_preview.stem().string() + ".png"));
  EXPECT_TRUE(fs::exists(svg_preview));

  const auto report = lumatrove::testing::run_cli({"preview-status", "--db", db.string()});
  ASSERT_EQ(report.code, 0) << report.err;
  EXPECT_THAT(report.out, HasSubstr("Supported image files:                     4\n"));
  EXPECT_THAT(report.out, HasSubstr("  with a cached preview:                   4\n"));
  EXPECT_THAT(report.out, HasSubstr("  missing preview:                         0\n"));
}

}  // namespace
}  // namespace lumatrove::cli
