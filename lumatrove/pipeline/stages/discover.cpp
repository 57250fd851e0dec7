// The walk of a scan root: junk, hidden and excluded entries left out, regular files recorded.
#include "lumatrove/pipeline/stages/discover.h"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <unordered_set>

#include "lumatrove/system/constants.h"
#include "lumatrove/util/errors.h"
#include "lumatrove/util/logging_setup.h"
#include "lumatrove/system/paths.h"
#include "lumatrove/util/fs.h"
#include "lumatrove/util/text.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <sys/stat.h>
#endif

namespace lumatrove::pipeline {

namespace fs = std::filesystem;

namespace {

// Walks a folder tree with an explicit stack and puts a FileRecord on the output queue for each
// entry that passes the filters. run() makes the root absolute, picks the walk record and checks
// the root before walk() starts. For each folder, walk() lists the entries, splits them into
// subfolders and files, filters, stats and queues the files, and only then stacks the subfolders.
// Listing and status reads go through seams_, whose defaults turn platform calls into DirEntry and
// EntryStatus. A folder or file that cannot be read is noted in the walk record and the walk goes
// on.
constexpr std::int64_t kSignalCheckEvery = 1000;

#ifdef _WIN32
constexpr char kSep = '\\';
#else
constexpr char kSep = '/';
#endif

// Adds a separator only where `dir` lacks one: "/" and "a" give "/a", "/data" and "a" give
// "/data/a".
std::string join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && (dir.back() == '/' || dir.back() == kSep)) return dir + name;
  return dir + kSep + name;
}

// Absolute and lexically normal, without resolving links, and without a trailing separator.
std::string absolute_path(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(path), ec);
  if (ec) p = fs::path(path);
  std::string s = p.lexically_normal().string();
  // Normalising keeps a trailing separator, so it is cut here. "/" stays because of the length
  // test, and "C:\" stays because a bare "C:" means the current folder of that drive.
  while (s.size() > 1 && (s.back() == '/' || s.back() == kSep) && !(s.size() == 3 && s[1] == ':')) {
    s.pop_back();
  }
  return s;
}

// Fully resolved: absolute with every existing link followed.
std::string resolved_path(const std::string& path) {
  std::error_code ec;
  const fs::path abs = fs::absolute(fs::path(path), ec);
  // weakly_canonical resolves the part of the path that exists and appends the rest, so a path
  // whose last names do not exist yet still gets an answer.
  fs::path real = fs::weakly_canonical(ec ? fs::path(path) : abs, ec);
  // When resolving fails, the answer is the absolute form with its links unfollowed, so callers
  // always have something to compare.
  if (ec) return absolute_path(path);
  // There is no drive exception here: "C:\" becomes "C:". path_within and join put the separator
  // back when they build on the result.
  std::string s = real.string();
  while (s.size() > 1 && (s.back() == '/' || s.back() == kSep)) s.pop_back();
  return s;
}

// Whether a resolved path is `root` itself or lies below it (both fully resolved).
bool path_within(const std::string& path, const std::string& root) {
  if (path == root) return true;
  // The separator belongs to the prefix, otherwise "/data2/x" would count as lying below "/data".
  // A root of "/" already ends in one and is used as it is.
  const std::string prefix = root.ends_with(kSep) || root.ends_with('/') ? root : root + kSep;
  return path.starts_with(prefix);
}

// The status of what a link points at; false when it cannot be read.
bool stat_target(const std::string& path, EntryStatus& status) {
  std::error_code ec;
  const fs::path p(path);
  const fs::file_status st = fs::status(p, ec);
  if (ec || !fs::is_regular_file(st)) return false;
#ifdef _WIN32
  return false;  // the link's own status stands
#else
  struct ::stat target {};
  if (::stat(path.c_str(), &target) != 0) return false;
  status.size_bytes = static_cast<std::int64_t>(target.st_size);
  // Whole seconds plus the nanosecond part: 1700000000 s and 500000000 ns give 1700000000.5.
  status.mtime = static_cast<double>(target.st_mtim.tv_sec) + target.st_mtim.tv_nsec / 1e9;
  status.ctime = static_cast<double>(target.st_ctim.tv_sec) + target.st_ctim.tv_nsec / 1e9;
  status.inode = static_cast<std::int64_t>(target.st_ino);
  return true;
#endif
}

