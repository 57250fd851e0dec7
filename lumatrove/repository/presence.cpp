// Drive presence detection and relocation.
#include "lumatrove/repository/presence.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include "lumatrove/system/constants.h"
#include "lumatrove/db/pipeline_queries.h"
#include "lumatrove/db/repository_queries.h"
#include "lumatrove/util/errors.h"
#include "lumatrove/util/logging_setup.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/time.h"

namespace lumatrove::repository {

namespace fs = std::filesystem;

namespace {

// Decides whether each catalogued drive is present at its recorded path and, if its volume turned
// up elsewhere, moves the record there. PresenceDetector::probe reads the stored identity, and
// check_root compares it with what the probes find at the path. A present drive goes to
// record_online; an absent one with a known identity goes to try_relocate, which searches the
// present volume roots. confirm_drive_place saves device, inode and path inside the volume, and
// later checks and relocations read these back. The probes are replaceable callables, and defaults
// fill those left empty.
bool non_empty(const std::optional<std::string>& value) {
  return value && !value->empty();
}

// Strips all trailing characters found in the set, so "/" becomes empty. Callers that join paths
// must add the separator themselves.
std::string trim_trailing(std::string_view text, std::string_view chars) {
  while (!text.empty() && chars.find(text.back()) != std::string_view::npos) text.remove_suffix(1);
  return std::string(text);
}

// "/mnt/disk/" gives "disk"; a path of separators alone has no name and gives nothing.
std::optional<std::string> last_component(std::string_view path, std::string_view separators) {
  const std::string trimmed = trim_trailing(path, separators);
  const auto cut = trimmed.find_last_of(separators);
  std::string name = cut == std::string::npos ? trimmed : trimmed.substr(cut + 1);
  if (name.empty()) return std::nullopt;
  return name;
}

void log_info(const std::string& line) {
  logging::get_logger().info(line);
}

}  // namespace

namespace detail {
// Kept in a named namespace because a member function of PresenceDetector takes it as a parameter.
struct StoredDrive {
  bool exists = false;
  std::optional<std::string> volume_uuid;
  std::optional<std::string> serial_number;
  std::optional<std::string> volume_name;
  bool has_live_files = false;
  std::optional<FolderPlace> place;             // where the folder was last confirmed
  std::optional<std::string> path_in_volume;  // where it lies inside its volume
};
}  // namespace detail

namespace {

using Stored = detail::StoredDrive;

Stored read_stored(db::Connection& conn, std::int64_t id) {
  Stored s;
  auto record = db::read_drive_record(conn, id);
  // An unknown id gives a record with exists false and no identity or files, so check_root accepts
  // any folder that is there.
  if (!record) return s;
  s.exists = true;
  s.volume_uuid = std::move(record->volume_uuid);
  s.serial_number = std::move(record->serial_number);
  s.volume_name = std::move(record->volume_name);
  s.has_live_files = record->has_live_files;
  // The two numbers identify a folder only together, so a half-filled pair counts as no place.
  if (record->root_device && record->root_inode) {
    s.place = FolderPlace{*record->root_device, *record->root_inode};
  }
  s.path_in_volume = std::move(record->path_in_volume);
  return s;
}

// Replaces only the empty callables, so a caller can override one probe and keep the real ones for
// the rest.
RootProbes with_defaults(RootProbes probes) {
  if (!probes.identity) probes.identity = probe_identity;
  if (!probes.directory) probes.directory = probe_directory;
  if (!probes.place) probes.place = probe_place;
  if (!probes.volume_place) probes.volume_place = path_in_volume;
  return probes;
}

// Whether the recorded root is this drive now. Throws what the directory probe throws.
RootCheck check_root(std::int64_t id, const std::string& mount_path, const Stored& stored,
                     const RootProbes& probes) {
  if (mount_path.empty()) return RootCheck::missing;
  const DirectoryState state = probes.directory(mount_path);
  if (state == DirectoryState::missing) return RootCheck::missing;
  const bool empty = state == DirectoryState::empty;
  // An empty mount point is what an unmounted disk leaves behind; it is not the drive.
  const auto not_the_drive = [&](RootCheck otherwise) {
    // An empty folder where files were catalogued overrides the caller's verdict, a foreign volume
    // included. Without catalogued files the verdict stands.
    if (empty && stored.has_live_files) {
      log_info("presence: repository " + std::to_string(id) + " path " + mount_path +
               " is empty but files were catalogued there — treating as not mounted");
      return RootCheck::empty_mount;
    }
    return otherwise;
  };
  if (stored.volume_uuid || stored.serial_number) {
    const VolumeIdentity found = probes.identity(mount_path);
    // When both GUIDs are known they alone decide, and serial numbers are not looked at.
    if (stored.volume_uuid && found.volume_uuid) {
      if (*found.volume_uuid != *stored.volume_uuid) {
        log_info("presence: repository " + std::to_string(id) + " path " + mount_path +
                 " is held by a different volume (stored " + *stored.volume_uuid + ", found " +
                 *found.volume_uuid + ") — treating as offline");
        return not_the_drive(RootCheck::foreign_volume);
      }
      // Its own volume at its own path: the folder as it is now, emptied or renamed.
      return RootCheck::ok;
    }
    // Without two GUIDs to compare, two different serial numbers still prove another volume.
    if (non_empty(stored.serial_number) && non_empty(found.serial_number) &&
        *stored.serial_number != *found.serial_number) {
      log_info("presence: repository " + std::to_string(id) + " path " + mount_path +
               " is held by a different volume (stored serial " + *stored.serial_number +
               ", found " + *found.serial_number + ") — treating as offline");
      return not_the_drive(RootCheck::foreign_volume);
    }
  }
  // Reached when the identity is absent or cannot be compared, and also when serial numbers are
  // equal, which proves nothing. With no files catalogued there is nothing to contradict the
  // folder, so its existence is enough.
  if (!stored.has_live_files) return RootCheck::ok;
  // No identity to compare: the very folder last confirmed is the drive, whatever it holds. At
  // a mount point the numbers do not tell one disk from the next, so only content can.
  if (stored.place) {
    const std::optional<FolderPlace> found = probes.place(mount_path);
    if (found && !found->mount_root && found->device == stored.place->device &&
        found->inode == stored.place->inode) {
      return RootCheck::ok;
    }
  }
  // Files are known to be catalogued by now, so an empty folder comes out as empty_mount and only
  // one with entries as unverified.
  return not_the_drive(RootCheck::unverified);
}

}  // namespace

DirectoryState probe_directory(const std::string& path) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  // Only "not there" may count as missing. Other errors, such as a denied permission, are thrown
  // so that they do not pass for an absent drive.
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
    throw fs::filesystem_error("cannot check folder", path, ec);
  }
  if (ec || !fs::is_directory(st)) return DirectoryState::missing;
  fs::directory_iterator it(path, ec);
  if (ec) throw fs::filesystem_error("cannot list folder", path, ec);
  // Reads no further than the first entry. The iterator skips "." and "..", but a hidden file
  // counts as an entry.
  return it == fs::directory_iterator() ? DirectoryState::empty : DirectoryState::has_entries;
}

