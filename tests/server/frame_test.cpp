// The request frame: dispatch order, the 404/405/501 answers, sender checks, the setup gate and
// the answer to a route's exception; and the listener: body limit, idle time-out, query decoding,
// exclusive bind.
#include "lumatrove/server/frame.h"

#include <gtest/gtest.h>

#include <atomic>

#include "lumatrove/db/connection.h"
#include "lumatrove/util/errors.h"
#include "lumatrove/server/http_server.h"
#include "tests/search/log_capture.h"
#include "tests/server/server_harness.h"

namespace lumatrove::server {
namespace {

using testing::get;
using testing::post;

// Tests the request frame at two levels. Most tests build a Request by hand and pass it straight
// to Router::handle, with no socket, and read status, headers, headers_only and body from the
// Response; the listener tests start a real HttpServer on a free port and talk to it over a
// connection. Stub routes answer with their own name and may count their calls, which shows which
// row took a request and whether a refused one got through. The failure tests throw inside a route
// and compare both the answer and the captured log.
Request request(const std::string& method, const std::string& path,
                std::map<std::string, std::string> headers = {{"host", "127.0.0.1:8765"}}) {
  Request r;
  r.method = method;
  r.path = path;
  r.headers = std::move(headers);
  return r;
}

// Makes a stub route whose JSON body carries its own name, for route_of to read back. A null calls
// means no counting; otherwise the closure keeps the raw pointer, so the counter must outlive the
// router.
RouteFn named(const std::string& name, std::atomic<int>* calls = nullptr) {
  return [name, calls](const Request&) {
    if (calls) ++*calls;
    Row body = Row::object();
    body["route"] = name;
    return json_response(200, body);
  };
}

// Falls back to "-" when the body has no route field, as in an error answer, so a wrong row shows
// up as a failed comparison and not as an exception. The body must still be JSON.
std::string route_of(const Response& response) {
  return util::parse_json(response.body).value("route", std::string("-"));
}

class RouterTest : public ::testing::Test {
 protected:
  // The setup gate is a callback that reads setup_required_, so a test can switch setup mode on
  // after the router is built. No secret is required here, which leaves the sender checks to be
  // tested alone.
  RouterTest() : router_([this] { return setup_required_; }, "127.0.0.1") {
    router_.add("GET", "/status", named("status"));
    router_.add("GET", "/browse", named("browse"));
    // This row has to come before /repositories/{id}, and so does /repositories/{id}/status: the
    // braced part takes any text, so the general row would take their requests and add would
    // refuse them if they came later.
    router_.add("GET", "/repositories/status", named("all-status"));
    router_.add("GET", "/repositories/{id}/status", named("one-status"));
    router_.add("GET", "/repositories/{id}", named("detail"));
    router_.add("GET", "/open/{id}", named("open", &opened_), Effect::acts);
    router_.add("POST", "/scan", named("scan", &scanned_));
    router_.add("DELETE", "/saved-searches/{id}", named("delete"));
  }

  // Members are destroyed in reverse order, so router_, declared last, goes before the flag and
  // the counters that its closures point to.
  bool setup_required_ = false;
  std::atomic<int> opened_{0};
  std::atomic<int> scanned_{0};
  Router router_;
};

TEST_F(RouterTest, FirstMatchingRowWinsAndBracedPartsMayBeEmptyOrHoldSlashes) {
  // The braced part takes any run of characters. /repositories/a/b/status fits with the id a/b,
  // and /repositories//status with an empty id. /repositories/5/status/ ends in a slash, so it
  // misses the status row and falls to /repositories/{id} with 5/status/ as the id.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/repositories/status", "all-status"},     {"/repositories/5/status", "one-status"},
      {"/repositories/a/b/status", "one-status"}, {"/repositories//status", "one-status"},
      {"/repositories/detect", "detail"},         {"/repositories/", "detail"},
      {"/repositories/5/status/", "detail"},
  };
  for (const auto& [path, route] : cases) {
    SCOPED_TRACE(path);
    const Response response = router_.handle(request("GET", path));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(route_of(response), route);
  }
}

TEST_F(RouterTest, ARowThatAnEarlierRowLeavesUnreachedIsRefused) {
  // Each after the rows above: the earlier row named would take all its requests.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"GET", "/repositories/detect"},        // /repositories/{id}
      {"GET", "/repositories/{id}/stats"},    // /repositories/{id}
      {"GET", "/status"},                     // the same pattern again
      {"DELETE", "/saved-searches/{x}/all"},  // /saved-searches/{id}
  };
  for (const auto& [method, pattern] : refused) {
    SCOPED_TRACE(pattern);
    // The check is made in add, so a wrong order of registration fails while the routes are being
    // set up and not later, when requests reach the wrong row. /repositories/{id}/stats is refused
    // because the earlier {id} could itself hold 5/stats.
    EXPECT_THROW(router_.add(method, pattern, named("late")), ValueError);
  }
  // Another method, or a pattern the braced rows do not cover, is a row of its own.
  EXPECT_NO_THROW(router_.add("POST", "/repositories/{id}", named("update")));
  // /repository/5 does not begin with /repositories/, so the braced row leaves it alone. /status
  // is an exact row and does not cover /statuses, although it is a prefix of it.
  EXPECT_NO_THROW(router_.add("GET", "/repository/{id}", named("other")));
  EXPECT_NO_THROW(router_.add("GET", "/statuses", named("plural")));
}

