// Volume identity probes: the Windows volume GUID path, serial number and label, and the present
// drive roots; on Linux the file system's own UUID and label and the mounted volume roots.
// Elsewhere every probe is inert (empty identity, no roots).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumatrove/db/pipeline_queries.h"

namespace lumatrove::repository {

// Which volume a drive is, as far as the system can tell; every field absent when unavailable.
struct VolumeIdentity {
  std::optional<std::string> volume_uuid;    // "\\?\Volume{GUID}\"; on Linux the file system UUID
  std::optional<std::string> serial_number;  // 8 upper-case hexadecimal digits
  std::optional<std::string> volume_name;    // the label

  bool empty() const { return !volume_uuid && !serial_number && !volume_name; }
  friend bool operator==(const VolumeIdentity&, const VolumeIdentity&) = default;
};

using IdentityProbe = std::function<VolumeIdentity(std::string_view path)>;

// A 32-bit volume serial number as exactly 8 upper-case hexadecimal digits: 0x1A2B3C -> "001A2B3C".
std::string format_volume_serial(std::uint32_t serial);

// The Windows volume root of a path, on any system: its drive part (a letter and a colon, or
// "\\server\share") followed by a backslash unless it already ends with one. Nothing for an empty
// path or one without a drive part.
std::optional<std::string> windows_volume_root(std::string_view path);

// The drive roots of a GetLogicalDrives bit mask, "A:\" for bit 0 up to "Z:\" for bit 25, in
// letter order.
std::vector<std::string> roots_from_drive_mask(std::uint32_t mask);

// One line of /proc/self/mountinfo.
struct MountEntry {
  unsigned major = 0;
  unsigned minor = 0;
  std::string root;         // the folder of the file system seen here; "/" for all of it
  std::string mount_point;  // where it is seen
  std::string fstype;
  std::string source;       // "/dev/sdb1" for a block device

  friend bool operator==(const MountEntry&, const MountEntry&) = default;
};

// The mounts of a /proc/self/mountinfo text in its order, octal escapes ("\040") decoded;
// lines that do not parse are left out.
std::vector<MountEntry> parse_mountinfo(std::string_view mountinfo);

// The mount points that are the root of a volume: whole file systems on a block device, pseudo
// file systems (proc, tmpfs, cgroup...) left out, and of several mounts of one device (bind
// mounts) only the first. In mount order.
std::vector<std::string> volume_roots_in(const std::vector<MountEntry>& mounts);

// The mount an absolute path lies in: the one with the longest mount point that is the path or a
// folder above it, the last listed on a tie (it hides those below it). Null when none is.
const MountEntry* mount_holding(const std::vector<MountEntry>& mounts, std::string_view path);

// Where an absolute path lies inside its volume, relative to the file system's own root, without
// leading or trailing "/" ("" for the volume root itself; a bind mount's folder included).
// Nothing when no mount holds it.
std::optional<std::string> path_inside_volume(const std::vector<MountEntry>& mounts,
                                              std::string_view path);

// The mounts of this process (/proc/self/mountinfo); empty outside Linux or when unreadable.
std::vector<MountEntry> current_mounts();

// The volume root of a path: on Windows windows_volume_root; on Linux the mount point of the
// mount holding the path, for a path that exists; elsewhere always nothing.
std::optional<std::string> volume_root_of(std::string_view path);

// path_inside_volume for the current mounts, for a path that exists (Linux); nothing elsewhere.
std::optional<std::string> path_in_volume(std::string_view path);

// The identity of the volume holding `path`: on Windows that of its volume root; on Linux the
// UUID and label of the file system of the mount holding it (absent for a file system without
// them, such as tmpfs or a network share). The empty identity elsewhere, for a path that cannot be
// read, and for every field the system refuses. Never throws.
VolumeIdentity probe_identity(std::string_view path);

// The source of the mount whose device number is major:minor in the text of a
// /proc/self/mountinfo file (octal escapes such as "\040" decoded); nothing when no mount has it.
std::optional<std::string> mount_source_of(std::string_view mountinfo, unsigned major,
                                           unsigned minor);

// The UUID (as volume_uuid) and label (as volume_name) of the file system on a block device, read
// by libblkid from the device itself, else from the system's /dev/disk/by-uuid and by-label
// links to it. The empty identity when neither tells. Never throws.
VolumeIdentity probe_device_identity(const std::string& device);

// The present volume roots: on Windows the drive roots in letter order, on Linux volume_roots_in
// the current mounts; empty elsewhere or on failure. Never throws.
std::vector<std::string> enumerate_roots();

// The identity a new drive row is created with: volume_uuid and serial_number of the probe (by
// default probe_identity) for `mount_path`, both absent when the probe fails. Never throws.
db::DriveIdentity identity_for_new_drive(std::string_view mount_path,
                                         const IdentityProbe& probe = {});

}  // namespace lumatrove::repository
