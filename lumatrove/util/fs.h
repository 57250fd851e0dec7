// File helpers: atomic replacement, owner-only modes, whole-file reads.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lumatrove::util {

namespace fs = std::filesystem;

struct AtomicWriteOptions {
  // Temporary file name: prefix + random text + suffix, created exclusively in the target's folder.
  std::string temp_prefix = ".lt-";
  std::string temp_suffix = ".tmp";
  // Owner read and write only (0600); otherwise 0644.
  bool owner_only = true;
  // Flush the data to the device before the replace.
  bool sync = true;
};

// Writes `content` to a new temporary file beside `target` and renames it over `target` in one
// atomic step; a reader sees the old or the new file, never half of one. Creates no folders.
// Throws std::filesystem::filesystem_error on failure; the temporary file never stays behind.
void atomic_write_file(const fs::path& target, std::string_view content,
                       const AtomicWriteOptions& options = {});

// Sets a regular file's mode to 0600 and answers true; answers false for anything else and on any
// failure. Never throws.
bool restrict_to_owner(const fs::path& path) noexcept;

// A failed system call's message for `path`, as it reaches logs and the catalog: the system's text
// for `err` (an errno value), ": " and the path quoted as messages quote values. Never throws.
std::string os_error_text(int err, std::string_view path);

// The whole file, or nothing when it cannot be read.
std::optional<std::string> read_file(const fs::path& path);

}  // namespace lumatrove::util
