// Who may talk to a running server: the owner-only secret file, the page's key-for-cookie trade,
// the health document without the secret, and two servers' secrets kept apart.
#include "lumatrove/server/access.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "lumatrove/system/paths.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/fs.h"
#include "tests/server/server_harness.h"
#include "tests/support/read_only_mount.h"

namespace lumatrove::server {
namespace {

namespace fs = std::filesystem;
using testing::get;
using testing::HttpReply;
using testing::RequestOptions;

// Builds a request that leaves out the secret the harness otherwise sends for the test, which is
// why the owner's half of the health test passes no options at all. A caller that needs a cookie
// or a browser header hands it in as a full "Name: value" line.
RequestOptions anonymous(std::vector<std::string> headers = {}) {
  RequestOptions options;
  options.headers = std::move(headers);
  options.anonymous = true;
  return options;
}

// Puts the catalog inside the given folder, so two folders give two independent servers. The
// folder has to be declared before the server: locals are destroyed in reverse order, and the
// catalog must outlast the server that uses it.
ServeOptions catalog_in(const testing::TempDir& dir) {
  ServeOptions options;
  options.db_path = (dir / "catalog.db").string();
  return options;
}

// Follows one secret from the file on disk into a request header, then checks what the server
// printed. The last part works on copies of that file, so the contents stay right while the mode
// or the kind of file changes.
TEST(AccessTest, TheSecretFileIsTheOwnersAloneAndHoldsWhatTheServerAsksFor) {
  testing::TempDir dir;
  testing::RunningServer server(catalog_in(dir));
  const fs::path file = instance_secret_path(server.port());
  EXPECT_EQ(file.parent_path(), paths::app_support_dir());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask keeps the permission bits with setuid, setgid and sticky, and drops the file type: a
  // regular file's 0100600 leaves 0600. Comparing for equality means a single extra bit, as in
  // 0640, fails.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const auto secret = read_instance_secret(server.port());
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->size(), 64u);
  // The alphabet is lowercase hex only, so together with the length above the secret is 64 digits
  // of 4 bits, or 256 bits. An uppercase digit or a trailing newline would fail here.
  EXPECT_EQ(secret->find_first_not_of("0123456789abcdef"), std::string::npos);

