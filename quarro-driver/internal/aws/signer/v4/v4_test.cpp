#include "quarro-driver/internal/aws/signer/v4/v4.h"

#include <gtest/gtest.h>

#include "base/manual_clock.h"
#include "quarro-driver/internal/aws/body.h"

namespace quarro::v4 {
namespace v4_test {

class FixedProvider final : public credentials::Provider {
 public:
  explicit FixedProvider(credentials::Value v, base::Error err = nullptr)
      : v_(std::move(v)), err_(std::move(err)) {}
  bool IsExpired() override { return false; }
  base::Result<credentials::Value> Retrieve() override {
    if (err_) return std::unexpected(err_);
    return v_;
  }

 private:
  credentials::Value v_;
  base::Error err_;
};

Signer MakeSigner(std::string token = "") {
  return Signer(credentials::NewCredentials(std::make_shared<FixedProvider>(
      credentials::Value{.AccessKeyID = "AKIDEXAMPLE",
                         .SecretAccessKey = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
                         .SessionToken = std::move(token)})));
}

const base::Time kTime = base::Time::Date(2015, 8, 30, 12, 36, 0);

aws::Request Get(std::string scheme, std::string host, std::string path, std::string query) {
  aws::Request r;
  r.Method = "GET";
  r.URL = {.Scheme = std::move(scheme),
           .Host = std::move(host),
           .Path = std::move(path),
           .RawQuery = std::move(query)};
  return r;
}

std::string SignatureOf(const aws::Request& r) {
  std::string auth = r.GetHeader("Authorization");
  size_t at = auth.find("Signature=");
  return at == std::string::npos ? "" : auth.substr(at + 10);
}
std::string SignedHeadersOf(const aws::Request& r) {
  std::string auth = r.GetHeader("Authorization");
  size_t from = auth.find("SignedHeaders=") + 14;
  return auth.substr(from, auth.find(',', from) - from);
}

// The published IAM ListUsers example.
TEST(Signer, KnownAnswer) {
  aws::Request r = Get("https", "iam.amazonaws.com", "/", "Action=ListUsers&Version=2010-05-08");
  r.SetHeader("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  Signer s = MakeSigner();
  base::Result<SignedHeaders> signed_headers = s.Sign(r, nullptr, "iam", "us-east-1", kTime);
  ASSERT_TRUE(signed_headers) << signed_headers.error().Message();
  EXPECT_EQ(r.GetHeader("X-Amz-Date"), "20150830T123600Z");
  EXPECT_EQ(r.GetHeader("Authorization"),
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/iam/aws4_request, "
            "SignedHeaders=content-type;host;x-amz-date, "
            "Signature=5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7");
  EXPECT_EQ(signed_headers->count("content-type"), 1u);
  EXPECT_EQ(signed_headers->count("x-amz-date"), 1u);
  EXPECT_EQ(r.Body, nullptr);
}

// What reaches the canonical request, seen through the signature: each request is signed next to
// a reference request it must sign equal to (or differ from).
TEST(Signer, CanonicalForms) {
  struct Case {
    const char* name;
    aws::Request a;
    aws::Request b;
    bool same;
  };
  auto with_header = [](aws::Request r, const char* k, const char* v) {
    r.Header[k].push_back(v);
    return r;
  };
  aws::Request base_req = Get("https", "example.com", "/", "");
  std::vector<Case> cases = {
      {"User-Agent is not signed", with_header(base_req, "User-Agent", "x/1"), base_req, true},
      {"X-Amzn-Trace-Id is not signed", with_header(base_req, "X-Amzn-Trace-Id", "t"), base_req,
       true},
      {"a custom header is signed", with_header(base_req, "X-Custom", "1"), base_req, false},
      {"blank runs collapse", with_header(base_req, "X-Custom", "  two   words  "),
       with_header(base_req, "X-Custom", "two words"), true},
      {"names differing in case merge",
       with_header(with_header(base_req, "X-Custom", "a"), "x-custom", "b"),
       with_header(base_req, "X-Custom", "a,b"), true},
      {"default https port stripped", Get("https", "example.com:443", "/", ""), base_req, true},
      {"other port kept", Get("https", "example.com:8443", "/", ""), base_req, false},
      {"query sorted", Get("https", "example.com", "/", "b=2&a=1&a=0"),
       Get("https", "example.com", "/", "a=0&a=1&b=2"), true},
      {"blank in query as %20", Get("https", "example.com", "/", "a=x+y"),
       Get("https", "example.com", "/", "a=x%20y"), true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Signer s = MakeSigner();
    ASSERT_TRUE(s.Sign(c.a, nullptr, "svc", "us-east-1", kTime));
    ASSERT_TRUE(s.Sign(c.b, nullptr, "svc", "us-east-1", kTime));
    EXPECT_EQ(SignatureOf(c.a) == SignatureOf(c.b), c.same);
  }
}

TEST(Signer, ChangesTheRequestInPlace) {
  struct Case {
    const char* name;
    aws::Request req;
    std::string host;       // the host override afterwards
    std::string raw_query;  // the raw query afterwards
  };
  std::vector<Case> cases = {
      {"https 443", Get("https", "example.com:443", "/", ""), "example.com", ""},
      {"http 80", Get("http", "example.com:80", "/", ""), "example.com", ""},
      {"http 443 stays", Get("http", "example.com:443", "/", ""), "", ""},
      {"IPv6 with default port", Get("https", "[::1]:443", "/", ""), "::1", ""},
      {"bare IPv6 literal", Get("https", "[::1]", "/", ""), "", ""},
      {"no scheme keeps the port", Get("", "example.com:443", "/", ""), "", ""},
      {"query rewritten", Get("https", "example.com", "/", "b=2&a=1&a=0&c=x+y"), "",
       "a=0&a=1&b=2&c=x%20y"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Signer s = MakeSigner();
    ASSERT_TRUE(s.Sign(c.req, nullptr, "svc", "us-east-1", kTime));
    EXPECT_EQ(c.req.Host, c.host);
    EXPECT_EQ(c.req.URL.RawQuery, c.raw_query);
  }
  // A request without a scheme, a "/" path and a host override, as the AWS mechanism builds it.
  aws::Request m;
  m.Method = "POST";
  m.URL.Path = "/";
  m.Host = "sts.example.com:443";
  Signer s = MakeSigner();
  ASSERT_TRUE(s.Sign(m, nullptr, "sts", "us-east-1", kTime));
  EXPECT_EQ(m.Host, "sts.example.com:443");
}

TEST(Signer, PathIsEscapedTwice) {
  // The path is kept escaped ("/a%20b" for a blank) and escaped again for signing: "/a%2520b".
  // A raw "/a b" would be signed as "/a%20b", so the two sign differently.
  EXPECT_EQ(EscapePath("/a%20b/c~d", false), "/a%2520b/c~d");
  EXPECT_EQ(EscapePath("/a b", true), "%2Fa%20b");
  aws::Request a = Get("https", "example.com", "/a%20b", "");
  aws::Request b = Get("https", "example.com", "/a b", "");  // escapes to the same canonical path
  Signer s = MakeSigner();
  ASSERT_TRUE(s.Sign(a, nullptr, "svc", "us-east-1", kTime));
  ASSERT_TRUE(s.Sign(b, nullptr, "svc", "us-east-1", kTime));
  EXPECT_NE(SignatureOf(a), SignatureOf(b));
}

TEST(Signer, SessionTokenIsSigned) {
  aws::Request r = Get("https", "example.com", "/", "");
  Signer s = MakeSigner("the-token");
  ASSERT_TRUE(s.Sign(r, nullptr, "svc", "us-east-1", kTime));
  EXPECT_EQ(r.GetHeader("X-Amz-Security-Token"), "the-token");
  EXPECT_EQ(SignedHeadersOf(r), "host;x-amz-date;x-amz-security-token");

  aws::Request plain = Get("https", "example.com", "/", "");
  Signer p = MakeSigner();
  ASSERT_TRUE(p.Sign(plain, nullptr, "svc", "us-east-1", kTime));
  EXPECT_EQ(plain.GetHeader("X-Amz-Security-Token"), "");
  EXPECT_EQ(SignedHeadersOf(plain), "host;x-amz-date");
}

TEST(Signer, HostHeaderInTheMapAddsASecondHostLine) {
  aws::Request r = Get("https", "example.com", "/", "");
  r.Header["Host"] = {"example.com"};
  Signer s = MakeSigner();
  ASSERT_TRUE(s.Sign(r, nullptr, "svc", "us-east-1", kTime));
  EXPECT_EQ(SignedHeadersOf(r), "host;host;x-amz-date");
}

TEST(Signer, SameInputSameSignatureAndResigningUsesTheClock) {
  aws::Request a = Get("https", "example.com", "/", "x=1");
  aws::Request b = Get("https", "example.com", "/", "x=1");
  Signer s = MakeSigner();
  ASSERT_TRUE(s.Sign(a, nullptr, "svc", "us-east-1", kTime));
  ASSERT_TRUE(s.Sign(b, nullptr, "svc", "us-east-1", kTime));
  EXPECT_EQ(a.GetHeader("Authorization"), b.GetHeader("Authorization"));

  // Already signed: the time comes from the request context's clock, not the argument.
  base::ManualClock clock(base::Time::Date(2024, 1, 2, 3, 4, 5));
  a.Ctx = base::WithClock(base::Context(), clock);
  ASSERT_TRUE(s.Sign(a, nullptr, "svc", "us-east-1", kTime));
  EXPECT_EQ(a.GetHeader("X-Amz-Date"), "20240102T030405Z");
  EXPECT_NE(a.GetHeader("Authorization"), b.GetHeader("Authorization"));
}

class Unseekable final : public aws::Reader {
 public:
  base::Result<size_t> Read(std::span<uint8_t>) override { return size_t{0}; }
};

class FailingSeeker final : public aws::Reader, public aws::Seeker {
 public:
  base::Result<size_t> Read(std::span<uint8_t>) override { return size_t{0}; }
  base::Result<int64_t> Seek(int64_t, aws::Whence) override {
    return std::unexpected(base::New("seek failed"));
  }
};

TEST(Signer, Bodies) {
  const std::string kBody = "Action=GetCallerIdentity&Version=2011-06-15";
  Signer s = MakeSigner();
  // The body's hash from its current position; the position is kept.
  auto body = std::make_shared<aws::BytesReader>("xx" + kBody);
  ASSERT_TRUE(body->Seek(2, aws::Whence::kStart));
  aws::Request a = Get("https", "example.com", "/", "");
  ASSERT_TRUE(s.Sign(a, body, "svc", "us-east-1", kTime));
  EXPECT_EQ(body->Len(), static_cast<int64_t>(kBody.size()));
  ASSERT_NE(a.Body, nullptr);
  // The same bytes through a wrapper sign the same.
  aws::Request b = Get("https", "example.com", "/", "");
  auto wrapped =
      std::make_shared<aws::ReaderSeekerCloser>(std::make_shared<aws::BytesReader>(kBody));
  ASSERT_TRUE(s.Sign(b, wrapped, "svc", "us-east-1", kTime));
  EXPECT_EQ(SignatureOf(a), SignatureOf(b));
  EXPECT_EQ(b.Body, wrapped);  // it can close: set as it is
  // X-Amz-Content-Sha256 stands for the body's hash.
  aws::Request c = Get("https", "example.com", "/", "");
  c.SetHeader("X-Amz-Content-Sha256",
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  ASSERT_TRUE(s.Sign(c, std::make_shared<Unseekable>(), "svc", "us-east-1", kTime));

  aws::Request d = Get("https", "example.com", "/", "");
  base::Result<SignedHeaders> bad =
      s.Sign(d, std::make_shared<Unseekable>(), "svc", "us-east-1", kTime);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("cannot use unseekable request body "))
      << bad.error().Message();
  EXPECT_TRUE(bad.error().Message().ends_with(", for signed request with body"));
  EXPECT_EQ(d.GetHeader("Authorization"), "");

  aws::Request e = Get("https", "example.com", "/", "");
  base::Result<SignedHeaders> seek =
      s.Sign(e, std::make_shared<FailingSeeker>(), "svc", "us-east-1", kTime);
  ASSERT_FALSE(seek);
  EXPECT_EQ(seek.error().Message(), "seek failed");
}

TEST(Signer, CredentialsFailingLeaveTheRequestAlone) {
  Signer s(credentials::NewCredentials(
      std::make_shared<FixedProvider>(credentials::Value{}, base::New("no keys"))));
  aws::Request r = Get("https", "example.com:443", "/", "b=1&a=2");
  base::Result<SignedHeaders> out = s.Sign(r, nullptr, "svc", "us-east-1", kTime);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "no keys");
  EXPECT_TRUE(r.Header.empty());
  EXPECT_EQ(r.Host, "");
  EXPECT_EQ(r.URL.RawQuery, "b=1&a=2");
}

TEST(SeekerLen, ReportsTheBytesLeft) {
  aws::BytesReader r("hello");
  ASSERT_TRUE(r.Seek(1, aws::Whence::kStart));
  EXPECT_EQ(aws::SeekerLen(r).value(), 4);
  EXPECT_EQ(r.Seek(0, aws::Whence::kCurrent).value(), 1);  // position kept
  aws::ReaderSeekerCloser over_seekable(std::make_shared<aws::BytesReader>("abc"));
  EXPECT_EQ(aws::SeekerLen(over_seekable).value(), 3);
  EXPECT_TRUE(aws::IsReaderSeekable(over_seekable));
  aws::ReaderSeekerCloser over_plain(std::make_shared<Unseekable>());
  EXPECT_EQ(over_plain.GetLen().value(), -1);
  EXPECT_FALSE(aws::IsReaderSeekable(over_plain));
  Unseekable plain;
  EXPECT_FALSE(aws::IsReaderSeekable(plain));
  FailingSeeker failing;
  EXPECT_FALSE(aws::SeekerLen(failing));
}

}  // namespace v4_test
}  // namespace quarro::v4
