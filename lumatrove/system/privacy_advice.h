// The advice shown when macOS refuses to let the program read a folder, with Time Machine disk
// detection.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace lumatrove::privacy_advice {

namespace fs = std::filesystem;

inline constexpr const char* kFdaSteps =
    "Give Lumatrove Full Disk Access in System Settings \u2192 Privacy & Security \u2192 Full Disk "
    "Access (add it with the + button if it is not listed), then quit and reopen Lumatrove.";

// What an existence test found out about an entry.
enum class EntryStatus { present, absent, refused };

using ExistenceTest = std::function<EntryStatus(const fs::path&)>;

// Reads the entry's status: present; absent when not found or a component is not a folder;
// refused on any other failure (a refusal is never taken for absence). Never throws.
EntryStatus default_existence_test(const fs::path& path);

// The generic refusal text.
std::string generic_advice();
// The Time Machine text naming the volume.
std::string time_machine_advice(std::string_view volume_name);
// The text for a volume whose backup marker could not be inspected.
std::string undetermined_advice(std::string_view volume_name);

// "/Volumes/<name>" when the normalised path is absolute and lies on such a volume, else nothing.
std::optional<std::string> volume_root(std::string_view path);

// true when "Backups.backupdb" exists directly in the volume root, false when absent, nothing when
// the test could not tell. Never throws.
std::optional<bool> is_time_machine_volume(const fs::path& root,
                                           const ExistenceTest& exists = default_existence_test);

// The advice text for a refused path. Never throws.
std::string macos_privacy_advice(std::string_view path,
                                 const ExistenceTest& exists = default_existence_test);

}  // namespace lumatrove::privacy_advice
