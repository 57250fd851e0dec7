// Drive presence detection: whether each known drive is online now, and, where a drive letter
// moved, relocating the drive and its stored paths to the volume that holds it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumatrove/db/connection.h"
#include "lumatrove/repository/volume_identity.h"

namespace lumatrove::repository {

// One probed drive.
struct PresenceResult {
  std::int64_t repository_id = 0;
  std::string mount_path;  // the path probed, or the new path after a relocation
  std::string status;      // "ONLINE", "OFFLINE" or "MISSING"
  std::optional<std::string> volume_name{};
  std::optional<std::int64_t> last_seen_at{};
  std::optional<std::string> error{};
};

// What a folder holds, as far as presence cares.
enum class DirectoryState { missing, empty, has_entries };

// Which rule names a volume from its path.
enum class VolumeNaming { linux_like, macos, windows };

using RootsEnumerator = std::function<std::vector<std::string>()>;
using VolumeRootOf = std::function<std::optional<std::string>(std::string_view path)>;
// The state of a folder; throws (any std::exception) when the check itself fails.
using DirectoryProbe = std::function<DirectoryState(const std::string& path)>;
// The system's label of a volume root; nothing when it has none or refuses.
using VolumeLabelProbe = std::function<std::optional<std::string>(const std::string& path)>;

// Which folder a path names on the file system: its device and inode, and whether it is the root
// of a mounted file system. Only a folder inside a file system is told apart by these numbers:
// the roots of two disks mounted one after the other at one path may carry the same ones.
struct FolderPlace {
  std::int64_t device = 0;
  std::int64_t inode = 0;
  bool mount_root = false;
  friend bool operator==(const FolderPlace&, const FolderPlace&) = default;
};
// The place of a folder; nothing when it cannot be read.
using PlaceProbe = std::function<std::optional<FolderPlace>(const std::string& path)>;
// Where a path lies inside its volume ("" for the volume root); nothing when unknown.
using VolumePlaceProbe = std::function<std::optional<std::string>(std::string_view path)>;

// The folder's state on the real file system; throws std::filesystem::filesystem_error when it
// cannot be checked.
DirectoryState probe_directory(const std::string& path);

// The device and inode of the folder at `path` (links followed), and whether its parent lies on
// another device (or it is "/"); nothing when it cannot be read.
std::optional<FolderPlace> probe_place(const std::string& path);

// The volume label on Windows; elsewhere always nothing.
std::optional<std::string> probe_volume_label(const std::string& path);

// The naming rule of the system this runs on.
VolumeNaming host_volume_naming();

// The volume name of a path under `naming` (macOS: the name after "/Volumes/"; Windows: the
// label, else the last component; elsewhere the last component). Nothing for an empty path or an
// empty name. Never throws.
std::optional<std::string> volume_name_of(std::string_view path, VolumeNaming naming,
                                          const VolumeLabelProbe& label_probe = {});

// Why a drive's recorded root cannot be trusted to be that drive now.
enum class RootCheck {
  ok,              // present, and holding files or never known to
  missing,         // not an existing folder
  empty_mount,     // an existing but empty folder where live files were catalogued (not mounted)
  foreign_volume,  // held by a volume whose recorded identity differs
  // Holding files, but none of those catalogued there (another disk at the same path); only a
  // scan, which knows what it found, answers this.
  replaced,
  // Holding entries while nothing recorded tells whether it is the folder that was catalogued
  // (no volume identity to compare, and not the folder last confirmed, or none confirmed): only
  // whether it holds catalogued files can tell.
  unverified,
};

// The probes a root check reads; each empty one is the real system's.
struct RootProbes {
  IdentityProbe identity{};
  DirectoryProbe directory{};
  PlaceProbe place{};
  VolumePlaceProbe volume_place{};
};

// Checks the drive's recorded root before trusting what a walk of it finds: a scan should refuse
// to record or remove files unless this answers ok (or unverified, and the folder holds some of
// the catalogued files). What the catalog knows of the place decides: the same volume identity,
// or else the very folder last confirmed (device and inode), is the drive whatever it holds now;
// another identity, or an empty folder that is not the one confirmed, is not. Reads the drive
// row and whether it has live files; throws what the directory probe throws.
RootCheck check_drive_root(db::Connection& conn, std::int64_t drive_id,
                           const std::string& mount_path, const RootProbes& probes = {});

// Whether some of the first live files of the drive, recorded below `old_path`, are below `root`
// at the same relative path. Reads the file system.
bool drive_files_below(db::Connection& conn, std::int64_t drive_id, const std::string& old_path,
                       const std::string& root);

// Records `mount_path` as the place where drive `drive_id` was just confirmed to be: the folder's
// device and inode, and its path inside its volume. Writes nothing when the folder cannot be
// read. Commits.
void confirm_drive_place(db::Connection& conn, std::int64_t drive_id,
                         const std::string& mount_path, const RootProbes& probes = {});

namespace detail {
struct StoredDrive;  // a drive's recorded identity, read per probe
}  // namespace detail

// Seams beyond the three probes of the constructor; the defaults are the real system's.
struct PresenceOptions {
  DirectoryProbe directory_probe{};
  PlaceProbe place_probe{};
  VolumePlaceProbe volume_place_probe{};
  VolumeLabelProbe label_probe{};
  std::optional<VolumeNaming> naming{};
};

// Probes every known drive and keeps each drive's presence record current. Runs on its caller's
// thread with its caller's connection; not for concurrent use.
class PresenceDetector {
 public:
  explicit PresenceDetector(db::Connection& conn, IdentityProbe identity_probe = {},
                            RootsEnumerator roots_enumerator = {}, VolumeRootOf volume_root = {},
                            PresenceOptions options = {});

  // Clears every connected flag, then probes each drive in list_repositories_with_status order.
  // Catalog failures propagate.
  std::vector<PresenceResult> run();

  // Probes one drive without the reset; writes nothing for a drive found absent. Throws
  // LookupError "No repository with id=<id>" for an unknown id.
  PresenceResult probe_single(std::int64_t repository_id);

 private:
  PresenceResult probe(std::int64_t id, const std::string& mount_path,
                       std::optional<std::int64_t> last_seen_at);
  std::optional<PresenceResult> try_relocate(std::int64_t id, const std::string& mount_path,
                                             const detail::StoredDrive& stored);
  std::optional<std::string> volume_name(const std::string& path) const;
  // Records drive `id` connected at `mount_path` now, with its volume name.
  PresenceResult record_online(std::int64_t id, const std::string& mount_path);
  RootProbes probes() const;

  db::Connection& conn_;
  IdentityProbe identity_probe_;
  RootsEnumerator roots_enumerator_;
  VolumeRootOf volume_root_;
  PresenceOptions options_;
};

}  // namespace lumatrove::repository
