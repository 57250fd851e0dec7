// The scans and repositories routes: parameter checks, listing and sorting, presence, editing a
// repository, its picture and the adopted volume icon.
#include "lumatrove/server/routes/repositories.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "lumatrove/imaging/image_library.h"
#include "tests/server/routed.h"
#include "tests/server/server_harness.h"
#include "tests/support/catalog_fixture.h"
#include "tests/support/image_fixtures.h"

namespace lumatrove::server {
namespace {
namespace fs = std::filesystem;

using testing::CatalogFixture;
using testing::get;
using testing::HttpReply;

// A real server over the fixture's catalog; safe mode keeps the start-up presence sweep from
// changing the drives under the test.
struct RepositoryServer {
  // Only the database path is taken from the catalog. The tests declare the catalog before the
  // server, so it is destroyed after it.
  explicit RepositoryServer(const CatalogFixture& catalog) : server(options_for(catalog)) {}
  static ServeOptions options_for(const CatalogFixture& catalog) {
    ServeOptions options;
    options.db_path = catalog.db_path().string();
    options.safe_mode = true;
    return options;
  }
  HttpReply patch(const std::string& target, const std::string& body) {
    return testing::http(server.port(), "PATCH", target, {body, {}});
  }
  testing::RunningServer server;
};

// Writes the most significant byte first, as icon files store their lengths. For 272 the shifts by
// 24, 16, 8 and 0 give the bytes 0, 0, 1 and 16.
std::string big_endian(std::uint32_t value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((value >> (24 - 8 * i)) & 0xff);
  return bytes;
}

// An Apple icon file holding one PNG entry of the given size.
std::string icns_with_png(int size) {
  void* buffer = nullptr;
  std::size_t length = 0;
  // libvips allocates the buffer and hands it over, so it must be released with g_free once the
  // bytes have been copied into png.
  testing::marked_image(size, size).write_to_buffer(".png", &buffer, &length);
  const std::string png(static_cast<const char*>(buffer), length);
  g_free(buffer);
  // An entry's length includes its own 8 bytes of type and length, so a PNG of 100 bytes is
  // recorded as 108. The type is "ic09" whatever the size, so it says nothing about the real
  // dimensions.
  const std::string entry = "ic09" + big_endian(static_cast<std::uint32_t>(png.size() + 8)) + png;
  // The file's length likewise counts its own 8-byte header: an entry of 108 bytes makes a file of
  // 116.
  return "icns" + big_endian(static_cast<std::uint32_t>(entry.size() + 8)) + entry;
}

TEST(ScanHistoryRoutesTest, ListClampsTheLimitAndChecksItsFilters) {
  CatalogFixture catalog;
  // Three complete scans one second apart, followed by a failed one; the filters and the ordering
  // below depend on this mix.
  for (int i = 0; i < 3; ++i) catalog.add_scan(0, "complete", 1700000000 + i);
  catalog.add_scan(0, "failed");
  RepositoryServer running(catalog);
  const std::uint16_t port = running.server.port();
  // A null error marks a request that must succeed. A limit of 0 is raised to 1 and an unreadable
  // limit is ignored, whereas a bad status or repository id is refused with a message.
  const struct {
    const char* query;
    int status;
    std::size_t count;
    const char* error;
  } cases[] = {
      {"", 200, 4, nullptr},
      {"?limit=0", 200, 1, nullptr},
      {"?limit=10000", 200, 4, nullptr},
      {"?limit=abc", 200, 4, nullptr},
      {"?status=failed", 200, 1, nullptr},
      {"?repository_id=1&status=complete", 200, 3, nullptr},
      {"?status=stopped", 400, 0,
       "Invalid status 'stopped'. Must be one of: ['complete', 'failed', 'partial', 'paused', "
       "'running']"},
      {"?repository_id=-1", 400, 0, "repository_id must be a positive integer, got '-1'"},
      {"?repository_id=x", 400, 0, "Invalid repository_id 'x': must be an integer."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const HttpReply reply = get(port, std::string("/scans") + c.query);
    ASSERT_EQ(reply.status, c.status) << reply.body;
    const Json body = reply.json();
    if (c.error) {
      EXPECT_EQ(body["error"], c.error);
    } else {
      // The count is the number of rows returned, not of scans in the catalog: with "?limit=0" it
      // is 1 although four exist.
      EXPECT_EQ(body["count"], c.count);
      EXPECT_EQ(body["scans"].size(), c.count);
    }
  }
  const Json newest = get(port, "/scans?limit=1").json()["scans"][0];
  // The failed scan was added last and comes first, so the list runs from the newest scan back.
  EXPECT_EQ(newest["status"], "failed");
  EXPECT_TRUE(newest.contains("files_missing"));
}

TEST(ScanHistoryRoutesTest, DetailChecksItsIdAndCountsLive) {
  CatalogFixture catalog;
  const std::int64_t scan = catalog.add_scan();
  // The skipped count expected at the end comes from this one file row.
  catalog.add_file({.scan_id = scan, .status = "skipped"});
  RepositoryServer running(catalog);
  const std::uint16_t port = running.server.port();
  EXPECT_EQ(get(port, "/scans/x").json()["error"], "Invalid scan id 'x': must be an integer.");
  EXPECT_EQ(get(port, "/scans/0").json()["error"], "Scan id must be a positive integer, got 0");
  // A well-formed id that matches no scan is a 404, with a message of its own.
  const HttpReply missing = get(port, "/scans/77");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json()["error"], "No scan with id=77");
  const HttpReply found = get(port, "/scans/" + std::to_string(scan));
  ASSERT_EQ(found.status, 200);
  EXPECT_EQ(found.json()["scan"]["scan_id"], scan);
  EXPECT_EQ(found.json()["counts"]["skipped"], 1);
}

TEST(ScanHistoryRoutesTest, AScanThatEndedInAnErrorItCouldNotRecordReadsAsFailedLikeStatus) {
  CatalogFixture catalog;
  // Both rows say "running", but only the second scan is tied to this server's state below. The
  // first stands for a scan run by another program.
  const std::int64_t earlier = catalog.add_scan(0, "running");
  const std::int64_t scan = catalog.add_scan(0, "running");
  RepositoryServer running(catalog);
  const std::uint16_t port = running.server.port();
  // The disk filled up: the scan's end never reached its catalog row.
  ScanState& state = running.server.state().scans().state();
  // start() ties the in-memory state to the scan's id, which is how the routes know which row the
  // later error belongs to. The row itself is not touched by this test.
  state.start(scan, "/vol");
  state.error("database or disk is full");
  // The same failure has two names: "error" in the live status and "failed" in the scan history.
  EXPECT_EQ(get(port, "/status").json()["state"], "error");

  const Json list = get(port, "/scans").json();
  ASSERT_EQ(list["count"], 2);
  // Rows are told apart by id, so this check does not depend on the order of the list.
  for (const Json& row : list["scans"]) {
    SCOPED_TRACE(row.dump());
    if (row["scan_id"] == scan) {
      EXPECT_EQ(row["status"], "failed");
      EXPECT_EQ(row["error_summary"], "database or disk is full");
    } else {
      EXPECT_EQ(row["status"], "running");  // another program's scan is as its row says
    }
  }
  // The detail route must apply the same correction as the list, or the two would disagree about
  // one scan.
  EXPECT_EQ(get(port, "/scans/" + std::to_string(scan)).json()["scan"]["status"], "failed");
  // The filter has to work on the corrected status. Filtering on the stored one would return both
  // scans, since both rows still say "running".
  EXPECT_EQ(get(port, "/scans?status=running").json()["scans"][0]["scan_id"], earlier);
  EXPECT_EQ(get(port, "/scans?status=running").json()["count"], 1);
}

TEST(RepositoryRoutesTest, IdChecksDifferByRoute) {
  // The catalog has no repositories, so an id that passes its route's check ends as a 404.
  CatalogFixture catalog;
  RepositoryServer running(catalog);
  const std::uint16_t port = running.server.port();
  // The routes disagree on purpose about which ids are malformed. For -2 the detail, picture and
  // edit routes answer 400, while the status and adopt routes look it up and answer 404. Zero
  // passes the check on each route tried here and is then not found.
  const struct {
    const char* method;
    const char* target;
    int status;
    const char* error;
  } cases[] = {
      {"GET", "/repositories/", 400, "Invalid repository id: ''"},
      {"GET", "/repositories/detect", 400, "Invalid repository id: 'detect'"},
      {"GET", "/repositories/-2", 400, "Repository id must be a positive integer, got -2"},
      {"GET", "/repositories/0", 404, "No repository with id=0"},
      {"GET", "/repositories/5", 404, "No repository with id=5"},
      {"GET", "/repositories/x/status", 400, "Invalid repository id: 'x'"},
      {"GET", "/repositories/-2/status", 404, "No repository with id=-2"},
      {"GET", "/repositories/5/status", 404, "No repository with id=5"},
      {"GET", "/repository-image/-2", 400, "Repository id must be >= 0, got -2"},
      {"GET", "/repository-image/0", 404, "No repository with id=0"},
      {"PATCH", "/repositories/-2", 400, "Repository id must be >= 0, got -2"},
      {"PATCH", "/repositories/5", 404, "No repository with id=5"},
      {"POST", "/repositories/-2/adopt-drive-icon", 404, "No repository with id=-2"},
      {"POST", "/repositories/a/adopt-drive-icon", 400, "Invalid repository id: 'a'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    // Every request carries a valid edit body, so the PATCH cases can fail only because of the id.
    const HttpReply reply =
        testing::http(port, c.method, c.target, {R"({"display_name": "x"})", {}});
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.json()["error"], c.error);
  }
}

TEST(RepositoryRoutesTest, ListSortsByLabelWithoutCaseAndChecksTheKey) {
  CatalogFixture catalog;
  const std::int64_t beta = catalog.add_drive("/vol/b", "beta");
  const std::int64_t alpha_upper = catalog.add_drive("/vol/c", "");
  const std::int64_t alpha = catalog.add_drive("/vol/a", "alpha");
  // With neither a label nor a display name, this repository has only its mount path to sort by.
  const std::int64_t unnamed = catalog.add_drive("/mnt/zz", "");
  // Capitals show that case is ignored: in byte order "ALPHA2" would come before "alpha", but
  // without case "alpha" is the shorter prefix and comes first. The change must be committed for
  // other connections to see it.
  catalog.conn().execute("UPDATE drives SET display_name = 'ALPHA2' WHERE id = ?", {alpha_upper});
  catalog.conn().commit();
  // The only file belongs to beta, which is last by name, so beta in front under "sort=files"
  // shows that the key took effect.
  catalog.add_file({.drive_id = beta, .size_bytes = 10});
  RepositoryServer running(catalog);
  const std::uint16_t port = running.server.port();

  // An empty sort value means the same as none: sort by name.
  for (const char* target : {"/repositories", "/repositories?sort="}) {
    const Json body = get(port, target).json();
    EXPECT_EQ(body["sort"], "name");
    ASSERT_EQ(body["count"], 4);
    std::vector<std::int64_t> order;
    for (const Json& row : body["repositories"]) order.push_back(row["repository_id"]);
    // "/mnt/zz" (no names) sorts by its mount path, before the letters.
    EXPECT_EQ(order, (std::vector<std::int64_t>{unnamed, alpha, alpha_upper, beta}));
  }
  EXPECT_EQ(get(port, "/repositories?sort=files").json()["repositories"][0]["repository_id"], beta);
  const HttpReply bad = get(port, "/repositories?sort=date");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json()["error"],
            "Invalid sort 'date'. Must be one of: ['files', 'last_scan', 'name', 'size']");

