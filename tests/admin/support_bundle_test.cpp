// Tests of the support bundle: its members and manifest, path and secret redaction, the ZIP as
// other readers see it, naming and the overwrite rule.
#include "lumatrove/admin/support_bundle.h"

#include <stdlib.h>
#include <zip.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lumatrove/util/json.h"
#include "lumatrove/util/process.h"
#include "tests/support/catalog_fixture.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::support_bundle {
namespace {

using lumatrove::testing::CatalogFixture;
using lumatrove::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

struct ZipMember {
  std::string content;
  zip_uint16_t method = 0;
  std::tm modified{};
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
};

struct ZipContents {
  std::vector<std::string> names;  // in archive order
  std::map<std::string, ZipMember> members;
  // A name the archive lacks makes at() throw std::out_of_range, which fails the test instead of
  // yielding an empty text. The result refers into this object, so the ZipContents must outlive
  // it; json() returns by value and can therefore be called on a temporary, as some tests do.
  const std::string& text(const std::string& name) const { return members.at(name).content; }
  Json json(const std::string& name) const { return util::parse_json(text(name)); }
};

// Opens the archive through libzip rather than the project's own code, with ZIP_CHECKCONS asking
// for extra consistency checks between the headers, and copies everything out so that nothing
// depends on the archive after zip_close.
ZipContents read_zip(const fs::path& path) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (archive == nullptr) throw std::runtime_error("libzip cannot open " + path.string());
  ZipContents contents;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_index(archive, index, 0, &st);
    ZipMember member;
    member.method = st.comp_method;
    // ZIP entries carry wall-clock fields without a zone. libzip converts them to a time_t as
    // local time, and localtime_r undoes that, so the recovered fields are the same in whatever
    // zone the test runs.
    const std::time_t mtime = st.mtime;
    localtime_r(&mtime, &member.modified);
    zip_file_get_external_attributes(archive, index, 0, &member.opsys, &member.attributes);
    // st.size is the uncompressed size, so content ends up as the unpacked bytes and its length
    // can be compared with the sizes in the manifest.
    member.content.resize(st.size);
    zip_file_t* file = zip_fopen_index(archive, index, 0);
    zip_fread(file, member.content.data(), st.size);
    zip_fclose(file);
    // The map sorts by name and would hide the archive order, so names records it separately. A
    // name stored twice would appear twice here but once in members, holding the later entry.
    contents.names.push_back(st.name);
    contents.members[st.name] = member;
  }
  zip_close(archive);
  return contents;
}

// Creates the missing parent folders and replaces an existing file. The stream is a temporary that
// closes at the end of the statement, so the content is readable by the time put returns.
void put(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Finds leftovers by name prefix in the system's temporary folder. The prefix has to agree with
// the one the bundle code gives its scratch folder, or the tests that expect an empty list would
// pass without checking anything. Returning names instead of a count lets a failure show what was
// left.
std::vector<std::string> scratch_dirs_left() {
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("lt-support-")) left.push_back(name);
  }
  return left;
}

constexpr double kNow = 1765000000;  // a fixed second, so names are predictable
constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

// A home folder holding the data directory and one indexed root, a catalog that knows the root,
// and a log that names paths under each of them.
class BundleTest : public ::testing::Test {
 protected:
  BundleTest()
      : home(dir / "home"),
        data_dir(home / ".lumatrove"),
        root(home / "Pictures"),
        out(dir / "out") {
    fs::create_directories(data_dir / "logs");
    drive = catalog.add_drive(root.string());
    catalog.add_scan(drive);
  }

  // Builds a fresh value on each call, so a test can change its copy freely. The clock, build
  // information and doctor result are fixed here, which keeps names and members independent of the
  // machine and the moment.
  BundleOptions options() const {
    BundleOptions o;
    // The constructor does not create the out folder, so a bundle written here also shows that
    // create_bundle makes the missing parent.
    o.output = out / "bundle.zip";
    o.home = home;
    o.data_dir = data_dir;
    o.db_path = catalog.db_path();
    o.now = kNow;
    o.build_info = Row{{"app_version", "9.9.9"}, {"build_commit", "abc1234"}};
    o.doctor_json = Json{{"schema", "lumatrove.doctor/1"}, {"checks", Json::array()}};
    return o;
  }

