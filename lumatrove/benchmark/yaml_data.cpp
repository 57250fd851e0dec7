// Reading YAML into plain data, with the YAML 1.1 resolution of unquoted scalars.
#include "lumatrove/benchmark/yaml_data.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <unordered_map>

#include "lumatrove/util/number_format.h"
#include "lumatrove/util/quote.h"
#include "lumatrove/util/regex.h"

namespace lumatrove::benchmark {

namespace {

// Turns YAML text into a tree of plain values and words such values for messages. Parsing goes
// over the text twice: ValueCounter first adds up the values from the parser's events, then
// YAML::Load builds nodes that convert copies recursively. Unquoted scalars go through
// resolve_plain_scalar, which tries the patterns in a fixed order and passes the text to the
// number reader that fits. The size and count limits must stay ahead of the building step, since
// they bound what it may cost. The patterns are function-local statics, built at first use and
// shared by later calls.
const util::Regex& bool_pattern() {
  static const util::Regex re(
      "^(?:yes|Yes|YES|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF)$");
  return re;
}

// The decimal forms need a point, and an exponent needs a sign: "1.5e+3" is a float, while "1e5"
// and "1.5e3" match no number pattern and end up as texts. The base-60 form with a point, such as
// "1:30.5", belongs here and not to the integers.
const util::Regex& float_pattern() {
  static const util::Regex re(
      "^(?:[-+]?(?:[0-9][0-9_]*)\\.[0-9_]*(?:[eE][-+][0-9]+)?|\\.[0-9_]+(?:[eE][-+][0-9]+)?"
      "|[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\\.[0-9_]*|[-+]?\\.(?:inf|Inf|INF)|\\.(?:nan|NaN|NAN))$");
  return re;
}

// A leading zero makes the number octal, so "010" is 8, whereas "08" matches no branch and stays a
// text. Base-60 numbers start with a nonzero digit, and each later part is at most 59.
const util::Regex& int_pattern() {
  static const util::Regex re(
      "^(?:[-+]?0b[0-1_]+|[-+]?0[0-7_]+|[-+]?(?:0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+"
      "|[-+]?[1-9][0-9_]*(?::[0-5]?[0-9])+)$");
  return re;
}

// The last alternative is empty on purpose: it makes an empty scalar null, and
// resolve_plain_scalar relies on that before it looks at single characters.
const util::Regex& null_pattern() {
  static const util::Regex re("^(?:~|null|Null|NULL|)$");
  return re;
}

// Checks the shape alone, not the calendar. A bare date needs two digits for month and day; with a
// time after it, one digit is enough.
const util::Regex& timestamp_pattern() {
  static const util::Regex re(
      "^(?:[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]"
      "|[0-9][0-9][0-9][0-9]-[0-9][0-9]?-[0-9][0-9]?(?:[Tt]|[ \\t]+)[0-9][0-9]?:[0-9][0-9]:"
      "[0-9][0-9](?:\\.[0-9]*)?(?:[ \\t]*(?:Z|[-+][0-9][0-9]?(?::[0-9][0-9])?))?)$");
  return re;
}

std::string without_underscores(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != '_') out += c;
  }
  return out;
}

// Splits a leading sign off `digits`; true when it was a minus.
bool take_sign(std::string& digits) {
  if (digits.empty() || (digits[0] != '-' && digits[0] != '+')) return false;
  const bool negative = digits[0] == '-';
  digits.erase(0, 1);
  return negative;
}

