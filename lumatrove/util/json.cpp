// JSON writer over ordered_json with configurable separators, indentation and key order.
#include "lumatrove/util/json.h"

#include <algorithm>
#include <vector>

#include "lumatrove/util/errors.h"
#include "lumatrove/util/json_depth.h"

// Writes JSON text by walking a value recursively, and parses text while turning the library's
// exceptions into ValueError. dumps settles the item separator once, then write_value handles
// nesting and layout and leaves strings, numbers, booleans and null to the library's own dump. The
// explicit instantiation here supplies the members that the extern declaration in json.h keeps
// other files from compiling.
template class nlohmann::basic_json<nlohmann::ordered_map>;

namespace lumatrove::util {
namespace {

void write_scalar(const Json& v, bool ensure_ascii, std::string& out) {
  // The replace handler writes U+FFFD for invalid UTF-8, where the default handler would throw.
  out += v.dump(-1, ' ', ensure_ascii, Json::error_handler_t::replace);
}

void write_value(const Json& v, const DumpOptions& o, const std::string& item_sep, int level,
                 std::string& out) {
  // Does nothing in one-line mode. With an indent of 2, members at level 3 start after 6 blanks.
  auto newline = [&](int lvl) {
    if (o.indent >= 0) {
      out += '\n';
      out.append(static_cast<size_t>(o.indent) * static_cast<size_t>(lvl), ' ');
    }
  };
  if (v.is_object()) {
    if (v.empty()) {
      out += "{}";
      return;
    }
    // Pointers let the members be sorted without copying them or changing the value's own order.
    std::vector<std::pair<const std::string*, const Json*>> members;
    members.reserve(v.size());
    for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(&it.key(), &it.value());
    if (o.sort_keys) {
      std::stable_sort(members.begin(), members.end(),
                       [](const auto& a, const auto& b) { return *a.first < *b.first; });
    }
    out += '{';
    bool first = true;
    for (const auto& [key, member] : members) {
      if (!first) out += item_sep;
      first = false;
      newline(level + 1);
      // Keys go through the scalar writer too, so they get the same quoting and escaping as string
      // values.
      write_scalar(Json(*key), o.ensure_ascii, out);
      out += o.key_separator;
      write_value(*member, o, item_sep, level + 1, out);
    }
    newline(level);
    out += '}';
  } else if (v.is_array()) {
    if (v.empty()) {
      out += "[]";
      return;
    }
    out += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += item_sep;
      first = false;
      newline(level + 1);
      write_value(item, o, item_sep, level + 1, out);
    }
    newline(level);
    out += ']';
  } else {
    write_scalar(v, o.ensure_ascii, out);
  }
}

}  // namespace

std::string dumps(const Json& value, const DumpOptions& options) {
  const std::string item_sep =
      options.item_separator ? *options.item_separator : (options.indent >= 0 ? "," : ", ");
  std::string out;
  write_value(value, options, item_sep, 0, out);
  return out;
}

Json parse_json(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    throw ValueError(std::string("invalid JSON: ") + e.what());
  }
}

JsonTooDeepError::JsonTooDeepError(int max_depth)
    : ValueError("invalid JSON: nested deeper than " + std::to_string(max_depth) + " levels") {}

Json parse_json(std::string_view text, int max_depth) {
  // The callback sees, for each array or object that starts, how many enclose it.
  const Json::parser_callback_t limit = [max_depth](int depth, Json::parse_event_t event, Json&) {
    // The outermost container reports depth 0. With max_depth 2, "[[[" reports 0, 1 and 2, and the
    // third bracket throws.
    if ((event == Json::parse_event_t::array_start || event == Json::parse_event_t::object_start) &&
        depth >= max_depth) {
      throw JsonTooDeepError(max_depth);
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), limit);
  } catch (const nlohmann::json::exception& e) {
    throw ValueError(std::string("invalid JSON: ") + e.what());
  }
}

}  // namespace lumatrove::util
