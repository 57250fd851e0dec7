/*
 * Checks how a catalogued drive is judged online, offline or missing, and how it is followed to a
 * new path by the identity of its volume. The tests fill a fresh catalog with what was known of a
 * drive, then run a PresenceDetector or check_drive_root against real temporary folders or against
 * probes that answer from maps and fixed values. The detector's run() writes the status, and a
 * changed path, back to the catalog, while probe_single() only reports, so the assertions look at
 * both the result and the rows. A run that relocates a drive changes the starting point of the
 * next one, so a test with several stages puts the old path back in between.
 */
#include "lumatrove/repository/presence.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "lumatrove/db/repository_queries.h"
#include "lumatrove/util/errors.h"
#include "lumatrove/util/logging_setup.h"
#include "tests/support/catalog_fixture.h"

namespace lumatrove::repository {
namespace {

using testing::CatalogFixture;

// A made-up set of Windows volumes: folders that exist and the identity of each root.
struct FakeWindows {
  // Keyed by the exact path; a path that is not listed counts as missing.
  std::map<std::string, DirectoryState> folders;
  // Listing a root here also makes it a mounted volume, because roots() enumerates these keys.
  std::map<std::string, VolumeIdentity> identities;  // by root, "F:\"

  // The lambdas in this struct capture this and read the maps when they are called, so the struct
  // has to outlive the detector, and a change to a map takes effect at the next probe.
  PresenceOptions options() {
    PresenceOptions o;
    o.directory_probe = [this](const std::string& p) {
      const auto it = folders.find(p);
      return it == folders.end() ? DirectoryState::missing : it->second;
    };
    o.naming = VolumeNaming::linux_like;
    return o;
  }
  // A path is first reduced to its root, so "F:\Photos" is answered with the entry for "F:\". A
  // path without a root, or with an unlisted one, gets an identity with no field set.
  IdentityProbe identity() {
    return [this](std::string_view p) {
      const auto root = windows_volume_root(p);
      const auto it = root ? identities.find(*root) : identities.end();
      return it == identities.end() ? VolumeIdentity{} : it->second;
    };
  }
  RootsEnumerator roots() {
    return [this] {
      std::vector<std::string> out;
      for (const auto& [root, id] : identities) out.push_back(root);
      return out;
    };
  }
  PresenceDetector detector(db::Connection& conn) {
    return PresenceDetector(
        conn, identity(), roots(), [](std::string_view p) { return windows_volume_root(p); },
        options());
  }
};

TEST(Presence, PresentFolderIsOnlineAndNamed) {
  CatalogFixture fx;
  const auto root = fx.dir() / "Backup";
  std::filesystem::create_directories(root / "sub");
  const auto d = fx.add_drive(root.string());
  const auto gone = fx.add_drive((fx.dir() / "gone").string());
  const auto seen_before = fx.add_drive((fx.dir() / "was-here").string());
  // Being marked present once is what later separates OFFLINE from MISSING, the status of a drive
  // that was not seen before.
  db::update_repository_presence(fx.conn(), seen_before, true);
  // Read before the run, so that the comparison below shows that finding the drive absent leaves
  // the time of its last sighting alone.
  const auto stamp =
      fx.conn().scalar("SELECT last_seen_at FROM drives WHERE id = ?", {seen_before});

  PresenceDetector detector(fx.conn());
  const auto results = detector.run();
  ASSERT_EQ(results.size(), 3u);
  // Results are looked up by id, so the test does not depend on the order in which drives are
  // checked.
  std::map<std::int64_t, PresenceResult> by_id;
  for (const auto& r : results) by_id[r.repository_id] = r;
  EXPECT_EQ(by_id[d].status, "ONLINE");
  EXPECT_EQ(by_id[d].volume_name, "Backup");
  EXPECT_TRUE(by_id[d].last_seen_at.has_value());
  EXPECT_EQ(by_id[gone].status, "MISSING");
  EXPECT_EQ(by_id[seen_before].status, "OFFLINE");
  EXPECT_EQ(by_id[seen_before].last_seen_at, stamp.get<std::int64_t>());
  // The result alone would not show it: the run also has to store the status.
  EXPECT_EQ(db::repository_status(fx.conn(), d), "ONLINE");
  EXPECT_EQ(db::repository_status(fx.conn(), seen_before), "OFFLINE");
  EXPECT_EQ(fx.conn().scalar("SELECT volume_name FROM drives WHERE id = ?", {d}), "Backup");
  // An id without a drive is an error of the caller and is thrown, not reported as a status.
  EXPECT_THROW(detector.probe_single(999), LookupError);
}

TEST(Presence, EmptyMountPointOfACataloguedDriveIsNotOnline) {
  CatalogFixture fx;
  const auto mount = fx.dir() / "mnt";
  std::filesystem::create_directories(mount);
  const auto d = fx.add_drive(mount.string());
  db::update_repository_presence(fx.conn(), d, true);
  // The catalogued file is what makes the empty folder suspicious. The folder exists, so a check
  // for existence alone would call the drive online and make its files look deleted.
  fx.add_file({.drive_id = d, .path = (mount / "a.jpg").string()});

  PresenceDetector detector(fx.conn());
  EXPECT_EQ(detector.run().at(0).status, "OFFLINE");
  EXPECT_EQ(db::repository_status(fx.conn(), d), "OFFLINE");
  // The root check reads the same situation in the same way, and names the reason.
  EXPECT_EQ(check_drive_root(fx.conn(), d, mount.string()), RootCheck::empty_mount);

  // A new, empty root that never held files is simply present.
  const auto fresh_mount = fx.dir() / "fresh";
  std::filesystem::create_directories(fresh_mount);
  const auto fresh = fx.add_drive(fresh_mount.string());
  // The folder is just as empty as the other one, but no file is recorded for this drive, so
  // nothing speaks against it.
  EXPECT_EQ(detector.probe_single(fresh).status, "ONLINE");
  EXPECT_EQ(check_drive_root(fx.conn(), fresh, fresh_mount.string()), RootCheck::ok);
}

TEST(Presence, FailedCheckReportsTheErrorAndWritesNothing) {
  CatalogFixture fx;
  const auto d = fx.add_drive("/srv/share");
  db::update_repository_presence(fx.conn(), d, true);
  PresenceOptions o;
  // The exception stands for a path that could not be examined, which is different from one known
  // to be missing.
  o.directory_probe = [](const std::string&) -> DirectoryState {
    throw std::runtime_error("permission denied");
  };
  // The identity, root and volume-root functions are left empty, so the detector has only the
  // directory probe to go by.
  PresenceDetector detector(fx.conn(), {}, {}, {}, o);
  const auto r = detector.probe_single(d);
  // The exception does not escape: its text goes into the error field, and the earlier sighting
  // makes the status OFFLINE.
  EXPECT_EQ(r.status, "OFFLINE");
  EXPECT_EQ(r.error, "permission denied");
  EXPECT_EQ(db::repository_status(fx.conn(), d), "ONLINE");  // probe_single writes nothing
}

TEST(Presence, RelocatesAMovedDriveLetterByVolumeGuid) {
  CatalogFixture fx;
  const auto d = fx.add_drive("E:\\Photos");
  fx.add_file({.drive_id = d, .path = "E:\\Photos\\a.jpg"});
  db::update_drive_identity(fx.conn(), d, "\\\\?\\Volume{usb}\\", "0000AAAA");
  FakeWindows win;
  win.identities["F:\\"] = {"\\\\?\\Volume{usb}\\", "0000AAAA", "USB"};
  // This volume has the same serial and label as the wanted one and differs only in its GUID.
  // Matching by serial would find two candidates, so a single result proves that the GUID decides.
  win.identities["G:\\"] = {"\\\\?\\Volume{other}\\", "0000AAAA", "USB"};
  // The folder is listed only under the new letter. The recorded E: path is therefore missing, and
  // that starts the search.
  win.folders["F:\\Photos"] = DirectoryState::has_entries;

  const auto r = win.detector(fx.conn()).run().at(0);
  EXPECT_EQ(r.status, "ONLINE");
  EXPECT_EQ(r.mount_path, "F:\\Photos");
  // Moving the drive also rewrites the paths of its files, which would otherwise point at the old
  // letter.
  EXPECT_EQ(fx.conn().scalar("SELECT path FROM files"), "F:\\Photos\\a.jpg");
  EXPECT_EQ(db::repository_status(fx.conn(), d), "ONLINE");
}

TEST(Presence, ForeignVolumeAtTheRecordedPathIsNotAccessible) {
  CatalogFixture fx;
  const auto d = fx.add_drive("E:\\");
  db::update_drive_identity(fx.conn(), d, "\\\\?\\Volume{mine}\\");
  FakeWindows win;
  // The recorded path exists and holds entries, so only the identity can tell that another volume
  // has taken the letter.
  win.folders["E:\\"] = DirectoryState::has_entries;
  win.identities["E:\\"] = {"\\\\?\\Volume{stranger}\\", std::nullopt, std::nullopt};
  win.identities["H:\\"] = {"\\\\?\\Volume{mine}\\", std::nullopt, std::nullopt};
  win.folders["H:\\"] = DirectoryState::has_entries;
  const auto r = win.detector(fx.conn()).run().at(0);
  EXPECT_EQ(r.status, "ONLINE");
  EXPECT_EQ(r.mount_path, "H:\\");  // found elsewhere by its identity

  win.identities.erase("H:\\");
  db::relocate_drive(fx.conn(), d, "E:\\");
  EXPECT_EQ(win.detector(fx.conn()).run().at(0).status, "OFFLINE");
}

// The application log of a block, written to a file of the test's own.
class CapturedLog {
 public:
  // Logging is reset first so that the messages go to this test's file and not to one set up
  // earlier. The log has to be declared after the fixture: it is then destroyed first, while the
  // folder of its file still exists.
  explicit CapturedLog(const CatalogFixture& fx) {
    logging::reset_logging();
    file_ = logging::configure_logging(fx.dir() / "data", fx.dir() / "logs");
  }
  ~CapturedLog() { logging::reset_logging(); }
  // Reads the file from the start on each call, so the text holds everything logged up to that
  // moment.
  std::string text() const {
    std::ifstream in(file_.value());
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }

 private:
  std::optional<std::filesystem::path> file_;
};

TEST(Presence, SerialAndLabelMatchesMustBeUnambiguous) {
  CatalogFixture fx;
  CapturedLog log(fx);
  const auto d = fx.add_drive("E:\\Photos");
  // No GUID is stored, which leaves the serial together with the label as the only way to
  // recognise the volume.
  db::update_drive_identity(fx.conn(), d, std::nullopt, "1234ABCD");
  // The label is what gets compared with the serial's volume, and the old sighting makes an
  // unfound drive OFFLINE and not MISSING.
  fx.conn().execute("UPDATE drives SET volume_name = 'CARD', last_seen_at = 5 WHERE id = ?", {d});
  fx.conn().commit();
  FakeWindows win;
  win.identities["F:\\"] = {std::nullopt, "1234ABCD", "CARD"};
  win.identities["G:\\"] = {std::nullopt, "1234ABCD", "CARD"};
  win.folders["F:\\Photos"] = DirectoryState::has_entries;
  // Both candidates also hold the folder, so its presence cannot break the tie.
  win.folders["G:\\Photos"] = DirectoryState::has_entries;
  EXPECT_EQ(win.detector(fx.conn()).run().at(0).status, "OFFLINE");
  EXPECT_NE(log.text().find("presence: repository " + std::to_string(d) +
                            " volume identity matches 2 present roots (F:\\, G:\\) — ambiguous,"
                            " leaving it offline rather than guessing"),
            std::string::npos)
      << log.text();

  // With one of the two gone, the same serial and label now point to a single root and the drive
  // is moved there.
  win.identities.erase("G:\\");
  EXPECT_EQ(win.detector(fx.conn()).run().at(0).mount_path, "F:\\Photos");

  // Stored name is the folder name, not the label: no match.
  fx.conn().execute("UPDATE drives SET mount_path = 'E:\\Photos', volume_name = 'Photos'");
  fx.conn().commit();
  win.identities["F:\\"].volume_name = "CARD";
  // The serial still fits, but "CARD" is not the stored "Photos", and a serial without a matching
  // label is not enough to move a drive.
  EXPECT_EQ(win.detector(fx.conn()).run().at(0).status, "OFFLINE");
}

TEST(Presence, VolumeFoundWithoutTheFolderStaysOffline) {
  CatalogFixture fx;
  const auto d = fx.add_drive("E:\\Photos");
  db::update_drive_identity(fx.conn(), d, "\\\\?\\Volume{usb}\\");
  FakeWindows win;
  win.identities["F:\\"] = {"\\\\?\\Volume{usb}\\", std::nullopt, std::nullopt};
  // The volume is recognised at F:\, but no folder is listed there. The drive was not seen before,
  // so its status is MISSING.
  EXPECT_EQ(win.detector(fx.conn()).run().at(0).status, "MISSING");
  // The recorded path is kept, so a failed search does not send the drive to a place without its
  // folder.
  EXPECT_EQ(fx.conn().scalar("SELECT mount_path FROM drives"), "E:\\Photos");
}

// What the catalog knows of a drive's place, against what is at its path now.
TEST(Presence, RootCheckGoesByTheVolumeOrTheVeryFolderConfirmed) {
  const std::string uuid = "6a1f-disk";
  // The device and inode numbers of a folder identify it on a running system even when there is no
  // volume identity to compare.
  const FolderPlace confirmed{2049, 131};
  // The stored fields are what the catalog remembers, and the found ones with the state are what
  // the probes answer now. An unset optional means that nothing was recorded or could be read.
  struct Case {
    const char* name;
    std::optional<std::string> stored_uuid;
    std::optional<FolderPlace> stored_place;
    std::optional<std::string> found_uuid;
    FolderPlace found_place;
    DirectoryState state;
    RootCheck expected;
  };
  const FolderPlace elsewhere{2050, 2};
  // The rows show an order of evidence. A missing folder ends the check, even with a matching
  // identity. Two known identities come next: equal ones accept the folder even when empty,
  // different ones reject it even when the folder numbers agree. With an identity lacking on
  // either side the folder numbers decide, unless the folder is itself a mount point. What is left
  // is told apart by content: empty_mount when empty, unverified when it holds entries.
  const Case cases[] = {
      // Its own volume at its path: the folder as it is now, renamed or emptied.
      {"same volume", uuid, std::nullopt, uuid, elsewhere, DirectoryState::has_entries,
       RootCheck::ok},
      {"same volume emptied", uuid, std::nullopt, uuid, elsewhere, DirectoryState::empty,
       RootCheck::ok},
      {"other volume", uuid, confirmed, "other", confirmed, DirectoryState::has_entries,
       RootCheck::foreign_volume},
      // What an unmounted disk leaves: its mount point, on the volume below it.
      {"mount point left empty", uuid, std::nullopt, "system", elsewhere, DirectoryState::empty,
       RootCheck::empty_mount},
      // No identity to compare: the folder confirmed before, whatever it holds now.
      {"same folder", std::nullopt, confirmed, std::nullopt, confirmed,
       DirectoryState::has_entries, RootCheck::ok},
      {"same folder emptied", std::nullopt, confirmed, std::nullopt, confirmed,
       DirectoryState::empty, RootCheck::ok},
      // The root of a disk carries the numbers of the next disk mounted there too.
      {"same numbers at a mount point", std::nullopt, confirmed, std::nullopt,
       FolderPlace{2049, 131, true}, DirectoryState::has_entries, RootCheck::unverified},
      {"same numbers at an empty mount point", std::nullopt, confirmed, std::nullopt,
       FolderPlace{2049, 131, true}, DirectoryState::empty, RootCheck::empty_mount},
      {"another folder, empty", std::nullopt, confirmed, std::nullopt, elsewhere,
       DirectoryState::empty, RootCheck::empty_mount},
      {"another folder holding files", std::nullopt, confirmed, std::nullopt, elsewhere,
       DirectoryState::has_entries, RootCheck::unverified},
      {"nothing recorded, empty", std::nullopt, std::nullopt, std::nullopt, confirmed,
       DirectoryState::empty, RootCheck::empty_mount},
      {"nothing recorded, holding files", std::nullopt, std::nullopt, std::nullopt, confirmed,
       DirectoryState::has_entries, RootCheck::unverified},
      {"identity unreadable now", uuid, confirmed, std::nullopt, confirmed,
       DirectoryState::empty, RootCheck::ok},
      {"gone", uuid, confirmed, uuid, confirmed, DirectoryState::missing, RootCheck::missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new catalog for a row, because an identity or place stored for one would otherwise count
    // as evidence in the next.
    CatalogFixture fx;
    const auto d = fx.add_drive("/media/ann/DISK");
    // Without a catalogued file an empty root would pass as a new drive, and the empty_mount rows
    // would lose their meaning.
    fx.add_file({.drive_id = d, .path = "/media/ann/DISK/a.jpg"});
    if (c.stored_uuid) db::update_drive_identity(fx.conn(), d, c.stored_uuid);
    if (c.stored_place) {
      db::record_drive_place(fx.conn(), d, c.stored_place->device, c.stored_place->inode, "");
    }
    RootProbes probes;
    // Only the first field is filled, so neither a serial nor a label can influence the outcome.
    probes.identity = [&](std::string_view) { return VolumeIdentity{c.found_uuid, {}, {}}; };
    probes.directory = [&](const std::string&) { return c.state; };
    probes.place = [&](const std::string&) { return std::optional(c.found_place); };
    EXPECT_EQ(check_drive_root(fx.conn(), d, "/media/ann/DISK", probes), c.expected);
  }
}

// Linux mount points: a volume that comes back at another mount point, found by its identity, and
// its folder at the same place inside it.
TEST(Presence, RelocatesAVolumeMountedAtAnotherFolder) {
  CatalogFixture fx;
  CapturedLog log(fx);
  const auto d = fx.add_drive("/media/ann/DISK/Photos");
  fx.add_file({.drive_id = d, .path = "/media/ann/DISK/Photos/a.jpg"});
  db::update_drive_identity(fx.conn(), d, "6a1f-disk");
  // The last argument is the folder's place inside its volume. Joined to a new mount point such as
  // /media/ann/DISK1, it gives /media/ann/DISK1/Photos.
  db::record_drive_place(fx.conn(), d, 2049, 2, "Photos");
  db::update_repository_presence(fx.conn(), d, true);

  std::map<std::string, VolumeIdentity> roots = {{"/", {"system", {}, {}}},
                                                 {"/media/ann/DISK1", {"6a1f-disk", {}, {}}}};
  PresenceOptions o;
  // The recorded path under DISK is not among the two accepted ones, so the drive is absent there
  // and has to be searched for.
  o.directory_probe = [](const std::string& p) {
    return p == "/media/ann/DISK1/Photos" || p == "/media/ann/DISK2/Photos"
               ? DirectoryState::has_entries
               : DirectoryState::missing;
  };
  // The numbers differ from the stored 2049 and 2, so finding 77 in the catalog later proves that
  // the place was recorded anew.
  o.place_probe = [](const std::string&) { return std::optional(FolderPlace{2050, 77}); };
  o.volume_place_probe = [](std::string_view) { return std::optional<std::string>("Photos"); };
  o.naming = VolumeNaming::linux_like;
  // Builds a new detector for each run over the same catalog. The map of roots is captured by
  // reference, so mounting or unmounting a volume between runs is just a change to the map.
  const auto detector = [&] {
    return PresenceDetector(
        fx.conn(),
        [&](std::string_view p) {
          // Only an exact root has an identity here, unlike in FakeWindows, where a path inside a
          // volume is first reduced to its root.
          const auto it = roots.find(std::string(p));
          return it == roots.end() ? VolumeIdentity{} : it->second;
        },
        [&] {
          std::vector<std::string> out;
          for (const auto& [root, id] : roots) out.push_back(root);
          return out;
        },
        {}, o);
  };

  // Two roots of one identity (a copied disk image): left offline rather than guessed.
  roots["/media/ann/DISK2"] = {"6a1f-disk", {}, {}};
  // Both roots hold the folder as well, so nothing but the double identity keeps the drive
  // offline.
  EXPECT_EQ(detector().run().at(0).status, "OFFLINE");
  EXPECT_NE(log.text().find("volume identity matches 2 present roots (/media/ann/DISK1, "
                            "/media/ann/DISK2) — ambiguous"),
            std::string::npos)
      << log.text();

  // Removing the copy leaves one root with the wanted identity, and the drive can be moved without
  // guessing.
  roots.erase("/media/ann/DISK2");
  const PresenceResult r = detector().run().at(0);
  EXPECT_EQ(r.status, "ONLINE");
  EXPECT_EQ(r.mount_path, "/media/ann/DISK1/Photos");
  EXPECT_EQ(fx.conn().scalar("SELECT path FROM files"), "/media/ann/DISK1/Photos/a.jpg");
  EXPECT_EQ(fx.conn().scalar("SELECT root_inode FROM drives"), 77);  // confirmed there

  // No root of its identity: offline where it was.
  fx.conn().execute("UPDATE drives SET mount_path = '/media/ann/DISK/Photos'");
  fx.conn().commit();
  // Only "/" remains, with another identity. The old path was put back above, since the run before
  // had moved the drive to DISK1.
  roots.erase("/media/ann/DISK1");
  EXPECT_EQ(detector().run().at(0).status, "OFFLINE");
}

TEST(Presence, VolumeNames) {
  struct Case {
    std::string path;
    VolumeNaming naming;
    std::optional<std::string> expected;
  };
  // On macOS the name is the part after /Volumes, however deep the path goes; elsewhere it is the
  // last folder, with a closing separator ignored. A path with no folder in it has no name, except
  // that a bare Windows drive is asked for its label.
  const std::vector<Case> cases = {
      {"/Volumes/Backup Disk/Photos", VolumeNaming::macos, "Backup Disk"},
      {"/Volumes/Backup Disk/", VolumeNaming::macos, "Backup Disk"},
      {"/Users/me/Pictures", VolumeNaming::macos, "Pictures"},
      {"/mnt/usb/", VolumeNaming::linux_like, "usb"},
      {"/", VolumeNaming::linux_like, std::nullopt},
      {"", VolumeNaming::linux_like, std::nullopt},
      {"E:\\Photos\\", VolumeNaming::windows, "Photos"},
      {"F:", VolumeNaming::windows, "LABEL"},
  };
  // It answers only to the root with its backslash, so the "F:" row passes only if the path is
  // completed to "F:\" before the label is read.
  const VolumeLabelProbe labels = [](const std::string& p) -> std::optional<std::string> {
    if (p == "F:\\") return "LABEL";
    return std::nullopt;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(volume_name_of(c.path, c.naming, labels), c.expected);
  }
}

}  // namespace
}  // namespace lumatrove::repository