  void write_log(const std::string& name, const std::string& text) const {
    put(data_dir / "logs" / name, text);
  }

  // Members are initialised in this order, whatever the constructor's list says: dir must stay
  // ahead of the paths, which are built from it, and home ahead of data_dir and root.
  TempDir dir;
  CatalogFixture catalog;
  fs::path home, data_dir, root, out;
  std::int64_t drive = 0;
};

TEST_F(BundleTest, HoldsTheMembersInNameOrderEachDeflatedDatedAndReadable) {
  write_log("lumatrove.log", "live\n");
  write_log("lumatrove.log.1", "older\n");
  write_log("other.txt", "not a log\n");
  // The link's name fits the pattern of a rotated log and its target is a real log, so being a
  // link is what keeps it out. other.txt above is the opposite case: a regular file with the wrong
  // name.
  fs::create_symlink(data_dir / "logs" / "lumatrove.log", data_dir / "logs" / "lumatrove.log.2");

  const BundleResult result = create_bundle(options());

  EXPECT_EQ(result.path, out / "bundle.zip");
  const ZipContents zip = read_zip(result.path);
  // Order is by byte value, so the capital P puts PRIVACY.txt ahead of the lower-case names, and
  // lumatrove.log precedes lumatrove.log.1 because it is a prefix of it.
  EXPECT_THAT(zip.names,
              ElementsAre("PRIVACY.txt", "config.json", "database.json", "dependencies.json",
                          "doctor.json", "launcher.json", "logs/lumatrove.log",
                          "logs/lumatrove.log.1", "manifest.json", "system.json", "version.json"));
  for (const auto& [name, member] : zip.members) {
    SCOPED_TRACE(name);
    EXPECT_EQ(member.method, ZIP_CM_DEFLATE);
    // tm_year counts from 1900 and tm_mon from 0, so these lines expect 1 January 1980, the
    // earliest date a ZIP entry's time field can hold. The date is thus fixed and unrelated to
    // kNow.
    EXPECT_EQ(member.modified.tm_year, 80);
    EXPECT_EQ(member.modified.tm_mon, 0);
    EXPECT_EQ(member.modified.tm_mday, 1);
    // Seconds since midnight; no term can be negative, so a sum of 0 means hour, minute and second
    // are all 0.
    EXPECT_EQ(member.modified.tm_hour * 3600 + member.modified.tm_min * 60 + member.modified.tm_sec,
              0);
    EXPECT_EQ(member.opsys, ZIP_OPSYS_UNIX);
    EXPECT_EQ(member.attributes, 27525120u);
  }
  EXPECT_THAT(scratch_dirs_left(), ::testing::IsEmpty());

  // Another reader lists the same members.
  const auto listing = util::run_process({"unzip", "-l", result.path.string()});
  if (!listing.start_failed) {  // where unzip is installed
    EXPECT_TRUE(listing.ok()) << listing.stderr_text;
    EXPECT_THAT(listing.stdout_text, HasSubstr("1980-01-01 00:00   manifest.json"));
    EXPECT_THAT(listing.stdout_text, HasSubstr("logs/lumatrove.log.1"));
    // The total matches the eleven names listed above, so a change to the set of members has to be
    // made in both places.
    EXPECT_THAT(listing.stdout_text, HasSubstr("11 files"));
  }
}

