// Collection definitions as JSON documents: the export of one or all collections and the import
// of a definition.
#pragma once

#include <cstdint>
#include <optional>

#include "lumatrove/collections/collection_store.h"

namespace lumatrove::collections {

inline constexpr const char* kDefinitionSchema = "lumatrove.collection/1";
inline constexpr const char* kDocumentSchema = "lumatrove.collections/1";

// {"schema", "name", "parent", "description", "query", "filters", "sort_order", "view_mode",
// "kind", "icon", "pinned", "is_builtin"(, "file_ids": the caller's catalog's member ids,
// ascending, static only)}, or nothing for an unknown id. Never an id, position, time or path.
// Read only; throws SqliteError.
std::optional<Json> export_definition(CollectionStore& store, std::int64_t id);

// {"schema", "exported_at", "collections": definitions in list_collections order} (virtual
// built-ins never; Favorites only with `include_builtins`). Read only; throws SqliteError.
Json export_all(CollectionStore& store, bool include_builtins = false);

// Creates a collection from a definition (its member ids are taken as ids of the caller's
// catalog) at the next position and commits; a name any stored collection already bears, in any
// folder and letter case, gets " (imported)" once. Returns the new id. Throws ValueError
// "Collection definition must be a JSON object.", "Imported collection has no name.", or the
// name-taken error when the suffixed name is taken too (nothing stored); SqliteError.
std::int64_t import_definition(CollectionStore& store, const Json& definition);

}  // namespace lumatrove::collections