TEST_F(RouterTest, UnmatchedPathsAnswer404And405AndUnknownMethods501) {
  // Paths are compared unchanged: a slash added or percent escapes make another path.
  for (const std::string path : {"/status/", "/Status", "/st%61tus", "/index.html"}) {
    SCOPED_TRACE(path);
    const Response response = router_.handle(request("GET", path));
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(util::parse_json(response.body)["error"], "Not found: " + path);
  }
  // A GET of a path only another method serves names the methods that do.
  Response wrong = router_.handle(request("GET", "/scan"));
  EXPECT_EQ(wrong.status, 405);
  ASSERT_EQ(wrong.headers.size(), 1u);
  EXPECT_EQ(wrong.headers[0], std::make_pair(std::string("Allow"), std::string("POST")));
  // The row was added for GET alone, but a GET row answers HEAD too, so Allow lists both.
  EXPECT_EQ(router_.handle(request("POST", "/status")).headers[0].second, "GET, HEAD");
  // Only exact rows say so: a GET under a prefix that DELETE serves is simply not found.
  EXPECT_EQ(router_.handle(request("GET", "/saved-searches/4")).status, 404);
  EXPECT_EQ(scanned_, 0);

  // PUT on a path that has a row gets 501, not 405, and an HTML page in place of the JSON error.
  // The test for rfind at position 0 is a prefix test, so a charset may follow text/html.
  const Response put = router_.handle(request("PUT", "/status"));
  EXPECT_EQ(put.status, 501);
  EXPECT_EQ(put.content_type.rfind("text/html", 0), 0u);

  // A GET of this POST path is answered 405, but a HEAD of it is 404. The refusal has headers_only
  // set as well, so no error body follows it.
  const Response head = router_.handle(request("HEAD", "/scan"));
  EXPECT_EQ(head.status, 404);
  EXPECT_TRUE(head.headers_only);
}

TEST_F(RouterTest, HeadIsAnsweredAsGetWithoutABodyOnEveryGetRoute) {
  // /open/3 is among the cases because its row is marked Effect::acts: HEAD runs that route in
  // full, side effect included, and does not merely look it up.
  for (const auto& [path, route] : std::vector<std::pair<std::string, std::string>>{
           {"/status", "status"}, {"/repositories/5/status", "one-status"}, {"/open/3", "open"}}) {
    SCOPED_TRACE(path);
    const Response get_answer = router_.handle(request("GET", path));
    const Response head = router_.handle(request("HEAD", path));
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.headers_only);
    EXPECT_EQ(route_of(head), route);  // the GET row answered, its body left unsent
    EXPECT_EQ(head.content_type, get_answer.content_type);
  }
}