TEST_F(BundleTest, ManifestListsComponentsInCollectionOrderWithTheirSizes) {
  write_log("lumatrove.log", "one line\n");
  const BundleResult result = create_bundle(options());
  const ZipContents zip = read_zip(result.path);
  const Json manifest = zip.json("manifest.json");

  // Both sides pass through text into plain nlohmann::json, whose objects compare without regard
  // to key order. The manifest handed to the caller and the one in the archive must therefore
  // agree in content.
  EXPECT_EQ(nlohmann::json::parse(manifest.dump()), nlohmann::json::parse(result.manifest.dump()));
  EXPECT_EQ(manifest["schema"], "lumatrove.support-bundle/1");
  EXPECT_EQ(manifest["created_at"], 1765000000);
  EXPECT_EQ(manifest["app_version"], "9.9.9");
  EXPECT_EQ(manifest["build_commit"], "abc1234");
  EXPECT_EQ(manifest["redact_paths"], true);
  EXPECT_EQ(manifest["excluded"].size(), 12u);
  EXPECT_EQ(manifest["excluded"][0], "sqlite database file");
  std::vector<std::string> names;
  for (const Json& c : manifest["components"]) {
    names.push_back(c["name"]);
    SCOPED_TRACE(names.back());
    EXPECT_EQ(c["status"], "ok");
    EXPECT_EQ(c["error"], "");
    // Compared with the unpacked member, so bytes means the size after redaction and before
    // compression.
    EXPECT_EQ(c["bytes"], zip.text(names.back()).size());
  }
  // This is the order of collection, with version.json first and the logs last, unlike the name
  // order inside the archive. manifest.json is absent because it does not list itself.
  EXPECT_THAT(names, ElementsAre("version.json", "system.json", "dependencies.json", "doctor.json",
                                 "config.json", "database.json", "launcher.json", "PRIVACY.txt",
                                 "logs/lumatrove.log"));
  // ASSERT ends the test on a mismatch, so back() is not reached with an empty component list.
  ASSERT_EQ(result.components.size(), names.size());
  EXPECT_EQ(result.components.back().arcname, "logs/lumatrove.log");

  // Every JSON member is written indented by two with sorted keys.
  EXPECT_EQ(zip.text("version.json"),
            "{\n  \"app_version\": \"9.9.9\",\n  \"build_commit\": \"abc1234\"\n}");
  const std::string privacy = zip.text("PRIVACY.txt");
  // The heading has 42 characters and the line beneath it 45, so a rule computed from the
  // heading's length would not match.
  EXPECT_THAT(privacy, ::testing::StartsWith("Lumatrove support bundle -- privacy notice\n" +
                                             std::string(45, '=') + "\n\n"));
  EXPECT_THAT(privacy, ::testing::EndsWith("with whom to share it.\n"));
}

TEST_F(BundleTest, DescribesTheCatalogWithoutAnyPathAndTheConfiguration) {
  catalog.add_file({.drive_id = drive, .mime_type = std::string("image/jpeg")});
  catalog.add_file({.drive_id = drive, .mime_type = std::string("text/plain")});
  catalog.add_file(
      {.drive_id = drive, .mime_type = std::string("image/png"), .status = std::string("removed")});
  BundleOptions o = options();
  o.host = "127.0.0.2";
  o.port = 9000;
  o.enable_vision = true;
  const ZipContents zip = read_zip(create_bundle(o).path);

  const Json database = zip.json("database.json");
  EXPECT_EQ(database["present"], true);
  EXPECT_GT(database["db_bytes"].get<std::int64_t>(), 0);
  // Checks the type and leaves the value open, so a new schema version does not break this test.
  EXPECT_TRUE(database["schema_version"].is_number_integer());
  // The JPEG and the text file give files_indexed 2, and the JPEG alone gives images 1. The PNG is
  // an image too, but its removed status keeps it out of both counts.
  EXPECT_EQ(
      database["counts"],
      Json({{"files_indexed", 2}, {"images", 1}, {"indexed_roots", 1}, {"vision_embeddings", 0}}));
  // Stricter than looking for known folders: one slash anywhere fails, so a redacted path such as
  // <HOME>/x or a MIME type such as image/jpeg would be caught as well.
  EXPECT_THAT(zip.text("database.json"), Not(HasSubstr("/")));

  // The fixture's database lies under none of the redacted folders, so db_path is expected
  // unchanged although redaction is on, while data_dir is replaced as a whole.
  EXPECT_EQ(zip.json("config.json"), Json({{"data_dir", "<DATA_DIR>"},
                                           {"db_path", catalog.db_path().string()},
                                           {"host", "127.0.0.2"},
                                           {"port", 9000},
                                           {"vision_enabled_default", true}}));
  const Json launcher = zip.json("launcher.json");
  EXPECT_EQ(launcher["venv_dir"], "<DATA_DIR>/beta-venv");
  EXPECT_EQ(launcher["venv_runtime_present"], false);
  EXPECT_TRUE(launcher["provision_marker"].is_null());
  const Json system = zip.json("system.json");
  EXPECT_EQ(system["sqlite_fts5"], true);
  EXPECT_EQ(system["system"], "Linux");
  // The libtorch entry may be null, as another test here accepts, and a null entry still counts
  // towards the size.
  EXPECT_EQ(zip.json("dependencies.json").size(), 11u);
}

