#include "quarro-driver/driver/topology/tls.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <mutex>
#include <stop_token>
#include <vector>

#include "base/thread_annotations.h"
#include "quarro-driver/quarro/options/tls_files.h"

namespace quarro::topology {

namespace {

// What the socket BIO reaches: the socket, and the failure it saw last, which a failed TLS call
// reports in place of OpenSSL's generic "syscall" error (so timeouts and EOF keep their kinds).
struct BioState {
  std::shared_ptr<NetConn> socket;
  base::Error err;
};

int BioWrite(BIO* bio, const char* data, size_t len, size_t* written) {
  auto* state = static_cast<BioState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (base::Error err = state->socket->Write({reinterpret_cast<const uint8_t*>(data), len})) {
    state->err = err;
    return 0;
  }
  *written = len;
  return 1;
}

int BioRead(BIO* bio, char* data, size_t len, size_t* read) {
  auto* state = static_cast<BioState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  auto n = state->socket->Read({reinterpret_cast<uint8_t*>(data), len});
  if (!n) {
    state->err = n.error();
    // A read deadline that passed leaves the session resumable (SSL_ERROR_WANT_READ), so a
    // reply cut by a timeout can still be read to its end later.
    if (const auto* net = base::As<NetError>(state->err); net != nullptr && net->timeout) {
      BIO_set_retry_read(bio);
    }
    return 0;
  }
  *read = *n;
  return 1;
}

long BioCtrl(BIO* bio, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF: {
      auto* state = static_cast<BioState*>(BIO_get_data(bio));
      return state != nullptr && state->err == ErrEOF ? 1 : 0;
    }
    default:
      return 0;
  }
}

int BioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// A BIO over a NetConn: blocking, with the socket's deadlines.
const BIO_METHOD* SocketBioMethod() {
  static const BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tandry socket");
    BIO_meth_set_write_ex(m, BioWrite);
    BIO_meth_set_read_ex(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    return m;
  }();
  return method;
}

// The host to check and send: brackets of an IPv6 literal removed.
std::string BareHost(std::string_view name) {
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  return std::string(name);
}

bool IsIPLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

// The certificate's DNS names, or its IP addresses when the host is an address.
std::vector<std::string> NamesOf(X509* leaf, bool want_ip) {
  std::vector<std::string> names;
  auto* sans =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr));
  if (sans == nullptr) return names;
  for (int i = 0; i < sk_GENERAL_NAME_num(sans); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(sans, i);
    if (!want_ip && gn->type == GEN_DNS) {
      const ASN1_STRING* s = gn->d.dNSName;
      names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                         static_cast<size_t>(ASN1_STRING_length(s)));
    } else if (want_ip && gn->type == GEN_IPADD) {
      const ASN1_STRING* s = gn->d.iPAddress;
      char text[INET6_ADDRSTRLEN] = {};
      const int len = ASN1_STRING_length(s);
      const int family = len == 4 ? AF_INET : len == 16 ? AF_INET6 : 0;
      if (family != 0 && inet_ntop(family, ASN1_STRING_get0_data(s), text, sizeof(text))) {
        names.emplace_back(text);
      }
    }
  }
  GENERAL_NAMES_free(sans);
  return names;
}

base::Error CertificateFailure(CertificateError::Kind kind, std::string text) {
  auto e = std::make_shared<CertificateError>();
  e->kind = kind;
  e->text = std::move(text);
  return base::Error(std::move(e));
}

class OpenSSLConn final : public tlsConn {
 public:
  OpenSSLConn(std::shared_ptr<NetConn> socket, options::SSLContextPtr ctx, std::string host)
      : ctx_(std::move(ctx)), host_(std::move(host)) {
    state_.socket = std::move(socket);
  }
  ~OpenSSLConn() override {
    if (ssl_ != nullptr) SSL_free(ssl_);  // frees the BIO too
  }
  OpenSSLConn(const OpenSSLConn&) = delete;
  OpenSSLConn& operator=(const OpenSSLConn&) = delete;

