// The QUARRODB-AWS conversation against a client signer written here from the signing scheme
// (generic over its header map), so that the server's fixed rebuild of the request is checked
// against an independent one.

#include "testcluster/auth/aws.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "testcluster/auth/aws_signature.h"
#include "testcluster/auth/sasl_for_test.h"
#include "testcluster/auth/session.h"

namespace testcluster::auth {
namespace aws_test {

// The second label is the region the server derives, because SetUp configures none; it has to
// match the default region in Signing.
constexpr const char* kHost = "sts.us-west-2.quarrodb.test";
// These are the names of the $external users that the configured keys map to, and the ones a
// successful login must report.
constexpr const char* kAda = "arn:aws:iam::000000000000:user/ada";
constexpr const char* kCi = "arn:aws:iam::000000000000:role/ci";

// What one signing uses; tests change single fields to make a bad request.
struct Signing {
  // The defaults describe the permanent key from SetUp, so an unchanged Signing is accepted and
  // each test case differs from a valid request only in what it sets.
  std::string key_id = "AKIDPERMANENT";
  std::string secret = "permanent/secret+key";
  std::string token;
  std::string region = "us-west-2";
  std::string service = "sts";
  std::string date = "20240102T030405Z";
  // Kept apart from `date` so that a case can make the scope and the X-Amz-Date header disagree.
  std::string scope_date;  // empty: the date's first eight digits
  std::string host = kHost;
  std::optional<Bytes> nonce;  // empty: the nonce the server sent
  std::map<std::string, std::string>
      headers;  // added to (or, with an empty value, removed from) the request's
};

std::string Lower(std::string s) {
  // Taking unsigned char matters: tolower is undefined for a negative char value.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Signs POST / with the GetCallerIdentity body and returns the client's final message.
std::string SignedFinal(const Signing& s, const Bytes& server_nonce) {
  // Written out again instead of shared with the server, so a change of the server's body text
  // makes these tests fail.
  const std::string body = "Action=GetCallerIdentity&Version=2011-06-15";
  // The flag is always "n" here, matching the default of ClientFirst; a conversation opened with
  // 'y' would not verify against this signer.
  std::map<std::string, std::string> headers = {
      {"Content-Type", "application/x-www-form-urlencoded"},
      {"Content-Length", std::to_string(body.size())},
      {"X-Amz-Date", s.date},
      {"X-QuarroDB-Server-Nonce", base::Base64Encode(s.nonce.value_or(server_nonce))},
      {"X-QuarroDB-GS2-CB-Flag", "n"},
      {"User-Agent", "tests"},  // never signed
  };
  if (!s.token.empty()) headers["X-Amz-Security-Token"] = s.token;
  // Changes are applied before signing, so a removed header vanishes from both the signed lines
  // and the name list, and an added one appears in both. The request stays consistent in itself,
  // and the server has to refuse it for its content.
  for (const auto& [k, v] : s.headers) {
    if (v.empty()) {
      headers.erase(k);
    } else {
      headers[k] = v;
    }
  }
  // The second map sorts by lower-case name, which is the order the signature needs; the first is
  // sorted by mixed-case name. Host is added here, so `headers` can only override it through a
  // "Host" entry.
  std::map<std::string, std::string> canonical = {{"host", s.host}};
  for (const auto& [k, v] : headers) {
    if (k != "User-Agent") canonical[Lower(k)] = v;
  }
  std::string lines, names;
  for (const auto& [k, v] : canonical) {
    lines += k + ":" + v + "\n";
    names += (names.empty() ? "" : ";") + k;
  }
  std::string request = "POST\n/\n\n" + lines + "\n" + names + "\n" + Sha256Hex(AsBytes(body));
  // With the default date this is "20240102". It goes into both the scope and the first key step,
  // so a changed scope_date still gives a signature that is correct for that scope.
  std::string day = s.scope_date.empty() ? s.date.substr(0, 8) : s.scope_date;
  std::string scope = day + "/" + s.region + "/" + s.service + "/aws4_request";
  std::string to_sign =
      "AWS4-HMAC-SHA256\n" + s.date + "\n" + scope + "\n" + Sha256Hex(AsBytes(request));
  std::string k0 = "AWS4" + s.secret;
  Bytes key = Hmac(Hash::kSha256, AsBytes(k0), AsBytes(day));
  // The same key chain as the server's, but with region and service taken from the Signing, so a
  // case can sign for a scope the server does not expect.
  for (const std::string& part : {s.region, s.service, std::string("aws4_request")}) {
    key = Hmac(Hash::kSha256, key, AsBytes(part));
  }
  std::string signature = base::HexEncode(Hmac(Hash::kSha256, key, AsBytes(to_sign)));
  Document final;
  final.Append("a", Value::String("AWS4-HMAC-SHA256 Credential=" + s.key_id + "/" + scope +
                                  ", SignedHeaders=" + names + ", Signature=" + signature));
  final.Append("d", Value::String(s.date));
  // Sent under the same condition that adds the token header, so the server sees a token exactly
  // when it is signed, unless `headers` changes that.
  if (!s.token.empty()) final.Append("t", Value::String(s.token));
  return BsonText(final);
}

// The flag is a plain number so that tests can also send codes the parser refuses.
std::string ClientFirst(const Bytes& nonce, int32_t flag = 'n') {
  Document d;
  d.Append("p", Value::Int32(flag));
  d.Append("r", Value::Binary(0, nonce));
  return BsonText(d);
}

// Sets up three keys that cover the paths of the key check: a permanent one, a temporary one with
// a session token, and one whose user is deliberately never created. Sessions are locals of the
// tests and so are gone before server_, which they need.
class AwsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AuthOptions o;
    o.aws = AwsOptions{.sts_host = kHost,
                       .keys = {{"AKIDPERMANENT", "permanent/secret+key", "", kAda},
                                {"AKIDTEMPORARY", "temporary-secret", "session-token", kCi},
                                {"AKIDORPHAN", "orphan-secret", "", "arn:aws:iam::0:user/gone"}}};
    auto s = AuthServer::Create(o);
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    // Create returns an error that is false on success, hence ASSERT_FALSE.
    ASSERT_FALSE(server_->users().Create({.db = "$external", .name = kAda}));
    ASSERT_FALSE(server_->users().Create({.db = "$external", .name = kCi}));
    // Gives 0, 7, 14 up to 217 (31 * 7), all distinct and within a byte, so a reordered or shifted
    // nonce would be noticed in Run.
    for (size_t i = 0; i < client_nonce_.size(); ++i)
      client_nonce_[i] = static_cast<uint8_t>(i * 7);
  }

