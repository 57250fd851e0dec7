// Tests of the doctor: each check's rule and wording under injected probes, the catalog probe on
// real files, the renderings, the command's paths and output, the real program on a fresh data
// folder, and the support bundle's doctor.json.
#include "lumatrove/cli/doctor_command.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lumatrove/db/schema.h"
#include "lumatrove/admin/doctor.h"
#include "lumatrove/util/errors.h"
#include "lumatrove/admin/support_bundle.h"
#include "lumatrove/util/process.h"
#include "lumatrove/util/regex.h"
#include "lumatrove/util/text.h"
#include "lumatrove/vision/dependencies.h"
#include "tests/support/build_paths.h"
#include "tests/support/catalog_fixture.h"
#include "tests/support/cli_run.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::doctor {
namespace {

namespace fs = std::filesystem;
using lumatrove::testing::run_cli;
using lumatrove::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Tests the doctor at three levels: run_checks() with injected probes, the command built around
// the same options, and the real program as a child process on a new data folder. DoctorProbes
// gives the probes good answers, a test replaces what it wants to see fail, and run() or check()
// collects the results. This list fixes the order of the checks. The JSON tests rely on it through
// indexes, where 4 is data_dir, 8 is database and 9 is server_bind, so a new or moved check
// changes the list, those indexes and the totals of 17.
const std::vector<std::string> kCheckNames = {
    "version",           "runtime_version",  "platform",           "package_import", "data_dir",
    "data_dir_writable", "log_dir_writable", "db_parent_writable", "database",       "server_bind",
    "port_available",    "vision_default",   "vision_deps",        "sqlite_fts5",    "disk_space",
    "ui_assets",         "launcher_layout"};

// Decides which vision_deps wording and how many warnings the tests of the real program expect.
// Both components must be present.
bool built_with_vision() {
  return vision::component_present("libtorch") && vision::component_present("clip");
}

// Every outside fact answered well, in a temporary folder; each test spoils one of them.
class DoctorProbes : public ::testing::Test {
 protected:
  void SetUp() override {
    options_.data_dir = dir_ / "data";
    // A fixed version and commit keep the expected text independent of the build that runs the
    // test.
    options_.build_info = Row{{"app_version", "1.1.8"}, {"build_commit", "abc1234"}};
    options_.platform_info = PlatformInfo{"SQLite 3.40.1 (GCC 12)", {3, 40, 1}, "Linux", "x86_64"};
    options_.writable_fn = [](const fs::path&) { return true; };
    // Well above the minimum of 209715200 bytes, so disk_space passes.
    options_.disk_free_fn = [](const fs::path&) { return std::int64_t{5'000'000'000}; };
    options_.find_spec_fn = [](const std::string&) { return true; };
    options_.port_check_fn = [](const std::string&, int) { return true; };
    options_.fts5_fn = [] { return true; };
    // This probe reports failure by throwing, so an empty function means success.
    options_.package_probe_fn = [] {};
    // The page, the launcher and the package list are real files, because their checks look for
    // the given paths on disk and have no probe function to replace.
    options_.ui_index_path = dir_.write("ui/index.html", "<html></html>");
    options_.launcher_path = dir_.write("bin/lumatrove", "");
    options_.requirements_path = dir_.write("scripts/packages.txt", "sqlite3\n");
  }

  // Runs the whole set again on each call and files the results by name. The map sorts them, so a
  // test of the order must use run_checks() itself.
  std::map<std::string, CheckResult> run() {
    std::map<std::string, CheckResult> by_name;
    for (const CheckResult& result : run_checks(options_)) by_name[result.name] = result;
    return by_name;
  }
  // at() throws for an unknown name, so a misspelt check fails the test instead of giving an empty
  // result.
  CheckResult check(const std::string& name) { return run().at(name); }

  TempDir dir_;
  DoctorOptions options_;
};

TEST_F(DoctorProbes, HealthyMachinePassesEveryCheckButTheFirstRunCatalog) {
  const auto results = run_checks(options_);
  std::vector<std::string> names, statuses;
  for (const auto& r : results) {
    names.push_back(r.name);
    statuses.push_back(r.status);
  }
  EXPECT_THAT(names, ElementsAreArray(kCheckNames));
  const auto by_name = run();
  EXPECT_EQ(by_name.at("version").detail, "Lumatrove 1.1.8 (commit abc1234)");
  EXPECT_EQ(by_name.at("runtime_version").detail, "SQLite 3.40.1 (GCC 12)");
  EXPECT_EQ(by_name.at("platform").detail, "Linux x86_64");
  EXPECT_EQ(by_name.at("package_import").detail, "lumatrove importable");
  // No catalog path is set, so the log folder and the catalog's folder both follow from the data
  // folder.
  EXPECT_EQ(by_name.at("log_dir_writable").detail, (dir_ / "data" / "logs").string());
  EXPECT_EQ(by_name.at("db_parent_writable").detail, (dir_ / "data").string());
  // The temporary data folder holds no catalog, so even a healthy machine gets this one warning.
  // The guidance stays empty, as the detail already says what will happen.
  EXPECT_EQ(by_name.at("database").status, "WARN");
  EXPECT_EQ(by_name.at("database").detail,
            "no database yet (first run) -- it is created on first scan");
  EXPECT_EQ(by_name.at("database").guidance, "");
  EXPECT_EQ(by_name.at("server_bind").detail, "127.0.0.1:8765");
  EXPECT_EQ(by_name.at("port_available").detail, "127.0.0.1:8765 free");
  EXPECT_EQ(by_name.at("vision_default").detail, "disabled by default (no model download)");
  EXPECT_EQ(by_name.at("vision_deps").detail, "optional vision deps present: libtorch, clip");
  EXPECT_EQ(by_name.at("disk_space").detail, "5000000000 bytes free");
  EXPECT_EQ(by_name.at("launcher_layout").detail, "launcher + requirements present");
  // One warning is enough to make the overall status WARN, but the exit code stays 0; it takes a
  // FAIL to make it 1.
  EXPECT_EQ(overall_status(results), "WARN");
  EXPECT_EQ(exit_code(results), 0);
}

TEST_F(DoctorProbes, FailuresAndWarningsCarryTheirWordingAndGuidance) {
  struct Case {
    const char* name;
    // Changes the options after SetUp has filled them, so a case states only what differs from a
    // healthy machine.
    std::function<void(DoctorOptions&)> spoil;
    const char* check;
    const char* status;
    const char* detail;    // a prefix
    const char* guidance;  // a prefix; "" means none
  };
  const std::vector<Case> cases = {
      {"old runtime",
       [](DoctorOptions& o) {
         // The parts are compared from the left: 3 equals 3, then 29 is below 30 and decides,
         // whatever the last part is. The detail is built from these numbers, not from the version
         // text, which still says 3.40.1.
         o.platform_info->runtime_version_info = {3, 29, 9};
       },
       "runtime_version", "FAIL", "SQLite 3.29.9 is too old", "Install SQLite 3.30 or newer"},
      {"package incomplete",
       [](DoctorOptions& o) { o.package_probe_fn = [] { throw RuntimeError("no page"); }; },
       "package_import", "FAIL", "could not import lumatrove: no page",
       "Run from the Lumatrove source tree or reinstall."},
      {"data dir read-only",
       [](DoctorOptions& o) {
         // The folder is captured by value, so the probe does not depend on options that change
         // later. The catalog's folder is the same path here and gets the same answer; the case
         // looks only at data_dir_writable.
         o.writable_fn = [d = *o.data_dir](const fs::path& p) { return p != d; };
       },
       "data_dir_writable", "FAIL", "cannot write to ", "Fix permissions on the data directory"},
      {"port taken",
       [](DoctorOptions& o) { o.port_check_fn = [](const std::string&, int) { return false; }; },
       "port_available", "WARN", "127.0.0.1:8765 is in use", "Another Lumatrove may be running."},
      {"vision asked for", [](DoctorOptions& o) { o.enable_vision = true; }, "vision_default",
       "WARN", "vision is ENABLED", "Vision was explicitly enabled"},
      {"no vision libraries",
       [](DoctorOptions& o) { o.find_spec_fn = [](const std::string&) { return false; }; },
       "vision_deps", "WARN", "optional vision deps not installed: libtorch, clip",
       "This is expected in the private beta"},
      {"lookup throws",
       [](DoctorOptions& o) {
         // A lookup that throws counts as not installed, and only for that name: libtorch is still
         // found, so the detail lists clip alone.
         o.find_spec_fn = [](const std::string& n) -> bool {
           if (n == "clip") throw RuntimeError("lookup broke");
           return true;
         };
       },
       "vision_deps", "WARN", "optional vision deps not installed: clip", "This is expected"},
      {"no fts5", [](DoctorOptions& o) { o.fts5_fn = [] { return false; }; }, "sqlite_fts5", "FAIL",
       "this program's SQLite lacks FTS5", "Full-text search needs SQLite compiled with FTS5."},
      {"exactly the minimum free",
       [](DoctorOptions& o) { o.disk_free_fn = [](const fs::path&) { return kMinFreeDiskBytes; }; },
       "disk_space", "PASS", "209715200 bytes free", ""},
      {"one byte short",
       [](DoctorOptions& o) {
         // The minimum is 200 * 1024 * 1024 = 209715200 bytes and is itself enough; 209715199 is
         // the highest value that warns. The -1 of the next case means unknown and has a wording
         // of its own, so it is not reported as low space.
         o.disk_free_fn = [](const fs::path&) { return kMinFreeDiskBytes - 1; };
       },
       "disk_space", "WARN", "low free disk space: 209715199 bytes", "Free up space"},
      {"free space unknown",
       [](DoctorOptions& o) { o.disk_free_fn = [](const fs::path&) { return std::int64_t{-1}; }; },
       "disk_space", "WARN", "could not determine free disk space", ""},
      {"page missing", [](DoctorOptions& o) { o.ui_index_path = "/nowhere/index.html"; },
       "ui_assets", "FAIL", "UI asset missing: /nowhere/index.html",
       "The installation is incomplete; re-extract Lumatrove."},
      {"package list missing",
       [](DoctorOptions& o) { o.requirements_path = "/nowhere/packages.txt"; }, "launcher_layout",
       "WARN", "missing /nowhere/packages.txt",
       "The double-click launcher files were not found. You can still run Lumatrove with "
       "'lumatrove serve'."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // gtest calls SetUp once per test, not per case. Calling it again puts the good probes back,
    // so that a FAIL from one case does not reach the exit code expected of the next.
    SetUp();
    c.spoil(options_);
    const CheckResult result = check(c.check);
    EXPECT_EQ(result.status, c.status);
    EXPECT_THAT(result.detail, StartsWith(c.detail));
    // Every string starts with "", so a prefix test would accept any guidance where none is
    // wanted. The empty case is therefore compared exactly.
    if (*c.guidance) {
      EXPECT_THAT(result.guidance, StartsWith(c.guidance));
    } else {
      EXPECT_EQ(result.guidance, "");
    }
    // Looks at all the checks together: a spoilt probe that only warns must leave the exit code at
    // 0.
    EXPECT_EQ(exit_code(run_checks(options_)), std::string(c.status) == "FAIL" ? 1 : 0);
  }
}

TEST_F(DoctorProbes, DefaultVisionProbeAsksTheBuildsComponents) {
  // An empty function means that nothing is injected, and the check then asks for the components
  // built into the program.
  options_.find_spec_fn = {};
  const CheckResult deps = check("vision_deps");
  // The expected texts take it that a build has both components or neither.
  if (built_with_vision()) {
    EXPECT_EQ(deps.status, "PASS");
    EXPECT_EQ(deps.detail, "optional vision deps present: libtorch, clip");
  } else {
    EXPECT_EQ(deps.status, "WARN");
    EXPECT_EQ(deps.detail, "optional vision deps not installed: libtorch, clip");
  }
}

TEST_F(DoctorProbes, BothLayoutFilesMissingAreNamedLauncherFirst) {
  options_.launcher_path = "/nowhere/lumatrove";
  options_.requirements_path = "/nowhere/packages.txt";
  // One missing file does not hide the other: both are named, joined by a semicolon.
  EXPECT_EQ(check("launcher_layout").detail,
            "missing /nowhere/lumatrove; missing /nowhere/packages.txt");
}

TEST_F(DoctorProbes, CatalogWithoutFolderPartProbesTheWorkingFolder) {
  // A bare file name has an empty parent path, which names no folder. The check has to turn it
  // into ".", the folder in which such a name is opened.
  options_.db_path = "cat.db";
  std::vector<fs::path> probed;
  options_.writable_fn = [&probed](const fs::path& p) {
    probed.push_back(p);
    return true;
  };
  EXPECT_EQ(check("db_parent_writable").detail, ".");
  // The order is that of the checks: data folder, log folder, catalog folder. The data folder
  // still comes from the options, as run_checks() does not derive it from the catalog path.
  EXPECT_THAT(probed, ElementsAre(dir_ / "data", dir_ / "data" / "logs", fs::path(".")));
}

TEST_F(DoctorProbes, CatalogProbeReadsThroughAnEscapedReadOnlyAddress) {
  // "?", "#" and "%" in a folder name would cut short a "file:" address built by hand.
  const fs::path folder = dir_ / "odd?name#1%41";
  fs::create_directories(folder);
  options_.db_path = folder / "lumatrove.db";
  {
    // The block closes the connection before the check runs, so the file is complete when its time
    // is noted below.
    db::Connection conn = db::open_db(*options_.db_path);
    db::apply_schema(conn);
  }
  // Noted before the check and compared after it: an unchanged time shows that reading the catalog
  // did not write to it.
  const auto before = fs::last_write_time(*options_.db_path);
  const CheckResult ok = check("database");
  EXPECT_EQ(ok.status, "PASS");
  EXPECT_EQ(ok.detail,
            "opened and read OK (" + std::to_string(fs::file_size(*options_.db_path)) + " bytes)");
  EXPECT_EQ(fs::last_write_time(*options_.db_path), before);
  // An address cut off at the "?" would point to "odd" in the temporary folder, and an open that
  // may create files would leave one there.
  EXPECT_FALSE(fs::exists(dir_ / "odd"));

  // SQLite reads the header only on first use, so opening this file can succeed and the failure
  // comes with the read. The detail ends with SQLite's own message.
  options_.db_path = dir_.write("odd?name#1%41/notes.db", "these are not SQLite pages at all");
  const CheckResult bad = check("database");
  EXPECT_EQ(bad.status, "FAIL");
  EXPECT_EQ(bad.detail, "database exists but could not be read: file is not a database");
  EXPECT_THAT(bad.guidance, StartsWith("The database file is unreadable or corrupt."));
}

TEST(DoctorProbesReal, WritableProbeCreatesTheFolderAndLeavesNoProbeFile) {
  TempDir dir;
  const fs::path fresh = dir / "a" / "b";
  // Neither "a" nor "b" exists, so the probe has to make the whole chain; otherwise a first run
  // would fail on its own data folder.
  EXPECT_TRUE(default_writable(fresh));
  EXPECT_TRUE(fs::is_directory(fresh));
  EXPECT_FALSE(fs::exists(fresh / kProbeFileName));
  // A plain file stands where the folder should be. The answer is false and not an exception, so
  // the check can report it.
  EXPECT_FALSE(default_writable(dir.write("plain-file", "x")));
  // Neither folder exists and the system cannot measure a missing path, so the figure has to come
  // from a parent that does exist.
  EXPECT_GT(default_disk_free(dir / "missing" / "deeper"), 0);
  EXPECT_TRUE(fts5_available());
}

TEST(DoctorRendering, TextReportPadsNamesAndIndentsGuidance) {
  // The longest name, disk_space, has 10 characters, and two blanks follow it, so details start 12
  // characters after the status tag: version gets 5 blanks and odd gets 9. A check without a
  // detail ends right after its name. An unknown status is printed and counted among the 4 checks,
  // but its guidance is left out.
  const std::vector<CheckResult> results = {
      {"version", "PASS", "Lumatrove 1.1.8 (commit x)", ""},
      {"disk_space", "WARN", "low free disk space: 5 bytes", "Free up space."},
      {"ui", "FAIL", "", "Reinstall."},
      {"odd", "MAYBE", "kept as it is", "not shown"},
  };
  EXPECT_EQ(format_text(results),
            "Lumatrove doctor\n"
            "===================\n"
            "[PASS] version     Lumatrove 1.1.8 (commit x)\n"
            "[WARN] disk_space  low free disk space: 5 bytes\n"
            "         -> Free up space.\n"
            "[FAIL] ui\n"
            "         -> Reinstall.\n"
            "[MAYBE] odd         kept as it is\n"
            "\n"
            "Overall: FAIL (1 FAIL, 1 WARN, 4 checks)");
  EXPECT_EQ(format_text({}),
            "Lumatrove doctor\n===================\n\nOverall: PASS (0 FAIL, 0 WARN, 0 checks)");
  // Only WARN and FAIL raise the overall status, so an unknown word leaves it at PASS.
  EXPECT_EQ(overall_status({{"odd", "MAYBE"}}), "PASS");
  EXPECT_EQ(exit_code({}), 0);
}

TEST(DoctorRendering, JsonDocumentCarriesSchemaBuildAndChecks) {
  // An empty commit is written as "unknown". The overall value is in lower case while the checks
  // keep upper case, and an empty guidance stays in the document as an empty string.
  const Json doc = to_json({{"a", "PASS", "fine", ""}, {"b", "WARN", "hm", "do this"}},
                           Row{{"app_version", "1.1.8"}, {"build_commit", ""}});
  EXPECT_EQ(doc.dump(),
            R"({"schema":"lumatrove.doctor/1","app_version":"1.1.8","build_commit":"unknown",)"
            R"("overall":"warn","checks":[{"name":"a","status":"PASS","detail":"fine",)"
            R"("guidance":""},{"name":"b","status":"WARN","detail":"hm","guidance":"do this"}]})");
}

// The command with every probe healthy except what the options decide.
cli::CommandRegistry doctor_with(const DoctorOptions& probes) {
  // The registry holds this one command, so run_cli reaches the doctor with the given probes.
  cli::CommandRegistry registry;
  registry.add(cli::doctor_command(probes));
  return registry;
}

// Takes over the good probes and the helpers of DoctorProbes under a test name of its own.
class DoctorCommand : public DoctorProbes {};

TEST_F(DoctorCommand, DbAloneTakesItsFolderAndDataDirAloneItsCatalog) {
  // The options still carry a data folder from SetUp, yet the report must show the folder of --db:
  // what the command line says replaces it.
  const std::string db = (dir_ / "elsewhere" / "cat.db").string();
  auto run = run_cli({"doctor", "--db", db}, doctor_with(options_));
  EXPECT_THAT(run.out, HasSubstr("[PASS] data_dir            " + (dir_ / "elsewhere").string()));
  EXPECT_EQ(run.code, 0);

  std::vector<fs::path> probed;
  options_.writable_fn = [&probed](const fs::path& p) {
    probed.push_back(p);
    return true;
  };
  const fs::path data = dir_ / "mine";
  run = run_cli({"doctor", "--data-dir", data.string(), "--port", "9123", "--json"},
                doctor_with(options_));
  EXPECT_EQ(run.code, 0);
  ASSERT_EQ(run.out.back(), '\n');
  const Json doc = util::parse_json(run.out);
  // Indexes count from 0 in the order of the name list, which the command's sorted keys do not
  // change, as sorting applies to objects and not to arrays.
  EXPECT_EQ(doc["checks"][8]["name"], "database");
  EXPECT_EQ(doc["checks"][9]["detail"], "127.0.0.1:9123");
  // Data folder, log folder, then the catalog's folder, which equals the first because the catalog
  // lies directly in the data folder.
  EXPECT_THAT(probed, ElementsAre(data, data / "logs", data));
  // Sorted keys, two-blank indentation.
  EXPECT_THAT(run.out, StartsWith("{\n  \"app_version\": \"1.1.8\",\n  \"build_commit\": "
                                  "\"abc1234\",\n  \"checks\": [\n    {\n      \"detail\": "));
}

TEST_F(DoctorCommand, FailedCheckMakesExitCodeOne) {
  options_.fts5_fn = [] { return false; };
  const auto run = run_cli({"doctor", "--data-dir", (dir_ / "d").string()}, doctor_with(options_));
  EXPECT_EQ(run.code, 1);
  // The single warning is the catalog that does not exist yet; the total of 17 includes the checks
  // that passed.
  EXPECT_THAT(run.out, HasSubstr("\nOverall: FAIL (1 FAIL, 1 WARN, 17 checks)\n"));
}

// A listening socket on a free loopback port, so the real program finds the port taken.
class HeldPort {
 public:
  // The address is zeroed, so bind sees port 0 and the system picks a free port, which getsockname
  // then reads back. Listening makes the port count as taken for anyone who tries it.
  HeldPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 1);
    // Goes in as the size of the buffer and comes back as the length of the address written there.
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    // The port is stored in network byte order and has to be turned round before it is printed or
    // passed on.
    port_ = ntohs(address.sin_port);
  }
  // Closing gives the port back, so the object must live until the doctor's run has ended.
  ~HeldPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The real `lumatrove doctor` on a data folder that does not exist yet.
class FreshDataFolder : public ::testing::Test {
 protected:
  util::RunResult doctor(const std::vector<std::string>& extra) {
    // Passes the held port on purpose, so the port_available warning is certain and the expected
    // report does not depend on what else the machine runs.
    std::vector<std::string> argv = {(testing::binary_dir() / "lumatrove").string(),
                                     "doctor",
                                     "--data-dir",
                                     data_.string(),
                                     "--port",
                                     std::to_string(port_.port())};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // The time limit keeps a program that hangs from holding up the whole test run.
    return util::run_process(argv, {.timeout_secs = 120});
  }
  TempDir dir_;
  // Built from dir_, so it must stay below it: members are initialised in the order of their
  // declaration. Only the path is made here; the program has to create the folder.
  fs::path data_ = dir_ / "fresh";
  HeldPort port_;
};

TEST_F(FreshDataFolder, TextReportNamesEveryCheck) {
  const auto run = doctor({});
  // exit_code is an optional and is read on the next line, so the test stops here if it is empty
  // and shows the error instead.
  ASSERT_TRUE(run.exit_code) << run.error;
  EXPECT_EQ(*run.exit_code, 0) << run.stdout_text;
  const std::string data = data_.string();
  const std::string port = "127.0.0.1:" + std::to_string(port_.port());
  // Each entry is a pattern for one whole line. Paths and ports stand between \Q and \E, so that
  // their dots match only dots; the open parts are those that differ between machines, such as the
  // compiler or the free space.
  std::vector<std::string> expected = {
      R"(Lumatrove doctor)",
      R"(===================)",
      R"(\[PASS\] version             Lumatrove 1\.1\.8 \(commit \S+\))",
      R"(\[PASS\] runtime_version     SQLite 3\.\d+\.\d+ \((GCC|Clang) .+, C\+\+ \d+\))",
      R"(\[PASS\] platform            Linux \S+)",
      R"(\[PASS\] package_import      lumatrove importable)",
      R"(\[PASS\] data_dir            \Q)" + data + R"(\E)",
      R"(\[PASS\] data_dir_writable   \Q)" + data + R"(\E)",
      R"(\[PASS\] log_dir_writable    \Q)" + data + R"(/logs\E)",
      R"(\[PASS\] db_parent_writable  \Q)" + data + R"(\E)",
      R"(\[WARN\] database            no database yet \(first run\) -- it is created on first scan)",
      R"(\[PASS\] server_bind         \Q)" + port + R"(\E)",
      R"(\[WARN\] port_available      \Q)" + port + R"(\E is in use)",
      R"( {9}-> Another Lumatrove may be running\. The launcher will pick a nearby free port, or stop the other instance\.)",
      R"(\[PASS\] vision_default      disabled by default \(no model download\))",
  };
  // The vision components are there exactly when this build carries them.
  const std::vector<std::string> vision_lines =
      built_with_vision()
          ? std::vector<
                std::
                    string>{R"(\[PASS\] vision_deps         optional vision deps present: libtorch, clip)"}
          : std::vector<std::string>{
                R"(\[WARN\] vision_deps         optional vision deps not installed: libtorch, clip)",
                R"( {9}-> This is expected in the private beta; vision is off by default and these are only needed to opt in\.)"};
  // vision_deps comes right after vision_default in the order of checks, so its lines go in before
  // the tail. Without the components there are two lines, as the warning brings guidance.
  expected.insert(expected.end(), vision_lines.begin(), vision_lines.end());
  // The missing catalog and the held port give 2 warnings in any build, and absent vision
  // components make it 3. The first empty pattern is the blank line before the total, the last one
  // is the empty rest after the final line feed.
  const std::vector<std::string> tail = {
      R"(\[PASS\] sqlite_fts5         FTS5 available)",
      R"(\[PASS\] disk_space          \d+ bytes free)",
      R"(\[PASS\] ui_assets           \Q)" + testing::binary_dir().string() + R"(/ui/index.html\E)",
      R"(\[PASS\] launcher_layout     launcher \+ requirements present)",
      R"()",
      "Overall: WARN \\(0 FAIL, " + std::string(built_with_vision() ? "2" : "3") +
          " WARN, 17 checks\\)",
      R"()",
  };
  expected.insert(expected.end(), tail.begin(), tail.end());
  const auto lines = util::split(run.stdout_text, '\n');
  // The loop reads both lists with one index, so a different length must end the test here.
  ASSERT_EQ(lines.size(), expected.size()) << run.stdout_text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The whole line has to match, so extra text at either end fails too.
    EXPECT_TRUE(util::Regex(expected[i]).full_match(lines[i]))
        << "line " << i << ": " << lines[i] << "\n  pattern: " << expected[i];
  }
  EXPECT_TRUE(fs::is_directory(data_ / "logs"));  // made by the writable probe
  EXPECT_FALSE(fs::exists(data_ / kProbeFileName));
  EXPECT_FALSE(fs::exists(data_ / "lumatrove.db"));  // the doctor never creates the catalog
}

TEST_F(FreshDataFolder, JsonDocumentMatchesTheTextReport) {
  const auto run = doctor({"--json"});
  ASSERT_TRUE(run.exit_code) << run.error;
  EXPECT_EQ(*run.exit_code, 0);
  const Json doc = util::parse_json(run.stdout_text);
  EXPECT_EQ(doc["schema"], "lumatrove.doctor/1");
  EXPECT_EQ(doc["overall"], "warn");
  EXPECT_EQ(doc["app_version"], "1.1.8");
  std::vector<std::string> names, flagged;
  for (const Json& c : doc["checks"]) {
    names.push_back(c["name"]);
    std::vector<std::string> keys;
    // Every check carries the same four keys, with guidance present even when it is empty, so a
    // reader of the document need not test for it.
    for (const auto& [key, value] : c.items()) keys.push_back(key);
    EXPECT_THAT(keys, ElementsAre("detail", "guidance", "name", "status"));
    if (c["status"] != "PASS")
      flagged.push_back(c["name"].get<std::string>() + "=" + c["status"].get<std::string>());
  }
  EXPECT_THAT(names, ElementsAreArray(kCheckNames));
  // The flags are collected in the order of the checks, so vision_deps, if it warns, comes after
  // the port.
  std::vector<std::string> expected_flags = {"database=WARN", "port_available=WARN"};
  if (!built_with_vision()) expected_flags.emplace_back("vision_deps=WARN");
  EXPECT_THAT(flagged, ElementsAreArray(expected_flags));
}

// Returns the member's bytes, or an empty string if the archive does not open or has no member of
// that name.
std::string zip_member(const fs::path& zip, const char* name) {
  int error = 0;
  zip_t* archive = zip_open(zip.c_str(), ZIP_RDONLY, &error);
  if (!archive) return "";
  zip_stat_t st;
  std::string content;
  if (zip_stat(archive, name, 0, &st) == 0) {
    // The size comes from the archive's own entry, and the string gets its full length first,
    // because the read fills memory that must already be there.
    content.resize(st.size);
    zip_file_t* file = zip_fopen(archive, name, 0);
    zip_fread(file, content.data(), st.size);
    zip_fclose(file);
  }
  zip_close(archive);
  return content;
}

TEST(DoctorInSupportBundle, BundleStoresTheDoctorsDocument) {
  TempDir dir;
  support_bundle::BundleOptions options;
  options.output = dir / "bundle.zip";
  options.data_dir = dir / "data";
  options.home = dir.path();
  const auto result = support_bundle::create_bundle(options);
  const Json doc = util::parse_json(zip_member(result.path, "doctor.json"));
  EXPECT_EQ(doc["schema"], "lumatrove.doctor/1");
  // Must hold before the indexes 4 and 8 are used below. It also shows that the bundle stores the
  // full set of checks and not a selection.
  ASSERT_EQ(doc["checks"].size(), kCheckNames.size());
  EXPECT_EQ(doc["checks"][4]["detail"], "<DATA_DIR>");  // redacted like every text member
  EXPECT_EQ(doc["checks"][8]["status"], "WARN");        // no catalog yet
}

}  // namespace
}  // namespace lumatrove::doctor
