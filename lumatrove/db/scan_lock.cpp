// The scan lock file: flock for the lock itself, a small JSON record of its holder.
#include "lumatrove/db/scan_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "lumatrove/util/errors.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/time.h"

namespace lumatrove::db {

namespace {

// The holder record of an open lock file; gaps where it is unreadable.
ScanLockHolder read_holder(int fd) {
  ScanLockHolder holder;
  std::string text;
  char buf[256];
  off_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    // Stops at the end of the file, on a read error or once more than 4096 bytes are held. The
    // size is tested before appending, so the text can reach 4096 + 256 = 4352 bytes at the most.
    if (n <= 0 || text.size() > 4096) break;
    text.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  // Empty or half-written text parses to a value that is not an object instead of throwing, and
  // the holder is returned with both parts absent.
  const Json record = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!record.is_object()) return holder;
  if (const auto it = record.find("pid"); it != record.end() && it->is_number_integer()) {
    holder.pid = it->get<std::int64_t>();
  }
  if (const auto it = record.find("started_at"); it != record.end() && it->is_number_integer()) {
    holder.started_at = it->get<std::int64_t>();
  }
  return holder;
}

// Call this only while holding the exclusive lock. The file is emptied first, so a shorter record
// leaves no tail of a longer one behind it.
void write_holder(int fd) {
  const Json record = {{"pid", static_cast<std::int64_t>(::getpid())},
                       {"started_at", util::epoch_seconds_now()}};
  const std::string text = record.dump() + "\n";
  // The record is informative only: a failed write leaves the lock held and the holder unnamed.
  if (::ftruncate(fd, 0) == 0) {
    ssize_t ignored = ::pwrite(fd, text.data(), text.size(), 0);
    (void)ignored;
  }
}

}  // namespace

std::filesystem::path scan_lock_path(const std::filesystem::path& catalog) {
  std::filesystem::path path = catalog;
  // Appends to the file name itself, where /= would make a child path: "a/b.db" becomes
  // "a/b.db.scan-lock".
  path += ".scan-lock";
  return path;
}

std::string ScanLockHolder::describe() const {
  std::string text = pid ? "pid " + std::to_string(*pid) : std::string("pid unknown");
  text += started_at ? ", started " + util::format_utc(*started_at, "%Y-%m-%d %H:%M UTC")
                     : std::string(", start time unknown");
  return text;
}

ScanLock ScanLock::acquire(const std::filesystem::path& catalog) {
  std::filesystem::path path = scan_lock_path(catalog);
  // There is no O_TRUNC, since the file may hold a live holder's record that the refusal below
  // quotes. O_CLOEXEC keeps the descriptor out of executed programs, which would otherwise hold
  // the lock open after this process ends.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw RuntimeError("cannot open the scan lock " + path.string() + ": " + std::strerror(errno));
  }
  int rc;
  do {
    // LOCK_NB makes a held lock fail at once instead of waiting; only an interrupting signal leads
    // to another try.
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved at once, because reading the holder and closing the file can overwrite errno.
    const int err = errno;
    const ScanLockHolder holder = read_holder(fd);
    ::close(fd);
    if (err == EWOULDBLOCK) {
      throw ScanAlreadyRunningError("another scan of this catalog is running (" +
                                    holder.describe() +
                                    "); wait for it to finish or stop it, then scan again");
    }
    throw RuntimeError("cannot lock " + path.string() + ": " + std::strerror(err));
  }
  write_holder(fd);
  return ScanLock(fd, std::move(path));
}

std::optional<ScanLockHolder> ScanLock::holder(const std::filesystem::path& catalog) {
  const std::filesystem::path path = scan_lock_path(catalog);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<ScanLockHolder> out;
  // Getting a shared lock proves that no exclusive holder exists, and two such probes do not
  // conflict with each other.
  if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
    ::flock(fd, LOCK_UN);
  } else if (errno == EWOULDBLOCK) {
    out = read_holder(fd);
  }
  ::close(fd);
  return out;
}

ScanLock::ScanLock(ScanLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

ScanLock& ScanLock::operator=(ScanLock&& other) noexcept {
  if (this != &other) {
    // The lock held so far is given up before the other's descriptor replaces it; otherwise that
    // descriptor would leak and its catalog stay locked.
    release();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

ScanLock::~ScanLock() {
  release();
}

// A descriptor of -1 means nothing is held, which makes repeated calls and moved-from objects
// harmless.
void ScanLock::release() noexcept {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

}  // namespace lumatrove::db
