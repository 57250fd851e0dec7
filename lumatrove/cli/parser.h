// A small argparse-like command-line parser: options, positionals, nested subcommands, help.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace lumatrove::cli {

class ParsedArgs;

// A subcommand's handler: takes the parsed options and the two text streams, returns the exit code.
using Handler = std::function<int(const ParsedArgs&, std::ostream& out, std::ostream& err)>;

// One parsed value: nothing, a flag, a whole number, a decimal, a text, or a list of one kind.
using Value =
    std::variant<std::monostate, bool, std::int64_t, double, std::string, std::vector<std::int64_t>,
                 std::vector<double>, std::vector<std::string>>;

enum class ValueType { kText, kInteger, kDecimal };

// How many words a value option or positional takes.
enum class Arity {
  kOne,         // exactly one
  kOptional,    // zero or one (positionals only)
  kZeroOrMore,  // any number (positionals only)
  kOneOrMore,   // at least one
};

// The outcome of one parse: the values, the handler of the deepest chosen command that has one,
// and the chosen subcommand path. Values are keyed by dest name ("--enable-ocr" -> "enable_ocr").
class ParsedArgs {
 public:
  // The top-level subcommand's name (the value of "subcommand"), or "" when none was chosen.
  std::string subcommand() const;
  // The chosen subcommand names from the top down ({"repositories", "status"}).
  const std::vector<std::string>& command_path() const { return path_; }
  // The handler of the deepest chosen parser that has one; empty when none has.
  const Handler& handler() const { return handler_; }

  // True when the parser defines `dest` (whether or not a value was given).
  bool has(std::string_view dest) const;
  // True when `dest` holds a value other than nothing. Throws LookupError for an unknown dest.
  bool is_set(std::string_view dest) const;
  // The raw value. Throws LookupError for an unknown dest.
  const Value& get(std::string_view dest) const;

  // Typed reads; each throws LookupError for an unknown dest and ValueError when the stored
  // value is of another kind. "Nothing" reads as false, nullopt or an empty list.
  bool flag(std::string_view dest) const;
  std::optional<std::string> text(std::string_view dest) const;
  std::optional<std::int64_t> integer(std::string_view dest) const;
  std::optional<double> decimal(std::string_view dest) const;
  std::vector<std::string> texts(std::string_view dest) const;
  std::vector<std::int64_t> integers(std::string_view dest) const;

  // Stores a value; used by the parser and by tests that call handlers directly.
  void set(const std::string& dest, Value value);
  void set_handler(Handler handler) { handler_ = std::move(handler); }
  void push_command(const std::string& name) { path_.push_back(name); }

 private:
  std::map<std::string, Value, std::less<>> values_;
  std::vector<std::string> path_;
  Handler handler_;
};

// One option or positional, configured through the chained setters below.
class Argument {
 public:
  enum class Kind { kFlag, kValue, kPositional, kHelp, kAction };

  Argument& short_name(char letter);           // "-x" alias of a long option (not a digit)
  Argument& metavar(std::string placeholder);  // shown in usage and help for the value
  Argument& help(std::string text);
  Argument& dest(std::string name);      // key in ParsedArgs; default from the long name
  Argument& type(ValueType value_type);  // value options and positionals
  Argument& choices(std::vector<std::string> allowed);  // texts only
  Argument& default_value(Value value);
  Argument& arity(Arity count);
  Argument& repeated();          // each use appends to a list
  Argument& required();          // a value option that must be given
  Argument& optional();          // a positional that may be left out (kOptional)
  Argument& stores(bool value);  // a flag's stored value (default true)

 private:
  friend class Parser;
  Kind kind_ = Kind::kValue;
  std::string long_name_;  // "--name", or the dest of a positional
  char short_ = 0;
  std::string metavar_;
  std::string help_;
  std::string dest_;
  ValueType type_ = ValueType::kText;
  std::vector<std::string> choices_;
  Value default_;
  bool has_default_ = false;
  Arity arity_ = Arity::kOne;
  bool repeated_ = false;
  bool required_ = false;
  bool store_ = true;
  std::function<void(std::ostream&)> action_;
};

