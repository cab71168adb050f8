/*
 * Drives the server side of a GSSAPI login as a state machine. Step hands each client payload to
 * Accept, Offer or Answer according to the saved state, and they share the credential and context
 * held in Gss. Accept may run for several rounds and records the client principal once the context
 * stands; Offer then sends the wrapped layer message, and Answer checks the reply and looks up the
 * user. Library failures become the general authentication error, while malformed or out-of-order
 * messages become protocol errors.
 */
#include "testcluster/auth/gssapi.h"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>

#include <cstring>

#include "testcluster/auth/auth_errors.h"

namespace testcluster::auth {
namespace {

bool Failed(OM_uint32 major) { return GSS_ERROR(major) != 0; }

// Copies a buffer the library handed out and releases it.
Bytes TakeBuffer(gss_buffer_desc& buffer) {
  // An untouched empty buffer gives an empty vector, so callers can take the output before they
  // look at the status and it is released on failure too.
  Bytes out(static_cast<const uint8_t*>(buffer.value),
            static_cast<const uint8_t*>(buffer.value) + buffer.length);
  OM_uint32 minor = 0;
  gss_release_buffer(&minor, &buffer);
  return out;
}

// Borrows the bytes without copying. The const_cast is there because the C struct has no const
// form; the library only reads its input buffers. The result must never go to gss_release_buffer.
gss_buffer_desc InputBuffer(std::span<const uint8_t> bytes) {
  gss_buffer_desc b;
  b.length = bytes.size();
  b.value = const_cast<uint8_t*>(bytes.data());
  return b;
}

// An acceptor credential for any service principal of the keytab.
OM_uint32 AcquireAcceptor(const GssapiOptions& options, gss_cred_id_t* cred) {
  // Naming the keytab in a credential store makes the library read this file instead of the
  // process's default keytab.
  gss_key_value_element_desc element;
  element.key = "keytab";
  element.value = options.keytab.c_str();
  gss_key_value_set_desc store;
  store.count = 1;
  store.elements = &element;
  OM_uint32 minor = 0;
  return gss_acquire_cred_from(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, GSS_C_NO_OID_SET,
                               GSS_C_ACCEPT, &store, cred, nullptr, nullptr);
}

// The security-layer offer: bit mask 1 (no security layer), maximum message size 0.
constexpr uint8_t kNoSecurityLayer = 0x01;

}  // namespace

// Owns both library handles, so ending the conversation at any point frees whatever had been
// obtained by then.
struct GssapiMechanism::Gss {
  gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
  gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;

