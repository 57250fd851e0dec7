/*
 * Checks the parts a launch is put together from: the folders and files below the data directory,
 * the choice and probing of a local port, and the marker that tells whether a provisioned runtime
 * still fits. Paths and port choice are tested on plain values and a fake probe, the real probe
 * against sockets opened by the test. The marker test builds up one folder step by step, so its
 * checks depend on the files left by the earlier ones.
 */
#include "lumatrove/launcher/beta_launcher.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lumatrove/launcher/instance_lock.h"
#include "lumatrove/util/errors.h"
#include "lumatrove/util/fs.h"
#include "lumatrove/util/json.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::launcher {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::TempDir;

TEST(DataDir, EnvironmentOrHomeFolder) {
  // A relative value is taken as it stands, not resolved against the home or working folder.
  EXPECT_EQ(default_data_dir({{"LUMATROVE_DATA_DIR", "rel/dir"}}, fs::path("/h")), "rel/dir");
  EXPECT_EQ(default_data_dir({{"LUMATROVE_DATA_DIR", ""}}, fs::path("/h")), "/h/.lumatrove");
  EXPECT_EQ(default_data_dir({}, fs::path("/h")), "/h/.lumatrove");
  // A relative data directory keeps everything named after it relative.
  EXPECT_EQ(db_path_for(fs::path("rel")), "rel/lumatrove.db");
  EXPECT_EQ(log_path_for(fs::path("rel")), "rel/logs/lumatrove.log");
  EXPECT_EQ(lock_dir_for(fs::path("rel")), "rel/locks");
  EXPECT_EQ(default_venv_dir(fs::path("rel")), "rel/beta-venv");
}

TEST(ChoosePort, PreferredThenUpwardsUpToTheOffset) {
  std::vector<int> tried;
  // Makes a probe that notes each port it is asked about and calls it free from `first_free`
  // upwards. That number is captured by value because the probe outlives this call; `tried` is
  // shared so the order can be checked.
  auto busy_below = [&](int first_free) {
    return [&tried, first_free](const std::string&, int port) {
      tried.push_back(port);
      return port >= first_free;
    };
  };
  EXPECT_EQ(choose_port("127.0.0.1", 8765, busy_below(0)), 8765);
  tried.clear();
  EXPECT_EQ(choose_port("127.0.0.1", 8765, busy_below(8768)), 8768);
  // Ports are tried one by one from the preferred one, and the search stops at the first free one.
  EXPECT_THAT(tried, ElementsAre(8765, 8766, 8767, 8768));

  // Near the top only the ports up to 65535 are tried; the message still names +20.
  tried.clear();
  try {
    // No valid port reaches 70000, so every probe answers busy and the search has to give up.
    choose_port("127.0.0.1", 65530, busy_below(70000));
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(),
                 "no free local port found near 65530 (checked 65530..65550); another Lumatrove "
                 "may already be running -- stop it first or free the port");
  }
  // 65530 + 20 would be 65550, but ports end at 65535, so there are six tries and not 21.
  EXPECT_THAT(tried, ElementsAre(65530, 65531, 65532, 65533, 65534, 65535));
}

TEST(PortAvailable, ABoundPortIsNotFree) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port field is still zero, which lets the system pick an unused port; a fixed number could
  // clash with another program.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t length = sizeof address;
  // Reads back the port that was picked, in network byte order, hence `ntohs` below.
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int port = ntohs(address.sin_port);
  EXPECT_FALSE(port_available("127.0.0.1", port));
  // A host name is checked as well as a numeric address, and both lead to the same occupied port.
  EXPECT_FALSE(port_available("localhost", port));
  ::close(fd);
  // The same port turns free once the socket is closed, so the earlier answers were due to the
  // listener.
  EXPECT_TRUE(port_available("127.0.0.1", port));
  // A host that cannot be used reads as not free and does not throw.
  EXPECT_FALSE(port_available("not-an-address", port));
}

// The probe binds IPv4 only: an IPv6 host never reads as free, even on a port that ::1 leaves
// free, so a launch on it falls back instead of trusting a probe of another address family.
TEST(PortAvailable, AnIpv6HostIsNeverFree) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  // Machines without IPv6 skip the test, because no port on ::1 can be prepared there.
  if (fd < 0) GTEST_SKIP() << "no IPv6 sockets here";
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    GTEST_SKIP() << "::1 cannot be bound here";
  }
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int port = ntohs(address.sin6_port);
  ::close(fd);  // ::1 and this port are free now
  EXPECT_FALSE(port_available("::1", port));
  // An IPv4 address written in IPv6 form is refused too.
  EXPECT_FALSE(port_available("::ffff:127.0.0.1", port));
}

TEST(AppUrl, HostAndPort) {
  EXPECT_EQ(app_url("127.0.0.1", 8765), "http://127.0.0.1:8765/");
}

TEST(ProvisionMarker, HashAndValidity) {
  TempDir dir;
  const fs::path list = dir.write("packages.txt", "cmake\nlibsqlite3-dev\n");
  // The second and third arguments go into the hash with the list, so changing either one alone
  // makes an existing marker stale, as the next checks show.
  const std::string hash = requirements_hash(list, "1.1.8", "abc123");
  EXPECT_EQ(hash.size(), 64u);
  EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(hash, requirements_hash(list, "1.1.9", "abc123"));
  EXPECT_NE(hash, requirements_hash(list, "1.1.8", "abc124"));
  // An unreadable list hashes as an empty one.
  EXPECT_EQ(requirements_hash(dir / "none.txt", "v", "c"),
            requirements_hash(dir.write("e", ""), "v", "c"));

  const fs::path venv = dir / "beta-venv";
  EXPECT_FALSE(write_marker(venv, hash).has_value());  // the folder is not created here
  fs::create_directories(venv);
  // A given time makes the file content predictable, and success returns the path of the marker.
  ASSERT_EQ(write_marker(venv, hash, 1700000000), marker_path(venv));
  // Compares the whole text, so key order and spacing are part of the format.
  EXPECT_EQ(*util::read_file(marker_path(venv)),
            "{\"format\": 1, \"requirements_hash\": \"" + hash + "\", \"written_at\": 1700000000}");
  EXPECT_EQ(read_marker(venv)->at("requirements_hash"), hash);

  // The marker matches but the runtime executable is missing.
  EXPECT_EQ(venv_status(venv, hash, Platform::linux), "needs-provision");
  // An empty file is enough: the status asks whether the runtime is there, not whether it works.
  dir.write("beta-venv/bin/lumatrove", "");
  EXPECT_EQ(venv_runtime(venv, Platform::linux), venv / "bin" / "lumatrove");
  EXPECT_EQ(venv_status(venv, hash, Platform::linux), "valid");
  EXPECT_EQ(venv_status(venv, "0" + hash.substr(1), Platform::linux), "needs-provision");
  // A JSON array, an object without the hash and text that is not JSON must each lead to a new
  // provisioning, not an exception. The runtime file still exists, so the marker alone decides.
  for (const char* marker : {"[1, 2]", "{}", "not json"}) {
    SCOPED_TRACE(marker);
    dir.write("beta-venv/.lumatrove-provision.json", marker);
    EXPECT_EQ(venv_status(venv, hash, Platform::linux), "needs-provision");
  }
  // The Windows layout differs in both folder and file name, and the path is built even though no
  // such file exists.
  EXPECT_EQ(venv_runtime(venv, Platform::windows), venv / "Scripts" / "lumatrove.exe");
}

}  // namespace
}  // namespace lumatrove::launcher
