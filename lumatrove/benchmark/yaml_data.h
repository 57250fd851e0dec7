// Plain data read from YAML text: mappings, lists, texts, numbers, booleans, null and timestamps,
// with unquoted scalars typed by the YAML 1.1 rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumatrove/util/errors.h"

namespace lumatrove::benchmark {

enum class YamlKind { null, boolean, integer, floating, text, timestamp, list, map };

struct YamlEntry;

// One value. Scalars keep the text they were written with in `source`.
struct YamlValue {
  YamlKind kind = YamlKind::null;
  bool boolean = false;
  std::int64_t integer = 0;
  double floating = 0.0;
  std::string text;    // a text's value; a timestamp's written form
  std::string source;  // a scalar as written (without quotes)
  std::vector<YamlValue> list;
  std::vector<YamlEntry> map;  // in file order; a repeated key keeps its last value

  bool is_null() const { return kind == YamlKind::null; }
  bool is_text() const { return kind == YamlKind::text; }
  bool is_map() const { return kind == YamlKind::map; }
  bool is_list() const { return kind == YamlKind::list; }
  // The value under `key` of a mapping, or nullptr (also for a value that is not a mapping).
  const YamlValue* find(std::string_view key) const;
  // False, null, 0, 0.0, an empty text, list or mapping; everything else is not empty.
  bool empty_value() const;
};

struct YamlEntry {
  std::string key;
  YamlValue value;
};

// The text of a YAML syntax error; what() is the reader's own description.
class YamlSyntaxError : public ValueError {
 public:
  using ValueError::ValueError;
  const char* kind() const noexcept override { return "YamlSyntaxError"; }
};

// The YAML 1.1 type of an unquoted scalar: "~", "null", "Null", "NULL" and "" are null; "yes",
// "no", "on", "off", "true", "false" (lower, capitalised or upper case) booleans; decimal, octal
// ("0" prefix), hexadecimal, binary and base-60 integers with "_" separators; floats with a point,
// ".inf" and ".nan"; dates and date-times; anything else a text. Pure.
YamlValue resolve_plain_scalar(std::string_view text);

// What one document may cost. Hand-written texts stay far below both; an alias repeats the whole
// value it names, so a few hundred bytes of nested aliases can stand for billions of values, and
// the count is checked on the parser's events before any value is built.
inline constexpr std::size_t kMaxYamlBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kMaxYamlValues = 100000;

// Parses one YAML document (an empty document reads as null). Throws YamlSyntaxError, also for a
// text longer than kMaxYamlBytes or one that expands, aliases included, to more than
// kMaxYamlValues values.
YamlValue parse_yaml(std::string_view text);

// The whole text of the file at `path`, or nothing when it cannot be opened. Throws
// YamlSyntaxError when it is larger than kMaxYamlBytes; reads at most one block past the bound.
std::optional<std::string> read_yaml_file(const std::string& path);

// A value as messages show it: a text in single quotes, True/False, None, numbers as written in
// their shortest form, a timestamp as written, [...] and {...} for collections.
std::string describe_value(const YamlValue& value);
// The kind's name in messages: "NoneType", "bool", "int", "float", "str", "datetime", "list",
// "dict".
std::string kind_name(const YamlValue& value);

}  // namespace lumatrove::benchmark
