// Cursor: document-by-document iteration over a server cursor's batches, with the client timeout
// applied to each advance and the end of the implicit session the read ran in; SingleResult: at
// most one document, loaded lazily.
//
//   auto cur = quarro::newCursorWithSession(std::move(batch_cursor), implicit, client_timeout);
//   while ((*cur)->Next(ctx)) use((*cur)->Current);
//   if (base::Error err = (*cur)->Err()) ...
//   (void)(*cur)->Close(ctx);
//
// Lifetime of `Current`: a view into the batch the cursor holds in a shared buffer. It stays valid
// until an advance brings a new batch, or the cursor is closed or destroyed; a failed getMore
// leaves it valid. Keep `CurrentBuffer()` to hold the bytes longer without copying.
//
// Thread-safety: used by one thread at a time; no background work.

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/reflect/any.h"
#include "base/reflect/value.h"

namespace quarro::bson {
class Registry;
}
namespace quarro::options {
struct BSONOptions;
}
namespace quarro::driver {
class BatchCursor;
struct RawValue;
}  // namespace quarro::driver
namespace quarro::session {
class Client;
}

namespace quarro {

class Cursor {
 public:
  ~Cursor();
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;

  // The document most recently returned by Next or TryNext.
  std::span<const uint8_t> Current;
  // The buffer Current points into (null before the first document).
  std::shared_ptr<const std::vector<uint8_t>> CurrentBuffer() const { return batch_buf_; }
  // Drops a buffer taken with CurrentBuffer. When it was the last reference (the cursor has moved
  // on to another batch and nobody else keeps it) the memory serves a later reply instead of being
  // freed, as the cursor's own batches do: a reader that keeps each batch beyond the cursor's
  // advance (to work on it elsewhere) then reuses pages already mapped. Any thread.
  static void ReleaseBuffer(std::shared_ptr<const std::vector<uint8_t>> buffer);

  // A whole batch as NextBatch hands it over: the buffer it lies in (as CurrentBuffer would give
  // it) and either its documents (views into the buffer) when `split`, or the encoded array for
  // the caller to split (bsoncore::Array(array).AppendValueBytes), which also finds a fault in it.
  struct Batch {
    std::shared_ptr<const std::vector<uint8_t>> buffer;
    std::span<const uint8_t> array;
    std::vector<std::span<const uint8_t>> documents;
    bool split = false;
  };
  // Advances by a whole batch instead of a document: the rest of the current batch (split), or
  // else the next non-empty batch the server sends, split only if SetSplitOnArrival left it so.
  // False at the end or on a failure (Err), as Next. Current is not set; RemainingBatchLength is 0
  // afterwards. The client timeout bounds a call that sends a getMore, as it bounds Next.
  bool NextBatch(const base::Context& ctx, Batch& out);
  // Whether a getMore's batch is split into its documents as it arrives (the default), or left
  // whole for NextBatch's caller to split on a thread of its own. Next splits a batch that was not.
  void SetSplitOnArrival(bool split);

  // Advances, sending getMore while the server cursor is open and has nothing new.
  bool Next(const base::Context& ctx);
  // Advances, giving up (false, no error) after one empty batch.
  bool TryNext(const base::Context& ctx);
  const base::Error& Err() const { return err_; }
  // Decodes Current into target (base::reflect::Value::Of(x)) with the cursor's BSON options and
  // registry; the codec's error unchanged.
  [[nodiscard]] base::Error Decode(const base::reflect::Value& target) const;
  // Closes the server cursor and ends the implicit session; a second Close sends nothing.
  [[nodiscard]] base::Error Close(const base::Context& ctx);
  // Decodes every remaining document, in order, into the elements of the list `results` refers
  // to, from index 0: the whole current batch first (documents Next already returned from it
  // included), then each batch the server sends. Elements already there are decoded over; the
  // list grows as needed and ends with as many elements as documents. Then Close (under a
  // background context).
  //
  // `results` refers to a list when it is a mutable handle on one (base::reflect::Value::Of(list)),
  // a pointer handle to one (Value::Of(std::shared_ptr<std::vector<T>>&)), or either of these on a
  // dynamic value (base::reflect::Any) that currently holds a list, which then receives the
  // decoded list. Otherwise, leaving the cursor untouched:
  //   "results argument must be a pointer to a slice, but was a <kind>" (a read-only view or an
  //   invalid handle), or "... but was a pointer to <kind>" (a reference to something else).
  // A decoding error, a corrupt batch or the getMore failure (through wrapErrors) is returned
  // with the list at the length it had.
  [[nodiscard]] base::Error All(const base::Context& ctx, const base::reflect::Value& results);
  // All into a typed list; the calling file builds T's description (includes describe.h).
  template <class T>
  [[nodiscard]] base::Error All(const base::Context& ctx, std::vector<T>& results) {
    return All(ctx, base::reflect::Value::Of(results));
  }
  // All as owned copies of the raw documents.
  [[nodiscard]] base::Error All(const base::Context& ctx,
                                std::vector<std::vector<uint8_t>>& results);

