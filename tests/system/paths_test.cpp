// Tests of the per-user directory layouts, the app config file and extended-length path texts.
#include "lumatrove/system/paths.h"
#include "tests/support/build_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "lumatrove/util/errors.h"
#include "lumatrove/util/fs.h"
#include "lumatrove/util/json.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::paths {
namespace {

using lumatrove::testing::TempDir;

// Follows symbolic links and returns the nine permission bits only. If the path cannot be read,
// the expectation fails and the zeroed struct makes the result 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// One row of the layout table: the environment and host that go in, and the three folders that
// must come out. The rows are filled by position, so a change in member order must be made in
// every row too.
struct LayoutCase {
  const char* name;
  Env env;
  Host host;
  fs::path app_support, cache, logs;
};

// Walks the order of precedence: the data folder variable beats everything, then the packaged
// variable or the build's own flag picks the installed or development layout, and only the
// installed layout depends on the platform and its variables. An empty variable counts as unset
// throughout.
TEST(PathsTest, DirectoryTable) {
  const fs::path h = "/h";
  // A relative data folder is resolved against the working folder, so the expected path is built
  // from it at run time: "rel/dd/" becomes the working folder plus "rel/dd", without the trailing
  // slash.
  const fs::path cwd = fs::current_path();
  const Host linux_dev{Platform::linux, false};
  const Host linux_app{Platform::linux, true};
  const Host mac_app{Platform::macos, true};
  const Host win_app{Platform::windows, true};
  const std::vector<LayoutCase> cases = {
      {"data dir wins over every layout",
       {{"LUMATROVE_DATA_DIR", "/data/lt"}},
       mac_app,
       "/data/lt",
       "/data/lt/cache",
       "/data/lt/logs"},
      {"relative data dir is made absolute",
       {{"LUMATROVE_DATA_DIR", "rel/dd/"}},
       linux_dev,
       cwd / "rel/dd",
       cwd / "rel/dd/cache",
       cwd / "rel/dd/logs"},
      {"empty data dir is ignored",
       {{"LUMATROVE_DATA_DIR", ""}},
       linux_dev,
       h / ".lumatrove",
       h / ".lumatrove/cache",
       h / ".lumatrove/logs"},
      {"development copy",
       {},
       linux_dev,
       h / ".lumatrove",
       h / ".lumatrove/cache",
       h / ".lumatrove/logs"},
      {"development copy on macOS",
       {},
       Host{Platform::macos, false},
       h / ".lumatrove",
       h / ".lumatrove/cache",
       h / ".lumatrove/logs"},
      {"installed macOS",
       {},
       mac_app,
       h / "Library/Application Support/Lumatrove",
       h / "Library/Caches/Lumatrove",
       h / "Library/Logs/Lumatrove"},
      {"installed Windows with LOCALAPPDATA",
       {{"LOCALAPPDATA", "/w/local"}},
       win_app,
       "/w/local/Lumatrove",
       "/w/local/Lumatrove/cache",
       "/w/local/Lumatrove/logs"},
      {"installed Windows without LOCALAPPDATA",
       {{"LOCALAPPDATA", ""}},
       win_app,
       h / "AppData/Local/Lumatrove",
       h / "AppData/Local/Lumatrove/cache",
       h / "AppData/Local/Lumatrove/logs"},
      {"installed Linux without XDG",
       {},
       linux_app,
       h / ".local/share/Lumatrove",
       h / ".cache/Lumatrove",
       h / ".local/state/Lumatrove/logs"},
      {"installed Linux with XDG",
       {{"XDG_DATA_HOME", "/x/data"},
        {"XDG_CACHE_HOME", "/x/cache"},
        {"XDG_STATE_HOME", "/x/state"}},
       linux_app,
       "/x/data/Lumatrove",
       "/x/cache/Lumatrove",
       "/x/state/Lumatrove/logs"},
      {"empty XDG variables do not count",
       {{"XDG_DATA_HOME", ""}, {"XDG_CACHE_HOME", ""}, {"XDG_STATE_HOME", ""}},
       linux_app,
       h / ".local/share/Lumatrove",
       h / ".cache/Lumatrove",
       h / ".local/state/Lumatrove/logs"},
      {"packaged Yes forces the installed layout",
       {{"LUMATROVE_PACKAGED", " Yes "}},
       linux_dev,
       h / ".local/share/Lumatrove",
       h / ".cache/Lumatrove",
       h / ".local/state/Lumatrove/logs"},
      {"packaged no forces the development layout",
       {{"LUMATROVE_PACKAGED", "no"}},
       mac_app,
       h / ".lumatrove",
       h / ".lumatrove/cache",
       h / ".lumatrove/logs"},
      {"other packaged text follows the build",
       {{"LUMATROVE_PACKAGED", "maybe"}},
       mac_app,
       h / "Library/Application Support/Lumatrove",
       h / "Library/Caches/Lumatrove",
       h / "Library/Logs/Lumatrove"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(app_support_dir(c.env, h, c.host), c.app_support);
    EXPECT_EQ(cache_dir(c.env, h, c.host), c.cache);
    EXPECT_EQ(logs_dir(c.env, h, c.host), c.logs);
    // The catalog and the config file sit directly in the support folder under every layout, so
    // they need no columns of their own.
    EXPECT_EQ(default_catalogue_path(c.env, h, c.host), c.app_support / "Lumatrove.db");
    EXPECT_EQ(config_path(c.env, h, c.host), c.app_support / "config.json");
  }
}

// The columns are the variable's value, the build's own flag and the expected answer. A recognized
// word wins over the flag, whatever its case or surrounding spaces; for empty, unknown or unset
// text the flag is returned, so "2" with false gives false.
TEST(PathsTest, IsPackagedReadsTheVariable) {
  const std::vector<std::tuple<std::optional<std::string>, bool, bool>> cases = {
      {"1", false, true}, {" TRUE ", false, true}, {"yes", false, true},
      {"0", true, false}, {"False", true, false},  {" no", true, false},
      {"", true, true},   {"2", false, false},     {std::nullopt, true, true},
  };
  for (const auto& [value, frozen, expected] : cases) {
    SCOPED_TRACE(value.value_or("<unset>"));
    Env env;
    // An unset value leaves the map without the key, which is a different input from an empty
    // text.
    if (value) env["LUMATROVE_PACKAGED"] = *value;
    EXPECT_EQ(is_packaged(env, frozen), expected);
  }
}

TEST(PathsTest, ResolvingCreatesNothingAndEnsureCreatesAll) {
  TempDir tmp;
  const Env env;
  const Host dev{Platform::linux, false};
  // The results are dropped because only the side effect counts here: asking for a path must not
  // make a folder, which the check after these calls confirms.
  app_support_dir(env, tmp.path(), dev);
  cache_dir(env, tmp.path(), dev);
  logs_dir(env, tmp.path(), dev);
  config_path(env, tmp.path(), dev);
  EXPECT_FALSE(fs::exists(tmp / ".lumatrove"));

  const Row dirs = ensure_user_dirs(env, tmp.path(), dev);
  // Comparing the dumped texts fixes the order of the members as well as their values.
  EXPECT_EQ(dirs.dump(), Row({{"app_support", (tmp / ".lumatrove").string()},
                              {"cache", (tmp / ".lumatrove/cache").string()},
                              {"logs", (tmp / ".lumatrove/logs").string()}})
                             .dump());
  EXPECT_TRUE(fs::is_directory(tmp / ".lumatrove/cache"));
  EXPECT_TRUE(fs::is_directory(tmp / ".lumatrove/logs"));
  EXPECT_NO_THROW(ensure_user_dirs(env, tmp.path(), dev));  // existing folders are fine
}

TEST(PathsTest, TheDataFolderAndTheFoldersUnderItAreMadeForTheOwnerOnly) {
  TempDir tmp;
  ::umask(022);  // what a login shell usually leaves: folders others may list
  const Row dirs = ensure_user_dirs(Env{}, tmp.path(), Host{Platform::linux, false});
  for (const char* key : {"app_support", "cache", "logs"}) {
    SCOPED_TRACE(key);
    struct stat st {};
    ASSERT_EQ(::stat(dirs[key].get<std::string>().c_str(), &st), 0);
    // The wider mask also takes in the set-id and sticky bits, so the mode must be exactly 0700.
    // With the umask at 022, a folder made with the usual 0777 would end up as 0755 and fail here.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
  // A folder that was there already keeps its mode.
  fs::create_directories(tmp / "own");
  ::chmod((tmp / "own").c_str(), 0755);
  // Only "a" and "b" are missing at this point. The call must make both private without touching
  // "own", which was set to 0755 just before.
  util::create_private_directories(tmp / "own" / "a" / "b");
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "own").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((tmp / "own" / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  std::error_code ec;
  // A regular file stands where a parent folder is needed, so creation has to fail. This overload
  // returns false and fills the error code, where ensure_user_dirs throws.
  EXPECT_FALSE(util::create_private_directories(tmp.write("plain", "x") / "below", ec));
  EXPECT_TRUE(ec);
}

TEST(PathsTest, EnsureUserDirsReportsAFolderThatCannotBeMade) {
  TempDir tmp;
  tmp.write("blocker", "a file where a folder should go");
  // The data folder itself is a regular file. That makes creation fail whatever rights the test
  // runs with, which a folder with its write permission removed would not do for root.
  const Env env{{"LUMATROVE_DATA_DIR", (tmp / "blocker").string()}};
  EXPECT_THROW(ensure_user_dirs(env), fs::filesystem_error);
}

TEST(PathsTest, HardenUserDataRestrictsFilesAndCatalogCompanions) {
  TempDir tmp;
  const Env env{{"LUMATROVE_DATA_DIR", (tmp / "support").string()}};
  const auto config = tmp.write("support/config.json", "{}");
  const auto faces = tmp.write("support/face_clusters.db", "x");
  fs::create_directories(tmp / "support/models");
  const auto db = tmp.write("cat/lib.db", "x");
  const auto wal = tmp.write("cat/lib.db-wal", "x");
  for (const auto& p : {config, faces, db, wal, tmp / "support/models"}) {
    // Everything starts at 0755, so a file that ends at 0600 was changed by the call and was not
    // simply created that way.
    fs::permissions(p, fs::perms(0755));
  }
  // The four are the config file, the face database, the catalog and its "-wal" companion. The
  // models folder is neither counted nor changed, since losing its execute bit would make it
  // impossible to enter.
  EXPECT_EQ(harden_user_data({db}, env), 4);  // no "-shm" companion exists
  for (const auto& p : {config, faces, db, wal}) EXPECT_EQ(mode_of(p), 0600u) << p;
  EXPECT_EQ(mode_of(tmp / "support/models"), 0755u);

  const Env missing{{"LUMATROVE_DATA_DIR", (tmp / "nowhere").string()}};
  // With no catalogs given and a support folder that does not exist, there is nothing to restrict,
  // and the answer is 0 without an error.
  EXPECT_EQ(harden_user_data({}, missing), 0);
}

TEST(PathsTest, RestrictToOwnerLeavesDirectoriesAlone) {
  TempDir tmp;
  fs::create_directories(tmp / "d");
  fs::permissions(tmp / "d", fs::perms(0755));
  // False means that nothing was restricted. A folder and a missing path give the same answer, so
  // a caller cannot tell them apart by it.
  EXPECT_FALSE(restrict_to_owner(tmp / "d"));
  EXPECT_EQ(mode_of(tmp / "d"), 0755u);
  EXPECT_FALSE(restrict_to_owner(tmp / "missing"));
}

TEST(PathsTest, LoadAppConfigReadsOnlyAnObject) {
  TempDir tmp;
  // Two of these are valid JSON but not objects, and two do not parse at all. Both kinds must give
  // an empty object, so callers can look up members without checking first.
  const std::vector<std::pair<const char*, std::string>> broken = {
      {"array", "[1, 2]"}, {"malformed", "{\"a\": "}, {"empty", ""}, {"text", "\"x\""}};
  for (const auto& [name, content] : broken) {
    SCOPED_TRACE(name);
    const auto p = tmp.write(std::string(name) + ".json", content);
    const Row cfg = load_app_config(p);
    EXPECT_TRUE(cfg.is_object());
    EXPECT_TRUE(cfg.empty());
  }
  EXPECT_TRUE(load_app_config(tmp / "missing.json").empty());
  // A folder under the config file's name exists but cannot be read as a file, and it must count
  // as no config too.
  fs::create_directories(tmp / "dir.json");
  EXPECT_TRUE(load_app_config(tmp / "dir.json").empty());

  const auto good = tmp.write("good.json", R"({"b": 1, "a": true})");
  // Loading keeps the members in the file's order, "b" before "a"; sorting happens only on saving.
  EXPECT_EQ(load_app_config(good).dump(), R"({"b":1,"a":true})");
}

TEST(PathsTest, SaveAppConfigWritesSortedIndentedAsciiAtomically) {
  TempDir tmp;
  // Neither "new" nor "sub" exists yet, so saving has to make the parent folders.
  const fs::path target = tmp / "new/sub/config.json";
  const Row cfg = {
      {"zeta", "Caf\u00e9"}, {"catalogue_path", "/x/y.db"}, {"nested", {{"b", 1}, {"a", 2}}}};
  EXPECT_EQ(save_app_config(cfg, target), target);
  const auto text = util::read_file(target);
  ASSERT_TRUE(text);
  // The exact text pins the whole format: keys sorted at each level, two spaces of indent,
  // "format" added, non-ASCII characters escaped and no line break at the end.
  EXPECT_EQ(*text,
            "{\n"
            "  \"catalogue_path\": \"/x/y.db\",\n"
            "  \"format\": 1,\n"
            "  \"nested\": {\n"
            "    \"a\": 2,\n"
            "    \"b\": 1\n"
            "  },\n"
            "  \"zeta\": \"Caf\\u00e9\"\n"
            "}");
  EXPECT_EQ(mode_of(target), 0600u);
  // Any helper file used for the write would have to be gone by now, so the config file must be
  // the only entry in its folder.
  for (const auto& entry : fs::directory_iterator(target.parent_path())) {
    EXPECT_EQ(entry.path().filename(), "config.json") << "left behind: " << entry.path();
  }
  EXPECT_FALSE(cfg.contains("format"));  // the caller's mapping is copied, not changed

  // A "format" the caller supplies is kept: 7 is not replaced by the default 1. The call also
  // shows that an existing file can be overwritten.
  save_app_config(Row{{"format", 7}, {"x", 1}}, target);
  EXPECT_EQ(load_app_config(target)["format"], 7);
  EXPECT_THROW(save_app_config(Row::array(), target), ValueError);
}

TEST(PathsTest, SaveAppConfigDefaultsToTheSupportDirectory) {
  TempDir tmp;
  const Env env{{"LUMATROVE_DATA_DIR", (tmp / "support").string()}};
  // Without a target the path comes from the environment, the same one that loading uses below.
  // Even an empty object is stored with its "format" member.
  EXPECT_EQ(save_app_config(Row::object(), std::nullopt, env), tmp / "support/config.json");
  EXPECT_EQ(load_app_config(std::nullopt, env).dump(), R"({"format":1})");
}

// A value that is relative, empty, not a text or absent gives no catalog instead of an error, so a
// damaged setting cannot stop the lookup.
TEST(PathsTest, ConfiguredCatalogueNeedsAnAbsoluteText) {
  const std::vector<std::pair<Row, std::optional<std::string>>> cases = {
      {Row{{"catalogue_path", "/a/b.db"}}, "/a/b.db"},
      {Row{{"catalogue_path", "rel/b.db"}}, std::nullopt},
      {Row{{"catalogue_path", ""}}, std::nullopt},
      {Row{{"catalogue_path", 5}}, std::nullopt},
      {Row::object(), std::nullopt},
  };
  for (const auto& [cfg, expected] : cases) {
    SCOPED_TRACE(cfg.dump());
    EXPECT_EQ(configured_catalogue(cfg), expected);
  }
  TempDir tmp;
  const Env env{{"LUMATROVE_DATA_DIR", tmp.path().string()}};
  tmp.write("config.json", R"({"catalogue_path": "/from/file.db"})");
  // Without a config passed in, the function loads the one in the data folder by itself.
  EXPECT_EQ(configured_catalogue(std::nullopt, env), "/from/file.db");
}

TEST(PathsTest, RecordCatalogueChoiceKeepsOtherMembers) {
  TempDir tmp;
  const auto cfg_path =
      tmp.write("config.json", R"({"face_recognition_enabled": true, "custom": [1], "format": 1})");
  // The choice is stored absolute and normalized, so it does not depend on a later working folder.
  // "rel/.." cancels out in the text; the folder "rel" need not exist.
  const Row saved = record_catalogue_choice("rel/../lib.db", cfg_path);
  const std::string expected_path = (fs::current_path() / "lib.db").string();
  EXPECT_EQ(saved["catalogue_path"], expected_path);
  EXPECT_EQ(saved["first_run_completed"], true);
  // Reading the file again shows that the members reached the disk and not only the returned row,
  // and that the unrelated members survived the rewrite.
  const Row reread = load_app_config(cfg_path);
  EXPECT_EQ(reread["face_recognition_enabled"], true);
  EXPECT_EQ(reread["custom"], Row::array({1}));
  EXPECT_EQ(reread["catalogue_path"], expected_path);
  EXPECT_EQ(configured_catalogue(reread), expected_path);
}

TEST(PathsTest, ExtendedPathTexts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(C:\Users\you\Pictures)", R"(\\?\C:\Users\you\Pictures)"},
      {R"(\\nas\share\photos)", R"(\\?\UNC\nas\share\photos)"},
      {R"(\\?\D:\already)", R"(\\?\D:\already)"},
      {R"(\\?\UNC\srv\s)", R"(\\?\UNC\srv\s)"},
  };
  for (const auto& [plain, extended] : cases) {
    SCOPED_TRACE(plain);
    // A drive path just gets the prefix put in front, while a share path has its two leading
    // backslashes replaced by the UNC form. The last two rows already have a prefix and must stay
    // as they are.
    EXPECT_EQ(as_extended_path(plain), extended);
    EXPECT_EQ(as_extended_path(as_extended_path(plain)), extended);
  }
  // Only the plain forms go round here. A text that started out extended would lose its prefix and
  // so not come back equal.
  for (const std::string p : {R"(C:\Users\you\Pictures)", R"(\\nas\share\photos)"}) {
    EXPECT_EQ(strip_extended_prefix(as_extended_path(p)), p);
  }
  EXPECT_EQ(strip_extended_prefix("/plain/posix"), "/plain/posix");
}

TEST(PathsTest, BundleResourceDirOfADevelopmentCopyIsTheCheckout) {
  // This test binary sits in the build folder of the checkout that holds the package folder.
  const fs::path dir = bundle_resource_dir(false);
  // This compares the folders themselves and not their spelling, so a symbolic link or an
  // unnormalized path to the checkout still passes.
  EXPECT_TRUE(fs::equivalent(dir, testing::source_dir())) << dir;
  EXPECT_TRUE(fs::exists(dir / "lumatrove" / "system" / "paths.h"));
  EXPECT_EQ(bundle_resource_dir(true), executable_dir());
  EXPECT_TRUE(fs::exists(executable_dir() / "lumatrove_tests")) << executable_dir();
}

TEST(PathsTest, BundleResourceDirSearchesUpFromTheExecutableFolder) {
  TempDir root;
  const fs::path build = root / "checkout" / "out" / "bin";
  fs::create_directories(build);
  // Neither the executable's folder nor its parent hold a package folder; a file named like one
  // (the command-line program in a build folder) does not count.
  root.write("checkout/out/lumatrove", "program");
  // With no package folder found on the way up, the search falls back to the folder it started
  // from.
  EXPECT_EQ(bundle_resource_dir(false, build), build);
  fs::create_directories(root / "checkout" / "lumatrove");
  // The folder two levels up now wins, although the file of the same name in "out" lies nearer to
  // the start.
  EXPECT_EQ(bundle_resource_dir(false, build), root / "checkout");
  // A packaged build keeps its resources beside the executable.
  EXPECT_EQ(bundle_resource_dir(true, build), build);
}

TEST(PathsTest, ADevelopmentCopyServesThePageItsBuildPutTogether) {
  TempDir root;
  root.write("checkout/lumatrove/ui/page.html", "template");
  const fs::path build = root / "checkout" / "build";
  // The page must resolve to the build's own "ui" folder and not to the template in the package
  // folder, whether the search starts in the build folder or in "tests" below it.
  fs::create_directories(build / "tests");
  // Not built yet: the path the build will write, so a report names what is missing.
  EXPECT_EQ(default_page_file(false, build), build / "ui" / "index.html");
  root.write("checkout/build/ui/index.html", "<html></html>");
  EXPECT_EQ(default_page_file(false, build), build / "ui" / "index.html");
  // The test programs sit in a folder of the build.
  EXPECT_EQ(default_page_file(false, build / "tests"), build / "ui" / "index.html");
  // A packaged build reads the page of its package, beside the executable.
  EXPECT_EQ(default_page_file(true, build), build / "lumatrove" / "ui" / "index.html");
}

}  // namespace
}  // namespace lumatrove::paths
