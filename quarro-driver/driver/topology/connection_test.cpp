#include "quarro-driver/driver/topology/connection.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "base/deadline_on_demand.h"
#include "base/manual_clock.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/array.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/driver/errors.h"
#include "quarro-driver/driver/wire_reply.h"
#include "quarro-driver/driver/wire_request.h"
#include "quarro-driver/internal/driverutil/server_description.h"
#include "testcluster/server.h"

namespace quarro::topology {
namespace connection_test {

namespace wm = driver::wiremessage;
namespace bc = quarro::bsoncore;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

Bytes Command(std::string_view name, std::string_view db, bool compression = false) {
  Bytes b;
  const int32_t at = bc::AppendDocumentStart(b);
  bc::AppendInt32Element(b, name, 1);
  if (compression) {
    const int32_t arr = bc::AppendArrayElementStart(b, "compression");
    bc::AppendStringElement(b, "0", "zstd");
    bc::AppendStringElement(b, "1", "zlib");
    bc::AppendStringElement(b, "2", "snappy");
    EXPECT_FALSE(bc::AppendArrayEnd(b, arr));
  }
  if (!db.empty()) bc::AppendStringElement(b, "$db", db);
  EXPECT_FALSE(bc::AppendDocumentEnd(b, at));
  return b;
}

Bytes Msg(const Bytes& body) {
  Bytes m;
  const int32_t at = wm::AppendHeaderStart(m, wm::NextRequestID(), 0, wm::OpCode::OpMsg);
  driver::AppendMsgFlagsAndBody(m, 0, body);
  wm::PatchLength(m, at);
  return m;
}

// Stands in for the hello builder: a legacy isMaster (the connection has no wire range yet)
// through the handle, its reply parsed into a description.
class TestHandshaker final : public Handshaker {
 public:
  base::Result<HandshakeInformation> GetHandshakeInformation(const base::Context& ctx,
                                                             const address::Address& addr,
                                                             qnet::Connection& conn) override {
    Bytes m;
    const int32_t at = wm::AppendHeaderStart(m, wm::NextRequestID(), 0, wm::OpCode::OpQuery);
    driver::AppendLegacyQuery(m, wm::SecondaryOK, "admin", Command("isMaster", "", true));
    wm::PatchLength(m, at);
    if (base::Error err = conn.Write(ctx, m)) return base::Unexpected(err);
    auto reply = conn.Read(ctx);
    if (!reply) return base::Unexpected(reply.error());
    driver::DecodedReply decoded = driver::DecodeReply(std::move(*reply), nullptr);
    if (decoded.error) return base::Unexpected(decoded.error);
    HandshakeInformation info;
    info.Description = driverutil::NewServerDescription(addr, decoded.document());
    info.ServerConnectionID = bc::Document(decoded.document()).Lookup("connectionId").Int64OK();
    if (max_message_size) info.Description.MaxMessageSize = max_message_size;
    return info;
  }
  base::Error FinishHandshake(const base::Context&, qnet::Connection&) override {
    ++finished;
    return nullptr;
  }
  uint32_t max_message_size = 0;
  int finished = 0;
};

// Counts dials and records what they were asked for; fails with `fail` when set.
class RecordingDialer final : public Dialer {
 public:
  base::Result<std::unique_ptr<NetConn>> DialContext(const base::Context& ctx,
                                                     std::string_view network,
                                                     std::string_view address) override {
    ++dials;
    last_network = std::string(network);
    if (fail) return base::Unexpected(fail);
    return DefaultDialer()->DialContext(ctx, network, address);
  }
  int dials = 0;
  std::string last_network;
  base::Error fail;
};

std::shared_ptr<connection> Connected(const std::string& address,
                                      std::vector<ConnectionOption> opts) {
  auto conn = connection::New(address::Address(address), std::move(opts));
  base::Error err = conn->connect(base::Context::Background());
  EXPECT_FALSE(err) << err.Message();
  return conn;
}

ConnectionOption Handshake(std::shared_ptr<Handshaker> h) {
  return WithHandshaker([h](std::shared_ptr<Handshaker>) { return h; });
}
ConnectionOption Compressors(std::vector<std::string> names) {
  return WithCompressors([names](std::vector<std::string>) { return names; });
}

class ConnectionToServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = testcluster::Server::Start({});
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    address_ = "127.0.0.1:" + std::to_string(server_->port());
  }
  std::unique_ptr<testcluster::Server> server_;
  std::string address_;
};

