// The port a launch uses, and whether a running copy already serves its catalog there.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "lumatrove/launcher/beta_launcher.h"
#include "lumatrove/util/json.h"

namespace lumatrove::launcher {

// A loopback GET answering the JSON object of a 200 reply, or nothing.
using HttpGet = std::function<std::optional<Json>(const std::string& url)>;

// The probe of one host and port: the answering copy's document, or nothing.
using InstanceProbe = std::function<std::optional<Json>(const std::string& host, int port)>;

struct PortPlan {
  std::string action;  // "start", "reuse" or "fallback"
  int port = 0;
  std::string reason{};
  std::optional<Json> existing{};  // for "reuse": the probe's answer
};

// Each request proves its caller the owner with the secret of the server on that port, read from
// `data_dir` when given (a server started with a data folder keeps it there), else from the
// application-support folder.

// GETs "http://HOST:PORT/PATH" with a time-out; the JSON object of a 200 answer (body decoded as
// UTF-8 with replacement), else nothing. Never throws. Thread-safe.
std::optional<Json> http_get_json(const std::string& url, double timeout_secs = 1.5,
                                  const std::optional<std::filesystem::path>& data_dir = {});
// The status code of a GET of "http://HOST:PORT/PATH" below 400; nothing for an error status, a
// refused connection or a time-out. Never throws.
std::optional<int> http_get_status(const std::string& url, double timeout_secs = 1.0,
                                   const std::optional<std::filesystem::path>& data_dir = {});
// POSTs `body` as JSON (UTF-8, "application/json") with a time-out; the parsed answer of a 2xx
// reply ("{}" for an empty body), else nothing (an error status included). Never throws.
std::optional<Json> http_post_json(const std::string& url, const Json& body,
                                   double timeout_secs = 5.0,
                                   const std::optional<std::filesystem::path>& data_dir = {});

// The health document of a copy of this system at host:port with "db_path" added from its
// /status; for a copy without /health its /status answer with "app": "lumatrove"; else nothing.
// Never throws.
std::optional<Json> probe_instance(const std::string& host, int port, const HttpGet& http_get = {});

// The non-empty "db_path" text of a probe's answer, or nothing.
std::optional<std::string> payload_db_path(const Json& payload);

// True when the answer names exactly `db_abspath` (after making its path absolute; a plain text
// comparison, so a link or another spelling of the same file does not match).
bool serves_catalog(const Json& payload, const std::string& db_abspath);

// "start" on a free `preferred`; "reuse" when a copy there serves `db_abspath`; otherwise
// "fallback" on the first free port of preferred+1 .. preferred+max_offset. Throws RuntimeError
// (choose_port's) when none is free.
PortPlan plan_port(const std::string& host, int preferred, const std::string& db_abspath,
                   const PortProbe& port_free = port_available, const InstanceProbe& probe = {},
                   int max_offset = 20);

}  // namespace lumatrove::launcher
