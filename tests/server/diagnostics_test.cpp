// The diagnostics routes: the manifest, an export into the logs folder, and revealing only the
// bundle this server wrote.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "lumatrove/admin/support_bundle.h"
#include "lumatrove/server/routes/routes.h"
#include "lumatrove/system/paths.h"
#include "lumatrove/system/version.h"
#include "lumatrove/util/errors.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/time.h"
#include "tests/server/server_harness.h"

namespace lumatrove::server {
namespace {
namespace fs = std::filesystem;

using testing::get;
using testing::post;

// Exercises the support-bundle routes at three depths: a handler called directly, requests over
// HTTP to a running server, and the reveal handler called with a chosen platform. An export writes
// its bundle into the logs folder and the server instance remembers that path, which is the one a
// later reveal uses. A reveal therefore needs an export, or a path set by hand, before it can
// succeed. Where a reveal is tested, program starts go to a recording function, so no file manager
// opens.
TEST(DiagnosticsRoutesTest, ManifestListsWhatABundleHoldsAndNeverHolds) {
  const Json manifest = util::parse_json(serve_diagnostics_manifest().body);
  EXPECT_EQ(manifest["included"].size(), support_bundle::kIncludedSummary.size());
  EXPECT_EQ(manifest["included"][0], support_bundle::kIncludedSummary[0]);
  EXPECT_EQ(manifest["excluded"].size(), support_bundle::kExcludedSummary.size());
  EXPECT_EQ(manifest["redaction_default"], true);
}

TEST(DiagnosticsRoutesTest, ExportWritesANewBundleEachTimeAndRevealShowsOnlyTheLastOne) {
  testing::TempDir dir;
  ServeOptions options;
  options.db_path = (dir / "c.db").string();
  std::vector<std::vector<std::string>> started;
  ServeSeams seams;
  seams.state.start_program = [&started](const std::vector<std::string>& argv) {
    started.push_back(argv);
  };
  testing::RunningServer server(options, seams);
  // Nothing has been exported yet, so the answer is a refusal and no program is started. The count
  // of starts at the end of the test relies on that.
  const testing::HttpReply none = post(server.port(), "/diagnostics/reveal-last");
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(none.json()["error"], "No support report has been created in this session yet.");

  const Json first = post(server.port(), "/diagnostics/export").json();
  const Json second =
      post(server.port(), "/diagnostics/export", R"({"redact_paths": false})").json();
  for (const Json& answer : {first, second}) {
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    const fs::path bundle = answer["bundle_path"].get<std::string>();
    EXPECT_EQ(bundle.parent_path(), paths::logs_dir());
    // The reported size is compared with the file on disk after the reply, so the bundle must be
    // complete before the route answers.
    EXPECT_EQ(answer["size_bytes"], static_cast<std::int64_t>(fs::file_size(bundle)));
    EXPECT_TRUE(answer["component_errors"].is_array());
  }
  EXPECT_NE(first["bundle_path"], second["bundle_path"]);

  // A path in the body changes nothing: the remembered bundle is the one revealed.
  const Json revealed =
      post(server.port(), "/diagnostics/reveal-last", R"({"path": "/etc/passwd"})").json();
  EXPECT_EQ(revealed["bundle_path"], second["bundle_path"]);
  EXPECT_EQ(revealed["revealed"], true);
  EXPECT_EQ(revealed["note"], "Opened parent directory (Linux)");
  // The recording function fills the unlocked vector while the server handles a request, so the
  // vector is read only after the server has stopped.
  server.stop();
  // Two reveals were asked for but only the second had a bundle. On Linux the folder is opened
  // rather than the file, which is why the argument is the parent path and the answer carries a
  // note.
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(
      started[0],
      (std::vector<std::string>{
          "xdg-open", fs::path(second["bundle_path"].get<std::string>()).parent_path().string()}));
}

TEST(DiagnosticsRoutesTest, BundlesAskedForWithinOneSecondAreNamedApart) {
  testing::TempDir dir;
  ServeOptions options;
  options.db_path = (dir / "c.db").string();
  testing::RunningServer server(options);
  // The names of the seconds around now are taken already, as by a burst of earlier requests.
  fs::create_directories(paths::logs_dir());
  const Row info = build_info(false);
  // The commit is part of what the name is built from, so it has to be taken from the same build
  // info for the prepared names to collide with the server's.
  const std::string commit =
      info["build_commit"].is_string() ? info["build_commit"].get<std::string>() : "";
  const double now = util::epoch_now();
  std::set<fs::path> taken;
  // Seven names are occupied, from one second before now to five after. An export handled in the
  // same second as now meets the name made for offset 0; one handled later than the last offset
  // would pass without meeting a taken name.
  for (int second = -1; second <= 5; ++second) {
    const fs::path name =
        paths::logs_dir() / support_bundle::default_bundle_name(commit, now + second);
    std::ofstream(name) << "earlier";
    taken.insert(name);
  }
  std::set<fs::path> written;
  for (int i = 0; i < 2; ++i) {
    const testing::HttpReply reply = post(server.port(), "/diagnostics/export");
    ASSERT_EQ(reply.status, 200) << reply.body;
    written.insert(reply.json()["bundle_path"].get<std::string>());
  }
  // The set merges equal paths, so a size of two proves that the two exports also differ from each
  // other.
  EXPECT_EQ(written.size(), 2u);
  for (const fs::path& path : written) EXPECT_FALSE(taken.contains(path)) << path;
  // A bundle written over an occupied name would replace this line, so the contents are checked as
  // well as the returned paths.
  for (const fs::path& path : taken) {
    std::string kept;
    std::getline(std::ifstream(path), kept);
    EXPECT_EQ(kept, "earlier") << path;
  }
}

TEST(DiagnosticsRoutesTest, RevealStartsEachSystemsFileManagerAndReportsAFailedStart) {
  testing::TempDir dir;
  const fs::path bundle = dir.write("b/bundle.zip", "zip");
  std::vector<std::string> last;
  bool fail = false;
  ServerSeams seams;
  // The flag and the vector are captured by reference, so the test can switch to failing starts
  // after the server is built. The throw comes before the assignment, leaving the last arguments
  // unchanged.
  seams.start_program = [&](const std::vector<std::string>& argv) {
    if (fail) throw RuntimeError("cannot start open: not found");
    last = argv;
  };
  std::ostringstream sink;
  auto srv =
      std::make_shared<LumatroveServer>(ServerOptions{}, std::make_shared<Console>(sink), seams);
  srv->instance().set_last_support_bundle_path(bundle.string());

  const Json mac =
      util::parse_json(handle_diagnostics_reveal_last(srv->instance(), Platform::macos).body);
  // Here the file itself is selected, so the answer needs no note about having opened only its
  // folder.
  EXPECT_EQ(last, (std::vector<std::string>{"open", "-R", bundle.string()}));
  EXPECT_EQ(mac["revealed"], true);
  EXPECT_FALSE(mac.contains("note"));
  handle_diagnostics_reveal_last(srv->instance(), Platform::windows);
  EXPECT_EQ(last[1], "/select,");
  // The bundle path has forward slashes on the host running the test, so this proves they are
  // converted for the Windows program.
  EXPECT_EQ(last[2].find('/'), std::string::npos);
  const Json other =
      util::parse_json(handle_diagnostics_reveal_last(srv->instance(), Platform::other).body);
  EXPECT_EQ(other["revealed"], false);
  EXPECT_TRUE(other["note"].get<std::string>().ends_with(" reveal not supported"));

  // An exception from the start is turned into a normal answer: its text becomes the note and
  // revealed is false.
  fail = true;
  const Json failed =
      util::parse_json(handle_diagnostics_reveal_last(srv->instance(), Platform::macos).body);
  EXPECT_EQ(failed["revealed"], false);
  EXPECT_EQ(failed["note"], "cannot start open: not found");

  // The path is still remembered but its file is gone, which is refused with the same status as
  // having no bundle at all.
  fs::remove(bundle);
  EXPECT_EQ(handle_diagnostics_reveal_last(srv->instance(), Platform::macos).status, 409);
}

}  // namespace
}  // namespace lumatrove::server
