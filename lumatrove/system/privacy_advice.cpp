// Advice texts for macOS privacy refusals and the backup-marker probe behind them.
#include "lumatrove/system/privacy_advice.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "lumatrove/util/log_failure.h"

namespace lumatrove::privacy_advice {

namespace {

// Chooses the text shown when macOS refuses access to a folder. macos_privacy_advice cuts the path
// down to its volume, probes that volume for a backup marker, and picks the generic, Time Machine
// or undetermined text from the answer. The probe is passed in as a function, so the choice can be
// exercised without a real disk.
const logging::Logger& logger() {
  static const logging::Logger log = logging::named_logger("lumatrove.privacy_advice");
  return log;
}

constexpr const char* kLeftQuote = "\u201c";
constexpr const char* kRightQuote = "\u201d";

}  // namespace

EntryStatus default_existence_test(const fs::path& path) {
  // stat follows links, so a link whose target is gone counts as absent.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return EntryStatus::present;
  if (errno == ENOENT || errno == ENOTDIR) return EntryStatus::absent;
  return EntryStatus::refused;
}

std::string generic_advice() {
  return std::string("macOS did not let Lumatrove read this folder. ") + kFdaSteps;
}

std::string time_machine_advice(std::string_view volume_name) {
  return std::string(kLeftQuote) + std::string(volume_name) + kRightQuote +
         " is a Time Machine backup disk. macOS protects those as a whole and never asks for "
         "permission, so Lumatrove needs Full Disk Access to read it. " +
         kFdaSteps;
}

std::string undetermined_advice(std::string_view volume_name) {
  return std::string("macOS did not let Lumatrove read ") + kLeftQuote + std::string(volume_name) +
         kRightQuote +
         ". That usually means the drive is, or once was, a Time Machine backup disk, which macOS "
         "protects as a whole without ever asking. " +
         kFdaSteps;
}

std::optional<std::string> volume_root(std::string_view path) {
  // Normalising is purely textual and needs no disk access. It comes first so that
  // "/Volumes/A/../B/x" is judged as volume B.
  const fs::path p = fs::path(std::string(path)).lexically_normal();
  if (!p.is_absolute()) return std::nullopt;
  std::vector<std::string> parts;
  for (const auto& part : p.relative_path()) {
    if (!part.empty()) parts.push_back(part.string());
    if (parts.size() == 2) break;
  }
  // "/Volumes" alone yields one part and names no volume.
  if (parts.size() < 2 || parts[0] != "Volumes" || parts[1].empty()) return std::nullopt;
  return "/Volumes/" + parts[1];
}

std::optional<bool> is_time_machine_volume(const fs::path& root, const ExistenceTest& exists) {
  try {
    switch (exists(root / "Backups.backupdb")) {
      case EntryStatus::present:
        return true;
      case EntryStatus::absent:
        return false;
      case EntryStatus::refused:
        // A refusal stays distinct from false, because a protected backup disk may block the probe
        // itself.
        return std::nullopt;
    }
  } catch (...) {
    // A probe that fails in any way cannot tell.
    util::log_swallowed_failure(logger(), "is_time_machine_volume");
  }
  return std::nullopt;
}

std::string macos_privacy_advice(std::string_view path, const ExistenceTest& exists) {
  const auto root = volume_root(path);
  if (!root) return generic_advice();
  const std::string name = fs::path(*root).filename().string();
  const auto tm = is_time_machine_volume(*root, exists);
  // An empty result must be handled before *tm is read. A definite false means an ordinary volume,
  // which gets the generic text.
  if (!tm) return undetermined_advice(name);
  return *tm ? time_machine_advice(name) : generic_advice();
}

}  // namespace lumatrove::privacy_advice
