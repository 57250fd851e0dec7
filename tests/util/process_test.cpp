// Tests of the outside-program runner: exit codes, captured streams, caps, no input, time-outs.
#include "lumatrove/util/process.h"

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "lumatrove/util/text.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace lumatrove::util {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// True once /proc shows no live process `pid` (gone, or a zombie waiting for its new parent).
bool process_ended(const std::string& pid) {
  return testing::wait_until(
      [&] {
        std::ifstream stat("/proc/" + pid + "/stat");
        std::string line;
        // The process may vanish between opening and reading the file, so a failed read also
        // counts as ended.
        if (!stat || !std::getline(stat, line)) return true;
        // The program name stands in parentheses and may itself contain spaces or ")", so the last
        // ")" is taken. The state letter is two places on: in "12 (sh) Z" the ")" is at 6 and the
        // Z at 8.
        const auto close = line.rfind(')');
        return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
      },
      std::chrono::seconds(5));
}

TEST(RunProcessTest, ExitCodesAndStreams) {
  struct Case {
    std::vector<std::string> argv;
    std::optional<int> exit_code;
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {{"true"}, 0, "", ""},
      {{"sh", "-c", "exit 3"}, 3, "", ""},
      {{"sh", "-c", "echo out; echo err >&2; exit 1"}, 1, "out\n", "err\n"},
      // Arguments reach the program as they are: no shell sees them.
      {{"echo", "$HOME", "a b", ";", "|"}, 0, "$HOME a b ; |\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(join(c.argv, " "));
    const RunResult r = run_process(c.argv);
    EXPECT_EQ(r.exit_code, c.exit_code);
    // A missing exit code is not equal to 0, so ok() must be false for it too.
    EXPECT_EQ(r.ok(), c.exit_code == 0);
    EXPECT_EQ(r.stdout_text, c.out);
    EXPECT_EQ(r.stderr_text, c.err);
    EXPECT_FALSE(r.timed_out || r.start_failed);
  }
}

TEST(RunProcessTest, SignalledProgramHasNoExitCode) {
  // The shell replaces $$ with its own process id and so ends itself by signal 15, which is
  // reported apart from the exit code.
  const RunResult r = run_process({"sh", "-c", "kill -TERM $$"});
  EXPECT_FALSE(r.exit_code);
  EXPECT_EQ(r.term_signal, 15);
  EXPECT_FALSE(r.ok());
}

TEST(RunProcessTest, OutputIsCappedButDrained) {
  RunOptions opts;
  opts.max_stdout_bytes = 1000;
  opts.max_stderr_bytes = 10;
  const RunResult r =
      run_process({"sh", "-c", "head -c 2000000 /dev/zero; echo 0123456789abcdef >&2"}, opts);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stdout_text.size(), 1000u);
  EXPECT_TRUE(r.stdout_truncated);
  // The first 10 of 17 bytes, newline included, are kept; the cap keeps the start of the output,
  // not the end.
  EXPECT_EQ(r.stderr_text, "0123456789");
  EXPECT_TRUE(r.stderr_truncated);

  const RunResult small = run_process({"echo", "hi"}, opts);
  EXPECT_FALSE(small.stdout_truncated);
}

TEST(RunProcessTest, ChildHasNoStandardInput) {
  RunOptions opts;
  opts.timeout_secs = 20;
  const auto start = Clock::now();
  const RunResult r = run_process({"cat"}, opts);
  // If cat waited for input, it would run until the 20-second time-out, so ending within 10
  // seconds shows that it met the end of input at once.
  EXPECT_LT(seconds_since(start), 10.0);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stdout_text, "");
  EXPECT_FALSE(r.timed_out);
}

TEST(RunProcessTest, MissingProgramFailsToStart) {
  const RunResult r = run_process({"lumatrove-no-such-program-xyz"});
  EXPECT_TRUE(r.start_failed);
  EXPECT_FALSE(r.exit_code);
  EXPECT_FALSE(r.error.empty());
  // An empty argument list is a caller's mistake and throws, while a program that cannot be found
  // is reported in the result.
  EXPECT_THROW(run_process({}), std::invalid_argument);
}

TEST(RunProcessTest, WorkingDirectoryAndEnvironment) {
  testing::TempDir dir;
  RunOptions opts;
  opts.cwd = dir.path();
  opts.env_overrides = {{"LT_PROBE", "v 1"}};
  const RunResult r = run_process({"sh", "-c", "pwd; echo \"$LT_PROBE\""}, opts);
  // The temporary folder may be reached through a symbolic link, so the expected path is resolved
  // first. The quotes in the script keep the space in the value.
  EXPECT_EQ(r.stdout_text, std::filesystem::canonical(dir.path()).string() + "\nv 1\n");
}

TEST(RunProcessTest, TimeOutKillsTheChildAndItsGrandchildren) {
  RunOptions opts;
  opts.timeout_secs = 0.3;
  const auto start = Clock::now();
  // The background sleep keeps the output pipe open: only a group kill lets the call return.
  const RunResult r = run_process({"sh", "-c", "sleep 30 & echo $!; sleep 30"}, opts);
  // The bound lies well above the 0.3-second limit and well below the 30-second sleeps, so passing
  // means that the sleeps were cut short.
  EXPECT_LT(seconds_since(start), 10.0);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.exit_code);
  // The shell prints the background sleep's process id before the time-out, so this also shows
  // that output captured until then is kept.
  const std::string grandchild = trim(r.stdout_text);
  ASSERT_FALSE(grandchild.empty());
  EXPECT_TRUE(process_ended(grandchild));
}

TEST(RunProcessTest, TimeOutHoldsAfterTheProgramClosesItsStreams) {
  RunOptions opts;
  opts.timeout_secs = 0.3;
  const auto start = Clock::now();
  // Both streams reach their end at once while the program sleeps on, so the time limit must also
  // cover the wait for the exit, not just the reading.
  const RunResult r = run_process({"sh", "-c", "exec >/dev/null 2>&1; sleep 30"}, opts);
  EXPECT_LT(seconds_since(start), 10.0);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.exit_code);
}

}  // namespace
}  // namespace lumatrove::util
