// Tests of the guard that turns a failure raised by an extractor into the failed result.
#include "lumatrove/extractors/base.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <new>
#include <system_error>

#include "lumatrove/util/errors.h"

namespace lumatrove::extractors {
namespace {

// Each case throws inside the guarded call and expects a failed result that still carries the
// record's file id and handler.
TEST(RunGuarded, RaisedFailuresBecomeTheFailedResultWithTheirKind) {
  models::HashedRecord rec;
  rec.path = "/archive/report.txt";
  rec.handler = "document";
  rec.file_id = 5;
  struct Case {
    const char* name;
    std::function<void()> raise;
    const char* kind;
    const char* message;
  } cases[] = {
      {"system error", [] { throw std::system_error(ENOENT, std::generic_category(), "open"); },
       kOsErrorKind, "[Errno 2] No such file or directory: '/archive/report.txt'"},
      {"declared error", [] { throw ValueError("bad value"); }, "ValueError", "bad value"},
      {"memory", [] { throw std::bad_alloc(); }, "MemoryError", "std::bad_alloc"},
      {"not an exception", [] { throw 7; }, "InternalError", "unknown failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = run_guarded(rec, std::chrono::steady_clock::now(), [&] {
      // This throws in each case, so the return below is not reached; it gives the lambda the
      // result type the guard needs.
      c.raise();
      return extracted_result(rec, {});
    });
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.file_id, 5);
    EXPECT_EQ(result.handler, "document");
    EXPECT_EQ(result.error_type, c.kind);
    EXPECT_EQ(result.error, c.message);
    // No half-filled metadata may accompany a failure.
    EXPECT_TRUE(result.metadata.empty());
  }
}

}  // namespace
}  // namespace lumatrove::extractors
