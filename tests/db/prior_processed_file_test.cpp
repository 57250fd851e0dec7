/*
 * Checks which stored digests let a file row be found again as already processed. Each case stores
 * one extracted row and looks it up with the same path, drive, size and modification time, so the
 * digests alone decide the result.
 */
#include <gtest/gtest.h>

#include "lumatrove/system/constants.h"
#include "lumatrove/db/pipeline_queries.h"
#include "tests/support/catalog_fixture.h"

namespace lumatrove::db {
namespace {

using testing::CatalogFixture;
using testing::FileSpec;

TEST(FindPriorProcessedFile, NeedsBothStoredDigests) {
  CatalogFixture cat;
  const std::string b3(64, 'a');
  const std::string sha(64, 'b');
  struct Case {
    const char* name;
    std::optional<std::string> blake3, sha256;
    bool found;
  };
  const Case cases[] = {
      {"both digests", b3, sha, true},
      {"no digests", std::nullopt, std::nullopt, false},
      {"empty digests", "", "", false},
      {"no sha256", b3, "", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One catalog serves all the cases, so each gets a path of its own, /vol/default/f1 to f4;
    // otherwise a lookup could meet a row from an earlier case.
    const std::string path = "/vol/default/f" + std::to_string(++n);
    FileSpec spec;
    spec.path = path;
    spec.size_bytes = 10;
    spec.modified_at = 1700000000;
    spec.status = FileStatus::kExtracted;
    spec.blake3 = c.blake3;
    spec.sha256 = c.sha256;
    cat.add_file(spec);
    const auto prior =
        find_prior_processed_file(cat.conn(), path, cat.default_drive(), 10, 1700000000);
    EXPECT_EQ(prior.has_value(), c.found);
  }
}

}  // namespace
}  // namespace lumatrove::db
