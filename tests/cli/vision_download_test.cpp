// The command line's view of the one-time vision model download: the heading, one progress line
// redrawn in place and ended when the files are in place, and silence with --quiet.
#include "lumatrove/cli/vision_download.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "lumatrove/vision/dependencies.h"
#include "lumatrove/vision/model_cache.h"
#include "lumatrove/vision/weight_pins.h"
#include "tests/support/model_server.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::cli {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::ModelServer;
using testing::ScopedEnv;
using testing::TempDir;

TEST(DownloadProgressLine, ShowsBytesShareAndFile) {
  struct Case {
    vision::DownloadProgressSnapshot progress;
    std::string line;
  };
  // The share is bytes done over total: 1048576 of 10485760 gives 10%. The verifying state puts
  // "checking" before the file name, an empty name prints nothing after the share, and a total of
  // 0 leaves the percentage out, as there is nothing to divide by.
  const std::vector<Case> cases = {
      {{"downloading", "ViT-B-32.pt", 1048576, 10485760, {}},
       "  Vision model: 1.0 MB of 10.0 MB (10%)  ViT-B-32.pt"},
      {{"verifying", "ViT-B-32.pt", 10485760, 10485760, {}},
       "  Vision model: 10.0 MB of 10.0 MB (100%)  checking ViT-B-32.pt"},
      {{"done", "", 2048, 2048, {}}, "  Vision model: 2.0 KB of 2.0 KB (100%)"},
      {{"downloading", "", 0, 0, {}}, "  Vision model: 0 B of 0 B"},
  };
  for (const Case& c : cases) EXPECT_EQ(download_progress_line(c.progress), c.line);
}

TEST(FetchVisionModel, PrintsOneProgressLineAndPutsTheFilesInPlace) {
  // The test needs the vision runtime, so a build without it skips rather than fails.
  if (!vision::missing_deps().empty()) GTEST_SKIP() << "built without the vision runtime";
  TempDir dir;
  ModelServer server;
  ASSERT_TRUE(server.running());
  // The two sizes add up to 403000 bytes, which divided by 1024 gives the 393.6 KB expected in the
  // heading and the last line.
  const std::string weights(400000, 'w'), vocabulary(3000, 'v');
  vision::VisionDownloadSettings settings;
  settings.weights.url = server.put("/ViT-B-32.pt", weights);
  settings.weights.size = static_cast<std::int64_t>(weights.size());
  // The digest is computed from a local copy of the very bytes the server hands out, so size and
  // hash match the download.
  settings.weights.sha256 = vision::file_sha256_hex(dir.write("w", weights));
  settings.vocabulary.url = server.put("/bpe.txt.gz", vocabulary);
  settings.vocabulary.size = static_cast<std::int64_t>(vocabulary.size());
  settings.vocabulary.sha256 = vision::file_sha256_hex(dir.write("v", vocabulary));
  vision::DownloadProgress progress;
  vision::DownloadOptions options;
  // The options hold only a pointer, so progress has to outlive the fetch calls below.
  options.progress = &progress;
  options.loopback_http_for_tests = true;

  for (const bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "quiet" : "with progress");
    // Each pass gets its own data directory; otherwise the second would find the files of the
    // first and download nothing. The variable must be set before user_model_dir is called.
    ScopedEnv data("LUMATROVE_DATA_DIR", (dir.path() / (quiet ? "quiet" : "loud")).c_str());
    const fs::path target = vision::user_model_dir();
    std::ostringstream out;
    fetch_vision_model(out, quiet, settings, options);
    EXPECT_TRUE(fs::exists(target / "ViT-B-32.pt"));
    EXPECT_TRUE(fs::exists(target / vision::kTokenizerFileName));
    if (quiet) {
      EXPECT_EQ(out.str(), "");
      // The remaining checks concern printed progress, which the quiet pass does not have.
      continue;
    }
    const std::string text = out.str();
    EXPECT_THAT(text, StartsWith("Downloading the vision model once (393.6 KB) into " +
                                 target.string() + "\n  Vision model: "));
    // Not a terminal: plain lines, the last one the finished download.
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_THAT(text, EndsWith("\n  Vision model: 393.6 KB of 393.6 KB (100%)\n"));

    // Nothing missing: nothing printed, nothing fetched.
    const std::size_t requests = server.requests().size();
    std::ostringstream again;
    fetch_vision_model(again, false, settings, options);
    EXPECT_EQ(again.str(), "");
    EXPECT_EQ(server.requests().size(), requests);
  }
}

}  // namespace
}  // namespace lumatrove::cli
