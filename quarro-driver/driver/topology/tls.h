// TLS on a connection: the TLS stream over a dialed socket, the source that makes one from a
// client's TLS settings, and configureTLS, which runs the handshake under the connection's
// context and then checks the server certificate's revocation status.
//
//   auto secured = configureTLS(ctx, *DefaultTLSConnectionSource(), socket, addr, config,
//                               {.Cache = cache});
//   if (secured) socket = *secured;  // reads and writes now go through TLS
//
// The client always asks for a stapled status (status_request). Certificates are checked by
// OpenSSL against the configured roots, and the certificate's names against the server name
// (the host of the address when the settings name none). Certificate and record-layer failures
// are their own error kinds, which the connection leaves unlabelled.
//
// Thread-safety: a tlsConn has one reader or writer at a time (its TLS calls are serialised);
// Close may be called from any thread and wakes a blocked call. Sources may be shared.

#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "quarro-driver/driver/ocsp/ocsp.h"
#include "quarro-driver/driver/topology/net.h"
#include "quarro-driver/quarro/address/address.h"

namespace quarro::options {
struct TLSConfig;
}  // namespace quarro::options

namespace quarro::topology {

// The server's certificate was refused by the handshake.
class CertificateError final : public base::ErrorImpl {
 public:
  enum class Kind {
    kHostnameMismatch,  // valid, but not for the server name
    kUnknownAuthority,  // no chain to a trusted root
    kInvalid,           // expired, malformed, wrong usage, ...
  };
  Kind kind = Kind::kInvalid;
  std::string text;  // "x509: ..."
  std::string Message() const override { return text; }
  std::string_view TypeName() const override { return "quarro::topology::CertificateError"; }
};

// The peer's first bytes were not a TLS record: it does not speak TLS.
class RecordHeaderError final : public base::ErrorImpl {
 public:
  std::string Message() const override {
    return "tls: first record does not look like a TLS handshake";
  }
  std::string_view TypeName() const override { return "quarro::topology::RecordHeaderError"; }
};

// A TLS stream: a NetConn whose reads and writes are encrypted, once the handshake is done.
class tlsConn : public NetConn {
 public:
  // Runs the client handshake, bounded by ctx's deadline and cancellation: when ctx ends first
  // the socket is closed and ctx's error returned.
  [[nodiscard]] virtual base::Error HandshakeContext(const base::Context& ctx) = 0;
  // The verified chains (OpenSSL's verified chain, leaf first; none when unverified) and the
  // stapled response. REQUIRES: the handshake succeeded.
  virtual ocsp::ConnectionState ConnectionState() const = 0;
};

class tlsConnectionSource {
 public:
  virtual ~tlsConnectionSource() = default;
  // A TLS stream over socket, not yet shaken hands. config.ServerName is the name to check.
  [[nodiscard]] virtual base::Result<std::unique_ptr<tlsConn>> Client(
      std::shared_ptr<NetConn> socket, const options::TLSConfig& config) = 0;
};

// Adapts a plain function to a source.
class tlsConnectionSourceFn final : public tlsConnectionSource {
 public:
  using Fn = std::function<base::Result<std::unique_ptr<tlsConn>>(std::shared_ptr<NetConn>,
                                                                  const options::TLSConfig&)>;
  explicit tlsConnectionSourceFn(Fn fn) : fn_(std::move(fn)) {}
  base::Result<std::unique_ptr<tlsConn>> Client(std::shared_ptr<NetConn> socket,
                                                const options::TLSConfig& config) override {
    return fn_(std::move(socket), config);
  }

 private:
  Fn fn_;
};

// Client-side TLS over OpenSSL, a context per connection from options::NewClientContext.
std::shared_ptr<tlsConnectionSource> DefaultTLSConnectionSource();

// The server name for an address: its text up to (not including) the last ":", or all of it.
std::string ServerNameOf(const address::Address& addr);

// Secures nc: fills in the server name when config names none, shakes hands under ctx, and
// unless verification is skipped runs ocsp::Verify with ocsp_options. Errors come back
// unchanged (the handshake's, or Verify's).
[[nodiscard]] base::Result<std::shared_ptr<NetConn>> configureTLS(
    const base::Context& ctx, tlsConnectionSource& source, std::shared_ptr<NetConn> nc,
    const address::Address& addr, options::TLSConfig config,
    const ocsp::VerifyOptions& ocsp_options);

// Whether err's chain holds a failure the connection reports bare: a certificate refused or a
// peer that does not speak TLS.
bool IsTLSCertificateOrRecordError(const base::Error& err);

}  // namespace quarro::topology
