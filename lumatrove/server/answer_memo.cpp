// Kept answers, by the catalog's change stamp.
#include "lumatrove/server/answer_memo.h"

#include <optional>
#include <utility>

namespace lumatrove::server {

// Turns a request into an exact text key and replays a stored JSON body under such a key, running
// the route's answer only when the catalog handles have none to give.
std::string request_key(const Request& request) {
  // Separators no decoded parameter can hold unnoticed: each part carries its length.
  std::string key = request.method + " " + request.path;
  for (const auto& [name, value] : request.query) {
    // A parameter a=bc adds "1:a2:bc" on its own line, so a value containing separators cannot
    // imitate another parameter.
    key += "\n" + std::to_string(name.size()) + ":" + name + std::to_string(value.size()) + ":" +
           value;
  }
  return key;
}

Response remembered_answer(CatalogHandles& catalog, const std::string& key,
                           const std::function<Response()>& answer) {
  std::optional<Response> fresh;
  const std::optional<Json> body = catalog.remembered(key, [&]() -> std::optional<Json> {
    fresh = answer();
    const Response& made = *fresh;
    // Only the body is stored, so an answer that a default Response plus that body could not
    // reproduce is turned away.
    if (made.status != 200 || made.stream || made.headers_only || !made.headers.empty() ||
        made.content_type != Response{}.content_type) {
      return std::nullopt;
    }
    return Json(made.body);
  });
  // Set only if the callback ran in this call; returned whole, since an unkept answer's status,
  // headers or stream exist nowhere else.
  if (fresh) return std::move(*fresh);
  Response kept;
  // Never empty here: without a run of the callback, remembered() returns only a value that was
  // kept or made by another thread.
  kept.body = body->get<std::string>();
  return kept;
}

}  // namespace lumatrove::server
