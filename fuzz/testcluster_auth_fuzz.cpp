// Drives the server's SASL conversations (SCRAM-SHA-1, SCRAM-SHA-256, PLAIN, AWS, OIDC) with
// arbitrary client messages, the way a connection's commands do, and runs each message through
// the payload parsers directly. The server's nonces and salts are fixed, so the seeds hold whole
// valid exchanges and the fuzzer starts from conversations that succeed.
//
// Input: one selector byte, then messages as a 2-byte little-endian length and that many bytes.
// The selector's low bits pick the mechanism; with bit 0x40 each message is a whole command
// document (saslStart, then saslContinue; the first also as hello's speculativeAuthenticate),
// run both on a session and through the server's command dispatch with access control on;
// otherwise it is the payload of a saslStart and then of saslContinues.
//
// Nothing may crash, hang or trip the sanitizers; every refusal is a command error with one of
// the authentication codes, and no error text carries a configured secret.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "testcluster/auth/auth_errors.h"
#include "testcluster/auth/auth_server.h"
#include "testcluster/auth/aws.h"
#include "testcluster/auth/aws_signature.h"
#include "testcluster/auth/oidc.h"
#include "testcluster/auth/plain.h"
#include "testcluster/auth/scram.h"
#include "testcluster/auth/session.h"
#include "testcluster/commands/commands.h"
#include "testcluster/core/errors.h"

