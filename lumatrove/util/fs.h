// File helpers: atomic replacement, owner-only modes, whole-file reads, and the descriptor that
// every reader of a scanned file opens it through.
#pragma once

#include <cstddef>
#include <cstdint>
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

// create_directories for the program's own folders: every folder it makes is created 0700, so
// no other account can list what is kept in it; folders that already exist keep their mode. The
// first form throws std::filesystem::filesystem_error; the second sets `ec` and answers whether
// the folder now exists.
void create_private_directories(const fs::path& dir);
bool create_private_directories(const fs::path& dir, std::error_code& ec) noexcept;

// Sets a regular file's mode to 0600 and answers true; answers false for anything else and on any
// failure. Never throws.
bool restrict_to_owner(const fs::path& path) noexcept;

// The whole file, or nothing when it cannot be read.
std::optional<std::string> read_file(const fs::path& path);

// An owned, read-only file descriptor; closed by the destructor.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }

  int get() const noexcept { return fd_; }
  bool is_open() const noexcept { return fd_ >= 0; }
  // Gives up ownership: the caller closes the answer.
  int release() noexcept;
  void reset() noexcept;

  // Reads up to `size` bytes into `buf`, retrying on EINTR and short reads until `size` bytes or
  // end of file; answers how many were read. Throws std::system_error on a read failure.
  std::size_t read_up_to(void* buf, std::size_t size) const;
  // Reads at most `limit` bytes from the current offset. Throws std::system_error.
  std::string read_at_most(std::size_t limit) const;
  // The size fstat reports. Throws std::system_error.
  std::int64_t size() const;

 private:
  int fd_ = -1;
};

// Opens a scanned file for reading without ever blocking on it: O_NONBLOCK (a named pipe put in
// the file's place must not hang the scan), no controlling terminal, close-on-exec; then checks
// with fstat that a regular file was opened. Throws std::system_error with the errno of the open
// (ENOENT, EACCES, ...), or EINVAL for anything that is not a regular file. The descriptor is put
// back into blocking mode for reading: regular files never block on read anyway.
FileDescriptor open_regular_file(const fs::path& path);

}  // namespace lumatrove::util
