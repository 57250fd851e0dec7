// Atomic file replacement, owner-only permissions and the read-only descriptor, over POSIX calls.
#include "lumatrove/util/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

namespace lumatrove::util {

void atomic_write_file(const fs::path& target, std::string_view content,
                       const AtomicWriteOptions& options) {
  // The temporary file is made in the target's own directory, because rename cannot move a file
  // across file systems. A bare name such as notes.txt has no parent and uses the current
  // directory.
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::string templ = (dir / (options.temp_prefix + "XXXXXX" + options.temp_suffix)).string();
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  // mkostemps writes the chosen name into the buffer, hence the writable copy ending in a null.
  // The suffix length tells it where the six X characters end.
  const int fd = mkostemps(buf.data(), static_cast<int>(options.temp_suffix.size()), O_CLOEXEC);
  if (fd < 0) {
    throw fs::filesystem_error("cannot create temporary file", fs::path(templ),
                               std::error_code(errno, std::generic_category()));
  }
  const fs::path tmp(buf.data());
  auto fail = [&](const char* what) {
    // Saved first, since close and unlink may overwrite errno.
    const int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    throw fs::filesystem_error(what, target, std::error_code(err, std::generic_category()));
  };
  // mkostemps creates 0600; widen only when asked.
  if (!options.owner_only && ::fchmod(fd, 0644) != 0) fail("cannot set file mode");
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write temporary file");
    }
    p += n;
    // A write may take only part of the data; the pointer and the remaining count move on
    // together.
    left -= static_cast<std::size_t>(n);
  }
  // Must come before the rename, so that with sync set the new name does not appear before its
  // content is on disk.
  if (options.sync && ::fsync(fd) != 0) fail("cannot flush temporary file");
  // Handled apart from the fail helper, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw fs::filesystem_error("cannot close temporary file", target,
                               std::error_code(err, std::generic_category()));
  }
  // rename swaps the file in one step: someone opening the target gets the old content or the new,
  // never a part.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw fs::filesystem_error("cannot replace file", target,
                               std::error_code(err, std::generic_category()));
  }
}

bool create_private_directories(const fs::path& dir, std::error_code& ec) noexcept {
  ec.clear();
  if (dir.empty()) return true;
  try {
    const fs::path absolute = fs::absolute(dir);
    // The missing tail of the path, made from the top down.
    std::vector<fs::path> missing;
    // Walks up until a directory exists. For /a/b/c where only /a exists, it collects /a/b/c and
    // /a/b, which the next loop makes in reverse. The root is its own parent, hence the second
    // break.
    for (fs::path at = absolute; !at.empty(); at = at.parent_path()) {
      std::error_code probe;
      if (fs::is_directory(at, probe)) break;
      missing.push_back(at);
      if (at == at.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      // EEXIST is accepted because another process may have made the directory meanwhile; the
      // check after the loop catches a plain file in its place.
      if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
        ec.assign(errno, std::generic_category());
        return false;
      }
    }
    if (!fs::is_directory(absolute, ec)) {
      if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
      return false;
    }
    return true;
  } catch (const std::exception&) {
    ec = std::make_error_code(std::errc::not_enough_memory);
    return false;
  }
}

void create_private_directories(const fs::path& dir) {
  std::error_code ec;
  if (!create_private_directories(dir, ec)) {
    throw fs::filesystem_error("cannot create directory", dir, ec);
  }
}

bool restrict_to_owner(const fs::path& path) noexcept {
  struct stat st {};
  // lstat does not follow a symbolic link, so a link is refused here and not changed through to
  // its target.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::chmod(path.c_str(), S_IRUSR | S_IWUSR) == 0;
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    // Closes the descriptor held so far before taking over the other one; the self-assignment
    // check keeps an object from closing its own.
    reset();
    fd_ = other.release();
  }
  return *this;
}

int FileDescriptor::release() noexcept {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void FileDescriptor::reset() noexcept {
  // A close interrupted by a signal has still released the descriptor on Linux: never retry it.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::size_t FileDescriptor::read_up_to(void* buf, std::size_t size) const {
  auto* out = static_cast<char*>(buf);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd_, out + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "read");
    }
    // Zero means end of file, so a result smaller than size tells the caller that the data ran
    // out.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

std::string FileDescriptor::read_at_most(std::size_t limit) const {
  std::string out;
  constexpr std::size_t kChunk = 64 * 1024;
  while (out.size() < limit) {
    // With a limit of 100000 the first round asks for 65536 bytes and the second for 34464, so
    // memory grows with the data read and not with the limit.
    const std::size_t want = std::min(kChunk, limit - out.size());
    const std::size_t old = out.size();
    out.resize(old + want);
    const std::size_t n = read_up_to(out.data() + old, want);
    // Cuts off the part of the chunk that was not filled.
    out.resize(old + n);
    if (n < want) break;
  }
  return out;
}

std::int64_t FileDescriptor::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) throw std::system_error(errno, std::generic_category(), "fstat");
  return static_cast<std::int64_t>(st.st_size);
}

FileDescriptor open_regular_file(const fs::path& path) {
  // O_NONBLOCK keeps the open from hanging on a named pipe without a writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.is_open()) throw std::system_error(errno, std::generic_category(), path.string());
  struct stat st {};
  // Checks the opened descriptor and not the path, so the answer holds for the very file that will
  // be read.
  if (::fstat(fd.get(), &st) != 0) {
    throw std::system_error(errno, std::generic_category(), path.string());
  }
  if (!S_ISREG(st.st_mode)) {
    throw std::system_error(EINVAL, std::generic_category(),
                            path.string() + ": not a regular file");
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  // Non-blocking mode was wanted only for the open, so the flag is cleared and the others are
  // kept.
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace lumatrove::util