TEST_F(RouterTest, SenderChecksRefuseOtherHostsAndEveryCrossSiteRequest) {
  struct Case {
    std::string method, path;
    std::map<std::string, std::string> headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"GET", "/status", {{"host", "127.0.0.1:8765"}}, 200},
      {"GET", "/status", {{"host", "LOCALHOST:8765"}}, 200},
      {"GET", "/status", {{"host", "localhost"}}, 200},
      {"GET", "/status", {{"host", "evil.example:8765"}}, 403},
      {"GET", "/status", {{"host", "127.0.0.1.evil.example"}}, 403},
      {"GET", "/status", {}, 403},
      {"HEAD", "/status", {{"host", "evil.example"}}, 403},
      // A page elsewhere may neither read anything nor start anything, whatever the method.
      {"GET", "/status", {{"host", "127.0.0.1:8765"}, {"sec-fetch-site", "cross-site"}}, 403},
      {"GET", "/status", {{"host", "127.0.0.1:8765"}, {"origin", "http://evil.example"}}, 403},
      // A browser that sends only where the request came from still names the other site.
      {"GET", "/status", {{"host", "127.0.0.1:8765"}, {"referer", "http://evil.example/"}}, 403},
      {"GET", "/status", {{"host", "127.0.0.1:8765"}, {"referer", "http://127.0.0.1:8765.evil/"}},
       403},
      {"GET", "/status", {{"host", "127.0.0.1:8765"}, {"referer", "http://127.0.0.1:8765/#/x"}},
       200},
      {"GET", "/status", {{"host", "127.0.0.1:8765"}, {"referer", "http://127.0.0.1:8765"}}, 200},
      {"GET", "/open/3", {{"host", "127.0.0.1:8765"}, {"sec-fetch-site", "cross-site"}}, 403},
      {"GET", "/open/3", {{"host", "127.0.0.1:8765"}, {"sec-fetch-site", "same-site"}}, 403},
      {"GET", "/open/3", {{"host", "127.0.0.1:8765"}, {"origin", "http://evil.example"}}, 403},
      {"GET", "/open/3", {{"host", "127.0.0.1:8765"}, {"sec-fetch-site", "same-origin"}}, 200},
      {"POST", "/scan", {{"host", "127.0.0.1:8765"}, {"origin", "http://evil.example"}}, 403},
      {"POST", "/scan", {{"host", "127.0.0.1:8765"}, {"origin", "null"}}, 403},
      {"POST", "/scan", {{"host", "127.0.0.1:8765"}, {"origin", "http://127.0.0.1:9999"}}, 403},
      {"POST", "/scan", {{"host", "127.0.0.1:8765"}, {"sec-fetch-site", "cross-site"}}, 403},
      {"POST", "/scan", {{"host", "127.0.0.1:8765"}, {"referer", "http://evil.example/x"}}, 403},
      {"POST", "/scan", {{"host", "127.0.0.1:8765"}, {"referer", "http://127.0.0.1:9999/"}}, 403},
      {"POST", "/scan", {{"host", "127.0.0.1:8765"}, {"referer", "about:blank"}}, 403},
      {"POST", "/scan", {{"host", "127.0.0.1:8765"}, {"referer", "http://127.0.0.1:8765/"}}, 200},
      {"POST", "/scan", {{"host", "127.0.0.1:8765"}, {"origin", "http://127.0.0.1:8765"}}, 200},
      {"POST", "/scan", {{"host", "127.0.0.1:8765"}, {"sec-fetch-site", "none"}}, 200},
      {"POST", "/scan", {{"host", "127.0.0.1:8765"}}, 200},
  };
  int acted = 0;
  for (const Case& c : cases) {
    // The address difference gives the index of the case. It works because c is a reference into
    // the vector; a loop that copied each case would make it meaningless.
    SCOPED_TRACE(c.method + " " + c.path + " case " + std::to_string(&c - cases.data()));
    const Response response = router_.handle(request(c.method, c.path, c.headers));
    EXPECT_EQ(response.status, c.status);
    // Accepted requests to anything but /status land on a counting stub. Here that is one /open/3
    // and four /scan cases, so the two counters must add up to 5; a refused request that still ran
    // its route would push the sum higher.
    if (c.status == 200 && c.path != "/status") ++acted;
  }
  // A refused request never reached its route.
  EXPECT_EQ(opened_ + scanned_, acted);
}

// A router guarded by a secret, as a running server's is: the page at "/" (its bootstrap), an open
// health route and an acting route.
class GuardedRouterTest : public ::testing::Test {
 protected:
  static constexpr const char* kSecret =
      "5ec7e75ec7e75ec7e75ec7e75ec7e75ec7e75ec7e75ec7e75ec7e75ec7e75ec7";

  GuardedRouterTest() : router_([] { return false; }, "127.0.0.1") {
    // With a secret in force, the gate given to a row decides what it asks for. Gate::page also
    // takes the key from the query, Gate::open wants no secret but still checks the sender, and a
    // row added without a gate wants the header or the cookie.
    router_.require_secret(access_);
    router_.add("GET", "/", named("page"), Effect::reads, Gate::page);
    router_.add("GET", "/health", named("health"), Effect::reads, Gate::open);
    router_.add("GET", "/status", named("status"));
    router_.add("POST", "/shutdown", named("shutdown", &stopped_));
  }

  // The port is part of the cookie's name, lumatrove_key_8765, and is also the port that a Host
  // header has to carry if it names one.
  std::shared_ptr<Access> access_ = std::make_shared<Access>(kSecret, 8765);
  std::atomic<int> stopped_{0};
  Router router_;
};

