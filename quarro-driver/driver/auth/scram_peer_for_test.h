// Test support: a loopback server that speaks just enough of the protocol for a client to start a
// SCRAM login and receive a server-first message whose iteration count the test chooses. It
// answers the hello (OP_QUERY or OP_MSG) as a standalone whose users all have SCRAM-SHA-256,
// saslStart with the server-first message (and, when asked to, a hello's speculative saslStart
// too), saslContinue with AuthenticationFailed (it holds no keys), and anything else with an
// error. It serves any number of connections, each on a thread
// of its own, until it is destroyed.
//
//   ScramPeerForTest peer(2'000'000'000);
//   ... connect a client to peer.address() with user:password ...
//   peer.WaitForSaslStarts(1);
//
// Thread-safety: the counters may be read from any thread.

#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/document.h"

namespace quarro::auth {

class ScramPeerForTest {
 public:
  using Bytes = std::vector<uint8_t>;

  // speculate: whether a hello's speculativeAuthenticate is answered (counted as a saslStart).
  explicit ScramPeerForTest(int64_t iterations, bool speculate = false)
      : iterations_(iterations), speculate_(speculate) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 &&
        ::listen(listen_fd_, 16) == 0) {
      socklen_t len = sizeof(sa);
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
      port_ = ntohs(sa.sin_port);
    }
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~ScramPeerForTest() {
    stopping_.store(true);
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
      threads = std::move(threads_);
    }
    for (std::thread& t : threads) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listen_fd_);
  }
  ScramPeerForTest(const ScramPeerForTest&) = delete;
  ScramPeerForTest& operator=(const ScramPeerForTest&) = delete;

  uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int SaslStarts() const { return sasl_starts_.load(); }
  int SaslContinues() const { return sasl_continues_.load(); }
  // How many of the saslStarts came in a hello.
  int SpeculativeStarts() const { return speculative_starts_.load(); }

  // Whether n saslStart commands have been answered, waiting up to a minute for them.
  bool WaitForSaslStarts(int n) const {
    for (int i = 0; i < 6000 && SaslStarts() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return SaslStarts() >= n;
  }

 private:
  void AcceptLoop() {
    while (!stopping_.load()) {
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard<std::mutex> lock(mu_);
      fds_.push_back(fd);
      threads_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  static bool ReadFull(int fd, uint8_t* at, size_t n) {
    while (n > 0) {
      const ssize_t r = ::recv(fd, at, n, 0);
      if (r <= 0) return false;
      at += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }

  // Reads one message at a time and answers it; ends with the stream.
  void Serve(int fd) {
    for (;;) {
      uint8_t head[4];
      if (!ReadFull(fd, head, 4)) return;
      const uint32_t length = base::LoadLE32(head);
      if (length < 21 || length > 48'000'000) return;
      Bytes m(length);
      std::memcpy(m.data(), head, 4);
      if (!ReadFull(fd, m.data() + 4, length - 4)) return;
      const uint32_t request_id = base::LoadLE32(m.data() + 4);
      const uint32_t opcode = base::LoadLE32(m.data() + 12);
      Bytes reply;
      if (opcode == 2004) {  // OP_QUERY: flags, the collection name, skip, return, the query
        size_t at = 20;
        while (at < m.size() && m[at] != 0) ++at;
        at += 1 + 8;
        if (at + 4 > m.size()) return;
        const Bytes doc(m.begin() + static_cast<ptrdiff_t>(at),
                        m.begin() + static_cast<ptrdiff_t>(at + base::LoadLE32(m.data() + at)));
        const Bytes body = Answer(doc);
        // OP_REPLY: flags, cursor id, starting from, number returned, the document.
        reply.assign(16 + 20, 0);
        base::StoreLE32(reply.data() + 12, 1);
        base::StoreLE32(reply.data() + 32, 1);
        reply.insert(reply.end(), body.begin(), body.end());
      } else if (opcode == 2013) {  // OP_MSG: flags, then a kind-0 section first
        if (m[20] != 0) return;
        const Bytes doc(m.begin() + 21, m.begin() + 21 + base::LoadLE32(m.data() + 21));
        const Bytes body = Answer(doc);
        reply.assign(16 + 5, 0);
        base::StoreLE32(reply.data() + 12, 2013);
        reply.insert(reply.end(), body.begin(), body.end());
      } else {
        return;
      }
      base::StoreLE32(reply.data(), static_cast<uint32_t>(reply.size()));
      base::StoreLE32(reply.data() + 8, request_id);
      if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(reply.size())) {
        return;
      }
    }
  }

  Bytes Answer(const Bytes& command) {
    const bsoncore::Document doc(command);
    if (doc.Validate()) return Error(2, "BadValue", "invalid command document");
    const std::string name(doc.Index(0).Key());
    Bytes b;
    const int32_t at = bsoncore::AppendDocumentStart(b);
    if (name == "hello" || name == "isMaster" || name == "ismaster") {
      bsoncore::AppendBooleanElement(b, "ismaster", true);
      bsoncore::AppendBooleanElement(b, "helloOk", true);
      bsoncore::AppendInt32Element(b, "maxBsonObjectSize", 16 * 1024 * 1024);
      bsoncore::AppendInt32Element(b, "maxMessageSizeBytes", 48'000'000);
      bsoncore::AppendInt32Element(b, "maxWriteBatchSize", 100'000);
      bsoncore::AppendInt32Element(b, "minWireVersion", 0);
      bsoncore::AppendInt32Element(b, "maxWireVersion", 21);
      bsoncore::AppendInt32Element(b, "connectionId", ++connection_ids_);
      if (doc.LookupErr("saslSupportedMechs")) {
        const int32_t arr = bsoncore::AppendArrayElementStart(b, "saslSupportedMechs");
        bsoncore::AppendStringElement(b, "0", "SCRAM-SHA-256");
        (void)bsoncore::AppendArrayEnd(b, arr);
      }
      auto spec = doc.LookupErr("speculativeAuthenticate");
      if (speculate_ && spec && spec->type == bsoncore::TypeEmbeddedDocument) {
        const Bytes reply = SaslReply(bsoncore::Document(spec->data));
        if (!reply.empty()) {
          bsoncore::AppendDocumentElement(b, "speculativeAuthenticate", reply);
          ++speculative_starts_;
        }
      }
    } else if (name == "saslStart") {
      const Bytes reply = SaslReply(doc);
      if (reply.empty()) return Error(17, "ProtocolError", "no client nonce");
      // The reply's elements, then ok.
      b.insert(b.end(), reply.begin() + 4, reply.end() - 1);
    } else if (name == "saslContinue") {
      ++sasl_continues_;
      return Error(18, "AuthenticationFailed", "Authentication failed.");
    } else {
      return Error(59, "CommandNotFound", "no such command: '" + name + "'");
    }
    bsoncore::AppendDoubleElement(b, "ok", 1);
    (void)bsoncore::AppendDocumentEnd(b, at);
    return b;
  }

  // {conversationId: 1, done: false, payload: <server-first>} for a saslStart whose client-first
  // message "n,,n=<user>,r=<nonce>" is in its payload; empty without a nonce.
  Bytes SaslReply(const bsoncore::Document& start) {
    std::string first;
    if (auto payload = start.LookupErr("payload"); payload) {
      if (auto bin = payload->BinaryOK()) first.assign(bin->data.begin(), bin->data.end());
    }
    const size_t r = first.find(",r=");
    if (r == std::string::npos) return {};
    const std::string server_first =
        "r=" + first.substr(r + 3) +
        "peer,s=c2FsdC1vZi10aGUtcGVlcg==,i=" + std::to_string(iterations_);
    Bytes b;
    const int32_t at = bsoncore::AppendDocumentStart(b);
    bsoncore::AppendInt32Element(b, "conversationId", 1);
    bsoncore::AppendBooleanElement(b, "done", false);
    bsoncore::AppendBinaryElement(
        b, "payload", 0,
        std::span(reinterpret_cast<const uint8_t*>(server_first.data()), server_first.size()));
    (void)bsoncore::AppendDocumentEnd(b, at);
    ++sasl_starts_;
    return b;
  }

  static Bytes Error(int32_t code, const std::string& code_name, const std::string& message) {
    Bytes b;
    const int32_t at = bsoncore::AppendDocumentStart(b);
    bsoncore::AppendDoubleElement(b, "ok", 0);
    bsoncore::AppendStringElement(b, "errmsg", message);
    bsoncore::AppendInt32Element(b, "code", code);
    bsoncore::AppendStringElement(b, "codeName", code_name);
    (void)bsoncore::AppendDocumentEnd(b, at);
    return b;
  }

  const int64_t iterations_;
  const bool speculate_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> sasl_starts_{0};
  std::atomic<int> sasl_continues_{0};
  std::atomic<int> speculative_starts_{0};
  std::atomic<int32_t> connection_ids_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> fds_;              // guarded by mu_ until the acceptor has ended
  std::vector<std::thread> threads_;  // guarded by mu_
};

}  // namespace quarro::auth