  // What a local program reads from the file opens the server; nothing else does.
  EXPECT_EQ(get(server.port(), "/status", {"", {std::string(kSecretHeader) + ": " + *secret}, true})
                .status,
            200);
  const HttpReply refused = get(server.port(), "/status", anonymous());
  // A missing secret gives 401. A wrong key or a request from another site gives 403 in the page
  // test further down, so the two codes are not interchangeable.
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.json()["error"], kSecretRequiredMessage);
  // Printed where others may read it (a file, a pipe), the address carries no key: the
  // owner-only page it names does.
  server.stop();
  const std::string port = std::to_string(server.port());
  const fs::path page = paths::app_support_dir() / ("open-" + port + ".html");
  EXPECT_EQ(server.output().find(*secret), std::string::npos) << server.output();
  // The two lines are searched for as one string, so the plain address must be followed directly
  // by the line that names the page.
  EXPECT_NE(server.output().find("Lumatrove UI: http://127.0.0.1:" + port + "/\nOpen it through " +
                                 page.string() + " (readable by you only)\n"),
            std::string::npos)
      << server.output();
  // The struct still holds the secret file's 0600 from above. A failed stat has to end the test
  // here, or the next check would pass on the old value.
  ASSERT_EQ(::stat(page.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // A page that cannot be read becomes a failed check instead of access to an empty optional.
  EXPECT_NE(util::read_file(page).value_or("").find("/?key=" + *secret), std::string::npos);

  // A file others may read, or one that is a link, is never taken for a secret.
  const fs::path copy = instance_secret_path(1);
  // The port serves only to pick the file name here, so 1 and 2 need no server behind them.
  // Overwriting lets the test run again over a copy left by an earlier run.
  fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
  ::chmod(copy.c_str(), 0640);
  // Only group read was added and the contents are still correct, so the mode alone causes the
  // refusal.
  EXPECT_FALSE(read_instance_secret(1));
  ::chmod(copy.c_str(), 0600);
  EXPECT_EQ(read_instance_secret(1), secret);
  const fs::path link = instance_secret_path(2);
  // Creating a symlink throws when the name is taken, so a leftover from an earlier run goes
  // first. Removing a path that does not exist is no error.
  fs::remove(link);
  fs::create_symlink(copy, link);
  // The link points to the copy that was accepted a moment ago with mode 0600, so being a link is
  // the only reason left to refuse it.
  EXPECT_FALSE(read_instance_secret(2));
}

TEST(AccessTest, TheKeyedAddressIsPrintedOnlyToATerminal) {
  testing::TempDir dir;
  ServeSeams seams;
  // The harness captures the output, so the server has to be told that it writes to a terminal.
  // The first test leaves this unset and gets the address without the key.
  seams.out_is_terminal = true;
  testing::RunningServer server(catalog_in(dir), seams);
  // Copied while the server still runs, because the secret is read from its live state and is
  // needed after the stop.
  const std::string secret = server.state().instance().access()->secret();
  server.stop();
  EXPECT_NE(server.output().find("Lumatrove UI: http://127.0.0.1:" + std::to_string(server.port()) +
                                 "/?key=" + secret + "\n"),
            std::string::npos)
      << server.output();
}

// Makes the data folder unwritable while the catalog stays in a writable one, so that keeping the
// secret is what has to move elsewhere. The runtime folder then takes both the secret file and the
// page that carries the key.
TEST(AccessTest, AReadOnlyDataFolderKeepsTheSecretInTheOwnersRuntimeFolder) {
  testing::TempDir dir;
  fs::create_directories(dir / "data");
  testing::ReadOnlyMount data(dir / "data", dir / "data-ro");
  // Not every machine lets a test mount a folder read-only. That says nothing about the server, so
  // the test is skipped with the reason instead of failing.
  if (!data.refused().empty()) GTEST_SKIP() << data.refused();
  // Set before the server is built, because the server chooses where to keep its secret as it
  // starts.
  const testing::ScopedEnv moved("LUMATROVE_DATA_DIR", data.path().c_str());
  ServeOptions options;
  options.db_path = (dir / "catalog.db").string();
  testing::RunningServer server(options);
  const std::string port = std::to_string(server.port());
  const auto runtime = private_runtime_dir();
  ASSERT_TRUE(runtime);
  const fs::path file = *runtime / ("instance-" + port + ".secret");
  const std::string secret = server.state().instance().access()->secret();
  // The command line, the launcher and the window shell find it there.
  EXPECT_EQ(read_instance_secret(server.port()), secret);
  EXPECT_EQ(get(server.port(), "/status", {"", {std::string(kSecretHeader) + ": " + secret}, true})
                .status,
            200);
  struct stat st {};
  ASSERT_EQ(::stat(runtime->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  server.stop();
  // The message is checked in two pieces because the text between the parentheses is the reason
  // for the failed write, which the test does not pin down.
  EXPECT_NE(server.output().find("[secret] the data folder cannot be written ("), std::string::npos)
      << server.output();
  EXPECT_NE(server.output().find("); the secret is kept in " + file.string() + "\n"),
            std::string::npos)
      << server.output();
  EXPECT_NE(server.output().find("Open it through " + (*runtime / ("open-" + port + ".html")).string()),
            std::string::npos)
      << server.output();
}

TEST(AccessTest, TheRuntimeFolderIsTrustedOnlyWhenItIsTheOwnersAlone) {
  testing::TempDir dir;
  const testing::ScopedEnv runtime_env("XDG_RUNTIME_DIR", dir.path().c_str());
  const fs::path folder = dir / "lumatrove";
  // The returned optional equals the path only when it holds a value, so this covers both that a
  // folder was found and which one.
  EXPECT_EQ(private_runtime_dir(), folder);  // made 0700
  ::chmod(folder.c_str(), 0755);
  EXPECT_FALSE(private_runtime_dir());
  // The link made below needs this name, so the real folder has to go first.
  fs::remove(folder);
  fs::create_directory(dir / "elsewhere");
  ::chmod((dir / "elsewhere").c_str(), 0700);
  // The target is a real folder with mode 0700, so it would pass the mode check. Only the link in
  // its place can make the next call return nothing.
  fs::create_directory_symlink(dir / "elsewhere", folder);
  EXPECT_FALSE(private_runtime_dir());
  fs::remove(folder);
  // Without a runtime folder, one named for the account in /tmp.
  const testing::ScopedEnv no_runtime("XDG_RUNTIME_DIR", nullptr);
  // The effective user id keeps accounts apart in the shared /tmp: for id 1000 the folder is
  // /tmp/lumatrove-1000.
  const fs::path in_tmp = fs::path("/tmp") / ("lumatrove-" + std::to_string(::geteuid()));
  // Noted before the call below, which may create the folder. The clean-up then removes only what
  // this test made, and the error code keeps a folder that is not empty from throwing.
  const bool was_there = fs::exists(in_tmp);
  EXPECT_EQ(private_runtime_dir(), in_tmp);
  std::error_code ec;
  if (!was_there) fs::remove(in_tmp, ec);
}

TEST(AccessTest, HeadIsAnsweredLikeGetWithoutABodyOnGetRoutes) {
  testing::TempDir dir;
  testing::RunningServer server(catalog_in(dir));
  for (const std::string target : {"/", "/health", "/status", "/scans", "/collections",
                                   "/people-tags", "/repositories", "/diagnostics/manifest",
                                   "/saved-searches", "/overview"}) {
    SCOPED_TRACE(target);
    const HttpReply got = get(server.port(), target);
    const HttpReply head = testing::http(server.port(), "HEAD", target);
    // Compared with the GET reply instead of a fixed 200, since the page route answers 500 here
    // for want of a page file, and HEAD has to match that too.
    EXPECT_EQ(head.status, got.status);
    EXPECT_TRUE(head.body.empty());
    EXPECT_EQ(head.headers.count("content-type"), got.headers.count("content-type"));
    // Asking for a header that is absent would throw, so the values are compared only when GET
    // sent one. The count above already covers the case where just one reply has it.
    if (got.headers.count("content-type")) {
      EXPECT_EQ(head.headers.at("content-type"), got.headers.at("content-type"));
    }
  }
}

TEST(AccessTest, HealthAnswersEveryoneButShowsTheShutdownTokenOnlyToTheOwner) {
  testing::TempDir dir;
  testing::RunningServer server(catalog_in(dir));
  const std::uint16_t port = server.port();
  const HttpReply open = get(port, "/health", anonymous());
  ASSERT_EQ(open.status, 200);
  const Json doc = open.json();
  EXPECT_EQ(doc["app"], "lumatrove");
  EXPECT_EQ(doc["server_ready"], true);
  EXPECT_TRUE(doc["database"]["connected"].is_boolean());
  EXPECT_FALSE(doc.contains("instance"));
  // Searches the raw body as well, so the token cannot slip out under another field name.
  EXPECT_EQ(open.body.find(server.state().instance().instance_token()), std::string::npos);

  const Json owner = get(port, "/health").json();
  EXPECT_EQ(owner["instance"], server.state().instance().instance_token());

  // A caller without the secret cannot stop the server, not even with the right token.
  const std::string body = Json{{"token", server.state().instance().instance_token()}}.dump();
  EXPECT_EQ(testing::http(port, "POST", "/shutdown", {body, {}, true}).status, 401);
  // The server still answers after the refusal, which shows that the 401 came before any shutdown
  // began.
  EXPECT_EQ(get(port, "/health", anonymous()).status, 200);
  EXPECT_EQ(testing::post(port, "/shutdown", body).status, 200);
  server.wait_returned();
}

TEST(AccessTest, ThePageTradesItsKeyForACookieThatOpensEveryRouteOfThatServerOnly) {
  testing::TempDir dir_a, dir_b;
  testing::RunningServer a(catalog_in(dir_a));
  testing::RunningServer b(catalog_in(dir_b));
  const auto secret_a = read_instance_secret(a.port());
  const auto secret_b = read_instance_secret(b.port());
  ASSERT_TRUE(secret_a && secret_b);
  EXPECT_NE(*secret_a, *secret_b);

  EXPECT_EQ(get(a.port(), "/", anonymous()).status, 401);
  EXPECT_EQ(get(a.port(), "/?key=" + *secret_b, anonymous()).status, 403);
  // Browsers send the value none when the user opens an address directly, for instance by typing
  // it or from a bookmark.
  const HttpReply page = get(a.port(), "/?key=" + *secret_a, anonymous({"Sec-Fetch-Site: none"}));
  // The test's page file does not exist: the frame let the request through to the page route.
  EXPECT_EQ(page.status, 500);
  ASSERT_TRUE(page.headers.contains("set-cookie"));
  const std::string set_cookie = page.headers.at("set-cookie");
  // Keeps the name and value and drops the attributes: "n=v; Path=/" becomes "n=v", which is the
  // form a Cookie header takes.
  const std::string cookie = set_cookie.substr(0, set_cookie.find(';'));
  // Cookies are not separated by port, so both servers on one host share a single jar. A name that
  // depends on the port keeps the second server's cookie from replacing the first one's.
  EXPECT_EQ(cookie, access_cookie_name(a.port()) + "=" + *secret_a);

  // The browser sends both servers' cookies to each: each takes its own.
  const auto page_b = get(b.port(), "/?key=" + *secret_b, anonymous());
  const std::string cookie_b =
      page_b.headers.at("set-cookie").substr(0, page_b.headers.at("set-cookie").find(';'));
  const std::string jar = "Cookie: " + cookie + "; " + cookie_b;
  EXPECT_EQ(get(a.port(), "/status", anonymous({jar})).status, 200);
  EXPECT_EQ(get(b.port(), "/status", anonymous({jar})).status, 200);
  // Server b finds no cookie under its own name, so the request counts as one without a secret and
  // gets 401.
  EXPECT_EQ(get(b.port(), "/status", anonymous({"Cookie: " + cookie})).status, 401);
  // A page on another site is refused with the cookie in hand.
  EXPECT_EQ(get(a.port(), "/status", anonymous({jar, "Sec-Fetch-Site: cross-site"})).status, 403);
  EXPECT_EQ(get(a.port(), "/status", anonymous({jar, "Referer: http://evil.example/"})).status,
            403);
}

TEST(AccessTest, PageAddressesCarryTheKeyAndLinesForTheLogDropIt) {
  testing::TempDir data;
  const fs::path dir = data.path();
  // Only port 8765 has a secret in this folder. That makes the address with port 8766 the case
  // where the lookup finds nothing.
  write_instance_secret(instance_secret_path(8765, dir), "abc123");
  struct Case {
    std::string url, keyed;
  };
  // The key has to stand before the fragment, since browsers do not send what follows the hash:
  // "/#/file/3" becomes "/?key=abc123#/file/3". A query already there gets the key after an
  // ampersand, and an address that has the key does not get it twice.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8765/", "http://127.0.0.1:8765/?key=abc123"},
      {"http://127.0.0.1:8765", "http://127.0.0.1:8765/?key=abc123"},
      {"http://127.0.0.1:8765/#/file/3", "http://127.0.0.1:8765/?key=abc123#/file/3"},
      {"http://localhost:8765/?a=1", "http://localhost:8765/?a=1&key=abc123"},
      {"http://127.0.0.1:8765/?key=abc123", "http://127.0.0.1:8765/?key=abc123"},
      // No secret for the port, or not an address of this form: unchanged.
      {"http://127.0.0.1:8766/", "http://127.0.0.1:8766/"},
      {"file:///tmp/x.html", "file:///tmp/x.html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(with_page_key(c.url, dir), c.keyed);
  }
  EXPECT_EQ(without_page_key("http://127.0.0.1:8765/?key=abc123#/x"), "http://127.0.0.1:8765/#/x");
  // With the key in the middle, one ampersand goes with it and the neighbours stay joined. In the
  // case above the key was the only parameter, so the question mark goes too.
  EXPECT_EQ(without_page_key("http://127.0.0.1:8765/?a=1&key=abc123&b=2"),
            "http://127.0.0.1:8765/?a=1&b=2");
  EXPECT_EQ(page_address("127.0.0.1", 8765, "abc123"), "http://127.0.0.1:8765/?key=abc123");
}

}  // namespace
}  // namespace lumatrove::server
