/*
 * Drives a server-side cursor: turns a command reply into a CursorResponse, then hands out its
 * documents a batch at a time. ExtractCursorDocument finds the cursor document, NewCursorResponse
 * parses it and, behind a load balancer, pins the connection, and BatchCursor is built from the
 * result. Next serves the first batch and after that calls getMore, which refills the shared batch
 * state: currentBatch_ owns the bytes, batch_ views the array inside them, documents_ holds the
 * split values. A non-zero id_ means the server still holds the cursor; Close kills it there
 * before releasing the connection.
 */
#include "quarro-driver/driver/batch_cursor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "base/bytes.h"
#include "base/format.h"
#include "base/reflect/describe.h"
#include "quarro-driver/bson/raw.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/array.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/bsoncore/errors.h"
#include "quarro-driver/driver/bytes_internal.h"
#include "quarro-driver/driver/errors.h"
#include "quarro-driver/driver/operation.h"
#include "quarro-driver/driver/wire_request.h"
#include "quarro-driver/internal/codecutil/codecutil.h"

namespace quarro::driver {

namespace bc = quarro::bsoncore;

namespace {

// The empty BSON array is five bytes: a little-endian length of 5 and a closing zero. That is why
// the size tests against 5 further down mean "no documents". Callers copy it, so the static itself
// is never moved from.
const std::vector<uint8_t>& EmptyArray() {
  static const std::vector<uint8_t> empty = {5, 0, 0, 0, 0};
  return empty;
}

// The dynamic type's name of an object reached through a smart pointer, for error messages
// (typeid of the dereference itself would evaluate the call inside typeid).
template <typename T>
std::string DynamicTypeName(const T& object) {
  return base::DemangledTypeName(typeid(object));
}

}  // namespace

// The returned span is a view into reply, so it is usable only while the reply's bytes live.
base::Result<std::span<const uint8_t>> ExtractCursorDocument(std::span<const uint8_t> reply) {
  auto v = bc::Document(reply).LookupErr("cursor");
  if (!v) {
    // A reply with no cursor field gets its own sentinel, so callers can tell it from a malformed
    // reply.
    if (base::Is(v.error(), bc::ErrElementNotFound)) return base::Unexpected(ErrNoCursor);
    return base::Unexpected(
        base::Errorf("error getting cursor from database response: %w", v.error()));
  }
  if (v->type != bc::TypeEmbeddedDocument) {
    return base::Unexpected(
        base::Errorf("cursor should be an embedded document but is BSON type %s",
                     std::string(bc::String(v->type))));
  }
  return v->data;
}

// Fields are matched by key in any order and unknown keys are skipped; a missing field is not an
// error here, but one of the wrong type is.
base::Result<CursorResponse> NewCursorResponse(std::span<const uint8_t> cursor_doc,
                                               const ResponseInfo& info, bool take_reply_buffer) {
  auto elems = bc::Document(cursor_doc).Elements();
  if (!elems) {
    return base::Unexpected(base::Errorf("error getting elements from cursor: %w", elems.error()));
  }
  CursorResponse resp;
  for (const bc::Element& e : *elems) {
    const std::string key = e.Key();
    const bc::Value v = e.Value();
    const std::string type_name(bc::String(v.type));
    if (key == "id") {
      auto id = v.Int64OK();
      if (!id)
        return base::Unexpected(
            base::Errorf("id should be an int64 but it is a BSON %s", type_name));
      resp.ID = *id;
    } else if (key == "ns") {
      auto ns = v.StringValueOK();
      if (!ns)
        return base::Unexpected(base::Errorf("ns should be a string but is a BSON %s", type_name));
      // The split is at the first dot, because a collection name may itself hold dots:
      // "shop.orders.eu" gives database "shop" and collection "orders.eu".
      const size_t dot = ns->find('.');
      if (dot == std::string::npos) {
        return base::Unexpected(
            base::New("ns field must contain a valid namespace, but is missing '.'"));
      }
      resp.Database = ns->substr(0, dot);
      resp.Collection = ns->substr(dot + 1);
    } else if (key == "firstBatch") {
      if (v.type != bc::TypeArray) {
        return base::Unexpected(
            base::Errorf("firstBatch should be an array but is a BSON %s", type_name));
      }
      std::vector<uint8_t>* kept = info.ReplyBuffer;
      // The whole reply buffer is taken over only if the caller allows it, the buffer has at least
      // kMinBytes of capacity and the batch really lies inside it. Otherwise the batch is copied.
      if (take_reply_buffer && kept != nullptr && kept->capacity() >= ReplyBufferPool::kMinBytes &&
          base::Within(v.data, *kept)) {
        // A large first batch (a partition's find asks for ten thousand documents) is not
        // copied out of its reply, into a fresh allocation, on its way to the first read.
        resp.FirstBatchBuffer = std::move(*kept);
        // Moving a vector hands over its heap block without relocating it, so this view, and the
        // elements the loop has yet to read, still point at live bytes now owned by resp.
        resp.FirstBatchWithin = v.data;
      } else {
        resp.FirstBatch = internal_bytes::Copy(v.data);
      }
    } else if (key == "postBatchResumeToken") {
      if (v.type != bc::TypeEmbeddedDocument) {
        return base::Unexpected(base::Errorf(
            "post batch resume token should be a document but it is a BSON %s", type_name));
      }
      resp.postBatchResumeToken = internal_bytes::Copy(v.data);
    }
  }

  resp.Server = info.Server;
  if (info.ConnectionDescription != nullptr) resp.Desc = *info.ConnectionDescription;
  const bool load_balanced =
      resp.Desc.Kind == description::ServerKind::LoadBalancer || resp.Desc.ServiceID.has_value();
  // With an id of 0 the first batch is the whole result and no getMore will follow, so nothing
  // needs pinning.
  if (load_balanced && resp.ID != 0) {
    // The cast gives null both for a null Server and for one of another type; the message below
    // tells the two apart.
    auto ep = std::dynamic_pointer_cast<ErrorProcessor>(info.Server);
    if (!ep) {
      return base::Unexpected(base::Errorf(
          "expected Server used to establish a cursor to implement ErrorProcessor, but got %s",
          info.Server ? DynamicTypeName(*info.Server) : std::string("<nil>")));
    }
    qnet::Pinner* pinner = info.Connection != nullptr ? info.Connection->pinner() : nullptr;
    if (pinner == nullptr) {
      return base::Unexpected(base::Errorf(
          "expected Connection used to establish a cursor to implement PinnedConnection, but got "
          "%s",
          info.Connection ? DynamicTypeName(*info.Connection->component()) : std::string("<nil>")));
    }
    // Pinning is the last step that can return an error, so no failure path here leaves a pin
    // behind that someone would have to undo.
    if (base::Error err = pinner->PinToCursor()) {
      return base::Unexpected(base::Errorf(
          "error incrementing connection reference count when creating a cursor: %w", err));
    }
    resp.ErrorProcessor = std::move(ep);
    // A handle of our own over the same connection: the operation's handle goes when it ends.
    resp.Connection = qnet::NewConnection(info.Connection->component());
  }
  return resp;
}

// batch_ is initialised from currentBatch_, so it has to be declared after it in the class.
BatchCursor::BatchCursor(CursorResponse resp, std::shared_ptr<session::Client> session,
                         std::shared_ptr<session::ClusterClock> clock, const CursorOptions& opts)
    : clientSession_(std::move(session)),
      clock_(std::move(clock)),
      comment_(opts.Comment.type == bsoncore::Type{}
                   ? base::reflect::Any()
                   : base::reflect::Any::Of(
                         bson::RawValue(opts.Comment.type, bson::SharedBytes(opts.Comment.data)))),
      encoderFn_(opts.EncoderFn),
      database_(std::move(resp.Database)),
      collection_(std::move(resp.Collection)),
      id_(resp.ID),
      server_(std::move(resp.Server)),
      serverDescription_(std::move(resp.Desc)),
      errorProcessor_(std::move(resp.ErrorProcessor)),
      connection_(std::move(resp.Connection)),
      batchSize_(opts.BatchSize),
      currentBatch_(resp.FirstBatch ? std::move(*resp.FirstBatch) : EmptyArray()),
      batch_(currentBatch_),
      cmdMonitor_(opts.CommandMonitor),
      postBatchResumeToken_(std::move(resp.postBatchResumeToken)),
      crypt_(opts.Crypt),
      serverAPI_(opts.ServerAPI),
      maxAwaitTime_(opts.MaxAwaitTime),
      maxAdaptiveRetries_(opts.MaxAdaptiveRetries),
      enableOverloadRetargeting_(opts.EnableOverloadRetargeting),
      limit_(opts.Limit) {
  // A non-empty FirstBatchWithin means the reply's buffer was kept: it replaces the placeholder
  // array, and the view is set to the batch's place inside it.
  if (!resp.FirstBatchWithin.empty()) {
    currentBatch_ = std::move(resp.FirstBatchBuffer);
    batch_ = resp.FirstBatchWithin;
  }
  splitBatch();
}

std::unique_ptr<BatchCursor> NewBatchCursor(CursorResponse resp,
                                            std::shared_ptr<session::Client> session,
                                            std::shared_ptr<session::ClusterClock> clock,
                                            const CursorOptions& opts) {
  return std::make_unique<BatchCursor>(std::move(resp), std::move(session), std::move(clock), opts);
}

// Every command of a pinned cursor gets a fresh handle over the same underlying connection,
// whatever the context says.
base::Result<std::shared_ptr<qnet::Connection>> loadBalancedCursorDeployment::Connection(
    const base::Context&) {
  return qnet::NewConnection(conn_->component());
}

// A pinned cursor must send its getMore and killCursors over the connection that opened it;
// otherwise the server alone is fixed.
std::shared_ptr<Deployment> BatchCursor::deployment() const {
  if (connection_) {
    return std::make_shared<loadBalancedCursorDeployment>(errorProcessor_, connection_);
  }
  return std::make_shared<SingleServerDeployment>(server_);
}

// Gives the caller a vector holding exactly the batch array and leaves the cursor with an empty,
// already split batch.
std::vector<uint8_t> BatchCursor::TakeBatch() {
  if (batch_.data() != currentBatch_.data() || batch_.size() != currentBatch_.size()) {
    // A batch inside a kept reply: moved to the front of its buffer.
    const std::size_t size = batch_.size();
    // Source and target can overlap, hence memmove. A batch of 300 bytes at offset 100 moves to
    // offset 0, and the resize then drops the rest of the reply.
    std::memmove(currentBatch_.data(), batch_.data(), size);
    currentBatch_.resize(size);
  }
  std::vector<uint8_t> out = std::exchange(currentBatch_, EmptyArray());
  // The old view points into the buffer just given away, so it must be reset to the new one.
  batch_ = currentBatch_;
  documents_.clear();
  split_ = true;
  return out;
}

// Unlike TakeBatch, this moves no bytes: the caller gets the whole buffer along with the view into
// it and whatever was already split.
BatchCursor::BatchBuffer BatchCursor::TakeBatchBuffer() {
  // Braced initialisers run left to right, so currentBatch_ is replaced before batch_ is read; the
  // view still fits, since it points into the heap block that went along.
  BatchBuffer out{std::exchange(currentBatch_, EmptyArray()), batch_, std::exchange(documents_, {}),
                  split_};
  batch_ = currentBatch_;
  split_ = true;
  return out;
}

void BatchCursor::setBatch(std::vector<uint8_t> buf) {
  currentBatch_ = std::move(buf);
  batch_ = currentBatch_;
  documents_.clear();
  split_ = false;
}

// within must lie inside buf. A span taken before the call stays good, because the move keeps the
// heap block.
void BatchCursor::setBatch(std::vector<uint8_t> buf, std::span<const uint8_t> within) {
  currentBatch_ = std::move(buf);
  batch_ = within;
  documents_.clear();
  split_ = false;
}

// Fills documents_ from batch_ and adds to numReturned_, so calling it twice for one batch would
// count its documents twice.
void BatchCursor::splitBatch() {
  documents_.clear();
  split_ = false;
  // An empty array, or no bytes at all, holds no documents.
  if (batch_.size() <= 5) {
    split_ = true;
    return;
  }
  // On a malformed array the partial result is dropped and split_ stays false, which sets this
  // case apart from an empty batch.
  if (bc::Array(batch_).AppendValueBytes(documents_)) {
    documents_.clear();
    return;
  }
  split_ = true;
  // The count stays at the top of its range: a change stream's cursor, for one, may bring more
  // than two thousand million documents in its life.
  const int64_t returned = int64_t{numReturned_} + static_cast<int64_t>(documents_.size());
  // The sum is made in 64 bits and then capped: 2147483600 returned plus 100 more is stored as
  // 2147483647 instead of overflowing.
  numReturned_ = static_cast<int32_t>(std::min<int64_t>(returned, INT32_MAX));
}

// False does not by itself mean the cursor is finished: a getMore may bring an empty batch while
// id_ is still non-zero, or fail and leave its error in err_.
bool BatchCursor::Next(const base::Context& ctx) {
  if (firstBatch_) {
    // The first batch was set and split by the constructor, so this call sends nothing.
    firstBatch_ = false;
  } else if (id_ != 0 && server_) {
    getMore(ctx);
  } else {
    return false;
  }
  return batch_.size() > 5;
}

void BatchCursor::getMore(const base::Context& ctx) {
  // Cleared before the command runs, so a failed getMore leaves an empty batch and Next returns
  // false rather than serving the old documents again.
  setBatch(EmptyArray());
  if (id_ == 0) return;

  Operation op;
  op.CommandFn = [this, &ctx](std::vector<uint8_t>& dst,
                              const description::SelectedServer& desc) -> base::Error {
    bc::AppendInt64Element(dst, "getMore", id_);
    bc::AppendStringElement(dst, "collection", collection_);
    if (batchSize_ > 0) bc::AppendInt32Element(dst, "batchSize", batchSize_);
    if (maxAwaitTime_) {
      // The wait is cut to what the deadline leaves after the smallest round trip. With a 1000 ms
      // wait, 500.4 ms left and a 20 ms round trip, 480.4 ms rounds up to 481, which is sent as
      // maxTimeMS.
      int64_t max_time =
          std::chrono::duration_cast<std::chrono::milliseconds>(*maxAwaitTime_).count();
      if (std::optional<base::Duration> time_left = ctx.TimeLeft()) {
        const RTTMonitor& rtt = server_ ? server_->RTTMonitor() : ZeroRTT();
        const base::Duration left = *time_left - rtt.Min();
        int64_t left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
        if (base::Duration(std::chrono::milliseconds(left_ms)) < left) ++left_ms;  // round up
        // Rounding up lets a remainder of 0.2 ms count as 1 ms; only a spent or negative remainder
        // fails, before anything is sent.
        if (left_ms <= 0) {
          return base::Errorf(
              "calculated server-side timeout (%v ms) is less than or equal to 0 (%v): %w", 0,
              rtt.Stats(), ErrDeadlineWouldBeExceeded);
        }
        if (left_ms > std::numeric_limits<int32_t>::max()) left_ms = 0;
        if (left_ms != 0 && max_time >= left_ms) max_time = left_ms;
        if (left_ms == 0) max_time = 0;
      }
      if (max_time > 0) bc::AppendInt64Element(dst, "maxTimeMS", max_time);
    }
    if (comment_.HasValue()) {
      auto comment = codecutil::MarshalValue(
          comment_.value(), encoderFn_ ? encoderFn_ : codecutil::DefaultEncoderFn());
      if (!comment) {
        return base::Errorf("error marshaling comment as a BSON value: %w", comment.error());
      }
      // The comment goes out only to servers whose wire version reaches 9, but it is marshalled
      // first, so a comment that can't be encoded fails the getMore on any server.
      if (comment->Type() != bc::Type{} && desc.WireVersion && desc.WireVersion->Max >= 9) {
        bc::AppendValueElement(dst, "comment", comment->Core());
      }
    }
    return nullptr;
  };
  op.Database = database_;
  op.Deployment = deployment();
  op.ProcessResponseFn = [this](const base::Context&, std::span<const uint8_t> reply,
                                const ResponseInfo& info) -> base::Error {
    const bc::Document doc(reply);
    const bc::Value id = doc.Lookup("cursor", "id");
    auto new_id = id.Int64OK();
    if (!new_id) {
      return base::Errorf("cursor.id should be an int64 but is a BSON %s",
                          std::string(bc::String(id.type)));
    }
    // Stored before the batch is checked, so that after a later error Close still kills the right
    // cursor, or none if the server has already ended it.
    id_ = *new_id;
    const bc::Value batch = doc.Lookup("cursor", "nextBatch");
    if (batch.type != bc::TypeArray) {
      return base::Errorf("cursor.nextBatch should be an array but is a BSON %s",
                          std::string(bc::String(batch.type)));
    }
    const bc::Value token = doc.Lookup("cursor", "postBatchResumeToken");
    if (token.type != bc::Type{} && token.type != bc::TypeEmbeddedDocument) {
      // The documents are kept even though the token is bad: the batch is set and split before the
      // error is returned.
      setBatch(internal_bytes::Copy(batch.data));
      splitBatch();
      return base::Errorf(
          "expected BSON type for post batch resume token to be EmbeddedDocument but got %s",
          std::string(bc::String(token.type)));
    }
    // A reply without a token leaves the previous one in place.
    if (token.type != bc::Type{}) postBatchResumeToken_ = internal_bytes::Copy(token.data);
    // The reply's buffer is kept rather than the batch copied out of it, when it can be taken.
    std::vector<uint8_t>* kept = info.ReplyBuffer;
    if (kept != nullptr && !batch.data.empty() && base::Within(batch.data, *kept)) {
      setBatch(std::move(*kept), batch.data);
    } else {
      setBatch(internal_bytes::Copy(batch.data));
    }
    // Without splitOnArrival_ the batch stays in raw form, with documents_ empty and split_ false.
    if (splitOnArrival_) splitBatch();
    return nullptr;
  };
  op.Client = clientSession_;
  op.Clock = clock_;
  op.CommandMonitor = cmdMonitor_;
  op.MaxAdaptiveRetries = maxAdaptiveRetries_;
  op.EnableOverloadRetargeting = enableOverloadRetargeting_;
  op.Crypt = crypt_;
  op.ServerAPI = serverAPI_;
  op.Legacy = LegacyOperationKind::LegacyGetMore;
  op.OmitMaxTimeMS = true;
  err_ = op.Execute(ctx);

  // The server has closed the cursor, so the pinned connection is given back now instead of at
  // Close. An error from the getMore itself takes precedence over one from unpinning.
  if (id_ == 0) {
    if (base::Error e = unpinConnection(); e && !err_) err_ = e;
  }
  if (const auto* e = dynamic_cast<const Error*>(err_.get()); e != nullptr && connection_) {
    // A pinned cursor can't go on over another connection, so after a network error the id is
    // dropped: Next then stops and KillCursor sends nothing.
    if (e->HasErrorLabel(NetworkError)) id_ = 0;
  }
}

// Does nothing for a cursor the server has already ended. It leaves id_ alone; Close is what
// clears it.
base::Error BatchCursor::KillCursor(const base::Context& ctx) {
  if (!server_ || id_ == 0) return nullptr;
  Operation op;
  op.CommandFn = [this](std::vector<uint8_t>& dst, const description::SelectedServer&) {
    bc::AppendStringElement(dst, "killCursors", collection_);
    const int32_t at = bc::AppendArrayElementStart(dst, "cursors");
    bc::AppendInt64Element(dst, "0", id_);
    return bc::AppendArrayEnd(dst, at);
  };
  op.Database = database_;
  op.Deployment = deployment();
  op.Client = clientSession_;
  op.Clock = clock_;
  op.CommandMonitor = cmdMonitor_;
  op.ServerAPI = serverAPI_;
  op.Legacy = LegacyOperationKind::LegacyKillCursors;
  return op.Execute(ctx);
}

base::Error BatchCursor::Close(const base::Context& ctx) {
  // Must come first: the command needs id_, and for a pinned cursor also connection_, both of
  // which are cleared below.
  base::Error kill = KillCursor(ctx);
  id_ = 0;
  setBatch(EmptyArray());
  base::Error release = unpinConnection();
  // Both steps have run by now; the kill's error is the one reported if both failed.
  return kill ? kill : release;
}

// Safe to repeat: connection_ is cleared at the end, so Close after an exhausted getMore does not
// unpin a second time.
base::Error BatchCursor::unpinConnection() {
  if (!connection_) return nullptr;
  base::Error err;
  if (qnet::Pinner* pinner = connection_->pinner()) {
    err = pinner->UnpinFromCursor();
    // The handle is closed even if unpinning failed, and the first error is kept.
    base::Error close_err = connection_->Close();
    if (!err) err = close_err;
  }
  connection_ = nullptr;
  return err;
}

}  // namespace quarro::driver
