// Volume identity: pure formatting and root rules, with the Windows calls and the Linux file
// system probe behind a platform switch.
#include "lumatrove/repository/volume_identity.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <sstream>

#include "lumatrove/util/log_failure.h"

#ifdef _WIN32
#include <windows.h>
#endif
#ifdef __linux__
#include <blkid/blkid.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#endif

namespace lumatrove::repository {

namespace {

// Turns what the operating system reports about mounts and volumes into volume roots, places
// inside a volume and volume identities. On Linux the mount table is parsed into entries, from
// which small rules pick the holding mount, the roots and the path inside the volume. On Windows
// the work starts from the drive part of a path, which is handed to the system's volume calls. The
// parsing and path rules take their input as arguments and touch no system state, while the probes
// sit behind the platform switch. The identity probes log a failure and leave unread values
// absent.
const logging::Logger& log() {
  static const logging::Logger logger =
      logging::named_logger("lumatrove.repository.volume_identity");
  return logger;
}

bool is_sep(char c) {
  return c == '\\' || c == '/';
}

bool is_ascii_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The drive part of a Windows path: "C:" or "\\server\share"; empty when there is none.
std::string_view drive_part(std::string_view p) {
  if (p.size() >= 2 && is_ascii_letter(p[0]) && p[1] == ':') return p.substr(0, 2);
  // A third separator rules out a UNC path, so "///x" has no drive part.
  if (p.size() >= 2 && is_sep(p[0]) && is_sep(p[1]) && (p.size() == 2 || !is_sep(p[2]))) {
    // UNC: two separators, a server, a separator, a share.
    std::size_t server_end = 2;
    while (server_end < p.size() && !is_sep(p[server_end])) ++server_end;
    // A server name that runs to the end of the path, as in "\\srv", has no share and so names no
    // volume.
    if (server_end == 2 || server_end >= p.size()) return {};
    std::size_t share_end = server_end + 1;
    while (share_end < p.size() && !is_sep(p[share_end])) ++share_end;
    // "\\srv\" ends right after the separator, which leaves an empty share name.
    if (share_end == server_end + 1) return {};
    // The cut falls before the next separator: "\\srv\pics\2024" gives "\\srv\pics".
    return p.substr(0, share_end);
  }
  return {};
}

#ifdef _WIN32
std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  // The first call only measures. The length is passed explicitly, so the count has no terminator
  // in it and the result carries no stray null at its end.
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(const wchar_t* w) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  // With -1 as the length the count includes the terminator, so 1 means empty text and 0 a failed
  // conversion; both give an empty string.
  if (n <= 1) return {};
  // Sized without the terminator; the second call writes its null onto the one the string already
  // keeps past its last character.
  std::string s(static_cast<std::size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}
#endif

// A mountinfo field with its octal escapes ("\040" for a space) decoded.
std::string unescape_mount_field(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    // An escape needs the backslash and three digits, four characters in all. A shorter or
    // non-octal sequence is copied unchanged.
    if (field[i] == '\\' && field.size() - i >= 4) {
      const auto octal = [](char c) { return c >= '0' && c <= '7'; };
      if (octal(field[i + 1]) && octal(field[i + 2]) && octal(field[i + 3])) {
        // For "\040" this is 0 * 64 + 4 * 8 + 0 = 32, a space. The index then moves by three here
        // and by one in the loop.
        out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                 (field[i + 3] - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

std::optional<std::string> non_empty_text(const char* value, std::size_t len) {
  if (!value || len == 0) return std::nullopt;
  // The reported length may count a terminating null. Left in, it would make the text differ from
  // the same identity stored without it.
  std::string text(value, len);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

std::string format_volume_serial(std::uint32_t serial) {
  // Eight hex digits and the terminator; leading zeros are kept, so 0x1A2B becomes "00001A2B".
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(serial));
  return buf;
}

std::optional<std::string> windows_volume_root(std::string_view path) {
  const std::string_view drive = drive_part(path);
  if (drive.empty()) return std::nullopt;
  std::string root(drive);
  // The Windows volume calls expect a root with its trailing separator, so "C:\photos" is reduced
  // to "C:" and returned as "C:\".
  if (!is_sep(root.back())) root += '\\';
  return root;
}

std::vector<std::string> roots_from_drive_mask(std::uint32_t mask) {
  std::vector<std::string> roots;
  for (int bit = 0; bit < 26; ++bit) {
    // Bit 0 stands for A, so a mask of 12 (bits 2 and 3) gives "C:\" and "D:\".
    if (mask & (1u << bit)) roots.push_back(std::string(1, static_cast<char>('A' + bit)) + ":\\");
  }
  return roots;
}

std::vector<MountEntry> parse_mountinfo(std::string_view mountinfo) {
  std::vector<MountEntry> mounts;
  std::istringstream lines{std::string(mountinfo)};
  std::string line;
  while (std::getline(lines, line)) {
    // "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw": mount id, parent id,
    // major:minor, root, mount point, options, optional fields up to "-", then the file system
    // type and the source.
    std::istringstream fields(line);
    std::string id, parent, device, root, mount_point;
    if (!(fields >> id >> parent >> device >> root >> mount_point)) continue;
    const auto colon = device.find(':');
    if (colon == std::string::npos) continue;
    MountEntry entry;
    try {
      // The conversion stops at the first character that is not a digit, so the count must cover
      // the whole part: "98x:0" is dropped although 98 was read. An empty or too large number
      // throws a kind of logic_error and drops the line as well.
      std::size_t used = 0;
      entry.major = static_cast<unsigned>(std::stoul(device.substr(0, colon), &used));
      if (used != colon) continue;
      entry.minor = static_cast<unsigned>(std::stoul(device.substr(colon + 1), &used));
      if (used != device.size() - colon - 1) continue;
    } catch (const std::logic_error&) {
      continue;  // not a device number: not a mount line
    }
    std::string field;
    // The number of optional fields varies, so they are skipped up to the lone "-". A line that
    // ends before it fails the next check and is left out.
    while (fields >> field && field != "-") {
    }
    if (field != "-" || !(fields >> entry.fstype >> entry.source)) continue;
    // Decoding waits until the line has been split at blanks; done earlier, a space in a mount
    // point would break it into two fields.
    entry.root = unescape_mount_field(root);
    entry.mount_point = unescape_mount_field(mount_point);
    entry.source = unescape_mount_field(entry.source);
    mounts.push_back(std::move(entry));
  }
  return mounts;
}

std::vector<std::string> volume_roots_in(const std::vector<MountEntry>& mounts) {
  static const std::set<std::string, std::less<>> kPseudo = {
      "autofs",  "binfmt_misc", "bpf",   "cgroup",   "cgroup2",    "configfs", "debugfs",
      "devpts",  "devtmpfs",    "efivarfs", "fusectl", "hugetlbfs", "mqueue",   "nsfs",
      "overlay", "proc",        "pstore", "ramfs",   "rpc_pipefs", "securityfs", "selinuxfs",
      "squashfs", "sysfs",      "tmpfs",  "tracefs"};
  std::vector<std::string> roots;
  std::set<std::pair<unsigned, unsigned>> devices;
  for (const MountEntry& m : mounts) {
    // Both tests are needed: a squashfs image can be mounted from a loop device under /dev, while
    // a network share has an ordinary type but no device path as its source.
    if (kPseudo.contains(m.fstype) || !m.source.starts_with("/dev/")) continue;
    // A bind mount shows a folder of a file system, or the same file system a second time.
    if (m.root != "/") continue;
    // The first whole mount of a device in table order gives its root. Folder mounts were passed
    // over before this, so they cannot use up the device's turn.
    if (!devices.insert({m.major, m.minor}).second) continue;
    roots.push_back(m.mount_point);
  }
  return roots;
}

namespace {

// Whether `folder` is `path` or a folder above it, by whole components.
bool is_at_or_above(std::string_view folder, std::string_view path) {
  // "/" already ends in the separator, so the component test below would look at the "h" of
  // "/home" and wrongly refuse it.
  if (folder == "/") return path.starts_with('/');
  if (!path.starts_with(folder)) return false;
  // The character after the prefix must be a separator: "/mnt/a" is above "/mnt/a/b" but not above
  // "/mnt/ab".
  return path.size() == folder.size() || path[folder.size()] == '/';
}

std::string trim_slashes(std::string text) {
  while (!text.empty() && text.front() == '/') text.erase(text.begin());
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

bool path_exists(std::string_view path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::exists(std::filesystem::path(std::string(path)), ec);
}

}  // namespace

// The result points into `mounts`, so it must not outlive that vector or a change to it.
const MountEntry* mount_holding(const std::vector<MountEntry>& mounts, std::string_view path) {
  const MountEntry* best = nullptr;
  for (const MountEntry& m : mounts) {
    if (!is_at_or_above(m.mount_point, path)) continue;
    // The longest mount point is the nearest one. On equal length the later entry wins, because a
    // later mount at the same point covers the earlier one.
    if (!best || m.mount_point.size() >= best->mount_point.size()) best = &m;
  }
  return best;
}

std::optional<std::string> path_inside_volume(const std::vector<MountEntry>& mounts,
                                              std::string_view path) {
  const MountEntry* m = mount_holding(mounts, path);
  if (!m) return std::nullopt;
  // The mount point is a prefix of the path here, so the cut stays in range. "/mnt/usb/photos/" on
  // "/mnt/usb" leaves "photos".
  const std::string below = trim_slashes(std::string(path.substr(m->mount_point.size())));
  const std::string root = trim_slashes(m->root);
  if (root.empty()) return below;
  // A mount showing the folder "/data" of a volume puts that folder in front, so "photos" becomes
  // "data/photos", the same place as when the whole volume is mounted.
  return below.empty() ? root : root + "/" + below;
}

std::vector<MountEntry> current_mounts() {
#ifdef __linux__
  try {
    std::ifstream in("/proc/self/mountinfo");
    if (!in) return {};
    std::stringstream text;
    text << in.rdbuf();
    return parse_mountinfo(text.str());
  } catch (...) {
    util::log_swallowed_failure(log(), "mount listing", "no mounts", logging::Level::DEBUG);
  }
#endif
  return {};
}

std::optional<std::string> volume_root_of(std::string_view path) {
#ifdef _WIN32
  return windows_volume_root(path);
#elif defined(__linux__)
  // The mount at "/" is above any absolute path, so without this check a path on an unplugged disk
  // would be given the system's root volume.
  if (!path_exists(path)) return std::nullopt;
  const std::vector<MountEntry> mounts = current_mounts();
  if (const MountEntry* m = mount_holding(mounts, path)) return m->mount_point;
  return std::nullopt;
#else
  (void)path;
  return std::nullopt;
#endif
}

std::optional<std::string> path_in_volume(std::string_view path) {
#ifdef __linux__
  if (!path_exists(path)) return std::nullopt;
  // The path is compared with the mount points as text; links in it are not resolved.
  return path_inside_volume(current_mounts(), path);
#else
  (void)path;
  return std::nullopt;
#endif
}

VolumeIdentity probe_identity(std::string_view path) {
  VolumeIdentity identity;
#ifdef _WIN32
  try {
    const auto root = volume_root_of(path);
    if (!root) return identity;
    const std::wstring wroot = widen(*root);
    wchar_t guid[64] = {};
    // The two system calls stand apart: a network share has no volume name of this kind but can
    // still yield a label and a serial number.
    if (GetVolumeNameForVolumeMountPointW(wroot.c_str(), guid, 64) && guid[0] != L'\0') {
      identity.volume_uuid = narrow(guid);
    }
    wchar_t label[256] = {};
    DWORD serial = 0;
    if (GetVolumeInformationW(wroot.c_str(), label, 256, &serial, nullptr, nullptr, nullptr, 0)) {
      std::string name = narrow(label);
      if (!name.empty()) identity.volume_name = std::move(name);
      identity.serial_number = format_volume_serial(static_cast<std::uint32_t>(serial));
    }
  } catch (...) {
    // A probe never invents a value: whatever was not read stays absent.
    util::log_swallowed_failure(log(), "volume identity probe", "unread values stay absent",
                                logging::Level::DEBUG);
  }
#elif defined(__linux__)
  try {
    struct stat st {};
    const std::string p(path);
    if (p.empty() || ::stat(p.c_str(), &st) != 0) return identity;
    std::optional<std::string> source;
    for (const MountEntry& m : current_mounts()) {
      // stat follows links, so the device number belongs to the folder really reached. Any entry
      // with that number is the same file system, so the first is enough.
      if (m.major == major(st.st_dev) && m.minor == minor(st.st_dev)) {
        source = m.source;
        break;
      }
    }
    // Only a block device carries a file system identity; tmpfs, overlays and network shares
    // have none to read.
    if (source && source->starts_with("/dev/")) identity = probe_device_identity(*source);
  } catch (...) {
    util::log_swallowed_failure(log(), "volume identity probe", "unread values stay absent",
                                logging::Level::DEBUG);
  }
#else
  (void)path;
#endif
  return identity;
}

std::optional<std::string> mount_source_of(std::string_view mountinfo, unsigned major_number,
                                           unsigned minor_number) {
  for (const MountEntry& m : parse_mountinfo(mountinfo)) {
    if (m.major == major_number && m.minor == minor_number) return m.source;
  }
  return std::nullopt;
}

VolumeIdentity probe_device_identity(const std::string& device) {
  VolumeIdentity identity;
#ifdef __linux__
  try {
    if (blkid_probe pr = blkid_new_probe_from_filename(device.c_str())) {
      blkid_probe_enable_superblocks(pr, 1);
      blkid_probe_set_superblocks_flags(pr, BLKID_SUBLKS_LABEL | BLKID_SUBLKS_UUID);
      // Zero means that a signature was found. An empty, ambiguous or unreadable device gives
      // another value and leaves the fields for the links below.
      if (blkid_do_safeprobe(pr) == 0) {
        // The looked-up pointers belong to the probe, so their text is copied before the probe is
        // freed.
        const char* value = nullptr;
        std::size_t len = 0;
        if (blkid_probe_lookup_value(pr, "UUID", &value, &len) == 0) {
          identity.volume_uuid = non_empty_text(value, len);
        }
        if (blkid_probe_lookup_value(pr, "LABEL", &value, &len) == 0) {
          identity.volume_name = non_empty_text(value, len);
        }
      }
      blkid_free_probe(pr);
    }
    // A label alone does not end the search, since drives are matched by the UUID.
    if (identity.volume_uuid) return identity;
    // Without read access to the device (not root), the links udev keeps name it.
    namespace fs = std::filesystem;
    std::error_code ec;
    // The device may itself be a link, so both sides are resolved before they are compared.
    const fs::path target = fs::canonical(device, ec);
    if (ec) return identity;
    auto link_name = [&](const char* dir) -> std::optional<std::string> {
      std::error_code dir_ec;
      // The error code forms keep a missing directory from throwing; the loop then ends at once
      // and gives nothing.
      for (fs::directory_iterator it(dir, dir_ec), end; !dir_ec && it != end;
           it.increment(dir_ec)) {
        std::error_code link_ec;
        if (fs::canonical(it->path(), link_ec) == target && !link_ec) {
          return it->path().filename().string();
        }
      }
      return std::nullopt;
    };
    identity.volume_uuid = link_name("/dev/disk/by-uuid");
    // A label read from the device itself is kept over the name of a link.
    if (!identity.volume_name) identity.volume_name = link_name("/dev/disk/by-label");
  } catch (...) {
    util::log_swallowed_failure(log(), "file system identity probe", device,
                                "unread values stay absent", logging::Level::DEBUG);
  }
#else
  (void)device;
#endif
  return identity;
}

std::vector<std::string> enumerate_roots() {
#ifdef _WIN32
  try {
    // A failed call returns a zero mask, which gives an empty list.
    return roots_from_drive_mask(static_cast<std::uint32_t>(GetLogicalDrives()));
  } catch (...) {
    util::log_swallowed_failure(log(), "drive root listing", "no roots");
    return {};
  }
#elif defined(__linux__)
  // An unreadable mount table already degrades to no mounts, with its own log line.
  return volume_roots_in(current_mounts());
#else
  return {};
#endif
}

db::DriveIdentity identity_for_new_drive(std::string_view mount_path, const IdentityProbe& probe) {
  db::DriveIdentity out;
  try {
    const VolumeIdentity identity = probe ? probe(mount_path) : probe_identity(mount_path);
    // The volume name is not carried into the new row's identity. On Linux the serial number stays
    // absent, as the probe there does not set it.
    out.volume_uuid = identity.volume_uuid;
    out.serial_number = identity.serial_number;
  } catch (...) {
    // A failed probe: the drive row is created without identity.
    util::log_swallowed_failure(log(), "volume identity probe", mount_path,
                                "the drive is recorded without identity", logging::Level::WARNING);
  }
  return out;
}

}  // namespace lumatrove::repository
