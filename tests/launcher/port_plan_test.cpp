/*
 * Follows the port choice from identification to decision. probe_instance turns the /health and
 * /status answers of a port into a description of a Lumatrove copy or nothing, and plan_port uses
 * that to start, reuse or move to a later port. Most tests replace the network with FakeLoopback
 * and a set of busy ports; the last ones send real HTTP requests, to show that unusable answers
 * count as no Lumatrove at all.
 */
#include "lumatrove/launcher/port_plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "lumatrove/util/errors.h"
#include "lumatrove/util/json.h"
#include "tests/support/model_server.h"

namespace lumatrove::launcher {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Answers by exact URL and keeps the order of requests. The function from get() captures this
// object, so the object must outlive it, and answers replaced later take effect at the next
// request.
struct FakeLoopback {
  std::map<std::string, Json> answers;
  std::vector<std::string> asked;
  HttpGet get() {
    return [this](const std::string& url) -> std::optional<Json> {
      asked.push_back(url);
      const auto it = answers.find(url);
      // An unknown URL gives the same empty result as a port where nothing answers.
      if (it == answers.end()) return std::nullopt;
      return it->second;
    };
  }
};

TEST(ProbeInstance, IdentifiesCopiesOfThisSystem) {
  const std::string health = "http://127.0.0.1:9000/health";
  const std::string status = "http://127.0.0.1:9000/status";
  struct Case {
    const char* name;
    std::map<std::string, Json> answers;
    std::optional<Json> expected;
  };
  // Only db_path is taken from /status when /health has answered, so app_version is missing from
  // the first result. When /status is the only answer, its whole document is kept and "app" is
  // added, but only if app_version shows that it comes from Lumatrove.
  const Case cases[] = {
      {"health plus the status's catalog",
       {{health, {{"app", "lumatrove"}, {"status", "ready"}}},
        {status, {{"db_path", "/a.db"}, {"app_version", "1"}}}},
       Json{{"app", "lumatrove"}, {"status", "ready"}, {"db_path", "/a.db"}}},
      {"a copy in setup mode refuses /status",
       {{health, {{"app", "lumatrove"}}}},
       Json{{"app", "lumatrove"}}},
      {"an older copy without /health",
       {{status, {{"app_version", "0.9"}, {"state", "idle"}, {"db_path", "/a.db"}}}},
       Json{{"app_version", "0.9"}, {"state", "idle"}, {"db_path", "/a.db"}, {"app", "lumatrove"}}},
      {"another program's health document", {{health, {{"app", "grafana"}}}}, std::nullopt},
      {"a status without app_version", {{status, {{"db_path", "/a.db"}}}}, std::nullopt},
      {"nothing answers", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLoopback net;
    net.answers = c.answers;
    EXPECT_EQ(probe_instance("127.0.0.1", 9000, net.get()), c.expected);
  }
}

TEST(PlanPort, StartReuseOrFallback) {
  FakeLoopback net;
  std::set<int> busy;
  std::vector<int> bind_probes;
  // Records each port asked about, so the search order can be checked as well as its result.
  const PortProbe free = [&](const std::string&, int port) {
    bind_probes.push_back(port);
    return busy.count(port) == 0;
  };
  // Uses the real probe_instance over the fake answers, so net.asked also shows whether a plan
  // needed HTTP.
  const InstanceProbe probe = [&](const std::string& host, int port) {
    return probe_instance(host, port, net.get());
  };

  // Free: no HTTP request at all.
  PortPlan plan = plan_port("127.0.0.1", 8765, "/a.db", free, probe);
  EXPECT_EQ(plan.action, "start");
  EXPECT_EQ(plan.port, 8765);
  EXPECT_THAT(net.asked, IsEmpty());

  // Now the port is busy and its copy reports exactly the catalog asked for, the one combination
  // that gives reuse.
  busy = {8765};
  net.answers = {{"http://127.0.0.1:8765/health", {{"app", "lumatrove"}}},
                 {"http://127.0.0.1:8765/status", {{"db_path", "/a.db"}}}};
  plan = plan_port("127.0.0.1", 8765, "/a.db", free, probe);
  EXPECT_EQ(plan.action, "reuse");
  EXPECT_EQ(plan.port, 8765);
  EXPECT_EQ(plan.reason, "Lumatrove is already running with this catalog");
  EXPECT_EQ(plan.existing, (Json{{"app", "lumatrove"}, {"db_path", "/a.db"}}));

  // The same file by another spelling is not recognised (a plain text comparison).
  bind_probes.clear();
  plan = plan_port("127.0.0.1", 8765, "/link/to/a.db", free, probe);
  EXPECT_EQ(plan.action, "fallback");
  EXPECT_EQ(plan.port, 8766);
  EXPECT_EQ(plan.reason, "port 8765 is used by another Lumatrove instance (different catalog)");
  // The requested port is tried first and the search stops at the first free one after it.
  EXPECT_THAT(bind_probes, ElementsAre(8765, 8766));

  // Nothing answers now, so the occupant is another application. 8766 and 8767 are skipped as
  // busy, yet the reason still speaks of 8765, the port the user asked for.
  net.answers.clear();
  busy = {8765, 8766, 8767};
  plan = plan_port("127.0.0.1", 8765, "/a.db", free, probe);
  EXPECT_EQ(plan.action, "fallback");
  EXPECT_EQ(plan.port, 8768);
  EXPECT_EQ(plan.reason, "port 8765 is in use by another application (left untouched)");

  // Fills the 20 fallback ports 8766 to 8785; with none left, plan_port throws instead of
  // returning a plan.
  for (int p = 8765; p <= 8785; ++p) busy.insert(p);
  try {
    plan_port("127.0.0.1", 8765, "/a.db", free, probe);
    FAIL() << "no port was free";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(),
                 "no free local port found near 8766 (checked 8766..8785); another Lumatrove may "
                 "already be running -- stop it first or free the port");
  }
}

TEST(HttpGetJson, AnswersNothingWhereNothingListens) {
  // A failed connection and a malformed URL both give an empty result, not an exception, so
  // callers can treat either as no answer.
  EXPECT_FALSE(http_get_json("http://127.0.0.1:1/health", 0.2).has_value());
  EXPECT_FALSE(http_get_json("not a url").has_value());
}

TEST(PlanPort, AHugeOrDeeplyNestedAnswerIsNotOurs) {
  testing::ModelServer server;
  ASSERT_TRUE(server.running());
  // Cuts the scheme and host off the server's address; stoi stops at the first character that is
  // not a digit.
  const int port = std::stoi(server.url("").substr(std::string("http://127.0.0.1:").size()));
  // Reports only the test server's port as busy, so a fallback succeeds without binding a real
  // port.
  const PortProbe free = [&](const std::string&, int p) { return p != port; };
  const std::string status = R"({"app_version": "1", "db_path": "/a.db"})";
  // Balanced, valid JSON with the right app name, so only its depth can rule it out. A parser that
  // recursed once per level could exhaust the stack here.
  const std::string deep =
      R"({"app": "lumatrove", "x": )" + std::string(100000, '[') + std::string(100000, ']') + "}";
  // Also valid and correctly named, with a string of 2,097,152 characters, so only its size can
  // rule it out.
  const std::string huge =
      R"({"app": "lumatrove", "x": ")" + std::string(2 * 1024 * 1024, 'a') + "\"}";
  const struct {
    const char* name;
    std::string health;
    const char* action;
  } cases[] = {
      {"our own health document", R"({"app": "lumatrove", "status": "ready"})", "reuse"},
      {"nested 100,000 levels deep", deep, "fallback"},
      {"2 MiB long", huge, "fallback"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.put("/health", c.health, testing::Serve::ignore_ranges);
    // The bad document is served on /status too. With the good status there, the probe could take
    // the server for an older copy without /health, find /a.db and plan a reuse, hiding how
    // /health was handled.
    server.put("/status", c.health == deep || c.health == huge ? c.health : status,
               testing::Serve::ignore_ranges);
    // No probe is passed, so plan_port sends its own HTTP requests to the server.
    const PortPlan plan = plan_port("127.0.0.1", port, "/a.db", free);
    EXPECT_EQ(plan.action, c.action);
    if (plan.action == "fallback") {
      // An unusable answer is treated like silence: the note speaks of another application, not of
      // a Lumatrove with a different catalog.
      EXPECT_EQ(plan.reason, "port " + std::to_string(port) +
                                 " is in use by another application (left untouched)");
    }
  }
  // The shutdown answer is read the same way.
  server.put("/shutdown", deep, testing::Serve::ignore_ranges);
  // A POST answer nested too deeply also comes back empty, so the limit is not special to GET.
  EXPECT_FALSE(http_post_json(server.url("/shutdown"), Json::object()).has_value());
}

}  // namespace
}  // namespace lumatrove::launcher
