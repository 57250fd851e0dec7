#include "lumatrove/util/module_loader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace lumatrove::util {
namespace {

std::atomic<int> current_calls{0};
std::atomic<int> stale_calls{0};

std::uint32_t current_entry(std::uint32_t program_abi_version) {
  if (program_abi_version == MODULE_ABI_VERSION) ++current_calls;
  return MODULE_ABI_VERSION;
}

// A module of another build: it answers its own version and registers nothing.
std::uint32_t stale_entry(std::uint32_t) {
  ++stale_calls;
  return MODULE_ABI_VERSION + 1;
}

std::string failure_of(const RegisteringModule& module) {
  try {
    load_registering_module(module);
  } catch (const ModuleMissing& e) {
    EXPECT_EQ(e.file_name, module.file_name);
    EXPECT_STREQ(e.kind(), "ImportError");
    return e.what();
  }
  return "";
}

TEST(RegisteringModules, EntryRunsOnceAndOnlyForThisBuild) {
  const RegisteringModule current{"lumatrove-loader-current.so", "current_init", "a", "b",
                                  nullptr, &current_entry};
  load_registering_module(current);
  load_registering_module(current);
  EXPECT_EQ(current_calls, 1);
  EXPECT_TRUE(module_present(current));

  const RegisteringModule stale{"lumatrove-loader-stale.so", "stale_init", "a", "b", nullptr,
                                &stale_entry};
  EXPECT_NE(failure_of(stale).find("another version"), std::string::npos);
  // The refusal is remembered: the entry is not asked again.
  EXPECT_NE(failure_of(stale).find("another version"), std::string::npos);
  EXPECT_EQ(stale_calls, 1);
}

TEST(RegisteringModules, AbsentFileIsReportedWithWhatItBringsAndWhereItWasLooked) {
  const RegisteringModule absent{"lumatrove-loader-absent.so", "absent_init", "libfoo",
                                 "is needed to read foo files", "/nonexistent/build/x.so",
                                 nullptr};
  EXPECT_FALSE(module_present(absent));
  const std::string message = failure_of(absent);
  EXPECT_EQ(message.rfind("lumatrove-loader-absent.so is not installed; libfoo is needed to read "
                          "foo files (looked in ",
                          0),
            0u)
      << message;
  EXPECT_NE(message.find("/nonexistent/build"), std::string::npos) << message;
}

}  // namespace
}  // namespace lumatrove::util
