// TLSConfig: the TLS settings of a client (trusted authorities, the client's certificate chain and
// key, whether server certificates are checked), and the loaders that fill it from the files a
// connection string names. The connection layer turns a finished configuration into an OpenSSL
// context with `NewClientContext`. A configuration is filled by one thread and then only read;
// loaders must not run on one configuration from two threads at once.

#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "base/error.h"

namespace quarro::options {

// Owned OpenSSL objects; shared so that a configuration can be copied cheaply.
using X509Ref = std::shared_ptr<X509>;
using PrivateKeyRef = std::shared_ptr<EVP_PKEY>;

// A certificate chain (leaf first) with the leaf's private key.
struct ClientCertificate {
  std::vector<X509Ref> Chain;
  PrivateKeyRef Key;
};

struct TLSConfig {
  // The authorities trusted for server certificates; absent until a CA file is added (absent means
  // the system's default authorities).
  std::optional<std::vector<X509Ref>> RootCAs;
  // The client certificates offered to the server, in the order they were loaded.
  std::vector<ClientCertificate> Certificates;
  // Server certificates and names are not checked.
  bool InsecureSkipVerify = false;
  // The name the server's certificate must match, also sent in the TLS hello; empty: the host of
  // the address the connection dials.
  std::string ServerName;
};

// The largest key or certificate file the two-file form reads: 64 MiB.
inline constexpr size_t kMaxCertificateFileSize = size_t{64} << 20;

// Adds every PEM certificate of the file at `path` to the trusted roots (creating the set when
// absent). Fails with the read error, or with "the specified CA file does not contain any valid
// certificates" when the file adds none.
[[nodiscard]] base::Error AddCACertFromFile(TLSConfig& config, const std::string& path);

// Loads the client certificate and key from one PEM file; returns the first certificate's subject
// (RFC 2253 text). An empty `key_password` means no password was given. The password never
// appears in an error.
[[nodiscard]] base::Result<std::string> AddClientCertFromConcatenatedFile(
    TLSConfig& config, const std::string& path, std::string_view key_password);

// As above from a key file and a certificate file, each at most 64 MiB.
[[nodiscard]] base::Result<std::string> AddClientCertFromSeparateFiles(
    TLSConfig& config, const std::string& key_path, const std::string& cert_path,
    std::string_view key_password);

// As above from PEM text holding certificate blocks and one private-key block (plain PKCS #8 or
// traditional, encrypted PKCS #8, or legacy-encrypted with a DEK-Info header), in any order.
// Blocks of other types are passed over.
[[nodiscard]] base::Result<std::string> AddClientCertFromBytes(TLSConfig& config,
                                                               std::string_view data,
                                                               std::string_view key_password);

// The X.509 user name of a subject: its relative names in reverse order, joined with ",". The
// subject is split only at commas that are not escaped with a backslash, so an escaped comma
// stays inside its name. An empty subject gives an empty name.
std::string ExtractX509UsernameFromSubject(std::string_view subject);

// Deleter for the context made below.
struct SSLContextFree {
  void operator()(SSL_CTX* ctx) const;
};
using SSLContextPtr = std::unique_ptr<SSL_CTX, SSLContextFree>;

// A client context with the configuration's roots (or the system's defaults), client
// certificates and verification setting. The caller owns the context.
[[nodiscard]] base::Result<SSLContextPtr> NewClientContext(const TLSConfig& config);

}  // namespace quarro::options
