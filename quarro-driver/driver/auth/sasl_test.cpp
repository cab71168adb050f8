// The SASL conversation loop against a scripted server: the conversation id it sends, when it
// stops, its error texts, and that the client is closed however the exchange ends.

#include "quarro-driver/driver/auth/sasl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>

#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/driver/wire_request.h"
#include "quarro-driver/driver/wiremessage/wiremessage.h"

namespace quarro::auth {
namespace sasl_test {

namespace bc = quarro::bsoncore;
namespace wm = driver::wiremessage;
using Bytes = std::vector<uint8_t>;

struct Reply {
  int32_t ok = 1;
  int64_t conversation_id = 1;
  int32_t code = 0;
  bool done = false;
  std::string payload{};
};

Bytes Doc(const Reply& r) {
  Bytes d;
  const int32_t at = bc::AppendDocumentStart(d);
  bc::AppendDoubleElement(d, "ok", r.ok);
  bc::AppendInt64Element(d, "conversationId", r.conversation_id);
  if (r.code != 0) bc::AppendInt32Element(d, "code", r.code);
  if (r.ok == 0) {
    bc::AppendStringElement(d, "errmsg", "refused");
    bc::AppendStringElement(d, "codeName", "AuthenticationFailed");
  }
  bc::AppendBooleanElement(d, "done", r.done);
  bc::AppendBinaryElement(d, "payload", 0, Bytes(r.payload.begin(), r.payload.end()));
  EXPECT_FALSE(bc::AppendDocumentEnd(d, at));
  return d;
}

// Answers each OP_MSG with the next scripted reply and keeps the bodies it was sent.
class ScriptedServer final : public qnet::ReadWriteCloser {
 public:
  explicit ScriptedServer(std::deque<Reply> replies) : replies_(std::move(replies)) {}
  base::Result<Bytes> Read(const base::Context&) override {
    if (replies_.empty()) return std::unexpected(base::New("no reply scripted"));
    Bytes m;
    const int32_t at = wm::AppendHeaderStart(m, 1, last_request_id_, wm::OpCode::OpMsg);
    driver::AppendMsgFlagsAndBody(m, 0, Doc(replies_.front()));
    wm::PatchLength(m, at);
    replies_.pop_front();
    return m;
  }
  base::Error Write(const base::Context&, std::span<const uint8_t> m) override {
    std::memcpy(&last_request_id_, m.data() + 4, 4);
    bc::Document body(m.subspan(21));
    sent.emplace_back(body.bytes().begin(), body.bytes().end());
    return nullptr;
  }
  base::Error Close() override { return nullptr; }

  std::vector<Bytes> sent;

 private:
  std::deque<Reply> replies_;
  int32_t last_request_id_ = 0;
};

// Completes after `complete_after` challenges; records whether it was closed.
class FakeClient final : public SaslClient, public SaslClientCloser {
 public:
  explicit FakeClient(int complete_after, base::Error start_err = nullptr)
      : complete_after_(complete_after), start_err_(std::move(start_err)) {}
  bool Completed() override { return steps_ >= complete_after_; }
  base::Result<Bytes> Next(const base::Context&, std::span<const uint8_t>) override {
    ++steps_;
    return Bytes{'r'};
  }
  StartResult Start() override { return {"FAKE", Bytes{'s'}, start_err_}; }
  void Close() override {
    ++closed;
    if (closed_out != nullptr) ++*closed_out;
  }

  int closed = 0;
  int* closed_out = nullptr;  // also counted here, for a client the test does not own

