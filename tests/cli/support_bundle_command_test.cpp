// Tests of `support-bundle`: the options handed to the bundle, the printed lines and exit codes.
#include "lumatrove/cli/support_bundle_command.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lumatrove/util/errors.h"
#include "tests/support/cli_run.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::cli {
namespace {

using lumatrove::testing::run_cli;
using lumatrove::testing::TempDir;
using support_bundle::BundleOptions;
using support_bundle::BundleResult;
using ::testing::HasSubstr;

// Both notes end in a newline and are compared as whole strings, so a change of wording or
// punctuation in the command must be repeated here.
constexpr const char* kRedactedOn =
    "Path redaction is ON; still review the bundle before sharing (logs can contain paths).\n";
constexpr const char* kRedactedOff =
    "WARNING: path redaction was DISABLED; logs may contain private file paths. Review before "
    "sharing.\n";

// The real command with its bundle writer replaced.
CommandRegistry registry_with(BundleWriter writer) {
  // Only the handler is swapped. The name and option parsing stay those of the real command, so
  // tests using this registry still exercise how switches become BundleOptions.
  Command command = support_bundle_command();
  // The writer is captured by value because the handler lives on in the returned registry after
  // this function's parameter is gone.
  command.handler = [writer](const ParsedArgs& options, std::ostream& out, std::ostream& err) {
    return cmd_support_bundle(options, out, err, writer);
  };
  CommandRegistry registry;
  registry.add(std::move(command));
  return registry;
}

// No registry is passed to run_cli here, so no stub stands in for the writer and the test can look
// for a regular file on disk.
TEST(SupportBundleCommand, WritesTheBundleAndRefusesASecondOneAtTheSamePath) {
  TempDir dir;
  const std::string target = (dir / "b.zip").string();
  const std::vector<std::string> args = {"support-bundle", "--data-dir", (dir / "data").string(),
                                         "--output", target};

  const auto first = run_cli(args);
  EXPECT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.out, "Support bundle written to: " + target + "\n" + kRedactedOn);
  EXPECT_TRUE(std::filesystem::is_regular_file(target));

  // The arguments are identical, so the file left by the first run is what causes the refusal. The
  // message goes to the error stream and standard output stays empty.
  const auto second = run_cli(args);
  EXPECT_EQ(second.code, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "lumatrove support-bundle: refusing to overwrite existing bundle: " +
                            target + " (use overwrite)\n");

  // With the bundle still in place, adding the flag is the one difference that turns exit code 1
  // into 0.
  auto again = args;
  again.push_back("--overwrite");
  EXPECT_EQ(run_cli(again).code, 0);
}

TEST(SupportBundleCommand, HandsItsOptionsToTheBundle) {
  std::optional<BundleOptions> seen;
  // The stub records its options by reference in seen and writes nothing. Both runs below share
  // this registry, so the second run replaces what the first one stored.
  const auto registry = registry_with([&](const BundleOptions& options) {
    seen = options;
    return BundleResult{"out.zip", {}, Json::object()};
  });

  // No data directory is given, so it is taken from the parent of the database path:
  // /srv/cat/my.db gives /srv/cat.
  const auto run = run_cli({"support-bundle", "--db", "/srv/cat/my.db", "--host", "127.0.0.9",
                            "--port", "9100", "--enable-vision", "--output", "x"},
                           registry);
  ASSERT_EQ(run.code, 0) << run.err;
  // The checks below dereference seen, so the test has to stop here if the stub was not called.
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->db_path, "/srv/cat/my.db");
  EXPECT_EQ(seen->data_dir, "/srv/cat");
  EXPECT_EQ(seen->output, "x");
  EXPECT_EQ(seen->host, "127.0.0.9");
  EXPECT_EQ(seen->port, 9100);
  EXPECT_TRUE(seen->enable_vision);
  EXPECT_TRUE(seen->redact_paths);
  EXPECT_FALSE(seen->overwrite);

  // The derivation also runs the other way: data directory /d gives /d/lumatrove.db. Output, host
  // and port are left out, so this run also pins their defaults, with output staying unset.
  ASSERT_EQ(run_cli({"support-bundle", "--data-dir", "/d"}, registry).code, 0);
  EXPECT_EQ(seen->data_dir, "/d");
  EXPECT_EQ(seen->db_path, "/d/lumatrove.db");
  EXPECT_FALSE(seen->output);
  EXPECT_EQ(seen->host, "127.0.0.1");
  EXPECT_EQ(seen->port, 8765);
  EXPECT_FALSE(seen->enable_vision);
}

TEST(SupportBundleCommand, TheLastRedactionSwitchWins) {
  // An empty optional compares unequal to both true and false, so the first case cannot pass
  // unless the writer has run.
  std::optional<bool> redact;
  const auto registry = registry_with([&](const BundleOptions& options) {
    redact = options.redact_paths;
    return BundleResult{"out.zip", {}, Json::object()};
  });
  // The last two cases hold the same pair of switches in opposite order, which shows that position
  // decides and not which switch is present. With no switch, redaction is on.
  const struct {
    std::vector<std::string> switches;
    bool redacted;
  } cases[] = {
      {{}, true},
      {{"--no-redact-paths"}, false},
      {{"--redact-paths", "--no-redact-paths"}, false},
      {{"--no-redact-paths", "--redact-paths"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.switches));
    std::vector<std::string> args = {"support-bundle"};
    args.insert(args.end(), c.switches.begin(), c.switches.end());
    const auto run = run_cli(args, registry);
    ASSERT_EQ(run.code, 0);
    EXPECT_EQ(redact, c.redacted);
    // The printed path is the one in the returned result, out.zip, and the note must agree with
    // the flag the writer received.
    EXPECT_EQ(run.out, std::string("Support bundle written to: out.zip\n") +
                           (c.redacted ? kRedactedOn : kRedactedOff));
  }
}

TEST(SupportBundleCommand, NotesComponentsThatFailedAndReportsAFailedBundle) {
  const auto partial = registry_with([](const BundleOptions&) {
    BundleResult result{"out.zip", {}, Json::object()};
    // Two of the four entries have status error, and those make up the count of 2 in the note. The
    // missing logs entry is not counted, nor is the ok one.
    result.components = {{"version.json", "ok", "", 10},
                         {"doctor.json", "error", "boom", 0},
                         {"logs/", "missing", "no logs found", 0},
                         {"logs/lumatrove.log", "error", "unreadable", 0}};
    return result;
  });
  const auto run = run_cli({"support-bundle"}, partial);
  // Components that could not be collected do not fail the command, since a bundle was still
  // produced.
  EXPECT_EQ(run.code, 0);
  EXPECT_THAT(run.out,
              ::testing::EndsWith("Note: 2 diagnostic component(s) could not be collected; see "
                                  "manifest.json in the bundle.\n"));

  const auto failing =
      registry_with([](const BundleOptions&) -> BundleResult { throw RuntimeError("disk full"); });
  const auto failed = run_cli({"support-bundle"}, failing);
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err, "lumatrove support-bundle: failed to create bundle: disk full\n");
}

}  // namespace
}  // namespace lumatrove::cli