  int RemainingBatchLength() const { return batch_length_; }
  int64_t ID() const;
  void SetBatchSize(int32_t n);
  void SetMaxAwaitTime(base::Duration d);
  void SetComment(base::reflect::Any v);

 private:
  friend base::Result<std::unique_ptr<Cursor>> newCursorWithSession(
      std::unique_ptr<driver::BatchCursor> bc, std::shared_ptr<session::Client> session,
      std::optional<base::Duration> client_timeout,
      std::shared_ptr<const options::BSONOptions> bson_opts,
      std::shared_ptr<const bson::Registry> registry);
  Cursor() = default;

  bool next(const base::Context& ctx, bool non_blocking);
  bool advance(const base::Context& ctx, bool non_blocking);
  bool advanceBatch(const base::Context& ctx, Batch& out);
  // Hands every remaining document, counted from 0, to put (the current batch, then each batch
  // the batch cursor delivers); stops at put's first error. n: the documents handed over.
  base::Error forEachRemaining(
      const base::Context& ctx,
      const std::function<base::Error(std::size_t, std::span<const uint8_t>)>& put, std::size_t& n);
  // Takes the batch cursor's current batch into a buffer of our own.
  base::Error takeBatch();
  void closeImplicitSession();

  std::unique_ptr<driver::BatchCursor> bc_;
  std::shared_ptr<const std::vector<uint8_t>> batch_buf_;
  std::vector<std::span<const uint8_t>> docs_;  // the documents of batch_buf_
  std::size_t pos_ = 0;
  bool has_batch_ = false;
  int batch_length_ = 0;
  std::shared_ptr<session::Client> session_;
  base::Duration client_timeout_{0};
  bool has_client_timeout_ = false;
  std::shared_ptr<const options::BSONOptions> bson_opts_;
  std::shared_ptr<const bson::Registry> registry_;  // null: the default registry
  base::Error err_;
};

// A cursor over bc. client_timeout bounds each advance when present and positive and the caller's
// context has no deadline. An implicit session is ended at once when bc's id is already 0.
// bson_opts and registry (null: the default) decode the documents.
[[nodiscard]] base::Result<std::unique_ptr<Cursor>> newCursorWithSession(
    std::unique_ptr<driver::BatchCursor> bc, std::shared_ptr<session::Client> session,
    std::optional<base::Duration> client_timeout,
    std::shared_ptr<const options::BSONOptions> bson_opts = nullptr,
    std::shared_ptr<const bson::Registry> registry = nullptr);

class SingleResult {
 public:
  // A result of one loaded document (a command reply), or of a failure with the reply beside it.
  SingleResult(std::optional<std::vector<uint8_t>> doc, base::Error err)
      : err_(std::move(err)), rdr_(std::move(doc)) {}
  // A result whose document is the first of cur.
  SingleResult(const base::Context& ctx, std::unique_ptr<Cursor> cur)
      : ctx_(ctx), cur_(std::move(cur)) {}
  explicit SingleResult(base::Error err) : err_(std::move(err)) {}

  // The document, or the error: ErrNoDocuments when there is none. A failed command's reply comes
  // back beside its error.
  std::pair<std::vector<uint8_t>, base::Error> Raw();
  // Null when a document exists; ErrNoDocuments when none; else the failure.
  base::Error Err();
  // A stored error first; then the document loaded (a failure is kept) and decoded into target.
  [[nodiscard]] base::Error Decode(const base::reflect::Value& target);
  // The decoding switches and registry (null: the default registry).
  void SetDecoding(std::shared_ptr<const options::BSONOptions> opts,
                   std::shared_ptr<const bson::Registry> reg) {
    bson_opts_ = std::move(opts);
    reg_ = std::move(reg);
  }

  bool Acknowledged = false;

 private:
  base::Error setRdrContents();

  base::Context ctx_;
  base::Error err_;
  std::unique_ptr<Cursor> cur_;
  std::optional<std::vector<uint8_t>> rdr_;
  std::shared_ptr<const options::BSONOptions> bson_opts_;
  std::shared_ptr<const bson::Registry> reg_;
};

// The values array of a distinct command.
class DistinctResult {
 public:
  DistinctResult(std::vector<uint8_t> values, base::Error err)
      : err_(std::move(err)), arr_(std::move(values)) {}

  // A stored error first; else the array decoded into target as an array field would be.
  [[nodiscard]] base::Error Decode(const base::reflect::Value& target) const;
  // The encoded values array, or the stored error (no array).
  std::pair<std::vector<uint8_t>, base::Error> Raw() const;
  const base::Error& Err() const { return err_; }
  void SetDecoding(std::shared_ptr<const options::BSONOptions> opts,
                   std::shared_ptr<const bson::Registry> reg) {
    bson_opts_ = std::move(opts);
    reg_ = std::move(reg);
  }

 private:
  base::Error err_;
  std::vector<uint8_t> arr_;
  std::shared_ptr<const options::BSONOptions> bson_opts_;
  std::shared_ptr<const bson::Registry> reg_;
};

}  // namespace quarro