TEST_F(ConnectionToServer, CompressorTableAndCompressedExchanges) {
  struct Case {
    const char* name;
    std::vector<std::string> client;
    std::optional<int> zstd_level;
    wm::CompressorID want;
    int want_level;
  } cases[] = {
      {"client order wins", {"zlib", "zstd"}, std::nullopt, wm::CompressorID::CompressorZLib, 6},
      {"names are case-sensitive", {"ZLIB"}, std::nullopt, wm::CompressorID::CompressorNoOp, 0},
      {"zstd at its configured level", {"zstd"}, 9, wm::CompressorID::CompressorZstd, 9},
      {"snappy", {"lz4", "snappy"}, std::nullopt, wm::CompressorID::CompressorSnappy, 0},
      {"none configured", {}, std::nullopt, wm::CompressorID::CompressorNoOp, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto handshaker = std::make_shared<TestHandshaker>();
    auto conn =
        Connected(address_, {Handshake(handshaker), Compressors(c.client),
                             WithZstdLevel([&](std::optional<int>) { return c.zstd_level; })});
    EXPECT_EQ(c.want, conn->compressor());
    if (c.want == wm::CompressorID::CompressorZLib) {
      EXPECT_EQ(c.want_level, conn->zliblevel());
    }
    if (c.want == wm::CompressorID::CompressorZstd) {
      EXPECT_EQ(c.want_level, conn->zstdLevel());
    }
    EXPECT_EQ(1, handshaker->finished);
    EXPECT_TRUE(conn->serverConnectionID().has_value());
    EXPECT_EQ(description::ServerKind::Standalone, conn->desc().Kind);

    // A command through the agreed compressor; the reply comes back the same way.
    Bytes out;
    ASSERT_FALSE(conn->CompressWireMessage(Msg(Command("ping", "admin")), out));
    EXPECT_EQ(
        c.want == wm::CompressorID::CompressorNoOp ? wm::OpCode::OpMsg : wm::OpCode::OpCompressed,
        wm::ReadHeader(out).value.opcode);
    ASSERT_FALSE(conn->writeWireMessage(base::Context::Background(), out));
    auto reply = conn->readWireMessage(base::Context::Background());
    ASSERT_TRUE(reply) << reply.error().Message();
    EXPECT_EQ(wm::ReadHeader(out).value.opcode, wm::ReadHeader(*reply).value.opcode);
    driver::DecodedReply decoded = driver::DecodeReply(std::move(*reply), nullptr);
    ASSERT_FALSE(decoded.error) << decoded.error.Message();
    EXPECT_EQ(1.0, bc::Document(decoded.document()).Lookup("ok").AsFloat64OK().value_or(0));
    EXPECT_FALSE(conn->close());
    EXPECT_FALSE(conn->alive());
  }
}

TEST_F(ConnectionToServer, ConnectTwiceDialsOnce) {
  auto dialer = std::make_shared<RecordingDialer>();
  auto conn = connection::New(address::Address(address_),
                              {WithDialer([&](std::shared_ptr<Dialer>) { return dialer; })});
  EXPECT_FALSE(conn->connect(base::Context::Background()));
  EXPECT_FALSE(conn->connect(base::Context::Background()));
  EXPECT_EQ(1, dialer->dials);
  EXPECT_EQ("tcp", dialer->last_network);
  EXPECT_TRUE(conn->id().starts_with(address_ + "[-"));
}

TEST(Connection, NetworkFromTheAddress) {
  struct Case {
    const char* address;
    const char* network;
  } cases[] = {{"/tmp/q.sock", "unix"},
               {"sock", "unix"},
               {"localhost:27017", "tcp"},
               {"sock.example:1", "tcp"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto dialer = std::make_shared<RecordingDialer>();
    dialer->fail = base::New("no");
    auto conn = connection::New(address::Address(c.address),
                                {WithDialer([&](std::shared_ptr<Dialer>) { return dialer; })});
    EXPECT_TRUE(conn->connect(base::Context::Background()));
    EXPECT_EQ(c.network, dialer->last_network);
    EXPECT_FALSE(conn->alive());
  }
}

TEST(Connection, UnixSocket) {
  const std::string dir = testing::TempDir() + "/conn-unix-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  testcluster::ServerOptions options;
  options.tcp = false;
  options.unix_socket = dir + "/q.sock";
  auto server = testcluster::Server::Start(options);
  ASSERT_TRUE(server) << server.error().Message();
  auto conn = Connected(options.unix_socket, {Handshake(std::make_shared<TestHandshaker>())});
  EXPECT_TRUE(conn->alive());
  EXPECT_EQ(description::ServerKind::Standalone, conn->desc().Kind);
}

TEST(Connection, DialErrors) {
  // A port with no listener: the connection error inside the labelled command error.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)));
  socklen_t len = sizeof(sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string address = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  ::close(fd);  // bound, never listened, now free: connecting is refused

  auto conn = connection::New(address::Address(address), {});
  base::Error err = conn->connect(base::Context::Background());
  const auto* labelled = base::As<driver::Error>(err);
  ASSERT_NE(nullptr, labelled) << err.Message();
  EXPECT_EQ((std::vector<std::string>{"SystemOverloadedError", "RetryableError", "NetworkError"}),
            labelled->labels);
  const auto* ce = base::As<ConnectionError>(err);
  ASSERT_NE(nullptr, ce);
  EXPECT_EQ("connection() error occurred during connection handshake: failed to connect to " +
                address + ": dial: Connection refused",
            ce->Message());

  // A failed name lookup stays a bare ConnectionError.
  auto dialer = std::make_shared<RecordingDialer>();
  auto dns = std::make_shared<DNSError>();
  dns->host = "nowhere.invalid";
  dns->text = "Name or service not known";
  dialer->fail = base::Error(dns);
  auto unresolved = connection::New(address::Address("nowhere.invalid:1"),
                                    {WithDialer([&](std::shared_ptr<Dialer>) { return dialer; })});
  err = unresolved->connect(base::Context::Background());
  EXPECT_EQ(nullptr, base::As<driver::Error>(err));
  EXPECT_EQ(
      "connection() error occurred during connection handshake: failed to connect to "
      "nowhere.invalid:1: lookup nowhere.invalid: Name or service not known",
      err.Message());
}

// A loopback peer that accepts one connection and sends whatever the test hands it.
class Peer {
 public:
  Peer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)));
    EXPECT_EQ(0, ::listen(listen_fd_, 1));
    socklen_t len = sizeof(sa);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    address_ = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  }
  ~Peer() {
    if (fd_ >= 0) ::close(fd_);
    ::close(listen_fd_);
  }
  const std::string& address() const { return address_; }
  void Accept() {
    fd_ = ::accept(listen_fd_, nullptr, nullptr);
    const int one = 1;  // every piece leaves at once
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  }
  void CloseClient() {
    ::close(fd_);
    fd_ = -1;
  }
  // Waits (up to 10 s) for the client's end of the stream, discarding what it sent before.
  bool SeesEndOfStream() {
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    uint8_t buf[256];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n == 0) return true;
      if (n < 0) return false;
    }
  }
  void Send(const Bytes& b) {
    ASSERT_EQ(static_cast<ssize_t>(b.size()), ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL));
  }
  // Reads n bytes (fewer if the stream ends first).
  Bytes Receive(size_t n) {
    Bytes b(n);
    size_t got = 0;
    while (got < n) {
      const ssize_t r = ::recv(fd_, b.data() + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    b.resize(got);
    return b;
  }
  // Sends the pieces from another thread, pausing before each but the first, and then stays
  // silent; the returned thread is joined by its destructor.
  std::jthread SendInPieces(std::vector<Bytes> pieces, base::Duration pause) {
    return std::jthread([this, pieces = std::move(pieces), pause] {
      for (size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(pause);
        Send(pieces[i]);
      }
    });
  }

 private:
  int listen_fd_ = -1;
  int fd_ = -1;
  std::string address_;
};

// A handshaker that reports a description with the given maximum message size, without a word
// on the wire.
class FixedHandshaker final : public Handshaker {
 public:
  explicit FixedHandshaker(uint32_t max) : max_(max) {}
  base::Result<HandshakeInformation> GetHandshakeInformation(const base::Context&,
                                                             const address::Address& addr,
                                                             qnet::Connection&) override {
    HandshakeInformation info;
    info.Description.Addr = addr;
    info.Description.MaxMessageSize = max_;
    return info;
  }
  base::Error FinishHandshake(const base::Context&, qnet::Connection&) override { return nullptr; }

 private:
  uint32_t max_;
};

// The handshake sees the connection's own pool number and token generation, and what it sets
// stays with the connection.
class IdentityHandshaker final : public Handshaker {
 public:
  int64_t seen_driver_id = -1;
  uint64_t seen_token_gen = 99;
  base::Result<HandshakeInformation> GetHandshakeInformation(const base::Context&,
                                                             const address::Address& addr,
                                                             qnet::Connection& c) override {
    seen_driver_id = c.describer()->DriverConnectionID();
    seen_token_gen = c.describer()->OIDCTokenGenID();
    c.describer()->SetOIDCTokenGenID(4);
    HandshakeInformation info;
    info.Description.Addr = addr;
    return info;
  }
  base::Error FinishHandshake(const base::Context&, qnet::Connection&) override { return nullptr; }
};

TEST(Connection, HandshakeSeesItsPoolNumberAndTokenGeneration) {
  Peer peer;
  auto handshaker = std::make_shared<IdentityHandshaker>();
  auto conn = connection::New(address::Address(peer.address()), {Handshake(handshaker)});
  conn->driverConnectionID = 12;
  ASSERT_FALSE(conn->connect(base::Context::Background()));
  EXPECT_EQ(12, handshaker->seen_driver_id);
  EXPECT_EQ(0u, handshaker->seen_token_gen);
  EXPECT_EQ(4u, conn->oidcTokenGenID.load());
}

Bytes Length(int32_t n) {
  Bytes b;
  binaryutil::Append32(b, n);
  return b;
}

std::string ReadError(connection& conn, base::Duration timeout = std::chrono::seconds(10)) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout);
  auto r = conn.readWireMessage(ctx);
  cancel();
  return r ? "<nil>" : r.error().Message();
}

