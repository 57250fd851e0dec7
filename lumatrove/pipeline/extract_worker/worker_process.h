// The parent's side of one extraction worker process: the shared worker process of util, under
// the names the scan uses.
#pragma once

#include "lumatrove/util/worker_process.h"

namespace lumatrove::pipeline::extract_worker {

using util::describe_wait_status;
using util::WorkerOptions;
using util::WorkerProcess;
using util::WorkerReply;

}  // namespace lumatrove::pipeline::extract_worker
