/*
 * Loads PEM certificates and keys into a TLSConfig and builds an OpenSSL client context from it.
 * The client certificate loaders read their files into a string and pass it to
 * AddClientCertFromBytes, which sorts the blocks into certificate and key texts and decrypts a
 * protected key; LoadKeyPair then parses those texts again and checks that key and leaf belong
 * together. PemReader serves both passes and the CA loader. OpenSSL keeps its errors in a
 * per-thread queue, so failure paths take that queue as text or clear it, lest old entries turn up
 * in a later message.
 */
#include "quarro-driver/quarro/options/tls_files.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace quarro::options {
namespace {

// Lets unique_ptr release a BIO on every return path. For a memory BIO made over existing text
// this frees the BIO and not the text.
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The OpenSSL error queue as one text (cleared afterwards), or `fallback` when it is empty.
std::string TakeOpenSSLError(std::string_view fallback) {
  std::string text;
  // ERR_get_error removes the oldest entry and returns 0 once the queue is empty, so the loop
  // drains it and the text lists errors from first to last.
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? std::string(fallback) : text;
}

// Reads at most `limit` + 1 bytes of the file, so that a caller can tell "too large" without
// holding an arbitrarily large file in memory. Errors read "open <path>: <reason>".
base::Result<std::string> ReadFile(const std::string& path,
                                   size_t limit = std::numeric_limits<size_t>::max() - 1) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    // Read at once, because a later library call may change errno.
    std::string reason = std::strerror(errno);
    // Only the first letter is lowered: "No such file or directory" becomes "no such file or
    // directory".
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
    return base::Unexpected(base::New(fmt::format("open {}: {}", path, reason)));
  }
  std::string data;
  char buf[1 << 16];
  // With a limit of 10 the loop asks for at most 11 bytes in total and stops when it holds them; a
  // result of 11 tells the caller that the file is too large. The default limit is one below the
  // maximum of size_t so that limit + 1 cannot wrap to 0.
  while (data.size() <= limit) {
    size_t want = std::min(sizeof buf, limit + 1 - data.size());
    size_t got = std::fread(buf, 1, want, file);
    data.append(buf, got);
    // A short read means end of file or an error; ferror tells them apart, and must be asked
    // before the file is closed.
    if (got < want) break;
  }
  bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) return base::Unexpected(base::New(fmt::format("read {}: input/output error", path)));
  return data;
}

// One PEM block as OpenSSL's reader returns it, with the offset just past its END line.
struct PemBlock {
  // The label between the dashes of the BEGIN line, such as "CERTIFICATE".
  std::string type;
  // The header lines above the base64 text, such as Proc-Type and DEK-Info; empty for a block
  // without them.
  std::string headers;
  // The decoded base64 content, still encrypted when the headers or the type say so.
  std::vector<uint8_t> bytes;
  size_t end = 0;
};

// Walks the PEM blocks of a text in order. Text outside blocks is passed over; a malformed block
// ends the walk.
class PemReader {
 public:
  // Texts past 2 GiB hold no blocks for this reader (OpenSSL's memory reader takes an int size).
  explicit PemReader(std::string_view data)
      : size_(data.size()),
        bio_(data.size() > static_cast<size_t>(std::numeric_limits<int>::max())
                 ? nullptr
                 : BIO_new_mem_buf(data.data(), static_cast<int>(data.size()))) {}

  // Returns the next block, or nothing at the end of the text or at a malformed block. Both cases
  // drop the BIO, so later calls keep returning nothing.
  std::optional<PemBlock> Next() {
    if (!bio_) return std::nullopt;
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long len = 0;
    if (PEM_read_bio(bio_.get(), &name, &header, &der, &len) != 1) {
      // Reaching the end of the text also queues an error ("no start line"), which must not leak
      // into a later message.
      ERR_clear_error();
      bio_.reset();
      return std::nullopt;
    }
    // The strings and bytes are copied before OpenSSL's buffers are freed below. The end offset is
    // the text size less what the BIO has not read yet: 300 unread bytes of 1000 give 700.
    PemBlock block{name, header, std::vector<uint8_t>(der, der + len),
                   size_ - static_cast<size_t>(BIO_ctrl_pending(bio_.get()))};
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(der);
    return block;
  }

