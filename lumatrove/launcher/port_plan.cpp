// The loopback probe of a running copy and the port plan.
#include "lumatrove/launcher/port_plan.h"

#include <filesystem>

#include "lumatrove/launcher/loopback_client.h"
#include "lumatrove/server/access.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/json_depth.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/utf8.h"

// Defined when the module's code is linked into this program (the tests, the benchmarks); the
// programs load it from its file instead.
LUMATROVE_MODULE_ENTRY __attribute__((weak)) std::uint32_t lumatrove_launcher_module_init(
    std::uint32_t program_abi_version);

namespace lumatrove::launcher {

util::ModuleSlot<LoopbackClient>& loopback_client_slot() {
  static util::ModuleSlot<LoopbackClient> slot(
      {"lumatrove-launcher.so", "lumatrove_launcher_module_init", "libcurl",
       "is needed to reach a running copy of Lumatrove", LUMATROVE_MODULE_BUILD_COPY,
       &lumatrove_launcher_module_init});
  return slot;
}

namespace {

// Splits "http://HOST:PORT/PATH"; the port follows the last colon of the authority.
bool split_url(const std::string& url, std::string& host, int& port, std::string& path) {
  const std::string scheme = "http://";
  if (url.compare(0, scheme.size(), scheme) != 0) return false;
  const auto slash = url.find('/', scheme.size());
  const std::string authority = url.substr(scheme.size(), slash - scheme.size());
  path = slash == std::string::npos ? "/" : url.substr(slash);
  const auto colon = authority.rfind(':');
  if (colon == std::string::npos) return false;
  host = authority.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  try {
    std::size_t used = 0;
    port = std::stoi(authority.substr(colon + 1), &used);
    return used == authority.size() - colon - 1 && port > 0 && port <= 65535 && !host.empty();
  } catch (const std::exception&) {
    return false;
  }
}

// Whatever listens on a port may be any program: its answer is read up to a bound and parsed
// with a bound on its nesting, so a huge or deeply nested body reads as "not ours".
constexpr std::size_t kMaxAnswerBytes = 1024 * 1024;
constexpr int kMaxAnswerDepth = 64;

// One request with a time-out; nothing for a URL it cannot split, a refused connection, a
// time-out or a body above the bound. Throws util::ModuleMissing without the HTTP client's module.
std::optional<LoopbackAnswer> loopback_request(const std::string& method, const std::string& url,
                                               const std::string& body, double timeout_secs,
                                               const std::optional<std::filesystem::path>& data_dir) {
  LoopbackRequest request;
  if (!split_url(url, request.host, request.port, request.path)) return std::nullopt;
  request.method = method;
  request.timeout_secs = timeout_secs;
  request.max_answer_bytes = kMaxAnswerBytes;
  // Proves the caller is the owner: the secret of the server on that port, when the owner-only
  // file holds one.
  if (const auto secret = server::read_instance_secret(request.port, data_dir)) {
    request.headers.emplace_back(server::kSecretHeader, *secret);
  }
  if (method == "POST") {
    request.body = body;
    request.headers.emplace_back("Content-Type", "application/json");
  }
  return loopback_client_slot().get().exchange(request);
}

Json parse_answer(const std::string& body) {
  return util::parse_json(util::decode_utf8_replacing(body), kMaxAnswerDepth);
}

std::optional<Json> object_or_nothing(const HttpGet& get, const std::string& url) {
  auto answer = get ? get(url) : http_get_json(url);
  if (answer && answer->is_object()) return answer;
  return std::nullopt;
}

std::string base_url(const std::string& host, int port) {
  return "http://" + host + ":" + std::to_string(port);
}

}  // namespace

std::optional<Json> http_get_json(const std::string& url, double timeout_secs,
                                  const std::optional<std::filesystem::path>& data_dir) {
  try {
    const auto answer = loopback_request("GET", url, "", timeout_secs, data_dir);
    if (!answer || answer->status != 200) return std::nullopt;
    Json value = parse_answer(answer->body);
    if (value.is_object()) return value;
  } catch (const std::exception&) {
    // Polled while a server starts, so an answer that is not JSON yet is routine; whatever
    // answers there may also be another program, with any body at all.
    util::log_swallowed_failure(logging::get_logger("launch"), "loopback probe of " + url,
                                "no answer", logging::Level::DEBUG);
  }
  return std::nullopt;
}

std::optional<int> http_get_status(const std::string& url, double timeout_secs,
                                   const std::optional<std::filesystem::path>& data_dir) {
  try {
    const auto answer = loopback_request("GET", url, "", timeout_secs, data_dir);
    if (!answer || answer->status >= 400) return std::nullopt;
    return answer->status;
  } catch (const std::exception&) {
    util::log_swallowed_failure(logging::get_logger("launch"), "loopback status of " + url,
                                "no answer", logging::Level::DEBUG);
  }
  return std::nullopt;
}

std::optional<Json> http_post_json(const std::string& url, const Json& body, double timeout_secs,
                                   const std::optional<std::filesystem::path>& data_dir) {
  try {
    const auto answer = loopback_request("POST", url, body.dump(), timeout_secs, data_dir);
    if (!answer || answer->status < 200 || answer->status >= 300) return std::nullopt;
    return answer->body.empty() ? Json::object() : parse_answer(answer->body);
  } catch (const std::exception&) {
    util::log_swallowed_failure(logging::get_logger("launch"), "loopback POST to " + url,
                                "no answer", logging::Level::DEBUG);
  }
  return std::nullopt;
}

std::optional<Json> probe_instance(const std::string& host, int port, const HttpGet& http_get) {
  const std::string base = base_url(host, port);
  if (auto health = object_or_nothing(http_get, base + "/health")) {
    const auto app = health->find("app");
    if (app != health->end() && *app == "lumatrove") {
      if (auto status = object_or_nothing(http_get, base + "/status")) {
        const auto db = status->find("db_path");
        if (db != status->end() && db->is_string()) (*health)["db_path"] = *db;
      }
      return health;
    }
  }
  if (auto status = object_or_nothing(http_get, base + "/status")) {
    if (status->contains("app_version") &&
        (status->contains("db_path") || status->contains("state"))) {
      if (!status->contains("app")) (*status)["app"] = "lumatrove";
      return status;
    }
  }
  return std::nullopt;
}

std::optional<std::string> payload_db_path(const Json& payload) {
  if (!payload.is_object()) return std::nullopt;
  const auto it = payload.find("db_path");
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  std::string text = it->get<std::string>();
  if (text.empty()) return std::nullopt;
  return text;
}

bool serves_catalog(const Json& payload, const std::string& db_abspath) {
  const auto served = payload_db_path(payload);
  if (!served) return false;
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(*served, ec);
  return (ec ? *served : absolute.string()) == db_abspath;
}

PortPlan plan_port(const std::string& host, int preferred, const std::string& db_abspath,
                   const PortProbe& port_free, const InstanceProbe& probe, int max_offset) {
  if (port_free(host, preferred)) return PortPlan{"start", preferred};
  const auto answer = probe ? probe(host, preferred) : probe_instance(host, preferred);
  std::string reason;
  if (answer) {
    if (serves_catalog(*answer, db_abspath)) {
      return PortPlan{"reuse", preferred, "Lumatrove is already running with this catalog", answer};
    }
    reason = "port " + std::to_string(preferred) +
             " is used by another Lumatrove instance (different catalog)";
  } else {
    reason =
        "port " + std::to_string(preferred) + " is in use by another application (left untouched)";
  }
  const int port = choose_port(host, preferred + 1, port_free, max_offset - 1);
  return PortPlan{"fallback", port, reason};
}

}  // namespace lumatrove::launcher
