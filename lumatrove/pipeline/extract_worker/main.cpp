// Entry point of `lumatrove-extract-worker`, the process that runs outside-format extractors.
#include "lumatrove/pipeline/extract_worker/protocol.h"

int main(int argc, char** argv) {
  return lumatrove::pipeline::extract_worker::worker_main(
      argc, argv, lumatrove::pipeline::extract_worker::registry_extractor);
}
