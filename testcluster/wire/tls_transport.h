// TLS sessions of the test cluster over OpenSSL: the transport that reads and writes through a
// session, the server's context (certificate and key, the CA that client certificates must chain
// to, the OCSP response to staple), and the client side that tests and tools use to reach a TLS
// server. A context is immutable once made and may serve many connection threads; a transport
// belongs to one thread.

#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "testcluster/wire/transport.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace testcluster {

// TLS for the server's TCP connections (with OpenSSL). When set, every TCP connection must
// speak TLS; Unix socket connections stay plain.
struct TlsOptions {
  std::string certificate_key_file;  // PEM: the certificate chain and its private key; "" = no TLS
  std::string ca_file;  // PEM: when set, client certificates are asked for and checked against it
  bool allow_connections_without_certificates = false;  // a client certificate is optional
  std::string ocsp_response_file;  // DER OCSP response stapled for clients that ask for one
};

// Reads and writes through an established TLS session. Owns the session; does not own the socket
// under it.
class TlsTransport final : public Transport {
 public:
  explicit TlsTransport(SSL* ssl) : ssl_(ssl) {}
  TlsTransport(const TlsTransport&) = delete;
  TlsTransport& operator=(const TlsTransport&) = delete;
  ~TlsTransport() override;

  size_t Read(std::span<uint8_t> out) override;
  bool WriteAll(std::span<const uint8_t> bytes) override;
  size_t Buffered() const override;

 private:
  SSL* ssl_;
};

class TlsServerContext {
 public:
  // Loads the files of `options`; errors name the file and OpenSSL's reason.
  [[nodiscard]] static base::Result<std::shared_ptr<TlsServerContext>> Create(
      const TlsOptions& options);
  TlsServerContext(const TlsServerContext&) = delete;
  TlsServerContext& operator=(const TlsServerContext&) = delete;
  ~TlsServerContext();

  struct Accepted {
    std::unique_ptr<TlsTransport> transport;
    std::string peer_subject;  // RFC 2253 subject of the client's certificate, or ""
  };
  // Runs the server side of the handshake on the connected socket fd. Errors carry OpenSSL's
  // reason (a client without a required certificate, one the CA did not sign, plain bytes).
  [[nodiscard]] base::Result<Accepted> Accept(int fd) const;

 private:
  TlsServerContext() = default;
  static int StapleOcsp(SSL* ssl, void* self);

  SSL_CTX* ctx_ = nullptr;
  std::vector<uint8_t> ocsp_response_;  // DER; empty: nothing stapled
};

// The client side, for tests and tools that dial a TLS test server.
struct TlsClientOptions {
  std::string ca_file;               // the CA the server's certificate must chain to
  std::string certificate_key_file;  // PEM: a client certificate and its key; "" = none
  std::string host = "127.0.0.1";    // the name (or IP address) the certificate must carry
  bool request_ocsp = false;         // ask the server to staple an OCSP response
};

struct TlsClientSession {
  std::unique_ptr<TlsTransport> transport;
  std::vector<uint8_t> stapled_ocsp;  // the DER response the server stapled, if any
};

[[nodiscard]] base::Result<TlsClientSession> TlsConnect(int fd, const TlsClientOptions& options);

}  // namespace testcluster