TEST(ConnectionRead, LengthLimits) {
  struct Case {
    const char* name;
    uint32_t max;  // the description's maximum message size
    int32_t length;
    std::string error;
  } cases[] = {
      {"3", 100, 3, "malformed message length: 3"},
      {"negative", 100, -5, "malformed message length: -5"},
      {"the limit", 100, 100, "<nil>"},
      {"one past the limit", 100, 101, "length of read message too large"},
      {"no maximum: one past 48000000", 0, 48000001, "length of read message too large"},
      {"no maximum: a small message", 0, 100, "<nil>"},
      // Limits at and past the top of a signed 32-bit length (-1 from a server is kept as its
      // low 32 bits) allow every length a header can declare.
      {"2^31 - 1", 0x7fffffff, 100, "<nil>"},
      {"2^31", 0x80000000u, 100, "<nil>"},
      {"2^32 - 1", 0xffffffffu, 100, "<nil>"},
      {"2^32 - 1, negative length", 0xffffffffu, -5, "malformed message length: -5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer;
    auto conn = connection::New(address::Address(peer.address()),
                                {Handshake(std::make_shared<FixedHandshaker>(c.max))});
    ASSERT_FALSE(conn->connect(base::Context::Background()));
    peer.Accept();
    Bytes message = Length(c.length);
    if (c.error == "<nil>") message.resize(static_cast<size_t>(c.length), 7);
    peer.Send(message);
    const std::string got = ReadError(*conn);
    if (c.error == "<nil>") {
      EXPECT_EQ("<nil>", got);
      EXPECT_TRUE(conn->alive());
    } else {
      EXPECT_EQ("connection(" + conn->id() + ") " + c.error + ": " + c.error, got);
      EXPECT_FALSE(conn->alive());
    }
  }
}

TEST(ConnectionRead, PartialReadsUnderADeadline) {
  struct Case {
    const char* name;
    Bytes sent;
    std::optional<int32_t> awaited;  // absent: the connection is closed
    const char* step;
  } cases[] = {
      {"nothing", {}, 0, "incomplete read of message header"},
      {"2 of 4 length bytes", {100, 0}, std::nullopt, "incomplete read of message header"},
      {"10 of 96 body bytes",
       [] {
         Bytes b = Length(100);
         b.resize(14, 1);
         return b;
       }(),
       86, "incomplete read of full message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer;
    auto conn = Connected(peer.address(), {});
    peer.Accept();
    if (!c.sent.empty()) peer.Send(c.sent);
    const std::string got = ReadError(*conn, 150ms);
    EXPECT_EQ("connection(" + conn->id() + ") " + c.step +
                  ": context deadline exceeded: client timed out waiting for server response: "
                  "read: i/o timeout",
              got);
    EXPECT_EQ(c.awaited, conn->awaitRemainingBytes());
    EXPECT_EQ(c.awaited.has_value(), conn->alive());
  }
}

// A socket's read deadline holds whatever its range: one that has passed (even one before 1970)
// stops a read with nothing to take, while none, or one a year or centuries ahead, lets the read
// take what arrives. A late send turns a lost deadline into a wrong answer rather than a hang.
TEST(SocketDeadline, HoldsWhateverItsRange) {
  struct Case {
    const char* name;
    std::optional<base::Time> deadline;
    bool times_out;
  } cases[] = {
      {"none", std::nullopt, false},
      {"a second ago", base::Time::Now().Add(-1s), true},
      {"before 1970", base::Time::Unix(-10, 5), true},
      {"in a year", base::Time::Now().Add(24h * 365), false},
      {"in the year 3000", base::Time::Date(3000, 1, 1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer;
    auto conn = Connected(peer.address(), {});
    peer.Accept();
    std::shared_ptr<NetConn> nc = conn->netConn();
    ASSERT_NE(nullptr, nc);
    ASSERT_FALSE(nc->SetReadDeadline(c.deadline));
    std::thread late([&] {
      if (c.times_out) std::this_thread::sleep_for(1s);
      peer.Send({1, 2, 3});
    });
    uint8_t buf[8];
    auto got = nc->Read(buf);
    late.join();
    if (c.times_out) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ("read: i/o timeout", got.error().Message());
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(3u, *got);
    }
  }
}

TEST(ConnectionRead, EndOfStreamAndCancellation) {
  {
    Peer peer;
    auto conn = Connected(peer.address(), {});
    peer.Accept();
    peer.Send(Length(50));
    peer.CloseClient();  // end of stream
    const std::string got = ReadError(*conn);
    EXPECT_EQ("connection(" + conn->id() +
                  ") incomplete read of full message: connection closed unexpectedly by the "
                  "other side: EOF",
              got);
    EXPECT_FALSE(conn->alive());
  }
  {
    Peer peer;
    auto conn = Connected(peer.address(), {});
    peer.Accept();
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::jthread canceller([cancel = cancel] {
      std::this_thread::sleep_for(50ms);
      cancel(base::New("operation abandoned"));
    });
    auto r = conn->readWireMessage(ctx);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled)) << r.error().Message();
    EXPECT_FALSE(conn->alive());
    EXPECT_FALSE(conn->awaitRemainingBytes());
    // Closed: later calls say so.
    EXPECT_EQ("connection(" + conn->id() + ") connection is closed",
              conn->writeWireMessage(base::Context::Background(), Length(4)).Message());
  }
}

// { configureFailPoint: "failCommand", mode: { times: 1 }, data: { failCommands: ["ping"], ... } }
// with either closeConnection or blockConnection for block_ms.
Bytes FailNextPing(bool close_connection, int32_t block_ms = 0) {
  Bytes b;
  const int32_t at = bc::AppendDocumentStart(b);
  bc::AppendStringElement(b, "configureFailPoint", "failCommand");
  const int32_t mode = bc::AppendDocumentElementStart(b, "mode");
  bc::AppendInt32Element(b, "times", 1);
  EXPECT_FALSE(bc::AppendDocumentEnd(b, mode));
  const int32_t data = bc::AppendDocumentElementStart(b, "data");
  const int32_t names = bc::AppendArrayElementStart(b, "failCommands");
  bc::AppendStringElement(b, "0", "ping");
  EXPECT_FALSE(bc::AppendArrayEnd(b, names));
  if (close_connection) {
    bc::AppendBooleanElement(b, "closeConnection", true);
  } else {
    bc::AppendBooleanElement(b, "blockConnection", true);
    bc::AppendInt32Element(b, "blockTimeMS", block_ms);
  }
  EXPECT_FALSE(bc::AppendDocumentEnd(b, data));
  bc::AppendStringElement(b, "$db", "admin");
  EXPECT_FALSE(bc::AppendDocumentEnd(b, at));
  return b;
}

// Runs one command and checks that it succeeded.
void RoundTrip(connection& conn, const base::Context& ctx, const Bytes& body) {
  ASSERT_FALSE(conn.writeWireMessage(ctx, Msg(body)));
  auto reply = conn.readWireMessage(ctx);
  ASSERT_TRUE(reply) << reply.error().Message();
  driver::DecodedReply decoded = driver::DecodeReply(std::move(*reply), nullptr);
  ASSERT_FALSE(decoded.error) << decoded.error.Message();
  EXPECT_EQ(1.0, bc::Document(decoded.document()).Lookup("ok").AsFloat64OK().value_or(0));
}

constexpr const char* kReadTimedOut =
    ": context deadline exceeded: client timed out waiting for server response: read: i/o timeout";

// The two ways a command's context carries its deadline: with a timer, and with one armed only
// for a wait on its token (the read must bound itself by the deadline).
struct DeadlineKind {
  const char* name;
  base::CancelableContext (*make)(const base::Context& parent, base::Duration timeout);
};
const DeadlineKind kDeadlineKinds[] = {
    {"timer", [](const base::Context& p, base::Duration d) { return base::WithTimeout(p, d); }},
    {"on demand",
     [](const base::Context& p, base::Duration d) { return base::WithTimeoutOnDemand(p, d); }},
};

// The peer holds its reply until the client's read has given up on its deadline, and only then
// lets it go.
TEST(ConnectionRead, DeadlineWhileThePeerHoldsTheReply) {
  for (const DeadlineKind& kind : kDeadlineKinds) {
    SCOPED_TRACE(kind.name);
    Peer peer;
    auto conn = Connected(peer.address(), {});
    peer.Accept();
    const Bytes ping = Msg(Command("ping", "admin"));
    ASSERT_FALSE(conn->writeWireMessage(base::Context::Background(), ping));
    ASSERT_EQ(ping, peer.Receive(ping.size()));

    auto [ctx, cancel] = kind.make(base::Context::Background(), 20ms);
    auto r = conn->readWireMessage(ctx);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded)) << r.error().Message();
    EXPECT_EQ("connection(" + conn->id() + ") incomplete read of message header" + kReadTimedOut,
              r.error().Message());
    EXPECT_TRUE(base::Is(ctx.Err(), base::ErrDeadlineExceeded));
    cancel();
    // Not a byte of the reply had come: the connection stays open with nothing awaited...
    EXPECT_EQ(0, conn->awaitRemainingBytes());
    ASSERT_TRUE(conn->alive());
    // ...and the held reply arrives on it whole once the peer lets it go.
    Bytes reply;
    const int32_t at = wm::AppendHeaderStart(
        reply, wm::NextRequestID(), wm::ReadHeader(ping).value.request_id, wm::OpCode::OpMsg);
    driver::AppendMsgFlagsAndBody(reply, 0, Command("ok", ""));
    wm::PatchLength(reply, at);
    peer.Send(reply);
    auto late = conn->readWireMessage(base::Context::Background());
    ASSERT_TRUE(late) << late.error().Message();
    EXPECT_EQ(reply, *late);
  }
}

