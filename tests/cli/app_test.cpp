// Tests of the program entry: top-level parser, registry order, dispatch and the exit codes.
#include "lumatrove/cli/app.h"

#include <functional>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lumatrove/db/connection.h"
#include "lumatrove/db/schema.h"
#include "lumatrove/util/errors.h"
#include "lumatrove/preview/job.h"
#include "tests/search/log_capture.h"
#include "tests/support/cli_run.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// What one call of run_main leaves behind. The streams are kept apart, so a test can also assert
// that one of them stayed silent.
struct RunOutput {
  int code;
  std::string out;
  std::string err;
};

// A registry standing in for the real commands: `scan PATH`, `search QUERY --limit N`, and
// `repositories` with the optional word `status` selecting its own handler.
class AppFixture : public ::testing::Test {
 protected:
  // The commands are added in another order than the one they are listed in, which lets the tests
  // tell the two orders apart. The handlers write their parsed arguments to the output, so a test
  // can read from the text which handler ran and what it was given.
  AppFixture() {
    registry_.add(
        {"repositories", "List all known storage repositories.",
         [this](Parser& p) {
           // The option belongs to the parent parser, yet the nested handler reads it too, so both
           // levels share one set of parsed arguments.
           p.add_option("--sort").choices({"files", "name"}).default_value("name");
           // The false makes the nested word optional: without it the run falls to the table
           // handler given at registration.
           p.add_subcommands("repositories_command", false);
           Parser& status = p.add_subcommand("status", "Presence of each repository.");
           status.add_flag("--detect");
           // Once status is chosen, this handler runs in place of the command's own one.
           status.set_handler([this](const ParsedArgs& a, std::ostream& out, std::ostream&) {
             out << "status detect=" << a.flag("detect") << " sort=" << *a.text("sort");
             return 0;
           });
         },
         [](const ParsedArgs& a, std::ostream& out, std::ostream&) {
           out << "table sort=" << *a.text("sort");
           return 0;
         }});
    registry_.add({"scan", "Scan a directory and index its files.",
                   [](Parser& p) {
                     p.add_positional("path").metavar("PATH");
                     p.add_flag("--quiet");
                   },
                   [this](const ParsedArgs& a, std::ostream& out, std::ostream& err) {
                     // Counted before the path is looked at, so a failing scan counts as well and
                     // a count of zero proves that the handler was never reached.
                     ++scan_calls_;
                     // The two special paths stand for the two ways to fail: boom leaves by an
                     // exception that run_main has to turn into a line and a code, while missing
                     // writes its own line and returns its own code.
                     if (*a.text("path") == "boom") throw RuntimeError("disk on fire");
                     if (*a.text("path") == "missing") {
                       err << "lumatrove scan: path does not exist: missing\n";
                       return 1;
                     }
                     out << "scanned " << *a.text("path") << " quiet=" << a.flag("quiet");
                     return 0;
                   }});
    registry_.add({"search", "Full-text search over previously scanned files.",
                   [](Parser& p) {
                     p.add_positional("query").metavar("QUERY");
                     p.add_option("--limit")
                         .metavar("N")
                         .type(ValueType::kInteger)
                         .default_value(std::int64_t{50});
                   },
                   [](const ParsedArgs& a, std::ostream& out, std::ostream&) {
                     // The option has a default, so the value is present even when --limit isn't
                     // given and can be read without a check.
                     out << "limit=" << *a.integer("limit");
                     return 0;
                   }});
  }

  // Each call gets fresh streams, but the registry and the counters live as long as the fixture,
  // so counts add up over several calls in one test.
  RunOutput run(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    const int code = run_main(args, out, err, version_, registry_);
    return {code, out.str(), err.str()};
  }

  CommandRegistry registry_;
  int scan_calls_ = 0;
  int version_calls_ = 0;
  // Passed as a function and not as a finished text, so the counter shows that the version is
  // worked out only when it is asked for.
  VersionFn version_ = [this] {
    ++version_calls_;
    return std::string("Lumatrove 1.1.8 (commit unknown)");
  };
};

TEST_F(AppFixture, NoArgumentsIsAUsageErrorNamingTheSubcommand) {
  const RunOutput r = run({});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err,
              StartsWith("usage: lumatrove [-h] [--version] {scan,search,repositories} ..."));
  // The newline at the start of the pattern makes sure that the error begins a line of its own
  // after the usage.
  EXPECT_THAT(r.err, HasSubstr("\nlumatrove: error: the following arguments are required: "
                               "subcommand\n"));
}

