// The checked-out handle of a pooled connection.

#include "base/format.h"
#include "quarro-driver/driver/topology/pool.h"

namespace quarro::topology {

// Copies what the lock-free queries need, then sets open_ last with release order, so a thread
// that sees it true also sees compresses_ and canStream_. A null connection gives a handle that
// behaves as closed.
Connection::Connection(std::shared_ptr<connection> conn, std::function<void()> cleanup_server)
    : connection_(std::move(conn)), cleanupServerFn_(std::move(cleanup_server)) {
  if (!connection_) return;
  if (connection_->pool != nullptr) pool_ = connection_->pool->shared_from_this();
  compresses_ = connection_->compressor() != driver::wiremessage::CompressorID::CompressorNoOp;
  canStream_ = connection_->canStream;
  open_.store(true, std::memory_order_release);
}

base::Result<std::vector<uint8_t>> Connection::Read(const base::Context& ctx) {
  // The shared lock is held for the whole network read, so connection_ cannot be dropped under it
  // and Close() or Expire() waits for the read to end. A Read and a Write can still run side by
  // side.
  base::ReaderLock lock(mu_);
  if (!connection_) return base::Unexpected(ErrConnectionClosed);
  return connection_->readWireMessage(ctx);
}

base::Error Connection::Write(const base::Context& ctx, std::span<const uint8_t> message) {
  base::ReaderLock lock(mu_);
  if (!connection_) return ErrConnectionClosed;
  return connection_->writeWireMessage(ctx, message);
}

bool Connection::GathersWrites() const {
  base::ReaderLock lock(mu_);
  return connection_ && connection_->gathersWrites();
}

base::Error Connection::WriteParts(const base::Context& ctx,
                                   std::span<const std::span<const uint8_t>> parts) {
  base::ReaderLock lock(mu_);
  if (!connection_) return ErrConnectionClosed;
  return connection_->writeWireMessageParts(ctx, parts);
}

base::Error Connection::CompressWireMessage(std::span<const uint8_t> src,
                                            std::vector<uint8_t>& dst) {
  base::ReaderLock lock(mu_);
  if (!connection_) return ErrConnectionClosed;
  return connection_->CompressWireMessage(src, dst);
}

bool Connection::Compresses() const {
  // A closed connection answers as one that compresses, so CompressWireMessage reports it.
  return !open_.load(std::memory_order_acquire) || compresses_;
}

// Needs the writer lock and a non-null connection_. The callbacks run after the check-in, even if
// it failed, and are cleared so that each runs once. Dropping connection_ is what makes later
// calls report a closed connection.
base::Error Connection::cleanupReferences() {
  base::Error err;
  if (connection_->pool != nullptr) err = connection_->pool->checkIn(connection_);
  if (cleanupPoolFn_) {
    cleanupPoolFn_();
    cleanupPoolFn_ = nullptr;
  }
  if (cleanupServerFn_) {
    cleanupServerFn_();
    cleanupServerFn_ = nullptr;
  }
  connection_ = nullptr;
  open_.store(false, std::memory_order_release);
  return err;
}

base::Error Connection::Close() {
  base::WriterLock lock(mu_);
  // While pinned this does nothing and still returns null, so whoever releases the last pin has to
  // call Close() again to return the connection.
  if (!connection_ || refCount_ > 0) return nullptr;
  return cleanupReferences();
}

// Ignores pins, unlike Close(). The socket is closed before the check-in, so the pool gets back a
// connection that is already disconnected.
base::Error Connection::Expire() {
  base::WriterLock lock(mu_);
  if (!connection_) return nullptr;
  (void)connection_->close();
  return cleanupReferences();
}

bool Connection::Alive() const {
  base::ReaderLock lock(mu_);
  return connection_ != nullptr;
}

std::string Connection::Address() const {
  base::ReaderLock lock(mu_);
  return connection_ ? connection_->addr().String() : "0.0.0.0";
}

std::string Connection::LocalAddress() const {
  base::ReaderLock lock(mu_);
  if (!connection_) return "0.0.0.0";
  auto nc = connection_->netConn();
  // An open handle may still have no socket, hence the second fallback.
  return nc ? nc->LocalAddr() : "0.0.0.0";
}

description::Server Connection::Description() const {
  base::ReaderLock lock(mu_);
  return connection_ ? connection_->desc() : description::Server{};
}

void Connection::CopyDescription(description::Server& out) const {
  base::ReaderLock lock(mu_);
  if (connection_) {
    connection_->copyDesc(out);
  } else {
    out = description::Server{};
  }
}

int64_t Connection::DriverConnectionID() const {
  base::ReaderLock lock(mu_);
  return connection_ ? connection_->driverConnectionID : 0;
}

std::string Connection::ID() const {
  base::ReaderLock lock(mu_);
  return connection_ ? connection_->id() : "<closed>";
}

std::optional<int64_t> Connection::ServerConnectionID() const {
  base::ReaderLock lock(mu_);
  return connection_ ? connection_->serverConnectionID() : std::nullopt;
}

bool Connection::Stale() const {
  base::ReaderLock lock(mu_);
  // Without a pool there is no generation to compare with, so the connection counts as stale.
  if (!connection_ || connection_->pool == nullptr) return true;
  return connection_->pool->stale(connection_.get());
}

bool Connection::CurrentlyStreaming() const {
  base::ReaderLock lock(mu_);
  return connection_ && connection_->currentlyStreaming;
}

void Connection::SetStreaming(bool streaming) {
  base::ReaderLock lock(mu_);
  if (connection_) connection_->currentlyStreaming = streaming;
}

bool Connection::SupportsStreaming() const {
  return open_.load(std::memory_order_acquire) && canStream_;
}

// Pins nest, and the first one decides the kind. If a transaction pins and then a cursor does,
// refCount_ is 2 but just the transaction count of the pool rises. That count goes down again in
// cleanupReferences, not when the pin is released.
base::Error Connection::pin(const char* reason, bool cursor) {
  base::WriterLock lock(mu_);
  if (!connection_) {
    return base::Errorf(
        "attempted to pin a connection for a %s, but the connection has already been returned to "
        "the pool",
        reason);
  }
  topology::pool* p = connection_->pool;
  if (p == nullptr) {
    return base::Errorf(
        "attempted to pin a connection for a %s, but the connection is not associated with a pool",
        reason);
  }
  if (refCount_ == 0) {
    if (cursor) {
      p->pinConnectionToCursor();
      cleanupPoolFn_ = [p] { p->unpinConnectionFromCursor(); };
    } else {
      p->pinConnectionToTransaction();
      cleanupPoolFn_ = [p] { p->unpinConnectionFromTransaction(); };
    }
  }
  ++refCount_;
  return nullptr;
}

// Lowers the count and nothing more; the connection stays checked out until Close(). After
// Expire() has dropped a pinned connection, late unpins get null instead of an error.
base::Error Connection::unpin(const char* reason) {
  base::WriterLock lock(mu_);
  if (!connection_) return nullptr;
  if (refCount_ == 0) {
    return base::Errorf(
        "attempted to unpin a connection from a %s, but the connection is not pinned by any "
        "resources",
        reason);
  }
  --refCount_;
  return nullptr;
}

}  // namespace quarro::topology
