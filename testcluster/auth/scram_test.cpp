// SCRAM conversations as a connection drives them: the published example exchanges byte for
// byte, then the ways a client can fail.

#include "testcluster/auth/scram.h"

#include <gtest/gtest.h>

#include "testcluster/auth/auth_server.h"
#include "testcluster/auth/sasl_for_test.h"
#include "testcluster/auth/session.h"

namespace testcluster::auth {
namespace scram_test {

// Both SCRAM iteration counts get the same value, so a test sees one count whichever hash it uses.
// A failed Create is reported with its message, through EXPECT because ASSERT cannot be used in a
// function that returns a value.
std::unique_ptr<AuthServer> NewServer(int32_t iterations = 4096) {
  AuthOptions o;
  o.users.scram_sha1_iterations = iterations;
  o.users.scram_sha256_iterations = iterations;
  auto s = AuthServer::Create(o);
  EXPECT_TRUE(s) << s.error().Message();
  return std::move(*s);
}

// A text that does not decode is recorded as a test failure and gives empty bytes, so the caller
// runs on and its own comparisons fail too.
Bytes FromBase64(std::string_view text) {
  base::Result<std::vector<uint8_t>> b = base::Base64Decode(text);
  EXPECT_TRUE(b);
  return b ? *b : Bytes();
}

// The example exchanges of RFC 5802 (SHA-1) and RFC 7677 (SHA-256): user "user", SCRAM password
// "pencil", with the examples' nonces and salts injected.
struct ExampleCase {
  const char* name;
  std::string_view mechanism;
  // The client messages are sent exactly as written here; no client code computes them in the
  // example test.
  const char* client_first;
  // Only the server's half of the nonce. The full one is the client's r= value followed by this,
  // as the r= in server_first shows.
  const char* server_nonce;
  // Base64 text, decoded before it is injected; the same text must come back as the s= attribute
  // of server_first.
  const char* salt;
  const char* server_first;
  const char* client_final;
  // The v= attribute proves that the server holds the credential too, so comparing it checks the
  // server's side of the key derivation.
  const char* server_final;
};

const ExampleCase kExamples[] = {
    {"RFC 5802", kScramSha1, "n,,n=user,r=fyko+d2lbbFgONRv9qkxdawL", "3rfcNHYJY1ZVvWVs7j",
     "QSXCR+Q6sek8bf92", "r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,s=QSXCR+Q6sek8bf92,i=4096",
     "c=biws,r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,p=v0X8v3Bz2T0CJGbJQyF0X+HI4Ts=",
     "v=rmF9pqV8S7suAoZWja4dJRkFsKQ="},
    {"RFC 7677", kScramSha256, "n,,n=user,r=rOprNGfwEbeRWgbNEkqO", "%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0",
     "W22ZaJ0SNY7soEsUEjb6gQ==",
     "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096",
     "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,p=dHzbZapWIk4jUhN+"
     "Ute9ytag9zjfMHgsqmmiz7AndVQ=",
     "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4="},
};

// Each example gets a server of its own because the salt, nonce and user are put into that server.
// With these fixed, both server replies are fully determined and can be compared as whole strings.
TEST(ScramConversation, ExampleExchangesByteForByte) {
  for (const ExampleCase& c : kExamples) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<AuthServer> server = NewServer();
    Bytes salt = FromBase64(c.salt);
    if (c.mechanism == kScramSha1) {
      // SHA-1 users normally run on the digest of name and password; the example runs on the
      // password itself, so its credential is put in as derived from "pencil".
      User u;
      // The database must be the one given to SaslStart below, since users are looked up by
      // database and name.
      u.db = "admin";
      u.name = "user";
      u.mechanisms = {std::string(kScramSha1)};
      u.scram_sha1 = ScramCredential::Derive(Hash::kSha1, "pencil", salt, 4096);
      // PutForTest stores the finished credential as it is. Create would derive it from the digest
      // of name and password, and the example's proof would then not match.
      server->users().PutForTest(std::move(u));
    } else {
      // The lambda refers to the local `salt`, so the source is only good within this pass of the
      // loop. Create draws the salt from it when it derives the credential.
      server->users().SetSaltSourceForTest([&](Hash) { return salt; });
      // Create returns an error object that is false on success, hence ASSERT_FALSE. The default
      // count of NewServer, 4096, has to equal the i=4096 in the example.
      ASSERT_FALSE(server->users().Create({.db = "admin", .name = "user", .password = "pencil"}));
    }
    std::string nonce = c.server_nonce;
    // The source must be in place before SaslStart, where the server makes its half of the nonce;
    // it hands out the same bytes on every call.
    server->SetNonceSourceForTest(
        [&](std::string_view) { return Bytes(nonce.begin(), nonce.end()); });

    AuthSession session(*server);
    auto first = session.SaslStart("admin", SaslStartCommand(c.mechanism, c.client_first));
    ASSERT_TRUE(first) << first.error().Message();
    // This one comparison covers the joined nonce, the encoded salt and the iteration count.
    EXPECT_EQ(PayloadOf(first), c.server_first);
    EXPECT_FALSE(DoneOf(first));
    // The first reply proves nothing about the client yet; the session takes a user only from a
    // step that reports done.
    EXPECT_FALSE(session.IsAuthenticated());

    // The id is taken from the reply, as a real client would do, and must be sent back or the
    // session drops the conversation.
    int32_t id = static_cast<int32_t>(first->Get("conversationId")->num);
    auto final = session.SaslContinue("admin", SaslContinueCommand(id, c.client_final));
    ASSERT_TRUE(final) << final.error().Message();
    EXPECT_EQ(PayloadOf(final), c.server_final);
    // The step that checks the proof is also the last one here, with no empty round after it.
    EXPECT_TRUE(DoneOf(final));
    ASSERT_TRUE(session.IsAuthenticated());
    EXPECT_EQ(session.user()->name, "user");
  }
}

// Checks the counterpart of the SHA-1 example: a user made through Create is stored with keys
// derived from the digest, not from "pencil" itself. Comparing the stored keys needs no
// conversation.
TEST(ScramConversation, StoredSha1CredentialRunsOnTheDigestOfNameAndPassword) {
  std::unique_ptr<AuthServer> server = NewServer();
  Bytes salt = FromBase64("QSXCR+Q6sek8bf92");
  server->users().SetSaltSourceForTest([&](Hash) { return salt; });
  ASSERT_FALSE(server->users().Create({.db = "admin", .name = "user", .password = "pencil"}));
  auto user = server->users().Find("admin", "user");
  ASSERT_NE(user, nullptr);
  // The hex text stands where the password would go. With equal salt and count, the keys can only
  // agree if Create fed the same text into the derivation.
  ScramCredential want =
      ScramCredential::Derive(Hash::kSha1, "dfc34a8bbe2aed1a4ab9aa302d332a2b", salt, 4096);
  EXPECT_EQ(user->scram_sha1->stored_key, want.stored_key);
  EXPECT_EQ(user->scram_sha1->server_key, want.server_key);
}

// Fixture with one user, ada on database "app", who has credentials for both hashes. Client makes
// the client side, Begin sends the first message and Run carries a conversation through its second
// step, so a test can step in at the point where it wants to fail.
class ScramFailures : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = NewServer(1024);  // below the clients' minimum: the server uses it as configured
    ASSERT_FALSE(
        server_->users().Create({.db = "app", .name = "ada", .password = "correct horse"}));
  }

  // The SHA-1 client has to start from the same digest as the stored credential: for password "x"
  // it runs on the hex MD5 of "ada:quarro:x". The SHA-256 client uses the password unchanged.
  ScramClientForTest Client(Hash hash, std::string password) {
    std::string scram_password = hash == Hash::kSha1 ? Md5Hex("ada:quarro:" + password) : password;
    return {hash, "ada", scram_password};
  }

  // Starts a conversation on "app" and returns the client's final message for it ("" when the
  // start failed); `server_final` receives what the server must answer.
  static std::string Begin(AuthSession& session, std::string_view mechanism,
                           const ScramClientForTest& client, std::string* server_final,
                           bool skip = true) {
    auto first = session.SaslStart("app", SaslStartCommand(mechanism, client.First(), skip));
    EXPECT_TRUE(first) << first.error().Message();
    // The final message can only be made from the server's reply, since the proof covers the
    // server's nonce, salt and iteration count.
    return first ? client.Final(PayloadOf(first), server_final) : "";
  }

  // Runs a whole conversation; returns the result of the final step.
  base::Result<Document> Run(AuthSession& session, std::string_view mechanism,
                             const ScramClientForTest& client, bool skip = true) {
    std::string server_final;
    std::string final = Begin(session, mechanism, client, &server_final, skip);
    // The id 1 is right only for the first conversation of a session, because the session counts
    // up from 0. Callers therefore pass a session on which none has been started.
    auto reply = session.SaslContinue("app", SaslContinueCommand(1, final));
    // A refused step carries no payload, so the server's signature is compared only on success;
    // the caller checks the error.
    if (reply) {
      EXPECT_EQ(PayloadOf(reply), server_final);
    }
    return reply;
  }

  std::unique_ptr<AuthServer> server_;
};

