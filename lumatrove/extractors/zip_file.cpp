// ZIP archives opened through an already checked file descriptor.
#include "lumatrove/extractors/zip_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace lumatrove::extractors {

ZipArchive open_zip(const util::FileDescriptor& fd, int& error_code) noexcept {
  // libzip closes the descriptor it is given only when the open succeeds; a duplicate leaves the
  // caller's descriptor alone either way.
  const int copy = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    error_code = ZIP_ER_OPEN;
    return nullptr;
  }
  ::lseek(copy, 0, SEEK_SET);
  zip_t* archive = zip_fdopen(copy, ZIP_RDONLY, &error_code);
  if (archive == nullptr) ::close(copy);
  return ZipArchive(archive);
}

}  // namespace lumatrove::extractors
