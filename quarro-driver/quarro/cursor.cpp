#include "quarro-driver/quarro/cursor.h"

#include <utility>

#include "base/format.h"
#include "base/reflect/type.h"
#include "quarro-driver/bsoncore/array.h"
#include "quarro-driver/driver/batch_cursor.h"
#include "quarro-driver/driver/session/session.h"
#include "quarro-driver/driver/wire_request.h"
#include "quarro-driver/internal/quarroutil/timeout.h"
#include "quarro-driver/quarro/decoder.h"
#include "quarro-driver/quarro/errors.h"
#include "quarro-driver/quarro/session.h"

namespace quarro {

namespace bc = quarro::bsoncore;

namespace {

// The documents of an encoded array, as views into it, split in one walk (no list of values
// between): a batch holds thousands of documents.
base::Result<std::vector<std::span<const uint8_t>>> splitBatch(std::span<const uint8_t> arr) {
  std::vector<std::span<const uint8_t>> out;
  if (arr.empty()) return out;
  if (base::Error err = bc::Array(arr).AppendValueBytes(out)) return base::Unexpected(err);
  return out;
}

}  // namespace

Cursor::~Cursor() = default;

base::Result<std::unique_ptr<Cursor>> newCursorWithSession(
    std::unique_ptr<driver::BatchCursor> bc, std::shared_ptr<session::Client> session,
    std::optional<base::Duration> client_timeout,
    std::shared_ptr<const options::BSONOptions> bson_opts,
    std::shared_ptr<const bson::Registry> registry) {
  if (!bc) return base::Unexpected(base::New("batch cursor must not be nil"));
  std::unique_ptr<Cursor> c(new Cursor());
  c->bc_ = std::move(bc);
  c->session_ = std::move(session);
  c->bson_opts_ = std::move(bson_opts);
  c->registry_ = std::move(registry);
  if (client_timeout && *client_timeout > base::Duration(0)) {
    c->client_timeout_ = *client_timeout;
    c->has_client_timeout_ = true;
  }
  if (c->bc_->ID() == 0) c->closeImplicitSession();
  c->batch_length_ = c->bc_->BatchLength();
  return c;
}

void Cursor::closeImplicitSession() { quarro::closeImplicitSession(session_); }

int64_t Cursor::ID() const { return bc_->ID(); }
void Cursor::SetBatchSize(int32_t n) { bc_->SetBatchSize(n); }
void Cursor::SetMaxAwaitTime(base::Duration d) { bc_->SetMaxAwaitTime(d); }
void Cursor::SetComment(base::reflect::Any v) { bc_->SetComment(std::move(v)); }
void Cursor::SetSplitOnArrival(bool split) { bc_->SetSplitOnArrival(split); }

base::Error Cursor::Decode(const base::reflect::Value& target) const {
  return getDecoder(Current, bson_opts_.get(), registry_)->Decode(target);
}

bool Cursor::Next(const base::Context& ctx) { return next(ctx, false); }
bool Cursor::TryNext(const base::Context& ctx) { return next(ctx, true); }

bool Cursor::next(const base::Context& ctx, bool non_blocking) {
  if (err_) return false;
  // A document of the batch at hand needs no round trip, so no bound on one either: the client
  // timeout is set up only for a read that may reach the server.
  if (has_batch_ && pos_ < docs_.size() && (non_blocking || !bc_->MaxAwaitTime())) {
    Current = docs_[pos_++];
    --batch_length_;
    return true;
  }
  if (!ctx.Deadline() && has_client_timeout_) {
    base::CancelableContext bounded = base::WithTimeout(ctx, client_timeout_);
    const bool ok = advance(bounded.ctx, non_blocking);
    bounded.cancel();
    return ok;
  }
  return advance(ctx, non_blocking);
}

void Cursor::ReleaseBuffer(std::shared_ptr<const std::vector<uint8_t>> buffer) {
  // Every batch buffer is made by takeBatch as a mutable vector and only handed out as const, so
  // the last holder may take its memory. A holder that lets go meanwhile leaves the count above
  // one here and the buffer is freed with the last reference, as before.
  if (buffer && buffer.use_count() == 1) {
    driver::ReplyBuffers().Put(std::move(const_cast<std::vector<uint8_t>&>(*buffer)));
  }
}

base::Error Cursor::takeBatch() {
  // The batch's buffer becomes ours (the batch cursor starts a new one for the next getMore), so
  // Current stays valid until we move on; the batch may be only part of it.
  driver::BatchCursor::BatchBuffer taken = bc_->TakeBatchBuffer();
  // Made non-const (held as const), so that the buffer can go back to the reply pool below.
  std::shared_ptr<const std::vector<uint8_t>> buf =
      std::make_shared<std::vector<uint8_t>>(std::move(taken.buffer));
  // Split once, when the batch arrived; a batch that did not split is split again here for the
  // error.
  if (!taken.split) {
    auto docs = splitBatch(taken.batch);
    if (!docs) return docs.error();
    taken.documents = std::move(*docs);
  }
  // The previous batch's buffer, when nobody else holds it (CurrentBuffer), serves a later reply.
  ReleaseBuffer(std::exchange(batch_buf_, std::move(buf)));
  docs_ = std::move(taken.documents);
  pos_ = 0;
  has_batch_ = true;
  batch_length_ = static_cast<int>(docs_.size());
  return nullptr;
}

bool Cursor::advance(const base::Context& ctx, bool non_blocking) {
  if (!non_blocking && bc_->MaxAwaitTime() &&
      !quarroutil::TimeoutWithinContext(ctx, *bc_->MaxAwaitTime())) {
    err_ = ErrMaxAwaitTooLong;
    return false;
  }
  if (has_batch_ && pos_ < docs_.size()) {
    Current = docs_[pos_++];
    --batch_length_;
    return true;
  }
  for (;;) {
    if (bc_->Next(ctx)) {
      if (bc_->ID() == 0) closeImplicitSession();
      if (base::Error err = takeBatch()) {
        err_ = err;
        return false;
      }
      if (pos_ < docs_.size()) {
        Current = docs_[pos_++];
        --batch_length_;
        return true;
      }
      continue;
    }
    err_ = wrapErrors(bc_->Err());
    if (err_) return false;
    if (bc_->ID() == 0) {
      closeImplicitSession();
      return false;
    }
    if (non_blocking) return false;
  }
}

bool Cursor::NextBatch(const base::Context& ctx, Batch& out) {
  if (err_) return false;
  if (has_batch_ && pos_ < docs_.size()) return advanceBatch(ctx, out);
  if (!ctx.Deadline() && has_client_timeout_) {
    base::CancelableContext bounded = base::WithTimeout(ctx, client_timeout_);
    const bool ok = advanceBatch(bounded.ctx, out);
    bounded.cancel();
    return ok;
  }
  return advanceBatch(ctx, out);
}

bool Cursor::advanceBatch(const base::Context& ctx, Batch& out) {
  if (bc_->MaxAwaitTime() && !quarroutil::TimeoutWithinContext(ctx, *bc_->MaxAwaitTime())) {
    err_ = ErrMaxAwaitTooLong;
    return false;
  }
  if (has_batch_ && pos_ < docs_.size()) {
    out.buffer = batch_buf_;
    out.array = {};
    out.documents.assign(docs_.begin() + static_cast<std::ptrdiff_t>(pos_), docs_.end());
    out.split = true;
    pos_ = docs_.size();
    batch_length_ = 0;
    return true;
  }
  for (;;) {
    if (bc_->Next(ctx)) {
      if (bc_->ID() == 0) closeImplicitSession();
      driver::BatchCursor::BatchBuffer taken = bc_->TakeBatchBuffer();
      std::shared_ptr<const std::vector<uint8_t>> buf =
          std::make_shared<std::vector<uint8_t>>(std::move(taken.buffer));
      // The previous batch's buffer, when nobody else holds it, serves a later reply.
      ReleaseBuffer(std::exchange(batch_buf_, buf));
      docs_.clear();
      pos_ = 0;
      has_batch_ = false;
      batch_length_ = 0;
      // A batch the server sent empty (Next saw more than an empty array's bytes, so only a split
      // one can be empty here) is passed over, as Next passes it.
      if (taken.split && taken.documents.empty()) continue;
      out.buffer = std::move(buf);
      out.array = taken.batch;
      out.documents = std::move(taken.documents);
      out.split = taken.split;
      return true;
    }
    err_ = wrapErrors(bc_->Err());
    if (err_) return false;
    if (bc_->ID() == 0) {
      closeImplicitSession();
      return false;
    }
  }
}

base::Error Cursor::Close(const base::Context& ctx) {
  base::Error err = wrapErrors(bc_->Close(ctx));
  closeImplicitSession();
  return err;
}

base::Error Cursor::forEachRemaining(
    const base::Context& ctx,
    const std::function<base::Error(std::size_t, std::span<const uint8_t>)>& put, std::size_t& n) {
  n = 0;
  // The whole current batch first, then the batch cursor's own batches: no client timeout, no
  // await check, and Current stays where it is.
  if (has_batch_) {
    for (std::span<const uint8_t> doc : docs_) {
      if (base::Error err = put(n, doc)) return err;
      ++n;
    }
  }
  while (bc_->Next(ctx)) {
    // Split once, when the batch arrived; a batch that was not is split here (for the fault).
    base::Result<std::vector<std::span<const uint8_t>>> split;
    const std::vector<std::span<const uint8_t>>* docs = bc_->Documents();
    if (docs == nullptr) {
      split = splitBatch(bc_->Batch());
      if (!split) return split.error();
      docs = &*split;
    }
    for (std::span<const uint8_t> doc : *docs) {
      if (base::Error err = put(n, doc)) return err;
      ++n;
    }
  }
  return wrapErrors(bc_->Err());
}

namespace {

// Closes the cursor on every way out of All, under a context that has not ended.
struct CloseAtEnd {
  Cursor& c;
  ~CloseAtEnd() { (void)c.Close(base::Context()); }
};

}  // namespace

base::Error Cursor::All(const base::Context& ctx, const base::reflect::Value& results) {
  namespace reflect = base::reflect;
  // What results refers to: a pointer's target, or the value a mutable handle designates.
  reflect::Value target;
  if (results.kind() == reflect::Kind::kPointer) {
    target = results.Elem();
  } else if (results.CanSet()) {
    target = results;
  } else {
    return base::Errorf("results argument must be a pointer to a slice, but was a %s",
                        std::string(reflect::KindName(results.kind())));
  }
  // A dynamic value holding a list: decode into a copy of our own, given back at the end.
  reflect::Value holder;
  reflect::Value list = target;
  if (target.kind() == reflect::Kind::kInterface) {
    const reflect::Value held = target.Elem();
    if (held.kind() == reflect::Kind::kSlice && target.CanSet()) {
      holder = target;
      list = reflect::Value::New(held.type());
      list.Set(held);
    } else {
      list = held;
    }
  }
  if (list.kind() != reflect::Kind::kSlice) {
    return base::Errorf("results argument must be a pointer to a slice, but was a pointer to %s",
                        std::string(reflect::KindName(list.kind())));
  }

  CloseAtEnd close_at_end{*this};
  const std::size_t before = list.Len();
  std::size_t n = 0;
  base::Error err = forEachRemaining(
      ctx,
      [&](std::size_t i, std::span<const uint8_t> doc) -> base::Error {
        if (i == list.Len()) {
          // One more element, and the rest of the capacity with it, as an append would give.
          list.SetLen(i + 1);
          if (list.Cap() > list.Len()) list.SetLen(list.Cap());
        }
        return getDecoder(doc, bson_opts_.get(), registry_)->Decode(list.Index(i));
      },
      n);
  if (err) {
    if (!holder.IsValid() && list.Len() != before) list.SetLen(before);
    return err;
  }
  if (n > 0 || !list.IsNil()) list.SetLen(n);
  if (holder.IsValid()) holder.SetInterface(list);
  return nullptr;
}

base::Error Cursor::All(const base::Context& ctx, std::vector<std::vector<uint8_t>>& results) {
  CloseAtEnd close_at_end{*this};
  const std::size_t before = results.size();
  std::size_t n = 0;
  base::Error err = forEachRemaining(
      ctx,
      [&](std::size_t i, std::span<const uint8_t> doc) -> base::Error {
        if (i == results.size()) results.emplace_back();
        results[i].assign(doc.begin(), doc.end());
        return nullptr;
      },
      n);
  if (err) {
    results.resize(before);
    return err;
  }
  results.resize(n);
  return nullptr;
}

base::Error SingleResult::setRdrContents() {
  if (err_) return err_;
  if (rdr_) return nullptr;
  if (!cur_) return ErrNoDocuments;
  const bool ok = cur_->Next(ctx_);
  base::Error cur_err = cur_->Err();
  if (ok) rdr_.emplace(cur_->Current.begin(), cur_->Current.end());
  (void)cur_->Close(ctx_);
  if (!ok) return cur_err ? cur_err : ErrNoDocuments;
  return nullptr;
}

std::pair<std::vector<uint8_t>, base::Error> SingleResult::Raw() {
  if (err_) return {rdr_.value_or(std::vector<uint8_t>{}), err_};
  err_ = setRdrContents();
  if (err_) return {{}, err_};
  return {*rdr_, nullptr};
}

base::Error SingleResult::Decode(const base::reflect::Value& target) {
  if (err_) return err_;
  err_ = setRdrContents();
  if (err_) return err_;
  return getDecoder(*rdr_, bson_opts_.get(), reg_)->Decode(target);
}

base::Error SingleResult::Err() {
  err_ = setRdrContents();
  return err_;
}

base::Error DistinctResult::Decode(const base::reflect::Value& target) const {
  if (err_) return err_;
  // The decoder stands on the array as one value, so it decodes as an array field would.
  auto dec = getDecoder(arr_, bson_opts_.get(), reg_);
  auto vr = bson::NewBufferedValueReader(bc::TypeArray, arr_);
  dec->decoder().Reset(vr.get());
  return dec->Decode(target);
}

std::pair<std::vector<uint8_t>, base::Error> DistinctResult::Raw() const {
  if (err_) return {{}, err_};
  return {arr_, nullptr};
}

}  // namespace quarro