std::optional<FolderPlace> probe_place(const std::string& path) {
#ifdef _WIN32
  // No inode numbers to compare: the volume identity is what tells drives apart there.
  (void)path;
  return std::nullopt;
#else
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  struct stat parent {};
  const std::string above = path + "/..";
  // A folder is a mount root when its parent lies on another device, or when it is its own parent,
  // as "/" is. A parent that cannot be read also counts, so that check_root does not trust the
  // inode match in doubt.
  const bool mount_root = ::stat(above.c_str(), &parent) != 0 || parent.st_dev != st.st_dev ||
                          parent.st_ino == st.st_ino;
  return FolderPlace{static_cast<std::int64_t>(st.st_dev), static_cast<std::int64_t>(st.st_ino),
                     mount_root};
#endif
}

std::optional<std::string> probe_volume_label(const std::string& path) {
  // Only Windows answers with a label; this build has no such call.
  (void)path;
  return std::nullopt;
}

VolumeNaming host_volume_naming() {
#if defined(_WIN32)
  return VolumeNaming::windows;
#elif defined(__APPLE__)
  return VolumeNaming::macos;
#else
  return VolumeNaming::linux_like;
#endif
}

// A failing label probe costs only the name: the exception is logged and the answer is empty, so
// presence itself is not affected.
std::optional<std::string> volume_name_of(std::string_view path, VolumeNaming naming,
                                          const VolumeLabelProbe& label_probe) {
  try {
    if (path.empty()) return std::nullopt;
    switch (naming) {
      case VolumeNaming::macos: {
        const std::string trimmed = trim_trailing(path, "/");
        constexpr std::string_view kVolumes = "/Volumes/";
        // For "/Volumes/Photos/2020" the name is "Photos", the volume and not the folder. Paths
        // elsewhere fall back to their last component.
        if (trimmed.size() > kVolumes.size() &&
            trimmed.compare(0, kVolumes.size(), kVolumes) == 0) {
          const std::string rest = trimmed.substr(kVolumes.size());
          const std::string name = rest.substr(0, rest.find('/'));
          if (!name.empty()) return name;
        }
        return last_component(trimmed, "/");
      }
      case VolumeNaming::windows: {
        std::string root(path);
        // Windows volume queries expect a root that ends in a backslash.
        if (root.back() != '\\') root += '\\';
        const auto label = label_probe ? label_probe(root) : probe_volume_label(root);
        // An empty or overlong label is passed over in favour of the last path component.
        if (label && !label->empty() && label->size() <= 256) return label;
        return last_component(path, "\\/");
      }
      case VolumeNaming::linux_like:
        return last_component(path, "/");
    }
  } catch (const std::exception& e) {
    log_info(std::string("presence: volume name of ") + std::string(path) +
             " unknown: " + e.what());
  }
  return std::nullopt;
}

