// Server-side cursors: the reply of a command that opens one (ExtractCursorDocument,
// NewCursorResponse), and BatchCursor, which iterates it one batch at a time with getMore and ends
// it with killCursors, every command through Operation::Execute on the server that opened it. A
// cursor opened on a load-balanced connection keeps that connection pinned for its whole life and
// sends its follow-up commands over it (loadBalancedCursorDeployment).
//
//   auto doc = ExtractCursorDocument(reply);   auto resp = NewCursorResponse(*doc, info);
//   auto cursor = NewBatchCursor(std::move(*resp), session, clock, opts);
//   while (cursor->Next(ctx)) use(cursor->Batch());
//   (void)cursor->Close(ctx);
//
// Thread-safety: a cursor is used by one task at a time.

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/reflect/any.h"
#include "quarro-driver/bsoncore/type.h"
#include "quarro-driver/driver/deployment.h"
#include "quarro-driver/driver/description/server.h"

namespace quarro::bson {
class ByteSink;
class Encoder;
}  // namespace quarro::bson
namespace quarro::event {
class CommandMonitor;
}
namespace quarro::session {
class Client;
class ClusterClock;
}  // namespace quarro::session

namespace quarro::driver {

class Crypt;
struct ServerAPIOptions;

// The reply's "cursor" document (a view into reply): ErrNoCursor when absent.
[[nodiscard]] base::Result<std::span<const uint8_t>> ExtractCursorDocument(
    std::span<const uint8_t> reply);

struct CursorResponse {
  std::shared_ptr<driver::Server> Server;
  std::shared_ptr<driver::ErrorProcessor> ErrorProcessor;  // pinned cursors only
  std::shared_ptr<qnet::Connection> Connection;            // pinned cursors only
  description::Server Desc;
  std::optional<std::vector<uint8_t>> FirstBatch;  // the array's bytes
  // Instead of FirstBatch, when the reply's own buffer was taken: the buffer, and the array's
  // bytes within it (valid as long as the buffer, which a move carries along).
  std::vector<uint8_t> FirstBatchBuffer;
  std::span<const uint8_t> FirstBatchWithin;
  std::string Database;
  std::string Collection;
  int64_t ID = 0;
  std::optional<std::vector<uint8_t>> postBatchResumeToken;
};

// Parses the cursor document; pins the connection when it is load balanced and the id is not 0.
// With take_reply_buffer, a first batch that lies in a large reply buffer (info.ReplyBuffer, at
// least ReplyBufferPool::kMinBytes of room) takes that buffer whole rather than a copy of the
// batch: the reply's bytes then belong to the response, and the caller's view of them stays valid
// as long as the response (or the cursor made from it) lives.
[[nodiscard]] base::Result<CursorResponse> NewCursorResponse(std::span<const uint8_t> cursor_doc,
                                                             const ResponseInfo& info,
                                                             bool take_reply_buffer = false);

// A raw BSON value: type 0 means none.
struct RawValue {
  bsoncore::Type type{};
  std::vector<uint8_t> data;
};

// Makes an encoder that writes to the sink (which outlives it); the cursor marshals its comment
// with one.
using MarshalValueEncoderFn =
    std::function<base::Result<std::unique_ptr<bson::Encoder>>(bson::ByteSink& w)>;

struct CursorOptions {
  int32_t BatchSize = 0;
  RawValue Comment;
  int32_t Limit = 0;
  std::shared_ptr<const event::CommandMonitor> CommandMonitor;
  std::shared_ptr<driver::Crypt> Crypt;
  std::shared_ptr<const driver::ServerAPIOptions> ServerAPI;
  std::optional<base::Duration> MaxAwaitTime;
  // Null: a binary document writer with the default registry.
  MarshalValueEncoderFn EncoderFn;
  uint32_t MaxAdaptiveRetries = 0;
  bool EnableOverloadRetargeting = false;

  void SetMaxAwaitTime(base::Duration d) { MaxAwaitTime = d; }
};

class BatchCursor {
 public:
  BatchCursor(CursorResponse resp, std::shared_ptr<session::Client> session,
              std::shared_ptr<session::ClusterClock> clock, const CursorOptions& opts);
  // Not copied: the batch is a view into the cursor's own buffer (which a move carries along).
  BatchCursor(const BatchCursor&) = delete;
  BatchCursor& operator=(const BatchCursor&) = delete;
  BatchCursor(BatchCursor&&) = default;
  BatchCursor& operator=(BatchCursor&&) = default;

  int64_t ID() const { return id_; }
  // The current batch: an encoded array (empty bytes before any).
  std::span<const uint8_t> Batch() const { return batch_; }
  // Hands the current batch's bytes over without copying them; Batch() is then an empty array.
  std::vector<uint8_t> TakeBatch();
  // The same without moving the bytes either: the buffer the batch lies in (a whole getMore reply
  // that was kept rather than copied) and the batch's place in it, valid as long as the buffer.
  // `documents` are the batch's values, split off when the batch arrived (views into the buffer),
  // when `split`; a batch that does not split leaves it false and the caller finds the fault.
  struct BatchBuffer {
    std::vector<uint8_t> buffer;
    std::span<const uint8_t> batch;
    std::vector<std::span<const uint8_t>> documents;
    bool split = false;
  };
  BatchBuffer TakeBatchBuffer();
  const base::Error& Err() const { return err_; }
  const std::shared_ptr<driver::Server>& Server() const { return server_; }
  const std::optional<std::vector<uint8_t>>& PostBatchResumeToken() const {
    return postBatchResumeToken_;
  }
  std::optional<base::Duration> MaxAwaitTime() const { return maxAwaitTime_; }
  // The documents the cursor has received, up to INT32_MAX (a long-lived cursor may receive more).
  int32_t NumReturned() const { return numReturned_; }
  void SetNumReturnedForTest(int32_t n) { numReturned_ = n; }
  // The documents in the current batch (0 when it does not split).
  int32_t BatchLength() const { return split_ ? static_cast<int32_t>(documents_.size()) : 0; }
  // The current batch's documents as split when it arrived (views into it), or null when it was
  // not split or does not split.
  const std::vector<std::span<const uint8_t>>* Documents() const {
    return split_ ? &documents_ : nullptr;
  }