 private:
  size_t size_;
  // Reads the caller's text in place without copying it, so that text must outlive the reader.
  BioPtr bio_;
};

// The size is compared first because the subtraction would wrap for a text shorter than the
// suffix.
bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Called by OpenSSL when it needs the password; `user` is the string_view that DecryptLegacy
// passes. The return value is the password's length, so no terminating zero is needed. A password
// longer than the buffer gives -1, which makes the decryption fail instead of using a shortened
// password.
int PasswordCallback(char* buf, int size, int /*rwflag*/, void* user) {
  const auto* password = static_cast<const std::string_view*>(user);
  if (password->size() > static_cast<size_t>(size)) return -1;
  std::memcpy(buf, password->data(), password->size());
  return static_cast<int>(password->size());
}

// Shared by both decryption paths. A wrong password often shows up as bad padding or unreadable
// data, just as damage does, so the text names both causes.
const base::Error& kWrongPassword =
    base::Sentinel(base::New("private key decryption failed: incorrect password or damaged key"));

// Legacy PEM encryption: the Proc-Type and DEK-Info headers name the cipher and its IV, and the
// key is derived from the password.
base::Result<std::vector<uint8_t>> DecryptLegacy(const PemBlock& block, std::string_view password) {
  EVP_CIPHER_INFO cipher;
  // A copy, because OpenSSL takes the headers as a mutable string.
  std::string headers = block.headers;
  if (PEM_get_EVP_CIPHER_INFO(headers.data(), &cipher) != 1) {
    return base::Unexpected(
        base::New("private key decryption failed: " + TakeOpenSSLError("bad encryption headers")));
  }
  std::vector<uint8_t> data = block.bytes;
  long len = static_cast<long>(data.size());
  // Decrypts `data` in place and sets `len` to the plain length, which is smaller once the
  // cipher's padding is gone: 1200 bytes with 8 of padding become 1192. The resize below cuts off
  // the rest.
  if (PEM_do_header(&cipher, data.data(), &len, PasswordCallback,
                    const_cast<std::string_view*>(&password)) != 1) {
    ERR_clear_error();
    return base::Unexpected(kWrongPassword);
  }
  data.resize(static_cast<size_t>(len));
  return data;
}

// An EncryptedPrivateKeyInfo (PKCS #5 v2.0 password-based encryption) decrypted and written out
// again as a plain PrivateKeyInfo in DER.
base::Result<std::vector<uint8_t>> DecryptPKCS8(const PemBlock& block, std::string_view password) {
  // The d2i functions advance the pointer they are given, so they get a separate variable.
  const unsigned char* p = block.bytes.data();
  X509_SIG* sig = d2i_X509_SIG(nullptr, &p, static_cast<long>(block.bytes.size()));
  if (sig == nullptr) {
    return base::Unexpected(
        base::New("error parsing encrypted private key: " + TakeOpenSSLError("malformed data")));
  }
  PKCS8_PRIV_KEY_INFO* info =
      PKCS8_decrypt(sig, password.data(), static_cast<int>(password.size()));
  // The decrypted structure does not refer to `sig`, which can go before the result is checked;
  // that way both outcomes free it.
  X509_SIG_free(sig);
  if (info == nullptr) {
    ERR_clear_error();
    return base::Unexpected(kWrongPassword);
  }
  // A null pointer asks OpenSSL to allocate the output, which must then be released with OpenSSL's
  // own functions.
  unsigned char* out = nullptr;
  int len = i2d_PKCS8_PRIV_KEY_INFO(info, &out);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (len <= 0) {
    return base::Unexpected(
        base::New("error encoding private key: " + TakeOpenSSLError("re-encoding failed")));
  }
  std::vector<uint8_t> der(out, out + len);
  // Wipes the plain key before giving the memory back.
  OPENSSL_clear_free(out, static_cast<size_t>(len));
  return der;
}

// A PEM block of `type` without headers.
base::Result<std::string> EncodePem(const std::string& type, const std::vector<uint8_t>& der) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // The empty header string leaves out Proc-Type and DEK-Info, so a decrypted legacy key no longer
  // reads as encrypted.
  if (!bio ||
      PEM_write_bio(bio.get(), type.c_str(), "", der.data(), static_cast<long>(der.size())) <= 0) {
    base::Error cause = base::New(TakeOpenSSLError("write failed"));
    return base::Unexpected(
        base::NewWrapped("error encoding private key as PEM: " + cause.Message(), {cause}));
  }
  char* text = nullptr;
  // `text` points into the BIO's own buffer, so it is copied while the BIO lives and then wiped,
  // since it holds a plain key.
  long len = BIO_get_mem_data(bio.get(), &text);
  std::string out(text, static_cast<size_t>(len));
  OPENSSL_cleanse(text, static_cast<size_t>(len));
  return out;
}