// Reads text that int_pattern has accepted, gathering the magnitude in 128 bits and applying the
// sign last. The limit is 2^63, one more than the largest positive value, because the smallest
// negative number has that magnitude. Returns nothing when the number does not fit, and the caller
// then falls back to a float.
std::optional<std::int64_t> to_integer(std::string_view written) {
  std::string digits = without_underscores(written);
  const bool negative = take_sign(digits);
  unsigned __int128 value = 0;
  const auto limit = static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max()) + 1;
  auto add_digits = [&](std::string_view part, unsigned base) {
    for (char c : part) {
      unsigned d = 0;
      if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
      else d = static_cast<unsigned>(c - 'A' + 10);
      // The test after each digit keeps the value at or below 2^63 before the next step, so
      // multiplying by 16 at most cannot overflow 128 bits.
      value = value * base + d;
      if (value > limit) return false;
    }
    return true;
  };
  bool ok = true;
  if (digits.rfind("0b", 0) == 0) {
    ok = add_digits(std::string_view(digits).substr(2), 2);
  } else if (digits.rfind("0x", 0) == 0) {
    ok = add_digits(std::string_view(digits).substr(2), 16);
  } else if (digits.find(':') != std::string::npos) {
    std::size_t start = 0;
    // Base 60, most significant part first: "1:30" gives 1 * 60 + 30 = 90, and "1:01:05" gives
    // 3665.
    while (ok) {
      const std::size_t colon = digits.find(':', start);
      unsigned __int128 part_value = 0;
      for (char c : std::string_view(digits).substr(start, colon - start)) {
        part_value = part_value * 10 + static_cast<unsigned>(c - '0');
        // Once cleared, the flag stays cleared, so a very long part is refused even if its 128-bit
        // sum wraps around in the remaining digits.
        if (part_value > limit) ok = false;
      }
      value = value * 60 + part_value;
      if (value > limit) ok = false;
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  } else if (digits.size() > 1 && digits[0] == '0') {
    ok = add_digits(std::string_view(digits).substr(1), 8);
  } else {
    ok = add_digits(digits, 10);
  }
  // A magnitude of exactly 2^63 passes with a minus sign and is refused without one.
  if (!ok || (!negative && value == limit)) return std::nullopt;
  // Negated in 128 bits, since 2^63 itself has no positive 64-bit form.
  return negative ? static_cast<std::int64_t>(-static_cast<__int128>(value))
                  : static_cast<std::int64_t>(value);
}

// The nearest double of an unsigned decimal or "0x" text, as Python's float() reads it: past the
// largest double an infinity, below the smallest a subnormal or zero (std::stod throws for both).
double nearest_double(const std::string& digits) { return std::strtod(digits.c_str(), nullptr); }

// Handles the float forms, and also the decimal, "0x" and base-60 integers that
// big_integer_to_floating passes on. The sign is taken off first and put back at the end, so
// "-.inf" becomes minus infinity and "-1:30.5" becomes -90.5.
double to_floating(std::string_view written) {
  std::string digits = without_underscores(written);
  const bool negative = take_sign(digits);
  double value = 0.0;
  const std::string lower = [&] {
    std::string l;
    for (char c : digits) l += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return l;
  }();
  if (lower == ".inf") {
    value = std::numeric_limits<double>::infinity();
  } else if (lower == ".nan") {
    value = std::numeric_limits<double>::quiet_NaN();
  } else if (digits.find(':') != std::string::npos) {
    std::size_t start = 0;
    while (true) {
      const std::size_t colon = digits.find(':', start);
      value = value * 60 + nearest_double(digits.substr(start, colon - start));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  } else {
    value = nearest_double(digits);
  }
  return negative ? -value : value;
}

// An integer too large for 64 bits as the nearest float, read in its own base.
double big_integer_to_floating(std::string_view written) {
  std::string digits = without_underscores(written);
  const bool negative = take_sign(digits);
  unsigned base = 0;
  if (digits.rfind("0b", 0) == 0) {
    // The binary test has to come before the octal one, because "0b" also starts with a zero. A
    // base left at 0 means that to_floating can read the number itself.
    base = 2;
    digits.erase(0, 2);
  } else if (digits.size() > 1 && digits[0] == '0' && digits[1] != 'x') {
    base = 8;
    digits.erase(0, 1);
  }
  // Passes the text as written rather than the stripped digits: to_floating takes the sign off
  // again, and a minus would be lost otherwise.
  if (base == 0) return to_floating(written);  // decimal, hexadecimal and base 60
  double value = 0.0;
  for (char c : digits) value = value * base + (c - '0');
  return negative ? -value : value;
}

YamlValue text_value(std::string text) {
  YamlValue v;
  v.kind = YamlKind::text;
  // The source is copied before the text is moved away; the other order would leave it without the
  // contents.
  v.source = text;
  v.text = std::move(text);
  return v;
}

// Counts the values a document stands for, each alias as the whole value it names, and stops the
// parse once the count passes the bound. Works on the parser's events, so nothing is built.
class ValueCounter : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override { leaf(anchor); }
  // An alias weighs as much as the whole value recorded for its anchor. With "&a [1, 2]" counted
  // as 3, each "*a" adds 3 more, which is how nested aliases multiply.
  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    const auto it = sizes_.find(anchor);
    add(it == sizes_.end() ? 1 : it->second);
  }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                const std::string&) override {
    leaf(anchor);
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(anchor);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(anchor);
  }
  void OnMapEnd() override { close(); }

 private:
  struct Open {
    YAML::anchor_t anchor;
    std::size_t before;  // the running total when the collection opened
  };

  // Recorded sizes cannot exceed the bound, because passing it throws at once; the sum therefore
  // stays far from overflowing.
  void add(std::size_t n) {
    total_ += n;
    if (total_ > kMaxYamlValues) {
      throw YamlSyntaxError("the document expands to more than " +
                            std::to_string(kMaxYamlValues) +
                            " values (each alias repeats the whole value it names)");
    }
  }
  void leaf(YAML::anchor_t anchor) {
    add(1);
    if (anchor != YAML::NullAnchor) sizes_[anchor] = 1;
  }
  void open(YAML::anchor_t anchor) {
    add(1);
    // Keeps the total from before the collection itself was counted. If the total was 4, "[1, 2]"
    // raises it to 7, and close records 7 - 4 = 3: the list and its two items. Mapping keys count
    // as values too, so "{a: 1}" is 3.
    stack_.push_back({anchor, total_ - 1});
  }
  void close() {
    if (stack_.empty()) return;
    const Open o = stack_.back();
    stack_.pop_back();
    if (o.anchor != YAML::NullAnchor) sizes_[o.anchor] = total_ - o.before;
  }

  std::size_t total_ = 0;
  std::vector<Open> stack_;
  std::unordered_map<YAML::anchor_t, std::size_t> sizes_;
};

