// Tests of the macOS privacy advice texts and the Time Machine disk detection.
#include "lumatrove/system/privacy_advice.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace lumatrove::privacy_advice {
namespace {

using lumatrove::testing::TempDir;

// Written out here a second time on purpose of comparison: AdviceTexts checks it against
// kFdaSteps, so a change to the wording in one place alone makes that test fail.
const std::string kSteps =
    "Give Lumatrove Full Disk Access in System Settings \xE2\x86\x92 Privacy & Security "
    "\xE2\x86\x92 "
    "Full Disk Access (add it with the + button if it is not listed), then quit and reopen "
    "Lumatrove.";

ExistenceTest answering(EntryStatus status, std::string* asked = nullptr) {
  return [status, asked](const fs::path& p) {
    if (asked) *asked = p.string();
    return status;
  };
}

// The path is normalized as text before its first two parts are taken. "/Volumes/Disk/../../etc"
// becomes "/etc" and so has no volume, although it begins like one.
TEST(PrivacyAdviceTest, VolumeRoot) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/Volumes/Backup/a/b/c", "/Volumes/Backup"},
      {"/Volumes/My Disk", "/Volumes/My Disk"},
      {"/Volumes//Disk/./x/../y", "/Volumes/Disk"},
      {"/Users/you/Pictures", std::nullopt},
      {"/Volumes", std::nullopt},
      {"/Volumes/", std::nullopt},
      {"/Volumes/Disk/../../etc", std::nullopt},
      {"Volumes/Disk", std::nullopt},
  };
  for (const auto& [path, expected] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(volume_root(path), expected);
  }
}

// Present gives true and absent gives false, but a refusal proves neither and gives no value. An
// exception from the check is treated like a refusal and does not reach the caller.
TEST(PrivacyAdviceTest, TimeMachineDetectionIsTriState) {
  std::string asked;
  EXPECT_EQ(is_time_machine_volume("/Volumes/TM", answering(EntryStatus::present, &asked)), true);
  EXPECT_EQ(asked, "/Volumes/TM/Backups.backupdb");
  EXPECT_EQ(is_time_machine_volume("/Volumes/TM", answering(EntryStatus::absent)), false);
  EXPECT_EQ(is_time_machine_volume("/Volumes/TM", answering(EntryStatus::refused)), std::nullopt);
  const ExistenceTest throwing = [](const fs::path&) -> EntryStatus {
    throw std::runtime_error("x");
  };
  EXPECT_EQ(is_time_machine_volume("/Volumes/TM", throwing), std::nullopt);
}

TEST(PrivacyAdviceTest, DefaultExistenceTestReadsTheStatus) {
  TempDir tmp;
  // Writing a file below it is what makes the marker folder, since the helper creates the parents.
  tmp.write("vol/Backups.backupdb/x", "");
  tmp.write("file", "");
  EXPECT_EQ(is_time_machine_volume(tmp / "vol"), true);
  EXPECT_EQ(is_time_machine_volume(tmp / "missing"), false);
  EXPECT_EQ(is_time_machine_volume(tmp / "file"), false);  // a component that is not a folder
}

TEST(PrivacyAdviceTest, AdviceTexts) {
  const std::string generic = "macOS did not let Lumatrove read this folder. " + kSteps;
  // The literal is split after the quotation mark's bytes because a hex escape takes in all hex
  // digits that follow, and the "B" of "Backup" is one.
  const std::string time_machine =
      "\xE2\x80\x9C"
      "Backup\xE2\x80\x9D is a Time Machine backup disk. macOS protects those as a "
      "whole and never asks for permission, so Lumatrove needs Full Disk Access to read it. " +
      kSteps;
  const std::string undetermined =
      "macOS did not let Lumatrove read \xE2\x80\x9C"
      "Backup\xE2\x80\x9D. That usually means the "
      "drive is, or once was, a Time Machine backup disk, which macOS protects as a whole without "
      "ever asking. " +
      kSteps;
  EXPECT_EQ(std::string(kFdaSteps), kSteps);
  EXPECT_EQ(macos_privacy_advice("/Volumes/Backup/x/y/z", answering(EntryStatus::present)),
            time_machine);
  EXPECT_EQ(macos_privacy_advice("/Volumes/Backup/x", answering(EntryStatus::refused)),
            undetermined);
  EXPECT_EQ(macos_privacy_advice("/Volumes/Backup", answering(EntryStatus::absent)), generic);
  // Outside "/Volumes" there is no volume to name, so the text stays generic even when the check
  // would answer present. In the case after this one, 11 bytes are compared: 3 for each quotation
  // mark and 5 for "100%s".
  EXPECT_EQ(macos_privacy_advice("/Users/you/Pictures", answering(EntryStatus::present)), generic);
  // A name holding "%s" is inserted as it is.
  EXPECT_EQ(macos_privacy_advice("/Volumes/100%s", answering(EntryStatus::present)).substr(0, 11),
            "\xE2\x80\x9C"
            "100%s\xE2\x80\x9D");
}

}  // namespace
}  // namespace lumatrove::privacy_advice
