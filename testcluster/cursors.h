// Open cursors of the test cluster: the rest of a query's result, handed out batch by batch by
// getMore and released by killCursors or exhaustion. Safe for concurrent use.

#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/error.h"
#include "testcluster/core/value.h"

namespace testcluster {

// At most this many bytes of documents go into one batch (the server's 16 MiB reply budget).
inline constexpr size_t kMaxBatchBytes = 16 * 1024 * 1024;

struct Batch {
  std::vector<Document> documents;
  int64_t cursor_id = 0;  // 0 once the result is exhausted
};

class CursorManager {
 public:
  CursorManager();

  // Takes the first batch of `results` (at most batch_size documents; 0 means no count limit)
  // and keeps the rest under a new cursor id unless nothing remains or single_batch is set.
  Batch Open(std::string ns, std::deque<Document> results, int64_t batch_size, bool single_batch);

  // The next batch of cursor `id` opened on `ns`. Errors: CursorNotFound (43) for an unknown id,
  // Unauthorized (13) when the cursor belongs to another namespace.
  [[nodiscard]] base::Result<Batch> GetMore(int64_t id, std::string_view ns, int64_t batch_size);

  // Removes the cursor; false when it was unknown.
  bool Kill(int64_t id);

  size_t OpenCountForTest();

 private:
  struct Cursor {
    std::string ns;
    std::deque<Document> remaining;
  };
  static std::vector<Document> TakeBatch(std::deque<Document>& from, int64_t batch_size);

  std::mutex mu_;
  std::mt19937_64 rng_;                // guarded by mu_
  std::map<int64_t, Cursor> cursors_;  // guarded by mu_
};

}  // namespace testcluster