// Runs each mechanism twice: once to look at the count announced in the first reply, once through
// to a login.
TEST_F(ScramFailures, BothMechanismsAcceptTheRightPasswordAndHonourTheIterationCount) {
  for (auto [mechanism, hash] :
       {std::pair{kScramSha1, Hash::kSha1}, {kScramSha256, Hash::kSha256}}) {
    SCOPED_TRACE(mechanism);
    AuthSession session(*server_);
    // The password "x" is wrong, but that does not matter here: the first message holds only the
    // name and nonce, so the server cannot tell yet.
    auto first = session.SaslStart("app", SaslStartCommand(mechanism, Client(hash, "x").First()));
    ASSERT_TRUE(first);
    EXPECT_TRUE(PayloadOf(first).ends_with(",i=1024")) << PayloadOf(first);

    // Run sends conversation id 1, which a session that has already started a conversation would
    // refuse.
    AuthSession fresh(*server_);
    auto done = Run(fresh, mechanism, Client(hash, "correct horse"));
    ASSERT_TRUE(done) << done.error().Message();
    EXPECT_TRUE(DoneOf(done));
    EXPECT_TRUE(fresh.IsAuthenticated());
  }
}

// The two cases fail at different steps, a wrong password at the proof and an unknown user already
// at saslStart, but code and message must be the same in both.
TEST_F(ScramFailures, WrongPasswordAndUnknownUserFailAlike) {
  AuthSession session(*server_);
  auto wrong = Run(session, kScramSha256, Client(Hash::kSha256, "wrong horse"));
  EXPECT_EQ(CodeOf(wrong), 18);
  EXPECT_EQ(wrong.error().Message(), "Authentication failed.");
  EXPECT_FALSE(session.IsAuthenticated());

  // The same session is used again: the failed proof has dropped its conversation, and a new
  // saslStart is allowed at any time.
  ScramClientForTest stranger{Hash::kSha256, "nobody", "pw"};
  auto unknown = session.SaslStart("app", SaslStartCommand(kScramSha256, stranger.First()));
  EXPECT_EQ(CodeOf(unknown), 18);
  EXPECT_EQ(unknown.error().Message(), "Authentication failed.");

  // The same user on another database is another user.
  auto other_db = session.SaslStart(
      "admin", SaslStartCommand(kScramSha256, Client(Hash::kSha256, "x").First()));
  EXPECT_EQ(CodeOf(other_db), 18);
}

