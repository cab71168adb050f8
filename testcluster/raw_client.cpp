/*
 * Opens a stream socket, wraps it in a Transport and exchanges length-prefixed messages over it.
 * Each connect function yields a client that owns both the descriptor and the transport; the TLS
 * one starts as a plain TCP client and has its transport swapped. A command passes through
 * CommandBytes to Write, and its reply comes back through Read and ReadInto, where the framing is
 * done. Replies are not matched to request ids, so each reply must be read before the next command
 * is sent.
 */
#include "testcluster/raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "testcluster/wire/compression.h"
#include "testcluster/wire/wire.h"

namespace testcluster {

RawClient::RawClient(int fd, std::unique_ptr<Transport> transport)
    : fd_(fd), transport_(std::move(transport)) {}

// The source is left without a transport, so afterwards it may only be destroyed.
RawClient::RawClient(RawClient&& other) noexcept
    : fd_(other.fd_),
      transport_(std::move(other.transport_)),
      stapled_ocsp_(std::move(other.stapled_ocsp_)),
      next_id_(other.next_id_) {
  // Keeps the source's destructor from closing the descriptor this client now owns.
  other.fd_ = -1;
}

base::Result<RawClient> RawClient::Connect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Unexpected(base::New(fmt::format("socket: {}", std::strerror(errno))));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    // The message is built before close, which may overwrite errno.
    base::Error err = base::New(fmt::format("connect: {}", std::strerror(errno)));
    close(fd);
    return base::Unexpected(err);
  }
  int one = 1;
  // Without this, Nagle's algorithm could hold back a small message until earlier data is
  // acknowledged.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return RawClient(fd, std::make_unique<SocketTransport>(fd));
}

base::Result<RawClient> RawClient::ConnectUnix(const std::string& path) {
  sockaddr_un addr{};
  // The bound leaves room for the terminating NUL copied below: where sun_path has 108 bytes, the
  // longest path accepted is 107.
  if (path.size() >= sizeof(addr.sun_path)) {
    return base::Unexpected(base::New(fmt::format("socket path too long: {}", path)));
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Unexpected(base::New(fmt::format("socket: {}", std::strerror(errno))));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    base::Error err = base::New(fmt::format("connect {}: {}", path, std::strerror(errno)));
    close(fd);
    return base::Unexpected(err);
  }
  return RawClient(fd, std::make_unique<SocketTransport>(fd));
}

base::Result<RawClient> RawClient::ConnectTls(uint16_t port, const TlsClientOptions& options) {
  base::Result<RawClient> plain = Connect(port);
  if (!plain) return plain;
  base::Result<TlsClientSession> session = TlsConnect(plain->fd_, options);
  // Returning here destroys plain, which closes the socket.
  if (!session) return base::Unexpected(session.error());
  // Only the transport changes; fd_ stays, as ReadInto polls it and the destructor closes it.
  plain->transport_ = std::move(session->transport);
  plain->stapled_ocsp_ = std::move(session->stapled_ocsp);
  return plain;
}

RawClient::~RawClient() {
  transport_.reset();  // a TLS session says goodbye before the socket closes
  if (fd_ >= 0) close(fd_);
}

base::Error RawClient::Write(std::span<const uint8_t> message) {
  if (!transport_->WriteAll(message)) {
    return base::New(fmt::format("send: {}", std::strerror(errno)));
  }
  return nullptr;
}

base::Result<std::vector<uint8_t>> RawClient::Read(std::chrono::milliseconds timeout) {
  std::vector<uint8_t> buf;
  base::Result<std::span<const uint8_t>> message = ReadInto(buf, timeout);
  if (!message) return base::Unexpected(message.error());
  buf.resize(message->size());
  return buf;
}

// Reads in two stages, first the header and then as many bytes as its length field adds. With a
// 16-byte header and a length of 200, want goes from 16 to 200 and 184 bytes remain. An error
// partway through loses the bytes already taken, so the next read would start in the middle of a
// message.
base::Result<std::span<const uint8_t>> RawClient::ReadInto(std::vector<uint8_t>& buf,
                                                           std::chrono::milliseconds timeout) {
  // One deadline covers the whole message, so a peer that trickles bytes cannot extend the wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (buf.size() < kHeaderSize) buf.resize(kHeaderSize);
  size_t have = 0;
  size_t want = kHeaderSize;
  while (have < want) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Less than a whole millisecond left counts as expired. This also keeps a negative value from
    // poll, which would wait without limit.
    if (left.count() <= 0) return base::Unexpected(ErrReadTimeout);
    // Bytes the transport already holds no longer show on the socket, so polling for them could
    // time out with data at hand.
    if (transport_->Buffered() == 0) {
      pollfd p{fd_, POLLIN, 0};
      int rc = poll(&p, 1, static_cast<int>(left.count()));
      if (rc < 0 && errno == EINTR) continue;
      if (rc == 0) return base::Unexpected(ErrReadTimeout);
    }
    // Asking for no more than want - have leaves the start of a following message for the next
    // call.
    size_t n = transport_->Read(std::span(buf).subspan(have, want - have));
    if (n == 0) return base::Unexpected(ErrConnectionClosed);
    have += n;
    if (have == kHeaderSize && want == kHeaderSize) {
      int32_t len = ReadHeader(buf).length;
      // Checked before want is set: a length below the header's would make want - have wrap
      // around, and the upper bound caps the allocation at 64 MiB.
      if (len < static_cast<int32_t>(kHeaderSize) || len > 64 * 1024 * 1024) {
        return base::Unexpected(base::New(fmt::format("reply length {} is invalid", len)));
      }
      want = static_cast<size_t>(len);
      if (buf.size() < want) buf.resize(want);
    }
  }
  return std::span<const uint8_t>(buf.data(), want);
}

// A reply reporting a failed command is still returned as a value; errors here mean that sending,
// reading or decoding failed.
base::Result<std::vector<uint8_t>> RawClient::CommandBytes(std::string_view db, Document command,
                                                           std::chrono::milliseconds timeout) {
  command.Append("$db", Value::String(db));
  std::vector<uint8_t> msg = BuildOpMsg(next_id_++, 0, 0, EncodeDocument(command));
  if (base::Error err = Write(msg)) return base::Unexpected(err);
  base::Result<std::vector<uint8_t>> reply = Read(timeout);
  if (!reply) return base::Unexpected(reply.error());
  // A compressed reply must be unwrapped first, since ParseOpMsg expects a plain OP_MSG.
  if (ReadHeader(*reply).op_code == kOpCompressed) {
    CompressorId id;
    reply = DecompressMessage(*reply, 64 * 1024 * 1024, &id);
    if (!reply) return base::Unexpected(reply.error());
  }
  base::Result<OpMsg> parsed = ParseOpMsg(*reply);
  if (!parsed) return base::Unexpected(parsed.error());
  // The caller receives bytes rather than a parsed document, so malformed ones are turned away
  // here.
  if (base::Error err = ValidateDocument(parsed->body)) return base::Unexpected(err);
  return std::vector<uint8_t>(parsed->body.begin(), parsed->body.end());
}

base::Result<Document> RawClient::Command(std::string_view db, Document command,
                                          std::chrono::milliseconds timeout) {
  base::Result<std::vector<uint8_t>> body = CommandBytes(db, std::move(command), timeout);
  if (!body) return base::Unexpected(body.error());
  return ParseDocument(*body);
}

}  // namespace testcluster