  ~Gss() {
    OM_uint32 minor = 0;
    if (ctx != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &ctx, GSS_C_NO_BUFFER);
    if (cred != GSS_C_NO_CREDENTIAL) gss_release_cred(&minor, &cred);
  }
};

base::Error CheckGssapiKeytab(const GssapiOptions& options) {
  if (options.keytab.empty()) return base::New("GSSAPI needs a keytab");
  gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
  OM_uint32 major = AcquireAcceptor(options, &cred);
  OM_uint32 minor = 0;
  // The handle is needed only to prove that acquisition works. The status stays in `major`, so
  // releasing first does not lose it.
  if (cred != GSS_C_NO_CREDENTIAL) gss_release_cred(&minor, &cred);
  if (Failed(major))
    return base::New("GSSAPI: no acceptor credential in the keytab " + options.keytab);
  return nullptr;
}

GssapiMechanism::GssapiMechanism(const UserStore& users, const GssapiOptions& options)
    : users_(users), options_(options), gss_(std::make_unique<Gss>()) {}

GssapiMechanism::~GssapiMechanism() = default;

base::Result<SaslStep> GssapiMechanism::Step(std::span<const uint8_t> payload) {
  // The state is set to kDone before any check, so every early return leaves the conversation
  // finished. Accept and Offer set the next state only when they succeed; Answer is the last step
  // and leaves kDone in place.
  State state = state_;
  state_ = State::kDone;  // a failed step ends the conversation
  if (payload.size() > kMaxSaslPayload)
    return base::Unexpected(ProtocolError("GSSAPI token is too long"));
  switch (state) {
    case State::kContext:
      return Accept(payload);
    case State::kOffer:
      if (!payload.empty()) {
        return base::Unexpected(
            ProtocolError("GSSAPI expected an empty message after the context"));
      }
      return Offer();
    case State::kAnswer:
      return Answer(payload);
    case State::kDone:
      break;
  }
  return base::Unexpected(ProtocolError("GSSAPI conversation already completed"));
}

base::Result<SaslStep> GssapiMechanism::Accept(std::span<const uint8_t> token) {
  if (token.empty()) return base::Unexpected(ProtocolError("GSSAPI expected a context token"));
  // Acquired on the first token and kept in gss_, so later rounds of the same context reuse it.
  if (gss_->cred == GSS_C_NO_CREDENTIAL && Failed(AcquireAcceptor(options_, &gss_->cred))) {
    return base::Unexpected(AuthFailed());
  }
  gss_buffer_desc input = InputBuffer(token);
  gss_buffer_desc output = GSS_C_EMPTY_BUFFER;
  gss_name_t source = GSS_C_NO_NAME;
  OM_uint32 minor = 0;
  OM_uint32 major =
      gss_accept_sec_context(&minor, &gss_->ctx, gss_->cred, &input, GSS_C_NO_CHANNEL_BINDINGS,
                             &source, nullptr, &output, nullptr, nullptr, nullptr);
  Bytes reply = TakeBuffer(output);
  if (Failed(major)) {
    if (source != GSS_C_NO_NAME) gss_release_name(&minor, &source);
    return base::Unexpected(AuthFailed());
  }
  // The context needs another client token: the state goes back to kContext, and the next payload
  // continues the same gss_->ctx. The name is dropped here, since it is read only after the last
  // round.
  if (major & GSS_S_CONTINUE_NEEDED) {
    if (source != GSS_C_NO_NAME) gss_release_name(&minor, &source);
    state_ = State::kContext;
    return SaslStep{std::move(reply), false};
  }
  gss_buffer_desc display = GSS_C_EMPTY_BUFFER;
  OM_uint32 name_major = gss_display_name(&minor, source, &display, nullptr);
  gss_release_name(&minor, &source);
  if (Failed(name_major)) return base::Unexpected(AuthFailed());
  Bytes name = TakeBuffer(display);
  principal_ = std::string(AsText(name));
  if (principal_.empty()) return base::Unexpected(AuthFailed());
  // With no token left for the client, its empty message would have nothing to answer, so the
  // offer goes out in this same reply.
  if (reply.empty()) return Offer();
  // The client answers the context's last token (mutual authentication) with an empty message.
  state_ = State::kOffer;
  return SaslStep{std::move(reply), false};
}

base::Result<SaslStep> GssapiMechanism::Offer() {
  // The four bytes are 01 00 00 00: the layer mask, then a three-byte size of zero. They are
  // wrapped with confidentiality off (the 0 argument), so the client gets integrity protection
  // only.
  const uint8_t offer[4] = {kNoSecurityLayer, 0, 0, 0};
  gss_buffer_desc input = InputBuffer(offer);
  gss_buffer_desc output = GSS_C_EMPTY_BUFFER;
  OM_uint32 minor = 0;
  OM_uint32 major = gss_wrap(&minor, gss_->ctx, 0, GSS_C_QOP_DEFAULT, &input, nullptr, &output);
  Bytes wrapped = TakeBuffer(output);
  if (Failed(major)) return base::Unexpected(AuthFailed());
  state_ = State::kAnswer;
  return SaslStep{std::move(wrapped), false};
}

// Unwrapping proves that the answer came from the peer of this context; its contents are read only
// after that succeeds.
base::Result<SaslStep> GssapiMechanism::Answer(std::span<const uint8_t> wrapped) {
  gss_buffer_desc input = InputBuffer(wrapped);
  gss_buffer_desc output = GSS_C_EMPTY_BUFFER;
  OM_uint32 minor = 0;
  OM_uint32 major = gss_unwrap(&minor, gss_->ctx, &input, &output, nullptr, nullptr);
  Bytes message = TakeBuffer(output);
  if (Failed(major)) return base::Unexpected(AuthFailed());
  if (message.size() < 4) {
    return base::Unexpected(ProtocolError("GSSAPI security-layer answer is too short"));
  }
  if (message[0] != kNoSecurityLayer) {
    return base::Unexpected(ProtocolError("GSSAPI client chose a security layer not offered"));
  }
  // Whatever follows the four-byte header is the authorization identity. A 4-byte message
  // therefore has an empty one, which stands for the principal itself; a non-empty one must equal
  // principal_ exactly.
  std::string_view authz = AsText(std::span<const uint8_t>(message).subspan(4));
  if (!authz.empty() && authz != principal_) return base::Unexpected(AuthFailed());
  // The lookup uses the principal the context established, not the name the client sent.
  base::Result<std::shared_ptr<const User>> user =
      FindUserFor(users_, kExternalDb, principal_, kGssapi);
  if (!user) return base::Unexpected(user.error());
  user_ = std::move(*user);
  return SaslStep{{}, true};
}

}  // namespace testcluster::auth
