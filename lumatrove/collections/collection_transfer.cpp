// Export and import of collection definitions.
#include "lumatrove/collections/collection_transfer.h"

#include "lumatrove/util/errors.h"
#include "lumatrove/util/time.h"

namespace lumatrove::collections {

namespace {

// Converts stored collections to JSON definitions and creates new collections from such
// definitions. Both exports go through definition_of, so a single export and an entry of the full
// document have the same shape. The import reads those keys back leniently: a text key of the
// wrong type counts as absent and falls back to a default. What it gathers goes into one
// NewCollection, and create_collection does the storing.
Json opt(const std::optional<std::string>& v) {
  return v ? Json(*v) : Json(nullptr);
}

Json definition_of(CollectionStore& store, const Collection& c) {
  Json out = Json::object();
  out["schema"] = kDefinitionSchema;
  out["name"] = c.name;
  out["parent"] = opt(c.parent);
  out["description"] = opt(c.description);
  out["query"] = c.query;
  out["filters"] = c.filters;
  out["sort_order"] = c.sort_order;
  out["view_mode"] = c.view_mode;
  out["kind"] = c.kind;
  out["icon"] = opt(c.icon);
  out["pinned"] = c.pinned;
  out["is_builtin"] = c.is_builtin;
  // For other kinds, or without a stored id to look members up by, the key is left out altogether
  // instead of being written as an empty list.
  if (c.kind == kKindStatic && c.id) out["file_ids"] = member_file_ids(store, *c.id);
  return out;
}

std::optional<std::string> text_member(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Python's truth value of a JSON value.
bool truthy(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<std::int64_t>() != 0;
  if (v.is_number()) return v.get<double>() != 0.0;
  // Only emptiness counts here, so the text "false" is true and "" is false; null falls through to
  // the final false.
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
  return false;
}

}  // namespace

std::optional<Json> export_definition(CollectionStore& store, std::int64_t id) {
  const auto c = get_collection(store, id);
  if (!c) return std::nullopt;
  return definition_of(store, *c);
}

Json export_all(CollectionStore& store, bool include_builtins) {
  Json list = Json::array();
  for (const Collection& c : list_collections(store, include_builtins)) {
    list.push_back(definition_of(store, c));
  }
  Json out = Json::object();
  out["schema"] = kDocumentSchema;
  out["exported_at"] = util::utc_iso_now();
  out["collections"] = std::move(list);
  return out;
}

std::int64_t import_definition(CollectionStore& store, const Json& definition) {
  if (!definition.is_object()) throw ValueError("Collection definition must be a JSON object.");
  std::string name = clean_collection_name(text_member(definition, "name"));
  if (name.empty()) throw ValueError("Imported collection has no name.");
  // The lookup is not repeated for the suffixed name. With "Trips" and "Trips (imported)" both
  // stored, importing "Trips" again reaches create_collection with a taken name and fails there.
  if (resolve_collection_by_name(store, name)) name += " (imported)";

  NewCollection spec;
  spec.name = name;
  spec.parent = text_member(definition, "parent");
  spec.kind = normalize_kind(text_member(definition, "kind").value_or(""));
  spec.query = text_member(definition, "query").value_or("");
  spec.description = text_member(definition, "description");
  // Passed on as raw JSON whatever its type, with null standing for an absent key.
  spec.filters = definition.value("filters", Json(nullptr));
  spec.view_mode = text_member(definition, "view_mode").value_or("grid");
  spec.sort_order = text_member(definition, "sort_order").value_or("relevance");
  spec.icon = text_member(definition, "icon");
  spec.pinned = truthy(definition.value("pinned", Json(false)));
  // The definition's own flag is ignored, so an exported built-in comes back as an ordinary
  // collection.
  spec.is_builtin = false;
  if (spec.kind == kKindStatic) spec.file_ids = definition.value("file_ids", Json(nullptr));
  return create_collection(store, spec);
}

}  // namespace lumatrove::collections