// Returns an empty reference when the DER cannot be parsed and leaves the reason in the error
// queue, for the caller to report or clear.
X509Ref ParseCertificate(const std::vector<uint8_t>& der) {
  const unsigned char* p = der.data();
  return X509Ref(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
}

// A certificate chain and key from PEM texts: every CERTIFICATE block of `certs` in order, and the
// first block of `keys` whose type ends in "PRIVATE KEY", which must match the first certificate.
base::Result<ClientCertificate> LoadKeyPair(std::string_view certs, std::string_view keys) {
  ClientCertificate pair;
  PemReader cert_reader(certs);
  while (std::optional<PemBlock> block = cert_reader.Next()) {
    // Slices made by AddClientCertFromBytes can include blocks of other types that stood between
    // the wanted ones; they are skipped here.
    if (block->type != "CERTIFICATE") continue;
    X509Ref cert = ParseCertificate(block->bytes);
    if (!cert) {
      return base::Unexpected(
          base::New("failed to parse certificate: " + TakeOpenSSLError("malformed data")));
    }
    pair.Chain.push_back(std::move(cert));
  }
  if (pair.Chain.empty()) return base::Unexpected(base::New("no certificate found in PEM data"));
  PemReader key_reader(keys);
  while (std::optional<PemBlock> block = key_reader.Next()) {
    if (!EndsWith(block->type, "PRIVATE KEY")) continue;
    const unsigned char* p = block->bytes.data();
    // Works out the key format from the bytes, not from the block's type, so PKCS #8 and
    // traditional keys both load. This is also why a decrypted key may keep the label "ENCRYPTED
    // PRIVATE KEY".
    EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(block->bytes.size()));
    // Wiped before the result is checked, so the failure path is covered too.
    OPENSSL_cleanse(block->bytes.data(), block->bytes.size());
    if (key == nullptr) {
      return base::Unexpected(
          base::New("failed to parse private key: " + TakeOpenSSLError("unknown key format")));
    }
    pair.Key = PrivateKeyRef(key, EVP_PKEY_free);
    // Later key blocks are ignored, even if one of them would match the certificate.
    break;
  }
  if (!pair.Key) return base::Unexpected(base::New("no private key found in PEM data"));
  // Compares the key with the leaf, so the client's own certificate must come before its issuers
  // in the text.
  if (X509_check_private_key(pair.Chain.front().get(), pair.Key.get()) != 1) {
    ERR_clear_error();
    return base::Unexpected(base::New("private key does not match the certificate's public key"));
  }
  return pair;
}

// The subject in RFC 2253 text: relative names from last to first, separated by ",". Text
// outside ASCII is kept as UTF-8 rather than escaped.
std::string SubjectText(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert), 0,
                     XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* text = nullptr;
  long len = BIO_get_mem_data(bio.get(), &text);
  return std::string(text, static_cast<size_t>(len));
}

}  // namespace

// Unlike the client loader, a certificate that cannot be parsed is skipped, and one good
// certificate is enough for success.
base::Error AddCACertFromFile(TLSConfig& config, const std::string& path) {
  base::Result<std::string> data = ReadFile(path);
  if (!data) return data.error();
  // From here on the set exists even if the file adds nothing, and NewClientContext uses a present
  // set in place of the system's authorities.
  if (!config.RootCAs) config.RootCAs.emplace();
  bool added = false;
  PemReader reader(*data);
  while (std::optional<PemBlock> block = reader.Next()) {
    if (block->type != "CERTIFICATE") continue;
    X509Ref cert = ParseCertificate(block->bytes);
    if (!cert) {
      ERR_clear_error();
      continue;
    }
    config.RootCAs->push_back(std::move(cert));
    added = true;
  }
  if (!added) return base::New("the specified CA file does not contain any valid certificates");
  return nullptr;
}

