// A folder of tagged tones, test-pattern videos and damaged media scanned through the command
// line: every file ends extracted, a track is found by its artist, and the waveforms and frames
// lie in the catalog's own preview folder.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lumatrove/db/connection.h"
#include "lumatrove/preview/preview_dir.h"
#include "tests/extractors/media_samples.h"
#include "tests/support/cli_run.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::cli {
namespace {

namespace fs = std::filesystem;
using lumatrove::testing::make_tone;
using lumatrove::testing::make_video;
using lumatrove::testing::run_cli;
using lumatrove::testing::RunOutput;
using lumatrove::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The scanned folder and, outside it, the catalog with its preview folder.
class MediaScan : public ::testing::Test {
 protected:
  // Only the media folder is made here. The catalog's folder does not exist yet, and the scan has
  // to succeed all the same.
  MediaScan() : media_(dir_ / "media"), db_(dir_ / "catalog" / "lumatrove.db") {
    fs::create_directories(media_);
  }
  void SetUp() override {
    if (!lumatrove::testing::have_ffmpeg() || !lumatrove::testing::have_ffprobe()) {
      GTEST_SKIP() << "ffmpeg and ffprobe are needed to make the media";
    }
  }

  // The arguments are taken by value because --db is added to them; every command thus works on
  // the same catalog.
  RunOutput run(std::vector<std::string> args) const {
    args.push_back("--db");
    args.push_back(db_.string());
    return run_cli(args);
  }

  // The file's status, error count and metadata, by name.
  Row row_of(const std::string& name) const {
    // A fresh read-only connection for each call sees what the last command stored and cannot
    // change it.
    db::Connection conn = db::open_db_readonly(db_);
    // The left join keeps a file that has no metadata row, with nulls in those columns. Rows are
    // found by file name alone, so names must be unique across the whole media folder, damaged/
    // included.
    const auto row = conn.query_one(
        "SELECT f.id, f.status, f.last_error_message, m.thumbnail_path, m.track_artist, "
        "m.track_title, m.duration_secs, m.insight_text, m.insight_source, "
        "(SELECT COUNT(*) FROM file_errors e WHERE e.file_id = f.id) AS errors "
        "FROM files f LEFT JOIN file_metadata m ON m.file_id = f.id WHERE f.filename = ?",
        {name});
    // This check does not end the test. The empty object returned for a missing file lets the
    // caller's comparisons go on without reading an empty optional.
    EXPECT_TRUE(row) << name << " is not catalogued";
    return row.value_or(Row::object());
  }

  // Must stay declared before the two paths: members are initialised in this order, and both paths
  // are built from dir_.
  TempDir dir_;
  fs::path media_;
  fs::path db_;
};

TEST_F(MediaScan, TracksAndVideosAreCataloguedPreviewedAndFoundWhileDamagedFilesPassThrough) {
  ASSERT_TRUE(make_tone(media_ / "yesterday.mp3", 2.5,
                        {{"title", "Yesterday"},
                         {"artist", "Zanzibar Quartet"},
                         {"album", "Help"},
                         {"genre", "Pop"},
                         {"date", "1965"}}));
  ASSERT_TRUE(make_tone(media_ / "evening.flac", 1.5, {{"title", "Evening"}, {"artist", "Other"}}));
  ASSERT_TRUE(make_video(media_ / "clip.mp4", 320, 240, 2.0, "libx264"));
  ASSERT_TRUE(make_video(media_ / "pattern.mkv", 640, 480, 2.0, "mpeg4"));
  std::vector<std::string> damaged;
  fs::create_directories(media_ / "damaged");
  // The samples are made in work folders outside the media folder, so the scan meets only the
  // copies written into damaged/.
  for (const auto& bad : {lumatrove::testing::bad_audio(dir_ / "work-audio"),
                          lumatrove::testing::bad_video(dir_ / "work-video")}) {
    // An empty list would let the checks on damaged files pass without testing one.
    ASSERT_FALSE(bad.empty());
    for (const auto& sample : bad) {
      lumatrove::testing::write_bytes(media_ / "damaged" / sample.name, sample.bytes);
      damaged.push_back(sample.name);
    }
  }

  // Even with --quiet the closing summary goes to standard output, while standard error stays
  // empty.
  const RunOutput scanned = run({"scan", media_.string(), "--quiet"});
  ASSERT_EQ(scanned.code, 0) << scanned.err;
  EXPECT_EQ(scanned.err, "");
  EXPECT_THAT(scanned.out, HasSubstr("Scan complete"));
  {
    // The block closes this connection before the later commands open the catalog.
    db::Connection conn = db::open_db_readonly(db_);
    EXPECT_EQ(conn.scalar("SELECT status FROM scans ORDER BY id DESC LIMIT 1"), "complete");
    // Damaged media must not count as errors: no row is stored for them, and below they end as
    // extracted with no message.
    EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM file_errors"), 0);
  }
  for (const std::string& name : damaged) {
    SCOPED_TRACE(name);
    const Row row = row_of(name);
    EXPECT_EQ(row["status"], "extracted");
    EXPECT_TRUE(row["last_error_message"].is_null());
  }

  const Row track = row_of("yesterday.mp3");
  EXPECT_EQ(track["track_artist"], "Zanzibar Quartet");
  // The insight text is the album and the genre joined by a space; title and artist have columns
  // of their own.
  EXPECT_EQ(track["insight_text"], "Help Pop");
  EXPECT_EQ(track["insight_source"], "taglib");
  // The length is stored in whole seconds, so the tone of 2.5 seconds gives 2 and not 3.
  EXPECT_EQ(track["duration_secs"], 2);

  const RunOutput found = run({"search", "--unified", "Zanzibar"});
  ASSERT_EQ(found.code, 0) << found.err;
  // The heading repeats the search word as typed, while the reason for the match shows it in lower
  // case.
  EXPECT_THAT(found.out, StartsWith("1 result(s) for 'Zanzibar':\n\n1. yesterday.mp3\n"));
  EXPECT_THAT(found.out, HasSubstr("Audio metadata (title/artist/album) matched 'zanzibar'"));
  EXPECT_THAT(found.out, ::testing::Not(HasSubstr("evening.flac")));

  // Each preview sits in the catalog's own folder under the file's id.
  const fs::path previews = preview::catalog_preview_dir(db_);
  // The suffix follows the kind of media: a track's waveform is a PNG and a video's frame a JPEG.
  // A track with id 7 would have the preview 7.png.
  const std::pair<const char*, const char*> expected[] = {{"yesterday.mp3", ".png"},
                                                          {"evening.flac", ".png"},
                                                          {"clip.mp4", ".jpg"},
                                                          {"pattern.mkv", ".jpg"}};
  for (const auto& [name, suffix] : expected) {
    SCOPED_TRACE(name);
    const Row row = row_of(name);
    const fs::path preview = previews / (std::to_string(row["id"].get<std::int64_t>()) + suffix);
    // The catalog must hold the full path of the preview, not just its name.
    EXPECT_EQ(row["thumbnail_path"], preview.string());
    EXPECT_TRUE(fs::is_regular_file(preview));
  }
  // Nothing was written beside the scanned files.
  for (const auto& entry : fs::recursive_directory_iterator(media_)) {
    EXPECT_THAT(entry.path().filename().string(), ::testing::Not(HasSubstr(".lt-")));
  }
}

}  // namespace
}  // namespace lumatrove::cli
