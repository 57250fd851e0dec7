/*
 * Loads modules through entry functions compiled into the test, so no shared library has to exist.
 * load_module passes the program's ABI version to the entry and accepts the module only if the
 * same version comes back; the outcome is remembered, which the call counters prove. A ModuleSlot
 * builds on this: get() runs the entry, the entry registers an implementation in that same slot,
 * and get() hands it out. Failures surface as ModuleMissing, whose message tells the cases apart.
 */
#include "lumatrove/util/module_loader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace lumatrove::util {
namespace {

std::atomic<int> current_calls{0};
std::atomic<int> stale_calls{0};

std::uint32_t current_entry(std::uint32_t program_abi_version) {
  // Counts only calls that bring the right version, so a count of 1 proves the argument as well as
  // the single run.
  if (program_abi_version == kModuleAbiVersion) ++current_calls;
  return kModuleAbiVersion;
}

// A module of another build: it answers its own version and registers nothing.
std::uint32_t stale_entry(std::uint32_t) {
  ++stale_calls;
  return kModuleAbiVersion + 1;
}

// Returns the text of the refusal, or "" when the load succeeds, so a search for an expected
// phrase then fails the test.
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

class Answer {
 public:
  virtual ~Answer() = default;
  virtual int value() const = 0;
};

class FortyTwo final : public Answer {
 public:
  int value() const override { return 42; }
};

// Declared ahead because the two need each other: the entry registers into the slot, and the slot
// is built with the entry's address.
ModuleSlot<Answer>& registering_slot();

// A module whose entry registers its implementation, and one whose entry answers this build's
// version but registers nothing.
std::uint32_t registering_entry(std::uint32_t program_abi_version) {
  // Static because the slot hands out this very object later, so it must outlive the entry call.
  static const FortyTwo answer;
  if (program_abi_version == kModuleAbiVersion) registering_slot().register_implementation(answer);
  return kModuleAbiVersion;
}
std::uint32_t silent_entry(std::uint32_t) {
  return kModuleAbiVersion;
}

ModuleSlot<Answer>& registering_slot() {
  // Built on the first call. The entry runs later, from get(), and its own call of this function
  // then finds the finished slot.
  static ModuleSlot<Answer> slot({"lumatrove-loader-registering.so", "registering_init", "a", "b",
                                  nullptr, &registering_entry});
  return slot;
}

TEST(ModuleLoading, SlotHandsOutWhatTheEntryRegisteredAndRefusesAnEntryThatRegisteredNothing) {
  EXPECT_EQ(registering_slot().get().value(), 42);
  EXPECT_EQ(&registering_slot().get(), &registering_slot().get());

  static ModuleSlot<Answer> silent(
      {"lumatrove-loader-silent.so", "silent_init", "libfoo", "is needed", nullptr, &silent_entry});
  // Asked twice because the entry itself answers the right version: the second get() must refuse
  // like the first, not take the module as ready.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    try {
      silent.get();
      ADD_FAILURE() << "a slot without an implementation answered";
    } catch (const ModuleMissing& e) {
      EXPECT_NE(std::string(e.what()).find("registered nothing"), std::string::npos) << e.what();
    }
  }
}

TEST(ModuleLoading, AbsentFileIsReportedWithWhatItBringsAndWhereItWasLooked) {
  // With a null entry the module can only come from a file, and neither the name nor the build
  // path exists.
  const ModuleInfo absent{
      "lumatrove-loader-absent.so", "absent_init", "libfoo", "is needed to read foo files",
      "/nonexistent/build/x.so",    nullptr};
  EXPECT_FALSE(module_present(absent));
  const std::string message = failure_of(absent);
  // Searching backwards from position 0 can match only at the start, so this is a prefix check
  // that leaves the list of searched places open.
  EXPECT_EQ(message.rfind("lumatrove-loader-absent.so is not installed; libfoo is needed to read "
                          "foo files (looked in ",
                          0),
            0u)
      << message;
  EXPECT_NE(message.find("/nonexistent/build"), std::string::npos) << message;
}

}  // namespace
}  // namespace lumatrove::util