TEST_F(BundleTest, ReportsTheProvisionMarkerOfTheLauncherFolder) {
  put(data_dir / "beta-venv" / ".lumatrove-provision.json",
      R"({"format": 1, "requirements_hash": "ab", "written_at": 5})");
  // An empty file with no execute permission is enough, so venv_runtime_present goes by the file's
  // presence and not by whether it could run.
  put(data_dir / "beta-venv" / "bin" / "lumatrove", "");
  const Json launcher = read_zip(create_bundle(options()).path).json("launcher.json");
  EXPECT_EQ(launcher["venv_runtime_present"], true);
  EXPECT_EQ(launcher["provision_marker"]["requirements_hash"], "ab");
}

// Root and data directory both lie inside home, so the order of replacement matters. If home went
// first, home/Pictures/2020/a.jpg would become <HOME>/Pictures/2020/a.jpg and the longer root text
// would no longer be found; longest first gives <ROOT_1>/2020/a.jpg.
TEST_F(BundleTest, RedactsRootsHomeAndDataDirectoryLongestFirst) {
  write_log("lumatrove.log", "read " + (root / "2020" / "a.jpg").string() + " and " +
                                 (home / "Documents" / "b.txt").string() + " into " +
                                 (data_dir / "lumatrove.db").string() + "\n");
  BundleOptions o = options();
  // The extra pair of braces makes checks an array holding one object. Redaction has to reach
  // strings at that depth while leaving the plain word data_dir and the number 12345 as they are.
  o.doctor_json =
      Json{{"checks", {{{"name", "data_dir"}, {"detail", data_dir.string()}}}}, {"free", 12345}};
  const ZipContents zip = read_zip(create_bundle(o).path);

  EXPECT_EQ(zip.text("logs/lumatrove.log"),
            "read <ROOT_1>/2020/a.jpg and <HOME>/Documents/b.txt into <DATA_DIR>/lumatrove.db\n");
  const Json doctor = zip.json("doctor.json");
  EXPECT_EQ(doctor["checks"][0]["detail"], "<DATA_DIR>");
  EXPECT_EQ(doctor["checks"][0]["name"], "data_dir");
  EXPECT_EQ(doctor["free"], 12345);
  // Home is a prefix of both the root and the data directory, so its absence from a member rules
  // out all three raw paths.
  for (const auto& [name, member] : zip.members) {
    SCOPED_TRACE(name);
    EXPECT_THAT(member.content, Not(HasSubstr(home.string())));
  }
}

TEST_F(BundleTest, WithoutRedactionStoresPathsUnchangedButNeverSecrets) {
  // The options do not carry this token; the lock file in the data directory is where it is
  // recorded. In the log it follows "shutdown with", so no key such as token= or password: marks
  // it as a secret.
  put(data_dir / "locks" / "lumatrove-0123456789ab.lock",
      std::string(R"({"db_path": "x", "token": ")") + kToken + "\"}");
  const std::string path_line = "opened " + (root / "a.jpg").string();
  // Four kinds of secret share one log: the bare token, a query parameter, a value after
  // "password:", and a text named by the caller. The query value ends at the ampersand, so
  // token=s3cr3t&y=1 becomes token=<SECRET>&y=1 and the y parameter survives.
  write_log("lumatrove.log", path_line + "\nshutdown with " + kToken +
                                 "\nGET /x?token=s3cr3t&y=1\npassword: hunter2\nserver token " +
                                 "given-by-caller\n");
  BundleOptions o = options();
  // Switches off path replacement alone. The expected log keeps the picture's full path, yet all
  // four secrets are still replaced.
  o.redact_paths = false;
  o.secrets = {"given-by-caller"};
  const BundleResult result = create_bundle(o);
  const ZipContents zip = read_zip(result.path);

  EXPECT_EQ(zip.text("logs/lumatrove.log"),
            path_line +
                "\nshutdown with <SECRET>\nGET /x?token=<SECRET>&y=1"
                "\npassword: <SECRET>\nserver token <SECRET>\n");
  EXPECT_EQ(zip.json("config.json")["data_dir"], data_dir.string());
  EXPECT_EQ(result.manifest["redact_paths"], false);
  for (const auto& [name, member] : zip.members) {
    SCOPED_TRACE(name);
    EXPECT_THAT(member.content, Not(HasSubstr(kToken)));
    EXPECT_THAT(member.content, Not(HasSubstr("hunter2")));
  }
}

