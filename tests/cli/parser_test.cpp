// Tests of the command-line parser: word classification, prefixes, typed values, positionals,
// subcommands, help and usage errors.
#include "lumatrove/cli/parser.h"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lumatrove/util/errors.h"

namespace lumatrove::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// What one parse leaves behind, laid out for assertions. `code` is empty when parsing went through
// and the command may run, 0 when a help request or an action ended the parse, and 2 after a usage
// error.
struct Outcome {
  std::optional<int> code;
  ParsedArgs args;
  std::string out;
  std::string err;
};

// Parses with fresh string streams, so the text of an earlier call cannot leak into the next
// check. The braces fill Outcome by position, and `out` and `err` are both strings: swapping them
// would still compile and would turn the checks on the two streams around.
Outcome run(const Parser& parser, const std::vector<std::string>& args) {
  std::ostringstream out, err;
  auto result = parser.parse(args, out, err);
  return {result.exit_code, std::move(result.args), out.str(), err.str()};
}

// A parser with one option of every kind the commands use.
Parser sample_parser() {
  Parser p("prog tool", "Does things.");
  p.add_positional("query").metavar("QUERY").help("what to look for");
  p.add_option("--db").metavar("DB_PATH");
  // `--limit` and `--library` are a deliberate pair: `--lim` picks one of them, while `--li` is
  // ambiguous. `--queries` and `--quiet` below do the same for `--qui` and `--qu`. A new option
  // starting with `--lim` or `--qui` would break the prefix cases.
  p.add_option("--limit").metavar("N").type(ValueType::kInteger).default_value(std::int64_t{50});
  p.add_option("--library").metavar("LIB");
  p.add_option("--ratio").type(ValueType::kDecimal);
  p.add_option("--after").metavar("DATE");
  p.add_option("--sort").choices({"files", "last_scan", "name", "size"}).default_value("name");
  p.add_option("--state").metavar("STATE").repeated().choices({"pending", "failed", "other"});
  p.add_option("--queries").metavar("QUERY").arity(Arity::kOneOrMore);
  p.add_flag("--quiet");
  p.add_flag("--enable-ocr");
  // Two flags share the key `redact_paths`. With neither given it reads true, the default set
  // here; `--no-redact-paths` writes false to the same key through `dest` and `stores`.
  p.add_flag("--redact-paths").default_value(true);
  p.add_flag("--no-redact-paths").dest("redact_paths").stores(false);
  p.add_option("--count").short_name('n').type(ValueType::kInteger);
  return p;
}

