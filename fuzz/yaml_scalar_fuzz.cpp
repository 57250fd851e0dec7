// YAML text of a benchmark suite: the whole input as one unquoted scalar, then as a document.
// Scalar typing never throws; a document either reads or is refused with YamlSyntaxError.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lumatrove/benchmark/yaml_data.h"

namespace {

// Walks the whole value as the loader does, describing every piece.
void visit(const lumatrove::benchmark::YamlValue& value, int depth) {
  (void)lumatrove::benchmark::describe_value(value);
  (void)lumatrove::benchmark::kind_name(value);
  (void)value.empty_value();
  if (depth > 64) return;
  for (const auto& item : value.list) visit(item, depth + 1);
  for (const auto& entry : value.map) {
    (void)value.find(entry.key);
    visit(entry.value, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace lumatrove::benchmark;
  visit(resolve_plain_scalar(text), 0);
  try {
    visit(parse_yaml(text), 0);
  } catch (const YamlSyntaxError&) {
  }
  return 0;
}
