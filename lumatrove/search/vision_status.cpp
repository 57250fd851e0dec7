// The vision status record.
#include "lumatrove/search/vision_status.h"

namespace lumatrove::search {

// Builds the vision status record and reads such a record back into typed members. Both builders
// share one body, so the idle record and a record with another skip reason differ in that member
// only. Reading goes through small helpers that turn an absent or wrongly typed member into false,
// 0 or nothing, so from_record also takes partial records.
Row vision_status_idle() {
  return vision_status_with_reason("not_attempted");
}

Row vision_status_with_reason(const char* skip_reason) {
  Row status = Row::object();
  status["attempted"] = false;
  status["ok"] = false;
  status["provider_loaded"] = false;
  status["embed_ok"] = false;
  status["model"] = nullptr;
  status["query_dim"] = nullptr;
  status["searchable_embeddings"] = 0;
  status["raw_candidates"] = 0;
  status["above_threshold"] = 0;
  status["incompatible_dim"] = 0;
  status["malformed"] = 0;
  status["returned"] = 0;
  status["score_min"] = nullptr;
  status["score_max"] = nullptr;
  status["skip_reason"] = skip_reason;
  return status;
}

namespace {

// The static null outlives the call, so callers can hold the returned reference when the key or
// the whole object is absent.
const Json& member(const Row& record, const char* key) {
  static const Json kNull;
  if (!record.is_object()) return kNull;
  const auto it = record.find(key);
  return it == record.end() ? kNull : *it;
}

// Truthiness over the JSON types: 2, "no" and [0] are true; 0, 0.0, "", {} and null are false.
bool flag(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) return value.get<std::int64_t>() != 0;
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() != 0;
  if (value.is_number_float()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  return false;
}

// A fraction is cut towards zero, so 3.7 gives 3; a boolean is no JSON number and gives 0.
std::int64_t count(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number()) return static_cast<std::int64_t>(value.get<double>());
  return 0;
}

std::optional<std::string> text(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

}  // namespace

VisionRunStatus VisionRunStatus::from_record(const Row& record) {
  VisionRunStatus s;
  s.attempted = flag(member(record, "attempted"));
  s.ok = flag(member(record, "ok"));
  s.provider_loaded = flag(member(record, "provider_loaded"));
  s.embed_ok = flag(member(record, "embed_ok"));
  s.model = text(member(record, "model"));
  // Stricter than the counts: 512.0 is a float and leaves the dimension unset.
  if (const Json& dim = member(record, "query_dim"); dim.is_number_integer()) {
    s.query_dim = dim.get<std::int64_t>();
  }
  s.searchable_embeddings = count(member(record, "searchable_embeddings"));
  s.raw_candidates = count(member(record, "raw_candidates"));
  s.above_threshold = count(member(record, "above_threshold"));
  s.incompatible_dim = count(member(record, "incompatible_dim"));
  s.malformed = count(member(record, "malformed"));
  s.returned = count(member(record, "returned"));
  if (const Json& low = member(record, "score_min"); low.is_number())
    s.score_min = low.get<double>();
  if (const Json& high = member(record, "score_max"); high.is_number()) {
    s.score_max = high.get<double>();
  }
  s.skip_reason = text(member(record, "skip_reason"));
  // The idle record has no such member, so the list then stays empty.
  if (const Json& models = member(record, "stored_models"); models.is_object()) {
    for (const auto& [name, stored] : models.items())
      s.stored_models.emplace_back(name, count(stored));
  }
  return s;
}

}  // namespace lumatrove::search
