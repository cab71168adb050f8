#include "testcluster/raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "testcluster/compression.h"
#include "testcluster/wire.h"

namespace testcluster {

base::Result<RawClient> RawClient::Connect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Unexpected(base::New(fmt::format("socket: {}", std::strerror(errno))));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    base::Error err = base::New(fmt::format("connect: {}", std::strerror(errno)));
    close(fd);
    return base::Unexpected(err);
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return RawClient(fd);
}

RawClient::~RawClient() {
  if (fd_ >= 0) close(fd_);
}

base::Error RawClient::Write(std::span<const uint8_t> message) {
  size_t done = 0;
  while (done < message.size()) {
    ssize_t n = send(fd_, message.data() + done, message.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::New(fmt::format("send: {}", std::strerror(errno)));
    done += static_cast<size_t>(n);
  }
  return nullptr;
}

base::Result<std::vector<uint8_t>> RawClient::Read(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<uint8_t> buf(kHeaderSize);
  size_t have = 0;
  while (have < buf.size()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return base::Unexpected(ErrReadTimeout);
    pollfd p{fd_, POLLIN, 0};
    int rc = poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0) return base::Unexpected(ErrReadTimeout);
    ssize_t n = recv(fd_, buf.data() + have, buf.size() - have, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return base::Unexpected(ErrConnectionClosed);
    if (n < 0) return base::Unexpected(base::New(fmt::format("recv: {}", std::strerror(errno))));
    have += static_cast<size_t>(n);
    if (have == kHeaderSize && buf.size() == kHeaderSize) {
      int32_t len = ReadHeader(buf).length;
      if (len < static_cast<int32_t>(kHeaderSize) || len > 64 * 1024 * 1024) {
        return base::Unexpected(base::New(fmt::format("reply length {} is invalid", len)));
      }
      buf.resize(static_cast<size_t>(len));
    }
  }
  return buf;
}

base::Result<Document> RawClient::Command(std::string_view db, Document command) {
  command.Append("$db", Value::String(db));
  std::vector<uint8_t> msg = BuildOpMsg(next_id_++, 0, 0, EncodeDocument(command));
  if (base::Error err = Write(msg)) return base::Unexpected(err);
  base::Result<std::vector<uint8_t>> reply = Read();
  if (!reply) return base::Unexpected(reply.error());
  if (ReadHeader(*reply).op_code == kOpCompressed) {
    CompressorId id;
    reply = DecompressMessage(*reply, 64 * 1024 * 1024, &id);
    if (!reply) return base::Unexpected(reply.error());
  }
  base::Result<OpMsg> parsed = ParseOpMsg(*reply);
  if (!parsed) return base::Unexpected(parsed.error());
  return ParseDocument(parsed->body);
}

}  // namespace testcluster
