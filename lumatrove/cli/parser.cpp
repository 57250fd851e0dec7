// The command-line parser: word classification, prefix matching, typed values, usage and help.
#include "lumatrove/cli/parser.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <ostream>
#include <set>
#include <sstream>
#include <utility>

#include "lumatrove/util/errors.h"
#include "lumatrove/util/text.h"

namespace lumatrove::cli {

namespace {

// Builds a tree of parsers and turns a word list into a ParsedArgs or an exit code. Each level
// fills in defaults, walks its words from left to right, stores option values as they come and
// collects bare words; a chosen subcommand then parses the rest into the same ParsedArgs, and only
// afterwards are positionals filled and missing arguments reported. No exit code means parsing
// succeeded, 0 follows help or an action, and 2 a usage error. Mistakes in the definitions and
// reads of the wrong type throw instead. Usage and help come from the same argument records.
constexpr std::size_t kWidth = 80;
constexpr std::size_t kHelpColumn = 24;

// The case numbers are positions in the Value variant and must follow its order, or the error
// texts name the wrong type.
const char* kind_name(const Value& v) {
  switch (v.index()) {
    case 0:
      return "nothing";
    case 1:
      return "a flag";
    case 2:
      return "an integer";
    case 3:
      return "a decimal";
    case 4:
      return "a text";
    default:
      return "a list";
  }
}

// Gives the name under which ParsedArgs holds the value: "--health-timeout" loses its leading
// dashes and becomes "health_timeout".
std::string dest_from_long(std::string_view long_name) {
  std::size_t i = 0;
  while (i < long_name.size() && long_name[i] == '-') ++i;
  std::string out(long_name.substr(i));
  for (char& c : out) {
    if (c == '-') c = '_';
  }
  return out;
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::vector<std::string> quoted;
  quoted.reserve(items.size());
  for (const auto& item : items) quoted.push_back(util::py_repr(item));
  return util::join(quoted, ", ");
}

// Greedy word wrap by code points; a single over-long word stays whole on its line.
std::vector<std::string> wrap(std::string_view text, std::size_t width) {
  std::vector<std::string> lines;
  std::string line;
  std::size_t line_len = 0;
  // Reading word by word drops line breaks and runs of blanks, so layout inside a help text does
  // not survive.
  std::istringstream words{std::string(text)};
  std::string word;
  while (words >> word) {
    const std::size_t len = util::cp_count(word);
    // The 1 is the joining blank. At width 56, a line of 50 takes a word of 5 (exactly 56), while
    // a word of 6 starts a new line. The test for a non-empty line keeps an over-long first word
    // from pushing a blank line.
    if (line_len > 0 && line_len + 1 + len > width) {
      lines.push_back(line);
      line.clear();
      line_len = 0;
    }
    if (line_len > 0) {
      line += ' ';
      ++line_len;
    }
    line += word;
    line_len += len;
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

std::optional<std::int64_t> to_integer(std::string_view word) {
  // Surrounding blanks and a leading "+" are accepted, as the usual integer readers do.
  std::string t = util::trim(word);
  std::string_view s = t;
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Both checks are needed: "12a" converts 12 without an error but stops before the end, while a
  // number beyond 64 bits is consumed whole and reported only through ec.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

std::optional<double> to_decimal(std::string_view word) {
  std::string t = util::trim(word);
  // strtod also reads hexadecimal floats, which are no decimal number.
  if (t.empty() || t.find_first_of("xX") != std::string::npos) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(t.c_str(), &end);
  // strtod stops quietly at the first character it cannot use, so "1.5s" is caught only by
  // comparing the end position.
  if (end != t.c_str() + t.size()) return std::nullopt;
  return value;
}

}  // namespace

// Only the start of the word is judged: "-5" and "-.5" count, "-" and "-x" do not. "-5abc" counts
// as well, which lets it through as a value; an integer or decimal argument then refuses it during
// conversion.
bool is_negative_number(std::string_view word) {
  if (word.size() < 2 || word[0] != '-') return false;
  const auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
  if (digit(word[1])) return true;
  return word.size() >= 3 && word[1] == '.' && digit(word[2]);
}

// ---- ParsedArgs ------------------------------------------------------------------------------

std::string ParsedArgs::subcommand() const {
  const auto it = values_.find("subcommand");
  if (it == values_.end()) return "";
  // When no subcommand was chosen the slot holds monostate, so the pointer is null and the result
  // is empty, the same as for a parser without that slot.
  const auto* s = std::get_if<std::string>(&it->second);
  return s ? *s : "";
}

bool ParsedArgs::has(std::string_view dest) const {
  return values_.find(dest) != values_.end();
}

// Throws for a name no parser registered, which is a mistake in the program; an option the user
// left out is found and holds monostate.
const Value& ParsedArgs::get(std::string_view dest) const {
  const auto it = values_.find(dest);
  if (it == values_.end()) {
    throw LookupError("no parsed option named " + util::py_repr(dest));
  }
  return it->second;
}

bool ParsedArgs::is_set(std::string_view dest) const {
  return !std::holds_alternative<std::monostate>(get(dest));
}

namespace {

// An unset value gives nullopt and a matching type gives the value; any other type throws instead
// of being converted, so a reader that disagrees with the option's definition is noticed at once.
template <typename T>
std::optional<T> read_scalar(const Value& v, std::string_view dest, const char* wanted) {
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  if (const auto* x = std::get_if<T>(&v)) return *x;
  throw ValueError("option " + util::py_repr(dest) + " holds " + kind_name(v) + ", not " + wanted);
}

// Unset and empty both come back as an empty list; a caller that must tell them apart asks is_set
// first.
template <typename T>
std::vector<T> read_list(const Value& v, std::string_view dest, const char* wanted) {
  if (std::holds_alternative<std::monostate>(v)) return {};
  if (const auto* x = std::get_if<std::vector<T>>(&v)) return *x;
  throw ValueError("option " + util::py_repr(dest) + " holds " + kind_name(v) + ", not " + wanted);
}

}  // namespace

bool ParsedArgs::flag(std::string_view dest) const {
  return read_scalar<bool>(get(dest), dest, "a flag").value_or(false);
}

std::optional<std::string> ParsedArgs::text(std::string_view dest) const {
  return read_scalar<std::string>(get(dest), dest, "a text");
}

std::optional<std::int64_t> ParsedArgs::integer(std::string_view dest) const {
  return read_scalar<std::int64_t>(get(dest), dest, "an integer");
}

std::optional<double> ParsedArgs::decimal(std::string_view dest) const {
  const Value& v = get(dest);
  // The one conversion among the typed readers: an integer, for instance from a default written as
  // a whole number, is widened. The others demand the exact type.
  if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  return read_scalar<double>(v, dest, "a decimal");
}

std::vector<std::string> ParsedArgs::texts(std::string_view dest) const {
  return read_list<std::string>(get(dest), dest, "a list of texts");
}

std::vector<std::int64_t> ParsedArgs::integers(std::string_view dest) const {
  return read_list<std::int64_t>(get(dest), dest, "a list of integers");
}

// Replaces whatever is stored, which is how a given option overrides its default and a later use
// of a single-valued option overrides an earlier one.
void ParsedArgs::set(const std::string& dest, Value value) {
  values_.insert_or_assign(dest, std::move(value));
}

// ---- Argument --------------------------------------------------------------------------------

Argument& Argument::short_name(char letter) {
  if (!std::isalpha(static_cast<unsigned char>(letter))) {
    // A digit alias would make "-5" ambiguous between an option and a negative number.
    throw ValueError(std::string("short option must be a letter: ") + letter);
  }
  short_ = letter;
  return *this;
}
Argument& Argument::metavar(std::string placeholder) {
  metavar_ = std::move(placeholder);
  return *this;
}
Argument& Argument::help(std::string text) {
  help_ = std::move(text);
  return *this;
}
Argument& Argument::dest(std::string name) {
  dest_ = std::move(name);
  return *this;
}
Argument& Argument::type(ValueType value_type) {
  type_ = value_type;
  return *this;
}
Argument& Argument::choices(std::vector<std::string> allowed) {
  choices_ = std::move(allowed);
  return *this;
}
Argument& Argument::default_value(Value value) {
  default_ = std::move(value);
  // Kept apart from the value itself because an empty zero-or-more positional is stored as an
  // empty list only when no default was set.
  has_default_ = true;
  return *this;
}
Argument& Argument::arity(Arity count) {
  // A named option must be followed by at least one value in the parse loop, so arities that allow
  // none are refused at definition time.
  if (kind_ == Kind::kValue && (count == Arity::kOptional || count == Arity::kZeroOrMore)) {
    throw ValueError("an option takes one value or one or more values: " + long_name_);
  }
  arity_ = count;
  return *this;
}
Argument& Argument::repeated() {
  repeated_ = true;
  return *this;
}
// Looked at only for options that take a value; whether a positional may be missing follows from
// its arity.
Argument& Argument::required() {
  required_ = true;
  return *this;
}
// Lets a positional be left out: its minimum drops to zero words, so it yields to later
// positionals that need one.
Argument& Argument::optional() {
  arity_ = Arity::kOptional;
  return *this;
}
Argument& Argument::stores(bool value) {
  store_ = value;
  return *this;
}

// ---- Parser ----------------------------------------------------------------------------------

struct Parser::Subcommands {
  std::string dest;
  bool required = true;
  std::string metavar;
  // Children are held by pointer so that the references add_subcommand returns stay valid while
  // further subcommands are added and the vector grows.
  std::vector<std::unique_ptr<Parser>> parsers;

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& p : parsers) out.push_back(p->name_);
    return out;
  }
};

Parser::Parser(std::string prog, std::string description)
    : prog_(std::move(prog)), description_(std::move(description)) {
  // Registered first, so help leads the usage line and the option list, and every subcommand gets
  // its own as its parser is constructed. Defining "--help" again throws as a duplicate.
  add_argument(Argument::Kind::kHelp, "--help")
      .short_name('h')
      .help("show this help message and exit");
}

// Defaulted here, where Subcommands is a complete type; the unique_ptr that owns it needs that to
// destroy it.
Parser::Parser(Parser&&) noexcept = default;
Parser& Parser::operator=(Parser&&) noexcept = default;
Parser::~Parser() = default;

Argument& Parser::add_argument(Argument::Kind kind, const std::string& name) {
  const bool positional = kind == Argument::Kind::kPositional;
  if (positional) {
    if (name.empty() || name[0] == '-') throw ValueError("bad positional name: " + name);
    if (subcommands_) throw ValueError("a parser with subcommands takes no positionals: " + name);
  } else if (name.size() < 3 || !name.starts_with("--") || name[2] == '-' ||
             name.find('=') != std::string::npos) {
    // A bare "--" is the end-of-options mark, and an "=" could never match because parsing cuts
    // the word there to split name from value.
    throw ValueError("bad option name: " + name);
  }
  // Allocated separately so the returned reference survives growth of the vector; callers go on
  // chaining settings on it.
  auto arg = std::make_unique<Argument>();
  arg->kind_ = kind;
  arg->long_name_ = name;
  arg->dest_ = positional ? name : dest_from_long(name);
  // Only long names are compared. Two options may share one destination, and then the default of
  // the one added first holds, because parsing skips a destination that is already filled.
  for (const auto& existing : arguments_) {
    if (!positional && existing->kind_ != Argument::Kind::kPositional &&
        existing->long_name_ == name) {
      throw ValueError("option defined twice: " + name);
    }
  }
  arguments_.push_back(std::move(arg));
  return *arguments_.back();
}

Argument& Parser::add_option(const std::string& long_name, const std::string& help) {
  return add_argument(Argument::Kind::kValue, long_name).help(help);
}

Argument& Parser::add_flag(const std::string& long_name, const std::string& help) {
  return add_argument(Argument::Kind::kFlag, long_name).help(help);
}

Argument& Parser::add_action(const std::string& long_name, const std::string& help,
                             std::function<void(std::ostream&)> action) {
  Argument& arg = add_argument(Argument::Kind::kAction, long_name).help(help);
  arg.action_ = std::move(action);
  return arg;
}

Argument& Parser::add_positional(const std::string& dest, const std::string& help) {
  return add_argument(Argument::Kind::kPositional, dest).help(help);
}

void Parser::add_subcommands(const std::string& dest, bool required, const std::string& metavar) {
  if (subcommands_) throw ValueError("subcommands opened twice in " + prog_);
  // Mirrors the check in add_argument, so positionals and subcommands exclude each other whichever
  // is added first.
  for (const auto& a : arguments_) {
    if (a->kind_ == Argument::Kind::kPositional) {
      // The first positional word names the subcommand; there is nothing to share it with.
      throw ValueError("a parser with subcommands takes no positionals: " + prog_);
    }
  }
  subcommands_ = std::make_unique<Subcommands>();
  subcommands_->dest = dest;
  subcommands_->required = required;
  subcommands_->metavar = metavar;
}

Parser& Parser::add_subcommand(const std::string& name, const std::string& help) {
  if (!subcommands_) throw ValueError("no subcommand slot in " + prog_);
  if (name.empty() || name[0] == '-' || name.find(' ') != std::string::npos) {
    throw ValueError("bad subcommand name: " + name);
  }
  if (find_subcommand(name)) throw ValueError("subcommand defined twice: " + name);
  // The child's program name carries the whole path, such as "lumatrove export", so its usage and
  // error lines show the full command. The help text serves both as its description and as its
  // line in the parent's list.
  auto child = std::make_unique<Parser>(prog_ + " " + name, help);
  child->name_ = name;
  child->help_line_ = help;
  subcommands_->parsers.push_back(std::move(child));
  return *subcommands_->parsers.back();
}

Parser* Parser::find_subcommand(std::string_view name) {
  // The cast only takes back the const added by as_const for sharing the lookup; the parser itself
  // is not const here.
  return const_cast<Parser*>(std::as_const(*this).subcommand_named(name));
}

const Parser* Parser::subcommand_named(std::string_view name) const {
  if (!subcommands_) return nullptr;
  for (const auto& p : subcommands_->parsers) {
    if (p->name_ == name) return p.get();
  }
  return nullptr;
}

// An exact name wins at once, even when it is also the start of a longer one. Otherwise a unique
// prefix is accepted: with the launch options "--verb" finds "--verbose", while "--v" also fits
// "--vision", so the result is null with two candidates left for the error message. After an exact
// match the candidates may hold leftovers, so test the result first.
const Argument* Parser::find_long(std::string_view name,
                                  std::vector<const Argument*>& candidates) const {
  candidates.clear();
  for (const auto& a : arguments_) {
    if (a->kind_ == Argument::Kind::kPositional) continue;
    if (a->long_name_ == name) return a.get();
    // The length test keeps a bare "--" from being a prefix of every option.
    if (name.size() > 2 && a->long_name_.starts_with(name)) candidates.push_back(a.get());
  }
  if (candidates.size() == 1) return candidates.front();
  return nullptr;
}

// A zero letter means the argument has no short form and must not match.
const Argument* Parser::find_short(char letter) const {
  for (const auto& a : arguments_) {
    if (a->kind_ != Argument::Kind::kPositional && a->short_ != 0 && a->short_ == letter) {
      return a.get();
    }
  }
  return nullptr;
}

bool Parser::looks_like_option(std::string_view word) const {
  if (word.size() < 2 || word[0] != '-') return false;  // "-" alone is a value
  if (word == "--") return true;
  if (word[1] == '-') {
    // An ambiguous prefix counts as an option too, so that parsing reports the ambiguity instead
    // of taking the word as a value.
    std::vector<const Argument*> candidates;
    const std::string_view name = word.substr(0, word.find('='));
    if (find_long(name, candidates) || !candidates.empty()) return true;
  } else if (find_short(word[1])) {
    return true;
  }
  // Tested after the registered letters; since short names must be letters, "-5" always gets here
  // and is a value. An unknown word such as "-z" still counts as an option, so a mistyped one is
  // reported as unrecognized rather than swallowed as a positional.
  if (is_negative_number(word)) return false;
  // A word with a blank cannot be an option name; it is a value such as "-a b".
  return word.find(' ') == std::string_view::npos;
}

// ---- Parsing ---------------------------------------------------------------------------------

namespace {

// T must match the type the words were converted to, or std::get throws. When appending, a
// destination that holds no list of this type, such as an unset one, starts from an empty list.
template <typename T>
void store_list(ParsedArgs& parsed, const std::string& dest, const std::vector<Value>& values,
                bool append) {
  std::vector<T> list;
  if (append) {
    if (const auto* old = std::get_if<std::vector<T>>(&parsed.get(dest))) list = *old;
  }
  for (const auto& v : values) list.push_back(std::get<T>(v));
  parsed.set(dest, std::move(list));
}

}  // namespace

std::optional<int> Parser::store_words(const Argument& a, const std::vector<std::string>& words,
                                       bool first_use, ParsedArgs& parsed,
                                       std::ostream& err) const {
  const std::string name = display_name(a);
  // All words are converted before anything is stored, so a bad word leaves the earlier value in
  // place.
  std::vector<Value> values;
  for (const auto& w : words) {
    // Choices are compared with the word as typed, before conversion: an integer choice "5" does
    // not accept "05".
    if (!a.choices_.empty() &&
        std::find(a.choices_.begin(), a.choices_.end(), w) == a.choices_.end()) {
      return usage_error(err, "argument " + name + ": invalid choice: " + util::py_repr(w) +
                                  " (choose from " + quoted_list(a.choices_) + ")");
    }
    switch (a.type_) {
      case ValueType::kText:
        values.emplace_back(w);
        break;
      case ValueType::kInteger: {
        const auto v = to_integer(w);
        if (!v) {
          return usage_error(err,
                             "argument " + name + ": invalid integer value: " + util::py_repr(w));
        }
        values.emplace_back(*v);
        break;
      }
      case ValueType::kDecimal: {
        const auto v = to_decimal(w);
        if (!v) {
          return usage_error(err,
                             "argument " + name + ": invalid decimal value: " + util::py_repr(w));
        }
        values.emplace_back(*v);
        break;
      }
    }
  }
  const bool list = a.repeated_ || a.arity_ == Arity::kZeroOrMore || a.arity_ == Arity::kOneOrMore;
  if (!list) {
    if (!values.empty()) parsed.set(a.dest_, values.back());
    return std::nullopt;
  }
  // The first use of a repeated option replaces its default; later uses append.
  const bool append = a.repeated_ && !first_use;
  // The type selects the list alternative even when there are no words, so an empty list is stored
  // typed and the matching list reader accepts it.
  switch (a.type_) {
    case ValueType::kText:
      store_list<std::string>(parsed, a.dest_, values, append);
      break;
    case ValueType::kInteger:
      store_list<std::int64_t>(parsed, a.dest_, values, append);
      break;
    case ValueType::kDecimal:
      store_list<double>(parsed, a.dest_, values, append);
      break;
  }
  return std::nullopt;
}

// When an exit code comes back, the arguments may be only partly filled, so check it before
// reading them.
Parser::Result Parser::parse(const std::vector<std::string>& args, std::ostream& out,
                             std::ostream& err) const {
  Result result;
  result.exit_code = parse_into(args, 0, false, result.args, out, err);
  return result;
}

// Handles one level from `pos` on and calls itself on the chosen subcommand. All levels write into
// the same `parsed`, and `only_positionals` carries a "--" seen further out into the inner level.
std::optional<int> Parser::parse_into(const std::vector<std::string>& args, std::size_t pos,
                                      bool only_positionals, ParsedArgs& parsed, std::ostream& out,
                                      std::ostream& err) const {
  // Defaults first; a value an outer level already holds under the same name is kept.
  for (const auto& a : arguments_) {
    // Help and actions end the parse instead of storing a value, so they get no entry in
    // ParsedArgs.
    if (a->kind_ == Argument::Kind::kHelp || a->kind_ == Argument::Kind::kAction) continue;
    if (parsed.has(a->dest_)) continue;
    if (a->has_default_) {
      parsed.set(a->dest_, a->default_);
    } else if (a->kind_ == Argument::Kind::kFlag) {
      // A flag starts as the opposite of what it stores, so one set up with stores(false) reads
      // true until it is given.
      parsed.set(a->dest_, !a->store_);
    } else {
      parsed.set(a->dest_, std::monostate{});
    }
  }
  if (subcommands_ && !parsed.has(subcommands_->dest)) {
    parsed.set(subcommands_->dest, std::monostate{});
  }
  // Inner levels run later, so the deepest chosen parser that has a handler sets it last; a
  // subcommand without one leaves its parent's in place.
  if (handler_) parsed.set_handler(handler_);

  std::vector<std::string> words;
  // Tracks the options seen at this level only. It decides whether a repeated option replaces its
  // default or appends, and which required options are missing.
  std::set<const Argument*> given;
  const Parser* chosen = nullptr;
  std::size_t child_pos = args.size();

  for (std::size_t i = pos; i < args.size(); ++i) {
    const std::string& word = args[i];
    // The mark itself is dropped, and only the first one acts as a mark; a second "--" is an
    // ordinary word.
    if (!only_positionals && word == "--") {
      only_positionals = true;
      continue;
    }
    if (only_positionals || !looks_like_option(word)) {
      // The first bare word names the subcommand and ends this level's loop, so options meant for
      // this level must come before it.
      if (subcommands_) {
        chosen = subcommand_named(word);
        if (!chosen) {
          const auto names = subcommands_->names();
          std::string msg =
              "argument " + subcommand_display() + ": invalid choice: " + util::py_repr(word);
          msg += names.empty() ? " (no subcommands are available)"
                               : " (choose from " + quoted_list(names) + ")";
          return usage_error(err, msg);
        }
        child_pos = i + 1;
        break;
      }
      // Words are only collected here, because how many each positional takes depends on the
      // total.
      words.push_back(word);
      continue;
    }

    const Argument* opt = nullptr;
    std::optional<std::string> inline_value;
    // Reading the second character is valid: looks_like_option returns true only for words of at
    // least two characters.
    if (word[1] == '-') {
      const std::size_t eq = word.find('=');
      const std::string name = word.substr(0, eq);
      if (eq != std::string::npos) inline_value = word.substr(eq + 1);
      std::vector<const Argument*> candidates;
      opt = find_long(name, candidates);
      if (!opt && candidates.size() > 1) {
        std::vector<std::string> names;
        for (const auto* c : candidates) names.push_back(c->long_name_);
        return usage_error(err,
                           "ambiguous option: " + name + " could match " + util::join(names, ", "));
      }
    } else {
      opt = find_short(word[1]);
      // "-n5" and "-n=5" both give the value "5". Letters are not bundled: the rest of the word is
      // treated as a value, so a flag followed by further letters is refused below.
      if (opt && word.size() > 2) {
        inline_value = word.substr(word[2] == '=' ? 3 : 2);
      }
    }
    if (!opt) return usage_error(err, "unrecognized arguments: " + word);

    switch (opt->kind_) {
      // Takes effect as soon as it is reached: later words are not examined, but a mistake to its
      // left has already been reported.
      case Argument::Kind::kHelp:
        out << format_help();
        out.flush();
        return 0;
      case Argument::Kind::kAction:
        opt->action_(out);
        out.flush();
        return 0;
      case Argument::Kind::kFlag:
        if (inline_value) {
          return usage_error(err, "argument " + display_name(*opt) +
                                      ": ignored explicit argument " +
                                      util::py_repr(*inline_value));
        }
        parsed.set(opt->dest_, opt->store_);
        break;
      case Argument::Kind::kValue: {
        std::vector<std::string> values;
        if (inline_value) {
          values.push_back(*inline_value);
        } else if (opt->arity_ == Arity::kOneOrMore) {
          // Takes every word up to the next option, including ones meant as positionals; a "--"
          // after the values ends the list. Advancing i here keeps the outer loop from seeing
          // these words again.
          while (i + 1 < args.size() && !looks_like_option(args[i + 1]))
            values.push_back(args[++i]);
          if (values.empty()) {
            return usage_error(
                err, "argument " + display_name(*opt) + ": expected at least one argument");
          }
        } else {
          // A separate word that looks like an option is not taken as the value, so text such as
          // "-x" must be attached, as in "--output=-x". "-" and "-5" pass as they are.
          if (i + 1 >= args.size() || looks_like_option(args[i + 1])) {
            return usage_error(err, "argument " + display_name(*opt) + ": expected one argument");
          }
          values.push_back(args[++i]);
        }
        // The insertion reports true only the first time, which is what tells store_words to drop
        // the default of a repeated option.
        const bool first_use = given.insert(opt).second;
        if (auto code = store_words(*opt, values, first_use, parsed, err)) return code;
        break;
      }
      case Argument::Kind::kPositional:
        break;  // never found by name
    }
    given.insert(opt);
  }

  // A level with subcommands has no positionals and collected no words, so once the child returns
  // only the check for required options still matters here.
  if (chosen) {
    parsed.set(subcommands_->dest, chosen->name_);
    parsed.push_command(chosen->name_);
    // The rest belongs to the subcommand; its help and errors come before this level's checks.
    if (auto code = chosen->parse_into(args, child_pos, only_positionals, parsed, out, err)) {
      return code;
    }
  }

  // Hand the words to the positionals in order, each taking as many as the ones after it allow.
  std::vector<const Argument*> positionals;
  for (const auto& a : arguments_) {
    if (a->kind_ == Argument::Kind::kPositional) positionals.push_back(a.get());
  }
  const auto min_words = [](const Argument* a) {
    return a->arity_ == Arity::kOne || a->arity_ == Arity::kOneOrMore ? std::size_t{1}
                                                                      : std::size_t{0};
  };
  // Each positional leaves enough words for the minimum of those after it. For a one-or-more
  // followed by a single one and the words a b c, later is 1, left 3 and available 2, so the first
  // takes a and b and the second c. With only a, available is 0: the first is reported missing and
  // the second takes a.
  std::vector<std::string> missing;
  std::size_t next = 0;
  for (std::size_t j = 0; j < positionals.size(); ++j) {
    const Argument* a = positionals[j];
    std::size_t later = 0;
    for (std::size_t k = j + 1; k < positionals.size(); ++k) later += min_words(positionals[k]);
    const std::size_t left = words.size() - next;
    const std::size_t available = left > later ? left - later : 0;
    std::size_t take = 0;
    switch (a->arity_) {
      case Arity::kOne:
        take = available >= 1 ? 1 : 0;
        break;
      case Arity::kOptional:
        take = available >= 1 ? 1 : 0;
        break;
      case Arity::kZeroOrMore:
      case Arity::kOneOrMore:
        take = available;
        break;
    }
    // Goes on instead of returning, so that one message can name everything that is missing.
    if (take == 0 && min_words(a) > 0) {
      missing.push_back(display_name(*a));
      continue;
    }
    if (take == 0) {
      // Stores an empty list instead of leaving the value unset, unless a default should stand.
      // The returned code can be ignored because there is no word to refuse.
      if (a->arity_ == Arity::kZeroOrMore && !a->has_default_) {
        store_words(*a, {}, true, parsed, err);
      }
      continue;
    }
    const std::vector<std::string> mine(words.begin() + static_cast<std::ptrdiff_t>(next),
                                        words.begin() + static_cast<std::ptrdiff_t>(next + take));
    next += take;
    if (auto code = store_words(*a, mine, true, parsed, err)) return code;
  }
  // Surplus words are reported only when no positional is missing, but before missing options are
  // looked for, so they win over those.
  if (missing.empty() && next < words.size()) {
    std::vector<std::string> rest(words.begin() + static_cast<std::ptrdiff_t>(next), words.end());
    return usage_error(err, "unrecognized arguments: " + util::join(rest, " "));
  }
  for (const auto& a : arguments_) {
    if (a->kind_ == Argument::Kind::kValue && a->required_ && !given.count(a.get())) {
      missing.push_back(display_name(*a));
    }
  }
  if (subcommands_ && subcommands_->required && !chosen) missing.push_back(subcommand_display());
  if (!missing.empty()) {
    return usage_error(err, "the following arguments are required: " + util::join(missing, ", "));
  }
  return std::nullopt;
}

// ---- Usage and help --------------------------------------------------------------------------

std::string Parser::value_name(const Argument& a) {
  // The metavar wins, then the choices as in "{auto,on,off}", then the destination, in upper case
  // for an option: "health_timeout" shows as HEALTH_TIMEOUT.
  if (!a.metavar_.empty()) return a.metavar_;
  if (!a.choices_.empty()) return "{" + util::join(a.choices_, ",") + "}";
  return a.kind_ == Argument::Kind::kPositional ? a.dest_ : util::to_upper_ascii(a.dest_);
}

std::string Parser::display_name(const Argument& a) {
  if (a.kind_ == Argument::Kind::kPositional) return value_name(a);
  return a.long_name_;
}

std::string Parser::subcommand_display() const {
  // Needs an open subcommand slot; both callers test for it first.
  return subcommands_->metavar.empty() ? subcommands_->dest : subcommands_->metavar;
}

// Square brackets mark what may be left out, so a required option stands bare and a one-or-more
// positional shows as "X [X ...]".
std::string Parser::usage_part(const Argument& a) {
  const std::string v = value_name(a);
  switch (a.kind_) {
    case Argument::Kind::kPositional:
      switch (a.arity_) {
        case Arity::kOne:
          return v;
        case Arity::kOptional:
          return "[" + v + "]";
        case Arity::kZeroOrMore:
          return "[" + v + " ...]";
        case Arity::kOneOrMore:
          return v + " [" + v + " ...]";
      }
      return v;
    case Argument::Kind::kValue: {
      // The usage line shows just the short form when there is one; the help list shows both.
      const std::string name = a.short_ ? std::string("-") + a.short_ : a.long_name_;
      std::string part = name + " " + v;
      if (a.arity_ == Arity::kOneOrMore) part += " [" + v + " ...]";
      return a.required_ ? part : "[" + part + "]";
    }
    default:
      return "[" + (a.short_ ? std::string("-") + a.short_ : a.long_name_) + "]";
  }
}

// With a short letter the value is repeated after each form, as in "-o PATH, --output PATH".
std::string Parser::help_invocation(const Argument& a) {
  if (a.kind_ == Argument::Kind::kPositional) return value_name(a);
  std::string value;
  if (a.kind_ == Argument::Kind::kValue) {
    value = " " + value_name(a);
    if (a.arity_ == Arity::kOneOrMore) value += " [" + value_name(a) + " ...]";
  }
  std::string out;
  if (a.short_) out = std::string("-") + a.short_ + value + ", ";
  return out + a.long_name_ + value;
}

std::string Parser::usage_body() const {
  std::vector<std::string> parts;
  for (const auto& a : arguments_) {
    if (a->kind_ != Argument::Kind::kPositional) parts.push_back(usage_part(*a));
  }
  for (const auto& a : arguments_) {
    if (a->kind_ == Argument::Kind::kPositional) parts.push_back(usage_part(*a));
  }
  if (subcommands_) {
    const auto names = subcommands_->names();
    // Without a metavar the names are listed in braces; an empty slot falls back to its
    // destination name, so "{}" is never shown.
    std::string slot = !subcommands_->metavar.empty() ? subcommands_->metavar
                       : names.empty()                ? subcommands_->dest
                                                      : "{" + util::join(names, ",") + "}";
    // A list too long for one line is left to the help's listing.
    if (util::cp_count(slot) > kWidth / 2) slot = subcommands_->dest;
    parts.push_back(subcommands_->required ? slot + " ..." : "[" + slot + " ...]");
  }
  // Wrap at the line width, continuation lines aligned under the first part.
  const std::string lead = "usage: " + prog_ + " ";
  // For "usage: lumatrove export " the indent is 24 columns. The cap of 30 leaves continuation
  // lines at least 50 columns under a long command path.
  const std::size_t indent = std::min<std::size_t>(util::cp_count(lead), 30);
  std::string out = lead;
  std::size_t col = util::cp_count(lead);
  bool first = true;
  for (const auto& part : parts) {
    const std::size_t len = util::cp_count(part);
    // The first part stays beside the program name even when it is too long, since breaking there
    // would leave that line without any arguments.
    if (!first && col + 1 + len > kWidth) {
      out += "\n" + std::string(indent, ' ');
      col = indent;
    } else if (!first) {
      out += ' ';
      ++col;
    }
    out += part;
    col += len;
    first = false;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string Parser::format_usage() const {
  return usage_body() + "\n";
}

namespace {

void help_entry(std::string& out, const std::string& invocation, const std::string& help,
                std::size_t indent = 2) {
  std::string head = std::string(indent, ' ') + invocation;
  const std::size_t head_len = util::cp_count(head);
  const auto lines = wrap(help, kWidth - kHelpColumn);
  if (lines.empty()) {
    out += head + "\n";
    return;
  }
  // At least two blanks must separate the columns, so heads of up to 22 code points share the line
  // with their help. "  --output PATH" has 15 and does; "  --health-timeout SECS" has 23, so its
  // help starts on the next line.
  if (head_len + 2 <= kHelpColumn) {
    out += util::cp_pad_right(head, kHelpColumn) + lines.front() + "\n";
  } else {
    out += head + "\n" + std::string(kHelpColumn, ' ') + lines.front() + "\n";
  }
  for (std::size_t i = 1; i < lines.size(); ++i) {
    out += std::string(kHelpColumn, ' ') + lines[i] + "\n";
  }
}

}  // namespace

std::string Parser::format_help() const {
  std::string out = format_usage();
  if (!description_.empty()) {
    out += "\n";
    for (const auto& line : wrap(description_, kWidth)) out += line + "\n";
  }
  bool any_positional = false;
  for (const auto& a : arguments_) {
    if (a->kind_ != Argument::Kind::kPositional) continue;
    if (!any_positional) out += "\npositional arguments:\n";
    any_positional = true;
    help_entry(out, help_invocation(*a), a->help_);
  }
  // The heading is left out while the slot has no subcommands, so help never shows an empty
  // section.
  if (subcommands_ && !subcommands_->parsers.empty()) {
    out += "\nsubcommands:\n";
    for (const auto& p : subcommands_->parsers) {
      help_entry(out, p->name_, p->help_line_);
    }
  }
  // Needs no such test: the constructor always registers "--help", so at least one entry follows.
  out += "\noptions:\n";
  for (const auto& a : arguments_) {
    if (a->kind_ == Argument::Kind::kPositional) continue;
    help_entry(out, help_invocation(*a), a->help_);
  }
  return out;
}

// Prints the usage of the level where the mistake was found and returns 2, so callers can report
// and leave in one statement. Keep the code apart from the 1 that command handlers return for a
// failed run.
int Parser::usage_error(std::ostream& err, const std::string& message) const {
  err << format_usage() << prog_ << ": error: " << message << '\n';
  err.flush();
  return 2;
}

}  // namespace lumatrove::cli
