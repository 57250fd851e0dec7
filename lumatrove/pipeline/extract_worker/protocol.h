// What an extraction worker process and its parent exchange over one socket: a settings line and
// the worker's ready line, then one request line and one answer line per file, each a JSON object.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lumatrove/util/errors.h"
#include "lumatrove/util/worker_process.h"
#include "lumatrove/extractors/base.h"
#include "lumatrove/models/records.h"

namespace lumatrove::pipeline::extract_worker {

// The worker's end of the socket, in the worker process.
using util::kWorkerFd;

struct Request {
  std::string extractor;  // registry name of the extractor to run
  models::HashedRecord record;
};

// What the worker answers: the extractor's result, or the failure that escaped it.
struct Answer {
  std::optional<models::ExtractResult> result;
  std::optional<FailureInfo> raised;
};

// One line each, ending in "\n". Text that is not UTF-8 is replaced, never refused.
std::string request_line(std::string_view extractor, const models::HashedRecord& rec);
std::string answer_line(const Answer& answer);

// Parse one line (with or without its "\n"). Throw ValueError for anything malformed.
Request parse_request(std::string_view line);
Answer parse_answer(std::string_view line);

// Makes the extractor registered under a name; null for an unknown name.
using ExtractorLookup =
    std::function<std::unique_ptr<extractors::BaseExtractor>(std::string_view name)>;

// The extractors of the registry, by their row's name.
std::unique_ptr<extractors::BaseExtractor> registry_extractor(std::string_view name);

// The worker's loop on `fd`: reads the settings line, says it is ready, then answers each request
// in turn (one instance per extractor name) until the parent closes its end. Returns the process
// exit code: 0 after a closed socket, 2 for a malformed line. Never throws.
int serve(int fd, const ExtractorLookup& lookup) noexcept;

// The worker program's main: arguments "--max-memory-mb N" (0: no limit) and "--parent-pid P".
// Ends with the parent, bounds its data segment, keeps standard output for standard error (the
// socket is the only channel) and serves kWorkerFd.
int worker_main(int argc, char** argv, const ExtractorLookup& lookup);

}  // namespace lumatrove::pipeline::extract_worker
