/*
 * Checks the sentences and statuses a scan ends with, comparing them with the exact text shown to
 * the user. The functions take plain values and return text or a small outcome, so no catalog or
 * queue is needed. Wording and punctuation are part of what is tested, and changing a message
 * means changing it here as well.
 */
#include "lumatrove/pipeline/completion.h"

#include <gtest/gtest.h>

#include "lumatrove/util/errors.h"
#include "lumatrove/system/privacy_advice.h"

namespace lumatrove::pipeline {
namespace {

TEST(CountInWords, OneIsSingularAndLargeCountsGetCommas) {
  // Only 1 takes the singular; 0 is plural. The cases 999 and 1234 sit on both sides of the first
  // comma.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0 files"},     {1, "1 file"},         {2, "2 files"},
      {999, "999 files"}, {1234, "1,234 files"}, {1234567, "1,234,567 files"}};
  for (const auto& [count, words] : cases) {
    SCOPED_TRACE(count);
    EXPECT_EQ(count_in_words(count), words);
  }
}

TEST(StopOutcome, UserStopsAndEveryOtherReasonInterrupts) {
  EXPECT_EQ(stop_outcome("user").status, "stopped");
  EXPECT_EQ(stop_outcome("user").summary,
            "Stopped by you before the scan finished. Everything processed up to that point is "
            "saved.");
  // The reason is matched exactly: "User" with a capital and an empty reason both count as an
  // interruption.
  for (const char* reason : {"shutdown", "", "User"}) {
    SCOPED_TRACE(reason);
    EXPECT_EQ(stop_outcome(reason).status, "interrupted");
    EXPECT_EQ(stop_outcome(reason).summary,
              "Lumatrove was closed before this scan finished. Everything processed up to that "
              "point is saved. Scan again to pick up the rest.");
  }
}

TEST(UnreadableScanMessage, BuildsCountPermissionAndFirstRefusal) {
  struct Case {
    std::int64_t count;
    bool permission;
    std::optional<std::string> first;
    bool privacy;
    Platform platform;
    std::string expected;
  };
  const std::string perm =
      " The operating system refused permission. Check that this account can read the folder, "
      "then scan again.";
  // The sentence grows by parts: the count, then the permission advice if access was refused, then
  // the first refusal if one is given. The 1,200 case sets the privacy flag on Linux and still
  // gets the general advice, as the special wording belongs to macOS.
  const Case cases[] = {
      {1, false, std::nullopt, false, Platform::linux,
       "1 file was found under /r but could not be read, so nothing was indexed."},
      {2, true, std::nullopt, false, Platform::linux,
       "2 files were found under /r but could not be read, so nothing was indexed." + perm},
      {1200, true, "/r/a: Permission denied", true, Platform::linux,
       "1,200 files were found under /r but could not be read, so nothing was indexed." + perm +
           " First refusal: /r/a: Permission denied"},
      // The privacy flag alone, without a permission refusal, adds nothing.
      {3, false, std::nullopt, true, Platform::macos,
       "3 files were found under /r but could not be read, so nothing was indexed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(unreadable_scan_message("/r", c.count, c.permission, c.first, c.privacy, c.platform),
              c.expected);
  }
}

TEST(UnreadableScanMessage, MacosPrivacyRefusalUsesTheAdviceWithoutItsFullStop) {
  std::string advice = privacy_advice::macos_privacy_advice("/Users/me/Pictures");
  ASSERT_EQ(advice.back(), '.');
  // The message continues the advice with " and scan again.", so the advice has to lose its own
  // full stop; the assertion above makes sure that a full stop is what gets removed.
  advice.pop_back();
  EXPECT_EQ(
      unreadable_scan_message("/Users/me/Pictures", 2, true, "x: refused", true, Platform::macos),
      "2 files were found under /Users/me/Pictures but could not be read, so nothing was "
      "indexed. " +
          advice + " and scan again. First refusal: x: refused");
}

TEST(UnreadableSomeMessage, NamesTheReason) {
  // The flag chooses just the reason in brackets; the rest of the sentence is the same either way.
  EXPECT_EQ(unreadable_some_message(1, true),
            "1 file could not be read and were skipped (permission was refused). The rest of the "
            "scan completed.");
  EXPECT_EQ(unreadable_some_message(3, false),
            "3 files could not be read and were skipped (they could not be read). The rest of "
            "the scan completed.");
}

TEST(FailureSummary, PutsTheKindBeforeTheMessage) {
  // The generic parameter keeps the concrete type of each exception, which the summary needs to
  // name its kind.
  auto summary = [](auto e) { return failure_summary(std::make_exception_ptr(e)); };
  EXPECT_EQ(summary(ValueError("root_path does not exist: '/x'")),
            "ValueError: root_path does not exist: '/x'");
  EXPECT_EQ(summary(DatabaseError("disk gone")), "DatabaseError: disk gone");
  // A std::system_error is reported as OSError. Only the start is compared, because the standard
  // library appends its own description of the error code.
  EXPECT_TRUE(summary(std::system_error(std::make_error_code(std::errc::io_error), "read"))
                  .starts_with("OSError: read"));
  // A thrown value that is not a std::exception has no message to show, so a fixed text takes its
  // place.
  EXPECT_EQ(failure_summary(std::make_exception_ptr(42)), "InternalError: unknown failure");
}

}  // namespace
}  // namespace lumatrove::pipeline