TEST_F(ConnectionToServer, AReplyOutlastsTheWaitBoundOfAnEarlierDeadline) {
  auto conn = Connected(address_, {Handshake(std::make_shared<TestHandshaker>())});
  {
    // A reply awaited under a one-second deadline leaves the socket's wait bounded below that.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 1s);
    RoundTrip(*conn, ctx, Command("ping", "admin"));
  }
  // A reply held past that bound, but well within the next read's deadline, is still read: the
  // bound's end is not the deadline's. Then the same without a deadline.
  const base::Context kinds[] = {base::WithTimeout(base::Context::Background(), 30s).ctx,
                                 base::Context::Background()};
  for (const base::Context& ctx : kinds) {
    SCOPED_TRACE(ctx.Deadline() ? "a later deadline" : "no deadline");
    RoundTrip(*conn, base::Context::Background(), FailNextPing(false, 1500));
    const Bytes ping = Msg(Command("ping", "admin"));
    ASSERT_FALSE(conn->writeWireMessage(ctx, ping));
    auto reply = conn->readWireMessage(ctx);
    ASSERT_TRUE(reply) << reply.error().Message();
    EXPECT_EQ(wm::ReadHeader(ping).value.request_id, wm::ReadHeader(*reply).value.response_to);
  }
}

TEST_F(ConnectionToServer, DeadlinesCountOnTheContextsClock) {
  // A manual clock reads 2023: its deadline lies in the real past, yet an hour is left on it.
  base::ManualClock clock;
  auto [ctx, cancel] = base::WithTimeout(base::WithClock(base::Context::Background(), clock), 1h);
  auto conn = Connected(address_, {Handshake(std::make_shared<TestHandshaker>())});
  const Bytes ping = Msg(Command("ping", "admin"));
  ASSERT_FALSE(conn->writeWireMessage(ctx, ping));
  auto reply = conn->readWireMessage(ctx);
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(wm::ReadHeader(ping).value.request_id, wm::ReadHeader(*reply).value.response_to);
  cancel();
}

