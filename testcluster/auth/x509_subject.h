// The subject of a client certificate as the QUARRODB-X509 mechanism names users: the RFC 2253
// text of the certificate's subject ("CN=client,OU=tests,O=Tandry"). Pure; any thread.

#pragma once

#include <string>

#include "base/error.h"

// OpenSSL's certificate type, declared here so that its headers stay out of this one.
typedef struct x509_st X509;

namespace testcluster::auth {

// REQUIRES: cert is not null. The certificate is only read; the caller keeps it.
[[nodiscard]] base::Result<std::string> Rfc2253Subject(X509* cert);

}  // namespace testcluster::auth