// A parser for one command level. Building methods return references that stay valid while the
// parser lives; parsers are movable, not copyable. parse() does not change the parser.
//
// Word rules: a long option matches by its full name or by any prefix that names only one of this
// level's options; "--name=value" and "--name value" both work, as do "-x value" and "-xvalue" for
// a short alias. A negative number ("-5", "-0.5") or a word with a blank is a value, never an
// option; "--" ends the options. Options and positionals may be mixed. At a level with
// subcommands the first positional word names the subcommand and every later word belongs to it;
// a name both levels define keeps the value the outer level was given.
class Parser {
 public:
  explicit Parser(std::string prog, std::string description = "");
  Parser(Parser&&) noexcept;
  Parser& operator=(Parser&&) noexcept;
  ~Parser();

  const std::string& prog() const { return prog_; }
  const std::string& description() const { return description_; }

  // "--name" taking a value (text unless typed otherwise). Throws ValueError on a bad or taken
  // name.
  Argument& add_option(const std::string& long_name, const std::string& help = "");
  // "--name" taking no value; stores true when given, false otherwise (see Argument::stores).
  Argument& add_flag(const std::string& long_name, const std::string& help = "");
  // An option that runs `action` with the output stream during parsing and ends it with exit 0.
  Argument& add_action(const std::string& long_name, const std::string& help,
                       std::function<void(std::ostream&)> action);
  // A positional argument, filled in order; required with one word unless configured otherwise.
  Argument& add_positional(const std::string& dest, const std::string& help = "");

  // Opens the subcommand slot (once per parser); the chosen name is stored under `dest`. A parser
  // with subcommands takes no positionals. Throws ValueError.
  void add_subcommands(const std::string& dest, bool required, const std::string& metavar = "");
  // A subcommand parser named `name` with its one-line help (also its description).
  // Throws ValueError without a subcommand slot or on a repeated name.
  Parser& add_subcommand(const std::string& name, const std::string& help);
  // The subcommand parser named `name`, or nullptr.
  Parser* find_subcommand(std::string_view name);

  // The handler recorded in ParsedArgs when this parser is chosen.
  void set_handler(Handler handler) { handler_ = std::move(handler); }

  // Parses `args` (without the program name). Returns the values, or the exit code when parsing
  // ended the run: 0 after help or an action option, 2 after a usage error (usage line and one
  // "<prog>: error: ..." line written to `err`). Never exits the process.
  struct Result {
    std::optional<int> exit_code;
    ParsedArgs args;
  };
  Result parse(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) const;

  // "usage: ..." with its line break; the full help text.
  std::string format_usage() const;
  std::string format_help() const;

 private:
  struct Subcommands;

  Argument& add_argument(Argument::Kind kind, const std::string& name);
  const Argument* find_long(std::string_view name, std::vector<const Argument*>& candidates) const;
  const Argument* find_short(char letter) const;
  const Parser* subcommand_named(std::string_view name) const;
  bool looks_like_option(std::string_view word) const;
  std::string usage_body() const;
  static std::string value_name(const Argument& a);
  static std::string display_name(const Argument& a);
  static std::string usage_part(const Argument& a);
  static std::string help_invocation(const Argument& a);
  std::string subcommand_display() const;
  std::optional<int> store_words(const Argument& a, const std::vector<std::string>& words,
                                 bool first_use, ParsedArgs& parsed, std::ostream& err) const;
  std::optional<int> parse_into(const std::vector<std::string>& args, std::size_t pos,
                                bool only_positionals, ParsedArgs& parsed, std::ostream& out,
                                std::ostream& err) const;
  int usage_error(std::ostream& err, const std::string& message) const;

  std::string prog_;
  std::string name_;  // the subcommand word; empty at the top
  std::string description_;
  std::string help_line_;
  std::vector<std::unique_ptr<Argument>> arguments_;
  std::unique_ptr<Subcommands> subcommands_;
  Handler handler_;
};

// True for a word that stands for a negative number ("-5", "-0.5", "-.5"), which is a value.
bool is_negative_number(std::string_view word);

}  // namespace lumatrove::cli