bool is_directory(const std::string& path) {
  // With the error-code overload, a path that is missing or cannot be read answers false instead
  // of throwing.
  std::error_code ec;
  return fs::is_directory(fs::path(path), ec);
}

// "\\?\UNC\server\share" -> "\\server\share", "\\?\C:\x" -> "C:\x" for messages.
std::string display_form(std::string text) {
  // The UNC form must go first, because the shorter prefix matches it too: cutting that one first
  // would turn "\\?\UNC\server" into "UNC\server". Both loops search the whole text, since the
  // path may stand in the middle of a message.
  const std::string unc = "\\\\?\\UNC\\";
  for (std::size_t at; (at = text.find(unc)) != std::string::npos;)
    text.replace(at, unc.size(), "\\\\");
  const std::string ext = "\\\\?\\";
  for (std::size_t at; (at = text.find(ext)) != std::string::npos;) text.erase(at, ext.size());
  return text;
}

#ifdef _WIN32
bool has_hidden_attribute(const std::string& path) {
  // The char8_t cast makes the path constructor read the bytes as UTF-8; a plain char string would
  // be read in the system's code page.
  const fs::path p(reinterpret_cast<const char8_t*>(path.c_str()));
  const DWORD attrs = GetFileAttributesW(p.c_str());
  // The failure value has all bits set, so without the first test an unreadable file would look
  // hidden.
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_HIDDEN);
}

bool is_junction(const std::string& path) {
  const fs::path p(reinterpret_cast<const char8_t*>(path.c_str()));
  WIN32_FIND_DATAW data;
  // The find data is used because it carries the reparse tag in dwReserved0, which the plain
  // attributes lack. The tag means something only when the reparse flag is set, hence the two-part
  // test below.
  HANDLE h = FindFirstFileW(p.c_str(), &data);
  if (h == INVALID_HANDLE_VALUE) return false;
  FindClose(h);
  return (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
         data.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT;
}
#endif

}  // namespace

void DiscoveryResult::record_unreadable(const std::string& path, int err,
                                        const std::string& error_text) {
  ++unreadable_count;
  if (!first_unreadable) first_unreadable = path + ": " + error_text;
  // EPERM sets both flags, EACCES only this one.
  if (err == EPERM || err == EACCES) permission_denied = true;
  if (err == EPERM) privacy_refused = true;
  unreadable_paths.push_back(path);
}

void DiscoveryResult::record_traversal_error(const std::string& error_text) {
  complete = false;
  ++traversal_error_count;
  // Only the first failure's text is kept; later ones show in the count alone.
  if (!first_error) first_error = error_text;
}

// Does not raise traversal_error_count, and an earlier listing error keeps its place as
// first_error.
void DiscoveryResult::record_root_missing(const std::string& root) {
  complete = false;
  if (!first_error) first_error = "scan root no longer accessible: '" + root + "'";
}

#ifdef _WIN32
int default_list_dir(const std::string& dir, std::vector<DirEntry>& entries) {
  std::error_code ec;
  const fs::path p(reinterpret_cast<const char8_t*>(dir.c_str()));
  fs::directory_iterator it(p, ec), end;
  // An error while advancing ends the loop and becomes the return value; the entries read so far
  // stay in the vector.
  for (; !ec && it != end; it.increment(ec)) {
    DirEntry e;
    const auto u8 = it->path().filename().u8string();
    e.name.assign(u8.begin(), u8.end());
    // A separate error code, so that one entry whose type cannot be read does not end the listing;
    // it then counts as a file.
    std::error_code ec2;
    e.is_symlink = it->is_symlink(ec2);
    e.is_dir = it->is_directory(ec2);
    entries.push_back(std::move(e));
  }
  return ec ? ec.value() : 0;
}