// Without the option the server's signature comes back with done false, and the client has to send
// one more empty payload. The user is set only by that last round, so a verified proof alone does
// not log in yet.
TEST_F(ScramFailures, WithoutSkipEmptyExchangeAnEmptyRoundFinishes) {
  AuthSession session(*server_);
  auto signed_reply = Run(session, kScramSha1, Client(Hash::kSha1, "correct horse"), false);
  ASSERT_TRUE(signed_reply) << signed_reply.error().Message();
  EXPECT_FALSE(DoneOf(signed_reply));
  EXPECT_FALSE(session.IsAuthenticated());
  // The id is still 1: continuing does not change it, only a new start does.
  auto last = session.SaslContinue("app", SaslContinueCommand(1, ""));
  ASSERT_TRUE(last) << last.error().Message();
  EXPECT_TRUE(DoneOf(last));
  EXPECT_EQ(PayloadOf(last), "");
  EXPECT_TRUE(session.IsAuthenticated());
  // The conversation is over.
  EXPECT_EQ(CodeOf(session.SaslContinue("app", SaslContinueCommand(1, ""))), 17);
}

// A continue with a wrong id or database costs the client the whole conversation, not just that
// message. Each case breaks one rule and then sends the correct message to show that it comes too
// late.
TEST_F(ScramFailures, ConversationRulesEndTheConversation) {
  ScramClientForTest client = Client(Hash::kSha256, "correct horse");
  struct Case {
    const char* name;
    int32_t id;
    const char* db;
    int32_t code;
  };
  // Begin starts conversation 1 on "app", so 7 and "admin" are each the only thing wrong in their
  // case.
  const Case cases[] = {
      {"another conversation id", 7, "app", 17},
      {"another database", 1, "admin", 17},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AuthSession session(*server_);
    std::string server_final;
    std::string final = Begin(session, kScramSha256, client, &server_final);
    EXPECT_EQ(CodeOf(session.SaslContinue(c.db, SaslContinueCommand(c.id, final))), c.code);
    // The right message no longer helps: the conversation was dropped.
    EXPECT_EQ(CodeOf(session.SaslContinue("app", SaslContinueCommand(1, final))), 17);
    EXPECT_FALSE(session.IsAuthenticated());
  }
  // A session on which nothing was started has no conversation to continue, whatever the id says.
  AuthSession session(*server_);
  EXPECT_EQ(CodeOf(session.SaslContinue("app", SaslContinueCommand(1, "c=biws"))), 17);
  // SCRAM on $external is a protocol error, 17, rather than the 18 an unknown user gets.
  EXPECT_EQ(CodeOf(session.SaslStart("$external", SaslStartCommand(kScramSha256, client.First()))),
            17);
}

