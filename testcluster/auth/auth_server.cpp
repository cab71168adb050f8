/*
 * Checks the options once, in Create, and turns them into a fixed mechanism list and AWS signing
 * region; from then on NewConversation builds one conversation per call from that state. Create is
 * the gate for the later code: NewConversation dereferences the optional AWS, OIDC and GSSAPI
 * settings without a test because Create refuses an enabled mechanism that lacks them. Options,
 * mechanisms, region and OIDC tokens are const after construction, and the test nonce hook is read
 * and written under mu_.
 */
#include "testcluster/auth/auth_server.h"

#include <algorithm>

#include <fmt/format.h>

#include "testcluster/auth/auth_errors.h"
#include "testcluster/auth/aws.h"
#include "testcluster/auth/aws_signature.h"
#include "testcluster/auth/gssapi.h"
#include "testcluster/auth/plain.h"
#include "testcluster/auth/scram.h"
#include "testcluster/core/errors.h"

namespace testcluster::auth {
namespace {

constexpr std::string_view kOrder[] = {kScramSha1, kScramSha256, kPlain, kX509,
                                       kGssapi,    kAws,         kOidc};

}  // namespace

base::Result<std::unique_ptr<AuthServer>> AuthServer::Create(AuthOptions options) {
  if (options.users.scram_sha1_iterations < 1 || options.users.scram_sha256_iterations < 1) {
    return base::Unexpected(base::New("SCRAM iteration counts must be at least 1"));
  }
  std::vector<std::string> wanted = options.mechanisms;
  if (wanted.empty()) {
    wanted = {std::string(kScramSha1), std::string(kScramSha256), std::string(kPlain),
              std::string(kX509)};
    if (options.aws) wanted.emplace_back(kAws);
    if (options.oidc) wanted.emplace_back(kOidc);
    if (options.gssapi) wanted.emplace_back(kGssapi);
  }
  std::vector<std::string> mechanisms;
  // Walking kOrder instead of `wanted` gives the fixed order and drops duplicates: {kPlain,
  // kScramSha1, kPlain} becomes {kScramSha1, kPlain}.
  for (std::string_view m : kOrder) {
    if (std::find(wanted.begin(), wanted.end(), m) != wanted.end()) mechanisms.emplace_back(m);
  }
  // The loop above silently skips a name that is not in kOrder, so an unknown one has to be turned
  // into an error here.
  for (const std::string& m : wanted) {
    if (!IsKnownMechanism(m)) return base::Unexpected(base::New("unknown auth mechanism " + m));
  }
  auto enabled = [&](std::string_view m) {
    return std::find(mechanisms.begin(), mechanisms.end(), m) != mechanisms.end();
  };
  std::string region;
  if (enabled(kAws)) {
    if (!options.aws) return base::Unexpected(base::New("QUARRODB-AWS needs its settings"));
    region = options.aws->region;
    // A configured region wins and the host is then not parsed. Deriving it here makes a bad host
    // fail at creation, not at the first login.
    if (region.empty()) {
      base::Result<std::string> derived = AwsRegionOfHost(options.aws->sts_host);
      if (!derived) return base::Unexpected(derived.error());
      region = *derived;
    }
  }
  if (enabled(kOidc) && !options.oidc) {
    return base::Unexpected(base::New("QUARRODB-OIDC needs its settings"));
  }
  if (enabled(kGssapi)) {
    if (!options.gssapi) return base::Unexpected(base::New("GSSAPI needs its settings"));
    if (base::Error err = CheckGssapiKeytab(*options.gssapi)) return base::Unexpected(err);
  }
  return std::unique_ptr<AuthServer>(
      new AuthServer(std::move(options), std::move(mechanisms), std::move(region)));
}

// Members are initialized in declaration order, so options_ is filled before oidc_tokens_ and
// users_ read it; they must not read the moved-from parameter. Without OIDC settings the tokens
// get default options.
AuthServer::AuthServer(AuthOptions options, std::vector<std::string> mechanisms,
                       std::string aws_region)
    : options_(std::move(options)),
      mechanisms_(std::move(mechanisms)),
      aws_region_(std::move(aws_region)),
      oidc_tokens_(options_.oidc.value_or(OidcOptions{})),
      users_(options_.users) {}

bool AuthServer::Accepts(std::string_view mechanism) const {
  return std::find(mechanisms_.begin(), mechanisms_.end(), mechanism) != mechanisms_.end();
}

base::Result<std::unique_ptr<SaslMechanism>> AuthServer::NewConversation(
    std::string_view mechanism, std::string_view db, bool skip_empty_exchange) const {
  // X.509 can be an accepted mechanism but has no conversation class here, so it is refused like a
  // disabled one. Text that is no known mechanism name is not echoed in the error.
  if (!Accepts(mechanism) || mechanism == kX509) {
    std::string name =
        IsKnownMechanism(mechanism) ? std::string(mechanism) : "an unknown mechanism";
    return base::Unexpected(
        CmdError(kMechanismUnavailable,
                 fmt::format("Received authentication for {} which is not enabled", name)));
  }
  bool scram = mechanism == kScramSha1 || mechanism == kScramSha256;
  // The two sides are equal in exactly the two wrong cases: SCRAM on $external (true, true) and
  // another mechanism on an ordinary database (false, false).
  if (scram == (db == kExternalDb)) {
    return base::Unexpected(ProtocolError(
        scram ? fmt::format("{} authentication must not use the $external database", mechanism)
              : fmt::format("{} authentication must use the $external database", mechanism)));
  }
  std::unique_ptr<SaslMechanism> conv;
  if (scram) {
    std::function<Bytes()> nonce = NonceFor(mechanism);
    std::function<std::string()> text;
    // Without a hook `text` must stay empty; a lambda around the null `nonce` would look set and
    // throw when called.
    if (nonce)
      text = [nonce] {
        Bytes b = nonce();
        return std::string(b.begin(), b.end());
      };
    conv = std::make_unique<ScramMechanism>(mechanism == kScramSha1 ? Hash::kSha1 : Hash::kSha256,
                                            users_, std::string(db), skip_empty_exchange, text);
  } else if (mechanism == kPlain) {
    conv = std::make_unique<PlainMechanism>(users_, std::string(db));
  } else if (mechanism == kAws) {
    conv = std::make_unique<AwsMechanism>(users_, *options_.aws, aws_region_, NonceFor(mechanism));
  } else if (mechanism == kOidc) {
    conv = std::make_unique<OidcMechanism>(users_, *options_.oidc, oidc_tokens_);
  } else {
    conv = std::make_unique<GssapiMechanism>(users_, *options_.gssapi);
  }
  return conv;
}

void AuthServer::SetNonceSourceForTest(std::function<Bytes(std::string_view)> source) {
  base::MutexLock lock(mu_);
  nonce_source_ = std::move(source);
}

std::function<Bytes()> AuthServer::NonceFor(std::string_view mechanism) const {
  base::MutexLock lock(mu_);
  if (!nonce_source_) return nullptr;
  // The result owns copies of the hook and the name, so it runs without mu_ and a later
  // SetNonceSourceForTest does not affect it.
  return [source = nonce_source_, m = std::string(mechanism)] { return source(m); };
}

}  // namespace testcluster::auth
