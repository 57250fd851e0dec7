// Route answers kept while the catalog's contents stay the same, for the reads the page repeats.
#pragma once

#include <functional>
#include <string>

#include "lumatrove/server/catalog_handles.h"
#include "lumatrove/server/http.h"

namespace lumatrove::server {

// The request's path and every query parameter, in one text that tells requests apart exactly.
std::string request_key(const Request& request);

// The answer kept under `key` when nothing was committed to the catalog since it was made, else
// `answer()`'s, which is kept when it is a plain JSON 200 (other answers, such as a failure or a
// streamed body, are never kept). The caller's key holds every input of the answer besides the
// catalog's contents. Rethrows what `answer` throws; thread-safe.
Response remembered_answer(CatalogHandles& catalog, const std::string& key,
                           const std::function<Response()>& answer);

}  // namespace lumatrove::server