// What the directory probe throws reaches the caller here, whereas PresenceDetector::probe turns
// it into an absent result.
RootCheck check_drive_root(db::Connection& conn, std::int64_t drive_id,
                           const std::string& mount_path, const RootProbes& probes) {
  const Stored stored = read_stored(conn, drive_id);
  return check_root(drive_id, mount_path, stored, with_defaults(probes));
}

// Tests a sample of at most 50 catalogued files and stops at the first one found, so false means
// that none of the sample is there, not that the whole drive was searched.
bool drive_files_below(db::Connection& conn, std::int64_t drive_id, const std::string& old_path,
                       const std::string& root) {
  constexpr std::int64_t kSample = 50;
  for (const db::FilePath& file : db::live_file_paths_after(conn, drive_id, 0, kSample)) {
    const std::string& path = file.path;
    // The added slash keeps "/mnt/a" from matching "/mnt/ab/x".
    if (!path.starts_with(old_path + "/")) continue;
    std::error_code ec;
    // Swaps the old root for the new one: with old path "/mnt/a" and root "/media/b",
    // "/mnt/a/x.jpg" is looked for at "/media/b/x.jpg". A file that cannot be checked counts as
    // not found.
    if (fs::exists(root + path.substr(old_path.size()), ec)) return true;
  }
  return false;
}

void confirm_drive_place(db::Connection& conn, std::int64_t drive_id,
                         const std::string& mount_path, const RootProbes& probes) {
  const RootProbes p = with_defaults(probes);
  const std::optional<FolderPlace> place = p.place(mount_path);
  // A folder whose numbers cannot be read leaves the earlier record as it was.
  if (!place) return;
  db::record_drive_place(conn, drive_id, place->device, place->inode, p.volume_place(mount_path));
}

PresenceDetector::PresenceDetector(db::Connection& conn, IdentityProbe identity_probe,
                                   RootsEnumerator roots_enumerator, VolumeRootOf volume_root,
                                   PresenceOptions options)
    : conn_(conn),
      identity_probe_(identity_probe ? std::move(identity_probe) : IdentityProbe(probe_identity)),
      roots_enumerator_(roots_enumerator ? std::move(roots_enumerator)
                                         : RootsEnumerator(enumerate_roots)),
      volume_root_(volume_root ? std::move(volume_root) : VolumeRootOf(volume_root_of)),
      options_(std::move(options)) {
  if (!options_.directory_probe) options_.directory_probe = probe_directory;
  if (!options_.place_probe) options_.place_probe = probe_place;
  if (!options_.volume_place_probe) options_.volume_place_probe = path_in_volume;
  if (!options_.label_probe) options_.label_probe = probe_volume_label;
  // volume_name dereferences this without a check, so it must be set by the end of construction.
  if (!options_.naming) options_.naming = host_volume_naming();
}

std::vector<PresenceResult> PresenceDetector::run() {
  // Must come first: probe writes to the database only for drives it finds present, so absent ones
  // keep the state set here.
  db::mark_all_repositories_disconnected(conn_);
  std::vector<PresenceResult> results;
  for (const auto& row : db::list_repositories_with_status(conn_)) {
    const db::RepositoryRow& repository = row.repository;
    results.push_back(probe(repository.repository_id, repository.root_path.value_or(""),
                            repository.last_seen_at));
  }
  return results;
}