std::string too_large(std::uintmax_t bytes) {
  return "the file is " + std::to_string(bytes) + " bytes; at most " +
         std::to_string(kMaxYamlBytes) + " (4 MiB) are read";
}

YamlValue convert(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return YamlValue{};
    case YAML::NodeType::Scalar: {
      // Quoting decides the type: "5" in quotes stays a text, while a bare 5 is resolved to an
      // integer.
      const std::string& tag = node.Tag();
      // "!" marks a quoted scalar (and the non-specific tag): always a text.
      if (tag == "!" || tag == "tag:yaml.org,2002:str") return text_value(node.Scalar());
      return resolve_plain_scalar(node.Scalar());
    }
    case YAML::NodeType::Sequence: {
      YamlValue v;
      v.kind = YamlKind::list;
      for (const auto& item : node) v.list.push_back(convert(item));
      return v;
    }
    case YAML::NodeType::Map: {
      YamlValue v;
      v.kind = YamlKind::map;
      std::unordered_map<std::string, std::size_t> position;  // key -> index in v.map
      for (const auto& pair : node) {
        const YAML::Node key_node = pair.first;
        // Keys keep their text and are not resolved, so a bare key such as on is found under "on"
        // and not as a boolean.
        std::string key = key_node.IsScalar() ? key_node.Scalar() : std::string();
        YamlValue value = convert(pair.second);
        // The index is the place the entry will take if the key is new, so this must run before
        // the push. The key is copied here and can be moved afterwards.
        const auto [it, added] = position.emplace(key, v.map.size());
        if (added) {
          v.map.push_back({std::move(key), std::move(value)});
        } else {
          // A repeated key keeps its first place and takes the later value: "{a: 1, b: 2, a: 3}"
          // reads as a = 3, then b = 2.
          v.map[it->second].value = std::move(value);
        }
      }
      return v;
    }
  }
  return YamlValue{};
}

}  // namespace

// The pointer leads into this value's own entries and is good only while they are left unchanged.
const YamlValue* YamlValue::find(std::string_view key) const {
  if (kind != YamlKind::map) return nullptr;
  for (const auto& entry : map) {
    if (entry.key == key) return &entry.value;
  }
  return nullptr;
}

// Judges by kind and not by the written text: a text "0" is not empty although the integer 0 is,
// and a NaN is not empty because it does not compare equal to zero.
bool YamlValue::empty_value() const {
  switch (kind) {
    case YamlKind::null: return true;
    case YamlKind::boolean: return !boolean;
    case YamlKind::integer: return integer == 0;
    case YamlKind::floating: return floating == 0.0;
    case YamlKind::text: return text.empty();
    case YamlKind::timestamp: return false;
    case YamlKind::list: return list.empty();
    case YamlKind::map: return map.empty();
  }
  return false;
}

