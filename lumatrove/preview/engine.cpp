// The contract shared by the preview engines.
#include "lumatrove/preview/engine.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "lumatrove/util/errors.h"
#include "lumatrove/util/host.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/text.h"

namespace lumatrove::preview {

namespace {

// Made once: most catches below sit in noexcept functions.
const logging::Logger& engine_log() {
  static const logging::Logger logger = logging::named_logger("lumatrove.preview.engine");
  return logger;
}

const char* const kWindowsDenied =
    "Windows denied reading this file. Check its permissions (right-click → Properties → "
    "Security), and whether OneDrive or Controlled Folder Access is restricting it, then run "
    "“Retry failed previews”.";
const char* const kMacosDenied =
    "macOS privacy protection denied reading this file (common for items inside the Photos "
    "Library). Grant Full Disk Access to the app that runs Lumatrove (System Settings → Privacy & "
    "Security → Full Disk Access), then run “Retry failed previews”.";

// canonical() needs the path to exist, so a missing file or folder gives nothing here and inside()
// then answers false.
std::optional<fs::path> resolved(const fs::path& path) noexcept {
  std::error_code ec;
  fs::path out = fs::canonical(fs::absolute(path, ec), ec);
  if (ec) return std::nullopt;
  return out;
}

}  // namespace

GenerationResult GenerationResult::failure(std::string_view category, std::string_view message) {
  GenerationResult out;
  out.error_category = std::string(category);
  out.error_message = concise(message);
  return out;
}

GenerationResult GenerationResult::success(const fs::path& output, std::int64_t bytes) {
  GenerationResult out;
  out.ok = true;
  out.output_path = output.string();
  out.bytes_written = bytes;
  return out;
}

fs::path preview_path_for(const fs::path& preview_dir, std::int64_t file_id) {
  return preview_dir / (std::to_string(file_id) + ".jpg");
}

// Compares resolved paths component by component, not as text: /cache/preview-old shares a text
// prefix with /cache/preview but differs in its last component, so it is outside. Equal paths
// count as inside.
bool inside(const fs::path& child, const fs::path& parent) noexcept {
  try {
    const auto c = resolved(child);
    const auto p = resolved(parent);
    if (!c || !p) return false;
    auto ci = c->begin();
    for (auto pi = p->begin(); pi != p->end(); ++pi, ++ci) {
      // The end test must come first, because a child shorter than the parent has no component
      // left to read.
      if (ci == c->end() || *ci != *pi) return false;
    }
    return true;
  } catch (...) {
    util::log_swallowed_failure(engine_log(), "path containment check", "counted as outside");
    return false;
  }
}

bool target_dir_allowed(const fs::path& target_dir, const fs::path& preview_dir) noexcept {
  try {
    // The two textual comparisons work without touching the disk, so a preview folder that does
    // not exist yet is still accepted as its own target. inside() alone would refuse it.
    return target_dir == preview_dir ||
           target_dir.lexically_normal() == preview_dir.lexically_normal() ||
           inside(target_dir, preview_dir);
  } catch (...) {
    util::log_swallowed_failure(engine_log(), "preview target folder check", "refused");
    return false;
  }
}

std::string concise(std::string_view message, std::size_t limit) noexcept {
  try {
    const std::string line = util::join(util::split_whitespace(message), " ");
    // Counting code points rather than bytes keeps the cut from splitting a UTF-8 sequence. With
    // limit 200, a line of 250 points keeps 199 and gains the ellipsis, making exactly 200.
    std::u32string points = util::utf8_to_u32(line);
    if (points.size() <= limit) return line;
    // The size is unsigned, so limit 0 is handled apart to avoid wrapping around; it yields an
    // empty string.
    points.resize(limit == 0 ? 0 : limit - 1);
    if (limit > 0) points.push_back(U'…');
    return util::u32_to_utf8(points);
  } catch (...) {
    util::log_swallowed_failure(engine_log(), "message shortening", "an empty message");
    return {};
  }
}

std::optional<std::string> probe_source_readable(const fs::path& path) noexcept {
  try {
    // O_NONBLOCK keeps the open from hanging on a pipe that has no writer, and O_NOCTTY keeps a
    // terminal device from becoming the controlling terminal.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    // Holds errno from the failing call, copied before close() can overwrite it.
    int err = 0;
    if (fd < 0) {
      err = errno;
    } else {
      char byte = 0;
      ssize_t got = -1;
      // A read interrupted by a signal is tried again. An empty file gives 0, which is no error,
      // so it counts as readable.
      do {
        got = ::read(fd, &byte, 1);
      } while (got < 0 && errno == EINTR);
      // A pipe put in the file's place answers "would block": it is not a readable source.
      if (got < 0) err = errno;
      ::close(fd);
    }
    // ENOTDIR means a parent component is not a folder, so the file is as absent as with ENOENT.
    if (err == 0 || err == ENOENT || err == ENOTDIR) return std::nullopt;
    if (err == EACCES || err == EPERM) {
      return std::string(current_platform() == Platform::windows ? kWindowsDenied : kMacosDenied);
    }
    return "the file could not be read: " + concise(util::os_error_text(err, path.string()));
  } catch (...) {
    util::log_swallowed_failure(engine_log(), "source readability probe", "reported as unreadable",
                                logging::Level::DEBUG);
    return "the file could not be read";
  }
}

// The file exists, empty, when this returns, and the caller must promote or remove it. mkstemps()
// creates it readable by its owner only; the wider mode set here stays with the file when
// promote_temp() renames it.
fs::path create_temp_file(const fs::path& dir, std::string_view prefix, std::int64_t file_id,
                          std::string_view suffix) {
  // mkstemps() wants the six X's directly before the suffix. Prefix ".lt-preview-", id 42 and
  // suffix ".jpg.tmp" give ".lt-preview-42-XXXXXX.jpg.tmp", a name cleanup_abandoned_temps()
  // matches.
  std::string pattern = (dir / (std::string(prefix) + std::to_string(file_id) + "-")).string() +
                        "XXXXXX" + std::string(suffix);
  // mkstemps() writes the chosen name over the X's, so it needs a writable, null-terminated copy.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  const int fd = ::mkstemps(buf.data(), static_cast<int>(suffix.size()));
  if (fd < 0) {
    throw fs::filesystem_error("cannot create temporary file", fs::path(pattern),
                               std::error_code(errno, std::generic_category()));
  }
  ::fchmod(fd, 0644);
  ::close(fd);
  return fs::path(buf.data());
}

// Uses its own error code, so a caller's pending error survives the clean-up.
void remove_quietly(const fs::path& path) noexcept {
  std::error_code ec;
  fs::remove(path, ec);
}

// Entries are matched by name alone, not by age or owner, so a temporary file still being written
// would go too. Run it only while nothing is generating into `dir`.
int remove_abandoned_temps(const fs::path& dir, std::string_view prefix, std::string_view suffix) {
  int removed = 0;
  try {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return 0;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      const std::string name = it->path().filename().string();
      if (!name.starts_with(prefix) || !name.ends_with(suffix)) continue;
      std::error_code rm;
      // fs::remove() answers false for an entry that is already gone, so only real deletions are
      // counted.
      if (fs::remove(it->path(), rm) && !rm) ++removed;
    }
  } catch (...) {
    util::log_swallowed_failure(engine_log(), "abandoned temporary file sweep");
  }
  return removed;
}

int cleanup_abandoned_temps(const fs::path& preview_dir) {
  // Both strings must stay in step with the prefix and suffix given to create_temp_file(), or
  // leftovers go unnoticed.
  return remove_abandoned_temps(preview_dir, ".lt-preview-", ".jpg.tmp");
}

GenerationResult promote_temp(const fs::path& temp, const fs::path& target,
                              std::string_view promote_prefix) {
  std::error_code ec;
  // Read before the rename, after which the temporary name is gone. A failure here only makes the
  // reported size 0; the rename overwrites `ec`, so promotion still goes ahead.
  const auto size = fs::file_size(temp, ec);
  const std::int64_t bytes = ec ? 0 : static_cast<std::int64_t>(size);
  // Replaces an existing target in one step on POSIX systems, so readers see the old preview or
  // the new one, not a partial file. Both paths must be on the same file system.
  fs::rename(temp, target, ec);
  if (ec) {
    remove_quietly(temp);
    return GenerationResult::failure(kCategoryWrite,
                                     std::string(promote_prefix) + ": " + ec.message());
  }
  return GenerationResult::success(target, bytes);
}

}  // namespace lumatrove::preview