TEST_F(GuardedRouterTest, EveryRouteButTheOpenOnesWantsTheSecretFromAnAllowedSender) {
  const std::string secret = kSecret;
  // As long as the real secret, so the refusal has to come from comparing the content. The shorter
  // header case covers the other side: its four characters are the true beginning, and a matching
  // prefix is not enough.
  const std::string wrong = std::string(secret.size(), '0');
  const std::string cookie = access_cookie_name(8765);
  struct Case {
    std::string name, method, target;
    std::map<std::string, std::string> headers;
    int status;
    std::string code;  // the error's code, "" for an answer
  };
  // The cases fix an order of checks. The sender comes first, so a foreign Origin is 403 even with
  // the right cookie. Then a missing secret is 401 and a wrong one 403. A cookie for another port
  // counts as missing, because its name is not the one looked for. The secret is asked for before
  // the row is looked up, so /nowhere gives 401 and not 404. The key in the query counts for the
  // page alone; on /status it is ignored and the answer is 401.
  const std::string host = "127.0.0.1:8765";
  // clang-format off
  const std::vector<Case> cases = {
      {"secret header", "GET", "/status", {{"host", host}, {"x-lumatrove-secret", secret}}, 200,
       ""},
      {"page cookie", "GET", "/status", {{"host", host}, {"cookie", cookie + "=" + secret}}, 200,
       ""},
      {"cookie among others", "GET", "/status",
       {{"host", host},
        {"cookie", "a=1; lumatrove_key_8766=" + wrong + "; " + cookie + "=" + secret}},
       200, ""},
      {"nothing", "GET", "/status", {{"host", host}}, 401, "secret-required"},
      {"nothing on a path without a row", "GET", "/nowhere", {{"host", host}}, 401,
       "secret-required"},
      {"another server's cookie only", "GET", "/status",
       {{"host", host}, {"cookie", "lumatrove_key_8766=" + secret}}, 401, "secret-required"},
      {"wrong header", "GET", "/status", {{"host", host}, {"x-lumatrove-secret", wrong}}, 403,
       "secret-invalid"},
      {"shorter header", "GET", "/status", {{"host", host}, {"x-lumatrove-secret", "5ec7"}}, 403,
       "secret-invalid"},
      {"wrong cookie", "GET", "/status", {{"host", host}, {"cookie", cookie + "=" + wrong}}, 403,
       "secret-invalid"},
      {"nothing, acting", "POST", "/shutdown", {{"host", host}}, 401, "secret-required"},
      {"secret, acting", "POST", "/shutdown", {{"host", host}, {"x-lumatrove-secret", secret}}, 200,
       ""},
      // Knowing the secret never lets another site in.
      {"cross-site with the cookie", "GET", "/status",
       {{"host", host}, {"cookie", cookie + "=" + secret}, {"sec-fetch-site", "cross-site"}}, 403,
       ""},
      {"foreign Origin with the cookie", "POST", "/shutdown",
       {{"host", host}, {"cookie", cookie + "=" + secret}, {"origin", "http://evil.example"}}, 403,
       ""},
      {"foreign Referer only, with the cookie", "POST", "/shutdown",
       {{"host", host}, {"cookie", cookie + "=" + secret}, {"referer", "http://evil.example/"}},
       403, ""},
      {"open route, nothing", "GET", "/health", {{"host", host}}, 200, ""},
      {"open route, cross-site", "GET", "/health",
       {{"host", host}, {"sec-fetch-site", "cross-site"}},
       403, ""},
      {"page, nothing", "GET", "/", {{"host", host}}, 401, ""},
      {"page, its key", "GET", "/?key=" + secret, {{"host", host}, {"sec-fetch-site", "none"}}, 200,
       ""},
      {"page, a wrong key", "GET", "/?key=" + wrong, {{"host", host}}, 403, "secret-invalid"},
      // The launcher opens the keyed page through a local file, which browsers call cross-site;
      // nothing else is let in that way.
      {"page, its key, from a file", "GET", "/?key=" + secret,
       {{"host", host}, {"sec-fetch-site", "cross-site"}}, 200, ""},
      {"page, a wrong key, cross-site", "GET", "/?key=" + wrong,
       {{"host", host}, {"sec-fetch-site", "cross-site"}}, 403, ""},
      {"page, its key, foreign Referer", "GET", "/?key=" + secret,
       {{"host", host}, {"referer", "http://evil.example/"}}, 403, ""},
      {"page, its cookie, cross-site", "GET", "/",
       {{"host", host}, {"cookie", cookie + "=" + secret}, {"sec-fetch-site", "cross-site"}}, 403,
       ""},
      {"page, its cookie", "GET", "/", {{"host", host}, {"cookie", cookie + "=" + secret}}, 200,
       ""},
      {"key on another route", "GET", "/status?key=" + secret, {{"host", host}}, 401,
       "secret-required"},
  };
  // clang-format on
  int stops = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = request(c.method, c.target, c.headers);
    // The router takes path and query already split, so the target is taken apart here. The 5 is
    // the length of "?key=": for "/?key=abc" q is 1, the path is "/" and the key starts at index
    // 6. A target with any other query would be cut wrongly.
    if (const auto q = c.target.find('?'); q != std::string::npos) {
      r.path = c.target.substr(0, q);
      r.query["key"] = c.target.substr(q + 5);
    }
    const Response response = router_.handle(r);
    EXPECT_EQ(response.status, c.status);
    if (c.status == 200 && c.target == "/shutdown") ++stops;
    // An empty code skips this check. It stands for answers with 200, but also for refusals whose
    // code is not looked at, among them the page's 401, which is HTML and could not be parsed as
    // JSON.
    if (!c.code.empty()) {
      EXPECT_EQ(util::parse_json(response.body)["code"], c.code);
    }
  }
  // Of the four /shutdown cases one is accepted, so the route must have run exactly once. A route
  // that ran before its request was refused would raise the count without changing any status.
  EXPECT_EQ(stopped_, stops);

  const Response refused = router_.handle(request("HEAD", "/status"));
  EXPECT_EQ(refused.status, 401);
  EXPECT_TRUE(refused.headers_only);
}