TEST_F(ConnectionToServer, CancellationWhileTheServerHoldsTheReply) {
  auto conn = Connected(address_, {Handshake(std::make_shared<TestHandshaker>())});
  {
    // A context cancelled after its calls returned no longer watches the connection.
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    RoundTrip(*conn, ctx, Command("ping", "admin"));
    cancel(base::New("done with it"));
    EXPECT_TRUE(conn->alive());
  }
  // Held far longer than the test waits: only the cancellation ends the read, whether the read's
  // context is the cancelled one or a command's bound under it (an hour, with either kind of
  // deadline).
  struct Case {
    const char* name;
    const DeadlineKind* bound;  // null: the read takes the cancelled context itself
  };
  const Case cases[] = {{"cancelled context", nullptr},
                        {"bound with a timer", &kDeadlineKinds[0]},
                        {"bound on demand", &kDeadlineKinds[1]}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto held = Connected(address_, {Handshake(std::make_shared<TestHandshaker>())});
    RoundTrip(*held, base::Context::Background(), FailNextPing(false, 60000));
    ASSERT_FALSE(
        held->writeWireMessage(base::Context::Background(), Msg(Command("ping", "admin"))));

    auto [parent, cancel] = base::WithCancel(base::Context::Background());
    base::CancelableContext bounded =
        c.bound != nullptr ? c.bound->make(parent, 1h) : base::CancelableContext{parent, {}};
    const base::Context& ctx = bounded.ctx;
    const base::Error cause = base::New("operation abandoned");
    std::jthread canceller([cancel = cancel, cause] {
      std::this_thread::sleep_for(30ms);
      cancel(cause);
    });
    auto r = held->readWireMessage(ctx);
    ASSERT_FALSE(r);
    const auto* ce = base::As<ConnectionError>(r.error());
    ASSERT_NE(nullptr, ce) << r.error().Message();
    EXPECT_TRUE(base::Is(ce->Wrapped, base::ErrCanceled));
    EXPECT_EQ("connection(" + held->id() + ") incomplete read of message header: context canceled",
              ce->Message());
    EXPECT_TRUE(base::Is(ctx.Cause(), cause));
    EXPECT_FALSE(held->alive());
    EXPECT_FALSE(held->awaitRemainingBytes());
    bounded.cancel();
  }
}