YamlValue resolve_plain_scalar(std::string_view text) {
  YamlValue v;
  v.source = std::string(text);
  if (null_pattern().full_match(text)) return v;
  if (bool_pattern().full_match(text)) {
    v.kind = YamlKind::boolean;
    // The null test has already taken the empty text, so the first character exists. Words in "o"
    // need the second one to tell "on" from "off"; those starting with "n" or "f" are false.
    const char c = text[0];
    v.boolean = c == 'y' || c == 'Y' || c == 't' || c == 'T' ||
                ((c == 'o' || c == 'O') && (text[1] == 'n' || text[1] == 'N'));
    return v;
  }
  if (float_pattern().full_match(text)) {
    v.kind = YamlKind::floating;
    v.floating = to_floating(text);
    return v;
  }
  if (int_pattern().full_match(text)) {
    if (const auto value = to_integer(text)) {
      v.kind = YamlKind::integer;
      v.integer = *value;
      return v;
    }
    // Beyond 64 bits: kept as the nearest float rather than wrapped.
    v.kind = YamlKind::floating;
    v.floating = big_integer_to_floating(text);
    return v;
  }
  if (timestamp_pattern().full_match(text)) {
    v.kind = YamlKind::timestamp;
    v.text = std::string(text);
    return v;
  }
  return text_value(std::string(text));
}

// The size test comes first because both passes copy the text.
YamlValue parse_yaml(std::string_view text) {
  if (text.size() > kMaxYamlBytes) throw YamlSyntaxError(too_large(text.size()));
  try {
    {
      std::istringstream events{std::string(text)};
      YAML::Parser parser(events);
      ValueCounter counter;
      // Throws from inside the parse when the bound is passed, before any node exists. The block
      // then frees this stream and parser before the text is parsed again.
      parser.HandleNextDocument(counter);
    }
    return convert(YAML::Load(std::string(text)));
  } catch (const YAML::Exception& e) {
    // Callers need to handle just one error type for bad YAML.
    throw YamlSyntaxError(e.what());
  }
}

std::optional<std::string> read_yaml_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // The size is checked on the opened file, and the read stops one byte past the bound, so a file
  // that grows meanwhile is refused the same way.
  std::string text;
  std::vector<char> buf(64 * 1024);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last block usually ends in a failed read, yet gcount still tells how many bytes arrived;
    // leaving them out would cut off the end of the file.
    text.append(buf.data(), static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxYamlBytes) {
      std::error_code ec;
      const auto bytes = std::filesystem::file_size(path, ec);
      // Names the file's full size when it can be found, otherwise the bytes read so far.
      throw YamlSyntaxError(too_large(ec ? text.size() : bytes));
    }
  }
  return text;
}

// Recursive, in Python's notation: a mapping may show as {'a': [1, True, None]}. Quotes set the
// text '1' apart from the number 1, while a timestamp goes without them.
std::string describe_value(const YamlValue& value) {
  switch (value.kind) {
    case YamlKind::null: return "None";
    case YamlKind::boolean: return value.boolean ? "True" : "False";
    case YamlKind::integer: return std::to_string(value.integer);
    case YamlKind::floating:
      // NaN and the infinities are worded here, so py_float_repr gets finite numbers.
      if (std::isnan(value.floating)) return "nan";
      if (std::isinf(value.floating)) return value.floating > 0 ? "inf" : "-inf";
      return util::py_float_repr(value.floating);
    case YamlKind::text: return util::py_repr(value.text);
    case YamlKind::timestamp: return value.text;
    case YamlKind::list: {
      std::string out = "[";
      for (std::size_t i = 0; i < value.list.size(); ++i) {
        if (i) out += ", ";
        out += describe_value(value.list[i]);
      }
      return out + "]";
    }
    case YamlKind::map: {
      std::string out = "{";
      for (std::size_t i = 0; i < value.map.size(); ++i) {
        if (i) out += ", ";
        out += util::py_repr(value.map[i].key) + ": " + describe_value(value.map[i].value);
      }
      return out + "}";
    }
  }
  return "";
}

std::string kind_name(const YamlValue& value) {
  switch (value.kind) {
    case YamlKind::null: return "NoneType";
    case YamlKind::boolean: return "bool";
    case YamlKind::integer: return "int";
    case YamlKind::floating: return "float";
    case YamlKind::text: return "str";
    case YamlKind::timestamp: return "datetime";
    case YamlKind::list: return "list";
    case YamlKind::map: return "dict";
  }
  return "";
}

}  // namespace lumatrove::benchmark
