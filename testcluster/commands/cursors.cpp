/*
 * Keeps query results that did not fit in one reply and hands them out in batches under numeric
 * ids. An entry holds either a queue of stored documents or a source that is asked for more; the
 * open calls create it, and GetMore draws from it until it is exhausted or fails. Entries live in
 * one map guarded by a mutex, together with the random generator behind the ids. A reply with id 0
 * tells the caller that nothing is left to fetch. Namespace and user are checked before an entry
 * is read further or killed.
 */
#include "testcluster/commands/cursors.h"

#include <fmt/format.h>

#include "testcluster/core/errors.h"

namespace testcluster {

CursorManager::CursorManager(bool router) : router_(router), rng_(std::random_device{}()) {}

// The limit in the text follows the constant, but "16MB" is literal, so changing the constant
// means editing the message too.
base::Error DocumentTooLarge(size_t size) {
  return CmdError(10334, fmt::format("BSONObj size: {} (0x{:X}) is invalid. Size must be between 0 "
                                     "and {}(16MB)",
                                     size, size, kMaxReplyDocumentBytes));
}

// Moves documents off the front of the queue, so whatever stays in it is what later batches will
// see. A batch_size of zero or less removes the count limit and leaves only the byte limits.
base::Result<std::vector<DocPtr>> CursorManager::TakeBatch(std::deque<DocPtr>& from,
                                                           int64_t batch_size) {
  std::vector<DocPtr> batch;
  size_t bytes = 0;
  while (!from.empty() && (batch_size <= 0 || static_cast<int64_t>(batch.size()) < batch_size)) {
    size_t n = from.front()->size();
    if (n > kMaxReplyDocumentBytes) {
      if (batch.empty()) return base::Unexpected(DocumentTooLarge(n));
      break;  // the next batch reports it
    }
    // The first document is exempt from the batch byte limit; otherwise one larger than that limit
    // would never leave the queue and the cursor could not advance.
    if (!batch.empty() && bytes + n > kMaxBatchBytes) break;
    bytes += n;
    batch.push_back(std::move(from.front()));
    from.pop_front();
  }
  return batch;
}

base::Result<Batch> CursorManager::Open(CursorOwner owner, std::string ns,
                                        std::deque<Document> results, int64_t batch_size,
                                        bool single_batch) {
  std::deque<DocPtr> stored;
  for (Document& d : results) stored.push_back(StoredDocument::FromTree(std::move(d)));
  return Open(std::move(owner), std::move(ns), std::move(stored), batch_size, single_batch);
}

// With five documents and batch_size 2, the caller gets two and the cursor keeps three; two
// getMores of the same size then return two and one, the last with id 0. With single_batch the
// leftover documents are dropped.
base::Result<Batch> CursorManager::Open(CursorOwner owner, std::string ns,
                                        std::deque<DocPtr> results, int64_t batch_size,
                                        bool single_batch) {
  Batch batch;
  base::Result<std::vector<DocPtr>> first = TakeBatch(results, batch_size);
  if (!first) return base::Unexpected(first.error());
  batch.documents = std::move(*first);
  if (results.empty() || single_batch) return batch;
  // The batch was cut from a local queue, so the lock is needed only from here, for the id and the
  // map.
  base::MutexLock lock(mu_);
  int64_t id = NewIdLocked();
  cursors_.emplace(id, Cursor{std::move(owner), std::move(ns), std::move(results), nullptr});
  batch.cursor_id = id;
  return batch;
}

// Needed because Open reads a batch_size of 0 as no limit and so cannot produce an empty first
// batch.
Batch CursorManager::OpenWithoutFirstBatch(CursorOwner owner, std::string ns,
                                           std::deque<DocPtr> results) {
  Batch batch;
  if (results.empty()) return batch;
  base::MutexLock lock(mu_);
  int64_t id = NewIdLocked();
  cursors_.emplace(id, Cursor{std::move(owner), std::move(ns), std::move(results), nullptr});
  batch.cursor_id = id;
  return batch;
}

// The caller must hold mu_ until it has inserted the entry, or another thread could pick the same
// id. Zero is skipped because it means no cursor.
int64_t CursorManager::NewIdLocked() {
  int64_t id = 0;
  while (id == 0 || cursors_.contains(id)) {
    id = static_cast<int64_t>(rng_() >> 2);  // positive, like the server's ids
  }
  return id;
}

Batch CursorManager::OpenSource(CursorOwner owner, std::string ns,
                                std::shared_ptr<CursorSource> source, Batch first) {
  first.cursor_id = 0;
  // A source that ended with its first batch is never registered, so the reply keeps id 0.
  if (first.ended) return first;
  base::MutexLock lock(mu_);
  first.cursor_id = NewIdLocked();
  cursors_.emplace(first.cursor_id, Cursor{std::move(owner), std::move(ns), {}, std::move(source)});
  return first;
}

namespace {

// A session as error messages name it: its id as a UUID.
std::string SessionName(const std::string& key) {
  std::string hex;
  for (size_t i = 0; i < key.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give a 16-byte key the 8-4-4-4-12 digit grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
    hex += fmt::format("{:02x}", static_cast<uint8_t>(key[i]));
  }
  return hex;
}

}  // namespace

base::Error CheckCursorSession(int64_t id, const std::optional<std::string>& opened_in,
                               const std::optional<std::string>& by, bool router) {
  if (opened_in == by) return nullptr;
  if (router) {
    auto name = [](const std::optional<std::string>& s) {
      return s ? SessionName(*s) : std::string("none");
    };
    return CmdError(13, fmt::format("Cursor session id ({}) is not the same as the operation "
                                    "context's session id ({})",
                                    name(opened_in), name(by)));
  }
  // The two differ, so if one is empty the other is set; that makes each dereference below valid.
  if (!opened_in) {
    return CmdError(50736, fmt::format("Cannot run getMore on cursor {}, which was not created in "
                                       "a session, in session {}",
                                       id, SessionName(*by)));
  }
  if (!by) {
    return CmdError(50737, fmt::format("Cannot run getMore on cursor {}, which was created in "
                                       "session {}, without an lsid",
                                       id, SessionName(*opened_in)));
  }
  return CmdError(50738, fmt::format("Cannot run getMore on cursor {}, which was created in "
                                     "session {}, in session {}",
                                     id, SessionName(*opened_in), SessionName(*by)));
}

// Takes a reference into the map, so callers hold mu_. Sessions are not compared here, which lets
// killCursors work from another session of the same user.
base::Error CursorManager::CheckUse(int64_t id, const Cursor& c, std::string_view command,
                                    std::string_view ns, const CursorOwner& by) {
  if (c.ns != ns) {
    return CmdError(13, fmt::format("Requested {} on namespace '{}', but cursor belongs to a "
                                    "different namespace {}",
                                    command, ns, c.ns));
  }
  if (c.owner.user != by.user) {
    return CmdError(13, fmt::format("cursor id {} was not created by the authenticated user", id));
  }
  return nullptr;
}

base::Result<Batch> CursorManager::GetMore(int64_t id, std::string_view ns, const CursorOwner& by,
                                           int64_t batch_size, std::optional<int64_t> await_ms) {
  base::MutexLock lock(mu_);
  auto it = cursors_.find(id);
  if (it == cursors_.end()) {
    return base::Unexpected(CmdError(kCursorNotFound, fmt::format("cursor id {} not found", id)));
  }
  if (base::Error err = CheckUse(id, it->second, "getMore", ns, by)) {
    return base::Unexpected(err);
  }
  if (base::Error err = CheckCursorSession(id, it->second.owner.session, by.session, router_)) {
    return base::Unexpected(err);
  }
  // Copying the shared pointer keeps the source alive if Kill erases the entry while the lock is
  // released.
  if (std::shared_ptr<CursorSource> source = it->second.source) {
    if (await_ms && !source->awaits()) {
      return base::Unexpected(CmdError(
          kBadValue, "cannot set maxTimeMS on getMore command for a non-awaitData cursor"));
    }
    lock.unlock();  // the source may wait; killCursors must not
    base::Result<Batch> batch =
        source->Next(batch_size, source->awaits() ? await_ms.value_or(1000) : 0);
    lock.lock();
    // The old iterator may be stale after the unlocked wait, so the id is looked up afresh.
    // Comparing sources ensures that only this cursor's entry is erased.
    auto again = cursors_.find(id);
    if (!batch || batch->ended) {
      if (again != cursors_.end() && again->second.source == source) cursors_.erase(again);
      if (batch) batch->cursor_id = 0;
      return batch;
    }
    batch->cursor_id = id;
    return batch;
  }
  Batch batch;
  base::Result<std::vector<DocPtr>> documents = TakeBatch(it->second.remaining, batch_size);
  if (!documents) {
    // An oversized document at the front would fail again on each call, so the error closes the
    // cursor.
    cursors_.erase(it);
    return base::Unexpected(documents.error());
  }
  batch.documents = std::move(*documents);
  // Erasing as soon as the queue empties means a stored cursor in the map has at least one
  // document left.
  if (it->second.remaining.empty()) {
    cursors_.erase(it);
  } else {
    batch.cursor_id = id;
  }
  return batch;
}

base::Result<bool> CursorManager::Kill(int64_t id, std::string_view ns, const CursorOwner& by) {
  base::MutexLock lock(mu_);
  auto it = cursors_.find(id);
  // An unknown id is not an error: false lets the caller tell it from a cursor that was killed.
  if (it == cursors_.end()) return false;
  if (base::Error err = CheckUse(id, it->second, "killCursors", ns, by)) {
    return base::Unexpected(err);
  }
  cursors_.erase(it);
  return true;
}

size_t CursorManager::OpenCountForTest() {
  base::MutexLock lock(mu_);
  return cursors_.size();
}

}  // namespace testcluster