TEST_F(ConnectionToServer, ServerClosesInsteadOfReplying) {
  auto conn = Connected(address_, {Handshake(std::make_shared<TestHandshaker>())});
  RoundTrip(*conn, base::Context::Background(), FailNextPing(true));
  ASSERT_FALSE(conn->writeWireMessage(base::Context::Background(), Msg(Command("ping", "admin"))));
  auto r = conn->readWireMessage(base::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ("connection(" + conn->id() +
                ") incomplete read of message header: connection closed unexpectedly by the "
                "other side: EOF",
            r.error().Message());
  EXPECT_FALSE(conn->alive());
  EXPECT_FALSE(conn->awaitRemainingBytes());
  // The fail point is used up: a new connection gets its answer.
  auto next = Connected(address_, {Handshake(std::make_shared<TestHandshaker>())});
  RoundTrip(*next, base::Context::Background(), Command("ping", "admin"));
}

TEST(ConnectionRead, RepliesArrivingInPieces) {
  Bytes reply = Length(100);
  reply.resize(100);
  for (size_t i = 4; i < reply.size(); ++i) reply[i] = static_cast<uint8_t>(i);
  auto slice = [&](size_t from, size_t to) {
    return Bytes(reply.begin() + from, reply.begin() + to);
  };
  struct Case {
    const char* name;
    std::vector<Bytes> pieces;       // sent with a pause before each but the first, then silence
    std::optional<int32_t> awaited;  // absent: the connection is closed, or the read succeeded
    std::string error;               // empty: the read returns the whole reply
  } cases[] = {
      {"2 of 4 length bytes, one at a time",
       {slice(0, 1), slice(1, 2)},
       std::nullopt,
       std::string("incomplete read of message header") + kReadTimedOut},
      {"10 body bytes of 100, in pieces",
       {slice(0, 2), slice(2, 4), slice(4, 9), slice(9, 14)},
       86,
       std::string("incomplete read of full message") + kReadTimedOut},
      {"the whole reply in pieces",
       {slice(0, 2), slice(2, 4), slice(4, 14), slice(14, 100)},
       std::nullopt,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer;
    auto conn = Connected(peer.address(), {});
    peer.Accept();
    std::jthread sender = peer.SendInPieces(c.pieces, 10ms);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 400ms);
    auto r = conn->readWireMessage(ctx);
    cancel();
    sender.join();
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(reply, *r);
      EXPECT_TRUE(conn->alive());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ("connection(" + conn->id() + ") " + c.error, r.error().Message());
      EXPECT_EQ(c.awaited.has_value(), conn->alive());
    }
    EXPECT_EQ(c.awaited, conn->awaitRemainingBytes());
  }
}