TEST_F(BundleTest, TheTensorRuntimeEntryIsItsVersionTextOrNull) {
  BundleOptions o = options();
  o.overwrite = true;
  o.vision_probe = [](const std::string&) { return true; };
  const Json deps = read_zip(create_bundle(o).path).json("dependencies.json");
  const Json& torch = deps["libtorch"];
  if (!torch.is_null()) {
    // get<std::string>() throws on any other JSON type, so the type is asserted first and a wrong
    // one is reported together with the whole object.
    ASSERT_TRUE(torch.is_string()) << deps.dump();
    const std::string text = torch.get<std::string>();
    EXPECT_NE(text, "installed");
    // The text must start with a digit, so 2.1 would pass while a word or v2.1 would not. The
    // empty() test comes first because front() on an empty string is undefined.
    EXPECT_TRUE(!text.empty() && text.front() >= '0' && text.front() <= '9') << text;
  }
}

TEST_F(BundleTest, DependenciesAndDoctorReadTheSameVisionProbe) {
  for (const bool present : {true, false}) {
    SCOPED_TRACE(present);
    BundleOptions o = options();
    o.doctor_json.reset();  // the built-in doctor
    // Both passes write to the same bundle.zip, so the second would be refused without overwrite.
    o.overwrite = true;
    o.vision_probe = [present](const std::string&) { return present; };
    const auto zip = read_zip(create_bundle(o).path);
    const Json deps = zip.json("dependencies.json");
    EXPECT_EQ(deps["clip"].is_null(), !present) << deps.dump();
    EXPECT_EQ(deps["libtorch"].is_null(), !present) << deps.dump();
    std::optional<Json> vision;
    // Kept in a named variable because the loop refers into it; ranging over the checks of a
    // temporary would leave the loop with a dangling reference.
    const Json doctor = zip.json("doctor.json");
    for (const Json& check : doctor["checks"]) {
      if (check["name"] == "vision_deps") vision = check;
    }
    // ASSERT stops here if the doctor reported no vision_deps check, since the next line
    // dereferences the optional. Missing vision libraries are expected to give a warning, not a
    // failure.
    ASSERT_TRUE(vision);
    EXPECT_EQ((*vision)["status"], present ? "PASS" : "WARN");
  }
}

TEST_F(BundleTest, UndecodableLogBytesAreReplaced) {
  // The byte ff cannot occur in UTF-8, and the expected ef bf bd is the encoding of U+FFFD, the
  // replacement character. The space after \xff matters: without it the b of "byte" would be read
  // as part of the hex escape.
  write_log("lumatrove.log", "bad \xff byte\n");
  const ZipContents zip = read_zip(create_bundle(options()).path);
  EXPECT_EQ(zip.text("logs/lumatrove.log"), "bad \xef\xbf\xbd byte\n");
}

