// Scan settings: one field table drives the JSON writer, the reader and equality.
#include "lumatrove/models/scan_config.h"

#include <sched.h>

#include <algorithm>
#include <limits>
#include <ostream>
#include <thread>

#include "lumatrove/util/errors.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/text.h"

namespace lumatrove::models {
namespace {

// Calls f(name, member pointer) for every serialised field, in declaration order. The hooks are
// not listed, which keeps them out of the JSON form and of equality.
template <typename F>
void for_each_field(F&& f) {
  // Each call passes a name and a pointer to member whose type varies from field to field, so a
  // callback has to be a generic lambda; the member's type then selects the matching encode or
  // decode overload. A field added to the record but not to this table would be missing from the
  // JSON text, be refused as unknown by from_json and be ignored by operator==. The names are the
  // JSON keys, so after renaming one, text written with the old key throws on reading.
  f("n_extract_workers", &ScanConfig::n_extract_workers);
  f("n_hash_threads", &ScanConfig::n_hash_threads);
  f("hash_partial_threshold_bytes", &ScanConfig::hash_partial_threshold_bytes);
  f("extract_skip_threshold_bytes", &ScanConfig::extract_skip_threshold_bytes);
  f("max_extracted_text_chars", &ScanConfig::max_extracted_text_chars);
  f("extract_worker_timeout_secs", &ScanConfig::extract_worker_timeout_secs);
  f("worker_max_tasks_before_recycle", &ScanConfig::worker_max_tasks_before_recycle);
  f("worker_max_memory_mb", &ScanConfig::worker_max_memory_mb);
  f("classify_q_size", &ScanConfig::classify_q_size);
  f("hash_q_size", &ScanConfig::hash_q_size);
  f("extract_q_size", &ScanConfig::extract_q_size);
  f("event_q_size", &ScanConfig::event_q_size);
  f("discover_q_size", &ScanConfig::discover_q_size);
  f("max_file_events_per_sec", &ScanConfig::max_file_events_per_sec);
  f("db_batch_size", &ScanConfig::db_batch_size);
  f("db_batch_timeout_secs", &ScanConfig::db_batch_timeout_secs);
  f("checkpoint_interval_secs", &ScanConfig::checkpoint_interval_secs);
  f("insight_tick_secs", &ScanConfig::insight_tick_secs);
  f("image_max_pixels", &ScanConfig::image_max_pixels);
  f("image_max_dimension", &ScanConfig::image_max_dimension);
  f("image_max_memory_bytes", &ScanConfig::image_max_memory_bytes);
  f("force_reextract", &ScanConfig::force_reextract);
  f("enable_ocr", &ScanConfig::enable_ocr);
  f("ocr_max_pages", &ScanConfig::ocr_max_pages);
  f("ocr_max_image_pixels", &ScanConfig::ocr_max_image_pixels);
  f("enable_vision", &ScanConfig::enable_vision);
  f("vision_model_arch", &ScanConfig::vision_model_arch);
  f("vision_pretrained", &ScanConfig::vision_pretrained);
  f("enable_video_metadata", &ScanConfig::enable_video_metadata);
  f("thumbnail_dir", &ScanConfig::thumbnail_dir);
  f("follow_symlinks", &ScanConfig::follow_symlinks);
  f("excluded_paths", &ScanConfig::excluded_paths);
  f("skip_hidden_files", &ScanConfig::skip_hidden_files);
  f("incremental", &ScanConfig::incremental);
}

Json encode(std::int64_t v) {
  return v;
}
Json encode(double v) {
  return v;
}
Json encode(bool v) {
  return v;
}
Json encode(const std::string& v) {
  return v;
}
// An absent value is written as an explicit null, not left out, and the matching decode turns the
// null back into an absent value.
Json encode(const std::optional<std::string>& v) {
  return v ? Json(*v) : Json(nullptr);
}
// The set iterates in sorted order, so equal sets give the same array whatever order the paths
// were inserted in.
Json encode(const std::set<std::string>& v) {
  Json arr = Json::array();
  for (const auto& p : v) arr.push_back(p);
  return arr;
}

// The decoders rely on this not returning: several of them read the value straight after the
// check, with no else branch.
[[noreturn]] void type_error(const std::string& name, const char* wanted, const Json& got) {
  throw ValueError("ScanConfig field " + util::py_repr(name) + " must be " + wanted + ", not " +
                   got.type_name());
}

// The unsigned test has to come first, because the JSON library also counts unsigned numbers as
// integers; in the other order a value above the signed maximum would be converted without the
// range check. 9223372036854775808, one past that maximum, throws, and 2.0 is refused because it
// is stored as a floating-point number.
void decode(const Json& j, const std::string& name, std::int64_t& out) {
  if (j.is_number_unsigned()) {
    const auto u = j.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw ValueError("ScanConfig field " + util::py_repr(name) + " is out of range");
    }
    out = static_cast<std::int64_t>(u);
  } else if (j.is_number_integer()) {
    out = j.get<std::int64_t>();
  } else {
    type_error(name, "an integer", j);
  }
}

void decode(const Json& j, const std::string& name, double& out) {
  // An integer is a fine value for a real field ("2" for 2.0).
  if (!j.is_number()) type_error(name, "a number", j);
  out = j.get<double>();
}

// Strict on purpose of type: 0 and 1 are numbers here and are refused, not read as false and true.
void decode(const Json& j, const std::string& name, bool& out) {
  if (!j.is_boolean()) type_error(name, "a boolean", j);
  out = j.get<bool>();
}

void decode(const Json& j, const std::string& name, std::string& out) {
  if (!j.is_string()) type_error(name, "a string", j);
  out = j.get<std::string>();
}

void decode(const Json& j, const std::string& name, std::optional<std::string>& out) {
  if (j.is_null()) {
    out.reset();
  } else if (j.is_string()) {
    out = j.get<std::string>();
  } else {
    type_error(name, "a string or null", j);
  }
}

// The array replaces the whole set and repeats collapse, so ["/a", "/a"] gives one path. Items are
// gathered in a local set first, so a bad item throws before `out` is touched; the message then
// names the type of that item, not of the array.
void decode(const Json& j, const std::string& name, std::set<std::string>& out) {
  if (!j.is_array()) type_error(name, "an array of strings", j);
  std::set<std::string> paths;
  for (const auto& item : j) {
    if (!item.is_string()) type_error(name, "an array of strings", item);
    paths.insert(item.get<std::string>());
  }
  out = std::move(paths);
}

}  // namespace

