/*
 * Carries TLS over already connected sockets with OpenSSL, for both the accepting and the
 * connecting side. A server context is built once from the options and then used by Accept for
 * each connection; TlsConnect builds a context for its single session. Both wrap the session in a
 * TlsTransport before the handshake, so a failed handshake frees it too. Calls that may write to
 * the socket run under SigpipeBlocked, and the error queue is drained or cleared after failures
 * because OpenSSL keeps it per thread.
 */
#include "testcluster/wire/tls_transport.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <signal.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

namespace testcluster {
namespace {

// OpenSSL's queued reasons, joined; the queue is left empty.
std::string OpenSslReason(std::string_view fallback) {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof(buf));
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? std::string(fallback) : out;
}

base::Error TlsError(std::string_view what, std::string_view fallback = "unknown error") {
  return base::New(fmt::format("{}: {}", what, OpenSslReason(fallback)));
}

std::string Rfc2253Subject(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  X509_NAME_print_ex(bio, X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The data pointer refers to memory inside the BIO, so the text is copied before the BIO is
  // freed.
  std::string subject(data, static_cast<size_t>(n));
  BIO_free(bio);
  return subject;
}

// The handshake's error for a failed SSL_accept or SSL_connect. The session is set to close
// quietly: after a failed handshake there is nothing to say goodbye to.
base::Error HandshakeError(SSL* ssl, int rc, std::string_view side) {
  // SSL_get_error looks at the thread's error queue, so it has to run before OpenSslReason empties
  // that queue.
  int kind = SSL_get_error(ssl, rc);
  SSL_set_quiet_shutdown(ssl, 1);
  // A connection that simply ends can leave the queue empty, and the fallback text then supplies
  // the reason.
  if (kind == SSL_ERROR_SYSCALL || kind == SSL_ERROR_ZERO_RETURN) {
    std::string reason = OpenSslReason("the peer closed the connection during the handshake");
    return base::New(fmt::format("TLS handshake ({}) failed: {}", side, reason));
  }
  return TlsError(fmt::format("TLS handshake ({}) failed", side));
}

// Writes through OpenSSL with SIGPIPE held back: the socket layer under a session writes without
// MSG_NOSIGNAL, and a peer that went away must fail the write, not end the process.
class SigpipeBlocked {
 public:
  // The mask belongs to the calling thread, so other threads keep their own SIGPIPE handling. The
  // previous mask is saved for the destructor.
  SigpipeBlocked() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &saved_);
  }
  ~SigpipeBlocked() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    timespec zero{};
    // A SIGPIPE raised while blocked stays pending and would be delivered as soon as the mask is
    // restored, so it is consumed first. The zero timeout makes this a poll that does not wait.
    while (sigtimedwait(&pipe, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }

 private:
  sigset_t saved_;
};

}  // namespace

TlsTransport::~TlsTransport() {
  SigpipeBlocked guard;
  // Sends the close notice, which is a socket write and so needs the guard; after a failed
  // handshake the quiet setting suppresses it.
  SSL_shutdown(ssl_);
  SSL_free(ssl_);
}

size_t TlsTransport::Read(std::span<uint8_t> out) {
  // SSL_read takes an int length, so a larger span is capped and the caller gets a short read. End
  // of stream and errors both come back as 0.
  int n = SSL_read(ssl_, out.data(), static_cast<int>(std::min<size_t>(out.size(), INT32_MAX)));
  if (n <= 0) {
    ERR_clear_error();
    return 0;
  }
  return static_cast<size_t>(n);
}

bool TlsTransport::WriteAll(std::span<const uint8_t> bytes) {
  SigpipeBlocked guard;
  // One call takes at most INT32_MAX bytes: 3 GiB goes out as 2147483647 bytes and then
  // 1073741825.
  while (!bytes.empty()) {
    int n =
        SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), INT32_MAX)));
    if (n <= 0) {
      ERR_clear_error();
      return false;
    }
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return true;
}

// These bytes have already left the socket and been decrypted, so polling the descriptor would not
// reveal them.
size_t TlsTransport::Buffered() const { return static_cast<size_t>(SSL_pending(ssl_)); }

base::Result<std::shared_ptr<TlsServerContext>> TlsServerContext::Create(
    const TlsOptions& options) {
  std::shared_ptr<TlsServerContext> c(new TlsServerContext());
  c->ctx_ = SSL_CTX_new(TLS_server_method());
  if (c->ctx_ == nullptr) return base::Unexpected(TlsError("creating a TLS context"));
  SSL_CTX_set_min_proto_version(c->ctx_, TLS1_2_VERSION);
  const std::string& pem = options.certificate_key_file;
  if (SSL_CTX_use_certificate_chain_file(c->ctx_, pem.c_str()) != 1) {
    return base::Unexpected(TlsError(fmt::format("loading the certificate from {}", pem)));
  }
  // One PEM file supplies both the chain and the key. The certificate is loaded first so that the
  // key can be checked against it.
  if (SSL_CTX_use_PrivateKey_file(c->ctx_, pem.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(c->ctx_) != 1) {
    return base::Unexpected(TlsError(fmt::format("loading the private key from {}", pem)));
  }
  // Without a CA file no client certificate is requested, and Accept leaves peer_subject empty.
  if (!options.ca_file.empty()) {
    const char* ca = options.ca_file.c_str();
    if (SSL_CTX_load_verify_locations(c->ctx_, ca, nullptr) != 1) {
      return base::Unexpected(TlsError(fmt::format("loading the CA file {}", ca)));
    }
    if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(ca)) {
      // Sent to clients as a hint for choosing a certificate; the context takes ownership of the
      // list.
      SSL_CTX_set_client_CA_list(c->ctx_, names);
    }
    // SSL_VERIFY_PEER alone lets a client without a certificate in, yet still rejects one whose
    // certificate fails verification. The extra flag makes a certificate mandatory.
    int mode = SSL_VERIFY_PEER;
    if (!options.allow_connections_without_certificates) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    SSL_CTX_set_verify(c->ctx_, mode, nullptr);
    static const unsigned char kSessionContext[] = "quarro-testd";
    // OpenSSL needs a session id context to resume sessions when client certificates are verified.
    // The terminating zero is left out of its length.
    SSL_CTX_set_session_id_context(c->ctx_, kSessionContext, sizeof(kSessionContext) - 1);
  }
  if (!options.ocsp_response_file.empty()) {
    std::ifstream in(options.ocsp_response_file, std::ios::binary);
    if (!in) {
      return base::Unexpected(base::New(
          fmt::format("reading the OCSP response {}: cannot open it", options.ocsp_response_file)));
    }
    // Read once here, so later changes to the file have no effect on this context.
    c->ocsp_response_.assign(std::istreambuf_iterator<char>(in), {});
    SSL_CTX_set_tlsext_status_cb(c->ctx_, &TlsServerContext::StapleOcsp);
    SSL_CTX_set_tlsext_status_arg(c->ctx_, c.get());
  }
  return c;
}