  // Runs the conversation with the given signing; returns the final step's result.
  base::Result<Document> Run(AuthSession& session, const Signing& signing) {
    auto first = session.SaslStart("$external", SaslStartCommand(kAws, ClientFirst(client_nonce_)));
    if (!first) return first;
    // The ASSERT macros return void and cannot be used in a function with a result. Run therefore
    // records failures with EXPECT and returns by hand wherever going on would read missing data.
    EXPECT_FALSE(DoneOf(first));
    base::Result<Document> reply = ParseDocument(AsBytes(PayloadOf(first)));
    EXPECT_TRUE(reply);
    if (!reply) return base::Unexpected(reply.error());
    const Value* s = reply->Get("s");
    const Value* h = reply->Get("h");
    EXPECT_TRUE(s != nullptr && s->type == Type::kBinary && s->subtype == 0);
    EXPECT_TRUE(h != nullptr && h->str == kHost);
    // This guard also protects the std::equal below, which reads 32 bytes from the start of the
    // server's nonce.
    if (s == nullptr || s->str.size() != 64) return base::Unexpected(base::New("bad server nonce"));
    Bytes nonce(s->str.begin(), s->str.end());
    EXPECT_TRUE(std::equal(client_nonce_.begin(), client_nonce_.end(), nonce.begin()));
    // Signs over the nonce as received, so each call makes a fresh signature for the conversation
    // just started.
    return session.SaslContinue("$external", SaslContinueCommand(1, SignedFinal(signing, nonce)));
  }