// Replies that share a read of the stream, and one larger than what a read takes at a time,
// come out whole and in order; bytes of the next reply read with one that then times out make the
// connection unusable, as a partial header always did.
TEST(ConnectionRead, RepliesSharingReadsAndOneLongerThanARead) {
  auto message = [](int32_t n, uint8_t fill) {
    Bytes b = Length(n);
    b.resize(static_cast<size_t>(n), fill);
    return b;
  };
  const Bytes a = message(100, 1);
  const Bytes b = message(30, 2);
  const Bytes c = message(40000, 3);
  const Bytes d = message(20, 4);
  Bytes first = a;
  first.insert(first.end(), b.begin(), b.end());
  first.insert(first.end(), c.begin(), c.begin() + 10);
  const Bytes rest(c.begin() + 10, c.end());
  Bytes last = d;
  last.insert(last.end(), {5, 0});  // half of the next header, then silence

  Peer peer;
  auto conn = Connected(peer.address(), {});
  peer.Accept();
  std::jthread sender = peer.SendInPieces({first, rest, last}, 20ms);
  for (const Bytes* want : {&a, &b, &c, &d}) {
    auto r = conn->readWireMessage(base::Context::Background());
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*want, *r);
  }
  sender.join();
  EXPECT_EQ("connection(" + conn->id() + ") incomplete read of message header" + kReadTimedOut,
            ReadError(*conn, 100ms));
  EXPECT_EQ(std::nullopt, conn->awaitRemainingBytes());
  EXPECT_FALSE(conn->alive());
}

// The process's peak resident memory so far, in bytes.
size_t PeakResidentBytes() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<size_t>(usage.ru_maxrss) * 1024;
}

