// Change streams: an aggregate whose first stage is $changeStream opens a cursor over the change
// events of a collection, a database or the deployment, read from the deployment store's
// history of changes (ChangeLog). Events carry a resume token as _id; a stream can start after
// one (resumeAfter, startAfter) or at a cluster time (startAtOperationTime).
//
// Thread-safety: the functions are safe for concurrent use; a stream's cursor is driven by one
// getMore at a time (CursorSource).

#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "testcluster/core/value.h"

namespace testcluster {

struct CommandEnv;

// What a resume token marks: a change's event, the invalidate that follows a change, or the
// point a batch reached with no event there (a postBatchResumeToken).
enum class TokenKind : uint8_t { kEvent = 0, kInvalidate = 1, kHighWater = 2 };

// A resume token's content: the cluster time, the change's sequence number in the history
// (every change at or below it lies before the token), the kind and, for a fragment of a split
// event, the fragment's number (from 1; 0 for a whole event). In a sharded deployment the token
// also names the shard whose history the sequence number counts in (kRouterShard for a
// router's point between events), so that router and shard streams share one order: time,
// then shard, then place in the shard's history.
struct ResumePoint {
  Value ts;
  uint64_t seq = 0;
  TokenKind kind = TokenKind::kEvent;
  uint32_t fragment = 0;
  int32_t shard = -1;  // -1: a replica set's own token, not a shard's
};

// The shard number of a router's high-water tokens: after every shard's events of that time.
inline constexpr int32_t kRouterShard = 0xFFFF;

// { _data: <36 uppercase hex digits> }: 0x82, the time's seconds and increment (4 bytes each),
// the sequence number (8 bytes), all big-endian, then the kind (1 byte); a fragment's token adds
// its number (4 bytes, 44 digits in all). A shard's (or a router's) token has the shard's
// number (2 bytes) between the time and the sequence number (40 digits, 48 with a fragment).
// Tokens of later points sort later as strings.
Document EncodeResumeToken(const ResumePoint& point);
// Errors: 40647 for anything that is not a token this server made (no _data string, wrong
// length, not hex, unknown kind). REQUIRES: nothing of the input.
[[nodiscard]] base::Result<ResumePoint> DecodeResumeToken(const Value& token);

// The difference of two versions of a document as an update event's rawUpdateDescription.diff
// shows it: `d` {field: false} for removed fields, `u` {field: value} for fields set in place,
// `i` {field: value} for fields appended at the end (replacing one of the same name), and
// `s<field>` for a nested diff of a sub-document or of an array ({a: true, l: the new length
// when shorter, u<index>: value, s<index>: nested diff}). Applied to `before` it gives `after`.
Document UpdateDiff(const Document& before, const Document& after);

// True for an aggregate body whose pipeline's first stage is $changeStream (a router runs such
// a stream itself, over every shard).
bool OpensChangeStream(const Document& body);

// Runs an aggregate whose first stage is $changeStream; coll is empty for {aggregate: 1}.
// Returns the reply's fields (the cursor with its postBatchResumeToken). On a router of a
// sharded deployment the stream merges every shard's events in (time, shard, place) order, an
// event going out only once every shard's history has been read past its time.
[[nodiscard]] base::Result<Document> OpenChangeStream(CommandEnv& env, const std::string& coll,
                                                      const std::vector<const Value*>& stages,
                                                      int64_t batch_size);

}  // namespace testcluster
