// Drives found again on their volume at another mount path, and drives held twice for one volume.
#include "lumatrove/repository/same_volume.h"

#include <filesystem>
#include <system_error>

#include "lumatrove/db/repository_queries.h"
#include "lumatrove/util/logging_setup.h"

namespace lumatrove::repository {

// Finds catalogued drives again by volume identity plus the folder's place inside the volume, so
// that a changed mount path does not turn a known drive into a new one. Before a scan, candidates
// come from the recorded places and, for rows without a place, from files found on disk. Those
// still present at their own path are dropped, and a single one left is moved, confirmed and
// marked connected, in that order. The second function pairs up drives by the same two facts and
// writes nothing.
std::optional<ScanRootRelocation> relocate_drive_to_scan_root(db::Connection& conn,
                                                              const std::string& root,
                                                              const RootProbes& probes) {
  // Going on with a recorded root could bring a second drive to the same path.
  if (db::drive_recorded_at(conn, root)) return std::nullopt;
  const VolumeIdentity identity = probes.identity ? probes.identity(root) : probe_identity(root);
  if (!identity.volume_uuid) return std::nullopt;
  const std::optional<std::string> place =
      probes.volume_place ? probes.volume_place(root) : path_in_volume(root);
  if (!place) return std::nullopt;

  std::vector<db::DrivePlace> matches =
      db::drives_at_volume_place(conn, *identity.volume_uuid, *place);
  // A drive catalogued before places were recorded is at the same place when its files are
  // there below the root.
  for (db::DrivePlace& drive : db::drives_with_volume_uuid(conn)) {
    // Rows with a recorded place are skipped, so a drive matched above by its place is not added
    // twice and then taken for an ambiguous pair.
    if (drive.volume_uuid != identity.volume_uuid || drive.path_in_volume) continue;
    const std::string old_path = drive.mount_path.value_or("");
    if (old_path.empty()) continue;
    if (drive_files_below(conn, drive.id, old_path, root)) matches.push_back(std::move(drive));
  }

  std::vector<ScanRootRelocation> absent;
  for (const db::DrivePlace& drive : matches) {
    const std::int64_t id = drive.id;
    const std::string old_path = drive.mount_path.value_or("");
    // Starting from missing means that a check that throws leaves the drive open to the move.
    RootCheck check = RootCheck::missing;
    try {
      check = check_drive_root(conn, id, old_path, probes);
    } catch (const std::exception& e) {
      // A path that cannot be checked does not hold the volume that is here.
      logging::get_logger().info("scan: repository " + std::to_string(id) + " path " + old_path +
                                 " could not be checked (" + e.what() + ")");
    }
    if (check == RootCheck::ok) {
      // The same volume is present at both paths (a copy of a disk image, a bind mount): they
      // are kept apart.
      logging::get_logger().info("scan: repository " + std::to_string(id) + " is present at " +
                                 old_path + " on the same volume as " + root +
                                 " — keeping them apart");
      continue;
    }
    absent.push_back(ScanRootRelocation{id, old_path, root});
  }
  if (absent.empty()) return std::nullopt;
  if (absent.size() > 1) {
    std::string joined;
    for (const auto& a : absent) joined += (joined.empty() ? "" : ", ") + std::to_string(a.drive_id);
    logging::get_logger().info("scan: " + std::to_string(absent.size()) + " repositories (" +
                               joined + ") match the volume and folder of " + root +
                               " — ambiguous, making a new one rather than guessing");
    return std::nullopt;
  }
  const ScanRootRelocation& moved = absent.front();
  // The move comes first: if it throws, neither the confirmation nor the connected flag is written
  // for the new root.
  const std::int64_t rebased = db::relocate_drive(conn, moved.drive_id, root);
  logging::get_logger().info("scan: repository " + std::to_string(moved.drive_id) +
                             " relocated " + moved.from + " -> " + root +
                             " (volume identity match; " + std::to_string(rebased) +
                             " file paths re-based)");
  confirm_drive_place(conn, moved.drive_id, root, probes);
  db::update_repository_presence(conn, moved.drive_id, true);
  return moved;
}

std::map<std::int64_t, std::vector<std::int64_t>> drives_on_the_same_volume(
    db::Connection& conn, const VolumePlaceProbe& volume_place) {
  struct Drive {
    std::int64_t id;
    std::string uuid;
    std::optional<std::string> place;
  };
  std::vector<Drive> drives;
  for (const db::DrivePlace& drive : db::drives_with_volume_uuid(conn)) {
    Drive d{drive.id, drive.volume_uuid.value_or(""), drive.path_in_volume};
    if (!d.place) {
      if (const auto& path = drive.mount_path) {
        std::error_code ec;
        // With the error code, a path that cannot be examined counts as no folder instead of
        // throwing, and the place stays unknown.
        if (std::filesystem::is_directory(*path, ec)) {
          d.place = volume_place ? volume_place(*path) : path_in_volume(*path);
        }
      }
    }
    drives.push_back(std::move(d));
  }
  std::map<std::int64_t, std::vector<std::int64_t>> shared;
  for (const Drive& a : drives) {
    for (const Drive& b : drives) {
      if (a.id == b.id || a.uuid != b.uuid) continue;
      // Only two known places that differ keep a pair apart. Unknown places make the relation
      // one-sided: with places "a", unknown and "b", the first and last drives each list the
      // middle one, which lists both.
      if (a.place && b.place && *a.place != *b.place) continue;
      // The entry is created on the first match, so a drive that shares its volume with no other
      // has no key in the result.
      shared[a.id].push_back(b.id);
    }
  }
  return shared;
}

}  // namespace lumatrove::repository
