/*
 * Decides whether a server certificate is revoked, from a status stapled to the TLS handshake, a
 * cached one or one fetched from the certificate's responders. Verify builds a Config from the
 * first verified chain, and GetParsedResponse tries those sources in that order. Stapled and
 * fetched answers both pass ParseResponseForCert, which checks signatures, and VerifyResponse,
 * which checks the responder's role and the times, before they reach the cache. The cache's Update
 * then settles which status counts. A certificate with no status or an unknown one is accepted.
 */
#include "quarro-driver/driver/ocsp/ocsp.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/ocsp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <mutex>
#include <optional>

#include "base/errgroup.h"
#include "base/format.h"
#include "quarro-driver/quarro/options/client_options.h"

namespace quarro::ocsp {
namespace {

// The X.509 TLS Feature extension (RFC 7633) and the feature number of the status request
// extension (RFC 6066) that makes a certificate must-staple.
constexpr const char* kTlsFeatureExtensionOID = "1.3.6.1.5.5.7.1.24";
constexpr int64_t kMustStapleFeatureValue = 5;

// The free function is a template argument, so the deleter holds no state and the pointers below
// stay as small as raw ones.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using RequestPtr = std::unique_ptr<OCSP_REQUEST, Deleter<OCSP_REQUEST, OCSP_REQUEST_free>>;
using ResponsePtr = std::unique_ptr<OCSP_RESPONSE, Deleter<OCSP_RESPONSE, OCSP_RESPONSE_free>>;
using BasicPtr = std::unique_ptr<OCSP_BASICRESP, Deleter<OCSP_BASICRESP, OCSP_BASICRESP_free>>;
using BigNumPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using ObjectPtr = std::unique_ptr<ASN1_OBJECT, Deleter<ASN1_OBJECT, ASN1_OBJECT_free>>;

// The text of the most recent OpenSSL error on this thread, which is then cleared.
std::string OpenSSLReason(const char* fallback) {
  unsigned long code = ERR_get_error();
  // OpenSSL's error queue is per thread and outlives the call, so leftovers would otherwise turn
  // up in the text of a later, unrelated failure.
  ERR_clear_error();
  if (code == 0) return fallback;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof(buf));
  return buf;
}

// Copies by explicit length, so hashes and DER with zero bytes inside survive whole. A null string
// gives an empty result.
std::string Bytes(const ASN1_STRING* s) {
  if (s == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
}

std::string DerName(const X509_NAME* name) {
  // Starting from a null pointer makes OpenSSL allocate the buffer, which must then be released
  // with OPENSSL_free.
  unsigned char* out = nullptr;
  int n = i2d_X509_NAME(name, &out);
  if (n <= 0) return {};
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return der;
}

// Converts to whole seconds, reading the fields as UTC. An absent or unreadable time becomes the
// zero Time, which VerifyResponse and the cache both take as "no nextUpdate".
base::Time ToTime(const ASN1_GENERALIZEDTIME* t) {
  if (t == nullptr) return base::Time();
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return base::Time();
  return base::Time::Unix(timegm(&tm), 0);
}

// A parsed and signature-checked response for one certificate.
struct ParsedResponse {
  // Moving the struct moves basic but not the object it owns, so Certificate stays valid as long
  // as the ParsedResponse that holds it.
  int Status = kUnknown;
  base::Time ThisUpdate;
  base::Time NextUpdate;        // zero when absent
  X509* Certificate = nullptr;  // the embedded responder certificate, owned by basic
  std::optional<std::string> RawResponderName;
  std::optional<std::string> ResponderKeyHash;
  BasicPtr basic;
};

// The certificate's must-staple flag: the first TLS Feature extension, read as a SEQUENCE OF
// INTEGER (bytes after the sequence ignored), lists the status request feature.
base::Result<bool> IsMustStapleCertificate(X509* cert) {
  ObjectPtr oid(OBJ_txt2obj(kTlsFeatureExtensionOID, 1));
  const int count = X509_get_ext_count(cert);
  for (int i = 0; i < count; ++i) {
    X509_EXTENSION* ext = X509_get_ext(cert, i);
    if (OBJ_cmp(X509_EXTENSION_get_object(ext), oid.get()) != 0) continue;
    // The parsing pointers below point into this copy, so it must live until the function returns.
    std::string der = Bytes(X509_EXTENSION_get_data(ext));
    auto fail = [](const char* why) {
      return std::unexpected(
          base::Errorf("error unmarshalling TLS feature extension values: %w", base::New(why)));
    };
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    long len = 0;
    int tag = 0, cls = 0;
    // ASN1_get_object moves p past the header and sets bit 0x80 of its result on a bad header or a
    // length beyond the given limit.
    int ret = ASN1_get_object(&p, &len, &tag, &cls, static_cast<long>(der.size()));
    if ((ret & 0x80) != 0 || tag != V_ASN1_SEQUENCE || cls != V_ASN1_UNIVERSAL ||
        (ret & V_ASN1_CONSTRUCTED) == 0) {
      return fail("asn1: structure error: tags don't match");
    }
    const unsigned char* end = p + len;
    bool found = false;
    while (p < end) {
      long ilen = 0;
      // The limit is what remains of the sequence, so an integer claiming more bytes than that is
      // refused before its contents are read.
      ret = ASN1_get_object(&p, &ilen, &tag, &cls, end - p);
      if ((ret & 0x80) != 0 || tag != V_ASN1_INTEGER || cls != V_ASN1_UNIVERSAL ||
          (ret & V_ASN1_CONSTRUCTED) != 0) {
        return fail("asn1: structure error: tags don't match");
      }
      if (ilen == 0) return fail("asn1: structure error: empty integer");
      // DER demands the shortest form: 00 05 is refused because 05 says the same, while 00 80 is
      // accepted because 80 alone would mean -128.
      if (ilen > 1 &&
          ((p[0] == 0x00 && (p[1] & 0x80) == 0) || (p[0] == 0xff && (p[1] & 0x80) != 0))) {
        return fail("asn1: structure error: integer not minimally-encoded");
      }
      if (ilen > 8) return fail("asn1: structure error: integer too large");
      // Starting from -1 for a set top bit extends the sign. Each byte then shifts in from the
      // right: 01 05 gives 0, 1, 261. The shift is done unsigned so that negative values do not
      // shift a signed number.
      int64_t value = (p[0] & 0x80) != 0 ? -1 : 0;
      for (long k = 0; k < ilen; ++k)
        value = static_cast<int64_t>(static_cast<uint64_t>(value) << 8) | p[k];
      if (value == kMustStapleFeatureValue) found = true;
      p += ilen;
    }
    // Returns inside the loop, so a second extension with the same OID is not looked at. Reading
    // runs to the end of the sequence even after a match, so a malformed later integer still
    // fails.
    return found;
  }
  return false;
}

// Parses a DER response for leaf and issuer: a successful response whose single response for
// the leaf's serial is signed by the issuer, or by an embedded certificate the issuer signed.
base::Result<ParsedResponse> ParseResponseForCert(const std::string& der, X509* leaf,
                                                  X509* issuer) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ResponsePtr resp(d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(der.size())));
  if (resp == nullptr) {
    return std::unexpected(
        base::Errorf("ocsp: malformed response: %s", OpenSSLReason("not an OCSP response")));
  }
  // An error status such as "try later" comes without a usable body, so it is reported before the
  // basic response is extracted.
  if (int status = OCSP_response_status(resp.get()); status != OCSP_RESPONSE_STATUS_SUCCESSFUL) {
    return std::unexpected(
        base::Errorf("ocsp: error from server: %s", OCSP_response_status_str(status)));
  }
  ParsedResponse out;
  out.basic.reset(OCSP_response_get1_basic(resp.get()));
  if (out.basic == nullptr) {
    return std::unexpected(
        base::Errorf("ocsp: malformed response: %s", OpenSSLReason("not a basic OCSP response")));
  }
  OCSP_BASICRESP* bs = out.basic.get();