// Reads the file without a size limit and leaves block order, decryption and matching to
// AddClientCertFromBytes.
base::Result<std::string> AddClientCertFromConcatenatedFile(TLSConfig& config,
                                                            const std::string& path,
                                                            std::string_view key_password) {
  base::Result<std::string> data = ReadFile(path);
  if (!data) return base::Unexpected(data.error());
  return AddClientCertFromBytes(config, *data, key_password);
}

base::Result<std::string> AddClientCertFromSeparateFiles(TLSConfig& config,
                                                         const std::string& key_path,
                                                         const std::string& cert_path,
                                                         std::string_view key_password) {
  // The key file is read and judged before the certificate file, so its error is the one reported
  // when both are bad.
  base::Result<std::string> key = ReadFile(key_path, kMaxCertificateFileSize);
  if (!key) return base::Unexpected(key.error());
  base::Result<std::string> cert = ReadFile(cert_path, kMaxCertificateFileSize);
  if (!cert) return base::Unexpected(cert.error());
  // ReadFile stops one byte past the limit, so exactly 67108864 bytes pass and 67108865 or more
  // are refused.
  if (key->size() > kMaxCertificateFileSize) {
    return base::Unexpected(base::New("X.509 key must be less than 64 MiB"));
  }
  if (cert->size() > kMaxCertificateFileSize) {
    return base::Unexpected(base::New("X.509 certificate must be less than 64 MiB"));
  }
  std::string data = std::move(*key);
  // Keeps the key's END line and the certificate's BEGIN line apart when the key file does not end
  // with a newline.
  data += '\n';
  data += *cert;
  base::Result<std::string> subject = AddClientCertFromBytes(config, data, key_password);
  OPENSSL_cleanse(data.data(), data.size());
  return subject;
}

// Sorts the blocks into certificate and key texts, then has LoadKeyPair build the pair. The
// configuration changes only after the pair has loaded and matched, so a refused key or
// certificate leaves it as it was. An encrypted key is decrypted as soon as it is met, so a
// password error comes before a complaint about a missing certificate.
base::Result<std::string> AddClientCertFromBytes(TLSConfig& config, std::string_view data,
                                                 std::string_view key_password) {
  std::vector<std::string> cert_texts;
  std::vector<std::string> key_texts;
  std::vector<uint8_t> first_cert;
  bool have_first_cert = false;
  size_t start = 0;
  PemReader reader(data);
  while (std::optional<PemBlock> block = reader.Next()) {
    if (block->type == "CERTIFICATE") {
      // The slice runs from the end of the last kept block, so it also takes in comments or other
      // blocks in between. With blocks ending at 900 and 2100, the second slice is bytes 900 to
      // 2099.
      cert_texts.emplace_back(data.substr(start, block->end - start));
      if (!have_first_cert) {
        first_cert = block->bytes;
        have_first_cert = true;
      }
      start = block->end;
    } else if (EndsWith(block->type, "PRIVATE KEY")) {
      // A legacy key keeps a type like "RSA PRIVATE KEY" and shows its encryption in a DEK-Info
      // header; an encrypted PKCS #8 key has no such header and shows it in its type.
      bool encrypted = block->headers.find("DEK-Info") != std::string::npos ||
                       block->type.find("ENCRYPTED PRIVATE KEY") != std::string::npos;
      if (!encrypted) {
        key_texts.emplace_back(data.substr(start, block->end - start));
      } else {
        if (key_password.empty()) {
          return base::Unexpected(base::New("no password provided to decrypt private key"));
        }
        base::Result<std::vector<uint8_t>> der =
            block->headers.find("DEK-Info") != std::string::npos
                ? DecryptLegacy(*block, key_password)
                : DecryptPKCS8(*block, key_password);
        if (!der) return base::Unexpected(der.error());
        // Writes the plain key back as PEM under its old type, so that LoadKeyPair can treat it
        // like a key that was never encrypted.
        base::Result<std::string> pem = EncodePem(block->type, *der);
        OPENSSL_cleanse(der->data(), der->size());
        if (!pem) return base::Unexpected(pem.error());
        key_texts.push_back(std::move(*pem));
      }
      OPENSSL_cleanse(block->bytes.data(), block->bytes.size());
      start = block->end;
    }
  }
  if (cert_texts.empty()) return base::Unexpected(base::New("failed to find CERTIFICATE"));
  if (key_texts.empty()) return base::Unexpected(base::New("failed to find PRIVATE KEY"));

  auto join = [](const std::vector<std::string>& texts) {
    std::string out;
    for (const std::string& text : texts) {
      if (!out.empty()) out += '\n';
      out += text;
    }
    return out;
  };
  std::string keys = join(key_texts);
  // The joined certificate text is a temporary that lives until the call returns, which is long
  // enough for the reader inside.
  base::Result<ClientCertificate> pair = LoadKeyPair(join(cert_texts), keys);
  OPENSSL_cleanse(keys.data(), keys.size());
  for (std::string& text : key_texts) OPENSSL_cleanse(text.data(), text.size());
  if (!pair) return base::Unexpected(pair.error());
  config.Certificates.push_back(std::move(*pair));

  // Parsed from the bytes saved in the first pass, because the pair has already been moved into
  // the configuration.
  X509Ref leaf = ParseCertificate(first_cert);
  if (!leaf) {
    return base::Unexpected(
        base::New("failed to parse certificate: " + TakeOpenSSLError("malformed data")));
  }
  return SubjectText(leaf.get());
}

