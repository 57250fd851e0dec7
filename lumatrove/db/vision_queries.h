// Catalog counts about images and their vision embeddings.
#pragma once

#include <cstdint>
#include <string>

#include "lumatrove/db/connection.h"

namespace lumatrove::db {

// File rows not "removed" whose lower-cased extension is one of VISION_IMAGE_EXTS. Read only;
// throws SqliteError.
std::int64_t count_vision_eligible_images(Connection& conn);

// Every row of vision_embeddings. Read only; throws SqliteError.
std::int64_t count_vision_embeddings(Connection& conn);

// The vision_embeddings rows of one model. Read only; throws SqliteError.
std::int64_t count_vision_embeddings_for_model(Connection& conn, const std::string& model_name);

}  // namespace lumatrove::db
