// The folder picker on a temporary tree: listing, order, hidden entries, catalog candidates,
// limits, resolution, errors and shortcuts.
#include "lumatrove/server/routes/folders.h"
#include "lumatrove/util/json.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "tests/support/temp_dir.h"

namespace lumatrove::server {
namespace {
namespace fs = std::filesystem;

// Drives browse() with hand-built requests against a home folder and a mount folder created fresh
// for each test, then compares the JSON it returns. The fixture holds the temporary tree and the
// BrowseRoots that point into it; browse_json turns a query map into a parsed answer while
// checking the status, and names reduces a list to its name fields so that order is compared in
// one step. Tests add their own folders and files before asking. The last test calls
// permission_denied_message directly with the platform as an argument, so both wordings are
// checked whatever system runs it.
class FolderPickerTest : public ::testing::Test {
 protected:
  FolderPickerTest() {
    roots_.home = tree_ / "home";
    fs::create_directories(roots_.home / "Pictures");
    fs::create_directories(roots_.home / "Music");
    fs::create_directories(tree_ / "mnt" / "usb-disk");
    fs::create_directories(tree_ / "mnt" / ".hidden-disk");
    roots_.mount_folders = {tree_ / "mnt"};
  }

  // The status is checked with EXPECT, so a mismatch is reported with the body and parsing still
  // goes on. Error cases pass 400 or 404 and read the error field from the same return value.
  Json browse_json(std::map<std::string, std::string> query, int expected_status = 200) {
    Request request;
    request.method = "GET";
    request.path = "/browse";
    request.query = std::move(query);
    const Response response = browse(request, roots_);
    EXPECT_EQ(response.status, expected_status) << response.body;
    return util::parse_json(response.body);
  }

  static std::vector<std::string> names(const Json& list) {
    std::vector<std::string> out;
    for (const Json& item : list) out.push_back(item["name"]);
    return out;
  }

