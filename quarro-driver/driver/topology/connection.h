// One network connection to one database server: dialing (TCP, or a Unix socket for an address
// ending in "sock"), TLS when configured (tls.h), the handshake through a Handshaker, the choice of
// wire compressor, and the framed writes and reads of wire messages under each operation's deadline
// and cancellation. The error kinds of this layer, ConnectionError and ServerSelectionError, are in
// errors.h.
//
//   auto conn = connection::New(addr, {WithHandshaker(...), WithCompressors(...)});
//   if (base::Error err = conn->connect(ctx)) ...;
//   err = conn->writeWireMessage(ctx, message);  auto reply = conn->readWireMessage(ctx);
//
// Deadlines become poll() deadlines on the socket; only cancelling the context closes a blocked
// call (a std::stop_callback on the context shuts the socket down). The callback has finished
// before the call returns, so a later cancellation never touches a connection given back.
//
// Thread-safety: one operation reads and writes at a time; connect and close may race with each
// other and with reads and writes (each takes effect once).

#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "quarro-driver/driver/description/server.h"
#include "quarro-driver/driver/description/topology.h"
#include "quarro-driver/driver/handshake/handshake.h"
#include "quarro-driver/driver/qnet/connection.h"
#include "quarro-driver/driver/topology/errors.h"
#include "quarro-driver/driver/topology/net.h"
#include "quarro-driver/driver/topology/tls.h"
#include "quarro-driver/driver/wiremessage/wiremessage.h"
#include "quarro-driver/quarro/address/address.h"

namespace quarro::options {
class HTTPClient;
}  // namespace quarro::options

namespace quarro::event {
class CommandMonitor;
}

namespace quarro::topology {

inline constexpr int32_t defaultMaxMessageSize = 48000000;
inline const base::Error& errResponseTooLarge =
    base::Sentinel(base::New("length of read message too large"));

// Whether a message whose header declares `length` (at least 4) is longer than a server allows:
// `max_message_size` is the description's (unsigned) maximum, defaultMaxMessageSize when 0.
inline bool MessageTooLarge(int32_t length, uint32_t max_message_size) {
  const uint32_t limit = max_message_size == 0 ? defaultMaxMessageSize : max_message_size;
  return static_cast<uint32_t>(length) > limit;
}
// The most of a reply's declared length a connection takes before the reply's bytes arrive; the
// buffer of a longer one grows as they come.
inline constexpr size_t kUpFrontReplyBytes = defaultMaxMessageSize;
inline const base::Error& errLoadBalancedStateMismatch = base::Sentinel(base::New(
    "driver attempted to initialize in load balancing mode, but the server does not support "
    "this mode"));

// A ConnectionError whose cause is not a DNS failure, a refused certificate or a peer that does
// not speak TLS comes back as a command error with the labels "SystemOverloadedError",
// "RetryableError", "NetworkError" wrapping it; otherwise unchanged.
base::Error WrapConnectionError(base::Error connection_error);

// The error a failed socket call reports: the context's error when it was cancelled; a socket
// timeout under a context deadline as "context deadline exceeded: client timed out waiting for
// server response: <err>", wrapping the deadline error; anything else unchanged.
base::Error TransformNetworkError(const base::Context& ctx, base::Error err, bool had_deadline);

using driver::HandshakeInformation;
using driver::Handshaker;

struct connectionConfig {
  std::shared_ptr<Dialer> dialer;
  std::shared_ptr<Handshaker> handshaker;
  base::Duration idleTimeout{0};
  std::vector<std::string> compressors;
  std::optional<int> zlibLevel;
  std::optional<int> zstdLevel;
  // TLS: absent means none. The settings are shared, and copied per connection.
  std::shared_ptr<const options::TLSConfig> tlsConfig;
  std::shared_ptr<options::HTTPClient> httpClient;  // for OCSP responders; never null
  std::shared_ptr<ocsp::Cache> ocspCache;
  bool disableOCSPEndpointCheck = false;
  std::shared_ptr<topology::tlsConnectionSource> tlsConnectionSource;  // never null
  bool loadBalanced = false;
  // The command monitor of the client's operations; carried for the operations, not used here.
  std::shared_ptr<const event::CommandMonitor> cmdMonitor;
  // Set by the pool: the generation to stamp a connection with for a service id (absent: none).
  std::function<uint64_t(const std::optional<description::ObjectID>&)> getGenerationFn;
};

// Applied in order to a fresh configuration; each sees what earlier ones set.
using ConnectionOption = std::function<void(connectionConfig&)>;
ConnectionOption WithDialer(std::function<std::shared_ptr<Dialer>(std::shared_ptr<Dialer>)> fn);
ConnectionOption WithHandshaker(
    std::function<std::shared_ptr<Handshaker>(std::shared_ptr<Handshaker>)> fn);
ConnectionOption WithIdleTimeout(std::function<base::Duration(base::Duration)> fn);
ConnectionOption WithCompressors(
    std::function<std::vector<std::string>(std::vector<std::string>)> fn);
ConnectionOption WithZlibLevel(std::function<std::optional<int>(std::optional<int>)> fn);
ConnectionOption WithZstdLevel(std::function<std::optional<int>(std::optional<int>)> fn);
ConnectionOption WithConnectionLoadBalanced(std::function<bool(bool)> fn);
ConnectionOption WithTLSConfig(std::function<std::shared_ptr<const options::TLSConfig>(
                                   std::shared_ptr<const options::TLSConfig>)>
                                   fn);
ConnectionOption WithHTTPClient(
    std::function<std::shared_ptr<options::HTTPClient>(std::shared_ptr<options::HTTPClient>)> fn);
ConnectionOption WithOCSPCache(
    std::function<std::shared_ptr<ocsp::Cache>(std::shared_ptr<ocsp::Cache>)> fn);
ConnectionOption WithDisableOCSPEndpointCheck(std::function<bool(bool)> fn);
ConnectionOption WithMonitor(std::function<std::shared_ptr<const event::CommandMonitor>(
                                 std::shared_ptr<const event::CommandMonitor>)>
                                 fn);
ConnectionOption withGenerationNumberFn(
    std::function<uint64_t(const std::optional<description::ObjectID>&)> fn);

class pool;

class connection : public std::enable_shared_from_this<connection> {
 public:
  enum State : int64_t { connDisconnected = 0, connConnected = 1, connInitialized = 2 };

