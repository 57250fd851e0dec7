// The weak-visual gate over a page of result mappings.
#include "lumatrove/search/weak_visual.h"

#include <cmath>

#include "lumatrove/util/number_format.h"

namespace lumatrove::search {

// Splits a page of result mappings into retained results and weak visual ones. The page's highest
// raw similarity is found first, then each item is tested against the absolute floor and against
// its distance from that top. Only items matched by vision and by none of the sources named here
// can be set aside.
const std::set<std::string, std::less<>> kLexicalSources = {
    "filename", "ocr", "gps", "audio", "archive", "location_cluster"};

namespace {

Json optional_number(std::optional<double> value) {
  return value ? Json(*value) : Json(nullptr);
}

// Rounding keeps floating-point noise from deciding a tie at the floor or at top minus delta.
bool above_zero(double value) {
  // With top 0.35, delta 0.10 and raw 0.25 the subtraction may leave about 1e-17, which rounds to
  // 0 and so keeps the item.
  return util::round_half_even(value, 9) > 0.0;
}

}  // namespace

std::optional<double> raw_similarity_of(const Json& item) {
  if (!item.is_object()) return std::nullopt;
  const auto it = item.find("raw_similarity");
  if (it == item.end() || !it->is_number()) return std::nullopt;
  const double value = it->get<double>();
  // A NaN met first would stay the top, as no comparison beats it, and an infinite top would put
  // every finite value beyond the delta.
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

bool is_vision_only(const Json& item) {
  if (!item.is_object()) return false;
  const auto it = item.find("matched_sources");
  if (it == item.end() || !it->is_array()) return false;
  std::vector<std::string> names;
  for (const Json& source : *it) {
    if (source.is_string()) names.push_back(source.get<std::string>());
  }
  return sources_vision_only(names);
}

bool sources_vision_only(const std::vector<std::string>& matched_sources) {
  bool vision = false;
  for (const std::string& name : matched_sources) {
    // One lexical source decides at once, wherever it stands in the list; a name outside both
    // groups neither helps nor blocks.
    if (kLexicalSources.contains(name)) return false;
    if (name == "vision") vision = true;
  }
  return vision;
}

std::optional<double> top_raw_similarity(const std::vector<Json>& results) {
  std::optional<double> top;
  for (const Json& item : results) {
    const auto raw = raw_similarity_of(item);
    if (raw && (!top || *raw > *top)) top = raw;
  }
  return top;
}

bool is_weak_visual(const Json& item, std::optional<double> top_raw,
                    std::optional<double> abs_floor, std::optional<double> rel_delta) {
  if (!is_vision_only(item)) return false;
  // The sources were checked just above, so a fixed list lets both variants share the threshold
  // tests.
  return is_weak_visual_row(std::vector<std::string>{"vision"}, raw_similarity_of(item), top_raw,
                            abs_floor, rel_delta);
}

bool is_weak_visual_row(const std::vector<std::string>& matched_sources,
                    std::optional<double> raw, std::optional<double> top_raw,
                    std::optional<double> abs_floor, std::optional<double> rel_delta) {
  if (!sources_vision_only(matched_sources)) return false;
  // Without a raw similarity there is nothing to judge, so the row is not weak.
  if (!raw) return false;
  if (abs_floor && above_zero(*abs_floor - *raw)) return true;
  // With top 0.45 and delta 0.10, a raw 0.30 passes a floor of 0.22 but lies 0.15 below the top
  // and is weak.
  if (rel_delta && top_raw && above_zero(*top_raw - *raw - *rel_delta)) return true;
  return false;
}

Json weak_visual_meta(std::optional<double> abs_floor, std::optional<double> rel_delta,
                      std::optional<double> top_raw, std::int64_t suppressed_count) {
  Json meta = Json::object();
  meta["policy"] = kPolicyName;
  meta["abs_floor"] = optional_number(abs_floor);
  meta["rel_delta"] = optional_number(rel_delta);
  meta["top_raw_similarity"] = optional_number(top_raw);
  meta["suppressed_count"] = suppressed_count;
  return meta;
}

WeakVisualPartition partition_weak_visual(const std::vector<Json>& results,
                                          std::optional<double> abs_floor,
                                          std::optional<double> rel_delta) {
  WeakVisualPartition out;
  const auto top = top_raw_similarity(results);
  for (const Json& item : results) {
    (is_weak_visual(item, top, abs_floor, rel_delta) ? out.set_aside : out.retained)
        .push_back(item);
  }
  out.meta =
      weak_visual_meta(abs_floor, rel_delta, top, static_cast<std::int64_t>(out.set_aside.size()));
  return out;
}

}  // namespace lumatrove::search