  std::unique_ptr<AuthServer> server_;
  Bytes client_nonce_ = Bytes(32);
};

TEST_F(AwsTest, AcceptsASignatureMadeWithTheConfiguredKey) {
  Signing temporary;
  temporary.key_id = "AKIDTEMPORARY";
  temporary.secret = "temporary-secret";
  temporary.token = "session-token";
  // One case per kind of key: permanent without a token, temporary with its token. Each gets its
  // own session, so the second starts unauthenticated.
  for (auto [signing, user] : {std::pair{Signing{}, kAda}, {temporary, kCi}}) {
    SCOPED_TRACE(user);
    AuthSession session(*server_);
    auto done = Run(session, signing);
    ASSERT_TRUE(done) << done.error().Message();
    EXPECT_TRUE(DoneOf(done));
    EXPECT_EQ(PayloadOf(done), "");
    // Fatal, because the next line dereferences the user.
    ASSERT_TRUE(session.IsAuthenticated());
    EXPECT_EQ(session.user()->name, user);
  }
}

TEST_F(AwsTest, RefusesSignaturesTheServerCannotReproduce) {
  struct Case {
    const char* name;
    std::function<void(Signing&)> change;
    // 18 is expected where a well-formed request proves nothing, 17 where the message itself
    // breaks the protocol.
    int32_t code;
  };
  // The cases stop at different checks in AwsMechanism::Final. Another region, service or day
  // already fails the scope comparison, while another host, nonce or secret gets as far as the
  // signature comparison. Headers left out of the list fail the required-header test, and X-Custom
  // passes that test but fails in AwsSignature. The malformed date also has 16 characters, so it
  // is refused for its form: index 8 holds '0' and not 'T'.
  const Case cases[] = {
      {"wrong secret", [](Signing& s) { s.secret = "guessed"; }, 18},
      {"unknown key id", [](Signing& s) { s.key_id = "AKIDUNKNOWN"; }, 18},
      {"key of a user not in the store",
       [](Signing& s) {
         s.key_id = "AKIDORPHAN";
         // The right secret makes the signature match, so the refusal comes from the user lookup
         // that follows it.
         s.secret = "orphan-secret";
       },
       18},
      {"another server nonce", [](Signing& s) { s.nonce = Bytes(64, 1); }, 18},
      {"another host", [](Signing& s) { s.host = "sts.quarrodb.test"; }, 18},
      {"another region", [](Signing& s) { s.region = "eu-west-1"; }, 18},
      {"another service", [](Signing& s) { s.service = "iam"; }, 18},
      {"scope of another day", [](Signing& s) { s.scope_date = "20240101"; }, 18},
      {"token for a permanent key", [](Signing& s) { s.token = "session-token"; }, 18},
      {"temporary key without its token",
       [](Signing& s) {
         s.key_id = "AKIDTEMPORARY";
         // Id and secret are both right; the absent token alone must be enough to refuse.
         s.secret = "temporary-secret";
       },
       18},
      {"temporary key with another token",
       [](Signing& s) {
         s.key_id = "AKIDTEMPORARY";
         s.secret = "temporary-secret";
         // The token is sent and properly signed, so only the comparison with the configured one
         // can refuse it.
         s.token = "stolen-token";
       },
       18},
      {"server nonce not signed", [](Signing& s) { s.headers["X-QuarroDB-Server-Nonce"] = ""; },
       17},
      {"date not signed", [](Signing& s) { s.headers["X-Amz-Date"] = ""; }, 17},
      {"a header the server cannot know", [](Signing& s) { s.headers["X-Custom"] = "1"; }, 17},
      {"malformed date", [](Signing& s) { s.date = "2024-01-02T03:04"; }, 17},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Signing s;
    c.change(s);
    // A new session per case keeps one refusal from influencing the next.
    AuthSession session(*server_);
    auto r = Run(session, s);
    EXPECT_EQ(CodeOf(r), c.code) << (r ? "accepted" : r.error().Message());
    EXPECT_FALSE(session.IsAuthenticated());
    if (!r) {
      // The configured secrets contain the word "secret" and the session token the word "token",
      // so these two searches would catch any of them quoted in an error.
      EXPECT_EQ(r.error().Message().find("secret"), std::string::npos);
      EXPECT_EQ(r.error().Message().find("token"), std::string::npos);
    }
  }
}

TEST_F(AwsTest, RefusesMalformedMessages) {
  // Each document below breaks one rule and keeps the others, so a case cannot pass because of an
  // unrelated error.
  Document no_p;
  no_p.Append("r", Value::Binary(0, client_nonce_));
  Document string_nonce;
  // The text has 32 characters, the right length, which leaves the type as the only thing wrong.
  string_nonce.Append("p", Value::Int32('n'))
      .Append("r", Value::String("0123456789abcdef0123456789abcdef"));
  Document subtype4;
  // Right type and length; only the subtype differs from 0.
  subtype4.Append("p", Value::Int32('n')).Append("r", Value::Binary(4, client_nonce_));
  // The 31- and 33-byte nonces sit on either side of the required 32. Channel binding and the
  // unknown flag have separate error texts but share the code.
  const std::pair<const char*, std::string> firsts[] = {
      {"not BSON", "\x05\x00\x00"},
      {"no p", BsonText(no_p)},
      {"channel binding", ClientFirst(client_nonce_, 'p')},
      {"unknown flag", ClientFirst(client_nonce_, 'x')},
      {"short nonce", ClientFirst(Bytes(31))},
      {"long nonce", ClientFirst(Bytes(33))},
      {"nonce of subtype 4", BsonText(subtype4)},
      {"nonce as a string", BsonText(string_nonce)},
  };
  for (const auto& [name, payload] : firsts) {
    SCOPED_TRACE(name);
    AuthSession session(*server_);
    EXPECT_EQ(CodeOf(session.SaslStart("$external", SaslStartCommand(kAws, payload))), 17);
  }

  Document no_a;
  // The date is valid, so only the absent 'a' can be the reason.
  no_a.Append("d", Value::String("20240102T030405Z"));
  Document number_a;
  number_a.Append("a", Value::Int32(1)).Append("d", Value::String("20240102T030405Z"));
  Document garbled;
  // Passes the field and date checks and fails in ParseAwsAuthorization: without a comma it splits
  // into one part where three are needed.
  garbled.Append("a", Value::String("AWS4-HMAC-SHA256 Credential=x"))
      .Append("d", Value::String("20240102T030405Z"));
  Document empty_token;
  // The empty token is refused while the fields are read, before "x" would be parsed as an
  // Authorization header.
  empty_token.Append("a", Value::String("x"))
      .Append("d", Value::String("20240102T030405Z"))
      .Append("t", Value::String(""));
  const std::pair<const char*, std::string> finals[] = {
      {"not BSON", "garbage"},
      {"no a", BsonText(no_a)},
      {"a not a string", BsonText(number_a)},
      {"garbled Authorization", BsonText(garbled)},
      {"empty token", BsonText(empty_token)},
  };
  for (const auto& [name, payload] : finals) {
    SCOPED_TRACE(name);
    AuthSession session(*server_);
    // A good first message is needed to reach the final step. The session is new each time because
    // a failed step ends its conversation.
    ASSERT_TRUE(session.SaslStart("$external", SaslStartCommand(kAws, ClientFirst(client_nonce_))));
    EXPECT_EQ(CodeOf(session.SaslContinue("$external", SaslContinueCommand(1, payload))), 17);
  }
}

TEST(AwsAuthorization, Parsing) {
  // The smallest list shown to parse has its names in sorted order. The signature is only checked
  // for form, so 64 times 'a' will do.
  auto ok = ParseAwsAuthorization(
      "AWS4-HMAC-SHA256 Credential=AKID/20240102/us-east-1/sts/aws4_request, "
      "SignedHeaders=content-length;host;x-amz-date, Signature=" +
      std::string(64, 'a'));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->access_key_id, "AKID");
  EXPECT_EQ(ok->region, "us-east-1");
  EXPECT_EQ(ok->signed_headers, (std::vector<std::string>{"content-length", "host", "x-amz-date"}));
  // A well-formed ending shared by the rows below, so that their error lies in an earlier part.
  const std::string sig = ", Signature=" + std::string(64, 'a');
  // Each header differs from a valid one in a single point. "2024012" has seven digits, and the
  // scope ending in "sts" gives four parts where five are needed. "x;host" is out of order, and
  // "host;host" fails because the order must be strictly increasing. The last row lacks the space
  // after its first comma.
  const std::string bad[] = {
      "",
      "AWS4-HMAC-SHA1 Credential=AKID/20240102/us-east-1/sts/aws4_request, SignedHeaders=host" +
          sig,
      "AWS4-HMAC-SHA256 Credential=AKID/2024012/us-east-1/sts/aws4_request, SignedHeaders=host" +
          sig,
      "AWS4-HMAC-SHA256 Credential=AKID/20240102/us-east-1/sts, SignedHeaders=host" + sig,
      "AWS4-HMAC-SHA256 Credential=AKID/20240102/us-east-1/sts/aws4_request, SignedHeaders=x;host" +
          sig,
      "AWS4-HMAC-SHA256 Credential=AKID/20240102/us-east-1/sts/aws4_request, "
      "SignedHeaders=host;host" +
          sig,
      "AWS4-HMAC-SHA256 Credential=AKID/20240102/us-east-1/sts/aws4_request, SignedHeaders=Host" +
          sig,
      "AWS4-HMAC-SHA256 Credential=AKID/20240102/us-east-1/sts/aws4_request, SignedHeaders=host, "
      "Signature=abc",
      "AWS4-HMAC-SHA256 Credential=AKID/20240102/us-east-1/sts/aws4_request,SignedHeaders=host" +
          sig,
  };
  for (const std::string& h : bad) {
    SCOPED_TRACE(h);
    EXPECT_EQ(CodeOf(ParseAwsAuthorization(h)), 17);
  }
}

