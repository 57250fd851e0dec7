// Tests of the version texts and the order in which the build identifier is resolved.
#include "lumatrove/system/version.h"
#include "tests/support/build_paths.h"

#include <chrono>

#include <gtest/gtest.h>

#include "lumatrove/system/tools.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/process.h"
#include "lumatrove/util/text.h"
#include "tests/support/temp_dir.h"

namespace lumatrove {
namespace {

using lumatrove::testing::ScopedEnv;
using lumatrove::testing::TempDir;
namespace fs = std::filesystem;

// A folder holding a fake `git` that runs `body`, put first on PATH for the test's lifetime.
class FakeGit {
 public:
  // Members are initialised in the order they are declared: the folder, then the script written
  // into its bin, then PATH with that bin in front. Moving path_ above dir_ would build the PATH
  // value from a folder that does not exist yet.
  explicit FakeGit(const std::string& body)
      : script_(dir_.write("bin/git", "#!/bin/sh\n" + body + "\n")),
        path_("PATH", ((dir_ / "bin").string() + ":" + std::getenv("PATH")).c_str()) {
    // The execute bit lets the PATH search accept the script. Without it the lookup would fail, or
    // go on to a real git further down PATH.
    fs::permissions(script_, fs::perms(0755));
  }
  // Exists only after a body has run `touch` on `$(dirname "$0")/../ran`, which from bin/git leads
  // back to this folder. That makes it proof that the program was started.
  fs::path marker() const { return dir_ / "ran"; }

 private:
  TempDir dir_;
  fs::path script_;
  ScopedEnv path_;
};

// "unknown" as the recorded value counts as nothing recorded, so a permitted lookup goes on to ask
// git. The default folder need not exist, because the fake git never enters it.
BuildCommitSources unrecorded(const fs::path& package_dir = "/pkg") {
  BuildCommitSources s;
  s.recorded = "unknown";
  s.package_dir = package_dir;
  return s;
}

TEST(VersionTest, EnvironmentThenRecordedIdentifier) {
  struct Case {
    const char* name;
    Env env;
    std::string recorded;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"trimmed environment value", {{"LUMATROVE_BUILD_COMMIT", " abc123 "}}, "rec999", "abc123"},
      {"blank environment value is ignored",
       {{"LUMATROVE_BUILD_COMMIT", " \t "}},
       "rec999",
       "rec999"},
      {"recorded value is trimmed", {}, " rec999\n", "rec999"},
      {"recorded unknown", {}, "unknown", "unknown"},
      {"recorded empty", {}, "", "unknown"},
  };
  // The fake would answer deadbee, so a lookup started by mistake shows up twice: as a wrong value
  // in the two "unknown" cases and as the marker file.
  FakeGit git("touch \"$(dirname \"$0\")/../ran\"; echo deadbee");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BuildCommitSources s = unrecorded();
    s.recorded = c.recorded;
    EXPECT_EQ(resolve_build_commit(false, c.env, s), c.expected);
  }
  EXPECT_FALSE(fs::exists(git.marker())) << "no program may start without the lookup";
  const Row info = build_info(false, Env{}, unrecorded());
  // The whole JSON text is compared, so key order and the version number are both fixed here. A
  // new version number must be changed here and in the version_string check below.
  EXPECT_EQ(info.dump(), R"({"app_version":"1.1.8","build_commit":"unknown"})");
  EXPECT_FALSE(fs::exists(git.marker()));
}

TEST(VersionTest, LookupAsksGitAboutThePackageFolder) {
  // The script exits with 3 unless its first five arguments are exactly the expected ones, so
  // getting deadbee back proves the package folder was passed with -C. The spaces around the
  // answer check that the output is trimmed.
  FakeGit git(R"(touch "$(dirname "$0")/../ran"
[ "$1 $2 $3 $4 $5" = "-C /pkg/dir rev-parse --short HEAD" ] || exit 3
echo "  deadbee  ")");
  EXPECT_EQ(resolve_build_commit(true, Env{}, unrecorded("/pkg/dir")), "deadbee");
  EXPECT_TRUE(fs::exists(git.marker()));
  EXPECT_EQ(version_string(true, Env{}, unrecorded("/pkg/dir")),
            "Lumatrove 1.1.8 (commit deadbee)");
  // The environment and a recorded identifier both come before the lookup.
  EXPECT_EQ(resolve_build_commit(true, Env{{"LUMATROVE_BUILD_COMMIT", "envval"}}, unrecorded()),
            "envval");
}

TEST(VersionTest, FailingGitGivesUnknown) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"not a repository", "echo 'fatal: not a git repository' >&2; exit 128"},
      {"zero exit without output", "exit 0"},
  };
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    FakeGit git(body);
    EXPECT_EQ(resolve_build_commit(true, Env{}, unrecorded()), "unknown");
  }
  // Here the program cannot be started at all, as opposed to starting and failing. Both must end
  // in "unknown" and not in an exception.
  BuildCommitSources missing = unrecorded();
  missing.git_program = "/nonexistent/git";
  EXPECT_EQ(resolve_build_commit(true, Env{}, missing), "unknown");
}

TEST(VersionTest, SlowGitIsCutOffAtTheTimeOut) {
  // The identifier is printed only after the sleep, so nothing usable has been written when the
  // time-out strikes.
  FakeGit git("sleep 30; echo deadbee");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(resolve_build_commit(true, Env{}, unrecorded()), "unknown");
  // Generous bound: the time-out is 3 s, the fake would take 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

TEST(VersionTest, DevelopmentCheckoutHasACommit) {
  // Real git is used here, so a machine without it, or a source tree without a repository, skips
  // the test instead of failing it.
  if (!tools::find_tool("git")) GTEST_SKIP() << "git is not installed";
  const auto direct = util::run_process(
      {"git", "-C", testing::source_dir().string(), "rev-parse", "--short", "HEAD"});
  if (!direct.ok()) GTEST_SKIP() << "the source tree is not a usable git checkout";
  BuildCommitSources s;
  s.recorded = "unknown";  // default package folder: this build's checkout
  EXPECT_EQ(resolve_build_commit(true, Env{}, s), util::trim(direct.stdout_text));
}

}  // namespace
}  // namespace lumatrove