TEST(ParserTest, AcceptedWordsGiveTypedValues) {
  const Parser p = sample_parser();
  struct Case {
    std::vector<std::string> args;
    std::string dest;
    // Comparing variants compares the held type before the value, so an expected value has to be
    // spelled in the parser's own type: 50 as an int64, 3.0 as a double for the decimal option,
    // text as std::string. `monostate` stands for an option that was not given and has no default.
    Value expected;
  };
  // Some rows fix a boundary. `--db=/a=b/c.db` is cut at the first "=", leaving `/a=b/c.db`. An
  // empty word gives an empty string, which differs from the unset `monostate`. `--queries a "b c"
  // --quiet` stops collecting at the next option, and blanks around " 12 " are dropped before the
  // number is read.
  const std::vector<Case> cases = {
      {{"q"}, "limit", std::int64_t{50}},
      {{"q"}, "sort", std::string("name")},
      {{"q"}, "db", std::monostate{}},
      {{"q"}, "quiet", false},
      {{"q", "--quiet"}, "quiet", true},
      {{"q", "--enable-ocr"}, "enable_ocr", true},
      // Unambiguous prefixes, with the value apart or after "=".
      {{"q", "--lim", "5"}, "limit", std::int64_t{5}},
      {{"q", "--lim=7"}, "limit", std::int64_t{7}},
      {{"q", "--qui"}, "quiet", true},
      {{"q", "--db=/a=b/c.db"}, "db", std::string("/a=b/c.db")},
      {{"q", "--db", ""}, "db", std::string("")},
      // Negative numbers are values, never options.
      {{"q", "--limit", "-5"}, "limit", std::int64_t{-5}},
      {{"q", "--ratio", "-0.5"}, "ratio", -0.5},
      {{"q", "--ratio", "-.5"}, "ratio", -0.5},
      {{"q", "--ratio", "3"}, "ratio", 3.0},
      {{"q", "--after", "-5"}, "after", std::string("-5")},
      {{"-3"}, "query", std::string("-3")},
      // A word with a blank is a value even when it starts with a dash; so is "-".
      {{"q", "--after", "-a b"}, "after", std::string("-a b")},
      {{"-"}, "query", std::string("-")},
      // "--" ends the options.
      {{"--", "--quiet"}, "query", std::string("--quiet")},
      {{"q", "--sort", "size"}, "sort", std::string("size")},
      {{"q", "--state", "failed", "--state", "other"},
       "state",
       std::vector<std::string>{"failed", "other"}},
      {{"q", "--queries", "a", "b c", "--quiet"}, "queries", std::vector<std::string>{"a", "b c"}},
      {{"q", "--no-redact-paths"}, "redact_paths", false},
      {{"q"}, "redact_paths", true},
      {{"q", "-n", "3"}, "count", std::int64_t{3}},
      {{"q", "-n4"}, "count", std::int64_t{4}},
      {{"q", "-n", "-4"}, "count", std::int64_t{-4}},
      {{"q", "--limit", " 12 "}, "limit", std::int64_t{12}},
      // Options may stand before, between and after positionals; the last use wins.
      {{"--limit", "1", "q", "--limit", "2"}, "limit", std::int64_t{2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Outcome o = run(p, c.args);
    // Values are worth reading only after a parse that went through, so a failure here ends the
    // test and the remaining rows are not run; the trace above tells which words failed.
    ASSERT_FALSE(o.code.has_value()) << o.err;
    EXPECT_EQ(o.args.get(c.dest), c.expected);
    EXPECT_EQ(o.err, "");
  }
}

TEST(ParserTest, UsageErrorsEndWithTwoAndOneErrorLine) {
  const Parser p = sample_parser();
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Messages are matched as substrings, so a row may leave out the tail, as the one for 'done'
  // does with its list of choices. The 20-digit number is above the int64 maximum of
  // 9223372036854775807 and must be refused, not clamped. Ambiguous matches are named in the order
  // the options were added: `--limit` before `--library`.
  const std::vector<Case> cases = {
      {{}, "the following arguments are required: QUERY"},
      {{"q", "--bogus"}, "unrecognized arguments: --bogus"},
      {{"q", "-x"}, "unrecognized arguments: -x"},
      {{"q", "extra"}, "unrecognized arguments: extra"},
      {{"q", "--li", "5"}, "ambiguous option: --li could match --limit, --library"},
      {{"q", "--qu"}, "ambiguous option: --qu could match --queries, --quiet"},
      {{"q", "--limit", "five"}, "argument --limit: invalid integer value: 'five'"},
      {{"q", "--limit", "1.5"}, "argument --limit: invalid integer value: '1.5'"},
      {{"q", "--limit", "99999999999999999999"},
       "argument --limit: invalid integer value: '99999999999999999999'"},
      {{"q", "--ratio", "abc"}, "argument --ratio: invalid decimal value: 'abc'"},
      {{"q", "--ratio", "0x10"}, "argument --ratio: invalid decimal value: '0x10'"},
      {{"q", "--sort", "size2"},
       "argument --sort: invalid choice: 'size2' (choose from 'files', 'last_scan', 'name', "
       "'size')"},
      {{"q", "--state", "pending", "--state", "done"}, "argument --state: invalid choice: 'done'"},
      {{"q", "--limit"}, "argument --limit: expected one argument"},
      {{"q", "--db", "--quiet"}, "argument --db: expected one argument"},
      {{"q", "--queries"}, "argument --queries: expected at least one argument"},
      {{"q", "--quiet=yes"}, "argument --quiet: ignored explicit argument 'yes'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Outcome o = run(p, c.args);
    // An empty optional is unequal to 2, so a parse that wrongly succeeds also fails here.
    ASSERT_EQ(o.code, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_THAT(o.err, StartsWith("usage: prog tool "));
    // The leading line break in the pattern proves that the error begins a line of its own after
    // the usage text.
    EXPECT_THAT(o.err, HasSubstr("\nprog tool: error: " + c.message));
    EXPECT_EQ(o.err.back(), '\n');
  }
}

TEST(ParserTest, ExactNameWinsOverLongerOptionsWithThatPrefix) {
  Parser p("prog");
  p.add_option("--db");
  p.add_option("--db-extra");
  // `--db` is a whole name and also a prefix of `--db-extra`. The whole name has to be preferred,
  // or this call would be reported as ambiguous and the shorter option could not be reached.
  const Outcome o = run(p, {"--db", "x"});
  ASSERT_FALSE(o.code.has_value()) << o.err;
  EXPECT_EQ(o.args.text("db"), "x");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(o.args.get("db_extra")));
}

TEST(ParserTest, PositionalsShareWordsByArity) {
  Parser p("prog");
  p.add_positional("action").choices({"save", "list", "run"});
  p.add_positional("arg").metavar("ARG").arity(Arity::kZeroOrMore);
  p.add_option("--description");

  // The option and its value are lifted out of the middle first. Of the remaining words save,
  // trips, beach and 2024, `action` takes one and `arg` takes the other three in their order.
  Outcome o = run(p, {"save", "trips", "--description", "d", "beach", "2024"});
  ASSERT_FALSE(o.code.has_value()) << o.err;
  EXPECT_EQ(o.args.text("action"), "save");
  EXPECT_EQ(o.args.texts("arg"), (std::vector<std::string>{"trips", "beach", "2024"}));
  EXPECT_EQ(o.args.text("description"), "d");

  o = run(p, {"list"});
  ASSERT_FALSE(o.code.has_value());
  EXPECT_TRUE(o.args.texts("arg").empty());

  o = run(p, {"drop"});
  EXPECT_EQ(o.code, 2);
  // With no metavar set, a positional with choices is named in errors by its choices in braces.
  EXPECT_THAT(o.err, HasSubstr("argument {save,list,run}: invalid choice: 'drop'"));

  // A one-or-more positional must leave a word for the one after it: from a.yaml, b.yaml and 7,
  // `suites` gets the first two and `last` gets 7.
  Parser suites("prog");
  suites.add_positional("suites").metavar("SUITE_YAML").arity(Arity::kOneOrMore);
  suites.add_positional("last").type(ValueType::kInteger);
  o = run(suites, {"a.yaml", "b.yaml", "7"});
  ASSERT_FALSE(o.code.has_value()) << o.err;
  EXPECT_EQ(o.args.texts("suites"), (std::vector<std::string>{"a.yaml", "b.yaml"}));
  EXPECT_EQ(o.args.integer("last"), 7);
  // One word cannot fill two positionals that each need one, so the parse fails and the missing
  // names begin with SUITE_YAML.
  o = run(suites, {"7"});
  EXPECT_EQ(o.code, 2);
  EXPECT_THAT(o.err, HasSubstr("required: SUITE_YAML"));

  Parser opt("prog");
  opt.add_positional("target").metavar("ENRICHER|ACTION").optional();
  o = run(opt, {});
  ASSERT_FALSE(o.code.has_value());
  EXPECT_FALSE(o.args.is_set("target"));
  o = run(opt, {"status"});
  EXPECT_EQ(o.args.text("target"), "status");
}

TEST(ParserTest, RequiredOptionMustBeGiven) {
  Parser p("prog");
  p.add_option("--suite").metavar("SUITE_YAML").required();
  p.add_option("--query").required();
  const Outcome o = run(p, {"--suite", "s.yaml"});
  EXPECT_EQ(o.code, 2);
  EXPECT_THAT(o.err, HasSubstr("the following arguments are required: --query"));
  // The same parser is used again after a failed parse: parsing works on a const parser, so the
  // earlier error does not carry over.
  EXPECT_FALSE(run(p, {"--suite", "s", "--query", "q"}).code.has_value());
}

TEST(ParserTest, RepeatedOptionReplacesItsDefaultThenAppends) {
  Parser p("prog");
  p.add_option("--format").repeated().default_value(std::vector<std::string>{"jpg"});
  p.add_option("--id").repeated().type(ValueType::kInteger);
  Outcome o = run(p, {});
  EXPECT_EQ(o.args.texts("format"), std::vector<std::string>{"jpg"});
  EXPECT_TRUE(o.args.integers("id").empty());
  // The first `--format` discards the default jpg and the second, given by prefix, appends, so the
  // list is png, gif. `--id=-4` shows a negative value attached with "=".
  o = run(p, {"--format", "png", "--form", "gif", "--id", "3", "--id=-4"});
  ASSERT_FALSE(o.code.has_value()) << o.err;
  EXPECT_EQ(o.args.texts("format"), (std::vector<std::string>{"png", "gif"}));
  EXPECT_EQ(o.args.integers("id"), (std::vector<std::int64_t>{3, -4}));
}

TEST(ParserTest, HelpPrintsTheParsersOwnHelpAndEndsWithZero) {
  const Parser p = sample_parser();
  // The first three requests leave out the required QUERY and still succeed, so help must end the
  // parse before missing arguments are checked. In the four-word row, words are handled from left
  // to right and `x` fails as an integer before `-h` is reached.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-h"}, {"--help"}, {"--he"}, {"q", "--limit", "x", "-h"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const Outcome o = run(p, args);
    if (args.size() == 4) {
      // A bad value before the help request is reported first.
      EXPECT_EQ(o.code, 2);
      continue;
    }
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.err, "");
    // Usage lists options in the order they were added; the positional, though added first, does
    // not come ahead of them.
    EXPECT_THAT(o.out, StartsWith("usage: prog tool [-h] [--db DB_PATH] [--limit N]"));
    EXPECT_THAT(o.out, HasSubstr("\nDoes things.\n"));
    EXPECT_THAT(o.out, HasSubstr("  QUERY                 what to look for\n"));
    // No metavar is given for this option, so the value name COUNT comes from its long name and is
    // shown after both spellings.
    EXPECT_THAT(o.out, HasSubstr("  -n COUNT, --count COUNT\n"));
    EXPECT_THAT(o.out, HasSubstr("[--sort {files,last_scan,name,size}]"));
    EXPECT_THAT(o.out, HasSubstr("[--queries QUERY [QUERY ...]]"));
  }
}

TEST(ParserTest, UsageLinesWrapAtEightyColumns) {
  const Parser p = sample_parser();
  const std::string usage = p.format_usage();
  std::istringstream lines(usage);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    EXPECT_LE(line.size(), 80u) << line;
    if (count > 1) {
      // 16 is the length of "usage: prog tool". The match sets a lower bound, so a deeper indent
      // passes too.
      EXPECT_THAT(line, StartsWith(std::string(16, ' ')));
    }
  }
  // Without a second line the indent check above would not have run at all, so the sample parser
  // must stay long enough to wrap.
  EXPECT_GT(count, 1);
  EXPECT_THAT(usage, HasSubstr("QUERY\n"));
}

