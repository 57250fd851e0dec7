// Request bodies nested far deeper than any route takes, sent over a real socket to every route
// that reads a body: each is refused with 400 and the server serves on.
#include "lumatrove/server/request_body.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/server/server_harness.h"
#include "tests/support/catalog_fixture.h"

namespace lumatrove::server {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// {"path": [[...]]} with `levels` levels in all.
std::string nested_body(std::size_t levels) {
  return "{\"path\": " + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

TEST(RequestBodyDepth, DeeplyNestedBodiesAreRefusedWith400AndTheServerServesOn) {
  testing::CatalogFixture catalog;
  ASSERT_EQ(catalog.add_drive("/vol"), 1);
  ServeOptions options;
  options.db_path = catalog.db_path().string();
  options.safe_mode = true;
  testing::RunningServer server(options);

  struct Case {
    const char* method;
    const char* target;
    std::size_t levels;
  };
  // 100 KB and 200 KB of brackets, both well inside the body limit.
  const std::vector<Case> cases = {
      {"POST", "/scan", 50'000},
      {"PATCH", "/repositories/1", 50'000},
      {"POST", "/setup/catalogue", 50'000},
      {"POST", "/enrichment/preview/start", 50'000},
      {"POST", "/shutdown", 100'000},
      {"POST", "/diagnostics/export", 100'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const testing::HttpReply reply =
        testing::http(server.port(), c.method, c.target, {nested_body(c.levels), {}});
    ASSERT_EQ(reply.status, 400) << reply.body;
    const std::string error = reply.json()["error"].get<std::string>();
    EXPECT_THAT(error, StartsWith("Invalid JSON: "));
    EXPECT_THAT(error, HasSubstr("nested deeper than 64 levels"));
    ASSERT_EQ(testing::get(server.port(), "/health").status, 200);
  }

  // At the limit the body reaches the route, which answers for its own reasons.
  const testing::HttpReply at_limit =
      testing::post(server.port(), "/scan", nested_body(kRequestBodyMaxDepth));
  EXPECT_EQ(at_limit.status, 400);
  EXPECT_THAT(at_limit.json()["error"].get<std::string>(), Not(HasSubstr("nested deeper")));
}

}  // namespace
}  // namespace lumatrove::server
