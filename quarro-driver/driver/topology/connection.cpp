/*
 * Implements one network connection to a server: dialling, TLS, the handshake, choice of
 * compressor, and reading and writing whole wire messages. connect() moves the state from
 * initialized to connected before it dials, reads and writes are refused in any other state, and
 * close() or a failed connect moves it to disconnected. mu_ guards the stream, the description and
 * the cancel function, while atomics mirror the values that reads and writes need without the
 * lock. Cancelling a context closes the socket to unblock a call, but a read that times out at a
 * known position leaves the connection open with the number of bytes still due.
 */
#include "quarro-driver/driver/topology/connection.h"

#include <algorithm>
#include <cctype>

#include "base/deadline_on_demand.h"
#include "base/format.h"
#include "quarro-driver/driver/compression.h"
#include "quarro-driver/driver/errors.h"
#include "quarro-driver/driver/topology/topology_internal.h"
#include "quarro-driver/driver/wire_request.h"
#include "quarro-driver/internal/binaryutil/binaryutil.h"
#include "quarro-driver/quarro/options/client_options.h"
#include "quarro-driver/quarro/options/tls_files.h"

namespace quarro::topology {

namespace {

namespace wm = driver::wiremessage;

std::atomic<uint64_t> globalConnectionID{0};

}  // namespace

// Labels a failure to establish a connection as overload, retryable and network error, keeping the
// cause wrapped. connect() uses it for the dial, TLS and first handshake step; errors from
// FinishHandshake are passed on without these labels.
base::Error WrapConnectionError(base::Error connection_error) {
  // Name-resolution, certificate and TLS record failures are not overload: the address or the
  // server's set-up is wrong, so they stay bare.
  if (base::As<DNSError>(connection_error) != nullptr ||
      IsTLSCertificateOrRecordError(connection_error)) {
    return connection_error;
  }
  auto e = std::make_shared<driver::Error>();
  e->labels = {std::string(driver::ErrSystemOverloadedError),
               std::string(driver::ErrRetryableError), std::string(driver::NetworkError)};
  e->wrapped = std::move(connection_error);
  return base::Error(std::move(e));
}

base::Error TransformNetworkError(const base::Context& ctx, base::Error err, bool had_deadline) {
  if (!err) return nullptr;
  // Cancellation comes first because it closes the socket, and the error from the closed socket
  // would otherwise hide the real cause.
  if (base::Is(ctx.Err(), base::ErrCanceled)) return ctx.Err();
  if (!had_deadline) return err;
  if (internal_topology::IsSocketTimeout(err)) {
    // Just the deadline error is wrapped; the socket error goes in as text. Callers can therefore
    // test for ErrDeadlineExceeded but not for the original error.
    return base::Errorf("%w: %s: %s", base::ErrDeadlineExceeded,
                        "client timed out waiting for server response", err.Message());
  }
  return err;
}

// Like most options here, this maps the current setting to a new one, so several options for the
// same setting build on each other in the order given to New.
ConnectionOption WithDialer(std::function<std::shared_ptr<Dialer>(std::shared_ptr<Dialer>)> fn) {
  return [fn = std::move(fn)](connectionConfig& c) { c.dialer = fn(c.dialer); };
}
ConnectionOption WithHandshaker(
    std::function<std::shared_ptr<Handshaker>(std::shared_ptr<Handshaker>)> fn) {
  return [fn = std::move(fn)](connectionConfig& c) { c.handshaker = fn(c.handshaker); };
}
ConnectionOption WithIdleTimeout(std::function<base::Duration(base::Duration)> fn) {
  return [fn = std::move(fn)](connectionConfig& c) { c.idleTimeout = fn(c.idleTimeout); };
}
ConnectionOption WithCompressors(
    std::function<std::vector<std::string>(std::vector<std::string>)> fn) {
  return [fn = std::move(fn)](connectionConfig& c) { c.compressors = fn(c.compressors); };
}
ConnectionOption WithZlibLevel(std::function<std::optional<int>(std::optional<int>)> fn) {
  return [fn = std::move(fn)](connectionConfig& c) { c.zlibLevel = fn(c.zlibLevel); };
}
ConnectionOption WithZstdLevel(std::function<std::optional<int>(std::optional<int>)> fn) {
  return [fn = std::move(fn)](connectionConfig& c) { c.zstdLevel = fn(c.zstdLevel); };
}
ConnectionOption WithConnectionLoadBalanced(std::function<bool(bool)> fn) {
  return [fn = std::move(fn)](connectionConfig& c) { c.loadBalanced = fn(c.loadBalanced); };
}
ConnectionOption WithTLSConfig(std::function<std::shared_ptr<const options::TLSConfig>(
                                   std::shared_ptr<const options::TLSConfig>)>
                                   fn) {
  return [fn = std::move(fn)](connectionConfig& c) { c.tlsConfig = fn(c.tlsConfig); };
}
ConnectionOption WithHTTPClient(
    std::function<std::shared_ptr<options::HTTPClient>(std::shared_ptr<options::HTTPClient>)> fn) {
  return [fn = std::move(fn)](connectionConfig& c) { c.httpClient = fn(c.httpClient); };
}
ConnectionOption WithOCSPCache(
    std::function<std::shared_ptr<ocsp::Cache>(std::shared_ptr<ocsp::Cache>)> fn) {
  return [fn = std::move(fn)](connectionConfig& c) { c.ocspCache = fn(c.ocspCache); };
}
ConnectionOption WithDisableOCSPEndpointCheck(std::function<bool(bool)> fn) {
  return [fn = std::move(fn)](connectionConfig& c) {
    c.disableOCSPEndpointCheck = fn(c.disableOCSPEndpointCheck);
  };
}
ConnectionOption WithMonitor(std::function<std::shared_ptr<const event::CommandMonitor>(
                                 std::shared_ptr<const event::CommandMonitor>)>
                                 fn) {
  return [fn = std::move(fn)](connectionConfig& c) { c.cmdMonitor = fn(c.cmdMonitor); };
}

ConnectionOption withGenerationNumberFn(
    std::function<uint64_t(const std::optional<description::ObjectID>&)> fn) {
  // Stores the function itself instead of calling it, because the generation is asked for later
  // and may depend on the service id.
  return [fn = std::move(fn)](connectionConfig& c) { c.getGenerationFn = fn; };
}

std::shared_ptr<connection> connection::New(address::Address addr,
                                            std::vector<ConnectionOption> opts) {
  connectionConfig config;
  config.tlsConnectionSource = DefaultTLSConnectionSource();
  config.httpClient = options::DefaultHTTPClient();
  for (const ConnectionOption& opt : opts) {
    if (opt) opt(config);
  }
  // An option may have returned null, so the dialer and the HTTP client are filled in again after
  // the options have run.
  if (!config.dialer) config.dialer = DefaultDialer();
  if (!config.httpClient) config.httpClient = options::DefaultHTTPClient();
  auto conn = std::shared_ptr<connection>(new connection(std::move(addr), std::move(config)));
  // Behind a load balancer the generation waits for the service id the handshake reports.
  if (!conn->config_.loadBalanced) conn->setGenerationNumber(std::nullopt);
  return conn;
}

void connection::setGenerationNumber(const std::optional<description::ObjectID>& service_id) {
  // Without a generation function the stored number stays as it is.
  if (config_.getGenerationFn) generation.store(config_.getGenerationFn(service_id));
}

bool connection::hasGenerationNumber() const {
  if (!config_.loadBalanced) return true;
  base::MutexLock lock(mu_);
  // Behind a load balancer the answer turns true once the handshake has stored a description that
  // names a service id or is of the load balancer kind.
  return desc_.Kind == description::ServerKind::LoadBalancer || desc_.ServiceID.has_value();
}

void connection::closeConnectContext() {
  base::CancelFunc cancel;
  {
    base::MutexLock lock(mu_);
    // The function is copied under the lock and called outside it: cancelling can run a callback
    // that calls close(), and close() takes mu_ itself.
    cancel = cancelConnect_;
  }
  cancel();
}

// Returns once connect() has finished, whether it succeeded or not. It relies on connect() being
// run, since nothing else sets connectDone_.
void connection::wait() {
  base::MutexLock lock(mu_);
  connectDoneCv_.wait(lock, [&]() REQUIRES(mu_) { return connectDone_; });
}

void connection::clearAwaitRemainingBytes() { awaitRemainingBytes_.store(kNoBytesDue); }

void connection::bumpIdleStart(base::MonotonicTime now) {
  // With a zero or negative timeout no start time is recorded, so the connection does not expire
  // by idling.
  if (config_.idleTimeout <= base::Duration(0)) return;
  base::MutexLock lock(mu_);
  idleStart_ = now;
}

bool connection::idleTimeoutExpired(base::MonotonicTime now) const {
  if (config_.idleTimeout == base::Duration(0)) return false;
  base::MutexLock lock(mu_);
  // The comparison is strict: with a 60 second timeout, a connection idle for exactly 60 seconds
  // is still usable. One whose idle time was not recorded has not expired.
  return idleStart_ && base::MonotonicAdd(*idleStart_, config_.idleTimeout) < now;
}

connection::connection(address::Address addr, connectionConfig config)
    : id_(base::Sprintf("%s[-%d]", addr.String(), globalConnectionID.fetch_add(1) + 1)),
      addr_(std::move(addr)),
      config_(std::move(config)) {}

std::shared_ptr<NetConn> connection::stream() const {
  base::MutexLock lock(mu_);
  // Returns a shared pointer, so the socket outlives the call even if connect() replaces nc_ with
  // the TLS stream meanwhile.
  return nc_;
}

description::Server connection::desc() const {
  base::MutexLock lock(mu_);
  return desc_;
}
void connection::copyDesc(description::Server& out) const {
  base::MutexLock lock(mu_);
  out = desc_;
}
uint32_t connection::maxMessageSize() const { return maxMessageSize_.load(); }
std::optional<description::ObjectID> connection::serviceID() const {
  // The atomic flag spares the lock when there is no service id.
  if (!hasServiceID_.load()) return std::nullopt;
  base::MutexLock lock(mu_);
  return desc_.ServiceID;
}
base::Duration connection::helloRTT() const {
  base::MutexLock lock(mu_);
  return helloRTT_;
}
std::optional<int64_t> connection::serverConnectionID() const {
  base::MutexLock lock(mu_);
  return serverConnectionID_;
}
std::optional<int32_t> connection::awaitRemainingBytes() const {
  const int64_t due = awaitRemainingBytes_.load();
  // The wider stored type keeps the "nothing due" mark apart from real counts. Zero is a real
  // count: the read timed out before the first byte of a reply.
  if (due == kNoBytesDue) return std::nullopt;
  return static_cast<int32_t>(due);
}

base::Error connection::connect(const base::Context& parent) {
  int64_t expected = connInitialized;
  // The first caller does the work; a later one gets null at once, without waiting for the result.
  // wait() is there for that.
  if (!state_.compare_exchange_strong(expected, connConnected)) return nullptr;

  auto [ctx, cancel] = base::WithCancel(parent);
  {
    base::MutexLock lock(mu_);
    cancelConnect_ = cancel;
  }
  // A close() that came between the state change and the line above found nothing to cancel.
  if (state_.load() != connConnected) cancel();
  // The steps run in a lambda so that each early return still passes through the shared ending
  // below, which releases the context, closes the stream on failure and wakes waiters.
  base::Error result = [&, ctx = ctx]() -> base::Error {
    const std::string address = addr_.String();
    // An address ending in "sock", such as "/tmp/db.sock", is dialled as a Unix socket;
    // "db1:27017" uses TCP.
    const std::string_view network =
        address.size() >= 4 && address.ends_with("sock") ? "unix" : "tcp";
    auto dialed = config_.dialer->DialContext(ctx, network, address);
    if (!dialed) {
      return WrapConnectionError(NewConnectionError(
          "", dialed.error(), true, base::Sprintf("failed to connect to %s", address)));
    }
    std::shared_ptr<NetConn> socket(std::move(*dialed));
    {
      base::MutexLock lock(mu_);
      // Published before TLS starts, so that close() can already reach the socket. streamView_ is
      // a bare pointer to what nc_ owns, so the two must change together.
      nc_ = socket;
      streamView_.store(nc_.get());
    }
    if (config_.tlsConfig) {
      ocsp::VerifyOptions ocsp_options;
      ocsp_options.Cache = config_.ocspCache;
      ocsp_options.DisableEndpointChecking = config_.disableOCSPEndpointCheck;
      ocsp_options.HTTPClient = config_.httpClient;
      auto secured = configureTLS(ctx, *config_.tlsConnectionSource, socket, addr_,
                                  *config_.tlsConfig, ocsp_options);
      if (!secured) {
        return WrapConnectionError(NewConnectionError(
            "", secured.error(), true, base::Sprintf("failed to configure TLS for %s", address)));
      }
      base::MutexLock lock(mu_);
      // From here on reads and writes go through the TLS stream instead of the plain socket.
      nc_ = std::move(*secured);
      streamView_.store(nc_.get());
    }
    if (!config_.handshaker) return nullptr;

    const base::Time start = base::Time::Now();
    // The handshake talks through this same object, so the connection must be owned by a
    // shared_ptr when connect() runs.
    auto handle = qnet::NewConnection(std::shared_ptr<qnet::ReadWriteCloser>(
        std::make_shared<initConnection>(shared_from_this())));
    auto info = config_.handshaker->GetHandshakeInformation(ctx, addr_, *handle);
    if (!info) return WrapConnectionError(NewConnectionError("", info.error(), true, ""));
    {
      base::MutexLock lock(mu_);
      desc_ = info->Description;
      // The atomics are set together with the description they mirror; readWireMessage checks
      // later replies against this maximum size.
      maxMessageSize_.store(desc_.MaxMessageSize);
      hasServiceID_.store(desc_.ServiceID.has_value());
      serverConnectionID_ = info->ServerConnectionID;
      helloRTT_ = base::Time::Now().Sub(start);
    }
    if (config_.loadBalanced) {
      // The generation is looked up by service id, so a load balanced connection cannot go on
      // without one.
      if (!info->Description.ServiceID) {
        return NewConnectionError("", errLoadBalancedStateMismatch, true, "");
      }
      setGenerationNumber(info->Description.ServiceID);
    }
    if (base::Error err = config_.handshaker->FinishHandshake(ctx, *handle)) {
      return NewConnectionError("", err, true, "");
    }
    // The first configured name the server also lists, compared exactly.
    const auto& offered = *info->Description.Compression;
    for (const std::string& name : config_.compressors) {
      if (std::find(offered.begin(), offered.end(), name) == offered.end()) continue;
      // The configured order decides: with "zstd, zlib" configured and "zlib, zstd" offered, zstd
      // is used. Lower case matters just for picking the implementation, as the match with the
      // server's list was exact.
      std::string lower = name;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (lower == "zlib") {
        compressor_ = wm::CompressorID::CompressorZLib;
        zliblevel_ = config_.zlibLevel.value_or(wm::DefaultZlibLevel);
      } else if (lower == "zstd") {
        compressor_ = wm::CompressorID::CompressorZstd;
        zstdLevel_ = config_.zstdLevel.value_or(wm::DefaultZstdLevel);
      } else if (lower == "snappy") {
        compressor_ = wm::CompressorID::CompressorSnappy;
      }
      // Stops at the first match even if it is none of the three known names; no compressor is set
      // then.
      break;
    }
    return nullptr;
  }();

  cancel();
  if (result) {
    // The state changes before the stream is closed, so new reads and writes are refused instead
    // of failing on a closed socket.
    state_.store(connDisconnected);
    if (auto nc = stream()) (void)nc->Close();
  }
  {
    base::MutexLock lock(mu_);
    // Drops the finished context's cancel function and marks the end under the same lock that
    // wait() checks.
    cancelConnect_ = base::CancelFunc();
    connectDone_ = true;
  }
  connectDoneCv_.notify_all();
  return result;
}

base::Error connection::close() {
  int64_t expected = connConnected;
  // Of several concurrent calls to close(), one wins the exchange and closes the stream; the
  // others return null. Before connect() has run, the state stays as it is.
  const bool closing = state_.compare_exchange_strong(expected, connDisconnected);
  base::CancelFunc cancel;
  {
    base::MutexLock lock(mu_);
    cancel = cancelConnect_;
  }
  // Stops a connect in progress first, so that its dial or TLS handshake reports the
  // cancellation rather than the stream closed under it.
  cancel();
  base::Error err;
  if (closing) {
    if (auto nc = stream()) err = nc->Close();
  }
  return err;
}

namespace {

// Watches ctx while a socket call runs: a cancellation (not a deadline) closes the connection,
// which fails the blocked call. The socket's own deadline bounds the call, so the watch takes the
// token that arms no deadline timer. The stop_callback's destructor waits for a callback running
// on another thread, so the watch has let go of the connection when the call returns.
class CancellationWatch {
 public:
  CancellationWatch(const base::Context& ctx, connection* conn)
      : ctx_(ctx), conn_(conn), callback_(base::CancellationToken(ctx), Abort{this}) {}
  bool aborted() const { return aborted_.load(); }

