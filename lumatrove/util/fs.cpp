// Atomic file replacement and owner-only permissions over POSIX calls.
#include "lumatrove/util/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "lumatrove/util/text.h"

namespace lumatrove::util {

void atomic_write_file(const fs::path& target, std::string_view content,
                       const AtomicWriteOptions& options) {
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::string templ = (dir / (options.temp_prefix + "XXXXXX" + options.temp_suffix)).string();
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  const int fd = mkostemps(buf.data(), static_cast<int>(options.temp_suffix.size()), O_CLOEXEC);
  if (fd < 0) {
    throw fs::filesystem_error("cannot create temporary file", fs::path(templ),
                               std::error_code(errno, std::generic_category()));
  }
  const fs::path tmp(buf.data());
  auto fail = [&](const char* what) {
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
    left -= static_cast<std::size_t>(n);
  }
  if (options.sync && ::fsync(fd) != 0) fail("cannot flush temporary file");
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw fs::filesystem_error("cannot close temporary file", target,
                               std::error_code(err, std::generic_category()));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw fs::filesystem_error("cannot replace file", target,
                               std::error_code(err, std::generic_category()));
  }
}

bool restrict_to_owner(const fs::path& path) noexcept {
  struct stat st {};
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

std::string os_error_text(int err, std::string_view path) {
  return std::error_code(err, std::generic_category()).message() + ": " + py_repr(path);
}

}  // namespace lumatrove::util
