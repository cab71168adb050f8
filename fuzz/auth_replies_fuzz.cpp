// Fuzzes the client side of authentication with what a server or a credential endpoint sends:
// the SCRAM server-first and server-final messages (both hashes), the AWS mechanism's challenge,
// the OIDC principal step's reply, and the HTTP bodies of the Azure, GCP, ECS and EC2 credential
// endpoints. The first byte chooses the road; the rest is the reply. Every road must end in a
// value or an error, never in a crash, a leak or an endless derivation: the SCRAM clients refuse
// counts above a small bound, as every client refuses those above kScramMaxIterations.
//
// The SCRAM client nonce is fixed, so a seed can carry a server-first message that extends it;
// the AWS challenge's nonce gets the conversation's random client nonce written over its first
// 32 bytes when it has room, so the fuzzer gets past the nonce check. Nothing leaves the process:
// the HTTP client is an in-memory stand-in and the endpoints point at a closed loopback port.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/driver/auth/oidc.h"
#include "quarro-driver/driver/auth/quarrodb_aws.h"
#include "quarro-driver/driver/auth/scram_client.h"
#include "quarro-driver/internal/aws/credentials/credentials.h"
#include "quarro-driver/internal/credproviders/closed_endpoints_for_test.h"
#include "quarro-driver/internal/credproviders/providers.h"
#include "quarro-driver/quarro/options/client_options.h"

namespace {

using quarro::auth::ScramHash;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// Every request is answered 200 with the next body; past the last one, 404.
class FakeHTTP final : public quarro::options::HTTPClient {
 public:
  explicit FakeHTTP(std::vector<std::string> bodies) : bodies_(std::move(bodies)) {}
  base::Result<quarro::httputil::Response> Do(const base::Context&,
                                              const quarro::httputil::Request&) override {
    quarro::httputil::Response resp;
    if (next_ < bodies_.size()) {
      resp.StatusCode = 200;
      resp.Status = "200 OK";
      resp.Body = bodies_[next_++];
    } else {
      resp.StatusCode = 404;
      resp.Status = "404 Not Found";
    }
    return resp;
  }

 private:
  std::vector<std::string> bodies_;
  size_t next_ = 0;
};

// The largest iteration count the fuzzed clients accept: a larger count goes through the bound's
// refusal (which a hostile server meets the same way at kScramMaxIterations), a smaller one
// through a whole derivation, cheap enough to run for every input.
constexpr int kFuzzMaxIterations = 4096;

void Scram(ScramHash hash, std::string_view data) {
  const size_t cut = data.find('\0');
  const std::string_view first = data.substr(0, cut);
  const std::string_view final =
      cut == std::string_view::npos ? std::string_view() : data.substr(cut + 1);
  auto client =
      std::make_shared<quarro::auth::ScramClient>(hash, "user", "pencil", 1, kFuzzMaxIterations);
  client->SetNonceGeneratorForTest([] { return std::string("rOprNGfwEbeRWgbNEkqO"); });
  quarro::auth::ScramConversation conv = client->NewConversation();
  const base::Context ctx;
  Check(conv.Step(ctx, "").has_value());
  auto reply = conv.Step(ctx, first);
  if (!reply) return;
  Check(reply->starts_with("c=biws,r="));
  auto done = conv.Step(ctx, final);
  Check(done.has_value() == conv.Done());
  if (done) Check(done->empty());
  Check(!conv.Step(ctx, "").has_value());
}

void AWS(std::span<const uint8_t> data) {
  auto provider = std::make_shared<quarro::credproviders::StaticProvider>(
      quarro::credentials::Value{.AccessKeyID = "AKID", .SecretAccessKey = "SECRET"});
  auto creds = quarro::credentials::NewCredentials(provider);
  quarro::auth::awsConversation conv(creds);
  auto first = conv.Step({});
  Check(first.has_value());
  // The client's nonce: the 32 bytes of the binary "r" at the end of {p: 110, r: <nonce>}.
  std::vector<uint8_t> challenge(data.begin(), data.end());
  const quarro::bsoncore::Document doc(challenge);
  if (!doc.Validate()) {
    auto s = doc.LookupErr("s");
    if (s && s->type == quarro::bsoncore::TypeBinary && s->data.size() >= 4 + 1 + 32) {
      uint8_t* at = challenge.data() + (s->data.data() - challenge.data()) + 5;
      std::memcpy(at, first->data() + first->size() - 1 - 32, 32);
    }
  }
  auto final = conv.Step(challenge);
  if (final) Check(!quarro::bsoncore::Document(*final).Validate());
}

void IDPInfo(std::span<const uint8_t> data) {
  // The reader views the bytes in place: a copy of exactly the input's size lets ASan see any
  // read past them.
  std::vector<uint8_t> copy(data.begin(), data.end());
  auto info = quarro::auth::DecodeIDPInfo(copy);
  if (info) Check(quarro::bsoncore::Document(copy).Validate() == nullptr);
}

void Callback(const quarro::auth::OIDCCallback& callback) {
  quarro::auth::OIDCArgs args;
  auto got = callback(base::Context::Background(), args);
  (void)got;
}

void Remote(const std::shared_ptr<quarro::credentials::ProviderWithContext>& provider) {
  auto got = provider->RetrieveWithContext(base::Context::Background());
  if (got) Check(!got->AccessKeyID.empty() && !got->SecretAccessKey.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool kClosed = [] {
    quarro::credproviders::UseClosedLoopbackEndpointsForTest();
    quarro::auth::SetOIDCMetadataBaseURLsForTest(
        quarro::credproviders::ClosedLoopbackEndpointsForTest().EC2,
        quarro::credproviders::ClosedLoopbackEndpointsForTest().EC2);
    ::setenv("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "creds", 1);
    return true;
  }();
  (void)kClosed;
  if (size == 0) return 0;
  const std::span<const uint8_t> rest(data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  switch (data[0] % 8) {
    case 0:
      Scram(ScramHash::kSha256, text);
      break;
    case 1:
      Scram(ScramHash::kSha1, text);
      break;
    case 2:
      AWS(rest);
      break;
    case 3:
      IDPInfo(rest);
      break;
    case 4:
      Callback(quarro::auth::getAzureOIDCCallback(
          "user", "resource", std::make_shared<FakeHTTP>(std::vector{std::string(text)})));
      break;
    case 5:
      Callback(quarro::auth::getGCPOIDCCallback(
          "resource", std::make_shared<FakeHTTP>(std::vector{std::string(text)})));
      break;
    case 6:
      Remote(quarro::credproviders::NewECSProvider(
          std::make_shared<FakeHTTP>(std::vector{std::string(text)}), std::chrono::seconds(0)));
      break;
    default:
      Remote(quarro::credproviders::NewEC2Provider(
          std::make_shared<FakeHTTP>(std::vector<std::string>{"token", "role", std::string(text)}),
          std::chrono::seconds(0)));
      break;
  }
  return 0;
}
