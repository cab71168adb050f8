// AWS credentials and the cache that keeps them: a Value is one set of keys, a Provider fetches
// one, a ChainProvider tries several in order, and Credentials caches the winner's Value until
// the provider says it has expired, refreshing it at most once at a time for all waiters.
//
//   auto creds = std::make_shared<credentials::Credentials>(
//       std::make_shared<credentials::ChainProvider>(providers));
//   base::Result<credentials::Value> v = creds->GetWithContext(ctx);
//
// Credentials may be used from any number of threads; every call into its provider happens under
// its lock, so providers made for one cache need no locks of their own. A ChainProvider is not
// thread-safe by itself.

#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quarro::credentials {

struct Value {
  std::string AccessKeyID{};
  std::string SecretAccessKey{};
  std::string SessionToken{};  // empty for permanent credentials
  std::string ProviderName{};

  bool HasKeys() const { return !AccessKeyID.empty() && !SecretAccessKey.empty(); }
  friend bool operator==(const Value&, const Value&) = default;
};

class Provider {
 public:
  virtual ~Provider() = default;
  // Whether the credentials last retrieved must be fetched again.
  virtual bool IsExpired() = 0;
  // The Value, or an error (with a Value that may still carry the provider's name).
  virtual base::Result<Value> Retrieve() = 0;
};

// A provider whose retrieval can be bounded by a context; its Retrieve is RetrieveWithContext
// with a context that never ends.
class ProviderWithContext : public Provider {
 public:
  virtual base::Result<Value> RetrieveWithContext(const base::Context& ctx) = 0;
  base::Result<Value> Retrieve() override { return RetrieveWithContext(base::Context()); }
};

// Tries its providers in order; the first that succeeds is remembered for IsExpired.
class ChainProvider final : public Provider {
 public:
  explicit ChainProvider(std::vector<std::shared_ptr<Provider>> providers)
      : Providers(std::move(providers)) {}

  // All failing: "NoCredentialProviders: no valid providers in chain", caused by the providers'
  // errors in chain order.
  base::Result<Value> Retrieve() override;
  // Asks the provider that last succeeded; true when none did.
  bool IsExpired() override;

  std::vector<std::shared_ptr<Provider>> Providers;

 private:
  Provider* curr_ = nullptr;
};

std::shared_ptr<ChainProvider> NewChainCredentials(
    std::vector<std::shared_ptr<Provider>> providers);

class Credentials {
 public:
  explicit Credentials(std::shared_ptr<Provider> provider);
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;

  // The cached credentials when not expired; otherwise joins the one refresh in flight (or starts
  // it) and returns its outcome. A refresh runs to its end under a context that never ends, even
  // when every caller has given up, and stores its result. A caller whose ctx ends first gets
  // "RequestCanceled: request context canceled" caused by ctx.Err().
  [[nodiscard]] base::Result<Value> GetWithContext(const base::Context& ctx);

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with a refresh that may outlive this object
};

std::shared_ptr<Credentials> NewCredentials(std::shared_ptr<Provider> provider);

}  // namespace quarro::credentials
