// What the HTTP benchmarks share: a free loopback port, one request per connection through
// libcurl, starting and stopping the server or its peer, and a timed load of many clients.
#pragma once

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/timing.h"
#include "lumatrove/server/access.h"

extern char** environ;

namespace lumatrove::bench {

inline std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

struct Reply {
  long status = 0;  // 0: no answer
  std::string body;
};

inline std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// The secret of the server on `port`, read once from its owner-only file (the server writes it
// once it listens); empty while there is none.
inline std::string owner_secret(std::uint16_t port) {
  static std::mutex mu;
  static std::map<std::uint16_t, std::string> known;
  std::lock_guard lock(mu);
  std::string& secret = known[port];
  if (secret.empty()) secret = lumatrove::server::read_instance_secret(port).value_or("");
  return secret;
}

// One request to 127.0.0.1:port on a connection of its own (as the page makes them); a POST
// with a JSON body when `post_body` is given.
inline Reply request(std::uint16_t port, const std::string& target,
                     const std::string& post_body = {}) {
  Reply reply;
  CURL* curl = curl_easy_init();
  if (!curl) return reply;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + target;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_slist* headers = nullptr;
  // The server answers only its owner: the benchmarks send the secret as the command line does.
  if (const std::string secret = owner_secret(port); !secret.empty()) {
    headers = curl_slist_append(
        headers, (std::string(lumatrove::server::kSecretHeader) + ": " + secret).c_str());
  }
  if (!post_body.empty()) {
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post_body.c_str());
  }
  if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

// Starts `args` with standard output and error in `log`; -1 when it cannot start.
inline pid_t spawn(const std::vector<std::string>& args, const std::filesystem::path& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

inline void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

inline bool wait_until_answering(std::uint16_t port, const std::string& target) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (request(port, target).status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

struct LoadResult {
  std::vector<double> latencies_ms;  // sorted
  long failed = 0;
  std::size_t bytes = 0;
};

// `clients` threads, each sending the targets in turn (starting at its own place) until
// `seconds` have passed.
inline LoadResult load(std::uint16_t port, const std::vector<std::string>& targets, int clients,
                       double seconds) {
  std::vector<std::vector<double>> per_client(clients);
  std::atomic<long> failed{0};
  std::atomic<std::size_t> bytes{0};
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      std::size_t next = static_cast<std::size_t>(c) * 37;
      while (std::chrono::steady_clock::now() < deadline) {
        const auto start = std::chrono::steady_clock::now();
        const Reply reply = request(port, targets[next++ % targets.size()]);
        per_client[c].push_back(seconds_since(start) * 1000.0);
        bytes += reply.body.size();
        if (reply.status != 200) ++failed;
      }
    });
  }
  for (auto& t : threads) t.join();
  LoadResult result;
  for (auto& v : per_client) {
    result.latencies_ms.insert(result.latencies_ms.end(), v.begin(), v.end());
  }
  std::sort(result.latencies_ms.begin(), result.latencies_ms.end());
  result.failed = failed;
  result.bytes = bytes;
  return result;
}

// One route of a mixed load: its name and the targets its requests cycle through. With
// `distinct`, every request carries a number of its own in a parameter the routes do not read, so
// that none is answered from what the server kept of an earlier one.
struct Route {
  std::string name;
  std::vector<std::string> targets;
  bool distinct = false;
};

// `clients` threads, each sending one request of each route in turn (starting at its own place)
// until `seconds` have passed; the figures of each route apart, in the order of `routes`.
inline std::vector<LoadResult> load_mix(std::uint16_t port, const std::vector<Route>& routes,
                                        int clients, double seconds) {
  struct Sample {
    std::size_t route;
    double ms;
    bool ok;
    std::size_t bytes;
  };
  std::vector<std::vector<Sample>> per_client(clients);
  std::atomic<long> numbered{0};
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      std::size_t next = static_cast<std::size_t>(c);
      while (std::chrono::steady_clock::now() < deadline) {
        const std::size_t r = next % routes.size();
        const auto& targets = routes[r].targets;
        std::string target = targets[(next / routes.size()) % targets.size()];
        if (routes[r].distinct) {
          target += (target.find('?') == std::string::npos ? "?" : "&") +
                    std::string("bench_request=") + std::to_string(++numbered);
        }
        ++next;
        const auto start = std::chrono::steady_clock::now();
        const Reply reply = request(port, target);
        per_client[c].push_back(
            {r, seconds_since(start) * 1000.0, reply.status == 200, reply.body.size()});
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<LoadResult> results(routes.size());
  for (const auto& samples : per_client) {
    for (const Sample& s : samples) {
      results[s.route].latencies_ms.push_back(s.ms);
      results[s.route].bytes += s.bytes;
      if (!s.ok) ++results[s.route].failed;
    }
  }
  for (auto& r : results) std::sort(r.latencies_ms.begin(), r.latencies_ms.end());
  return results;
}

inline double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1))];
}

}  // namespace lumatrove::bench