 private:
  int complete_after_;
  base::Error start_err_;
  int steps_ = 0;
};

struct Fixture {
  explicit Fixture(std::deque<Reply> replies)
      : server(std::make_shared<ScriptedServer>(std::move(replies))),
        conn(qnet::NewConnection(server)) {
    cfg.Connection = conn.get();
  }
  std::shared_ptr<ScriptedServer> server;
  std::shared_ptr<qnet::Connection> conn;
  AuthConfig cfg;
};

TEST(SaslConversation, EveryContinueNamesTheFirstConversationId) {
  Fixture f({{.conversation_id = 9, .payload = "b"},
             {.conversation_id = 11, .done = true, .payload = "c"}});
  FakeClient client(/*complete_after=*/3);
  saslConversation conv(client, "admin", /*speculative=*/true);
  ASSERT_TRUE(conv.FirstMessage());
  const base::Error err =
      conv.Finish(base::Context(), f.cfg, Doc({.conversation_id = 7, .payload = "a"}));
  ASSERT_FALSE(err) << err.Message();
  // The third challenge came with done: it is only checked, nothing more is sent.
  ASSERT_EQ(f.server->sent.size(), 2u);
  for (const Bytes& sent : f.server->sent) {
    bc::Document d(sent);
    EXPECT_EQ(d.Lookup("saslContinue").Int32(), 1);
    EXPECT_EQ(d.Lookup("conversationId").type, bc::TypeInt32);
    EXPECT_EQ(d.Lookup("conversationId").Int32(), 7);
    EXPECT_EQ(d.Lookup("$db").StringValue(), "admin");
  }
  EXPECT_EQ(client.closed, 1);
}

TEST(SaslConversation, ClosesTheClientOnEveryWayOut) {
  const std::string failed = "unable to authenticate using mechanism \"FAKE\"";
  struct Case {
    const char* name;
    std::deque<Reply> replies;
    base::Error start_err;
    std::string want;  // empty: success
  } cases[] = {
      {"done at once", {{.done = true}}, nullptr, ""},
      {"a non-zero code", {{.code = 5}}, nullptr, failed},
      {"a refused saslStart",
       {{.ok = 0, .code = 18}},
       nullptr,
       failed + ": (AuthenticationFailed) refused"},
      {"a failed start", {}, base::New("no start"), failed + ": no start"},
      {"a refused saslContinue",
       {{}, {.ok = 0, .code = 18}},
       nullptr,
       failed + ": (AuthenticationFailed) refused"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(std::move(c.replies));
    FakeClient client(/*complete_after=*/1, c.start_err);
    const base::Error err = ConductSaslConversation(base::Context(), f.cfg, "$external", client);
    EXPECT_EQ(err ? err.Message() : "", c.want);
    if (err) {
      const auto* ae = base::As<Error>(err);
      ASSERT_NE(ae, nullptr);
      EXPECT_EQ(ae->message(), failed);
    }
    EXPECT_EQ(client.closed, 1);
  }
  // A speculative conversation the server never answered is dropped unfinished.
  int closed = 0;
  {
    auto owned = std::make_unique<FakeClient>(1);
    owned->closed_out = &closed;
    saslConversation conv(std::move(owned), "admin", /*speculative=*/true);
    ASSERT_TRUE(conv.FirstMessage());
  }
  EXPECT_EQ(closed, 1);
}

// A server that never says done gets one answer past the client's completion and then an error,
// instead of an answer to every challenge it sends.
TEST(SaslConversation, AServerThatNeverEndsItIsRefused) {
  for (int complete_after : {0, 1, 2}) {
    SCOPED_TRACE(complete_after);
    std::deque<Reply> replies(10, Reply{.payload = "more"});
    Fixture f(replies);
    FakeClient client(complete_after);
    const base::Error err = ConductSaslConversation(base::Context(), f.cfg, "admin", client);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(),
              "unable to authenticate using mechanism \"FAKE\": server did not end the "
              "conversation after the client completed it");
    // The saslStart, the answers until completion, and the one answer after it.
    EXPECT_EQ(f.server->sent.size(), static_cast<size_t>(2 + complete_after));
    EXPECT_EQ(client.closed, 1);
  }
}

}  // namespace sasl_test
}  // namespace quarro::auth
