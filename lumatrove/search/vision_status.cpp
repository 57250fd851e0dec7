// The vision status record.
#include "lumatrove/search/vision_status.h"

namespace lumatrove::search {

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

}  // namespace lumatrove::search