 private:
  struct Abort {
    CancellationWatch* watch;
    void operator()() const {
      if (!base::Is(watch->ctx_.Err(), base::ErrCanceled)) return;
      // Set before the socket is closed, so the flag is already up when the blocked call returns.
      watch->aborted_.store(true);
      (void)watch->conn_->close();
    }
  };
  const base::Context& ctx_;
  connection* conn_;
  std::atomic<bool> aborted_{false};
  std::stop_callback<Abort> callback_;  // last: registered once the fields above are set
};

}  // namespace

bool connection::gathersWrites() const {
  std::shared_ptr<NetConn> nc = stream();
  return nc != nullptr && nc->GathersWrites();
}

template <class WriteFn>
base::Error connection::writeWith(const base::Context& ctx, WriteFn&& write) {
  if (state_.load() != connConnected) {
    return NewConnectionError(id_, nullptr, false, "connection is closed");
  }
  NetConn* const nc = streamView_.load();
  const std::optional<base::Time> deadline = SocketDeadline(ctx);
  // Set on each call, so a context without a deadline does not inherit the one left by an earlier
  // write.
  if (base::Error err = nc->SetWriteDeadline(deadline)) {
    return NewConnectionError(id_, err, false, "failed to set write deadline");
  }
  base::Error err;
  {
    CancellationWatch watch(ctx, this);
    err = write(*nc);
    // The write may have finished just as the cancellation closed the connection. The call then
    // still fails, so the caller does not go on using a closed connection.
    if (watch.aborted() && !err) err = ctx.Err();
  }
  // Part of the message may already be sent, and the server could not tell where the next one
  // begins, so a failed write ends the connection.
  if (!err) return nullptr;
  (void)close();
  return NewConnectionError(id_, TransformNetworkError(ctx, err, deadline.has_value()), false,
                            "unable to write wire message to network");
}

base::Error connection::writeWireMessage(const base::Context& ctx,
                                         std::span<const uint8_t> message) {
  return writeWith(ctx, [message](NetConn& nc) { return nc.Write(message); });
}

base::Error connection::writeWireMessageParts(const base::Context& ctx,
                                              std::span<const std::span<const uint8_t>> parts) {
  return writeWith(ctx, [parts](NetConn& nc) { return nc.WriteParts(parts); });
}

// Returns one whole message, its length field included. Bytes read past its end stay in readBuf_
// for the next call. The buffer positions have no lock, so reads must not overlap.
base::Result<std::vector<uint8_t>> connection::readWireMessage(const base::Context& ctx) {
  if (state_.load() != connConnected) {
    return base::Unexpected(NewConnectionError(id_, nullptr, false, "connection is closed"));
  }
  NetConn* const nc = streamView_.load();
  const std::optional<base::Time> deadline = SocketDeadline(ctx);
  if (base::Error err = nc->SetReadDeadline(deadline)) {
    return base::Unexpected(NewConnectionError(id_, err, false, "failed to set read deadline"));
  }
  base::Error err;
  std::string step;
  // Set just when a socket timeout leaves a known number of bytes outstanding. It decides below
  // whether the connection stays open.
  std::optional<int32_t> remaining;
  std::vector<uint8_t> message;
  {
    CancellationWatch watch(ctx, this);
    if (!readBuf_) readBuf_ = std::make_unique<uint8_t[]>(kReadBufferSize);
    // The header, from what is buffered topped up by reads of as much as the stream has.
    if (readBegin_ == readEnd_) readBegin_ = readEnd_ = 0;
    // Moves a split header to the front to make room for the rest. With 2 bytes left at the very
    // end of the buffer, the read below would otherwise have no space to fill.
    if (readEnd_ - readBegin_ < 4 && readBegin_ > 0) {
      std::copy(readBuf_.get() + readBegin_, readBuf_.get() + readEnd_, readBuf_.get());
      readEnd_ -= readBegin_;
      readBegin_ = 0;
    }
    while (readEnd_ - readBegin_ < 4) {
      auto n = nc->Read(std::span(readBuf_.get() + readEnd_, kReadBufferSize - readEnd_));
      if (!n) {
        err = n.error();
        step = "incomplete read of message header";
        // A timeout before any byte means a whole reply is still due, recorded as 0. After 1 to 3
        // header bytes the length is unknown, so the connection is closed instead.
        if (readEnd_ == readBegin_ && internal_topology::IsSocketTimeout(err)) remaining = 0;
        break;
      }
      readEnd_ += *n;
    }
    if (!err) {
      const int32_t length = binaryutil::ReadI32({readBuf_.get() + readBegin_, 4}).value;
      // The length counts its own four bytes, so a smaller value cannot be valid.
      if (length < 4) {
        err = base::Errorf("malformed message length: %d", length);
        step = err.Message();
      } else if (MessageTooLarge(length, maxMessageSize())) {
        err = errResponseTooLarge;
        step = err.Message();
      } else {
        // Every byte is overwritten, by the buffer and then the reads (a short read discards
        // the message). The declared length is the server's word: at most the default maximum
        // is taken up front, and a longer message (a server may advertise a larger maximum)
        // doubles its buffer as its bytes arrive, so four bytes of header never commit more
        // than that.
        const size_t want = static_cast<size_t>(length);
        message = driver::ReplyBuffers().Get(std::min(want, kUpFrontReplyBytes));
        // Takes no more than this message. With a length of 100 and 160 bytes buffered, 100 are
        // copied and 60 stay for the next read; with 40 buffered, the remaining 60 come from the
        // stream.
        const size_t have = std::min(message.size(), readEnd_ - readBegin_);
        std::copy(readBuf_.get() + readBegin_, readBuf_.get() + readBegin_ + have, message.begin());
        readBegin_ += have;
        size_t got = have;
        while (got < want) {
          // For a message five times the up-front size, the buffer grows to 2, 4 and then 5 times
          // that size, as the last step is capped at the declared length.
          if (got == message.size()) message.resize(std::min(want, 2 * message.size()));
          auto [body_got, body_err] =
              internal_topology::ReadFull(*nc, std::span(message).subspan(got));
          got += body_got;
          if (body_err) {
            err = body_err;
            step = "incomplete read of full message";
            // got includes the header and whatever arrived before the error: with a length of 100
            // and 40 received, 60 are due.
            const int64_t due = int64_t{length} - static_cast<int64_t>(got);
            if (due > 0 && internal_topology::IsSocketTimeout(body_err))
              remaining = static_cast<int32_t>(due);
            break;
          }
        }
      }
    }
    // What was buffered belonged to the message that failed.
    if (err) readBegin_ = readEnd_ = 0;
    // The message is complete, but the cancellation has already closed the connection, so the
    // cancellation is reported and the message dropped.
    if (watch.aborted() && !err) {
      err = ctx.Err();
      step = "unable to read server response";
    }
  }
  if (!err) return message;
  if (remaining) {
    // The connection stays open, and the stored count tells how much of the late reply must be
    // read off before the stream is back at a message boundary. Other errors lose that position,
    // so they close it.
    awaitRemainingBytes_.store(*remaining);
  } else {
    (void)close();
  }
  return base::Unexpected(
      NewConnectionError(id_, TransformNetworkError(ctx, err, deadline.has_value()), false, step));
}

// Uses the compressor and levels that connect() settled with the server, so it belongs after a
// finished connect.
base::Error connection::CompressWireMessage(std::span<const uint8_t> src,
                                            std::vector<uint8_t>& dst) const {
  driver::CompressionOpts opts;
  opts.Compressor = compressor_;
  opts.ZlibLevel = zliblevel_;
  opts.ZstdLevel = zstdLevel_;
  return driver::AppendCompressedMessage(src, dst, opts);
}

}  // namespace quarro::topology