  // REQUIRES: called once, before any other method.
  base::Error Init(const options::TLSConfig& config) {
    ssl_ = SSL_new(ctx_.get());
    if (ssl_ == nullptr) return TakeError("cannot create a TLS session");
    BIO* bio = BIO_new(SocketBioMethod());
    if (bio == nullptr) return TakeError("cannot create a TLS socket layer");
    BIO_set_data(bio, &state_);
    SSL_set_bio(ssl_, bio, bio);
    SSL_set_connect_state(ssl_);
    SSL_set_tlsext_status_type(ssl_, TLSEXT_STATUSTYPE_ocsp);
    const bool ip = IsIPLiteral(host_);
    // Server name indication carries host names only, never address literals (RFC 6066).
    if (!ip && !host_.empty() && SSL_set_tlsext_host_name(ssl_, host_.c_str()) != 1) {
      return TakeError("cannot set the server name");
    }
    if (!config.InsecureSkipVerify) {
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      const int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, host_.c_str())
                        : X509_VERIFY_PARAM_set1_host(param, host_.c_str(), host_.size());
      if (ok != 1) return TakeError("cannot set the name to verify");
    }
    return nullptr;
  }

  base::Error HandshakeContext(const base::Context& ctx) override {
    std::atomic<bool> interrupted{false};
    base::Error err;
    {
      // The context's end (its deadline timer or a cancellation) closes the socket, which fails
      // the blocked handshake; the socket itself has no deadline meanwhile.
      auto interrupt = [this, &interrupted] {
        interrupted.store(true);
        (void)state_.socket->Close();
      };
      std::stop_callback<decltype(interrupt)> watch(ctx.StopToken(), interrupt);
      base::MutexLock lock(mu_);
      Begin();
      if (SSL_connect(ssl_) != 1) err = HandshakeFailure();
    }
    if (interrupted.load()) return ctx.Err() ? ctx.Err() : base::ErrCanceled;
    return err;
  }

  ocsp::ConnectionState ConnectionState() const override {
    base::MutexLock lock(mu_);
    ocsp::ConnectionState state;
    if (STACK_OF(X509)* chain = SSL_get0_verified_chain(ssl_)) {
      std::vector<ocsp::Certificate> certs;
      for (int i = 0; i < sk_X509_num(chain); ++i) {
        certs.push_back(ocsp::ShareCertificate(sk_X509_value(chain, i)));
      }
      if (!certs.empty()) state.VerifiedChains.push_back(std::move(certs));
    }
    const unsigned char* staple = nullptr;
    const long n = SSL_get_tlsext_status_ocsp_resp(ssl_, &staple);
    if (staple != nullptr && n > 0) {
      state.OCSPResponse.assign(reinterpret_cast<const char*>(staple), static_cast<size_t>(n));
    }
    return state;
  }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    base::MutexLock lock(mu_);
    Begin();
    size_t n = 0;
    const int rc = SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
    if (rc == 1) return n;
    return base::Unexpected(IOFailure(rc, "read"));
  }

  base::Error Write(std::span<const uint8_t> buf) override {
    base::MutexLock lock(mu_);
    while (!buf.empty()) {
      Begin();
      size_t n = 0;
      const int rc = SSL_write_ex(ssl_, buf.data(), buf.size(), &n);
      if (rc != 1) return IOFailure(rc, "write");
      buf = buf.subspan(n);
    }
    return nullptr;
  }

  // Closes the socket without a close_notify: a blocked call on another thread holds the
  // session, and the server treats the end of the stream the same way.
  base::Error Close() override { return state_.socket->Close(); }
  std::string LocalAddr() const override { return state_.socket->LocalAddr(); }
  base::Error SetReadDeadline(std::optional<base::Time> deadline) override {
    return state_.socket->SetReadDeadline(deadline);
  }
  base::Error SetWriteDeadline(std::optional<base::Time> deadline) override {
    return state_.socket->SetWriteDeadline(deadline);
  }

 private:
  // Before each TLS call (mu_ held): a clean error queue and no socket failure yet.
  void Begin() REQUIRES(mu_) {
    ERR_clear_error();
    state_.err = nullptr;
  }

  static base::Error TakeError(const char* what) {
    const unsigned long code = ERR_peek_last_error();
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    ERR_clear_error();
    return base::New(std::string("tls: ") + what + (reason ? std::string(": ") + reason : ""));
  }

  // mu_ held.
  base::Error IOFailure(int rc, const char* op) REQUIRES(mu_) {
    const int kind = SSL_get_error(ssl_, rc);
    if (state_.err) {
      ERR_clear_error();
      return state_.err;
    }
    if (kind == SSL_ERROR_ZERO_RETURN) return ErrEOF;
    return TakeError(op);
  }

  // The failure of SSL_connect (mu_ held): the socket's own error, the refused certificate, a
  // peer that is no TLS server, or OpenSSL's reason.
  base::Error HandshakeFailure() REQUIRES(mu_) {
    if (state_.err) {
      ERR_clear_error();
      return state_.err;
    }
    const unsigned long code = ERR_peek_last_error();
    const int reason = ERR_GET_LIB(code) == ERR_LIB_SSL ? ERR_GET_REASON(code) : 0;
    if (reason == SSL_R_CERTIFICATE_VERIFY_FAILED) {
      ERR_clear_error();
      return VerifyFailure(SSL_get_verify_result(ssl_));
    }
    if (reason == SSL_R_WRONG_VERSION_NUMBER || reason == SSL_R_PACKET_LENGTH_TOO_LONG ||
        reason == SSL_R_HTTP_REQUEST || reason == SSL_R_HTTPS_PROXY_REQUEST ||
        reason == SSL_R_UNKNOWN_PROTOCOL || reason == SSL_R_RECORD_LENGTH_MISMATCH ||
        reason == SSL_R_ENCRYPTED_LENGTH_TOO_LONG) {
      ERR_clear_error();
      return base::Error(std::make_shared<RecordHeaderError>());
    }
    return TakeError("handshake failed");
  }

  base::Error VerifyFailure(long result) {
    switch (result) {
      case X509_V_ERR_HOSTNAME_MISMATCH:
      case X509_V_ERR_IP_ADDRESS_MISMATCH: {
        const bool ip = result == X509_V_ERR_IP_ADDRESS_MISMATCH;
        STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_);
        X509* leaf = chain != nullptr && sk_X509_num(chain) > 0 ? sk_X509_value(chain, 0) : nullptr;
        const std::vector<std::string> names =
            leaf != nullptr ? NamesOf(leaf, ip) : std::vector<std::string>{};
        if (names.empty()) {
          return CertificateFailure(CertificateError::Kind::kHostnameMismatch,
                                    "x509: certificate is not valid for any names, but wanted to "
                                    "match " +
                                        host_);
        }
        return CertificateFailure(
            CertificateError::Kind::kHostnameMismatch,
            "x509: certificate is valid for " + JoinNames(names) + ", not " + host_);
      }
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
      case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
      case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        return CertificateFailure(CertificateError::Kind::kUnknownAuthority,
                                  "x509: certificate signed by unknown authority");
      default:
        return CertificateFailure(CertificateError::Kind::kInvalid,
                                  std::string("x509: ") + X509_verify_cert_error_string(result));
    }
  }

  const options::SSLContextPtr ctx_;
  const std::string host_;  // the server name to check, brackets removed
  SSL* ssl_ = nullptr;      // owned; set by Init
  // Serialises the TLS calls: OpenSSL sessions are not safe for concurrent use.
  mutable base::Mutex mu_;
  // The socket is constant after construction; err is guarded by mu_ (the BIO callbacks, which
  // run inside the TLS calls, write it, so the analysis cannot follow it) and read by the
  // helpers that REQUIRES(mu_).
  BioState state_;
};

