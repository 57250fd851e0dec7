// Tests of the declared application errors: their messages, fields and kinds.
#include "lumatrove/util/errors.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <new>
#include <system_error>

namespace lumatrove {
namespace {

// Builds the application's errors directly and checks both what a person reads, the message, and
// what code acts on, the fields and the kind. The last test passes declared, standard and foreign
// failures through describe_failure, which reduces each to a kind name and an input/output flag.
// The tests share no state and can run in any order.
TEST(ErrorsTest, MessagesAreBuiltFromTheFields) {
  const FileReadError read("/d/a.txt", "Permission denied");
  EXPECT_STREQ(read.what(), "Cannot read '/d/a.txt': Permission denied");
  EXPECT_EQ(read.path, "/d/a.txt");
  EXPECT_EQ(read.reason, "Permission denied");

  const ExtractionError extraction("/d/b.pdf", "document", "bad xref");
  EXPECT_STREQ(extraction.what(), "Extraction failed [document] '/d/b.pdf': bad xref");
  EXPECT_EQ(extraction.handler, "document");

  const ExtractionTimeout timeout("/d/c.mov", 30);
  EXPECT_STREQ(timeout.what(), "Extraction timed out after 30s: '/d/c.mov'");
  EXPECT_EQ(timeout.timeout_secs, 30);

  const DriveDisconnectedError drive("/Volumes/X");
  EXPECT_STREQ(drive.what(), "Drive disconnected: '/Volumes/X'");
  EXPECT_EQ(drive.mount_path, "/Volumes/X");

  const SourceWriteAttemptError write("/src/f");
  EXPECT_STREQ(write.what(),
               "INVARIANT VIOLATION: attempted write to source path '/src/f'. This is a bug. "
               "Source files must never be modified.");

  // These two take a finished message and pass it on unchanged, with no fields to build it from.
  EXPECT_STREQ(DatabaseError("disk full").what(), "disk full");
  EXPECT_STREQ(ScanAlreadyRunningError("busy").what(), "busy");
}

TEST(ErrorsTest, PathsAreQuotedUnambiguously) {
  // A path holding a single quote is put in double quotes, so the end of the path stays clear.
  EXPECT_STREQ(FileReadError("/d/it's", "x").what(), "Cannot read \"/d/it's\": x");
  // The newline appears as a backslash and an n, which keeps the message on one line.
  EXPECT_STREQ(DriveDisconnectedError("/m/a\nb").what(), "Drive disconnected: '/m/a\\nb'");
}

TEST(ErrorsTest, DeclaredErrorsShareTheRootAndKeepTheirKinds) {
  try {
    throw ExtractionTimeout("/p", 5);
  } catch (const LumatroveError& e) {
    // Caught by the root type, the error still gives the name of its own type.
    EXPECT_STREQ(e.kind(), "ExtractionTimeout");
  }
  const SourceWriteAttemptError invariant("/p");
  EXPECT_NE(dynamic_cast<const LumatroveError*>(&invariant), nullptr);
  EXPECT_STREQ(DatabaseError("x").kind(), "DatabaseError");
}

TEST(ErrorsTest, EveryFailureIsDescribedByOneRule) {
  struct Case {
    const char* name;
    // An exception_ptr can carry any thrown value, even a plain int, or nothing at all.
    std::exception_ptr failure;
    const char* kind;
    bool io;
  };
  // Declared errors keep their own names, while standard ones are mapped: filesystem_error derives
  // from system_error, so both become OSError with the flag set. Whatever is not recognised, such
  // as a logic_error or the int 42, falls back to InternalError. The null pointer needs handling
  // of its own, since rethrowing it is undefined behaviour.
  const Case cases[] = {
      {"declared", std::make_exception_ptr(DatabaseError("x")), "DatabaseError", false},
      {"bad input", std::make_exception_ptr(ValueError("x")), "ValueError", false},
      {"read error", std::make_exception_ptr(FileReadError("/p", "x")), "FileReadError", true},
      {"missing file", std::make_exception_ptr(FileNotFoundError("x")), "FileNotFoundError", true},
      {"system error",
       std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::io_error), "x")),
       "OSError", true},
      {"file system",
       std::make_exception_ptr(std::filesystem::filesystem_error(
           "x", std::make_error_code(std::errc::permission_denied))),
       "OSError", true},
      {"memory", std::make_exception_ptr(std::bad_alloc()), "MemoryError", false},
      {"other", std::make_exception_ptr(std::logic_error("x")), "InternalError", false},
      {"not standard", std::make_exception_ptr(42), "InternalError", false},
      {"nothing", std::exception_ptr(), "InternalError", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FailureInfo info = describe_failure(c.failure);
    EXPECT_EQ(info.kind, c.kind);
    EXPECT_EQ(info.io, c.io);
  }
  // Given the exception itself instead of a pointer, the name follows the same fallback.
  EXPECT_EQ(error_kind_name(std::logic_error("x")), "InternalError");
}

}  // namespace
}  // namespace lumatrove