// Splits the subject at unescaped commas and joins the pieces from last to first: "CN=a,O=b"
// becomes "O=b,CN=a". The pieces are views into `subject` and keep their backslashes, so escapes
// reach the result unchanged.
std::string ExtractX509UsernameFromSubject(std::string_view subject) {
  // A comma is escaped when an odd number of backslashes precedes it.
  std::vector<std::string_view> pieces;
  size_t piece_start = 0;
  size_t backslashes = 0;
  for (size_t i = 0; i < subject.size(); ++i) {
    char c = subject[i];
    if (c == ',' && backslashes % 2 == 0) {
      pieces.push_back(subject.substr(piece_start, i - piece_start));
      piece_start = i + 1;
    }
    // Counts the run of backslashes just before the next character. In "a\,b" the comma sees 1 and
    // stays inside its name; in "a\\,b" it sees 2, an escaped backslash, and splits.
    backslashes = c == '\\' ? backslashes + 1 : 0;
  }
  // The last name has no comma after it. An empty subject gives one empty piece here and so an
  // empty result.
  pieces.push_back(subject.substr(piece_start));
  std::string out;
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
    if (it != pieces.rbegin()) out += ',';
    out += *it;
  }
  return out;
}

void SSLContextFree::operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }

base::Result<SSLContextPtr> NewClientContext(const TLSConfig& config) {
  SSLContextPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return base::Unexpected(base::New(TakeOpenSSLError("cannot create a TLS context")));
  // Handshakes below TLS 1.2 are refused.
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // A new context's store starts empty, so configured roots take the place of the system's instead
  // of adding to them.
  if (config.RootCAs) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
    for (const X509Ref& cert : *config.RootCAs) {
      if (X509_STORE_add_cert(store, cert.get()) != 1) ERR_clear_error();  // duplicates
    }
  } else if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
    // Missing default paths do not fail the call; the context is still returned.
    ERR_clear_error();
  }
  // Host names are checked per connection (SSL_set1_host) by the connection layer.
  SSL_CTX_set_verify(ctx.get(), config.InsecureSkipVerify ? SSL_VERIFY_NONE : SSL_VERIFY_PEER,
                     nullptr);
  if (!config.Certificates.empty()) {
    // The context gets the first loaded certificate. Its chain has at least one entry and its key
    // is set, because LoadKeyPair returns no pair without them.
    const ClientCertificate& cert = config.Certificates.front();
    if (SSL_CTX_use_certificate(ctx.get(), cert.Chain.front().get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx.get(), cert.Key.get()) != 1) {
      return base::Unexpected(
          base::New("cannot use the client certificate: " + TakeOpenSSLError("rejected")));
    }
    // Starts at 1 because the leaf is already installed. The add1 call takes its own reference, so
    // the configuration keeps its certificates and may go away before the context does.
    for (size_t i = 1; i < cert.Chain.size(); ++i) {
      if (SSL_CTX_add1_chain_cert(ctx.get(), cert.Chain[i].get()) != 1) {
        return base::Unexpected(
            base::New("cannot use the certificate chain: " + TakeOpenSSLError("rejected")));
      }
    }
  }
  return ctx;
}

}  // namespace quarro::options