  const STACK_OF(X509)* certs = OCSP_resp_get0_certs(bs);
  if (certs != nullptr && sk_X509_num(certs) > 0) out.Certificate = sk_X509_value(certs, 0);
  // With no embedded certificate the issuer must have signed the response itself. Otherwise the
  // first embedded certificate's key is used, and the check after this one ties that certificate
  // to the issuer.
  X509* signer = out.Certificate != nullptr ? out.Certificate : issuer;
  if (ASN1_item_verify(ASN1_ITEM_rptr(OCSP_RESPDATA), OCSP_resp_get0_tbs_sigalg(bs),
                       OCSP_resp_get0_signature(bs), OCSP_resp_get0_respdata(bs),
                       X509_get0_pubkey(signer)) != 1) {
    return std::unexpected(base::Errorf("bad signature on embedded certificate: %s",
                                        OpenSSLReason("verification failure")));
  }
  if (out.Certificate != nullptr && X509_verify(out.Certificate, X509_get0_pubkey(issuer)) != 1) {
    return std::unexpected(
        base::Errorf("bad OCSP signature: %s", OpenSSLReason("verification failure")));
  }

  const ASN1_INTEGER* serial = X509_get0_serialNumber(leaf);
  OCSP_SINGLERESP* single = nullptr;
  // A response may cover several certificates. The first entry with the leaf's serial is used, and
  // none at all is an error and not an unknown status.
  for (int i = 0; i < OCSP_resp_count(bs); ++i) {
    OCSP_SINGLERESP* candidate = OCSP_resp_get0(bs, i);
    ASN1_INTEGER* candidate_serial = nullptr;
    OCSP_id_get0_info(nullptr, nullptr, nullptr, &candidate_serial,
                      const_cast<OCSP_CERTID*>(OCSP_SINGLERESP_get0_id(candidate)));
    if (candidate_serial != nullptr && ASN1_INTEGER_cmp(candidate_serial, serial) == 0) {
      single = candidate;
      break;
    }
  }
  if (single == nullptr) {
    return std::unexpected(base::New("ocsp: no response matching the supplied certificate"));
  }
  int reason = 0;
  ASN1_GENERALIZEDTIME *revoked_at = nullptr, *this_update = nullptr, *next_update = nullptr;
  int status = OCSP_single_get0_status(single, &reason, &revoked_at, &this_update, &next_update);
  if (status < 0) return std::unexpected(base::New("ocsp: bad certificate status"));
  out.Status = status == V_OCSP_CERTSTATUS_GOOD      ? kGood
               : status == V_OCSP_CERTSTATUS_REVOKED ? kRevoked
                                                     : kUnknown;
  out.ThisUpdate = ToTime(this_update);
  out.NextUpdate = ToTime(next_update);

