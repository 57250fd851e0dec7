/*
 * Runs the launch command through the command line with the fake seams of a LaunchWorld, which
 * records what would be served or opened. Each test changes the seams, wraps them in a registry
 * for run_cli, and then reads the exit code, the captured output and the world's records.
 */
#include "lumatrove/cli/launch_command.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "lumatrove/cli/app.h"
#include "tests/launcher/launch_fakes.h"
#include "tests/support/cli_run.h"

namespace lumatrove::cli {
namespace {

CommandRegistry registry_with(launcher::LaunchSeams seams) {
  CommandRegistry registry;
  registry.add(launch_command(std::move(seams)));
  return registry;
}

TEST(LaunchCommand, OptionsReachTheLauncher) {
  testing::LaunchWorld w;
  launcher::LaunchSeams seams = w.seams();
  // With no stream set here, the launcher's text lands in the captured output that the test reads.
  seams.out = nullptr;
  w.ready_health(9200);
  const auto out = testing::run_cli({"launch", "--db", w.catalog, "--port", "9200", "--no-browser",
                                     "--vision", "off", "--health-timeout", "2.5", "--json"},
                                    registry_with(seams));
  // --json without --diagnose starts normally.
  EXPECT_EQ(out.code, 0) << out.out << out.err;
  ASSERT_TRUE(w.served.has_value());
  EXPECT_EQ(w.served->port, 9200);
  EXPECT_EQ(w.served->db_path, w.catalog);
  EXPECT_NE(out.out.find("Vision: off (disabled with --vision off)"), std::string::npos);
  EXPECT_TRUE(w.opened.empty());
}

TEST(LaunchCommand, DiagnoseStartsNothing) {
  testing::LaunchWorld w;
  launcher::LaunchSeams seams = w.seams();
  seams.out = nullptr;
  // Without its catalog the diagnosis reports a missing database and exits with 1.
  std::filesystem::remove(w.catalog);
  const auto out =
      testing::run_cli({"launch", "--db", w.catalog, "--diagnose", "--json"}, registry_with(seams));
  EXPECT_EQ(out.code, 1);
  const Json report = util::parse_json(out.out);
  EXPECT_EQ(report["database"]["state"], "missing");
  EXPECT_FALSE(w.served.has_value());
  // A value that --vision does not know exits with 2, apart from the 1 of a failed diagnosis.
  EXPECT_EQ(testing::run_cli({"launch", "--vision", "maybe"}, registry_with(seams)).code, 2);
}

}  // namespace
}  // namespace lumatrove::cli
