#include "quarro-driver/internal/aws/credentials/credentials.h"

#include <openssl/crypto.h>

#include <shared_mutex>
#include <utility>

#include "base/singleflight.h"
#include "base/thread_annotations.h"
#include "quarro-driver/internal/aws/awserr/awserr.h"

namespace quarro::credentials {

base::Result<Value> ChainProvider::Retrieve() {
  std::vector<base::Error> errs;
  for (const std::shared_ptr<Provider>& p : Providers) {
    base::Result<Value> v = p->Retrieve();
    if (v) {
      curr_ = p.get();
      return v;
    }
    errs.push_back(v.error());
  }
  curr_ = nullptr;
  return std::unexpected(
      awserr::NewBatchError("NoCredentialProviders", "no valid providers in chain", errs));
}

bool ChainProvider::IsExpired() { return curr_ == nullptr || curr_->IsExpired(); }

std::shared_ptr<ChainProvider> NewChainCredentials(
    std::vector<std::shared_ptr<Provider>> providers) {
  return std::make_shared<ChainProvider>(std::move(providers));
}

using Outcome = std::pair<Value, base::Error>;

struct Credentials::State {
  base::SingleFlight<Outcome> sf;
  base::SharedMutex m;
  Value creds GUARDED_BY(m);
  std::shared_ptr<Provider> provider;  // every call into it holds m

  bool isExpiredLocked() REQUIRES_SHARED(m) { return creds == Value{} || provider->IsExpired(); }

  Outcome singleRetrieve(const base::Context& ctx) EXCLUDES(m) {
    base::WriterLock lock(m);
    if (!isExpiredLocked()) return {creds, nullptr};
    base::Result<Value> v;
    if (auto* with_ctx = dynamic_cast<ProviderWithContext*>(provider.get())) {
      v = with_ctx->RetrieveWithContext(ctx);
    } else {
      v = provider->Retrieve();
    }
    if (!v) return {Value{}, v.error()};
    creds = *v;
    return {*v, nullptr};
  }
};

Credentials::Credentials(std::shared_ptr<Provider> provider) : state_(std::make_shared<State>()) {
  state_->provider = std::move(provider);
}

base::Result<Value> Credentials::GetWithContext(const base::Context& ctx) {
  // The expiry test reads under the shared lock. When a refresh holds the lock, waiting for it
  // would give its result anyway, so the caller joins that refresh instead of blocking here
  // where its context could not stop the wait.
  if (state_->m.try_lock_shared()) {
    bool expired = state_->isExpiredLocked();
    Value cached = state_->creds;
    state_->m.unlock_shared();
    if (!expired) return cached;
  }
  std::shared_ptr<State> state = state_;
  // The retrieval runs on a thread of its own that nobody joins. Providers reach the network
  // through the HTTP client, whose TLS set-up gives the thread crypto library state; the thread
  // gives it back before it hands over the result, so none of it outlives the callers' wait (a
  // process that exits right after would otherwise end with it still held).
  auto call = state->sf.DoChan("", [state, sctx = base::WithoutCancel(ctx)] {
    Outcome out = state->singleRetrieve(sctx);
    OPENSSL_thread_stop();
    return out;
  });
  base::Result<Outcome> out = call->Wait(ctx);
  if (!out) {
    return std::unexpected(awserr::New("RequestCanceled", "request context canceled", ctx.Err()));
  }
  if (out->second) return std::unexpected(out->second);
  return out->first;
}

std::shared_ptr<Credentials> NewCredentials(std::shared_ptr<Provider> provider) {
  return std::make_shared<Credentials>(std::move(provider));
}

}  // namespace quarro::credentials
