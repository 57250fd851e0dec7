// One volume, more than one mount path: a scan root that is an offline drive's folder on a volume
// now mounted elsewhere, and the drives a catalog holds twice for one volume.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lumatrove/db/connection.h"
#include "lumatrove/repository/presence.h"

namespace lumatrove::repository {

// A drive moved to the root a scan was asked for.
struct ScanRootRelocation {
  std::int64_t drive_id = 0;
  std::string from;  // its mount path before
  std::string to;    // the scan root
};

// Before a scan of `root` (a resolved scan root) at which no drive is recorded: the one drive
// recorded on the same volume (by volume identity) with its folder at the same place inside that
// volume (for a drive catalogued before places were recorded: some of its files are below `root`
// at their relative paths), and not present at its own path now, is moved to `root` together with its file paths,
// recorded connected and confirmed there. Nothing when `root`'s volume has no identity, when no
// drive matches, when the matching drive is still present at its own path (two copies of one
// disk image, a bind mount: they stay apart), or when several match (logged, as ambiguous).
// Throws what the catalog throws; a failed move changes nothing.
std::optional<ScanRootRelocation> relocate_drive_to_scan_root(db::Connection& conn,
                                                              const std::string& root,
                                                              const RootProbes& probes = {});

// For each drive recorded on the same volume as other drives with its folder at the same place
// inside it, those other drives' ids in ascending order. A place not recorded is read for a path
// that exists (`volume_place`, the real mounts when empty); one still unknown matches any place on
// its volume. Read only.
std::map<std::int64_t, std::vector<std::int64_t>> drives_on_the_same_volume(
    db::Connection& conn, const VolumePlaceProbe& volume_place = {});

}  // namespace lumatrove::repository
