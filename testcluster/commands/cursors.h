// Open cursors of the test cluster: the rest of a query's result, handed out batch by batch by
// getMore and released by killCursors or exhaustion. Safe for concurrent use.

#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "testcluster/core/value.h"

namespace testcluster {

// At most this many bytes of documents go into one batch (the server's 16 MiB reply budget).
inline constexpr size_t kMaxBatchBytes = 16 * 1024 * 1024;
// A reply document larger than this fails with 10334 BSONObjectTooLarge (the server's limit for
// the documents it builds: 16 MiB and 16 KiB of headroom).
inline constexpr size_t kMaxReplyDocumentBytes = 16 * 1024 * 1024 + 16 * 1024;

// The server's 10334 BSONObjectTooLarge error for a document of `size` bytes.
base::Error DocumentTooLarge(size_t size);

struct Batch {
  std::vector<DocPtr> documents;                    // never null
  int64_t cursor_id = 0;                            // 0 once the result is exhausted
  std::optional<Document> post_batch_resume_token;  // change streams: where the batch ends
  bool ended = false;  // from a CursorSource: nothing follows this batch
};

// Where a cursor whose results grow takes its batches: a change stream or a tailable cursor.
// One getMore at a time drives a source (the client's cursor is not shared).
class CursorSource {
 public:
  virtual ~CursorSource() = default;
  // The next batch of at most batch_size documents (0: no count limit). With nothing ready it
  // waits up to await_ms (0: not at all) for more. Sets Batch::ended when the cursor ends.
  [[nodiscard]] virtual base::Result<Batch> Next(int64_t batch_size, int64_t await_ms) = 0;
  // True when getMore's maxTimeMS is how long it waits for data (awaitData).
  virtual bool awaits() const = 0;
};

// Who opened a cursor: the authenticated user ("db.name", empty without one) and the logical
// session (its lsid.id bytes; none without an lsid). Only they may use it.
struct CursorOwner {
  std::string user;
  std::optional<std::string> session;
};

// Whether a getMore in session `by` (none without an lsid) may continue cursor `id` opened in
// `opened_in`: only in the session that opened it, and only without one when it was opened
// without one. A member refuses with 50736 (a session's getMore of a cursor opened in none),
// 50737 (no lsid, of a session's cursor) or 50738 (another session); a router with 13
// Unauthorized whatever the mismatch.
[[nodiscard]] base::Error CheckCursorSession(int64_t id,
                                             const std::optional<std::string>& opened_in,
                                             const std::optional<std::string>& by, bool router);

class CursorManager {
 public:
  // A router's cursors refuse another session's getMore as a router does (CheckCursorSession).
  explicit CursorManager(bool router = false);

  // Takes the first batch of `results` (at most batch_size documents; 0 means no count limit)
  // and keeps the rest under a new cursor id unless nothing remains or single_batch is set.
  // A batch ends before a document over kMaxReplyDocumentBytes; a batch that would begin with
  // one fails with DocumentTooLarge (and a getMore's failure ends its cursor).
  [[nodiscard]] base::Result<Batch> Open(CursorOwner owner, std::string ns,
                                         std::deque<DocPtr> results, int64_t batch_size,
                                         bool single_batch);
  // The same for documents made by the command (encoded here).
  [[nodiscard]] base::Result<Batch> Open(CursorOwner owner, std::string ns,
                                         std::deque<Document> results, int64_t batch_size,
                                         bool single_batch);
  // Keeps every result under a new cursor id and hands back an empty first batch (a find with
  // batchSize 0); with no results there is nothing to keep and the cursor id is 0.
  Batch OpenWithoutFirstBatch(CursorOwner owner, std::string ns, std::deque<DocPtr> results);
  // Keeps a growing cursor: `first` is its first batch (taken from the source); unless it ended,
  // the source gives every later batch under a new cursor id.
  Batch OpenSource(CursorOwner owner, std::string ns, std::shared_ptr<CursorSource> source,
                   Batch first);

  // The next batch of cursor `id` opened on `ns`; a growing cursor waits up to await_ms (given
  // as getMore's maxTimeMS; nullopt: one second) when its source awaits data. Errors:
  // CursorNotFound (43) for an unknown id, Unauthorized (13) when the cursor belongs to another
  // namespace or to another user, CheckCursorSession's errors when the getMore comes from
  // another session than the one (or none) the cursor was opened in, BadValue (2) for maxTimeMS
  // on a cursor that does not await data.
  [[nodiscard]] base::Result<Batch> GetMore(int64_t id, std::string_view ns, const CursorOwner& by,
                                            int64_t batch_size,
                                            std::optional<int64_t> await_ms = std::nullopt);

  // Removes the cursor; false when it was unknown. Unauthorized (13) when it belongs to another
  // namespace or another user.
  [[nodiscard]] base::Result<bool> Kill(int64_t id, std::string_view ns, const CursorOwner& by);

  size_t OpenCountForTest();

 private:
  struct Cursor {
    CursorOwner owner;
    std::string ns;
    std::deque<DocPtr> remaining;
    std::shared_ptr<CursorSource> source;  // set for a growing cursor
  };
  int64_t NewIdLocked() REQUIRES(mu_);
  // Unauthorized when `by` is another user than the cursor's or `ns` another namespace.
  static base::Error CheckUse(int64_t id, const Cursor& c, std::string_view command,
                              std::string_view ns, const CursorOwner& by);
  static base::Result<std::vector<DocPtr>> TakeBatch(std::deque<DocPtr>& from, int64_t batch_size);

  const bool router_;
  base::Mutex mu_;
  std::mt19937_64 rng_ GUARDED_BY(mu_);
  std::map<int64_t, Cursor> cursors_ GUARDED_BY(mu_);
};

}  // namespace testcluster