int default_stat_entry(const std::string& path, EntryStatus& status) {
  const fs::path p(reinterpret_cast<const char8_t*>(path.c_str()));
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(p, ec);
  if (ec) return ec.value();
  auto kind_of = [](fs::file_type t) {
    return t == fs::file_type::regular     ? EntryStatus::Kind::regular
           : t == fs::file_type::directory ? EntryStatus::Kind::directory
           : t == fs::file_type::symlink   ? EntryStatus::Kind::symlink
                                           : EntryStatus::Kind::other;
  };
  status.kind = kind_of(st.type());
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(p.c_str(), GetFileExInfoStandard, &data)) return EIO;
  auto to_epoch = [](FILETIME ft) {
    const std::uint64_t ticks =
        (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    // FILETIME counts 100-nanosecond ticks from 1601, so 1e7 ticks make a second, and the
    // subtraction moves the start to 1970: 116444736000000000 ticks give 0.0.
    return static_cast<double>(ticks) / 1e7 - 11644473600.0;
  };
  // The size comes in two 32-bit halves: high 1 and low 0 give 4294967296 bytes. The cast must
  // come before the shift, or the high half would be lost.
  status.size_bytes = (static_cast<std::int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  status.mtime = to_epoch(data.ftLastWriteTime);
  status.ctime = to_epoch(data.ftCreationTime);
  status.inode = 0;
  if (status.kind == EntryStatus::Kind::symlink) {
    const fs::file_status target = fs::status(p, ec);
    status.target = ec                                          ? EntryStatus::Target::missing
                    : target.type() == fs::file_type::regular   ? EntryStatus::Target::regular
                    : target.type() == fs::file_type::directory ? EntryStatus::Target::directory
                                                                : EntryStatus::Target::other;
  }
  return 0;
}
#else
int default_list_dir(const std::string& dir, std::vector<DirEntry>& entries) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return errno;
  while (true) {
    // readdir answers null both at the end and on failure, and only errno tells them apart. It is
    // cleared on each round because the lstat and stat calls below may leave a value in it.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) break;
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry{name, false, false};
    unsigned char type = e->d_type;
    const std::string path = join(dir, name);
    struct ::stat st {};
    // Some file systems do not report a type, so it is asked for here. If lstat fails too, the
    // entry is listed as a file and the later status read gets to report the error.
    if (type == DT_UNKNOWN && ::lstat(path.c_str(), &st) == 0) {
      // Pipes, sockets and devices also become DT_REG here. That is enough for splitting folders
      // from files; default_stat_entry tells them apart later.
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }
    if (type == DT_DIR) {
      entry.is_dir = true;
    } else if (type == DT_LNK) {
      entry.is_symlink = true;
      // stat follows the link. A dangling link fails here, leaves is_dir false and so is handled
      // among the files.
      entry.is_dir = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back(std::move(entry));
  }
  // Saved before closedir, which may change errno. It is 0 after a normal end of the listing.
  const int err = errno;
  ::closedir(d);
  return err;
}

int default_stat_entry(const std::string& path, EntryStatus& status) {
  struct ::stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno;
  status.kind = S_ISREG(st.st_mode)   ? EntryStatus::Kind::regular
                : S_ISDIR(st.st_mode) ? EntryStatus::Kind::directory
                : S_ISLNK(st.st_mode) ? EntryStatus::Kind::symlink
                                      : EntryStatus::Kind::other;
  status.size_bytes = static_cast<std::int64_t>(st.st_size);
  status.mtime = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
  status.ctime = static_cast<double>(st.st_ctim.tv_sec) + st.st_ctim.tv_nsec / 1e9;
  status.inode = static_cast<std::int64_t>(st.st_ino);
  status.target = EntryStatus::Target::none;
  if (status.kind == EntryStatus::Kind::symlink) {
    struct ::stat target {};
    if (::stat(path.c_str(), &target) != 0) {
      // Any failure to follow the link lands here, a loop of links or a refused access as much as
      // a target that is gone.
      status.target = EntryStatus::Target::missing;
    } else {
      status.target = S_ISREG(target.st_mode)   ? EntryStatus::Target::regular
                      : S_ISDIR(target.st_mode) ? EntryStatus::Target::directory
                                                : EntryStatus::Target::other;
    }
  }
  return 0;
}
#endif

bool is_system_junk(std::string_view name, bool is_dir) {
  // The "._" and "Icon\r" rules below are for files only; a folder is judged by the name list
  // alone.
  if (is_dir) return is_junk_dir_name(name);
  if (is_junk_file_name(name)) return true;
  if (name.starts_with("._")) return true;
  return name == "Icon\r";
}

void assert_not_source_write(const std::string& path, const std::string& source_root) {
  // The path to be written need not exist yet, as its existing parents are still resolved: with
  // "/tmp/l" linking to "/data", "/tmp/l/new.txt" becomes "/data/new.txt" and is refused for the
  // source "/data".
  const std::string target = resolved_path(path);
  const std::string root = resolved_path(source_root);
  const std::string prefix = root.ends_with(kSep) ? root : root + kSep;
  if (target == root || target.starts_with(prefix)) throw SourceWriteAttemptError(target);
}

std::string file_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  // "a.tar.GZ" gives ".gz" and "a." gives "."; for ".profile" or "..x" nothing but dots precedes
  // the last dot, so the answer is empty.
  if (name.substr(0, dot).find_first_not_of('.') == std::string_view::npos) return {};
  return util::to_lower_ascii(name.substr(dot));
}