// Every case starts from a genuine exchange and changes the final message in one respect. Messages
// that can be read but do not verify give 18; those that break the message format give 17.
TEST_F(ScramFailures, TamperedFinalMessagesAreRefused) {
  ScramClientForTest client = Client(Hash::kSha256, "correct horse");
  struct Case {
    const char* name;
    // Builds the message to send from the genuine nonce and proof, so that a case replaces only
    // the part it is about.
    std::function<std::string(const std::string& nonce, const std::string& proof)> final;
    int32_t code;
  };
  const Case cases[] = {
      {"nonce not the server's",
       [](auto&, auto& p) { return "c=biws,r=clientnonce0123456789x,p=" + p; }, 18},
      {"channel binding of another header",
       [](auto& n, auto& p) { return "c=eSws,r=" + n + ",p=" + p; }, 18},
      {"short proof", [](auto& n, auto&) { return "c=biws,r=" + n + ",p=AAAA"; }, 18},
      {"no proof", [](auto& n, auto&) { return "c=biws,r=" + n; }, 17},
      {"proof not base64", [](auto& n, auto&) { return "c=biws,r=" + n + ",p=***"; }, 17},
      {"attributes out of order", [](auto& n, auto& p) { return "r=" + n + ",c=biws,p=" + p; }, 17},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AuthSession session(*server_);
    std::string server_final;
    std::string good = Begin(session, kScramSha256, client, &server_final);
    // "c=biws,r=" is 9 characters long, so the nonce starts at index 9 and its length is the
    // position of ",p=" less 9. The proof follows the 3 characters of ",p=".
    std::string nonce = good.substr(9, good.find(",p=") - 9);
    std::string proof = good.substr(good.find(",p=") + 3);
    auto reply = session.SaslContinue("app", SaslContinueCommand(1, c.final(nonce, proof)));
    // The error is only read when there is one; an accepted reply prints "accepted" instead.
    EXPECT_EQ(CodeOf(reply), c.code) << (reply ? "accepted" : reply.error().Message());
    EXPECT_FALSE(session.IsAuthenticated());
  }
}

// Tests the parser alone, without server or session: first what it takes apart, then messages that
// it must refuse with 17.
TEST(ScramMessages, ClientFirstParsing) {
  // The name is unescaped, =2C to a comma and =3D to an equals sign, so "a=2Cb=3Dc" becomes
  // "a,b=c". The trailing extension x=ext is accepted.
  auto ok = ParseScramClientFirst("n,,n=a=2Cb=3Dc,r=abc,x=ext");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->user, "a,b=c");
  EXPECT_EQ(ok->nonce, "abc");
  EXPECT_EQ(ok->gs2_header, "n,,");
  // The bare part keeps the escapes and the extension exactly as sent, because the proof is
  // computed over these bytes and not over the parsed fields.
  EXPECT_EQ(ok->bare, "n=a=2Cb=3Dc,r=abc,x=ext");
  // The flag y is accepted like n, and the a= field between the commas becomes the authzid.
  auto authz = ParseScramClientFirst("y,a=ada,n=ada,r=abc");
  ASSERT_TRUE(authz);
  EXPECT_EQ(authz->authzid, "ada");

  const char* bad[] = {
      "",                       // nothing
      "n",                      // no header end
      "n,,",                    // no bare message
      "p=tls-unique,,n=a,r=b",  // channel binding
      "x,,n=a,r=b",             // unknown flag
      "n,b=x,n=a,r=b",          // authzid without a=
      "n,,m=ext,n=a,r=b",       // mandatory extension
      "n,,r=b,n=a",             // order
      "n,,n=,r=b",              // empty user
      "n,,n=a=2,r=b",           // bad escape
      "n,,n=a=3d,r=b",          // escapes are upper case
      "n,,n=a,r=",              // empty nonce
      "n,,n=a,r=b\x7f",         // nonce outside printable ASCII
      "n,,n=\xff,r=b",          // user not UTF-8
      "n,,n=a,r=b,",            // empty attribute
      "n,,n=a,r=b,1=x",         // attribute name not a letter
  };
  for (const char* m : bad) {
    SCOPED_TRACE(m);
    auto r = ParseScramClientFirst(m);
    EXPECT_EQ(CodeOf(r), 17);
  }
  // The prefix is 9 characters, so the message exceeds kMaxScramMessage by 9 while each of its
  // characters is allowed; only the length can be the reason for the refusal.
  EXPECT_EQ(CodeOf(ParseScramClientFirst("n,,n=a,r=" + std::string(kMaxScramMessage, 'b'))), 17);
}

}  // namespace scram_test
}  // namespace testcluster::auth
