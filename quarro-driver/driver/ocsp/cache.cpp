#include "quarro-driver/driver/ocsp/cache.h"

namespace quarro::ocsp {

ConcurrentCache::CacheKey ConcurrentCache::KeyOf(const Request& request) {
  return {request.HashAlgorithm, request.IssuerNameHash, request.IssuerKeyHash,
          request.SerialNumber.value_or("<nil>")};
}

std::optional<ResponseDetails> ConcurrentCache::Get(const Request& request) {
  base::MutexLock lock(mu_);
  auto it = cache_.find(KeyOf(request));
  if (it == cache_.end()) return std::nullopt;
  // An entry at its nextUpdate is already expired.
  if (clock_.Now().Before(it->second.NextUpdate)) return it->second;
  cache_.erase(it);
  return std::nullopt;
}

ResponseDetails ConcurrentCache::Update(const Request& request, const ResponseDetails& response) {
  base::MutexLock lock(mu_);
  const CacheKey key = KeyOf(request);
  const bool cacheable = response.Status != kUnknown && !response.NextUpdate.IsZero();
  auto it = cache_.find(key);
  if (it == cache_.end()) {
    if (cacheable) cache_.emplace(key, response);
    return response;
  }
  // An unknown status never overrides an earlier definite answer.
  if (response.Status == kUnknown) return it->second;
  if (response.NextUpdate.IsZero()) {
    cache_.erase(it);
    return response;
  }
  // Only a strictly fresher answer displaces the cached one.
  if (response.NextUpdate.After(it->second.NextUpdate)) {
    it->second = response;
    return response;
  }
  return it->second;
}

std::shared_ptr<ConcurrentCache> NewCache(base::Clock& clock) {
  return std::make_shared<ConcurrentCache>(clock);
}

}  // namespace quarro::ocsp