TEST_F(GuardedRouterTest, HostMustBeAnExactLoopbackNameWithThisServersPortOnce) {
  const std::string secret = kSecret;
  // Each request carries the right secret, so a 403 here comes from the Host check. The port may
  // be left out, but after a colon it must be this server's own: an empty port, +8765, 8766 and
  // 99999 all fail. A bracketed address must be closed and followed by nothing but the port, which
  // rules out "[::1" and "[::1]evil:8765". The trailing dot in "localhost." makes it another name.
  const std::vector<std::pair<std::string, int>> cases = {
      {"127.0.0.1:8765", 200},          {"localhost:8765", 200},
      {"LOCALHOST", 200},               {"[::1]:8765", 200},
      {"127.0.0.1", 200},               {"127.0.0.1:8765.evil.com", 403},
      {"127.0.0.1:8765/evil", 403},     {"127.0.0.1:99999", 403},
      {"127.0.0.1:8766", 403},          {"127.0.0.1:", 403},
      {"127.0.0.1:+8765", 403},         {"[::1", 403},
      {"[::1]evil:8765", 403},          {"127.0.0.1.evil.com:8765", 403},
      {"localhost.:8765", 403},         {"", 403},
  };
  for (const auto& [host, status] : cases) {
    SCOPED_TRACE(host);
    const Response response =
        router_.handle(request("GET", "/status", {{"host", host}, {"x-lumatrove-secret", secret}}));
    EXPECT_EQ(response.status, status);
  }
  Request twice = request("GET", "/status", {{"host", "127.0.0.1:8765"}, {"x-lumatrove-secret", secret}});
  // The headers map keeps one value for a name, so a second Host header would leave no trace in
  // it. The flag carries that fact separately, and the request is refused although the value in
  // the map is right.
  twice.host_repeated = true;
  EXPECT_EQ(router_.handle(twice).status, 403);
}

TEST_F(GuardedRouterTest, ThePageWithoutItsKeyIsAnHtmlPageAndTheKeyedPageIsNeverCached) {
  const Response bare = router_.handle(request("GET", "/"));
  EXPECT_EQ(bare.status, 401);
  EXPECT_EQ(bare.content_type.rfind("text/html", 0), 0u);
  EXPECT_NE(bare.body.find("lumatrove launch"), std::string::npos);
  EXPECT_NE(bare.body.find("Lumatrove app"), std::string::npos);
  // Whoever receives this page has not shown the secret, so the text may explain how to get in but
  // must not contain it.
  EXPECT_EQ(bare.body.find(kSecret), std::string::npos);
  // Other routes keep their JSON refusal.
  EXPECT_EQ(util::parse_json(router_.handle(request("GET", "/status")).body)["code"],
            "secret-required");

  Request keyed = request("GET", "/", {{"host", "127.0.0.1:8765"}, {"sec-fetch-site", "none"}});
  keyed.query["key"] = kSecret;
  const Response page = router_.handle(keyed);
  ASSERT_EQ(page.status, 200);
  // Names are compared with exact letter case. A missing header gives an empty string, which then
  // fails the comparisons below with a readable message.
  const auto header = [&](const std::string& name) {
    for (const auto& [n, v] : page.headers) {
      if (n == name) return v;
    }
    return std::string();
  };
  // The address of this page contains the key. no-store keeps the answer out of caches, and
  // no-referrer stops the browser from passing the address on as Referer to whatever the page
  // loads or links to.
  EXPECT_EQ(header("Cache-Control"), "no-store");
  EXPECT_EQ(header("Referrer-Policy"), "no-referrer");
}

TEST_F(GuardedRouterTest, ThePagesKeyIsTradedForAStrictHttpOnlyCookieOfThisPortOnly) {
  Request first = request("GET", "/");
  first.query["key"] = kSecret;
  const Response page = router_.handle(first);
  ASSERT_EQ(page.status, 200);
  std::optional<std::string> set_cookie;
  for (const auto& [name, value] : page.headers) {
    if (name == "Set-Cookie") set_cookie = value;
  }
  ASSERT_TRUE(set_cookie);
  // The cookie holds the key itself, and the semicolon in the expected text marks its end, so a
  // longer value would not pass. HttpOnly hides the cookie from scripts, and SameSite=Strict keeps
  // browsers from sending it with requests that another site starts.
  EXPECT_TRUE(set_cookie->starts_with("lumatrove_key_8765=" + std::string(kSecret) + ";"));
  EXPECT_NE(set_cookie->find("HttpOnly"), std::string::npos);
  EXPECT_NE(set_cookie->find("SameSite=Strict"), std::string::npos);
  // Only the key's answer sets the cookie; the cookie then opens the page again.
  const std::string signed_in = "lumatrove_key_8765=" + std::string(kSecret);
  const Response again =
      router_.handle(request("GET", "/", {{"host", "127.0.0.1:8765"}, {"cookie", signed_in}}));
  EXPECT_EQ(again.status, 200);
  for (const auto& [name, value] : again.headers) EXPECT_NE(name, "Set-Cookie");

  // Two servers side by side: each takes only its own cookie from the one cookie jar of the host.
  const auto other = std::make_shared<Access>(
      "0ddba110ddba110ddba110ddba110ddba110ddba110ddba110ddba110ddba1100", 8766);
  Router second([] { return false; }, "127.0.0.1");
  second.require_secret(other);
  second.add("GET", "/status", named("status"));
  // Browsers do not separate cookies by port, so both servers on one host receive this same
  // header. The port in the cookie's name is what tells the two values apart.
  const std::string jar = "lumatrove_key_8765=" + std::string(kSecret) +
                          "; lumatrove_key_8766=" + other->secret();
  EXPECT_EQ(second.handle(request("GET", "/status", {{"host", "127.0.0.1:8766"}, {"cookie", jar}}))
                .status,
            200);
  EXPECT_EQ(router_.handle(request("GET", "/status", {{"host", "127.0.0.1:8765"}, {"cookie", jar}}))
                .status,
            200);
  // The cookie has the name this server looks for but holds the other server's secret. It is found
  // and compared, hence 403; under the other name it would count as missing and give 401.
  EXPECT_EQ(second
                .handle(request("GET", "/status",
                                {{"host", "127.0.0.1:8766"},
                                 {"cookie", "lumatrove_key_8766=" + std::string(kSecret)}}))
                .status,
            403);
}