  const Json detail = get(port, "/repositories/" + std::to_string(beta)).json();
  EXPECT_EQ(detail["repository"]["name"], "beta");
  EXPECT_EQ(detail["stats"]["total_files"], 1);
  const Json single = get(port, "/repositories/" + std::to_string(beta) + "/status").json();
  // No detection has been run on this drive in this test, and its status is MISSING. The detect
  // test below gets OFFLINE for a drive that was seen ONLINE first.
  EXPECT_EQ(single["status"], "MISSING");
  EXPECT_EQ(single["repository"]["repository_id"], beta);
}

TEST(RepositoryRoutesTest, CatalogFailureKeepsTheListShape) {
  testing::TempDir dir;
  // A directory stands where the database file should be, so opening the catalog fails.
  fs::create_directories(dir / "not-a-catalog.db");
  std::ostringstream sink;
  ServerOptions options;
  options.db_path = (dir / "not-a-catalog.db").string();
  LumatroveServer srv(options, std::make_shared<Console>(sink));
  // The requests are handed to the server object through routed() instead of a port, which lets
  // the test look at the responses to a broken catalog directly.
  for (const Response& response :
       {testing::routed(srv, Request{"GET", "/repositories", {}, {}, ""}),
        testing::routed(srv, Request{"GET", "/repositories/status", {}, {}, ""})}) {
    EXPECT_EQ(response.status, 500);
    const Json body = util::parse_json(response.body);
    EXPECT_TRUE(body["error"].is_string());
    // The empty list and zero count come along with the error, so a client that reads those fields
    // still finds them in their usual types.
    EXPECT_EQ(body["repositories"], Json::array());
    EXPECT_EQ(body["count"], 0);
  }
}

TEST(RepositoryRoutesTest, DetectMovesAnUnpluggedDriveOfflineAndCountsIt) {
  CatalogFixture catalog;
  const fs::path mount = catalog.dir() / "usb";
  // A real directory plays the mounted drive, so that removing it later looks like unplugging.
  fs::create_directories(mount);
  catalog.dir().write("usb/a.txt", "a");
  const std::int64_t drive = catalog.add_drive(mount.string(), "usb");
  catalog.add_file({.drive_id = drive, .path = (mount / "a.txt").string()});
  RepositoryServer running(catalog);
  const std::uint16_t port = running.server.port();

  // This first detection has to find the drive ONLINE; the second one then tests the change from
  // present to absent.
  const Json plugged = testing::post(port, "/repositories/detect").json();
  EXPECT_EQ(plugged["online"], 1);
  EXPECT_EQ(plugged["repositories"][0]["status"], "ONLINE");
  // The plain status route must agree with what detection has just reported.
  EXPECT_EQ(get(port, "/repositories/status").json()["repositories"][0]["status"], "ONLINE");

  fs::remove_all(mount);
  const Json unplugged = testing::post(port, "/repositories/detect").json();
  EXPECT_EQ(unplugged["online"], 0);
  // The drive is counted under one status only: offline is 1 while online and missing are 0, and
  // together they make the count of 1.
  EXPECT_EQ(unplugged["offline"], 1);
  EXPECT_EQ(unplugged["missing"], 0);
  EXPECT_EQ(unplugged["count"], 1);
  EXPECT_EQ(unplugged["repositories"][0]["status"], "OFFLINE");
  EXPECT_FALSE(unplugged["repositories"][0].contains("is_connected"));
}

TEST(RepositoryRoutesTest, PatchEditsDescriptiveFieldsAndRefusesWhatItCannotApply) {
  CatalogFixture catalog;
  const std::int64_t drive = catalog.add_drive("/vol/p", "label");
  RepositoryServer running(catalog);
  const std::string target = "/repositories/" + std::to_string(drive);

  // Two fields are changed in one request, and the reply already carries the new values.
  const HttpReply named =
      running.patch(target, R"({"display_name": "Holiday disk", "repository_type": "NAS"})");
  ASSERT_EQ(named.status, 200) << named.body;
  EXPECT_EQ(named.json()["repository"]["display_name"], "Holiday disk");
  EXPECT_EQ(named.json()["repository"]["type"], "NAS");
  // An empty string clears the name. The unknown key "foo" is ignored because a recognised field
  // comes with it; alone, it is refused below.
  const HttpReply cleared = running.patch(target, R"({"display_name": "", "foo": 1})");
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_EQ(cleared.json()["repository"]["display_name"], "");

  // Only the start of each message is compared, because the text after "Invalid JSON: " depends on
  // the parser. A null value counts as a field not given, unlike the empty string above, and the
  // type must match in case: "nas" is refused.
  const struct {
    const char* body;
    const char* error_start;
  } refusals[] = {
      {"", "Request body is required."},
      {"{not json", "Invalid JSON: "},
      {"[1]", "Request body must be a JSON object."},
      {R"({"display_name": null})",
       "update_repository_metadata: at least one metadata field must be provided"},
      {R"({"foo": 1})",
       "No recognised fields in body. Supported: display_name, description, physical_location, "
       "appearance_notes, image_path, repository_type."},
      {R"({"repository_type": "nas"})",
       "Invalid repository_type 'nas'. Must be one of: ['EXTERNAL_SSD', 'INTERNAL_DRIVE', 'NAS', "
       "'NETWORK_SHARE', 'OTHER', 'USB_DRIVE']"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.body);
    const HttpReply reply = running.patch(target, r.body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_TRUE(reply.json()["error"].get<std::string>().starts_with(r.error_start)) << reply.body;
  }
  // The type set by the first edit is still there, so the refused requests left it alone.
  EXPECT_EQ(get(running.server.port(), target).json()["repository"]["type"], "NAS");
}

TEST(RepositoryRoutesTest, PictureIsServedOnlyForAnAcceptedImageFile) {
  ASSERT_TRUE(imaging::ensure_image_library());
  CatalogFixture catalog;
  const std::int64_t drive = catalog.add_drive("/vol/pic", "pic");
  // Pictures are served only from the icon folder beside the catalog.
  const fs::path icons = catalog.db_path().parent_path() / "repo_icons";
  // A directory with a picture's name, to be told apart from a file. Creating it also creates the
  // icon folder that the next files are saved in.
  fs::create_directories(icons / "folder.png");
  const fs::path png = icons / "disk.png";
  testing::save_image(testing::marked_image(600, 600), png);
  const fs::path text = catalog.dir().write("repo_icons/notes.txt", "not a picture");
  const fs::path big = icons / "huge.png";
  fs::copy_file(png, big);
  // Growing the copy to one byte over the limit leaves the PNG data at its start intact, so it is
  // the size that rules this file out.
  fs::resize_file(big, kVolumeIconMaxBytes + 1);
  RepositoryServer running(catalog);
  const std::uint16_t port = running.server.port();
  const std::string target = "/repositories/" + std::to_string(drive);
  const std::string picture = "/repository-image/" + std::to_string(drive);

  EXPECT_EQ(get(port, picture).json()["error"], "Repository has no image configured");
  // An empty error string means that only the 404 is checked, not its wording.
  const struct {
    fs::path path;
    const char* error;  // nullptr: served
  } cases[] = {
      {icons / "gone.png", "Image file not found"},
      {icons / "folder.png", "Image path is not a file"},
      {text, ""},
      {big, ""},
      {png, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    // The edit accepts each of these paths because they lie inside the icon folder. Whether the
    // file exists, is a regular file, is a picture and is small enough is decided when it is
    // requested.
    ASSERT_EQ(running.patch(target, Json{{"image_path", c.path.string()}}.dump()).status, 200);
    const HttpReply reply = get(port, picture);
    if (c.error) {
      EXPECT_EQ(reply.status, 404);
      if (*c.error) {
        EXPECT_EQ(reply.json()["error"], c.error);
      }
    } else {
      EXPECT_EQ(reply.status, 200);
      EXPECT_EQ(reply.headers.at("content-type"), "image/png");
      // The body has the length of the file on disk, not of a resized copy.
      EXPECT_EQ(reply.body.size(), fs::file_size(png));
    }
  }
}

TEST(RepositoryRoutesTest, PictureOutsideTheIconFolderIsNeitherAcceptedNorServed) {
  ASSERT_TRUE(imaging::ensure_image_library());
  CatalogFixture catalog;
  const std::int64_t drive = catalog.add_drive("/vol/pic", "pic");
  const fs::path icons = catalog.db_path().parent_path() / "repo_icons";
  fs::create_directories(icons);
  // A file of the owner's that no one else may read, and a link to it among the icons.
  const fs::path secret = catalog.dir() / "private.png";
  testing::save_image(testing::marked_image(32, 32), secret);
  // The owner can still read the file, so the refusals below must come from the path check and not
  // from a failed read.
  fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
  // The link's own path lies inside the icon folder and only its target is outside, so comparing
  // path text would not be enough.
  fs::create_symlink(secret, icons / "link.png");
  // Linking a whole directory puts the detour in the middle of the path: "up/private.png" leads
  // back to the private file although no ".." appears in it.
  fs::create_directory_symlink(catalog.dir().path(), icons / "up");
  RepositoryServer running(catalog);
  const std::uint16_t port = running.server.port();
  const std::string target = "/repositories/" + std::to_string(drive);
  const std::string picture = "/repository-image/" + std::to_string(drive);

  // The ways out of the folder tried here are a plain outside path, a link to a file, a link to a
  // directory and "..", both absolute and relative. The last entry is the folder itself, which is
  // inside but names no picture.
  for (const fs::path& chosen :
       {secret, fs::path("/etc/passwd"), icons / "link.png", icons / "up" / "private.png",
        icons / ".." / "private.png", fs::path("repo_icons/../private.png"), icons}) {
    SCOPED_TRACE(chosen.string());
    const HttpReply refused = running.patch(target, Json{{"image_path", chosen.string()}}.dump());
    EXPECT_EQ(refused.status, 400);
    EXPECT_TRUE(refused.json()["error"].get<std::string>().starts_with(
        "image_path must name a picture in Lumatrove's icon folder"));
    // A refused path must not be stored either, so the repository still has no picture.
    EXPECT_EQ(get(port, picture).json()["error"], "Repository has no image configured");
  }
  // Clearing the picture stays allowed.
  EXPECT_EQ(running.patch(target, R"({"image_path": ""})").status, 200);

  // A name accepted while nothing was there, later made a link out of the folder, is not served;
  // nor is a path recorded before pictures were kept in the folder.
  ASSERT_EQ(
      running.patch(target, Json{{"image_path", (icons / "later.png").string()}}.dump()).status,
      200);
  // The path was accepted when the edit was made and changes its meaning only now, so the check
  // has to be repeated when the picture is served.
  fs::create_symlink(secret, icons / "later.png");
  const HttpReply linked = get(port, picture);
  EXPECT_EQ(linked.status, 404);
  EXPECT_EQ(linked.json()["error"], "Image file is not in Lumatrove's icon folder");
  // Writing the row directly goes around the check made by the edit route, which leaves the
  // serving route as the only one to refuse the path.
  catalog.conn().execute("UPDATE drives SET image_path = ? WHERE id = ?", {secret.string(), drive});
  catalog.conn().commit();
  EXPECT_EQ(get(port, picture).status, 404);
  // The picture itself, once inside, is served.
  fs::remove(icons / "later.png");
  // Removing the link left its target in place, so the private file can still be copied. The same
  // name now holds a regular file inside the folder.
  fs::copy_file(secret, icons / "later.png");
  // The row still holds the outside path from the step before and must be pointed back at the
  // icon.
  catalog.conn().execute("UPDATE drives SET image_path = ? WHERE id = ?",
                         {(icons / "later.png").string(), drive});
  catalog.conn().commit();
  EXPECT_EQ(get(port, picture).status, 200);
}

TEST(RepositoryRoutesTest, AdoptsTheVolumeIconAsA256PixelPicture) {
  ASSERT_TRUE(imaging::ensure_image_library());
  CatalogFixture catalog;
  const fs::path mount = catalog.dir() / "mac-disk";
  fs::create_directories(mount);
  const std::int64_t drive = catalog.add_drive(mount.string(), "mac");
  const std::int64_t no_mount = catalog.add_drive("", "");
  // The mount path is emptied directly in the row, so the case does not depend on what the fixture
  // stores for an empty argument.
  catalog.conn().execute("UPDATE drives SET mount_path = '' WHERE id = ?", {no_mount});
  catalog.conn().commit();
  RepositoryServer running(catalog);
  const std::uint16_t port = running.server.port();
  const std::string adopt = "/repositories/" + std::to_string(drive) + "/adopt-drive-icon";

  // The mount directory exists but holds no icon yet, which is a 404 and not a decoding failure.
  const HttpReply none = testing::post(port, adopt);
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.json()["error"],
            "No volume icon (.VolumeIcon.icns) found on this drive. You can still set an image "
            "manually in Edit.");
  EXPECT_EQ(testing::post(port, "/repositories/" + std::to_string(no_mount) + "/adopt-drive-icon")
                .json()["error"],
            "Repository has no mount path recorded, so there is no volume to read an icon from.");

  // The text contains zero bytes, so its length must be given or the string would end after
  // "icns". The header's length of 16 is correct (4 + 4 + 8), which leaves the junk after it as
  // the fault.
  catalog.dir().write("mac-disk/.VolumeIcon.icns", std::string("icns\0\0\0\x10junkjunk", 16));
  const HttpReply broken = testing::post(port, adopt);
  // An icon that exists but cannot be read gets 422, apart from the 404 for no icon at all.
  EXPECT_EQ(broken.status, 422);
  EXPECT_TRUE(
      broken.json()["error"].get<std::string>().starts_with("Volume icon could not be decoded: "));

  // The source is 512 pixels wide, so the size checked at the end can only come from scaling it
  // down.
  catalog.dir().write("mac-disk/.VolumeIcon.icns", icns_with_png(512));
  const HttpReply adopted = testing::post(port, adopt);
  ASSERT_EQ(adopted.status, 200) << adopted.body;
  // The adopted picture is named after the repository's id and kept in the icon folder, the only
  // place pictures are served from.
  const fs::path icon = catalog.dir() / "repo_icons" / (std::to_string(drive) + ".png");
  EXPECT_EQ(adopted.json()["image_path"], icon.string());
  EXPECT_EQ(adopted.json()["message"], "Adopted the drive's volume icon.");
  // No temporary file may stay behind in the icon folder once the adoption has succeeded.
  for (const auto& entry : fs::directory_iterator(icon.parent_path())) {
    EXPECT_NE(entry.path().extension(), ".tmp");
  }
  const HttpReply served = get(port, "/repository-image/" + std::to_string(drive));
  ASSERT_EQ(served.status, 200);
  // libvips reads from the reply's memory without copying it, so served must outlive the image.
  const vips::VImage image =
      vips::VImage::new_from_buffer(served.body.data(), served.body.size(), "");
  EXPECT_EQ(image.width(), kVolumeIconPx);
  EXPECT_EQ(image.height(), kVolumeIconPx);
  // Four bands are the three colours plus transparency.
  EXPECT_EQ(image.bands(), 4);
}

TEST(RepositoryRoutesTest, IcnsReaderPicksTheLargestEmbeddedPicture) {
  ASSERT_TRUE(imaging::ensure_image_library());
  // Both files carry the same entry type, so the reader can tell the pictures apart only by the
  // data inside them.
  const std::string small = icns_with_png(16);
  // Dropping the first 8 bytes removes each file's header and leaves its entry, with the entry's
  // own header, ready to be joined.
  const std::string large = icns_with_png(64);
  // Two entries in one file: the bigger PNG wins whatever the order.
  const std::string entries = small.substr(8) + large.substr(8);
  // The joined entries need a new file header, with a length that covers both of them plus its own
  // 8 bytes.
  const std::string both =
      "icns" + big_endian(static_cast<std::uint32_t>(entries.size() + 8)) + entries;
  // Skipping 16 bytes, 8 of file header and 8 of entry header, leaves the bare PNG that the reader
  // should return.
  EXPECT_EQ(largest_icns_picture(both), large.substr(16));
  // Data that does not begin with the icon file's marker is refused.
  EXPECT_THROW(largest_icns_picture("GIF89a"), ValueError);
  // A well-formed file without a picture: its one entry is only an 8-byte header, and 8 more for
  // the file make the stated 16. Having nothing to pick is an error, not an empty result.
  EXPECT_THROW(largest_icns_picture("icns" + big_endian(16) + "it32" + big_endian(8)), ValueError);
}

}  // namespace
}  // namespace lumatrove::server
