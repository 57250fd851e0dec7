// Clients that send their request head a line at a time, each line well inside the idle
// time-out: a thousand of them stay connected while the page's own requests are answered, and
// each is cut off once its head has taken longer than the request deadline.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "lumatrove/server/http_server.h"
#include "tests/server/server_harness.h"
#include "lumatrove/util/queue.h"
#include "tests/support/catalog_fixture.h"
#include "tests/support/wait.h"

namespace lumatrove::server {
namespace {

using testing::get;

constexpr int kSlowClients = 1000;

// Raises this process's descriptor limit to at least `wanted`; false when the hard limit is lower.
bool allow_descriptors(rlim_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= wanted) return true;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) return false;
  limit.rlim_cur = wanted;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    return fd;
  }
  if (fd >= 0) ::close(fd);
  return -1;
}

// True when the server has closed `fd` (end of stream or reset) within `limit`.
bool closed_by_server(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[512];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          deadline - std::chrono::steady_clock::now())
                                          .count());
    if (::poll(&p, 1, std::max(1, left)) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
  }
  return false;
}

TEST(SlowClients, ThePageIsAnsweredWhileAThousandSlowHeadsAreConnectedAndEachIsCutOff) {
  // Each slow client costs a descriptor here and one in the server, which runs in this process.
  if (!allow_descriptors(3 * kSlowClients + 1024)) {
    GTEST_SKIP() << "the descriptor limit cannot be raised far enough for this test";
  }
  testing::CatalogFixture catalog;
  ServeOptions options;
  options.db_path = catalog.db_path().string();
  options.safe_mode = true;
  ServeSeams seams;
  seams.request_deadline_secs = 8;
  testing::RunningServer server(options, seams);

  std::vector<int> slow;
  for (int i = 0; i < kSlowClients; ++i) {
    const int fd = connect_to(server.port());
    ASSERT_GE(fd, 0) << "slow client " << i << " could not connect";
    ::send(fd, "GET /health HTTP/1.1\r\n", 22, MSG_NOSIGNAL);
    slow.push_back(fd);
  }
  // One more header line every 1.5 s, well inside the idle time-out, never the end of the head.
  util::Signal done;
  std::atomic<int> rounds{0};
  std::thread dribble([&] {
    for (int line = 0; !done.is_set(); ++line) {
      for (int fd : slow) {
        const std::string header = "X-Line-" + std::to_string(line) + ": slow\r\n";
        ::send(fd, header.data(), header.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      ++rounds;
      done.wait_for(std::chrono::milliseconds(1500));
    }
  });

  // The page's own requests, made while every slow client is still connected, in the middle of
  // a head it keeps adding to.
  testing::wait_until([&] { return rounds > 0; });
  int answered = 0;
  for (int probe = 0; probe < 5; ++probe) {
    if (get(server.port(), "/health").status == 200) ++answered;
  }
  EXPECT_EQ(answered, 5);

  // None of them ever ends its head: the request deadline closes each.
  int cut_off = 0;
  for (int fd : slow) {
    if (closed_by_server(fd, std::chrono::seconds(30))) ++cut_off;
  }
  done.set();
  dribble.join();
  for (int fd : slow) ::close(fd);
  EXPECT_EQ(cut_off, kSlowClients);
  EXPECT_EQ(get(server.port(), "/health").status, 200);
}

}  // namespace
}  // namespace lumatrove::server
