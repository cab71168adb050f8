// Test-only: certificates, keys and OCSP responses made in memory with OpenSSL, for tests that
// need extensions chosen per test (responder URLs with a port known only at run time, TLS
// features, key usages) or responses with chosen statuses and times. Every helper stops the test
// with a fatal failure when OpenSSL refuses. Link OpenSSL::SSL and OpenSSL::Crypto.

#pragma once

#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace testsupport {

struct CertAndKey {
  std::shared_ptr<X509> cert;
  std::shared_ptr<EVP_PKEY> key;

  std::string CertPem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert.get());
    return Drain(bio);
  }
  std::string KeyPem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    return Drain(bio);
  }

 private:
  static std::string Drain(BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
  }
};

// Extensions by their configuration names and values, as in openssl's -addext:
// {"authorityInfoAccess", "OCSP;URI:http://127.0.0.1:8080"}, {"tlsfeature", "status_request"},
// {"extendedKeyUsage", "OCSPSigning"}, {"subjectAltName", "IP:127.0.0.1"}.
using Extensions = std::vector<std::pair<std::string, std::string>>;

// A certificate for cn with a fresh P-256 key, signed by issuer (self-signed when null), valid
// from a day ago for two days. A self-signed one is a CA.
inline CertAndKey MakeCertificate(const std::string& cn, const CertAndKey* issuer, long serial,
                                  const Extensions& extensions = {}) {
  CertAndKey out;
  out.key.reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
  out.cert.reset(X509_new(), X509_free);
  X509* x = out.cert.get();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  X509_gmtime_adj(X509_getm_notBefore(x), -86400);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* issuer_cert = issuer != nullptr ? issuer->cert.get() : x;
  EVP_PKEY* issuer_key = issuer != nullptr ? issuer->key.get() : out.key.get();
  X509_set_issuer_name(x, X509_get_subject_name(issuer_cert));
  X509_set_pubkey(x, out.key.get());
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer_cert, x, nullptr, nullptr, 0);
  Extensions all = extensions;
  if (issuer == nullptr) all.emplace_back("basicConstraints", "critical,CA:TRUE");
  for (const auto& [key, value] : all) {
    X509_EXTENSION* ext = X509V3_EXT_nconf(nullptr, &ctx, key.c_str(), value.c_str());
    if (ext == nullptr) ADD_FAILURE() << "bad extension " << key << "=" << value;
    if (ext == nullptr) return {};
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(x, issuer_key, EVP_sha256()) == 0) ADD_FAILURE() << "cannot sign " << cn;
  return out;
}

struct OcspAnswer {
  int status = V_OCSP_CERTSTATUS_GOOD;
  time_t this_update = std::time(nullptr) - 60;
  std::optional<time_t> next_update = std::time(nullptr) + 3600;
  // The key that signs, and whether its certificate travels in the response.
  const CertAndKey* signer = nullptr;  // null: the issuer
  bool embed_signer = false;
  long serial_override = -1;  // answer for another serial
};

// A DER OCSP response about leaf (issued by issuer) as the answer says.
inline std::string MakeOcspResponse(const CertAndKey& leaf, const CertAndKey& issuer,
                                    const OcspAnswer& answer) {
  OCSP_CERTID* id = OCSP_cert_to_id(EVP_sha1(), leaf.cert.get(), issuer.cert.get());
  if (answer.serial_override >= 0) {
    ASN1_INTEGER* serial = nullptr;
    OCSP_id_get0_info(nullptr, nullptr, nullptr, &serial, id);
    ASN1_INTEGER_set(serial, answer.serial_override);
  }
  OCSP_BASICRESP* bs = OCSP_BASICRESP_new();
  ASN1_GENERALIZEDTIME* this_update = ASN1_GENERALIZEDTIME_set(nullptr, answer.this_update);
  ASN1_GENERALIZEDTIME* next_update =
      answer.next_update ? ASN1_GENERALIZEDTIME_set(nullptr, *answer.next_update) : nullptr;
  ASN1_GENERALIZEDTIME* revoked_at = answer.status == V_OCSP_CERTSTATUS_REVOKED
                                         ? ASN1_GENERALIZEDTIME_set(nullptr, answer.this_update)
                                         : nullptr;
  OCSP_basic_add1_status(bs, id, answer.status, OCSP_REVOKED_STATUS_NOSTATUS, revoked_at,
                         this_update, next_update);
  const CertAndKey& signer = answer.signer != nullptr ? *answer.signer : issuer;
  unsigned long flags = answer.embed_signer ? 0 : OCSP_NOCERTS;
  if (OCSP_basic_sign(bs, signer.cert.get(), signer.key.get(), EVP_sha256(), nullptr, flags) != 1) {
    ADD_FAILURE() << "cannot sign the OCSP response";
  }
  OCSP_RESPONSE* resp = OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL, bs);
  unsigned char* der = nullptr;
  int n = i2d_OCSP_RESPONSE(resp, &der);
  std::string out(reinterpret_cast<char*>(der), n > 0 ? static_cast<size_t>(n) : 0);
  OPENSSL_free(der);
  OCSP_RESPONSE_free(resp);
  OCSP_BASICRESP_free(bs);
  OCSP_CERTID_free(id);
  ASN1_GENERALIZEDTIME_free(this_update);
  ASN1_GENERALIZEDTIME_free(next_update);
  ASN1_GENERALIZEDTIME_free(revoked_at);
  return out;
}

}  // namespace testsupport