TEST_F(AppFixture, VersionAloneEndsWithZeroAndAfterASubcommandIsAUsageError) {
  RunOutput r = run({"--version"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Lumatrove 1.1.8 (commit unknown)\n");
  EXPECT_EQ(r.err, "");

  // It ends the run where it stands: the subcommand after it never runs.
  r = run({"--version", "scan", "/x"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(scan_calls_, 0);
  // One call for each of the two runs so far; the count must still be 2 after the refused run
  // below.
  EXPECT_EQ(version_calls_, 2);

  // Words after the subcommand belong to its own parser, which has no --version. The error
  // therefore names lumatrove scan and not the program alone.
  r = run({"scan", "/x", "--version"});
  EXPECT_EQ(r.code, 2);
  EXPECT_THAT(r.err, HasSubstr("lumatrove scan: error: unrecognized arguments: --version"));
  EXPECT_EQ(scan_calls_, 0);
  EXPECT_EQ(version_calls_, 2);
}

TEST_F(AppFixture, UnknownSubcommandListsTheValidOnes) {
  const RunOutput r = run({"scna", "/x"});
  EXPECT_EQ(r.code, 2);
  // The choices come in listing order, although the fixture added repositories first.
  EXPECT_THAT(r.err, HasSubstr("lumatrove: error: argument subcommand: invalid choice: 'scna' "
                               "(choose from 'scan', 'search', 'repositories')"));
}

TEST_F(AppFixture, RegistryKeepsTheListingOrderWhateverTheOrderOfAdding) {
  std::vector<std::string> names;
  for (const auto& c : registry_.commands()) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"scan", "search", "repositories"}));

  CommandRegistry r;
  // A handler is required, but the function that sets up the parser may be null, as the entries
  // below show.
  const Handler h = [](const ParsedArgs&, std::ostream&, std::ostream&) { return 0; };
  r.add({"zz-test", "", nullptr, h});
  r.add({"timeline", "", nullptr, h});
  r.add({"scan", "", nullptr, h});
  r.add({"aa-test", "", nullptr, h});
  names.clear();
  for (const auto& c : r.commands()) names.push_back(c.name);
  // Names with a fixed place come first, in that order: scan before timeline, although timeline
  // was added earlier. Other names follow in the order of adding and are not sorted, so zz-test
  // stays ahead of aa-test.
  EXPECT_EQ(names, (std::vector<std::string>{"scan", "timeline", "zz-test", "aa-test"}));
  // Three refusals at registration: a name already taken, a missing handler and an empty name.
  EXPECT_THROW(r.add({"scan", "", nullptr, h}), ValueError);
  EXPECT_THROW(r.add({"doctor", "", nullptr, nullptr}), ValueError);
  EXPECT_THROW(r.add({"", "", nullptr, h}), ValueError);
}

TEST_F(AppFixture, DispatchesToTheChosenHandlerWithTheStreams) {
  // An option may be shortened as long as it stays unambiguous, so --qui sets --quiet. The flag is
  // a bool and prints as 1.
  RunOutput r = run({"scan", "photos", "--qui"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "scanned photos quiet=1");

  // A negative number after an option is taken as its value and not as another option. The parser
  // checks just the type, so a range check is up to the handler.
  r = run({"search", "beach", "--lim", "-3"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "limit=-3");

  r = run({"scan", "missing"});
  EXPECT_EQ(r.code, 1);
  // The comparison is exact: when a handler reports its own failure, run_main adds no second line
  // and passes the code on.
  EXPECT_EQ(r.err, "lumatrove scan: path does not exist: missing\n");

  // Exit code 2 marks a usage error found while parsing, as opposed to code 1 for a command that
  // ran and failed.
  r = run({"search"});
  EXPECT_EQ(r.code, 2);
  EXPECT_THAT(r.err, StartsWith("usage: lumatrove search [-h] [--limit N] QUERY\n"));
  EXPECT_THAT(r.err, HasSubstr("lumatrove search: error: the following arguments are required: "
                               "QUERY"));
}

TEST_F(AppFixture, OptionalNestedWordSelectsItsOwnHandler) {
  RunOutput r = run({"repositories"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "table sort=name");

  // The parent's option stands before the nested word and still reaches the nested handler.
  // Shortened flags work on the nested level too.
  r = run({"repositories", "--sort", "files", "status", "--det"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "status detect=1 sort=files");

  // Unlike options, nested words must be written in full: stat is refused although status is the
  // only choice.
  r = run({"repositories", "stat"});
  EXPECT_EQ(r.code, 2);
  EXPECT_THAT(r.err, HasSubstr("lumatrove repositories: error: argument repositories_command: "
                               "invalid choice: 'stat' (choose from 'status')"));
}

TEST_F(AppFixture, HelpOnEveryLevelEndsWithZero) {
  RunOutput r = run({"--help"});
  EXPECT_EQ(r.code, 0);
  // Help that was asked for goes to standard output and leaves the error stream empty, whereas the
  // usage text of an error goes to standard error.
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(r.out, HasSubstr("\nLumatrove \u2014 discover what's hiding on your hard drives.\n"));
  // Both entries sit in one pattern, so it also checks that they are neighbours, in listing order
  // and aligned to the same column.
  EXPECT_THAT(r.out, HasSubstr("  scan                  Scan a directory and index its files.\n"
                               "  search                Full-text search over previously scanned "
                               "files.\n"));
  EXPECT_THAT(r.out, HasSubstr("  --version             show program's version number and exit"));

  // Help wins over the missing PATH: the run ends with zero before required arguments are checked,
  // and the handler isn't called.
  r = run({"scan", "-h"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(scan_calls_, 0);
  EXPECT_THAT(r.out, StartsWith("usage: lumatrove scan [-h] [--quiet] PATH\n\n"
                                "Scan a directory and index its files.\n"));

  r = run({"repositories", "status", "-h"});
  EXPECT_EQ(r.code, 0);
  // The usage names both words of the command and shows just the nested parser's own options,
  // without the parent's --sort.
  EXPECT_THAT(r.out, StartsWith("usage: lumatrove repositories status [-h] [--detect]\n"));
}

TEST_F(AppFixture, AnEscapingErrorBecomesOneLineAndExitOne) {
  const RunOutput r = run({"scan", "boom"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "lumatrove scan: disk on fire\n");
}

// One row of the boundary's table: what a handler throws, and the exit code, error line and log
// entry it must come to.
struct FailureCase {
  const char* name;
  // A callable and not a stored exception, so each row throws its exact type; a copy held as a
  // base type would lose the kind that the boundary sorts by.
  std::function<void()> raise;
  int code;
  std::string err;
  // False for failures that the user's input or situation explains, true for database, system and
  // unforeseen ones, which need a trace in the log.
  bool logged;
  std::string log_line;  // when logged: the kind and message part of the line
};

TEST(AppBoundaryTest, EachKindOfFailureGivesTheTablesExitCodeAndLine) {
  // The rows up to the escaped message stay out of the log, and those from database on are logged.
  // For a system_error the text joins the context and the reason, as in open: Permission denied.
  // The thrown integer carries no message at all, so fixed texts take its place, one for the user
  // and another for the log.
  const std::vector<FailureCase> cases = {
      {"value", [] { throw ValueError("bad limit: -1"); }, 1,
       "lumatrove repositories status: bad limit: -1\n", false, ""},
      {"lookup", [] { throw LookupError("no repository with id=9"); }, 1,
       "lumatrove repositories status: no repository with id=9\n", false, ""},
      {"runtime", [] { throw RuntimeError("already running"); }, 1,
       "lumatrove repositories status: already running\n", false, ""},
      // A subclass with a kind of its own is reported as its base.
      {"conflict", [] { throw preview::PreviewJobConflict(); }, 1,
       "lumatrove repositories status: " + std::string(preview::kPreviewJobConflictMessage) + "\n",
       false, ""},
      {"not-found", [] { throw FileNotFoundError("path does not exist: /x"); }, 1,
       "lumatrove repositories status: path does not exist: /x\n", false, ""},
      {"not-a-dir", [] { throw NotADirectoryError("not a directory: /x"); }, 1,
       "lumatrove repositories status: not a directory: /x\n", false, ""},
      {"scan-running", [] { throw ScanAlreadyRunningError("another scan is running"); }, 1,
       "lumatrove repositories status: another scan is running\n", false, ""},
      // A newer catalog is the user's situation, though its base is the catalog's failure.
      {"newer-schema", [] { throw db::NewerSchemaError("/c.db", 99, 1); }, 1,
       "lumatrove repositories status: /c.db was written by a newer version of Lumatrove (schema "
       "99; this build knows up to 1). Use that version or a newer one; this one leaves the "
       "catalog untouched.\n",
       false, ""},
      // Control characters in a message never reach the terminal as such.
      {"escaped", [] { throw ValueError("bad name: a\x1b[2Jb"); }, 1,
       "lumatrove repositories status: bad name: a\\x1b[2Jb\n", false, ""},
      {"database", [] { throw DatabaseError("disk I/O error"); }, 1,
       "lumatrove repositories status: disk I/O error\n", true, "DatabaseError: disk I/O error"},
      {"sqlite", [] { throw db::SqliteError("database is locked", 5); }, 1,
       "lumatrove repositories status: database is locked\n", true,
       "SqliteError: database is locked"},
      {"system",
       [] { throw std::system_error(std::make_error_code(std::errc::permission_denied), "open"); },
       1, "lumatrove repositories status: open: Permission denied\n", true,
       "OSError: open: Permission denied"},
      {"logic", [] { throw std::logic_error("vector::at"); }, 1,
       "lumatrove repositories status: vector::at\n", true, "InternalError: vector::at"},
      {"foreign", [] { throw 42; }, 1, "lumatrove repositories status: unexpected error\n", true,
       "InternalError: unknown failure"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The registry, the log capture and the streams are new for each row, so what one row wrote
    // can't satisfy the checks of the next.
    CommandRegistry registry;
    registry.add({"repositories", "",
                  [&c](Parser& p) {
                    p.add_subcommands("repositories_command", false);
                    p.add_subcommand("status", "")
                        .set_handler(
                            [&c](const ParsedArgs&, std::ostream& out, std::ostream&) -> int {
                              // Written before the throw, to show that output already produced
                              // stays as it is and the error line goes to the other stream alone.
                              out << "partial output";
                              c.raise();
                              // Not reached, as each row's raise throws; it gives the lambda the
                              // return value that its declared type asks for.
                              return 0;
                            });
                  },
                  [](const ParsedArgs&, std::ostream&, std::ostream&) { return 0; }});
    // Has to exist before run_main is called, or the entry written during the run would be missed.
    const testing::LogCapture log;
    std::ostringstream out, err;
    const int code = run_main(
        {"repositories", "status"}, out, err, [] { return std::string("v"); }, registry);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(out.str(), "partial output");
    EXPECT_EQ(err.str(), c.err);
    if (c.logged) {
      EXPECT_THAT(log.text(),
                  HasSubstr("lumatrove repositories status failed (exit code 1): " + c.log_line));
    } else {
      // Looks for the absence of the command's name and not for an empty log, so unrelated entries
      // don't fail the row.
      EXPECT_THAT(log.text(), ::testing::Not(HasSubstr("repositories status")));
    }
  }
}

TEST(AppBoundaryTest, ARealCommandsUnexpectedFailureIsReportedAndLogged) {
  // `duplicates` leaves a catalog that cannot be opened to the boundary.
  const testing::TempDir dir;
  // The database path below lies in directories that don't exist, so SQLite can't create the file
  // and opening fails with a real error instead of a staged one.
  const testing::LogCapture log;
  const testing::RunOutput r =
      testing::run_cli({"duplicates", "--db", (dir.path() / "no" / "such" / "x.db").string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, StartsWith("lumatrove duplicates: "));
  // The first newline is also the last character, so the report is exactly one line.
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1);
  // The pattern stops after the kind, since the rest of the text comes from SQLite.
  EXPECT_THAT(log.text(), HasSubstr("lumatrove duplicates failed (exit code 1): SqliteError: "));
}

TEST(AppTest, StandardRegistryParsesTheTopLevel) {
  const VersionFn version = [] { return std::string("Lumatrove 1.1.8 (commit abc)"); };
  std::ostringstream out, err;
  EXPECT_EQ(run_main({}, out, err, version), 2);
  EXPECT_THAT(err.str(), HasSubstr("lumatrove: error: the following arguments are required: "
                                   "subcommand"));
  // A string stream keeps what was written to it, so each run gets its own pair.
  std::ostringstream out2, err2;
  EXPECT_EQ(run_main({"--help"}, out2, err2, version), 0);
  // The subcommand list in the usage line grows as commands are registered.
  EXPECT_THAT(out2.str(), StartsWith("usage: lumatrove [-h] [--version] "));
  std::ostringstream out3, err3;
  EXPECT_EQ(run_main({"--version"}, out3, err3, version), 0);
  EXPECT_EQ(out3.str(), "Lumatrove 1.1.8 (commit abc)\n");
}

}  // namespace
}  // namespace lumatrove::cli