namespace {

using namespace testcluster;
using namespace testcluster::auth;

constexpr const char* kSecrets[] = {"pencil", "fuzz-secret-key", "fuzz-session-token",
                                    "fuzz.jwt.token", "pat-password"};

void Check(bool condition) {
  if (!condition) std::abort();
}

AuthServer& Server() {
  static AuthServer* server = [] {
    AuthOptions o;
    o.users = {.scram_sha1_iterations = 2, .scram_sha256_iterations = 2};
    o.aws = AwsOptions{.sts_host = "sts.us-east-2.quarrodb.test",
                       .keys = {{"AKIDFUZZ", "fuzz-secret-key", "fuzz-session-token",
                                 "arn:aws:iam::0:user/fuzz"}}};
    o.oidc = OidcOptions{.issuer = "https://idp.quarrodb.test",
                         .client_id = "fuzz",
                         .request_scopes = {"openid"},
                         .tokens = {{"fuzz.jwt.token", "idp/fuzz"}}};
    auto created = AuthServer::Create(o);
    Check(created.has_value());
    AuthServer* s = created->release();
    s->users().SetSaltSourceForTest(
        [](Hash) { return Bytes{'s', 'a', 'l', 't', 's', 'a', 'l', 't'}; });
    s->SetNonceSourceForTest([](std::string_view mechanism) {
      return mechanism == kAws ? Bytes(32, 0x42) : Bytes{'s', 'r', 'v', 'n', 'o', 'n', 'c', 'e'};
    });
    Check(!s->users().Create({.db = "admin", .name = "user", .password = "pencil"}));
    Check(!s->users().Create({.db = "$external", .name = "pat", .password = "pat-password"}));
    Check(!s->users().Create({.db = "$external", .name = "arn:aws:iam::0:user/fuzz"}));
    Check(!s->users().Create({.db = "$external", .name = "idp/fuzz"}));
    return s;
  }();
  return *server;
}

// A standalone server's command state over the same users, with access control on.
ServerState& Dispatch() {
  static ServerState* state = [] {
    ServerOptions o;
    o.auth = true;
    auto data = std::make_shared<ClusterData>();
    data->auth = std::shared_ptr<AuthServer>(std::shared_ptr<AuthServer>(), &Server());
    ServerContext context{.data = std::move(data),
                          .topology = std::make_shared<Topology>(DeploymentKind::kStandalone, "")};
    return new ServerState(std::move(o), std::move(context));
  }();
  return *state;
}

// Whether the dispatch may run the command: every command of an unauthenticated connection
// (access control refuses all but the conversation, so nothing changes), and afterwards only the
// conversation's own, so the users and the store stay as the seeds expect.
bool MayDispatch(const ConnState& conn, const Document& cmd) {
  if (!conn.auth->IsAuthenticated()) return true;
  std::string_view name = CommandName(cmd);
  return name == "saslStart" || name == "saslContinue" || name == "authenticate" ||
         name == "logout";
}

// Every reply of the dispatch has ok; an authentication failure's text carries no secret. (Other
// refusals may quote what the client named, a command or a field, as a real server does.)
void CheckReply(const Document& reply) {
  const Value* ok = reply.Get("ok");
  Check(ok != nullptr && ok->type == Type::kDouble);
  const Value* msg = reply.Get("errmsg");
  const Value* code = reply.Get("code");
  if (msg == nullptr || code == nullptr) return;
  if (code->num == kProtocolError || code->num == kAuthenticationFailed ||
      code->num == kMechanismUnavailable || code->num == kUnauthorized) {
    for (const char* secret : kSecrets) Check(msg->str.find(secret) == std::string::npos);
  }
}

struct Mechanism {
  std::string_view name;
  std::string_view db;
};
constexpr Mechanism kMechanisms[] = {{kScramSha1, "admin"},
                                     {kScramSha256, "admin"},
                                     {kPlain, "$external"},
                                     {kAws, "$external"},
                                     {kOidc, "$external"}};

template <class T>
void CheckRefusal(const base::Result<T>& r) {
  if (r) return;
  const CommandError* ce = base::As<CommandError>(r.error());
  Check(ce != nullptr);
  Check(ce->code() == kProtocolError || ce->code() == kAuthenticationFailed ||
        ce->code() == kMechanismUnavailable || ce->code() == kBadValue);
  std::string text = r.error().Message();
  for (const char* secret : kSecrets) Check(text.find(secret) == std::string::npos);
}

void Parse(std::span<const uint8_t> m) {
  std::string_view text(reinterpret_cast<const char*>(m.data()), m.size());
  CheckRefusal(ParseScramClientFirst(text));
  CheckRefusal(ParseScramClientFinal(text));
  CheckRefusal(ParsePlainMessage(m));
  CheckRefusal(ParseAwsClientFirst(m));
  CheckRefusal(ParseAwsClientFinal(m));
  CheckRefusal(ParseAwsAuthorization(text));
  CheckRefusal(ParseOidcClientMessage(m));
}

Document Payload(bool start, std::string_view mechanism, int32_t id, std::span<const uint8_t> m) {
  Document d;
  if (start) {
    d.Append("saslStart", Value::Int32(1));
    d.Append("mechanism", Value::String(mechanism));
    Document o;
    o.Append("skipEmptyExchange", Value::Bool(true));
    d.Append("options", Value::Doc(std::move(o)));
  } else {
    d.Append("saslContinue", Value::Int32(1));
    d.Append("conversationId", Value::Int32(id));
  }
  d.Append("payload", Value::Binary(0, m));
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Mechanism& mech = kMechanisms[(data[0] & 0x3f) % std::size(kMechanisms)];
  bool documents = (data[0] & 0x40) != 0;
  std::vector<std::span<const uint8_t>> messages;
  for (size_t at = 1; at + 2 <= size && messages.size() < 8;) {
    size_t len = data[at] | (static_cast<size_t>(data[at + 1]) << 8);
    at += 2;
    if (len > size - at) len = size - at;
    messages.emplace_back(data + at, len);
    at += len;
  }

  AuthSession session(Server());
  ConnState conn;
  conn.auth = std::make_shared<AuthSession>(Server());
  for (size_t i = 0; i < messages.size(); ++i) {
    std::span<const uint8_t> m = messages[i];
    Parse(m);
    base::Result<Document> reply;
    if (documents) {
      base::Result<Document> cmd = ParseDocument(m);
      if (!cmd) continue;
      if (MayDispatch(conn, *cmd)) {
        CheckReply(
            RunCommand(Dispatch(), conn, Request{.db = std::string(mech.db), .body = *cmd}).reply);
      }
      if (i == 0) {
        ConnState hello_conn;
        hello_conn.auth = std::make_shared<AuthSession>(Server());
        Document hello;
        hello.Append("hello", Value::Int32(1));
        hello.Append("speculativeAuthenticate", Value::Doc(*cmd));
        CheckReply(RunCommand(Dispatch(), hello_conn, Request{.db = "admin", .body = hello}).reply);
        AuthSession speculative(Server());
        (void)speculative.Speculate(Value::Doc(*cmd));
        reply = session.SaslStart(mech.db, *cmd);
        CheckRefusal(session.Authenticate("$external", *cmd));
      } else {
        reply = session.SaslContinue(mech.db, *cmd);
      }
    } else {
      reply = i == 0 ? session.SaslStart(mech.db, Payload(true, mech.name, 0, m))
                     : session.SaslContinue(mech.db, Payload(false, mech.name, 1, m));
    }
    CheckRefusal(reply);
    if (reply) {
      const Value* id = reply->Get("conversationId");
      const Value* done = reply->Get("done");
      Check(id != nullptr && id->type == Type::kInt32);
      Check(done != nullptr && done->type == Type::kBoolean);
    }
  }
  if (session.IsAuthenticated()) {
    const std::string& name = session.user()->name;
    Check(name == "user" || name == "pat" || name == "arn:aws:iam::0:user/fuzz" ||
          name == "idp/fuzz");
  }
  return 0;
}
