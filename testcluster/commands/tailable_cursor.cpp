/*
 * Follows a collection by record id, handing out the matching, projected documents in batches.
 * Next repeats Scan until it gives documents or an error, the deadline passes or the server shuts
 * down. Scan holds the store's mutex while it reads and has released it before Next waits. Only
 * last_ carries over between calls, so each scan resumes after the record the previous one
 * consumed.
 */
#include "testcluster/commands/tailable_cursor.h"

#include <chrono>

#include <fmt/format.h>

#include "testcluster/core/errors.h"
#include "testcluster/query/matcher.h"
#include "testcluster/query/query.h"

namespace testcluster {
namespace {

class TailableCursor final : public CursorSource {
 public:
  TailableCursor(ServerState& state, std::string db, std::string coll, Document filter,
                 Document projection, bool await_data)
      : state_(state),
        db_(std::move(db)),
        coll_(std::move(coll)),
        filter_(std::move(filter)),
        projection_(std::move(projection)),
        await_data_(await_data) {}

  bool awaits() const override { return await_data_; }

  base::Result<Batch> Next(int64_t batch_size, int64_t await_ms) override {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(await_ms);
    for (;;) {
      uint64_t seen = 0;
      base::Result<Batch> batch = Scan(batch_size, &seen);
      if (!batch || !batch->documents.empty()) return batch;
      auto now = std::chrono::steady_clock::now();
      // With await_ms 0 the deadline has already passed here, so an empty result returns after a
      // single scan.
      if (now >= deadline || state_.shutting_down()) return batch;
      // Wake now and then to notice a shutdown.
      state_.store.changes().WaitForChanges(
          seen, std::min(deadline, now + std::chrono::milliseconds(100)));
    }
  }

 private:
  // The matching documents after the last one returned; *seen is the history's newest change
  // when the scan ran, so a wait can tell when something new arrived.
  base::Result<Batch> Scan(int64_t batch_size, uint64_t* seen) {
    Batch batch;
    // One lock covers both the sequence read and the scan, so no insert can fall between them and
    // be missed by the wait.
    base::MutexLock lock(state_.store.mu);
    *seen = state_.store.changes().LastSeq();
    Collection* c = state_.store.GetCollection(db_, coll_);
    if (c == nullptr) {
      return base::Unexpected(
          CmdError(175, fmt::format("collection dropped while tailing {}.{}", db_, coll_)));
    }
    // The position is lost once its record is gone and the collection starts beyond it: with last_
    // 5 and a first id of 9, records 6 to 8 may have vanished unread. A last_ of 0 means nothing
    // was read yet.
    if (last_ != 0 && c->GetStored(last_) == nullptr && c->first_record_id() > last_) {
      return base::Unexpected(
          CmdError(136, fmt::format("CollectionScan died due to position in capped collection "
                                    "being deleted. Last seen record id: RecordId({})",
                                    last_)));
    }
    size_t bytes = 0;
    for (;;) {
      auto records = c->RecordsAfter(last_, 256);
      if (records.empty()) return batch;
      for (const auto& [rid, doc] : records) {
        // Zero or negative sets no count limit. Returning before last_ moves leaves this record
        // for the next call.
        if (batch_size > 0 && static_cast<int64_t>(batch.documents.size()) >= batch_size) {
          return batch;
        }
        if (!MatchesStored(filter_, *doc)) {
          // Moving past non-matching records keeps later scans from testing them again.
          last_ = rid;
          continue;
        }
        DocPtr out = ProjectStored(doc, projection_);
        size_t n = out->size();
        if (n > kMaxReplyDocumentBytes) {
          // Documents already gathered go out first; the next call then meets this one with an
          // empty batch and reports the error.
          if (batch.documents.empty()) return base::Unexpected(DocumentTooLarge(n));
          return batch;
        }
        if (!batch.documents.empty() && bytes + n > kMaxBatchBytes) return batch;
        bytes += n;
        last_ = rid;
        batch.documents.push_back(std::move(out));
      }
    }
  }

  ServerState& state_;  // owns the cursor manager holding this source
  const std::string db_;
  const std::string coll_;
  const Document filter_;
  const Document projection_;
  const bool await_data_;
  int64_t last_ = 0;  // the record id of the last document read
};

}  // namespace

std::shared_ptr<CursorSource> MakeTailableCursor(ServerState& state, std::string db,
                                                 std::string coll, Document filter,
                                                 Document projection, bool await_data) {
  return std::make_shared<TailableCursor>(state, std::move(db), std::move(coll), std::move(filter),
                                          std::move(projection), await_data);
}

}  // namespace testcluster