  void SetBatchSize(int32_t n) { batchSize_ = n; }
  // Whether each getMore's batch is split into its documents on arrival (the default). A reader
  // that hands whole batches to another thread turns it off, so that the walk over the batch is
  // made there and not between one getMore and the next; its batches then come unsplit
  // (TakeBatchBuffer's `split` false) and are not counted in NumReturned.
  void SetSplitOnArrival(bool split) { splitOnArrival_ = split; }
  void SetMaxAwaitTime(base::Duration d) { maxAwaitTime_ = d; }
  // Any value (empty: no comment), marshalled anew for each getMore: a raw BSON value as it is,
  // anything else as the value of a one-element document.
  void SetComment(base::reflect::Any v) { comment_ = std::move(v); }

  // True when a non-empty batch is ready in Batch().
  bool Next(const base::Context& ctx);
  [[nodiscard]] base::Error KillCursor(const base::Context& ctx);
  [[nodiscard]] base::Error Close(const base::Context& ctx);

 private:
  void getMore(const base::Context& ctx);
  // The batch from now on: buf whole, or the part `within` of it (a view into buf's bytes).
  void setBatch(std::vector<uint8_t> buf);
  void setBatch(std::vector<uint8_t> buf, std::span<const uint8_t> within);
  // Splits the batch into documents_ and counts them in numReturned_: the one walk over a batch
  // that both the count and the reader who takes the batch need.
  void splitBatch();
  std::shared_ptr<driver::Deployment> deployment() const;
  base::Error unpinConnection();

  std::shared_ptr<session::Client> clientSession_;
  std::shared_ptr<session::ClusterClock> clock_;
  base::reflect::Any comment_;
  MarshalValueEncoderFn encoderFn_;
  std::string database_;
  std::string collection_;
  int64_t id_ = 0;
  base::Error err_;
  std::shared_ptr<driver::Server> server_;
  description::Server serverDescription_;
  std::shared_ptr<driver::ErrorProcessor> errorProcessor_;
  std::shared_ptr<qnet::Connection> connection_;
  int32_t batchSize_ = 0;
  std::vector<uint8_t> currentBatch_;  // the buffer batch_ lies in
  std::span<const uint8_t> batch_;
  // batch_'s documents, when split_ (views into currentBatch_, which a move carries along).
  std::vector<std::span<const uint8_t>> documents_;
  bool split_ = false;
  bool splitOnArrival_ = true;
  bool firstBatch_ = true;
  std::shared_ptr<const event::CommandMonitor> cmdMonitor_;
  std::optional<std::vector<uint8_t>> postBatchResumeToken_;
  std::shared_ptr<driver::Crypt> crypt_;
  std::shared_ptr<const driver::ServerAPIOptions> serverAPI_;
  std::optional<base::Duration> maxAwaitTime_;
  uint32_t maxAdaptiveRetries_ = 0;
  bool enableOverloadRetargeting_ = false;
  int32_t limit_ = 0;
  int32_t numReturned_ = 0;
};

std::unique_ptr<BatchCursor> NewBatchCursor(CursorResponse resp,
                                            std::shared_ptr<session::Client> session,
                                            std::shared_ptr<session::ClusterClock> clock,
                                            const CursorOptions& opts);

// The deployment of a pinned cursor's follow-up commands: itself the server, handing out the
// pinned connection on every checkout.
class loadBalancedCursorDeployment final
    : public Deployment,
      public driver::Server,
      public driver::ErrorProcessor,
      public std::enable_shared_from_this<loadBalancedCursorDeployment> {
 public:
  loadBalancedCursorDeployment(std::shared_ptr<driver::ErrorProcessor> ep,
                               std::shared_ptr<qnet::Connection> conn)
      : errorProcessor_(std::move(ep)), conn_(std::move(conn)) {}

  base::Duration GetServerSelectionTimeout() const override { return base::Duration(0); }
  description::TopologyKind Kind() const override {
    return description::TopologyKind::LoadBalanced;
  }
  base::Result<std::shared_ptr<driver::Server>> SelectServer(
      const base::Context&, const description::ServerSelector&) override {
    return std::shared_ptr<driver::Server>(shared_from_this());
  }
  base::Result<std::shared_ptr<qnet::Connection>> Connection(const base::Context&) override;
  const driver::RTTMonitor& RTTMonitor() const override { return ZeroRTT(); }
  ProcessErrorResult ProcessError(const base::Error& err, qnet::Describer* conn) override {
    return errorProcessor_->ProcessError(err, conn);
  }

 private:
  std::shared_ptr<driver::ErrorProcessor> errorProcessor_;
  std::shared_ptr<qnet::Connection> conn_;
};

}  // namespace quarro::driver