  const ASN1_OCTET_STRING* key_hash = nullptr;
  const X509_NAME* name = nullptr;
  // A responder identifies itself by name or by key hash, so at most one of the two fields is
  // filled. VerifyExtendedKeyUsage compares whichever is there.
  if (OCSP_resp_get0_id(bs, &key_hash, &name) == 1) {
    if (name != nullptr) out.RawResponderName = DerName(name);
    if (key_hash != nullptr) out.ResponderKeyHash = Bytes(key_hash);
  }
  return out;
}

// Everything one verification needs. The certificate pointers are borrowed from the caller's
// chain, which must outlive the Config.
struct Config {
  X509* server_cert = nullptr;
  X509* issuer = nullptr;
  std::shared_ptr<Cache> cache;
  bool disable_endpoint_checking = false;
  Request ocsp_request;
  std::string ocsp_request_bytes;
  std::shared_ptr<options::HTTPClient> http_client;
};

// Reads the identifying fields back out of an encoded request to form the cache key. The hashes
// and the serial belong to the decoded request, so they are copied before it is freed on return.
base::Result<Request> ParseRequest(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  RequestPtr req(d2i_OCSP_REQUEST(nullptr, &p, static_cast<long>(der.size())));
  if (req == nullptr || OCSP_request_onereq_count(req.get()) < 1) {
    return std::unexpected(base::New(OpenSSLReason("malformed request")));
  }
  OCSP_CERTID* id = OCSP_onereq_get0_id(OCSP_request_onereq_get0(req.get(), 0));
  ASN1_OCTET_STRING *name_hash = nullptr, *key_hash = nullptr;
  ASN1_OBJECT* md = nullptr;
  ASN1_INTEGER* serial = nullptr;
  if (OCSP_id_get0_info(&name_hash, &md, &key_hash, &serial, id) != 1) {
    return std::unexpected(base::New("malformed certificate identifier"));
  }
  Request out;
  out.HashAlgorithm = OBJ_obj2nid(md);
  out.IssuerNameHash = Bytes(name_hash);
  out.IssuerKeyHash = Bytes(key_hash);
  if (serial != nullptr) {
    // The serial becomes decimal text, so bytes 01 00 give "256". If the conversion fails
    // SerialNumber stays absent.
    BigNumPtr bn(ASN1_INTEGER_to_BN(serial, nullptr));
    if (bn != nullptr) {
      char* dec = BN_bn2dec(bn.get());
      out.SerialNumber = dec;
      OPENSSL_free(dec);
    }
  }
  return out;
}

