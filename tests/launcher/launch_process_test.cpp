// The real `lumatrove launch` in child processes: one server per catalog, hand-over to it, and
// separate servers for separate catalogs.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "lumatrove/db/connection.h"
#include "lumatrove/db/schema.h"
#include "lumatrove/util/host.h"
#include "lumatrove/launcher/beta_launcher.h"
#include "lumatrove/launcher/instance_lock.h"
#include "lumatrove/launcher/port_plan.h"
#include "tests/support/build_paths.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace lumatrove::launcher {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A limit on every wait, so that a broken launch fails the test instead of hanging it.
constexpr int kGiveUpMs = 120000;

// One `lumatrove` child with its standard output and error on a pipe; killed if still running
// when destroyed, so no test leaves a process behind.
class Child {
 public:
  Child(const std::vector<std::string>& args, const Env& env) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    std::vector<std::string> argv = {(lumatrove::testing::binary_dir() / "lumatrove").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<std::string> env_texts;
    for (const auto& [k, v] : env) env_texts.push_back(k + "=" + v);
    std::vector<char*> cenv;
    for (auto& e : env_texts) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    const int rc =
        posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    read_fd_ = fds[0];
    if (rc != 0) throw std::runtime_error("cannot start lumatrove");
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  }
  ~Child() {
    if (!exit_code_ && pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (read_fd_ >= 0) ::close(read_fd_);
    if (pidfd_ >= 0) ::close(pidfd_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int pidfd() const { return pidfd_; }
  const std::string& output() const { return output_; }

  // Reads output until `line` has been printed (true) or the output ends (false).
  bool read_until(const std::string& line) {
    while (output_.find(line + "\n") == std::string::npos) {
      if (!read_some()) return false;
    }
    return true;
  }
  // The address after "Server: " in the output.
  std::string server_url() const {
    const auto at = output_.rfind("Server: ");
    if (at == std::string::npos) return "";
    return output_.substr(at + 8, output_.find('\n', at) - at - 8);
  }
  void terminate() { ::kill(pid_, SIGTERM); }
  // Reads the output to its end, then reaps the process; its exit code.
  int wait() {
    while (read_some()) {
    }
    if (!exit_code_) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return *exit_code_;
  }

 private:
  bool read_some() {
    if (read_fd_ < 0) return false;
    pollfd p{read_fd_, POLLIN, 0};
    if (::poll(&p, 1, kGiveUpMs) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(read_fd_, buf, sizeof buf);
    if (n <= 0) {
      ::close(read_fd_);
      read_fd_ = -1;
      return false;
    }
    output_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int read_fd_ = -1;
  int pidfd_ = -1;
  std::string output_;
  std::optional<int> exit_code_;
};

class LaunchProcess : public ::testing::Test {
 protected:
  LaunchProcess() {
    env = process_env();
    env["LUMATROVE_DATA_DIR"] = (dir / "data").string();
    // A base port with a few free ones above it, away from the default.
    base_port = 20000 + static_cast<int>(::getpid() % 20000);
    while (!(port_available("127.0.0.1", base_port) && port_available("127.0.0.1", base_port + 1) &&
             port_available("127.0.0.1", base_port + 2))) {
      base_port += 3;
    }
  }

  std::string make_catalog(const std::string& name) {
    const fs::path path = dir / name;
    db::Connection conn = db::open_db(path);
    db::apply_schema(conn);
    return path.string();
  }

  std::vector<std::string> launch_args(const std::string& catalog) const {
    return {"launch", "--db", catalog, "--no-browser", "--port", std::to_string(base_port)};
  }

  // The catalog the server at `url` serves, asked with the secret from the launches' data folder.
  std::optional<std::string> served_catalog(const std::string& url) const {
    const lumatrove::testing::ScopedEnv data("LUMATROVE_DATA_DIR",
                                             env.at("LUMATROVE_DATA_DIR").c_str());
    const auto status = http_get_json(url + "status");
    if (!status || !(*status)["db_path"].is_string()) return std::nullopt;
    return (*status)["db_path"].get<std::string>();
  }

  lumatrove::testing::TempDir dir;
  Env env;
  int base_port = 0;
};

TEST_F(LaunchProcess, TwoLaunchesOfOneCatalogAtOnceGiveOneServerAndOneHandOver) {
  const std::string catalog = make_catalog("one.db");
  Child a(launch_args(catalog), env);
  Child b(launch_args(catalog), env);

  // The launch that hands over ends by itself; the other serves.
  pollfd ends[2] = {{a.pidfd(), POLLIN, 0}, {b.pidfd(), POLLIN, 0}};
  ASSERT_GT(::poll(ends, 2, kGiveUpMs), 0) << "neither launch ended";
  Child& handed = (ends[0].revents & POLLIN) ? a : b;
  Child& serving = &handed == &a ? b : a;
  EXPECT_EQ(handed.wait(), 0) << handed.output();
  EXPECT_THAT(handed.output(), HasSubstr("Lumatrove was already running with this catalog.\n"));
  EXPECT_THAT(handed.output(), ::testing::Not(HasSubstr("Opening the interface")));

  ASSERT_TRUE(serving.read_until("Lumatrove is ready.")) << serving.output();
  const std::string url = serving.server_url();
  EXPECT_EQ(handed.server_url(), url);
  EXPECT_EQ(served_catalog(url), catalog);
  EXPECT_TRUE(fs::exists(lock_path_for(catalog, dir / "data")));

  serving.terminate();
  EXPECT_EQ(serving.wait(), 0) << serving.output();
  EXPECT_THAT(serving.output(), HasSubstr("Lumatrove stopped.\n"));
  EXPECT_FALSE(fs::exists(lock_path_for(catalog, dir / "data")));
}

TEST_F(LaunchProcess, LaunchesOfTwoCatalogsGiveTwoServersOnTwoPorts) {
  const std::string first = make_catalog("first.db");
  const std::string second = make_catalog("second.db");
  Child a(launch_args(first), env);
  ASSERT_TRUE(a.read_until("Lumatrove is ready.")) << a.output();
  Child b(launch_args(second), env);
  ASSERT_TRUE(b.read_until("Lumatrove is ready.")) << b.output();

  EXPECT_THAT(b.output(),
              HasSubstr("Note: port " + std::to_string(base_port) +
                        " is used by another Lumatrove instance (different catalog)\n"));
  EXPECT_NE(a.server_url(), b.server_url());
  EXPECT_EQ(served_catalog(a.server_url()), first);
  EXPECT_EQ(served_catalog(b.server_url()), second);

  a.terminate();
  b.terminate();
  EXPECT_EQ(a.wait(), 0) << a.output();
  EXPECT_EQ(b.wait(), 0) << b.output();
}

}  // namespace
}  // namespace lumatrove::launcher