TEST(BundleEdges, NoCatalogAndNoLogsStillGiveABundle) {
  TempDir dir;
  fs::create_directories(dir / "data" / "logs");
  dir.write("data/logs/notes.txt", "x");
  // Neither entry in the logs folder qualifies: notes.txt has the wrong name, and lumatrove.log
  // has the right name but is a link. The folder therefore exists and still yields no logs.
  fs::create_symlink(dir / "data" / "logs" / "notes.txt", dir / "data" / "logs" / "lumatrove.log");
  BundleOptions o;
  o.output = dir / "b.zip";
  o.data_dir = dir / "data";
  o.home = dir / "home";
  // With no doctor_json given, the doctor is run through this hook. The request must name the
  // default lumatrove.db because db_path is unset, and the exception must end up as text in
  // doctor.json instead of stopping the bundle.
  o.run_doctor = [](const DoctorRequest& request) -> Json {
    EXPECT_EQ(request.db_path.filename(), "lumatrove.db");
    throw RuntimeError("probe exploded");
  };
  const BundleResult result = create_bundle(o);
  const ZipContents zip = read_zip(result.path);

  EXPECT_EQ(zip.json("database.json"), Json({{"note", "no database yet"}, {"present", false}}));
  EXPECT_EQ(zip.json("doctor.json"), Json({{"error", "doctor failed: probe exploded"}}));
  // When nothing is collected, one entry named after the folder stands in for the logs. It exists
  // in the manifest alone; the archive has no member beginning with logs/.
  const Json logs = result.manifest["components"].back();
  EXPECT_EQ(
      logs,
      Json({{"name", "logs/"}, {"status", "missing"}, {"error", "no logs found"}, {"bytes", 0}}));
  for (const auto& name : zip.names) EXPECT_THAT(name, Not(::testing::StartsWith("logs/")));
  for (const auto& [name, member] : zip.members) {
    if (name != "PRIVACY.txt") {
      EXPECT_THAT(member.content, Not(HasSubstr("<ROOT_"))) << name;
    }
  }
}

TEST(BundleEdges, UnreadableCatalogIsDescribedAndTheBundleWritten) {
  TempDir dir;
  // 4096 bytes of x exist as a file but lack the SQLite header, so the size can be reported while
  // reading fails. No WAL file is created beside it, and wal_bytes is then -1 instead of 0.
  const fs::path db = dir.write("broken.db", std::string(4096, 'x'));
  BundleOptions o;
  o.output = dir / "b.zip";
  o.data_dir = dir / "data";
  o.db_path = db;
  o.doctor_json = Json::object();
  const Json database = read_zip(create_bundle(o).path).json("database.json");
  EXPECT_EQ(database["present"], true);
  EXPECT_EQ(database["db_bytes"], 4096);
  EXPECT_EQ(database["wal_bytes"], -1);
  EXPECT_THAT(database["error"].get<std::string>(),
              ::testing::StartsWith("database present but unreadable: "));
  EXPECT_FALSE(database.contains("counts"));
}

TEST(BundleEdges, RefusesToOverwriteUnlessAskedAndCleansUpAfterAFailedMove) {
  TempDir dir;
  BundleOptions o;
  // The output is an existing folder, so the file name is derived from build_commit and now.
  // Fixing now makes the second call choose the same name, where the real clock might already have
  // moved on.
  o.output = dir.path();
  o.data_dir = dir / "data";
  o.now = kNow;
  o.build_info = Row{{"app_version", "1"}, {"build_commit", "c1"}};
  o.doctor_json = Json::object();
  const fs::path first = create_bundle(o).path;
  EXPECT_EQ(first.parent_path(), dir.path());
  try {
    create_bundle(o);
    FAIL() << "a second bundle in the same second was written";
  } catch (const FileExistsError& e) {
    EXPECT_EQ(std::string(e.what()),
              "refusing to overwrite existing bundle: " + first.string() + " (use overwrite)");
  }
  o.overwrite = true;
  EXPECT_EQ(create_bundle(o).path, first);
  // One second later the time stamp in the name differs, so no conflict arises even with overwrite
  // off.
  o.now = kNow + 1;
  o.overwrite = false;
  EXPECT_NE(create_bundle(o).path, first);

  // An output folder that cannot be made: the error reaches the caller, the scratch folder goes.
  dir.write("plain-file", "x");
  o.output = dir / "plain-file" / "b.zip";
  EXPECT_THROW(create_bundle(o), fs::filesystem_error);
  EXPECT_THAT(scratch_dirs_left(), ::testing::IsEmpty());
}

