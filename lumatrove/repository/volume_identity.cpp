// Volume identity: pure formatting and root rules, with the Windows calls behind a platform switch.
#include "lumatrove/repository/volume_identity.h"

#include <cstdio>

#include "lumatrove/util/log_failure.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace lumatrove::repository {

namespace {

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
  if (p.size() >= 2 && is_sep(p[0]) && is_sep(p[1]) && (p.size() == 2 || !is_sep(p[2]))) {
    // UNC: two separators, a server, a separator, a share.
    std::size_t server_end = 2;
    while (server_end < p.size() && !is_sep(p[server_end])) ++server_end;
    if (server_end == 2 || server_end >= p.size()) return {};
    std::size_t share_end = server_end + 1;
    while (share_end < p.size() && !is_sep(p[share_end])) ++share_end;
    if (share_end == server_end + 1) return {};
    return p.substr(0, share_end);
  }
  return {};
}

#ifdef _WIN32
std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(const wchar_t* w) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string s(static_cast<std::size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}
#endif

}  // namespace

std::string format_volume_serial(std::uint32_t serial) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(serial));
  return buf;
}

std::optional<std::string> windows_volume_root(std::string_view path) {
  const std::string_view drive = drive_part(path);
  if (drive.empty()) return std::nullopt;
  std::string root(drive);
  if (!is_sep(root.back())) root += '\\';
  return root;
}

std::vector<std::string> roots_from_drive_mask(std::uint32_t mask) {
  std::vector<std::string> roots;
  for (int bit = 0; bit < 26; ++bit) {
    if (mask & (1u << bit)) roots.push_back(std::string(1, static_cast<char>('A' + bit)) + ":\\");
  }
  return roots;
}

std::optional<std::string> volume_root_of(std::string_view path) {
#ifdef _WIN32
  return windows_volume_root(path);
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
#else
  (void)path;
#endif
  return identity;
}

std::vector<std::string> enumerate_roots() {
#ifdef _WIN32
  try {
    return roots_from_drive_mask(static_cast<std::uint32_t>(GetLogicalDrives()));
  } catch (...) {
    util::log_swallowed_failure(log(), "drive root listing", "no roots");
    return {};
  }
#else
  return {};
#endif
}

db::DriveIdentity identity_for_new_drive(std::string_view mount_path, const IdentityProbe& probe) {
  db::DriveIdentity out;
  try {
    const VolumeIdentity identity = probe ? probe(mount_path) : probe_identity(mount_path);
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