PresenceResult PresenceDetector::probe_single(std::int64_t repository_id) {
  const auto row = db::get_repository(conn_, repository_id);
  if (!row) throw LookupError("No repository with id=" + std::to_string(repository_id));
  // A repository without a root path is probed with an empty one, which check_root answers as
  // missing.
  return probe(repository_id, row->root_path.value_or(""), row->last_seen_at);
}

RootProbes PresenceDetector::probes() const {
  return RootProbes{identity_probe_, options_.directory_probe, options_.place_probe,
                    options_.volume_place_probe};
}

std::optional<std::string> PresenceDetector::volume_name(const std::string& path) const {
  return volume_name_of(path, *options_.naming, options_.label_probe);
}

PresenceResult PresenceDetector::probe(std::int64_t id, const std::string& mount_path,
                                       std::optional<std::int64_t> last_seen_at) {
  PresenceResult absent;
  absent.repository_id = id;
  absent.mount_path = mount_path;
  // Offline means the drive was seen at some time, missing that it never was.
  absent.status = last_seen_at ? RepositoryStatus::kOffline : RepositoryStatus::kMissing;
  absent.last_seen_at = last_seen_at;

  const Stored stored = read_stored(conn_, id);
  RootCheck check = RootCheck::missing;
  try {
    check = check_root(id, mount_path, stored, probes());
  } catch (const std::exception& e) {
    util::log_swallowed_failure(logging::get_logger(),
                                "presence: root check of repository " + std::to_string(id),
                                "reported as absent", logging::Level::INFO);
    // A failed check proves neither presence nor absence of the volume, so no relocation is tried
    // and the error goes out with the result.
    absent.error = e.what();
    return absent;
  }

  // A folder that holds entries is present even when only a scan can tell whether it is the
  // catalogued one; only a confirmed one is recorded as the drive's place.
  if (check == RootCheck::ok || check == RootCheck::unverified) {
    // A drive catalogued without any identity gets one as soon as its volume offers it, which is
    // what makes a later relocation possible.
    if (stored.exists && !stored.volume_uuid && !stored.serial_number) {
      const VolumeIdentity found = identity_probe_(mount_path);
      if (found.volume_uuid || found.serial_number) {
        db::update_drive_identity(conn_, id, found.volume_uuid, found.serial_number);
      }
    }
    // Recording an unverified folder would let it pass the device and inode test next time as if
    // it had been confirmed.
    if (check == RootCheck::ok && stored.exists) confirm_drive_place(conn_, id, mount_path, probes());
    return record_online(id, mount_path);
  }
  // Without a stored identity no volume could be matched, so the search is skipped.
  if (stored.volume_uuid || stored.serial_number) {
    if (auto moved = try_relocate(id, mount_path, stored)) return *moved;
  }
  return absent;
}