  static std::shared_ptr<connection> New(address::Address addr, std::vector<ConnectionOption> opts);
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  // Dials and handshakes once; a second call returns success at once.
  [[nodiscard]] base::Error connect(const base::Context& ctx);
  [[nodiscard]] base::Error writeWireMessage(const base::Context& ctx,
                                             std::span<const uint8_t> message);
  // As writeWireMessage, for a message given as parts back to back.
  [[nodiscard]] base::Error writeWireMessageParts(const base::Context& ctx,
                                                  std::span<const std::span<const uint8_t>> parts);
  // Whether the stream takes a message in parts in one system call (a plain socket; not TLS).
  bool gathersWrites() const;
  // One whole message, its length checked against the description's maximum message size.
  [[nodiscard]] base::Result<std::vector<uint8_t>> readWireMessage(const base::Context& ctx);
  // Appends src to dst, as OP_COMPRESSED when a compressor was agreed.
  [[nodiscard]] base::Error CompressWireMessage(std::span<const uint8_t> src,
                                                std::vector<uint8_t>& dst) const;
  [[nodiscard]] base::Error close();

  bool alive() const { return state_.load() != connDisconnected; }
  State state() const { return static_cast<State>(state_.load()); }
  const std::string& id() const { return id_; }
  const address::Address& addr() const { return addr_; }
  description::Server desc() const;
  void copyDesc(description::Server& out) const;
  // The description's maximum message size, without copying the description.
  uint32_t maxMessageSize() const;
  // The description's service id, without copying the description.
  std::optional<description::ObjectID> serviceID() const;
  base::Duration helloRTT() const;
  std::optional<int64_t> serverConnectionID() const;
  driver::wiremessage::CompressorID compressor() const { return compressor_; }
  int zliblevel() const { return zliblevel_; }
  int zstdLevel() const { return zstdLevel_; }
  // Set after a read timed out part-way through (or before) a reply: the bytes still due.
  std::optional<int32_t> awaitRemainingBytes() const;

  bool canStream = false;
  bool currentlyStreaming = false;
  // Set by the server monitor when a check on this connection was cancelled: the next check
  // opens a replacement, and a failure of that replacement is not stored.
  std::atomic<bool> prevCanceled{false};

  // Pool membership, set by the pool's creator before the connection is shared.
  topology::pool* pool = nullptr;
  int64_t driverConnectionID = 0;
  std::atomic<uint64_t> generation{0};
  // The token generation that authenticated the connection, written by the handshake.
  std::atomic<uint64_t> oidcTokenGenID{0};

  bool closed() const { return state_.load() == connDisconnected; }
  // Stops a connect in progress (its dial or handshake fails with the cancellation).
  void closeConnectContext();
  // Blocks until a connect that began has returned.
  void wait();
  // True when the configuration is not load balanced, or the description says load balanced.
  bool hasGenerationNumber() const;
  // The command monitor the configuration carries (null: none).
  const std::shared_ptr<const event::CommandMonitor>& commandMonitorForTest() const {
    return config_.cmdMonitor;
  }
  // The socket (or TLS stream) once dialed, for draining replies; null before.
  std::shared_ptr<NetConn> netConn() const { return stream(); }
  void clearAwaitRemainingBytes();
  // Idle expiry, on the clock of the pool that keeps the connection.
  base::Duration idleTimeout() const { return config_.idleTimeout; }
  void bumpIdleStart(base::MonotonicTime now);
  bool idleTimeoutExpired(base::MonotonicTime now) const;

