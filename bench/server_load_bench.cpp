// Load on the local web server: many clients polling /health and /status while a scan runs,
// beside the same load on `python3 -m http.server` serving one static file, in the same run.
//
// Run: build/bench/server_load_bench [CLIENTS=200] [SECONDS=10] [FILES=20000]
// It starts build/lumatrove serve on a free loopback port over a temporary catalog, starts a scan
// of a generated tree and measures every request (one connection each, as the page makes them).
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
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/timing.h"
#include "lumatrove/util/json.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::uint16_t free_port() {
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

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

struct Reply {
  long status = 0;
  std::string body;
};

Reply request(std::uint16_t port, const std::string& target, const std::string& post_body = {}) {
  Reply reply;
  CURL* curl = curl_easy_init();
  if (!curl) return reply;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + target;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_slist* headers = nullptr;
  if (!post_body.empty()) {
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post_body.c_str());
  }
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

pid_t spawn(const std::vector<std::string>& args, const fs::path& log) {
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

void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

bool wait_until_answering(std::uint16_t port, const std::string& target) {
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    if (request(port, target).status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

struct LoadResult {
  std::vector<double> latencies_ms;
  long failed = 0;
};

// `clients` threads, each sending the targets in turn until `seconds` have passed.
LoadResult load(std::uint16_t port, const std::vector<std::string>& targets, int clients,
                double seconds) {
  std::vector<std::vector<double>> per_client(clients);
  std::atomic<long> failed{0};
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      std::size_t next = static_cast<std::size_t>(c);
      while (Clock::now() < deadline) {
        const auto start = Clock::now();
        const Reply reply = request(port, targets[next++ % targets.size()]);
        per_client[c].push_back(lumatrove::bench::seconds_since(start) * 1000.0);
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
  return result;
}

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const auto index = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1));
  return sorted[index];
}

void report(const char* name, const LoadResult& r, double seconds) {
  std::printf("%-28s %8zu requests  %8.0f req/s  median %7.2f ms  p99 %7.2f ms  failed %ld\n", name,
              r.latencies_ms.size(), static_cast<double>(r.latencies_ms.size()) / seconds,
              percentile(r.latencies_ms, 0.5), percentile(r.latencies_ms, 0.99), r.failed);
}

std::string scan_state(std::uint16_t port) {
  const Reply reply = request(port, "/status");
  try {
    const auto doc = lumatrove::util::parse_json(reply.body);
    return doc.value("state", std::string("?"));
  } catch (...) {
    return "?";
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int clients = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const double seconds = argc > 2 ? std::max(1.0, std::atof(argv[2])) : 10.0;
  const int files = argc > 3 ? std::max(1, std::atoi(argv[3])) : 20000;
  curl_global_init(CURL_GLOBAL_DEFAULT);

  const fs::path exe = fs::canonical(fs::path(argv[0])).parent_path().parent_path() / "lumatrove";
  if (!fs::exists(exe)) {
    std::fprintf(stderr, "lumatrove executable not found at %s\n", exe.c_str());
    return 1;
  }
  char dir_template[] = "/tmp/lumatrove-load-XXXXXX";
  const fs::path work = ::mkdtemp(dir_template);
  const fs::path tree = work / "archive";
  for (int i = 0; i < files; ++i) {
    const fs::path folder = tree / ("d" + std::to_string(i / 500));
    if (i % 500 == 0) fs::create_directories(folder);
    std::ofstream(folder / ("note-" + std::to_string(i) + ".txt"))
        << "note " << i << " about the archive load benchmark\n";
  }

  const std::uint16_t port = free_port();
  const pid_t server = spawn({exe.string(), "serve", "--port", std::to_string(port), "--db",
                              (work / "catalog.db").string()},
                             work / "server.log");
  if (server <= 0 || !wait_until_answering(port, "/health")) {
    std::fprintf(stderr, "the server did not start; see %s\n", (work / "server.log").c_str());
    stop(server);
    return 1;
  }
  const Reply started = request(port, "/scan", lumatrove::Json{{"path", tree.string()}}.dump());
  std::printf("scan of %d files: POST /scan answered %ld; state %s\n", files, started.status,
              scan_state(port).c_str());
  const LoadResult ours = load(port, {"/health", "/status"}, clients, seconds);
  const std::string state_after = scan_state(port);
  stop(server);

  const fs::path static_dir = work / "static";
  fs::create_directories(static_dir);
  std::ofstream(static_dir / "status.json") << std::string(600, 'x');
  const std::uint16_t peer_port = free_port();
  const pid_t peer = spawn({"python3", "-m", "http.server", std::to_string(peer_port), "--bind",
                            "127.0.0.1", "--directory", static_dir.string()},
                           work / "peer.log");
  LoadResult theirs;
  const bool peer_up = peer > 0 && wait_until_answering(peer_port, "/status.json");
  if (peer_up) theirs = load(peer_port, {"/status.json"}, clients, seconds);
  stop(peer);

  std::printf("%d clients for %.0f s each; state after the load: %s\n", clients, seconds,
              state_after.c_str());
  report("lumatrove /health+/status", ours, seconds);
  if (peer_up) {
    report("python3 -m http.server", theirs, seconds);
    const double peer_p50 = percentile(theirs.latencies_ms, 0.5);
    const double peer_p99 = percentile(theirs.latencies_ms, 0.99);
    if (peer_p50 > 0 && peer_p99 > 0 && !theirs.latencies_ms.empty()) {
      std::printf("lumatrove / peer: median latency %.2f, p99 latency %.2f, requests %.2f\n",
                  percentile(ours.latencies_ms, 0.5) / peer_p50,
                  percentile(ours.latencies_ms, 0.99) / peer_p99,
                  static_cast<double>(ours.latencies_ms.size()) /
                      static_cast<double>(theirs.latencies_ms.size()));
    }
  } else {
    std::printf("python3 -m http.server could not be started: no peer figures\n");
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  curl_global_cleanup();
  return ours.failed == 0 ? 0 : 1;
}
