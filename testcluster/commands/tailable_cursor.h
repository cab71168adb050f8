// Tailable cursors on capped collections: a find with tailable (and awaitData) keeps its place
// after the last document it returned and hands out the documents inserted after it. With
// awaitData a getMore waits up to its maxTimeMS for one.
//
// Thread-safety: a cursor is driven by one getMore at a time (CursorSource); it takes the store's
// mutex for every read.

#pragma once

#include <memory>
#include <string>

#include "testcluster/commands/commands.h"

namespace testcluster {

// A cursor over db.coll from its first document on, keeping the documents that match filter,
// projected. REQUIRES: filter and projection were validated; state outlives the cursor.
std::shared_ptr<CursorSource> MakeTailableCursor(ServerState& state, std::string db,
                                                 std::string coll, Document filter,
                                                 Document projection, bool await_data);

}  // namespace testcluster