DiscoverStage::DiscoverStage(DiscoverSeams seams) : seams_(std::move(seams)) {
  // Each empty seam is filled on its own, so a caller may replace one and keep the real other.
  if (!seams_.list_dir) seams_.list_dir = default_list_dir;
  if (!seams_.stat_entry) seams_.stat_entry = default_stat_entry;
}

void DiscoverStage::run(const std::string& root_path, std::int64_t drive_id, std::int64_t scan_id,
                        RecordQueue<models::FileRecord>& out, const StageContext& ctx,
                        DiscoveryResult* walk_record) {
  const std::string root = absolute_path(root_path);
  // Set before the checks, so discovery_result() has a record even when run() throws. A caller's
  // record is only pointed to and must outlive later reads through this stage.
  result_ = walk_record ? walk_record : &own_result_;
  // The checks run inside the wrapper so that a ValueError also closes `out`; otherwise the next
  // stage would wait for records that never come.
  run_then_close(out, [&] {
    std::error_code ec;
    if (!fs::exists(fs::path(root), ec)) {
      throw ValueError("root_path does not exist: '" + root + "'");
    }
    if (!is_directory(root)) throw ValueError("root_path is not a directory: '" + root + "'");
    root_ = root;
    walk(root, drive_id, scan_id, out, ctx);
  });
}