 private:
  connection(address::Address addr, connectionConfig config);

  std::atomic<int64_t> state_{connInitialized};
  const std::string id_;
  const address::Address addr_;
  const connectionConfig config_;

  // Written by connect before the state lets operations in; read afterwards.
  driver::wiremessage::CompressorID compressor_ = driver::wiremessage::CompressorID::CompressorNoOp;
  int zliblevel_ = driver::wiremessage::DefaultZlibLevel;
  int zstdLevel_ = driver::wiremessage::DefaultZstdLevel;

  mutable base::Mutex mu_;
  std::shared_ptr<NetConn> nc_ GUARDED_BY(mu_);  // null until dialed
  description::Server desc_ GUARDED_BY(mu_);
  base::Duration helloRTT_ GUARDED_BY(mu_){0};
  std::optional<int64_t> serverConnectionID_ GUARDED_BY(mu_);
  base::CancelFunc cancelConnect_ GUARDED_BY(mu_);  // stops a connect in progress
  std::optional<base::MonotonicTime> idleStart_ GUARDED_BY(mu_);
  bool connectDone_ GUARDED_BY(mu_) = false;
  std::condition_variable_any connectDoneCv_;

  // What every command reads, kept beside the fields above (stored under mu_ with them) so that
  // reading takes no lock: the stream nc_ holds (nc_ owns it until the connection goes), the
  // description's maximum message size, and whether it names a service id.
  std::atomic<NetConn*> streamView_{nullptr};
  std::atomic<uint32_t> maxMessageSize_{0};
  std::atomic<bool> hasServiceID_{false};
  // The bytes still due of a reply whose read timed out; kNoBytesDue when none.
  static constexpr int64_t kNoBytesDue = -1;
  std::atomic<int64_t> awaitRemainingBytes_{kNoBytesDue};

  // What the stream gave past the last message returned: readBuf_[readBegin_, readEnd_). Touched
  // only by readWireMessage (one reader at a time), which reads up to kReadBufferSize bytes per
  // call so that a small reply takes one read; emptied when a read fails, so that a drain of the
  // bytes still due reads them from the stream itself.
  static constexpr size_t kReadBufferSize = 16 * 1024;
  std::unique_ptr<uint8_t[]> readBuf_;
  size_t readBegin_ = 0;
  size_t readEnd_ = 0;

  void setGenerationNumber(const std::optional<description::ObjectID>& service_id);

  std::shared_ptr<NetConn> stream() const;
  template <class WriteFn>
  base::Error writeWith(const base::Context& ctx, WriteFn&& write);
};

// The handshake's view of a connection: reads and writes it before operations may, and
// describes it. Handshakers receive it inside an operation-side handle; so does the monitor's
// heartbeat, which streams through it.
class initConnection final : public qnet::ReadWriteCloser,
                             public qnet::Describer,
                             public qnet::Streamer {
 public:
  explicit initConnection(std::shared_ptr<connection> conn) : conn_(std::move(conn)) {}

  base::Result<std::vector<uint8_t>> Read(const base::Context& ctx) override {
    return conn_->readWireMessage(ctx);
  }
  base::Error Write(const base::Context& ctx, std::span<const uint8_t> message) override {
    return conn_->writeWireMessage(ctx, message);
  }
  base::Error Close() override { return nullptr; }  // the connection outlives its handshake

  std::string Address() const override { return conn_->addr().String(); }
  description::Server Description() const override { return conn_->desc(); }
  int64_t DriverConnectionID() const override { return conn_->driverConnectionID; }
  std::string ID() const override { return conn_->id(); }
  uint64_t OIDCTokenGenID() const override { return conn_->oidcTokenGenID.load(); }
  std::optional<int64_t> ServerConnectionID() const override { return conn_->serverConnectionID(); }
  void SetOIDCTokenGenID(uint64_t id) override { conn_->oidcTokenGenID.store(id); }
  bool Stale() const override { return false; }

  bool CurrentlyStreaming() const override { return conn_->currentlyStreaming; }
  void SetStreaming(bool streaming) override { conn_->currentlyStreaming = streaming; }
  bool SupportsStreaming() const override { return conn_->canStream; }

 private:
  std::shared_ptr<connection> conn_;
};

}  // namespace quarro::topology
