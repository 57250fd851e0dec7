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

std::string failure_of(const ModuleInfo& module) {
  try {
    load_module(module);
  } catch (const ModuleMissing& e) {
    EXPECT_EQ(e.file_name, module.file_name);
    EXPECT_STREQ(e.kind(), "ImportError");
    return e.what();
  }
  return "";
}

TEST(ModuleLoading, EntryRunsOnceAndOnlyForThisBuild) {
  const ModuleInfo current{
      "lumatrove-loader-current.so", "current_init", "a", "b", nullptr, &current_entry};
  load_module(current);
  load_module(current);
  EXPECT_EQ(current_calls, 1);
  EXPECT_TRUE(module_present(current));

  const ModuleInfo stale{
      "lumatrove-loader-stale.so", "stale_init", "a", "b", nullptr, &stale_entry};
  EXPECT_NE(failure_of(stale).find("another version"), std::string::npos);
  // The refusal is remembered: the entry is not asked again.
  EXPECT_NE(failure_of(stale).find("another version"), std::string::npos);
  EXPECT_EQ(stale_calls, 1);
}

struct TwoFunctions {
  int (*one)();
  int (*two)();
};

int answer_one() {
  return 1;
}

FunctionModule<TwoFunctions>& sized_slot();
FunctionModule<TwoFunctions>& short_slot();

// A module built with the table the program names, and one built when it was a function shorter.
std::uint32_t sized_entry(std::uint32_t) {
  static const TwoFunctions table{&answer_one, &answer_one};
  sized_slot().register_table(&table, sizeof table);
  return MODULE_ABI_VERSION;
}
std::uint32_t short_entry(std::uint32_t) {
  static const TwoFunctions table{&answer_one, nullptr};
  short_slot().register_table(&table, sizeof(int (*)()));
  return MODULE_ABI_VERSION;
}

FunctionModule<TwoFunctions>& sized_slot() {
  static FunctionModule<TwoFunctions> slot(
      {"lumatrove-loader-sized.so", "sized_init", "a", "b", nullptr, &sized_entry});
  return slot;
}
FunctionModule<TwoFunctions>& short_slot() {
  static FunctionModule<TwoFunctions> slot(
      {"lumatrove-loader-short.so", "short_init", "a", "b", nullptr, &short_entry});
  return slot;
}

TEST(ModuleLoading, TableOfAnotherSizeIsRefused) {
  EXPECT_EQ(sized_slot().table().two(), 1);
  try {
    short_slot().table();
    ADD_FAILURE() << "a table of another size was taken";
  } catch (const ModuleMissing& e) {
    EXPECT_NE(std::string(e.what()).find("another build"), std::string::npos) << e.what();
  }
}

TEST(ModuleLoading, AbsentFileIsReportedWithWhatItBringsAndWhereItWasLooked) {
  const ModuleInfo absent{
      "lumatrove-loader-absent.so", "absent_init", "libfoo", "is needed to read foo files",
      "/nonexistent/build/x.so",    nullptr};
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
