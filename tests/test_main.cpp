// Test entry point: every test process gets a fresh home folder, so nothing touches the real one.
#include <stdlib.h>

#include <clocale>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "lumatrove/util/signals.h"

namespace {

std::filesystem::path g_sandbox;

class SandboxCleanup : public ::testing::Environment {
 public:
  void TearDown() override {
    std::error_code ec;
    if (!g_sandbox.empty()) std::filesystem::remove_all(g_sandbox, ec);
  }
};

void make_sandbox() {
  std::string templ = (std::filesystem::temp_directory_path() / "lumatrove-test-XXXXXX").string();
  if (!mkdtemp(templ.data())) {
    perror("mkdtemp");
    std::exit(1);
  }
  g_sandbox = templ;
  const auto home = g_sandbox / "home";
  std::filesystem::create_directories(home);
  setenv("HOME", home.c_str(), 1);
  setenv("LUMATROVE_DATA_DIR", (g_sandbox / "data").c_str(), 1);
  setenv("XDG_DATA_HOME", (home / ".local" / "share").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
  setenv("XDG_STATE_HOME", (home / ".local" / "state").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  setenv("TMPDIR", g_sandbox.c_str(), 1);
  // The owner-only runtime folder the server falls back to: the sandbox's, never the machine's.
  const auto runtime = g_sandbox / "run";
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  unsetenv("LUMATROVE_BUILD_COMMIT");
  unsetenv("LUMATROVE_PACKAGED");
  unsetenv("LUMATROVE_DB");
  unsetenv("LUMATROVE_VISION_CACHE");
  unsetenv("LUMATROVE_FACE_CACHE");
}

}  // namespace

int main(int argc, char** argv) {
  // As the program's main does: before any thread starts, so that no library thread can take a
  // stop signal that a command subscribed to.
  lumatrove::util::block_stop_signals();
  lumatrove::util::start_signal_watcher();
  std::setlocale(LC_CTYPE, "C.UTF-8");
  make_sandbox();
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new SandboxCleanup);
  return RUN_ALL_TESTS();
}
