// The serve command: the loopback rule and a failed start.
#include "lumatrove/cli/serve_command.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <vector>

#include "lumatrove/admin/support_bundle.h"
#include "lumatrove/server/http_server.h"
#include "lumatrove/util/logging_setup.h"
#include "tests/support/cli_run.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::cli {
namespace {

// Runs `serve` in process and checks the ways it ends before serving. Each run is made to fail,
// either by a host that is not loopback or by a port another server already holds, so `run_cli`
// returns with an exit code instead of waiting for requests. The helper's registry turns off log
// setup and signal handling; the log test builds its own registry, because it needs the log file
// that a failed start leaves behind.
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
    // Port 0 lets the system pick a free port, so a busy port cannot be the cause of the failure.
    const auto run = testing::run_cli(
        {"serve", "--host", host, "--port", "0", "--db", (dir / "c.db").string()}, serve_only());
    EXPECT_EQ(run.code, 2);
    // `rfind` with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(run.err.rfind("lumatrove serve: --host " + host + " is not a loopback address", 0),
              0u)
        << run.err;
    EXPECT_TRUE(run.out.empty());
  }
  // The host is judged before the catalog is opened, so a refusal leaves no file behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "c.db"));
}

TEST(ServeCommandTest, PortInUseEndsWithExitOne) {
  testing::TempDir dir;
  server::ListenerOptions options;
  options.port = 0;
  server::HttpServer holder(options, [](const server::Request&) { return server::Response{}; });
  // The holder asked for port 0, so its real port is known only after `start()`. It must stay
  // alive through the run to keep that port taken.
  holder.start();
  const auto run = testing::run_cli(
      {"serve", "--port", std::to_string(holder.port()), "--db", (dir / "new" / "c.db").string()},
      serve_only());
  // A failed start gives 1, while a refused option gives 2.
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.err.find("lumatrove serve: cannot listen on 127.0.0.1:"), std::string::npos)
      << run.err;
  EXPECT_EQ(run.out.find("Lumatrove UI:"), std::string::npos);
  // The catalog's folder was made and the catalog checked before the bind failed.
  EXPECT_TRUE(std::filesystem::exists(dir / "new" / "c.db"));
}

// Where `serve` writes its log: the data folder when LUMATROVE_DATA_DIR names one, so that the
// support bundle finds it, else the catalog's folder; the default catalog stays in ".lumatrove".
TEST(ServeCommandTest, LogFollowsTheDataFolderWhenOneIsSetElseTheCatalog) {
  namespace fs = std::filesystem;
  testing::TempDir dir;
  const fs::path home_dir = fs::path(std::getenv("HOME")) / ".lumatrove";
  server::ListenerOptions listener;
  listener.port = 0;
  server::HttpServer holder(listener, [](const server::Request&) { return server::Response{}; });
  holder.start();
  server::ServeSeams seams;
  // `configure_logging` keeps its default here, unlike in `serve_only()`, since the log file is
  // what this test reads.
  seams.stop_on_signals = false;
  CommandRegistry registry;
  registry.add(serve_command(seams));
  struct Case {
    const char* name;
    std::optional<fs::path> data_dir;  // LUMATROVE_DATA_DIR; nothing: unset
    std::vector<std::string> db;       // the --db option, if any
    fs::path log;
    fs::path catalog;
  };
  const std::vector<Case> cases = {
      {"data folder set, default catalog",
       dir / "data",
       {},
       dir / "data" / "logs" / "lumatrove.log",
       home_dir / "lumatrove.db"},
      {"data folder set, catalog given",
       dir / "data2",
       {"--db", (dir / "cat" / "c.db").string()},
       dir / "data2" / "logs" / "lumatrove.log",
       dir / "cat" / "c.db"},
      {"no data folder, catalog given",
       std::nullopt,
       {"--db", (dir / "new" / "c.db").string()},
       dir / "new" / "logs" / "lumatrove.log",
       dir / "new" / "c.db"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedEnv env("LUMATROVE_DATA_DIR", c.data_dir ? c.data_dir->c_str() : nullptr);
    // Logging is state of the whole process. Resetting it before and after the run keeps one case
    // from writing on into the folder of another.
    logging::reset_logging();
    std::vector<std::string> args = {"serve", "--port", std::to_string(holder.port())};
    args.insert(args.end(), c.db.begin(), c.db.end());
    const auto run = testing::run_cli(args, registry);
    logging::reset_logging();
    EXPECT_EQ(run.code, 1) << run.err;
    EXPECT_TRUE(fs::exists(c.catalog));
    // An assertion that stops the test, since the lines below read this file.
    ASSERT_TRUE(fs::exists(c.log));
    std::ifstream log(c.log);
    const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("serve: fatal error"), std::string::npos) << text;
    if (c.data_dir) {
      EXPECT_FALSE(fs::exists(c.catalog.parent_path() / "logs"));
      // The support bundle reads the same folder.
      support_bundle::BundleOptions bundle;
      bundle.output = dir / "bundles" / (std::string(c.name) + ".zip");
      bundle.doctor_json = Json::object();
      // Stays false both when the bundle lacks the log and when it lists the log with another
      // status. The bundle is made while `env` still sets the data folder.
      bool found = false;
      for (const auto& component : support_bundle::create_bundle(bundle).components) {
        if (component.arcname == "logs/lumatrove.log") found = component.status == "ok";
      }
      EXPECT_TRUE(found);
    }
  }
}

}  // namespace
}  // namespace lumatrove::cli
