// The serve command: the loopback rule and a failed start.
#include "lumatrove/cli/serve_command.h"

#include <gtest/gtest.h>

#include "lumatrove/server/http_server.h"
#include "tests/support/cli_run.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::cli {
namespace {

CommandRegistry serve_only() {
  server::ServeSeams seams;
  seams.configure_logging = false;
  seams.stop_on_signals = false;
  CommandRegistry registry;
  registry.add(serve_command(seams));
  return registry;
}

TEST(ServeCommandTest, HostsOffThisComputerAreRefusedWithExitTwo) {
  testing::TempDir dir;
  for (const std::string host : {"0.0.0.0", "192.168.1.20", "::", "example.com"}) {
    SCOPED_TRACE(host);
    const auto run = testing::run_cli(
        {"serve", "--host", host, "--port", "0", "--db", (dir / "c.db").string()}, serve_only());
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(run.err.rfind("lumatrove serve: --host " + host + " is not a loopback address", 0),
              0u)
        << run.err;
    EXPECT_TRUE(run.out.empty());
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "c.db"));
}

TEST(ServeCommandTest, PortInUseEndsWithExitOne) {
  testing::TempDir dir;
  server::ListenerOptions options;
  options.port = 0;
  server::HttpServer holder(options, [](const server::Request&) { return server::Response{}; });
  holder.start();
  const auto run = testing::run_cli(
      {"serve", "--port", std::to_string(holder.port()), "--db", (dir / "new" / "c.db").string()},
      serve_only());
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.err.find("lumatrove serve: cannot listen on 127.0.0.1:"), std::string::npos)
      << run.err;
  EXPECT_EQ(run.out.find("Lumatrove UI:"), std::string::npos);
  // The catalog's folder was made and the catalog checked before the bind failed.
  EXPECT_TRUE(std::filesystem::exists(dir / "new" / "c.db"));
}

}  // namespace
}  // namespace lumatrove::cli