base::Result<Config> NewConfig(const std::vector<Certificate>& chain,
                               const VerifyOptions& options) {
  Config cfg;
  cfg.cache = options.Cache;
  cfg.disable_endpoint_checking = options.DisableEndpointChecking;
  cfg.http_client = options.HTTPClient ? options.HTTPClient : options::DefaultHTTPClient();
  cfg.server_cert = chain[0].get();
  // A chain of one certificate has no separate issuer, so the certificate stands in as its own and
  // the signature check below is skipped.
  cfg.issuer = chain.size() >= 2 ? chain[1].get() : chain[0].get();
  if (chain.size() >= 2 && X509_verify(cfg.server_cert, X509_get0_pubkey(cfg.issuer)) != 1) {
    return std::unexpected(base::Errorf(
        "error checking if server certificate is signed by the issuer in the verified chain: %v",
        base::New("x509: " + OpenSSLReason("signature verification failure"))));
  }
  // SHA-1 is used for the issuer hashes in the identifier. A responder's key hash is also SHA-1,
  // which is what lets VerifyExtendedKeyUsage compare the two directly.
  OCSP_CERTID* id = OCSP_cert_to_id(EVP_sha1(), cfg.server_cert, cfg.issuer);
  RequestPtr req(OCSP_REQUEST_new());
  // On success the request takes ownership of id, so it is freed here only when adding it failed.
  if (id == nullptr || req == nullptr || OCSP_request_add0_id(req.get(), id) == nullptr) {
    if (id != nullptr && req != nullptr) OCSP_CERTID_free(id);
    return std::unexpected(base::Errorf("error creating OCSP request: %w",
                                        base::New(OpenSSLReason("cannot build request"))));
  }
  unsigned char* out = nullptr;
  int n = i2d_OCSP_REQUEST(req.get(), &out);
  if (n <= 0) {
    return std::unexpected(base::Errorf("error creating OCSP request: %w",
                                        base::New(OpenSSLReason("cannot encode request"))));
  }
  // The encoded bytes are kept because the same body is posted to each responder.
  cfg.ocsp_request_bytes.assign(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  base::Result<Request> parsed = ParseRequest(cfg.ocsp_request_bytes);
  if (!parsed) {
    return std::unexpected(base::Errorf("error parsing OCSP request bytes: %w", parsed.error()));
  }
  cfg.ocsp_request = *parsed;
  return cfg;
}

// A responder certificate embedded in the response must be the issuer itself or a delegate
// holding the OCSP-signing usage.
base::Error VerifyExtendedKeyUsage(const Config& cfg, const ParsedResponse& resp) {
  // Without an embedded certificate the issuer's own key verified the signature, so there is no
  // delegate to check.
  if (resp.Certificate == nullptr) return nullptr;
  if (resp.RawResponderName &&
      *resp.RawResponderName == DerName(X509_get_subject_name(cfg.issuer))) {
    return nullptr;
  }
  if (resp.ResponderKeyHash && *resp.ResponderKeyHash == cfg.ocsp_request.IssuerKeyHash) {
    return nullptr;
  }
  // A certificate lacking the extended key usage extension has no usage to show, so both the
  // extension's presence and the OCSP-signing bit are required.
  if ((X509_get_extension_flags(resp.Certificate) & EXFLAG_XKUSAGE) != 0 &&
      (X509_get_extended_key_usage(resp.Certificate) & XKU_OCSP_SIGN) != 0) {
    return nullptr;
  }
  return base::New("delegate responder certificate is missing the OCSP signing extended key usage");
}

// Both comparisons are strict: a response whose thisUpdate or nextUpdate equals the current time
// passes. The cache is stricter and treats an entry at its nextUpdate as expired. The time comes
// from the context's clock, so a test can control it.
base::Error VerifyResponse(const base::Context& ctx, const Config& cfg,
                           const ParsedResponse& resp) {
  if (base::Error err = VerifyExtendedKeyUsage(cfg, resp)) return err;
  const base::Time now = ctx.clock().Now();
  if (resp.ThisUpdate.After(now)) {
    return base::Errorf("reported thisUpdate time %s is after current time %s",
                        resp.ThisUpdate.String(), now.String());
  }
  if (!resp.NextUpdate.IsZero() && resp.NextUpdate.Before(now)) {
    return base::Errorf("reported nextUpdate time %s is before current time %s",
                        resp.NextUpdate.String(), now.String());
  }
  return nullptr;
}

// Has three outcomes: an error, no value when nothing was stapled and nothing had to be, or the
// staple's details. The extension is read first, so a malformed one fails even when a staple was
// sent.
base::Result<std::optional<ResponseDetails>> ProcessStaple(const base::Context& ctx,
                                                           const Config& cfg,
                                                           const std::string& staple) {
  base::Result<bool> must_staple = IsMustStapleCertificate(cfg.server_cert);
  if (!must_staple) return std::unexpected(must_staple.error());
  if (staple.empty()) {
    if (*must_staple) {
      return std::unexpected(
          base::New("server provided a certificate with the Must-Staple extension but did not "
                    "provide a stapled OCSP response"));
    }
    return std::nullopt;
  }
  base::Result<ParsedResponse> parsed = ParseResponseForCert(staple, cfg.server_cert, cfg.issuer);
  if (!parsed) {
    return std::unexpected(base::Errorf("error parsing stapled response: %w", parsed.error()));
  }
  if (base::Error err = VerifyResponse(ctx, cfg, *parsed)) {
    return std::unexpected(base::Errorf("error validating stapled response: %w", err));
  }
  return ResponseDetails{.Status = parsed->Status, .NextUpdate = parsed->NextUpdate};
}

std::vector<std::string> ResponderURLs(X509* cert) {
  std::vector<std::string> urls;
  STACK_OF(OPENSSL_STRING)* list = X509_get1_ocsp(cert);
  // A certificate without responder addresses gives a null list, whose count is -1, so the loop
  // does not run and the result is empty.
  for (int i = 0; i < sk_OPENSSL_STRING_num(list); ++i) {
    urls.emplace_back(sk_OPENSSL_STRING_value(list, i));
  }
  X509_email_free(list);
  return urls;
}

// Asks every responder at once; the first valid answer that is not unknown wins and cuts the
// other requests short. Every responder failure is silent.
std::optional<ResponseDetails> ContactResponders(const base::Context& ctx, const Config& cfg) {
  const std::vector<std::string> urls = ResponderURLs(cfg.server_cert);
  if (urls.empty()) return std::nullopt;
  base::CancelableContext limited = base::WithTimeout(ctx, kResponderTimeLimit);
  // The tasks run under the group's context, which is cancelled as soon as one of them returns an
  // error or the time limit passes.
  auto [group, group_ctx] = base::ErrGroup::WithContext(limited.ctx);
  std::mutex mu;
  std::optional<ResponseDetails> winner;  // guarded by mu: the first answer queued
  for (const std::string& url : urls) {
    // The address and the context are copied into the task, while the lock, the winner and the
    // configuration are shared by reference. That is sound because Wait returns before this
    // function's locals go away.
    group->Go([&, url, gctx = group_ctx]() -> base::Error {
      httputil::Request req{
          .Method = "POST", .URL = url, .Headers = {}, .Body = cfg.ocsp_request_bytes};
      base::Result<httputil::Response> resp = cfg.http_client->Do(gctx, req);
      if (!resp || resp->StatusCode != 200) return nullptr;
      base::Result<ParsedResponse> parsed =
          ParseResponseForCert(resp->Body, cfg.server_cert, cfg.issuer);
      if (!parsed || VerifyResponse(gctx, cfg, *parsed) || parsed->Status == kUnknown) {
        return nullptr;
      }
      {
        // Two responders may both succeed before cancellation reaches the slower one, so the lock
        // and the check keep the first answer stored.
        std::lock_guard lock(mu);
        if (!winner)
          winner = ResponseDetails{.Status = parsed->Status, .NextUpdate = parsed->NextUpdate};
      }
      // This error is a signal and not a failure: a non-null result is what makes the group cancel
      // the remaining requests. Failed tasks return null instead, so the others carry on.
      return base::New("done");
    });
  }
  (void)group->Wait();
  limited.cancel();
  return winner;
}

// The order matters. A staple ends the search, even one with an unknown status, and the responders
// are asked only after the cache has missed.
base::Result<std::optional<ResponseDetails>> GetParsedResponse(const base::Context& ctx,
                                                               const Config& cfg,
                                                               const ConnectionState& state) {
  base::Result<std::optional<ResponseDetails>> stapled =
      ProcessStaple(ctx, cfg, state.OCSPResponse);
  if (!stapled) return stapled;
  // What Update returns counts, not the staple itself: if the cache holds revoked until 12:00 and
  // the staple says good until 11:00, the answer is still revoked.
  if (*stapled) return cfg.cache->Update(cfg.ocsp_request, **stapled);
  if (std::optional<ResponseDetails> cached = cfg.cache->Get(cfg.ocsp_request)) return cached;
  if (!cfg.disable_endpoint_checking) {
    if (std::optional<ResponseDetails> fetched = ContactResponders(ctx, cfg)) {
      return cfg.cache->Update(cfg.ocsp_request, *fetched);
    }
  }
  // No value means undecided and not failed, and Verify accepts the certificate.
  return std::nullopt;
}

base::Error NewOCSPError(base::Error wrapped) {
  return base::Error(std::make_shared<Error>(std::move(wrapped)));
}

}  // namespace

