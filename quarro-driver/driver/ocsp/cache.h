// The certificate-status cache: one per client, shared by all its connections, so a status
// stapled or fetched for one connection serves later connections to servers presenting the same
// certificate until the status's nextUpdate. Every method may be called from any thread.
//
//   std::shared_ptr<ocsp::Cache> cache = ocsp::NewCache();
//   ResponseDetails decided = cache->Update(request, fetched);

#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "base/clock.h"
#include "base/thread_annotations.h"
#include "base/time.h"

namespace quarro::ocsp {

// Certificate statuses of a response (RFC 6960).
inline constexpr int kGood = 0;
inline constexpr int kRevoked = 1;
inline constexpr int kUnknown = 2;

// What is cached and decided on.
struct ResponseDetails {
  int Status = kGood;
  base::Time NextUpdate;  // zero when the response has none
};

// The fields of a status request that identify the certificate asked about.
struct Request {
  int HashAlgorithm = 0;                    // the OpenSSL NID of the certificate identifier's hash
  std::string IssuerNameHash;               // bytes
  std::string IssuerKeyHash;                // bytes
  std::optional<std::string> SerialNumber;  // decimal; absent when the request has none
};

class Cache {
 public:
  virtual ~Cache() = default;
  // The live cached details for the request's certificate, if any.
  virtual std::optional<ResponseDetails> Get(const Request& request) = 0;
  // Offers new details and returns the most up-to-date details for that certificate.
  virtual ResponseDetails Update(const Request& request, const ResponseDetails& response) = 0;
};

class ConcurrentCache final : public Cache {
 public:
  // REQUIRES: clock outlives the cache.
  explicit ConcurrentCache(base::Clock& clock) : clock_(clock) {}

  std::optional<ResponseDetails> Get(const Request& request) override;
  ResponseDetails Update(const Request& request, const ResponseDetails& response) override;

 private:
  using CacheKey = std::tuple<int, std::string, std::string, std::string>;
  static CacheKey KeyOf(const Request& request);

  base::Clock& clock_;
  base::Mutex mu_;
  std::map<CacheKey, ResponseDetails> cache_ GUARDED_BY(mu_);
};

// An empty cache on the given clock (the real one by default).
std::shared_ptr<ConcurrentCache> NewCache(base::Clock& clock = base::RealClock());

}  // namespace quarro::ocsp