class OpenSSLSource final : public tlsConnectionSource {
 public:
  base::Result<std::unique_ptr<tlsConn>> Client(std::shared_ptr<NetConn> socket,
                                                const options::TLSConfig& config) override {
    auto ctx = options::NewClientContext(config);
    if (!ctx) return base::Unexpected(ctx.error());
    auto conn = std::make_unique<OpenSSLConn>(std::move(socket), std::move(*ctx),
                                              BareHost(config.ServerName));
    if (base::Error err = conn->Init(config)) return base::Unexpected(err);
    return std::unique_ptr<tlsConn>(std::move(conn));
  }
};

}  // namespace

std::shared_ptr<tlsConnectionSource> DefaultTLSConnectionSource() {
  // Never destroyed: a library thread (a monitor, a pool) may use it while the process exits.
  static const auto& source =
      *new std::shared_ptr<tlsConnectionSource>(std::make_shared<OpenSSLSource>());
  return source;
}

std::string ServerNameOf(const address::Address& addr) {
  std::string text = addr.String();
  if (const size_t colon = text.rfind(':'); colon != std::string::npos) text.resize(colon);
  return text;
}

base::Result<std::shared_ptr<NetConn>> configureTLS(const base::Context& ctx,
                                                    tlsConnectionSource& source,
                                                    std::shared_ptr<NetConn> nc,
                                                    const address::Address& addr,
                                                    options::TLSConfig config,
                                                    const ocsp::VerifyOptions& ocsp_options) {
  if (config.ServerName.empty()) config.ServerName = ServerNameOf(addr);
  auto client = source.Client(std::move(nc), config);
  if (!client) return base::Unexpected(client.error());
  std::shared_ptr<tlsConn> conn = std::move(*client);
  if (base::Error err = conn->HandshakeContext(ctx)) return base::Unexpected(err);
  if (!config.InsecureSkipVerify) {
    if (base::Error err = ocsp::Verify(ctx, conn->ConnectionState(), ocsp_options)) {
      return base::Unexpected(err);
    }
  }
  return std::shared_ptr<NetConn>(std::move(conn));
}

bool IsTLSCertificateOrRecordError(const base::Error& err) {
  return base::As<CertificateError>(err) != nullptr || base::As<RecordHeaderError>(err) != nullptr;
}

}  // namespace quarro::topology