TEST(BundleEdges, ABundleWrittenMeanwhileUnderTheSameNameIsNeverReplaced) {
  TempDir dir;
  BundleOptions o;
  o.output = dir.path();
  o.data_dir = dir / "data";
  o.now = kNow;
  o.build_info = Row{{"app_version", "1"}, {"build_commit", "c1"}};
  // Computed with the same commit and second as the options, so it is the very name create_bundle
  // will choose; if the two differed, there would be no clash to test.
  const fs::path taken = dir / default_bundle_name("c1", kNow);
  // Another request of the same second finishes while this one is being assembled.
  o.run_doctor = [&taken](const DoctorRequest&) {
    std::ofstream(taken) << "the other bundle";
    return Json::object();
  };
  // The file appears during assembly, after any check made at the start, so the conflict has to be
  // noticed when the finished bundle is put in place.
  EXPECT_THROW(create_bundle(o), FileExistsError);
  std::string kept;
  // The text contains no newline, so a single getline reads the whole file.
  std::getline(std::ifstream(taken), kept);
  EXPECT_EQ(kept, "the other bundle");
  EXPECT_THAT(scratch_dirs_left(), ::testing::IsEmpty());
}

TEST(BundleNaming, OutputPathRules) {
  TempDir dir;
  fs::create_directories(dir / "existing");
  const std::string name = "lumatrove-support-x.zip";
  // Without an output the name goes into the current folder. The "new" folder does not exist, so
  // its trailing slash is what marks it as a folder. A plain "report" gains .zip, while REPORT.ZIP
  // stays as written because the extension is matched without regard to case.
  const struct {
    std::optional<fs::path> output;
    fs::path expected;
  } cases[] = {
      {std::nullopt, fs::current_path() / name},
      {dir / "existing", dir / "existing" / name},
      {fs::path((dir / "new").string() + "/"), dir / "new" / name},
      {dir / "report", dir / "report.zip"},
      {dir / "REPORT.ZIP", dir / "REPORT.ZIP"},
      {dir / "r.zip", dir / "r.zip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output ? c.output->string() : "(none)");
    EXPECT_EQ(resolve_output_path(c.output, name), c.expected);
  }
}

TEST(BundleNaming, DefaultNameUsesLocalTimeAndASafeCommit) {
  const std::time_t when = 1765000000;
  std::tm local{};
  // The expected stamp uses the machine's own zone, so the test holds wherever it runs.
  localtime_r(&when, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  // The fraction .7 is dropped, not rounded up, or the stamp would be one second later. The slash
  // and the space in the commit each become an underscore, so the commit cannot add a folder level
  // to the name.
  EXPECT_EQ(default_bundle_name("ab/c d", 1765000000.7),
            std::string("lumatrove-support-") + stamp + "-ab_c_d.zip");
  EXPECT_EQ(default_bundle_name("", 1765000000),
            std::string("lumatrove-support-") + stamp + "-unknown.zip");
}

TEST(BundleRedactor, LongestRawTextWinsAndEmptyPairsAreDropped) {
  // The longest raw text comes first: /h/.lt with 6 characters, the two roots with 4, then /h with
  // 2. Equal lengths keep the order given, so /h/b is ROOT_1 and /h/a is ROOT_2. The empty root
  // and the repeated /h/b use up no number.
  const Redactor redactor = build_redactor(true, "/h", "/h/.lt", {"/h/b", "/h/a", "", "/h/b"});
  EXPECT_EQ(
      redactor.mapping(),
      (Redactor::Mapping{
          {"/h/.lt", "<DATA_DIR>"}, {"/h/b", "<ROOT_1>"}, {"/h/a", "<ROOT_2>"}, {"/h", "<HOME>"}}));
  EXPECT_EQ(redactor.apply("/h/a/x /h/b /h/.lt/y /h/z"),
            "<ROOT_2>/x <ROOT_1> <DATA_DIR>/y <HOME>/z");
  EXPECT_EQ(Redactor(false, {{"/h", "<HOME>"}}).apply("/h/x"), "/h/x");
  // An empty raw text would match at every position, so such a pair must be dropped instead of
  // applied.
  EXPECT_EQ(Redactor(true, {{"", "<E>"}}).apply("abc"), "abc");
}

}  // namespace
}  // namespace lumatrove::support_bundle