TEST(AwsAuthorization, RegionOfHost) {
  // Shows the general rule: the label after the first dot is the region, whatever domain follows.
  EXPECT_EQ(*AwsRegionOfHost("sts.eu-central-1.quarrodb.test"), "eu-central-1");
  EXPECT_EQ(*AwsRegionOfHost("localhost"), "us-east-1");
  EXPECT_EQ(*AwsRegionOfHost("sts.amazonaws.com"), "us-east-1");
  // Only the exact global name is special; a regional host in the same domain follows the general
  // rule.
  EXPECT_EQ(*AwsRegionOfHost("sts.us-west-2.amazonaws.com"), "us-west-2");
  // 256 characters is one over the limit. The dotted hosts put the empty label in the middle, at
  // the start and at the end.
  for (std::string bad : {std::string(), std::string(256, 'a'), std::string("a..b"),
                          std::string(".a.b"), std::string("a.b.")}) {
    EXPECT_FALSE(AwsRegionOfHost(bad)) << bad;
  }
  // No mechanism list and no region are given: the AWS settings alone enable the mechanism, and
  // Create then has to derive the region and fails on the host.
  AuthOptions o;
  o.aws = AwsOptions{.sts_host = "a..b"};
  EXPECT_FALSE(AuthServer::Create(o));
}

}  // namespace aws_test
}  // namespace testcluster::auth