std::optional<std::int64_t> processor_count() noexcept {
  // The processors this process may run on: a scan started under taskset or in a container
  // limited to a few of them sizes its workers to those, not to the whole machine.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  // The call fails when the kernel's mask does not fit in cpu_set_t, as on machines with very many
  // processors; the count below then takes over.
  if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
    const int count = CPU_COUNT(&allowed);
    if (count > 0) return count;
  }
  const unsigned n = std::thread::hardware_concurrency();
  // The standard library returns 0 when it cannot tell; passing that on as absent lets
  // default_extract_workers apply its own assumption instead of computing with zero.
  if (n == 0) return std::nullopt;
  return static_cast<std::int64_t>(n);
}

std::int64_t default_extract_workers(std::optional<std::int64_t> processors) noexcept {
  const std::int64_t n = processors.value_or(4);
  // One processor gives 0, raised to 1; four give 3; sixteen give 15, cut to 4; an unknown count
  // is taken as 4 and gives 3.
  return std::clamp<std::int64_t>(n - 1, 1, 4);
}

std::string ScanConfig::to_json() const {
  Json j = Json::object();
  // Fields still at their defaults are written too, so the text carries the writer's
  // n_extract_workers to another machine instead of letting the reader work out its own.
  for_each_field([&](const char* name, auto member) { j[name] = encode(this->*member); });
  return util::dumps(j);
}

ScanConfig ScanConfig::from_json(std::string_view text) {
  const Json j = util::parse_json(text);
  if (!j.is_object()) {
    throw ValueError(std::string("ScanConfig JSON must be an object, not ") + j.type_name());
  }
  // Starts from a default record, so a member missing from the text keeps its default; for
  // n_extract_workers that is computed on the reading machine. The loop walks the text's members
  // and not the field table, which is how an unknown key gets noticed.
  ScanConfig config;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& key = it.key();
    // Skipped before the lookup and whatever their value: the table does not list the hooks, so
    // they would otherwise be refused as unknown fields.
    if (key == "event_monitor" || key == "discover_monitor") continue;
    bool known = false;
    // The table walk cannot stop early, so once `known` is set the remaining calls fall through
    // without decoding.
    for_each_field([&](const char* name, auto member) {
      if (!known && key == name) {
        decode(it.value(), key, config.*member);
        known = true;
      }
    });
    if (!known) throw ValueError("ScanConfig has no field " + util::py_repr(key));
  }
  return config;
}

bool operator==(const ScanConfig& a, const ScanConfig& b) {
  bool equal = true;
  // After the first difference the && skips the remaining comparisons. Doubles are compared
  // exactly, with no tolerance.
  for_each_field([&](const char*, auto member) { equal = equal && (a.*member == b.*member); });
  return equal;
}

std::ostream& operator<<(std::ostream& out, const ScanConfig& config) {
  return out << "ScanConfig(" << config.to_json() << ")";
}

}  // namespace lumatrove::models
