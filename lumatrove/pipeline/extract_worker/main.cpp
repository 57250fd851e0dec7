// Entry point of `lumatrove-extract-worker`, the process that runs outside-format extractors, or
// renders one PDF page when its first argument asks for that.
#include <cstring>

#include "lumatrove/pipeline/extract_worker/protocol.h"
#include "lumatrove/preview/engines.h"
#include "lumatrove/preview/pdf_page_process.h"

int main(int argc, char** argv) {
  namespace worker = lumatrove::pipeline::extract_worker;
  if (argc > 1 && std::strcmp(argv[1], lumatrove::preview::kRenderPageOption) == 0) {
    return lumatrove::preview::run_page_render_process(argc, argv);
  }
  return worker::worker_main(argc, argv, worker::registry_extractor);
}
