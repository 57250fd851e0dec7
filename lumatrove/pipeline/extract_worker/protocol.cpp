// The worker's line protocol and its serving loop.
#include "lumatrove/pipeline/extract_worker/protocol.h"

#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <string>

#include "lumatrove/extractors/registry.h"
#include "lumatrove/util/logging_setup.h"
#include "lumatrove/models/scan_config.h"

namespace lumatrove::pipeline::extract_worker {

namespace {

std::string dump_line(const Json& value) {
  std::string line = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  line += '\n';
  return line;
}

Json parse_object(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  Json value = Json::parse(line, nullptr, false);
  if (value.is_discarded() || !value.is_object()) {
    throw ValueError("extraction worker: malformed line");
  }
  return value;
}

Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// A whole number that fits in 64 bits. The JSON library would convert a real (1e300, 2.5) or a
// larger whole number without a word, out of range undefined.
std::int64_t integer_member(const Json& object, const char* key) {
  const Json& value = object.at(key);
  if (!value.is_number_integer() ||
      (value.is_number_unsigned() &&
       value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
    throw ValueError(std::string("extraction worker: malformed line: ") + key +
                     " is not a whole number in range");
  }
  return value.get<std::int64_t>();
}

std::optional<std::string> text_member(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}

// Reads one line from `fd` into `line`, keeping what follows in `buffer`. False at end of input.
bool read_line(int fd, std::string& buffer, std::string& line) {
  while (true) {
    const std::size_t newline = buffer.find('\n');
    if (newline != std::string::npos) {
      line.assign(buffer, 0, newline + 1);
      buffer.erase(0, newline + 1);
      return true;
    }
    char chunk[65536];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Decode buffers up to this size come from the heap, and freed heap is handed back to the kernel
// only past the second figure: each file's buffers are then reused by the next file instead of
// being unmapped and faulted in afresh (zeroed page by page, and found by reclaim on a machine
// short of memory), which cost the worker about a quarter of its page faults and grows with load.
constexpr int kHeapAllocationMaxBytes = 32 * 1024 * 1024;
constexpr int kHeapKeptBytes = 64 * 1024 * 1024;

// A data-segment limit breaks the sanitizers' shadow memory; their builds go unbounded.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kCanLimitMemory = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kCanLimitMemory = false;
#else
constexpr bool kCanLimitMemory = true;
#endif
#else
constexpr bool kCanLimitMemory = true;
#endif

}  // namespace

std::string request_line(std::string_view extractor, const models::HashedRecord& rec) {
  Json record = {{"path", rec.path},
                 {"filename", rec.filename},
                 {"extension", rec.extension},
                 {"size_bytes", rec.size_bytes},
                 {"mtime", rec.mtime},
                 {"ctime", rec.ctime},
                 {"inode", rec.inode},
                 {"drive_id", rec.drive_id},
                 {"scan_id", rec.scan_id},
                 {"mime_type", rec.mime_type},
                 {"handler", rec.handler},
                 {"file_id", rec.file_id},
                 {"blake3", rec.blake3},
                 {"sha256", rec.sha256},
                 {"is_partial_hash", rec.is_partial_hash},
                 {"hash_duration_ms", rec.hash_duration_ms},
                 {"incremental_skip", rec.incremental_skip}};
  return dump_line(Json{{"extractor", extractor}, {"record", std::move(record)}});
}

Request parse_request(std::string_view line) {
  const Json value = parse_object(line);
  try {
    Request request;
    request.extractor = value.at("extractor").get<std::string>();
    const Json& r = value.at("record");
    models::HashedRecord& rec = request.record;
    rec.path = r.at("path").get<std::string>();
    rec.filename = r.at("filename").get<std::string>();
    rec.extension = r.at("extension").get<std::string>();
    rec.size_bytes = integer_member(r, "size_bytes");
    rec.mtime = r.at("mtime").get<double>();
    rec.ctime = r.at("ctime").get<double>();
    rec.inode = integer_member(r, "inode");
    rec.drive_id = integer_member(r, "drive_id");
    rec.scan_id = integer_member(r, "scan_id");
    rec.mime_type = r.at("mime_type").get<std::string>();
    rec.handler = r.at("handler").get<std::string>();
    rec.file_id = integer_member(r, "file_id");
    rec.blake3 = r.at("blake3").get<std::string>();
    rec.sha256 = r.at("sha256").get<std::string>();
    rec.is_partial_hash = r.at("is_partial_hash").get<bool>();
    rec.hash_duration_ms = integer_member(r, "hash_duration_ms");
    rec.incremental_skip = r.at("incremental_skip").get<bool>();
    return request;
  } catch (const Json::exception& e) {
    throw ValueError(std::string("extraction worker: malformed request: ") + e.what());
  }
}

std::string answer_line(const Answer& answer) {
  Json out = Json::object();
  if (answer.result) {
    const models::ExtractResult& r = *answer.result;
    out["result"] = {{"file_id", r.file_id},
                     {"handler", r.handler},
                     {"success", r.success},
                     {"duration_ms", r.duration_ms},
                     {"error", optional_text(r.error)},
                     {"error_type", optional_text(r.error_type)},
                     {"unsupported", r.unsupported},
                     {"extracted_text", optional_text(r.extracted_text)},
                     {"insight_text", optional_text(r.insight_text)},
                     {"insight_source", optional_text(r.insight_source)},
                     {"metadata", r.metadata.to_json()}};
  }
  if (answer.raised) {
    out["raised"] = {{"kind", answer.raised->kind},
                     {"message", answer.raised->message},
                     {"io", answer.raised->io}};
  }
  return dump_line(out);
}

Answer parse_answer(std::string_view line) {
  const Json value = parse_object(line);
  try {
    Answer answer;
    if (const auto it = value.find("result"); it != value.end()) {
      const Json& r = *it;
      models::ExtractResult result;
      result.file_id = integer_member(r, "file_id");
      result.handler = r.at("handler").get<std::string>();
      result.success = r.at("success").get<bool>();
      result.duration_ms = integer_member(r, "duration_ms");
      result.error = text_member(r, "error");
      result.error_type = text_member(r, "error_type");
      result.unsupported = r.at("unsupported").get<bool>();
      result.extracted_text = text_member(r, "extracted_text");
      result.insight_text = text_member(r, "insight_text");
      result.insight_source = text_member(r, "insight_source");
      // Members that are no catalog column are left out: the catalog has nowhere to keep them.
      result.metadata = models::FileMetadata::from_json(r.at("metadata"));
      answer.result = std::move(result);
    }
    if (const auto it = value.find("raised"); it != value.end()) {
      answer.raised = FailureInfo{it->at("kind").get<std::string>(),
                                  it->at("message").get<std::string>(), it->at("io").get<bool>()};
    }
    if (!answer.result && !answer.raised) throw ValueError("extraction worker: empty answer");
    return answer;
  } catch (const Json::exception& e) {
    throw ValueError(std::string("extraction worker: malformed answer: ") + e.what());
  }
}

std::unique_ptr<extractors::BaseExtractor> registry_extractor(std::string_view name) {
  return extractors::make_registered_extractor(name);
}

int serve(int fd, const ExtractorLookup& lookup) noexcept {
  const logging::Logger log = logging::named_logger("lumatrove.pipeline.extract_worker");
  std::string buffer;
  std::string line;
  if (!read_line(fd, buffer, line)) return 0;
  std::optional<models::ScanConfig> config;
  try {
    config = models::ScanConfig::from_json(std::string_view(line).substr(0, line.size() - 1));
  } catch (const std::exception& e) {
    log.error(std::string("extraction worker: unreadable settings: ") + e.what());
    return 2;
  }
  // Loaded and set up: the parent's time limits start from here.
  if (!write_all(fd, "{\"ready\": true}\n")) return 0;
  std::map<std::string, std::unique_ptr<extractors::BaseExtractor>, std::less<>> instances;
  while (read_line(fd, buffer, line)) {
    Answer answer;
    try {
      const Request request = parse_request(line);
      auto it = instances.find(request.extractor);
      if (it == instances.end()) {
        it = instances.emplace(request.extractor, lookup(request.extractor)).first;
      }
      if (!it->second) {
        throw RuntimeError("no extractor named '" + request.extractor + "' in this worker");
      }
      answer.result = it->second->extract(request.record, &*config);
    } catch (const ValueError& e) {
      log.error(e.what());
      return 2;
    } catch (...) {
      answer.result.reset();
      answer.raised = describe_failure(std::current_exception());
    }
    std::string out;
    try {
      out = answer_line(answer);
    } catch (...) {
      // Out of memory for the answer: the failure alone still fits.
      Answer bare;
      bare.raised = describe_failure(std::current_exception());
      out = answer_line(bare);
    }
    if (!write_all(fd, out)) return 0;
  }
  return 0;
}

int worker_main(int argc, char** argv, const ExtractorLookup& lookup) {
  std::int64_t max_memory_mb = 0;
  long parent = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--max-memory-mb") == 0) max_memory_mb = std::atoll(argv[i + 1]);
    if (std::strcmp(argv[i], "--parent-pid") == 0) parent = std::atol(argv[i + 1]);
  }
  // Ends with the thread that started it; a parent gone before this line leaves it orphaned.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (parent != 0 && ::getppid() != static_cast<pid_t>(parent)) return 0;
  // Whatever a library prints must never reach the answers.
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  if (kCanLimitMemory && max_memory_mb > 0) {
    // The soft limit only: outside programs this worker runs start without it (util/process).
    const rlim_t bytes = static_cast<rlim_t>(max_memory_mb) * 1024 * 1024;
    rlimit limit{bytes, RLIM_INFINITY};
    if (::getrlimit(RLIMIT_DATA, &limit) == 0) limit.rlim_cur = std::min(bytes, limit.rlim_max);
    ::setrlimit(RLIMIT_DATA, &limit);
  }
  ::mallopt(M_MMAP_THRESHOLD, kHeapAllocationMaxBytes);
  ::mallopt(M_TRIM_THRESHOLD, kHeapKeptBytes);
  // libarchive needs a UTF-8 character type, or non-ASCII member names come back empty.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  return serve(kWorkerFd, lookup);
}

}  // namespace lumatrove::pipeline::extract_worker
