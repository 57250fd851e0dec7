// The relevance feedback routes: record a judgement of a search result, look judgements up,
// summarise them and export them. Judgements are only captured; they never change a search.
//
// Judgements made under another catalog name that catalog's file ids: a listed row of another
// catalog carries "other_catalog": true, and keyed look-ups never see it.
#pragma once

#include "lumatrove/server/frame.h"
#include "lumatrove/server/services/user_store_service.h"

namespace lumatrove::server {

inline constexpr const char* kFeedbackNote =
    "Feedback captured for future tuning; search results are unchanged.";

// POST /feedback/relevance: 201 {"id", "status", "file_id", "label", "ranking_mode", "note"}.
Response handle_feedback_relevance(UserStoreService& stores, const Request& request);
// GET /feedback/relevance: the judgements of one query, or the newest ones.
Response serve_feedback_relevance(UserStoreService& stores, const Request& request);
// GET /feedback/summary.
Response serve_feedback_summary(UserStoreService& stores, const Request& request);
// GET /feedback/export: JSON or CSV of every judgement, oldest first.
Response serve_feedback_export(UserStoreService& stores, const Request& request);

void add_feedback_get_routes(Router& router, UserStoreService& stores);
void add_feedback_post_routes(Router& router, UserStoreService& stores);

}  // namespace lumatrove::server