TEST(ParserTest, ActionOptionRunsDuringParsingAndEndsWithZero) {
  Parser p("prog");
  int calls = 0;
  // The callback writes to the stream handed to the parse, which is why its text shows up in
  // `out`. It holds `calls` by reference, so the counter has to outlive the parser's use.
  p.add_action("--version", "show version", [&](std::ostream& out) {
    ++calls;
    out << "v1\n";
  });
  p.add_positional("path");
  // No positional is needed: the action ends the parse where it stands.
  const Outcome o = run(p, {"--vers"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "v1\n");
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(run(p, {"x"}).code.has_value());
  EXPECT_EQ(calls, 1);
}

// Two levels below the top: an optional and a required subcommand slot.
Parser nested_parser() {
  Parser top("prog");
  // The slot is set up before its subcommands are added; `add_subcommand` is refused on a parser
  // without one. The flag tells whether a subcommand word must follow.
  top.add_subcommands("subcommand", true);
  // Keep the result as a reference: it is the child held in the tree, and options added to a copy
  // would not reach `top`.
  Parser& timeline = top.add_subcommand("timeline", "View and manage timeline events.");
  timeline.add_option("--db");
  timeline.add_subcommands("timeline_command", false);
  timeline.add_subcommand("list", "List timeline events (default).")
      .add_option("--limit")
      .type(ValueType::kInteger)
      .default_value(std::int64_t{50});
  timeline.add_subcommand("show", "Show detail.").add_positional("id").type(ValueType::kInteger);
  Parser& suite = top.add_subcommand("benchmark-suite", "Run suites.");
  suite.add_subcommands("suite_command", true, "SUITE_COMMAND");
  suite.add_subcommand("run", "Execute suites.");
  return top;
}

TEST(ParserTest, NestedSubcommandsRecordTheirPathAndOptions) {
  const Parser p = nested_parser();
  // Values from both levels end in one ParsedArgs: `--db` is read by timeline and `-7` by show, as
  // its integer id. Each slot also stores the chosen word under its own key, here
  // `timeline_command`.
  Outcome o = run(p, {"timeline", "--db", "c.db", "show", "-7"});
  ASSERT_FALSE(o.code.has_value()) << o.err;
  EXPECT_EQ(o.args.command_path(), (std::vector<std::string>{"timeline", "show"}));
  EXPECT_EQ(o.args.subcommand(), "timeline");
  EXPECT_EQ(o.args.text("timeline_command"), "show");
  EXPECT_EQ(o.args.text("db"), "c.db");
  EXPECT_EQ(o.args.integer("id"), -7);

  o = run(p, {"timeline"});
  ASSERT_FALSE(o.code.has_value()) << o.err;
  EXPECT_EQ(o.args.command_path(), std::vector<std::string>{"timeline"});
  EXPECT_FALSE(o.args.is_set("timeline_command"));

  // A missing argument is reported by the level that lacks it, so both the usage and the error
  // carry the full path "prog timeline show".
  o = run(p, {"timeline", "show"});
  EXPECT_EQ(o.code, 2);
  EXPECT_THAT(o.err, StartsWith("usage: prog timeline show [-h] id\n"));
  EXPECT_THAT(o.err,
              HasSubstr("prog timeline show: error: the following arguments are required: id"));

  // The level's own options stand before its subcommand word.
  o = run(p, {"timeline", "list", "--db", "c.db"});
  EXPECT_EQ(o.code, 2);
  EXPECT_THAT(o.err, HasSubstr("prog timeline list: error: unrecognized arguments: --db"));

  // This slot has no metavar, so the error names it by its key; the benchmark-suite slot below is
  // named by its metavar SUITE_COMMAND.
  o = run(p, {"timeline", "drop"});
  EXPECT_EQ(o.code, 2);
  EXPECT_THAT(o.err, HasSubstr("argument timeline_command: invalid choice: 'drop' (choose from "
                               "'list', 'show')"));

  o = run(p, {"benchmark-suite"});
  EXPECT_EQ(o.code, 2);
  EXPECT_THAT(o.err, HasSubstr("prog benchmark-suite: error: the following arguments are "
                               "required: SUITE_COMMAND"));

  o = run(p, {"timeline", "show", "-h"});
  EXPECT_EQ(o.code, 0);
  EXPECT_THAT(o.out, StartsWith("usage: prog timeline show [-h] id\n\nShow detail.\n"));

  o = run(p, {"timeline", "-h"});
  EXPECT_EQ(o.code, 0);
  // The outer square brackets mark the slot as optional, since timeline may be run without a
  // subcommand.
  EXPECT_THAT(o.out, HasSubstr("[{list,show} ...]"));
  EXPECT_THAT(o.out, HasSubstr("  list                  List timeline events (default).\n"));
}

TEST(ParserTest, HandlerOfTheDeepestChosenLevelIsRecorded) {
  Parser top("prog");
  top.add_subcommands("subcommand", true);
  Parser& repos = top.add_subcommand("repositories", "List.");
  repos.set_handler([](const ParsedArgs&, std::ostream&, std::ostream&) { return 10; });
  repos.add_subcommands("repositories_command", false);
  repos.add_subcommand("status", "Status.")
      .set_handler([](const ParsedArgs&, std::ostream&, std::ostream&) { return 11; });
  std::ostringstream out, err;
  // The return values 10 and 11 merely tell which handler was recorded, so an empty ParsedArgs is
  // enough to call it. A deeper level's handler replaces the one set above it.
  EXPECT_EQ(run(top, {"repositories"}).args.handler()(ParsedArgs{}, out, err), 10);
  EXPECT_EQ(run(top, {"repositories", "status"}).args.handler()(ParsedArgs{}, out, err), 11);
}

TEST(ParserTest, TypedReadsRefuseUnknownNamesAndOtherKinds) {
  const Outcome o = run(sample_parser(), {"q"});
  EXPECT_THROW(o.args.get("nope"), LookupError);
  EXPECT_THROW(o.args.flag("nope"), LookupError);
  // Two kinds of mistake stay apart: an unknown name throws LookupError, while a known name read
  // as the wrong type throws ValueError.
  EXPECT_THROW(o.args.text("limit"), ValueError);
  EXPECT_THROW(o.args.flag("limit"), ValueError);
  EXPECT_THROW(o.args.integers("limit"), ValueError);
  // An integer may be read as a decimal, 50 becoming 50.0. Below, an unset option is no error
  // either: text comes back as an empty optional and a repeated option as an empty list.
  EXPECT_EQ(o.args.decimal("limit"), 50.0);
  EXPECT_FALSE(o.args.text("db").has_value());
  EXPECT_TRUE(o.args.texts("state").empty());
}

TEST(ParserTest, SetUpMistakesAreRefused) {
  Parser p("prog");
  EXPECT_THROW(p.add_option("-x"), ValueError);
  EXPECT_THROW(p.add_option("--help"), ValueError);
  // A name containing "=" could not be told from the `--name=value` form.
  EXPECT_THROW(p.add_flag("--a=b"), ValueError);
  // A digit as short name would make `-5` both an option and a negative number.
  EXPECT_THROW(p.add_option("--n").short_name('5'), ValueError);
  EXPECT_THROW(p.add_option("--m").arity(Arity::kZeroOrMore), ValueError);
  p.add_positional("many").arity(Arity::kOneOrMore);
  // An open-ended positional would compete with the subcommand word for the same words, so the
  // slot is refused. No slot exists afterwards, and the next call is refused as well.
  EXPECT_THROW(p.add_subcommands("subcommand", true), ValueError);
  EXPECT_THROW(p.add_subcommand("x", "y"), ValueError);
}

TEST(ParserTest, NegativeNumberWords) {
  // These are the words the parser may take as values despite the leading dash. A digit is
  // required, so "-." does not count, and neither does "5", which has no dash; an exponent as in
  // "-1e3" is accepted.
  for (const char* w : {"-5", "-0.5", "-.5", "-1e3"}) EXPECT_TRUE(is_negative_number(w)) << w;
  for (const char* w : {"-", "--5", "-x", "-.", "5", ""}) EXPECT_FALSE(is_negative_number(w)) << w;
}

}  // namespace
}  // namespace lumatrove::cli
