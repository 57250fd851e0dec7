// The beta launch command: the provision hash, the runtime folder's status around the marker, and
// a real run on a free port with its banner.
#include "lumatrove/cli/beta_command.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "lumatrove/launcher/port_plan.h"
#include "lumatrove/server/access.h"
#include "lumatrove/system/version.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/logging_setup.h"
#include "lumatrove/util/net.h"
#include "lumatrove/util/queue.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::cli {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

struct Ran {
  int code;
  std::string out;
  std::string err;
};

Ran beta(const std::vector<std::string>& args, const BetaRunSeams& seams = {}) {
  std::ostringstream out, err;
  const int code = beta_main(args, out, err, seams);
  return {code, out.str(), err.str()};
}

// The build commit of the hash comes from LUMATROVE_BUILD_COMMIT while a test runs.
class BuildCommit {
 public:
  explicit BuildCommit(const char* commit) { setenv("LUMATROVE_BUILD_COMMIT", commit, 1); }
  ~BuildCommit() { unsetenv("LUMATROVE_BUILD_COMMIT"); }
};

TEST(BetaCommand, RequirementsHashIsTheDigestOfListVersionAndCommit) {
  testing::TempDir dir;
  const auto list = dir.write("requirements.txt", "numpy==1.26.4\nrequests==2.31.0\n");
  BuildCommit commit("abc1234");
  // sha256 of the list's bytes, "\0", "1.1.8", "\0", "abc1234", worked out with sha256sum.
  const Ran ran = beta({"requirements-hash", "--requirements", list.string()});
  EXPECT_EQ(ran.code, 0);
  EXPECT_EQ(ran.out, "6ee9f0c07b20b9f70dec1b8e289ba4b669a51e03ad44d9b012f1172218e6b09e\n");
}

TEST(BetaCommand, VenvStatusAroundTheMarker) {
  testing::TempDir dir;
  const auto list = dir.write("requirements.txt", "numpy==1.26.4\n").string();
  const auto venv = dir / "beta-venv";
  const std::vector<std::string> status = {"venv-status", "--venv", venv.string(), "--requirements",
                                           list};
  BuildCommit commit("abc1234");

  EXPECT_EQ(beta(status).out, "needs-provision\n");  // no runtime, no marker
  dir.write("beta-venv/bin/lumatrove", "#!/bin/sh\n");
  EXPECT_EQ(beta(status).out, "needs-provision\n");  // no marker yet
  const Ran written = beta({"write-marker", "--venv", venv.string(), "--requirements", list});
  EXPECT_EQ(written.code, 0);
  EXPECT_EQ(written.out, "");
  const Ran valid = beta(status);
  EXPECT_EQ(valid.code, 0);
  EXPECT_EQ(valid.out, "valid\n");

  {
    BuildCommit newer("def5678");
    EXPECT_EQ(beta(status).out, "needs-provision\n");
  }
  dir.write("requirements.txt", "numpy==2.0.0\n");
  EXPECT_EQ(beta(status).out, "needs-provision\n");
}

