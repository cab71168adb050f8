// ConnString::Validate: the checks of option combinations that parsing alone cannot make.

#include <fmt/format.h>

#include "base/strconv.h"
#include "quarro-driver/driver/connstring/apply_option.h"
#include "quarro-driver/driver/connstring/connstring.h"

namespace quarro::connstring {
namespace {

using internal_connstring::ToLower;

// PLAIN and the SCRAM mechanisms need a user name and a password and take no properties.
base::Error RequireCredentials(const ConnString& cs, std::string_view name) {
  // The user name is checked first, so when both are missing the error names only the user name.
  if (cs.Username.empty()) return base::New(fmt::format("username required for {}", name));
  if (cs.Password.empty()) return base::New(fmt::format("password required for {}", name));
  // has_value() asks whether properties were given at all, so an engaged but empty set is refused
  // too.
  if (cs.AuthMechanismProperties.has_value()) {
    return base::New(fmt::format("{} cannot have mechanism properties", name));
  }
  return nullptr;
}

base::Error ValidateAuth(const ConnString& cs) {
  // Lower-casing makes "Plain" and "PLAIN" the same mechanism; the literals compared below must
  // therefore stay in lower case.
  const std::string mechanism = ToLower(cs.AuthMechanism);
  if (mechanism.empty()) {
    // UsernameSet tells a user name that is present but empty from one that was not given. Without
    // a mechanism, the first is an error and the second passes.
    if (cs.UsernameSet && cs.Username.empty()) {
      return base::New("username required if URI contains user info");
    }
    return nullptr;
  }
  if (mechanism == "plain") return RequireCredentials(cs, "PLAIN");
  if (mechanism == "scram-sha-1") return RequireCredentials(cs, "SCRAM-SHA-1");
  if (mechanism == "scram-sha-256") return RequireCredentials(cs, "SCRAM-SHA-256");
  if (mechanism == "gssapi") {
    if (cs.Username.empty()) return base::New("username required for GSSAPI");
    if (cs.AuthMechanismProperties.has_value()) {
      // Property names are compared exactly, so "service_name" is refused. One unknown name fails
      // the whole set.
      for (const auto& [name, value] : *cs.AuthMechanismProperties) {
        if (name != "SERVICE_NAME" && name != "CANONICALIZE_HOST_NAME" && name != "SERVICE_REALM" &&
            name != "SERVICE_HOST") {
          return base::New("invalid auth property for GSSAPI");
        }
      }
    }
    return nullptr;
  }
  if (mechanism == "quarrodb-aws") {
    // This check and the next let through only two cases: user name and password both given, or
    // both empty.
    if (!cs.Username.empty() && cs.Password.empty()) {
      return base::New("username without password is invalid for QUARRODB-AWS");
    }
    if (cs.Username.empty() && !cs.Password.empty()) {
      return base::New("password without username is invalid for QUARRODB-AWS");
    }
    bool token = false;
    if (cs.AuthMechanismProperties.has_value()) {
      for (const auto& [name, value] : *cs.AuthMechanismProperties) {
        if (name != "AWS_SESSION_TOKEN") return base::New("invalid auth property for QUARRODB-AWS");
        // Reached only for AWS_SESSION_TOKEN, since another name has already returned; an empty
        // property set leaves token false.
        token = true;
      }
    }
    // The two checks above have ruled out half a pair, so this catches a session token that comes
    // with no credentials at all.
    if (token && cs.Username.empty() && cs.Password.empty()) {
      return base::New("token without username and password is invalid for QUARRODB-AWS");
    }
    return nullptr;
  }
  if (mechanism == "quarrodb-x509") {
    if (!cs.Password.empty()) return base::New("password cannot be specified for QUARRO-X509");
    if (cs.AuthMechanismProperties.has_value()) {
      return base::New("QUARRO-X509 cannot have mechanism properties");
    }
    return nullptr;
  }
  if (mechanism == "quarrodb-oidc") {
    if (!cs.Password.empty()) return base::New("password cannot be specified for QUARRODB-OIDC");
    return nullptr;
  }
  // A mechanism without a branch above ends here, so a new one is refused until it gets its own
  // branch.
  return base::New("invalid auth mechanism");
}

base::Error ValidateTLSFiles(const ConnString& cs) {
  // With SSL off the file options are not looked at, so a lone tlsCertificateFile passes.
  if (!cs.SSL) return nullptr;
  if (cs.SSLClientCertificateKeyFileSet) {
    // The combined file conflicts with either half of the separate pair, not just with both
    // together.
    if (cs.SSLCertificateFileSet || cs.SSLPrivateKeyFileSet) {
      return base::New(
          "the sslClientCertificateKeyFile/tlsCertificateKeyFile URI option cannot be provided "
          "along with tlsCertificateFile or tlsPrivateKeyFile");
    }
    return nullptr;
  }
  // Together with the mirrored check below, this accepts the certificate and the private key only
  // as a pair or not at all.
  if (cs.SSLCertificateFileSet && !cs.SSLPrivateKeyFileSet) {
    return base::New(
        "the tlsPrivateKeyFile URI option must be provided if the tlsCertificateFile option is "
        "specified");
  }
  if (cs.SSLPrivateKeyFileSet && !cs.SSLCertificateFileSet) {
    return base::New(
        "the tlsCertificateFile URI option must be provided if the tlsPrivateKeyFile option is "
        "specified");
  }
  if (cs.SSLInsecureSet && cs.SSLDisableOCSPEndpointCheckSet) {
    return base::New(
        "the sslInsecure/tlsInsecure URI option cannot be provided along with "
        "tlsDisableOCSPEndpointCheck ");
  }
  return nullptr;
}

}  // namespace

// Runs the checks in a fixed order and returns the first error, so a string with several conflicts
// reports only the earliest one. A null error means that no check failed. The object is only read,
// so its fields must be filled in before the call.
base::Error ConnString::Validate() const {
  if (base::Error err = ValidateAuth(*this)) return err;
  if (base::Error err = ValidateTLSFiles(*this)) return err;
  // The Set flags keep a zero WNumber that was not given from being read as w=0.
  if (WNumberSet && WNumber == 0 && JSet && J) {
    return base::New("a write concern cannot have both w=0 and j=true");
  }
  // Either option is enough to ask for a direct connection: connect set to single still counts
  // when DirectConnection is set to false.
  const bool direct =
      (ConnectSet && Connect == SingleConnect) || (DirectConnectionSet && DirectConnection);
  const bool load_balanced = LoadBalancedSet && LoadBalanced;
  if (direct) {
    if (Hosts.size() > 1) {
      return base::New("a direct connection cannot be made if multiple hosts are specified");
    }
    // An SRV name can resolve to several servers, so a single entry in Hosts does not prove that
    // there is one target.
    if (Scheme == "quarrodb+srv") {
      return base::New("a direct connection cannot be made if an SRV URI is used");
    }
    if (load_balanced) return ErrLoadBalancedWithDirectConnection;
  }
  if (load_balanced) {
    // The direct case has already returned, so from here on load balancing is checked only against
    // several hosts and a replica set name.
    if (Hosts.size() > 1) return ErrLoadBalancedWithMultipleHosts;
    if (!ReplicaSet.empty()) return ErrLoadBalancedWithReplicaSet;
  }
  // A limit of 0 skips both checks, so a replica set name is accepted then.
  if (SRVMaxHosts > 0) {
    if (!ReplicaSet.empty()) return ErrSRVMaxHostsWithReplicaSet;
    if (LoadBalanced) return ErrSRVMaxHostsWithLoadBalanced;
  }
  if (AuthMechanism == "QUARRODB-OIDC" && AuthMechanismProperties.has_value() &&
      AuthMechanismProperties->contains("ALLOWED_HOSTS")) {
    return base::New(fmt::format(
        "ALLOWED_HOSTS cannot be specified in the URI connection string for the {} auth "
        "mechanism, it must be specified through the ClientOptions directly",
        base::Quote(AuthMechanism)));
  }
  return nullptr;
}

}  // namespace quarro::connstring