TEST_F(RouterTest, SetupModeServesOnlyTheAllowListAndRefusesTheRestWith409) {
  setup_required_ = true;
  EXPECT_EQ(route_of(router_.handle(request("GET", "/browse"))), "browse");
  const Response refused = router_.handle(request("GET", "/status"));
  EXPECT_EQ(refused.status, 409);
  const Json body = util::parse_json(refused.body);
  EXPECT_EQ(body["error"], kSetupRequiredMessage);
  EXPECT_EQ(body["code"], "setup-required");
  EXPECT_EQ(router_.handle(request("DELETE", "/saved-searches/1")).status, 409);
  EXPECT_EQ(router_.handle(request("POST", "/scan")).status, 409);
  EXPECT_EQ(scanned_, 0);
  // No row in this router serves /media/3, yet the answer is 409 and not 404: the setup gate comes
  // before the row lookup, so unknown paths are refused in the same way.
  const Response head = router_.handle(request("HEAD", "/media/3"));
  EXPECT_EQ(head.status, 409);
  EXPECT_TRUE(head.headers_only);
}

TEST(RouteFailure, EachKindOfExceptionIsAnsweredThroughTheOneTableAndUnexpectedOnesAreLogged) {
  struct Case {
    std::string name;
    std::function<void()> raise;
    int status;
    std::string body;
    bool logged;
  };
  const std::vector<Case> cases = {
      {"http-error-with-code", [] { throw HttpError(404, "No such drive", "unknown"); }, 404,
       R"({"error": "No such drive", "code": "unknown"})", false},
      {"http-error-plain", [] { throw HttpError(422, "Cannot decode"); }, 422,
       R"({"error": "Cannot decode"})", false},
      {"http-error-server-side", [] { throw HttpError(503, "Busy"); }, 503, R"({"error": "Busy"})",
       true},
      {"scan-already-running", [] { throw ScanAlreadyRunningError("A scan is already running."); },
       409, R"({"error": "A scan is already running."})", false},
      // Kinds that routes answer differently from one another stay server failures here.
      {"value-error", [] { throw ValueError("Invalid sort_by 'x'"); }, 500,
       R"({"error": "Invalid sort_by 'x'"})", true},
      {"lookup-error", [] { throw LookupError("No repository with id=9"); }, 500,
       R"({"error": "No repository with id=9"})", true},
      {"database-error", [] { throw db::SqliteError("database is locked", 5); }, 500,
       R"({"error": "database is locked"})", true},
      {"standard-exception", [] { throw std::out_of_range("vector index é"); }, 500,
       R"({"error": "vector index \u00e9"})", true},
      {"not-an-exception", [] { throw 42; }, 500, R"({"error": "unknown failure"})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Capture and router are made anew for each case, so a line logged by one case cannot satisfy
    // the check of the next.
    testing::LogCapture log;
    Router router([] { return false; }, "127.0.0.1");
    router.add("GET", "/things/{id}", [&c](const Request&) -> Response {
      c.raise();
      return json_response(200, Json::object());
    });
    const Response response = router.handle(request("GET", "/things/7"));
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.content_type, "application/json");
    EXPECT_EQ(response.body, c.body);
    // The log line must give both the row's pattern and the path that was asked for: the first
    // tells which route failed, the second which request made it fail.
    const bool logged =
        log.text().find("ERROR") != std::string::npos &&
        log.text().find("request failed: GET /things/{id} (/things/7)") != std::string::npos;
    EXPECT_EQ(logged, c.logged) << log.text();
  }
}

// A body builder for failure rules. It keeps an empty results array beside the error, so a reader
// that goes through results still finds a list.
Json listing_failure(const FailureAnswer& failed) {
  Json body = Json::object();
  body["error"] = failed.message;
  body["results"] = Json::array();
  return body;
}