TEST(BetaCommand, WriteMarkerThatFailsSaysWhyAndEndsWithOne) {
  testing::TempDir dir;
  const auto list = dir.write("requirements.txt", "numpy==1.26.4\n").string();
  const auto missing = dir / "no-such-venv";
  const Ran ran = beta({"write-marker", "--venv", missing.string(), "--requirements", list});
  EXPECT_EQ(ran.code, 1);
  EXPECT_EQ(ran.out, "");
  EXPECT_THAT(ran.err, HasSubstr("lumatrove-beta write-marker: could not write the provision "
                                 "marker: " +
                                 (missing / ".lumatrove-provision.json").string() +
                                 ": No such file or directory"));
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST(BetaCommand, WaitForHealthOpensOnceOnTheFirstOkAndNeverPastTheDeadline) {
  struct Case {
    const char* name;
    std::vector<std::optional<int>> answers;  // then nothing forever
    bool ready;
    int requests;
  };
  const std::vector<Case> cases = {
      {"ok at once", {200}, true, 1},
      {"refused, then an error status, then ok", {std::nullopt, 409, 200}, true, 3},
      {"never ok", {503}, false, 5},  // at 0, 0.25, ... 1.0 s of a 1 s wait
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    double now = 0;
    int requests = 0;
    std::vector<std::string> opened;
    WaitSeams seams;
    seams.clock = [&] { return now; };
    seams.sleeper = [&](double secs) { now += secs; };
    seams.opener = [&](const std::string& url) { opened.push_back(url); };
    seams.http_get = [&](const std::string& url) -> std::optional<int> {
      EXPECT_EQ(url, "http://127.0.0.1:9/status");
      const std::size_t i = static_cast<std::size_t>(requests++);
      return i < c.answers.size() ? c.answers[i] : std::nullopt;
    };
    EXPECT_EQ(wait_for_health(beta_health_url("127.0.0.1", 9), "http://127.0.0.1:9/", seams, 1.0),
              c.ready);
    EXPECT_EQ(requests, c.requests);
    EXPECT_EQ(opened, c.ready ? std::vector<std::string>{"http://127.0.0.1:9/"}
                              : std::vector<std::string>{});
  }
}

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t size = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// A real run: the requested port is taken, so it serves on the next free one, prints the banner
// for that port, opens the page once /status answers, and stops through /shutdown.
TEST(BetaCommand, RunServesTheDefaultCatalogOnAFreePortWithItsBanner) {
  testing::TempDir dir;
  const int requested = free_port();
  util::BoundedQueue<std::string> opened;
  BetaRunSeams seams;
  seams.port_probe = [requested](const std::string& host, int port) {
    return port != requested && util::port_available(host, port);
  };
  seams.opener = [&opened](const std::string& url) { opened.put(url); };
  BuildCommit commit("abc1234");
  std::ostringstream out;
  int code = -1;
  std::thread run(
      [&] { code = beta_run_launch("127.0.0.1", requested, dir / "data", out, seams); });
  const auto opened_url = opened.get_for(60s);
  // The page opens with its key; the rest of the test talks to the plain address.
  const auto url =
      opened_url ? std::optional<std::string>(server::without_page_key(*opened_url)) : std::nullopt;
  if (url) {
    // The server keeps its secret in the data folder it was given.
    const auto health = launcher::http_get_json(*url + "health", 5.0, dir / "data");
    ASSERT_TRUE(health.has_value());
    launcher::http_post_json(*url + "shutdown", Json{{"token", (*health)["instance"]}}, 5.0,
                             dir / "data");
  }
  run.join();
  ASSERT_TRUE(url.has_value()) << out.str();
  EXPECT_EQ(code, 0);

  const std::string text = out.str();
  const int chosen = std::stoi(url->substr(std::string("http://127.0.0.1:").size()));
  EXPECT_NE(chosen, requested);
  EXPECT_EQ(*url, "http://127.0.0.1:" + std::to_string(chosen) + "/");
  EXPECT_TRUE(opened_url->starts_with(*url + "?key=")) << *opened_url;
  const std::string rule(66, '=');
  const std::string expected_start =
      "lumatrove: port " + std::to_string(requested) + " is in use; using " +
      std::to_string(chosen) + " instead.\n" + rule + "\n  Lumatrove " + kAppVersion +
      " (commit abc1234)\n" + "  Local URL:   " + *url +
      "\n  Data dir:    " + (dir / "data").string() +
      "\n  Log file:    " + (dir / "data" / "logs" / "lumatrove.log").string() +
      "\n  Vision:      disabled (default; no model download)\n" +
      "  To stop:     press Control-C in this window.\n" + rule + "\n";
  EXPECT_EQ(text.substr(0, expected_start.size()), expected_start);
  EXPECT_TRUE(std::filesystem::exists(dir / "data" / "lumatrove.db"));
}

// The server started with a data folder keeps its log, secret and page there, whatever the
// environment names as the data folder: the log path the banner prints is the one written.
TEST(BetaCommand, RunWritesTheLogItPrintsAndTheSecretInTheDataFolder) {
  testing::TempDir dir;
  const testing::ScopedEnv elsewhere("LUMATROVE_DATA_DIR", (dir / "elsewhere").c_str());
  logging::reset_logging();  // a log that an earlier server of this process attached
  const int requested = free_port();
  util::BoundedQueue<std::string> opened;
  BetaRunSeams seams;
  seams.opener = [&opened](const std::string& url) { opened.put(url); };
  std::ostringstream out;
  std::thread run([&] { beta_run_launch("127.0.0.1", requested, dir / "data", out, seams); });
  const auto opened_url = opened.get_for(60s);
  bool secret_there = false;
  if (opened_url) {
    const std::string url = server::without_page_key(*opened_url);
    const int port = std::stoi(url.substr(std::string("http://127.0.0.1:").size()));
    secret_there = std::filesystem::exists(dir / "data" /
                                           ("instance-" + std::to_string(port) + ".secret"));
    const auto health = launcher::http_get_json(url + "health", 5.0, dir / "data");
    if (health) {
      launcher::http_post_json(url + "shutdown", Json{{"token", (*health)["instance"]}}, 5.0,
                               dir / "data");
    }
  }
  run.join();
  ASSERT_TRUE(opened_url.has_value()) << out.str();
  // The page's key was read from the secret in the data folder.
  EXPECT_NE(opened_url->find("?key="), std::string::npos) << *opened_url;
  EXPECT_TRUE(secret_there);
  EXPECT_TRUE(std::filesystem::exists(dir / "data" / "logs" / "lumatrove.log"));
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere" / "logs"));
}

TEST(BetaCommand, RunWithoutAFreePortEndsWithOne) {
  BetaRunSeams seams;
  seams.port_probe = [](const std::string&, int) { return false; };
  bool served = false;
  seams.serve_fn = [&](const server::ServeOptions&, const server::ServeSeams&) { served = true; };
  const Ran ran = beta({}, seams);  // no subcommand: `run` with its defaults
  EXPECT_EQ(ran.code, 1);
  EXPECT_THAT(ran.out, HasSubstr("lumatrove: no free local port found near 8765"));
  EXPECT_FALSE(served);
}

}  // namespace
}  // namespace lumatrove::cli