// Takes an extra reference, which X509_free drops when the last copy of the handle goes. The
// caller still owns and must release its own reference.
Certificate ShareCertificate(x509_st* cert) {
  X509_up_ref(cert);
  return Certificate(cert, X509_free);
}

std::string Error::Message() const {
  return base::Sprintf("OCSP verification failed: %v", wrapped_);
}

// The emptiness checks come first because NewConfig reads chain[0] without testing for it.
base::Error Verify(const base::Context& ctx, const ConnectionState& state,
                   const VerifyOptions& options) {
  if (options.Cache == nullptr) return NewOCSPError(base::New("no OCSP cache provided"));
  if (state.VerifiedChains.empty()) {
    return NewOCSPError(base::New("no verified certificate chains reported after TLS handshake"));
  }
  const std::vector<Certificate>& chain = state.VerifiedChains[0];
  if (chain.empty()) return NewOCSPError(base::New("verified chain contained no certificates"));
  base::Result<Config> cfg = NewConfig(chain, options);
  if (!cfg) return NewOCSPError(cfg.error());
  base::Result<std::optional<ResponseDetails>> decided = GetParsedResponse(ctx, *cfg, state);
  if (!decided) return decided.error();
  // Good, unknown and undecided all pass here; a revoked status is the one that fails.
  if (!*decided || (*decided)->Status != kRevoked) return nullptr;
  return NewOCSPError(base::New("certificate is revoked"));
}

}  // namespace quarro::ocsp
