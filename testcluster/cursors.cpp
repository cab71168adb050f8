/*
 * Splits a query result into batches and keeps the undelivered rest under a random id until it is
 * drained or killed. Open and GetMore both cut batches with TakeBatch, which moves documents out
 * of the queue, so each is delivered once. One mutex guards the cursor map and the random
 * generator.
 */
#include "testcluster/cursors.h"

#include <fmt/format.h>

#include "testcluster/core/errors.h"

namespace testcluster {

CursorManager::CursorManager() : rng_(std::random_device{}()) {}

std::vector<Document> CursorManager::TakeBatch(std::deque<Document>& from, int64_t batch_size) {
  std::vector<Document> batch;
  size_t bytes = 0;
  while (!from.empty() && (batch_size <= 0 || static_cast<int64_t>(batch.size()) < batch_size)) {
    size_t n = EncodeDocument(from.front()).size();
    // The first document is taken whatever its size, so a batch from a non-empty queue always
    // makes progress. With 1 MiB documents, sixteen fit exactly and the seventeenth waits.
    if (!batch.empty() && bytes + n > kMaxBatchBytes) break;
    bytes += n;
    batch.push_back(std::move(from.front()));
    from.pop_front();
  }
  return batch;
}

Batch CursorManager::Open(std::string ns, std::deque<Document> results, int64_t batch_size,
                          bool single_batch) {
  Batch batch;
  batch.documents = TakeBatch(results, batch_size);
  // With single_batch the rest is discarded here and the id stays 0.
  if (results.empty() || single_batch) return batch;
  std::lock_guard<std::mutex> lock(mu_);
  int64_t id = 0;
  while (id == 0 || cursors_.contains(id)) {
    // The shift leaves a value below 2^62, so the cast cannot turn negative; 0 is redrawn because
    // it means exhausted.
    id = static_cast<int64_t>(rng_() >> 2);  // positive, like the server's ids
  }
  cursors_.emplace(id, Cursor{std::move(ns), std::move(results)});
  batch.cursor_id = id;
  return batch;
}

base::Result<Batch> CursorManager::GetMore(int64_t id, std::string_view ns, int64_t batch_size) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = cursors_.find(id);
  if (it == cursors_.end()) {
    return base::Unexpected(CmdError(kCursorNotFound, fmt::format("cursor id {} not found", id)));
  }
  if (it->second.ns != ns) {
    return base::Unexpected(CmdError(
        13, fmt::format("Requested getMore on namespace '{}', but cursor belongs to a different "
                        "namespace {}",
                        ns, it->second.ns)));
  }
  Batch batch;
  batch.documents = TakeBatch(it->second.remaining, batch_size);
  // A drained cursor goes at once, so the last batch carries id 0 and no empty batch follows.
  if (it->second.remaining.empty()) {
    cursors_.erase(it);
  } else {
    batch.cursor_id = id;
  }
  return batch;
}

bool CursorManager::Kill(int64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  return cursors_.erase(id) > 0;
}

size_t CursorManager::OpenCountForTest() {
  std::lock_guard<std::mutex> lock(mu_);
  return cursors_.size();
}

}  // namespace testcluster