// Each doubtful step returns nothing, and probe then reports the drive as absent. The database is
// changed only after exactly one volume matched and the folder was found on it.
std::optional<PresenceResult> PresenceDetector::try_relocate(std::int64_t id,
                                                             const std::string& mount_path,
                                                             const detail::StoredDrive& stored) {
  // Where the folder lies inside its volume: as recorded when it was last confirmed, else below
  // the volume root of its old path (a drive letter keeps it in the path itself).
  // A mount point recorded before places were kept: its files tell where it is on the volume.
  const bool place_by_content = !stored.path_in_volume && mount_path.starts_with('/');
  // Needed only when the place inside the volume is neither recorded nor to be found by content;
  // the last two branches that compute rest read it in just that case.
  std::optional<std::string> old_root;
  if (!stored.path_in_volume && !place_by_content) {
    old_root = volume_root_(mount_path);
    if (!old_root) return std::nullopt;
  }

  std::vector<std::string> candidates;
  for (const auto& root : roots_enumerator_()) {
    const VolumeIdentity found = identity_probe_(root);
    if (stored.volume_uuid && found.volume_uuid) {
      if (*stored.volume_uuid == *found.volume_uuid) candidates.push_back(root);
      continue;
    }
    // Only a root without a GUID goes on to the serial number test. One that shows a GUID while
    // the drive has none stored is passed over.
    if (found.volume_uuid) continue;
    // Serial numbers are 32 bits and collide: the label must match too.
    if (non_empty(stored.serial_number) && stored.serial_number == found.serial_number &&
        non_empty(stored.volume_name) && stored.volume_name == found.volume_name) {
      candidates.push_back(root);
    }
  }
  if (candidates.empty()) return std::nullopt;
  // A cloned disk or a volume mounted twice can match twice, and the file paths would then be
  // re-based on an arbitrary one.
  if (candidates.size() > 1) {
    std::string joined;
    for (const auto& c : candidates) joined += (joined.empty() ? "" : ", ") + c;
    log_info("presence: repository " + std::to_string(id) + " volume identity matches " +
             std::to_string(candidates.size()) + " present roots (" + joined +
             ") — ambiguous, leaving it offline rather than guessing");
    return std::nullopt;
  }

  const std::string& new_root = candidates.front();
  std::string rest;
  if (place_by_content) {
    // The shortest tail of the old path under which the drive's files are found on the volume.
    std::optional<std::string> found;
    // For "/mnt/usb/photos" the tails tried are the empty one, "/photos", "/usb/photos" and
    // "/mnt/usb/photos", each placed below the new root until some catalogued file is found there.
    for (std::size_t cut = mount_path.size(); !found; cut = mount_path.rfind('/', cut - 1)) {
      const std::string tail = trim_trailing(mount_path.substr(cut), "/");
      const std::string candidate =
          tail.empty() ? new_root : trim_trailing(new_root, "/") + "/" + tail.substr(1);
      if (drive_files_below(conn_, id, mount_path, candidate)) found = tail;
      // Stops before cut - 1 would wrap around, which would start the search again from the last
      // slash.
      if (cut == 0) break;
    }
    if (!found) {
      log_info("presence: repository " + std::to_string(id) + " volume found at " + new_root +
               " but none of its files are there — leaving it offline");
      return std::nullopt;
    }
    // The tail begins with a slash, which is dropped because the separator is added below.
    rest = found->empty() ? std::string() : found->substr(1);
  } else if (stored.path_in_volume) {
    rest = *stored.path_in_volume;
  } else if (mount_path.compare(0, old_root->size(), *old_root) == 0) {
    // Old root "E:\" and path "E:\Photos" leave "Photos".
    rest = mount_path.substr(old_root->size());
  } else {
    // The old root may differ from the path in spelling, such as "E:\" against "e:\Photos". Then
    // its length is used instead: "E:" has 2 characters, plus 1 for the separator, which again
    // leaves "Photos".
    const std::size_t skip = trim_trailing(*old_root, "\\/").size() + 1;
    rest = skip < mount_path.size() ? mount_path.substr(skip) : std::string();
  }
  std::string new_path = new_root;
  // With nothing to append the root stays untouched, since "F:\" without its backslash would mean
  // the current folder of that drive.
  if (!rest.empty()) {
    // Mount points join with "/", drive letters with "\".
    const char separator = new_root.find('\\') == std::string::npos && new_root.starts_with('/')
                               ? '/'
                               : '\\';
    // "F:\" already ends in a separator and gives "F:\Photos"; "/media/x" needs one and gives
    // "/media/x/photos".
    if (new_path.empty() || (new_path.back() != '\\' && new_path.back() != '/')) {
      new_path += separator;
    }
    new_path = trim_trailing(new_path + rest, "\\/");
  }

  DirectoryState state = DirectoryState::missing;
  try {
    state = options_.directory_probe(new_path);
  } catch (const std::exception&) {
    util::log_swallowed_failure(logging::get_logger(), "presence: folder probe", new_path,
                                "counted as missing", logging::Level::DEBUG);
    state = DirectoryState::missing;
  }
  // An empty folder is accepted here, because the volume's identity has already matched.
  if (state == DirectoryState::missing) {
    log_info("presence: repository " + std::to_string(id) + " volume found at " + new_root +
             " but the repository folder " + new_path + " is not there — leaving it offline");
    return std::nullopt;
  }

  // The stored root and the file paths below it move together, and only then is the new folder
  // confirmed as the drive's place.
  const std::int64_t rebased = db::relocate_drive(conn_, id, new_path);
  log_info("presence: repository " + std::to_string(id) + " relocated " + mount_path + " -> " +
           new_path + " (volume identity match; " + std::to_string(rebased) +
           " file paths re-based)");
  confirm_drive_place(conn_, id, new_path, probes());
  return record_online(id, new_path);
}

PresenceResult PresenceDetector::record_online(std::int64_t id, const std::string& mount_path) {
  PresenceResult online;
  online.repository_id = id;
  online.mount_path = mount_path;
  online.volume_name = volume_name(mount_path);
  db::update_repository_presence(conn_, id, true, online.volume_name);
  online.status = RepositoryStatus::kOnline;
  // Taken from the clock after the update and not read back from the database.
  online.last_seen_at = util::epoch_seconds_now();
  return online;
}

}  // namespace lumatrove::repository