void DiscoverStage::walk(const std::string& root, std::int64_t drive_id, std::int64_t scan_id,
                         RecordQueue<models::FileRecord>& out, const StageContext& ctx) {
  const util::Signal& stop = *ctx.stop;
  const models::ScanConfig& config = *ctx.config;
  DiscoveryResult& result = *result_;
  const logging::Logger log = logging::get_logger();
  DiscoverQueueMonitor* monitor = config.discover_monitor.get();

  // Previews written beside the catalog must not be catalogued when the catalog sits inside the
  // scanned tree.
  std::optional<std::string> thumbnail_dir;
  if (config.thumbnail_dir && !config.thumbnail_dir->empty()) {
    thumbnail_dir = resolved_path(*config.thumbnail_dir);
  }

  struct Pending {
    std::string walk_path;    // the form handed to the system (extended-length on Windows)
    std::string normal_path;  // the form recorded and printed
  };
#ifdef _WIN32
  std::vector<Pending> stack{{paths::as_extended_path(root), root}};
#else
  std::vector<Pending> stack{{root, root}};
#endif
  std::unordered_set<std::string> visited_real;
  std::int64_t records_put = 0;
  std::string real_root;  // the root with its links resolved, made when a link is first met
  std::vector<DirEntry> entries;

  while (!stack.empty()) {
    // Moved out rather than referenced, because the pushes at the end of this round may reallocate
    // the stack.
    const Pending folder = std::move(stack.back());
    stack.pop_back();

    // list_dir appends, so the buffer is emptied for each folder. `files` below points into it, so
    // it must not change until the file loop is done.
    entries.clear();
    // A folder whose listing fails part-way is dropped whole: the entries already read are not
    // used and its subfolders are not visited.
    if (const int err = seams_.list_dir(folder.walk_path, entries); err != 0) {
      const std::string text = util::os_error_text(err, folder.walk_path);
      const std::string shown = display_form(text);
      logging::print_stderr_line("[discover] WARNING: cannot access directory: " + shown, log,
                                 "discover: cannot access directory: " + shown);
      result.record_traversal_error(text);
      continue;
    }

    std::vector<std::string> subdirs;
    std::vector<const DirEntry*> files;
    for (const DirEntry& e : entries) {
      if (!e.is_dir) {
        files.push_back(&e);
        continue;
      }
      // A link to a folder is never a file; it is entered only when links are followed.
      if (e.is_symlink && !config.follow_symlinks) continue;
#ifdef _WIN32
      if (!config.follow_symlinks && is_junction(join(folder.walk_path, e.name))) {
        if (log.enabled_for(logging::Level::DEBUG)) {
          log.debug("discover: skipping junction " + join(folder.normal_path, e.name));
        }
        continue;
      }
#endif
      // The name test comes before the thumbnail test, which has to resolve the path on disk.
      if (is_system_junk(e.name, true)) continue;
      if (thumbnail_dir && resolved_path(join(folder.normal_path, e.name)) == *thumbnail_dir) {
        continue;
      }
      subdirs.push_back(e.name);
    }

    if (config.follow_symlinks) {
      const std::string real = resolved_path(folder.walk_path);
      // The folder's files are skipped along with its subfolders, so a folder reachable by two
      // routes is recorded once, under the path that is popped first.
      if (!visited_real.insert(real).second) continue;  // a link loop: been here already
    }

    // The folder resolved once: an entry that is not a link resolves to it and its own name, so
    // only links are resolved one by one.
    std::optional<std::string> real_folder;
    auto resolved_entry = [&](const DirEntry& e, const std::string& walk_path) {
      if (e.is_symlink || e.name == "." || e.name == "..") return resolved_path(walk_path);
      if (!real_folder) real_folder = resolved_path(folder.walk_path);
      return join(*real_folder, e.name);
    };
    for (const DirEntry* entry : files) {
      const std::string& name = entry->name;
      // Counts records, not entries: the test runs at 0, 1000, 2000 and so on, and repeats for
      // every entry until the next record is put.
      if (records_put % kSignalCheckEvery == 0) {
        if (stop.is_set() || !wait_while_paused(ctx.pause, stop)) return;
      }
      if (is_system_junk(name, false)) continue;
      if (config.skip_hidden_files && name.starts_with(".")) continue;
      const std::string path = join(folder.normal_path, name);
      const std::string walk_path = join(folder.walk_path, name);
#ifdef _WIN32
      if (config.skip_hidden_files && has_hidden_attribute(walk_path)) continue;
#endif
      // The comparison uses resolved paths, so an exclusion matches only when it is stored in that
      // form. With no exclusions, nothing is resolved.
      if (!config.excluded_paths.empty() && config.excluded_paths.count(resolved_entry(*entry, walk_path))) {
        continue;
      }
      // Made anew for each entry, so no value of an earlier file can remain when a status call
      // leaves a field unset.
      EntryStatus st;
      if (const int err = seams_.stat_entry(walk_path, st); err != 0) {
        const std::string text = std::error_code(err, std::generic_category()).message();
        logging::print_stderr_line("[discover] WARNING: cannot stat '" + path + "': " + text, log,
                                   "discover: cannot stat " + util::py_repr(path) + ": " + text);
        // Unlike a failed listing, this leaves `complete` as it is.
        result.record_unreadable(path, err, text);
        continue;
      }
      // Only regular files (and links that reach one, or reach nothing) are recorded: a pipe,
      // socket or device would block or mislead the stages that open files.
      const bool recordable =
          st.kind == EntryStatus::Kind::regular ||
          (st.kind == EntryStatus::Kind::symlink && (st.target == EntryStatus::Target::regular ||
                                                     st.target == EntryStatus::Target::missing));
      if (!recordable) continue;

      models::FileRecord rec;
      rec.path = path;
      rec.filename = name;
      rec.extension = file_extension(name);
      // For a link these are first the link's own values; on POSIX its size is the length of the
      // target path. The block below replaces them when the target is a file inside the tree.
      rec.size_bytes = st.size_bytes;
      rec.mtime = st.mtime;
      rec.ctime = st.ctime;
      rec.inode = st.inode;
      // A link with a missing target skips this block: it is recorded with its own status and
      // without link_outside_root.
      if (st.kind == EntryStatus::Kind::symlink && st.target == EntryStatus::Target::regular) {
        // A link into the scanned tree is read like its target, so it is recorded with the
        // target's size and times; one that leaves the tree is recorded but never read.
        if (real_root.empty()) real_root = resolved_path(root);
        const std::string target = resolved_path(walk_path);
        // Both sides are fully resolved, so a root that is itself reached through a link still
        // contains its own files.
        if (!path_within(target, real_root)) {
          rec.link_outside_root = true;
        } else if (EntryStatus target_status; stat_target(walk_path, target_status)) {
          rec.size_bytes = target_status.size_bytes;
          rec.mtime = target_status.mtime;
          rec.ctime = target_status.ctime;
          rec.inode = target_status.inode;
        }
      }
      rec.drive_id = drive_id;
      rec.scan_id = scan_id;
      rec.discovered_at = util::monotonic_now();

      if (monitor) {
        const auto start = std::chrono::steady_clock::now();
        // `rec` is passed without a move, so it is still whole for the waiting put below if the
        // queue is full.
        bool put = out.try_put(rec);
        if (!put) {
          monitor->record_full();
          put = out.put(std::move(rec));
        }
        // A refused put ends the walk, as no later record could be delivered either.
        if (!put) return;
        // Covers both attempts, so it is near zero when there was room and otherwise shows how
        // long the queue held the walk up.
        const double wait_ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        monitor->record_produced(out.size(), wait_ms);
      } else if (!out.put(std::move(rec))) {
        return;
      }
      ++records_put;
    }

    // Top-down: this folder's subfolders next, in listing order.
    for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) {
      // Pushed in reverse because the stack pops from its end: for a, b, c the order pushed is c,
      // b, a, and a with its whole subtree is walked before b. Both path forms grow by the same
      // name and stay in step.
      stack.push_back({join(folder.walk_path, *it), join(folder.normal_path, *it)});
    }
  }

  // A root that vanished during the walk, such as an unplugged drive, is caught here even if no
  // listing failed. After a stop the check is left out, since the walk was cut short on request.
  if (!stop.is_set() && !is_directory(root)) result.record_root_missing(root);
}

}  // namespace lumatrove::pipeline
