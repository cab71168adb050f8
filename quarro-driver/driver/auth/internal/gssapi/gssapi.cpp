/*
 * Implements the client side of SASL GSSAPI authentication on top of the C layer. New turns the
 * mechanism properties into a service name, and Start builds the names and credential and produces
 * the first token. Each later Next feeds a server challenge to the negotiation until the context
 * is complete; the call after that sends the wrapped authorization message and sets done. All
 * steps share one state record, which also supplies the status codes for getError and is released
 * by Close.
 */
#include "quarro-driver/driver/auth/internal/gssapi/gssapi.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "base/format.h"

namespace quarro::auth::gssapi {
namespace {

constexpr const char* kOperatingSystem = "linux";

// A malloc copy of s, for the C layer; freed with free().
char* CString(const std::string& s) {
  char* out = static_cast<char*>(std::malloc(s.size() + 1));
  if (out != nullptr) std::memcpy(out, s.c_str(), s.size() + 1);
  return out;
}

// Frees its pointer at scope exit, so each return in Start is covered. Null is fine, but a copy of
// the struct would free the same block twice.
struct FreeOnReturn {
  char* p;
  ~FreeOnReturn() { std::free(p); }
};

}  // namespace

// Builds the service name as service@host: target "db1" without properties gives "quarrodb@db1".
// Property names match in any letter case; if two differ only in case, the later one in map order
// wins. An unsupported or unknown property fails the call whatever its value.
base::Result<std::unique_ptr<SaslClient>> New(const std::string& target,
                                              const std::string& username,
                                              const std::string& password, bool password_set,
                                              const std::map<std::string, std::string>& props) {
  std::string service_name = "quarrodb";
  std::string host = target;
  for (const auto& [name, value] : props) {
    std::string upper = name;
    // toupper is undefined for negative values other than EOF, hence the cast through unsigned
    // char.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper == "SERVICE_NAME") {
      service_name = value;
    } else if (upper == "SERVICE_HOST") {
      host = value;
    } else if (upper == "CANONICALIZE_HOST_NAME") {
      return std::unexpected(base::Errorf(
          "CANONICALIZE_HOST_NAME is not supported when using gssapi on %s", kOperatingSystem));
    } else if (upper == "SERVICE_REALM") {
      return std::unexpected(
          base::Errorf("SERVICE_REALM is not supported when using gssapi on %s", kOperatingSystem));
    } else {
      return std::unexpected(base::Errorf("unknown mechanism property %s", name));
    }
  }
  return std::make_unique<SaslClient>(service_name + "@" + host, username, password, password_set);
}

SaslClient::SaslClient(std::string service_principal_name, std::string username,
                       std::string password, bool password_set)
    : servicePrincipalName_(std::move(service_principal_name)),
      username_(std::move(username)),
      password_(std::move(password)),
      passwordSet_(password_set) {
  // Close may run before Start, so the handles must already hold the "none" values that
  // gssapi_client_destroy tests for.
  state.spn = GSS_C_NO_NAME;
  state.cred = GSS_C_NO_CREDENTIAL;
  state.ctx = GSS_C_NO_CONTEXT;
}

SaslClient::~SaslClient() { Close(); }

// The flag makes repeated calls harmless, including the destructor's call after an explicit Close.
void SaslClient::Close() {
  if (closed_) return;
  closed_ = true;
  gssapi_client_destroy(&state);
}

// Must run before another GSSAPI call on this state replaces the saved statuses. If no text can be
// obtained, the numeric codes alone are reported.
base::Error SaslClient::getError(const std::string& prefix) const {
  char* desc = nullptr;
  int rc = gssapi_error_desc(state.maj_stat, state.min_stat, &desc);
  if (rc != GSSAPI_OK) {
    std::free(desc);
    return base::Errorf("%s: (%v, %v)", prefix, static_cast<uint64_t>(state.maj_stat),
                        static_cast<uint64_t>(state.min_stat));
  }
  std::string text = desc != nullptr ? desc : "";
  std::free(desc);
  // The codes are printed as signed 32-bit values, the usual form of Kerberos errors: a stored
  // minor status of 2529638919 appears as -1765328377.
  return base::Errorf("%s: %v(%v,%v)", prefix, text,
                      static_cast<int64_t>(static_cast<int32_t>(state.maj_stat)),
                      static_cast<int64_t>(static_cast<int32_t>(state.min_stat)));
}

SaslClient::StartResult SaslClient::Start() {
  constexpr const char* kMechanism = "GSSAPI";
  FreeOnReturn spn{CString(servicePrincipalName_)};
  FreeOnReturn user{username_.empty() ? nullptr : CString(username_)};
  // A password counts only together with a username. passwordSet_ keeps an empty password ("")
  // distinct from none (null), which selects acquire_cred instead of acquire_cred_with_password.
  FreeOnReturn pw{!username_.empty() && passwordSet_ ? CString(password_) : nullptr};
  if (gssapi_client_init(&state, spn.p, user.p, pw.p) != GSSAPI_OK) {
    return {kMechanism, {}, getError("unable to initialize client")};
  }
  // The empty challenge reaches the library as an empty input token, which starts the negotiation.
  base::Result<std::vector<uint8_t>> first = Next(base::Context(), {});
  if (!first) return {kMechanism, {}, first.error()};
  return {kMechanism, std::move(*first), nullptr};
}

base::Result<std::vector<uint8_t>> SaslClient::Next(const base::Context&,
                                                    std::span<const uint8_t> challenge) {
  void* output = nullptr;
  size_t output_length = 0;
  if (!contextComplete) {
    void* input = challenge.empty() ? nullptr : const_cast<uint8_t*>(challenge.data());
    int rc = gssapi_client_negotiate(&state, input, challenge.size(), &output, &output_length);
    if (rc == GSSAPI_OK) {
      // The final token, possibly empty, is still returned from this call; the authorization
      // message waits for the next one.
      contextComplete = true;
    } else if (rc != GSSAPI_CONTINUE) {
      std::free(output);
      return std::unexpected(getError("unable to negotiate with server"));
    }
  } else {
    // Without a configured username, the authorization id is the name the context was established
    // with.
    if (username_.empty()) {
      char* name = nullptr;
      if (gssapi_client_username(&state, &name) != GSSAPI_OK) {
        std::free(name);
        return std::unexpected(getError("unable to acquire username"));
      }
      username_ = name != nullptr ? name : "";
      std::free(name);
    }
    // RFC 4752: no security layer (1), a zero maximum message size, then the authorization id.
    std::vector<uint8_t> message = {0x01, 0x00, 0x00, 0x00};
    // The name follows the four header bytes without a terminator: "bob" gives the seven bytes 01
    // 00 00 00 62 6f 62.
    message.insert(message.end(), username_.begin(), username_.end());
    if (gssapi_client_wrap_msg(&state, message.data(), message.size(), &output, &output_length) !=
        GSSAPI_OK) {
      std::free(output);
      return std::unexpected(getError("unable to wrap authz"));
    }
    done = true;
  }
  // The payload is copied into a vector so the malloc block can be freed here. A step that yields
  // no token returns an empty payload, not an error.
  std::vector<uint8_t> payload;
  if (output != nullptr) {
    payload.assign(static_cast<uint8_t*>(output), static_cast<uint8_t*>(output) + output_length);
  }
  std::free(output);
  return payload;
}

}  // namespace quarro::auth::gssapi
