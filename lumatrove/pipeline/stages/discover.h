// The discover stage: walks a scan root and puts one FileRecord per regular file on its queue,
// keeping a walk record that tells completion whether the walk covered the whole root.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumatrove/pipeline/completion.h"
#include "lumatrove/pipeline/stage_support.h"

namespace lumatrove::pipeline {

// What the walk found out about itself: the summary completion reads, plus the count of folders
// whose listing failed. Written only by the discover thread; read only after that thread has
// ended, so it needs no lock.
struct DiscoveryResult : WalkSummary {
  std::int64_t traversal_error_count = 0;

  // One more unreadable file; `err` is its errno, `error_text` the system's text. Completeness
  // does not change.
  void record_unreadable(const std::string& path, int err, const std::string& error_text);
  // A folder that could not be listed: the walk is no longer complete.
  void record_traversal_error(const std::string& error_text);
  // The root went away during the walk.
  void record_root_missing(const std::string& root);
};

// One listed entry. `is_dir` follows a symbolic link (a link to a folder is a folder).
struct DirEntry {
  std::string name;
  bool is_dir = false;
  bool is_symlink = false;
};

// The status of one entry, read without following links.
struct EntryStatus {
  enum class Kind { regular, directory, symlink, other };
  Kind kind = Kind::regular;
  // For a symlink: what it points at; `missing` when the target cannot be read.
  enum class Target { none, regular, directory, other, missing };
  Target target = Target::none;
  std::int64_t size_bytes = 0;
  double mtime = 0.0;
  double ctime = 0.0;  // change time (creation time on Windows)
  std::int64_t inode = 0;
};

// The file-system calls of the walk, replaceable so tests can refuse a listing or a status read.
struct DiscoverSeams {
  // Lists a folder into `entries` in listing order; answers 0 or the errno of the failure.
  std::function<int(const std::string& dir, std::vector<DirEntry>& entries)> list_dir;
  // Reads an entry's status without following links; answers 0 or the errno of the failure.
  std::function<int(const std::string& path, EntryStatus& status)> stat_entry;
};

// The real listing and status calls.
int default_list_dir(const std::string& dir, std::vector<DirEntry>& entries);
int default_stat_entry(const std::string& path, EntryStatus& status);

// The junk rule: a folder whose lower-cased name is a known system folder; a file whose lower-cased
// name is a known system file, that begins with "._", or that is exactly "Icon\r".
bool is_system_junk(std::string_view name, bool is_dir = false);

// Throws SourceWriteAttemptError for `path` when its fully resolved form equals the fully resolved
// `source_root` or lies below it. A guard for any code that writes near a scanned folder.
void assert_not_source_write(const std::string& path, const std::string& source_root);

// The extension of a file name: from its last dot on, lower-cased; empty when there is no dot or
// only dots stand before the last one (".profile").
std::string file_extension(std::string_view name);

class DiscoverStage {
 public:
  explicit DiscoverStage(DiscoverSeams seams = {});

  // Walks `root_path` top-down and puts a FileRecord for every regular file (or link to one) on
  // `out`, then always closes it, on every exit path. Named pipes, sockets, devices and links
  // to them are never recorded: opening one could block the scan. Folders that are junk, the
  // settings' thumbnail folder, and links to folders (unless follow_symlinks) are not entered.
  // Throws ValueError "root_path does not exist: '<root>'" or "root_path is not a directory:
  // '<root>'" before walking. Writes its walk record into `walk_record` when given, else into its
  // own. Uses ctx.stop, ctx.pause and ctx.config; never the catalog or the event queue.
  void run(const std::string& root_path, std::int64_t drive_id, std::int64_t scan_id,
           RecordQueue<models::FileRecord>& out, const StageContext& ctx,
           DiscoveryResult* walk_record = nullptr);

  // The walk record used by run(), nothing before run() began. Read only after run() returned.
  const DiscoveryResult* discovery_result() const { return result_; }
  // The absolute root run() walked, nothing before it was checked.
  const std::optional<std::string>& root() const { return root_; }

 private:
  void walk(const std::string& root, std::int64_t drive_id, std::int64_t scan_id,
            RecordQueue<models::FileRecord>& out, const StageContext& ctx);

  DiscoverSeams seams_;
  DiscoveryResult own_result_;
  DiscoveryResult* result_ = nullptr;
  std::optional<std::string> root_;
};

}  // namespace lumatrove::pipeline
