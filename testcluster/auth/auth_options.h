// How a test cluster authenticates: the SCRAM iteration counts, the enabled mechanisms and the
// settings of the mechanisms that check outside credentials (AWS key pairs, OIDC identity
// provider and tokens, the Kerberos keytab). Plain values, copied into the AuthServer.

#pragma once

#include <optional>
#include <string>
#include <vector>

#include "testcluster/auth/user_store.h"

namespace testcluster::auth {

// One AWS identity a client may sign with; `user` is the $external user it authenticates as.
struct AwsKey {
  std::string access_key_id{};
  std::string secret_access_key{};
  std::string session_token{};  // empty: permanent credentials, the client sends no token
  std::string user{};
};

struct AwsOptions {
  // The STS host named to clients in the server's first message; the server never contacts it.
  std::string sts_host{};
  // The signing region; empty: the one a client derives from sts_host.
  std::string region{};
  std::vector<AwsKey> keys{};
};

// One access token the identity provider is taken to have issued; `user` is its $external user.
struct OidcToken {
  std::string token{};
  std::string user{};
};

struct OidcOptions {
  std::string issuer{};
  std::string client_id{};
  std::vector<std::string> request_scopes{};  // none: the reply leaves requestScopes out
  std::vector<OidcToken> tokens{};
};

struct GssapiOptions {
  // The acceptor's keytab; any service principal in it is accepted.
  std::string keytab{};
};

struct AuthOptions {
  UserStoreOptions users{};
  // The mechanisms the server accepts. Empty: SCRAM-SHA-1, SCRAM-SHA-256, PLAIN and
  // QUARRODB-X509, and each of QUARRODB-AWS, QUARRODB-OIDC and GSSAPI that is configured below.
  std::vector<std::string> mechanisms{};
  std::optional<AwsOptions> aws{};
  std::optional<OidcOptions> oidc{};
  std::optional<GssapiOptions> gssapi{};
};

}  // namespace testcluster::auth