TEST(RouteFailure, ARoutesOwnKindsComeFirstAndGiveTheirStatusPrefixAndBody) {
  struct Case {
    std::string name;
    FailureRules rules;
    std::function<void()> raise;
    int status;
    std::string body;
    bool logged;
  };
  // The route's kinds are tried in this order. RuntimeError gives 409; is_unanswered then takes
  // std::out_of_range with 500 and puts its prefix before the message, but lets HttpError pass,
  // which keeps its own status and code.
  const FailureRules conflict_or_unexpected = {
      .kinds = {{&is_kind<RuntimeError>, 409},
                {&is_unanswered, 500, "Unexpected error: "}}};
  // A kind lists its matcher, status, message prefix, code and body builder. Matching
  // std::exception takes ScanAlreadyRunningError away from the frame's table, so its usual 409
  // becomes 500 with the code "failed". A builder set on the row shapes an HttpError's body too,
  // whereas one set on a kind is used for that kind alone: with the LookupError rule, an HttpError
  // on the same row keeps the plain body.
  const std::vector<Case> cases = {
      {"own-kind", conflict_or_unexpected, [] { throw RuntimeError("Busy"); }, 409,
       R"({"error": "Busy"})", false},
      {"own-catch-all-with-prefix", conflict_or_unexpected,
       [] { throw std::out_of_range("index"); }, 500, R"({"error": "Unexpected error: index"})",
       true},
      {"http-error-passes-the-catch-all", conflict_or_unexpected,
       [] { throw HttpError(400, "Invalid JSON body.", "bad"); }, 400,
       R"({"error": "Invalid JSON body.", "code": "bad"})", false},
      {"own-kind-before-the-frames-table",
       {.kinds = {{&is_kind<std::exception>, 500, "", "failed"}}},
       [] { throw ScanAlreadyRunningError("running"); }, 500,
       R"({"error": "running", "code": "failed"})", true},
      {"row-body-for-every-failure",
       {.body = [](const FailureAnswer& failed) {
         // Key order counts, since the body is compared as text: ok is set first and has to come
         // out first.
         Json body = Json::object();
         body["ok"] = false;
         body["error"] = failed.message;
         return body;
       }},
       [] { throw HttpError(400, "Request body is required."); }, 400,
       R"({"ok": false, "error": "Request body is required."})", false},
      {"kind-body-only-for-its-kind",
       {.kinds = {{&is_kind<LookupError>, 500, "", std::nullopt, &listing_failure}}},
       [] { throw LookupError("gone"); }, 500, R"({"error": "gone", "results": []})", true},
      {"other-kinds-keep-the-plain-body",
       {.kinds = {{&is_kind<LookupError>, 500, "", std::nullopt, &listing_failure}}},
       [] { throw HttpError(400, "Invalid limit"); }, 400, R"({"error": "Invalid limit"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    Router router([] { return false; }, "127.0.0.1");
    // answering is chained onto the result of add, so the rules belong to the row just added. They
    // are consulted before the frame's own table.
    router
        .add("GET", "/things/{id}",
             [&c](const Request&) -> Response {
               c.raise();
               return json_response(200, Json::object());
             })
        .answering(c.rules);
    const Response response = router.handle(request("GET", "/things/7"));
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(log.text().find("request failed: GET /things/{id}") != std::string::npos, c.logged)
        << log.text();
  }
}

TEST(RouteFailure, UnexpectedExceptionIsAnswered500WithItsTextAndLoggedWithItsKind) {
  testing::LogCapture log;
  Router router([] { return false; }, "127.0.0.1");
  // The explicit return type is needed: a lambda that only throws would be deduced to return void
  // and would not fit a route's signature.
  router.add("POST", "/repositories/{id}/adopt-icon",
             [](const Request&) -> Response { throw RuntimeError("disk vanished"); });
  // HEAD has a row of its own here, with no GET row beside it. Such a row is matched too, and its
  // failure goes through the same handling.
  router.add("HEAD", "/media/{id}",
             [](const Request&) -> Response { throw RuntimeError("no state"); });
  Request post = request("POST", "/repositories/3/adopt-icon");
  const Response response = router.handle(post);
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.body, R"({"error": "disk vanished"})");
  // The log adds the exception's type name, which the body sent to the client leaves out.
  EXPECT_NE(log.text().find("request failed: POST /repositories/{id}/adopt-icon "
                            "(/repositories/3/adopt-icon): RuntimeError: disk vanished"),
            std::string::npos)
      << log.text();
  // HEAD keeps the status and sends no body.
  const Response head = router.handle(request("HEAD", "/media/4"));
  EXPECT_EQ(head.status, 500);
  EXPECT_TRUE(head.headers_only);
}

TEST(HostHeader, PortIsSetAside) {
  EXPECT_EQ(host_without_port("127.0.0.1:8765"), "127.0.0.1");
  EXPECT_EQ(host_without_port("LocalHost"), "localhost");
  // The brackets mark where the address ends, so the colons inside it are not taken for the start
  // of a port. They are dropped from the result.
  EXPECT_EQ(host_without_port("[::1]:8765"), "::1");
}