  testing::TempDir tree_;
  BrowseRoots roots_;
};

TEST_F(FolderPickerTest, WithoutAPathOnlyShortcutsComeBack) {
  const Json answer = browse_json({});
  EXPECT_TRUE(answer["path"].is_null());
  EXPECT_TRUE(answer["parent"].is_null());
  EXPECT_EQ(answer["is_root"], true);
  EXPECT_EQ(answer["truncated"], false);
  EXPECT_TRUE(answer["entries"].empty());
  EXPECT_FALSE(answer.contains("files"));
  EXPECT_EQ(names(answer["shortcuts"]),
            (std::vector<std::string>{"Home", "Pictures", "Music", "usb-disk"}));
  EXPECT_EQ(answer["shortcuts"][0]["type"], "home");
  EXPECT_EQ(answer["shortcuts"][1]["type"], "shortcut");
  EXPECT_EQ(answer["shortcuts"][3]["type"], "drive");
  EXPECT_EQ(names(browse_json({{"show_hidden", "1"}})["shortcuts"]).back(), "usb-disk");
  // Index 3 is the first place after Home, Pictures and Music. By default usb-disk stands there,
  // so finding .hidden-disk shows that the hidden drive was added and sorts ahead of it.
  EXPECT_EQ(names(browse_json({{"show_hidden", "true"}})["shortcuts"])[3], ".hidden-disk");
}

TEST_F(FolderPickerTest, ListsFoldersByLowerCasedNameWithHiddenOnesOnRequest) {
  const fs::path dir = tree_ / "photos";
  for (const char* name : {"beta", "Alpha", "gamma", ".cache"}) fs::create_directories(dir / name);
  tree_.write("photos/notes.txt", "x");
  tree_.write("photos/Old.DB", "x");
  fs::create_symlink(dir / "gamma", dir / "link-to-gamma");

  const Json answer = browse_json({{"path", dir.string()}});
  // Expected paths go through fs::canonical because the temporary directory may itself lie behind
  // a symlink, as /tmp does on macOS, while the answer carries resolved paths.
  EXPECT_EQ(answer["path"], fs::canonical(dir).string());
  EXPECT_EQ(answer["parent"], fs::canonical(tree_.path()).string());
  EXPECT_EQ(answer["is_root"], false);
  EXPECT_EQ(names(answer["entries"]),
            (std::vector<std::string>{"Alpha", "beta", "gamma", "link-to-gamma"}));
  EXPECT_EQ(answer["entries"][3]["is_symlink"], true);
  EXPECT_EQ(answer["entries"][3]["path"], fs::canonical(dir / "gamma").string());
  EXPECT_FALSE(answer.contains("files"));

  for (const std::string value : {"1", "true"}) {
    EXPECT_EQ(names(browse_json({{"path", dir.string()}, {"show_hidden", value}})["entries"])[0],
              ".cache");
  }
  EXPECT_EQ(names(browse_json({{"path", dir.string()}, {"show_hidden", "yes"}})["entries"])[0],
            "Alpha");

  const Json with_db = browse_json({{"path", dir.string()}, {"files", "db"}});
  ASSERT_EQ(with_db["files"].size(), 1u);
  EXPECT_EQ(with_db["files"][0]["name"], "Old.DB");
  EXPECT_EQ(with_db["files"][0]["size"], 1);
  EXPECT_TRUE(with_db["files"][0]["modified"].is_number_float());
  EXPECT_EQ(browse_json({{"path", dir.string()}, {"files", "all"}}, 400)["error"],
            "Unsupported files mode (only 'db' exists).");
}

TEST_F(FolderPickerTest, PathsAreResolvedAndErrorsNamedWithTheResolvedPath) {
  fs::create_directories(tree_ / "a" / "b");
  const fs::path real = fs::canonical(tree_.path());
  EXPECT_EQ(browse_json({{"path", "  " + (tree_ / "a" / "b" / "..").string() + " "}})["path"],
            (real / "a").string());
  // The folder nope does not exist, yet nope/.. resolves to the tree itself and is listed, where a
  // missing final folder gives 404.
  EXPECT_EQ(browse_json({{"path", (tree_ / "nope" / "..").string()}})["path"], real.string());
  EXPECT_EQ(browse_json({{"path", (tree_ / "missing").string()}}, 404)["error"],
            "Path does not exist: " + (real / "missing").string());
  tree_.write("file.txt", "x");
  EXPECT_EQ(browse_json({{"path", (tree_ / "file.txt").string()}}, 400)["error"],
            "Not a directory: " + (real / "file.txt").string());
  const Json root = browse_json({{"path", "/"}});
  EXPECT_TRUE(root["parent"].is_null());
  EXPECT_EQ(root["is_root"], true);
}

TEST_F(FolderPickerTest, ListingStopsAtFiveHundredFolders) {
  // A folder holding exactly 500 already counts as truncated, so the flag means that the limit was
  // reached, not that something was surely left out.
  for (const int count : {500, 600}) {
    SCOPED_TRACE(count);
    testing::TempDir big;
    for (int i = 0; i < count; ++i) {
      // Adding 1000 gives names of equal width, d1000 to d1599 at most, so text order equals
      // number order and entry 499 is d1499 in both rounds.
      fs::create_directory(big / ("d" + std::to_string(1000 + i)));
    }
    const Json answer = browse_json({{"path", big.path().string()}});
    EXPECT_EQ(answer["entries"].size(), 500u);
    EXPECT_EQ(answer["truncated"], true);
    EXPECT_EQ(answer["entries"][499]["name"], "d1499");
  }
}

TEST(PermissionMessage, MacOsRefusalsCarryThePrivacyAdvice) {
  const std::string mac = permission_denied_message("/Volumes/Backup/x", EPERM, Platform::macos);
  EXPECT_EQ(mac.rfind("Permission denied: /Volumes/Backup/x. ", 0), 0u);
  EXPECT_NE(mac.find("Full Disk Access"), std::string::npos);
  EXPECT_EQ(permission_denied_message("/srv/x", EACCES, Platform::linux),
            "Permission denied: /srv/x. This account does not have permission to read the "
            "folder.");
  // The advice depends on platform and error number together: EPERM on macOS carries it, EACCES on
  // macOS does not.
  EXPECT_EQ(permission_denied_message("/x", EACCES, Platform::macos).find("Full Disk"),
            std::string::npos);
}

}  // namespace
}  // namespace lumatrove::server
