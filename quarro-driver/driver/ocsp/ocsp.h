// Certificate revocation checking for TLS connections to database servers. After a verified
// handshake, Verify decides from the server's stapled status, then the client's cache, then
// (unless switched off) the status responders named in the certificate, whether the server's
// certificate was revoked. Only a definite revoked answer, an invalid staple, or a missing staple
// on a must-staple certificate fail; without any answer the connection goes ahead. Verify may run
// on many threads at once; the cache is the only state they share.
//
//   ocsp::ConnectionState state = ...;   // from the finished handshake
//   base::Error err = ocsp::Verify(ctx, state, {.Cache = cache});

#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "quarro-driver/driver/ocsp/cache.h"

struct x509_st;  // OpenSSL's X509

namespace quarro::options {
class HTTPClient;
}  // namespace quarro::options

namespace quarro::ocsp {

// A certificate; the handle shares ownership with OpenSSL's reference count.
using Certificate = std::shared_ptr<x509_st>;
// Takes one more reference on cert (which may not be null).
Certificate ShareCertificate(x509_st* cert);

// What Verify reads of a finished handshake.
struct ConnectionState {
  std::vector<std::vector<Certificate>> VerifiedChains;  // each leaf first
  std::string OCSPResponse;                              // the staple (DER); empty when none
};

struct VerifyOptions {
  std::shared_ptr<ocsp::Cache> Cache;
  bool DisableEndpointChecking = false;
  // Null: options::DefaultHTTPClient().
  std::shared_ptr<options::HTTPClient> HTTPClient;
};

// The error of a failed check: "OCSP verification failed: <cause>", unwrapping to the cause.
class Error final : public base::ErrorImpl {
 public:
  explicit Error(base::Error wrapped) : wrapped_(std::move(wrapped)) {}
  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override { return {wrapped_}; }
  std::string_view TypeName() const override { return "*ocsp.Error"; }

 private:
  base::Error wrapped_;
};

// The time limit for all responders of one Verify call together.
inline constexpr base::Duration kResponderTimeLimit = std::chrono::seconds(5);

// Times are read from ctx.clock().
[[nodiscard]] base::Error Verify(const base::Context& ctx, const ConnectionState& state,
                                 const VerifyOptions& options);

}  // namespace quarro::ocsp