// A listener with a tiny body limit and a one-second idle time-out, whose routes record calls.
class ListenerTest : public ::testing::Test {
 protected:
  ListenerTest() {
    router_.add("GET", "/echo", [](const Request& r) {
      Row body = Row::object();
      // An absent parameter is turned into JSON null, so the reply shows the difference between no
      // value and some text.
      body["a"] = r.param("a") ? Json(*r.param("a")) : Json(nullptr);
      body["b"] = r.param("b") ? Json(*r.param("b")) : Json(nullptr);
      body["c"] = r.param("c") ? Json(*r.param("c")) : Json(nullptr);
      return json_response(200, body);
    });
    router_.add("POST", "/upload", [this](const Request& r) {
      ++uploads_;
      Row body = Row::object();
      body["bytes"] = r.body.size();
      return json_response(200, body);
    });
    router_.add("GET", "/boom",
                [](const Request&) -> Response { throw RuntimeError("route failed"); });
    ListenerOptions options;
    // Port 0 lets the system pick a free port, which the tests read back through server_->port().
    // This keeps test runs from colliding on a fixed number.
    options.port = 0;
    // Small enough that a test can send a body of exactly the limit. The one-second time-out
    // likewise keeps the idle test short.
    options.max_body_bytes = 64;
    options.idle_timeout_secs = 1;
    // "/handler-boom" fails in the handler itself, outside any route.
    server_ = std::make_unique<HttpServer>(options, [this](const Request& r) {
      // Thrown before router_.handle is entered, so no failure rule applies and no 500 answer is
      // made; the listener has to deal with it alone.
      if (r.path == "/handler-boom") throw RuntimeError("handler failed");
      return router_.handle(r);
    });
    server_->start();
  }

  Router router_{[] { return false; }, "127.0.0.1"};
  // Atomic because the route counts while the server handles a request, and the test body reads
  // the value from its own thread.
  std::atomic<int> uploads_{0};
  // Declared last and so destroyed first: its handler uses router_ and uploads_, which must still
  // exist until the server is gone.
  std::unique_ptr<HttpServer> server_;
};

TEST_F(ListenerTest, QueryParametersAreFormDecodedFirstValueWinsEmptyIsAbsent) {
  // Both %20 and + decode to a space, so the first a becomes "x y z", and the second a is ignored.
  // b is present but empty and reads the same as a parameter that was not sent.
  testing::HttpReply reply = get(server_->port(), "/echo?a=x%20y+z&a=second&b=&c=%2Fd");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"a": "x y z", "b": null, "c": "/d"})");
  EXPECT_EQ(reply.headers["content-type"], "application/json");
  EXPECT_EQ(reply.headers["connection"], "close");
}

TEST_F(ListenerTest, BodyWithinTheLimitReachesTheRoute) {
  // 64 bytes is exactly max_body_bytes, so the limit itself is still accepted.
  const testing::HttpReply reply = post(server_->port(), "/upload", std::string(64, 'x'));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.json()["bytes"], 64);
}

TEST_F(ListenerTest, OversizeBodyIsRefusedWith413BeforeAnyOfItIsSent) {
  testing::RawConnection connection(server_->port());
  // The body is announced and never sent: the answer must not wait for it.
  connection.send("POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000000\r\n\r\n");
  // The announced length, 1000000000 against a limit of 64, is enough for the refusal. A server
  // that first waited for the body would leave this read without the 413, since no more bytes are
  // coming.
  const std::optional<std::string> answer = connection.read_until_closed();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->rfind("HTTP/1.1 413", 0), 0u) << *answer;
  EXPECT_EQ(uploads_, 0);
}

TEST_F(ListenerTest, ConnectionThatSendsNothingIsClosed) {
  testing::RawConnection idle(server_->port());
  // Without the blank line that ends the headers, the request is never complete, so the server has
  // to give up by its time-out. What it may send before closing is left open; the test asks only
  // that it closes.
  idle.send("GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n");  // headers never finished
  const std::optional<std::string> answer = idle.read_until_closed();
  ASSERT_TRUE(answer.has_value()) << "the server kept an idle connection open";
  // The server still serves others afterwards.
  EXPECT_EQ(get(server_->port(), "/echo").status, 200);
}

TEST_F(ListenerTest, HandlerFailureClosesThatConnectionOnlyWithoutAnAnswer) {
  // Status 0 stands for a connection that ended without a reply. The second request shows that the
  // failure did not take the server down with it.
  EXPECT_EQ(get(server_->port(), "/handler-boom").status, 0);
  EXPECT_EQ(get(server_->port(), "/echo").status, 200);
}

TEST_F(ListenerTest, RouteFailureIsAnsweredAndTheServerServesOn) {
  testing::HttpReply reply = get(server_->port(), "/boom");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, R"({"error": "route failed"})");
  EXPECT_EQ(reply.headers["connection"], "close");
  EXPECT_EQ(get(server_->port(), "/echo").status, 200);
}

TEST_F(ListenerTest, PortThatIsListenedOnCannotBeBoundTwice) {
  ListenerOptions options;
  options.port = server_->port();
  HttpServer second(options, [](const Request&) { return Response{}; });
  // Binding happens in start, not in the constructor, so the exception is expected here. With an
  // option such as SO_REUSEPORT on both sockets the second bind could succeed, and connections
  // would then be spread over two servers. The text looked for below is the system's own message
  // for EADDRINUSE.
  try {
    second.start();
    FAIL() << "a second listener bound the same port";
  } catch (const RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("Address already in use"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace lumatrove::server