// A server that advertises the largest maximum and declares a reply of 2,000,000,000 bytes does
// not make the client commit them before they come: a stream that ends after a megabyte costs
// about the default maximum. A real reply longer than that is read whole as its bytes arrive.
TEST(ConnectionRead, ADeclaredLengthCommitsMemoryAsItsBytesArrive) {
  {
    Peer peer;
    auto conn = connection::New(address::Address(peer.address()),
                                {Handshake(std::make_shared<FixedHandshaker>(0xffffffffu))});
    ASSERT_FALSE(conn->connect(base::Context::Background()));
    peer.Accept();
    Bytes message = Length(2'000'000'000);
    message.resize(1 << 20, 7);
    peer.Send(message);
    peer.CloseClient();
    const size_t before = PeakResidentBytes();
    EXPECT_EQ("connection(" + conn->id() +
                  ") incomplete read of full message: connection closed unexpectedly by the other "
                  "side: EOF",
              ReadError(*conn));
    EXPECT_LT(PeakResidentBytes() - before, size_t{512} << 20);
  }
  Peer peer;
  auto conn = connection::New(address::Address(peer.address()),
                              {Handshake(std::make_shared<FixedHandshaker>(0xffffffffu))});
  ASSERT_FALSE(conn->connect(base::Context::Background()));
  peer.Accept();
  Bytes message = Length(kUpFrontReplyBytes + 5'000'001);
  message.resize(kUpFrontReplyBytes + 5'000'001, 7);
  // Marks every few kilobytes, so that bytes out of place show.
  for (size_t i = 4; i < message.size(); i += 4093) message[i] = static_cast<uint8_t>(i / 4093);
  std::jthread sender = peer.SendInPieces({message}, 0ms);
  auto r = conn->readWireMessage(base::Context::Background());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(*r == message);
}

// Holds each dial until its context ends (10 s at most); `started` is set once the dial has
// begun.
class StallingDialer final : public Dialer {
 public:
  base::Result<std::unique_ptr<NetConn>> DialContext(const base::Context& ctx, std::string_view,
                                                     std::string_view) override {
    started.set_value();
    auto [bounded, cancel] = base::WithTimeout(ctx, std::chrono::seconds(10));
    bounded.Wait();
    cancel();
    if (!ctx.Done()) return base::Unexpected(base::New("the dial was never stopped"));
    return base::Unexpected(ctx.Err());
  }
  std::promise<void> started;
};

// Writes nothing; says it has begun, then waits (10 s at most) for a reply that never comes.
class StallingHandshaker final : public Handshaker {
 public:
  base::Result<HandshakeInformation> GetHandshakeInformation(const base::Context& ctx,
                                                             const address::Address&,
                                                             qnet::Connection& conn) override {
    started.set_value();
    auto [bounded, cancel] = base::WithTimeout(ctx, std::chrono::seconds(10));
    auto reply = conn.Read(bounded);
    cancel();
    if (!reply) return base::Unexpected(reply.error());
    return HandshakeInformation{};
  }
  base::Error FinishHandshake(const base::Context&, qnet::Connection&) override { return nullptr; }
  std::promise<void> started;
};

TEST(Connection, CloseStopsAConnectInProgress) {
  {
    SCOPED_TRACE("during the dial");
    auto dialer = std::make_shared<StallingDialer>();
    std::future<void> dialing = dialer->started.get_future();
    auto conn = connection::New(address::Address("127.0.0.1:1"),
                                {WithDialer([&](std::shared_ptr<Dialer>) { return dialer; })});
    auto connecting =
        std::async(std::launch::async, [&] { return conn->connect(base::Context::Background()); });
    dialing.wait();
    EXPECT_FALSE(conn->close());
    const base::Error err = connecting.get();
    EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err.Message();
    const auto* ce = base::As<ConnectionError>(err);
    ASSERT_NE(nullptr, ce);
    EXPECT_EQ(
        "connection() error occurred during connection handshake: failed to connect to "
        "127.0.0.1:1: context canceled",
        ce->Message());
    EXPECT_FALSE(conn->alive());
  }
  {
    SCOPED_TRACE("during the handshake");
    Peer peer;
    auto handshaker = std::make_shared<StallingHandshaker>();
    std::future<void> handshaking = handshaker->started.get_future();
    auto conn = connection::New(address::Address(peer.address()), {Handshake(handshaker)});
    auto connecting =
        std::async(std::launch::async, [&] { return conn->connect(base::Context::Background()); });
    handshaking.wait();
    peer.Accept();
    EXPECT_FALSE(conn->close());
    const base::Error err = connecting.get();
    const auto* ce = base::As<ConnectionError>(err);
    ASSERT_NE(nullptr, ce) << err.Message();
    EXPECT_TRUE(ce->init);
    EXPECT_FALSE(conn->alive());
    EXPECT_TRUE(peer.SeesEndOfStream());
  }
}

// A message in parts: more parts than one system call takes, empty ones among them, and more
// bytes than the socket buffers hold, so that writes stop part-way through a part.
TEST(ConnectionWrite, PartsArriveInOrder) {
  Peer peer;
  auto conn = Connected(peer.address(), {});
  peer.Accept();
  EXPECT_TRUE(conn->gathersWrites());
  std::vector<Bytes> pieces;
  Bytes whole;
  for (size_t i = 0; i < 5000; ++i) {
    pieces.emplace_back(i % 7 == 3 ? 0 : (i * 7919) % 4000, static_cast<uint8_t>(i));
    whole.insert(whole.end(), pieces.back().begin(), pieces.back().end());
  }
  std::vector<std::span<const uint8_t>> parts(pieces.begin(), pieces.end());
  std::future<Bytes> received =
      std::async(std::launch::async, [&] { return peer.Receive(whole.size()); });
  ASSERT_FALSE(conn->writeWireMessageParts(base::Context::Background(), parts));
  EXPECT_TRUE(received.get() == whole);
}

TEST(ConnectionErrorText, Parts) {
  EXPECT_EQ("connection(x)", NewConnectionError("x", nullptr, false, "").Message());
  EXPECT_EQ("connection(<closed>) connection is closed", ErrConnectionClosed.Message());
  base::Error wrapped = NewConnectionError("a[-1]", base::New("boom"), true, "m");
  EXPECT_EQ("connection(a[-1]) error occurred during connection handshake: m: boom",
            wrapped.Message());
}

}  // namespace connection_test
}  // namespace quarro::topology