TlsServerContext::~TlsServerContext() { SSL_CTX_free(ctx_); }

// Called during a handshake whose client asked for the certificate's status.
int TlsServerContext::StapleOcsp(SSL* ssl, void* self) {
  const auto* c = static_cast<const TlsServerContext*>(self);
  // NOACK lets the handshake go on without a stapled response.
  if (c->ocsp_response_.empty()) return SSL_TLSEXT_ERR_NOACK;
  // The session releases this buffer with OpenSSL's own allocator, so it must come from
  // OPENSSL_malloc, with a fresh copy for each handshake.
  auto* copy = static_cast<unsigned char*>(OPENSSL_malloc(c->ocsp_response_.size()));
  if (copy == nullptr) return SSL_TLSEXT_ERR_NOACK;
  std::memcpy(copy, c->ocsp_response_.data(), c->ocsp_response_.size());
  // The session takes ownership of the copy.
  SSL_set_tlsext_status_ocsp_resp(ssl, copy, static_cast<long>(c->ocsp_response_.size()));
  return SSL_TLSEXT_ERR_OK;
}

base::Result<TlsServerContext::Accepted> TlsServerContext::Accept(int fd) const {
  SSL* ssl = SSL_new(ctx_);
  if (ssl == nullptr) return base::Unexpected(TlsError("starting a TLS session"));
  // Attaches the descriptor without giving the session the duty to close it, so freeing the
  // session leaves fd open.
  SSL_set_fd(ssl, fd);
  Accepted out;
  out.transport = std::make_unique<TlsTransport>(ssl);  // frees the session on every path
  int rc;
  {
    SigpipeBlocked guard;
    rc = SSL_accept(ssl);
  }
  if (rc != 1) return base::Unexpected(HandshakeError(ssl, rc, "server"));
  // Returns a reference of its own, hence the X509_free, or null when the client presented no
  // certificate.
  if (X509* cert = SSL_get1_peer_certificate(ssl)) {
    out.peer_subject = Rfc2253Subject(cert);
    X509_free(cert);
  }
  return out;
}

base::Result<TlsClientSession> TlsConnect(int fd, const TlsClientOptions& options) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return base::Unexpected(TlsError("creating a TLS context"));
  // For failures before the session exists; from SSL_new on, the context is released separately.
  auto fail = [&](base::Error err) {
    SSL_CTX_free(ctx);
    return base::Unexpected(err);
  };
  if (!options.ca_file.empty()) {
    if (SSL_CTX_load_verify_locations(ctx, options.ca_file.c_str(), nullptr) != 1) {
      return fail(TlsError(fmt::format("loading the CA file {}", options.ca_file)));
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  }
  if (!options.certificate_key_file.empty()) {
    const char* pem = options.certificate_key_file.c_str();
    if (SSL_CTX_use_certificate_chain_file(ctx, pem) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, pem, SSL_FILETYPE_PEM) != 1) {
      return fail(TlsError(fmt::format("loading the client certificate from {}", pem)));
    }
  }
  SSL* ssl = SSL_new(ctx);
  SSL_CTX_free(ctx);  // the session keeps its own reference
  if (ssl == nullptr) return base::Unexpected(TlsError("starting a TLS session"));
  TlsClientSession out;
  out.transport = std::make_unique<TlsTransport>(ssl);
  SSL_set_fd(ssl, fd);
  in6_addr ip{};
  bool is_ip = inet_pton(AF_INET, options.host.c_str(), &ip) == 1 ||
               inet_pton(AF_INET6, options.host.c_str(), &ip) == 1;
  if (is_ip) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), options.host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, options.host.c_str());
    SSL_set1_host(ssl, options.host.c_str());
  }
  // The request travels in the client's first handshake message, so it must be set before
  // SSL_connect.
  if (options.request_ocsp) SSL_set_tlsext_status_type(ssl, TLSEXT_STATUSTYPE_ocsp);
  int rc;
  {
    SigpipeBlocked guard;
    rc = SSL_connect(ssl);
  }
  if (rc != 1) return base::Unexpected(HandshakeError(ssl, rc, "client"));
  const unsigned char* resp = nullptr;
  long n = SSL_get_tlsext_status_ocsp_resp(ssl, &resp);
  // The response still belongs to the session, so its bytes are copied out; without one,
  // stapled_ocsp stays empty.
  if (resp != nullptr && n > 0) out.stapled_ocsp.assign(resp, resp + n);
  return out;
}

}  // namespace testcluster
