/*
 * Derives contexts that carry the verifier's settings as a context value, and keeps a direct
 * pointer to that value so reading settings needs no lookup. The deriving functions let the
 * underlying library make the child and then pass it to Wrap, which finds the settings inherited
 * from the parent or adds the defaults.
 */
#include "verifier/vcontext/vcontext.h"

#include "quarro-go/contextplus/contextplus.h"

namespace verifier::vcontext {

struct Meta {
  vsettings::Settings settings;
};

namespace {

const base::ContextKey<Meta> kContextMeta{"contextMeta"};

}  // namespace

Context::Context() : Context(Wrap(base::Context::Background())) {}

vsettings::Settings Context::Settings() const { return meta_->settings; }

const std::shared_ptr<quarrogo::failpoints::Manager>& Context::Failpoints() const {
  return meta_->settings.Failpoints;
}

Context Context::WithSettings(vsettings::Settings settings) const {
  // Keeps the promise that Failpoints() is never null, whatever the caller passed.
  if (settings.Failpoints == nullptr) settings.Failpoints = quarrogo::failpoints::NewNoopManager();
  base::Context child = base::WithValue(ctx_, kContextMeta, Meta{std::move(settings)});
  // Points at the record the child holds, not at a temporary, and must be read before child is
  // moved from.
  const Meta* meta = child.Value(kContextMeta);
  return Context(std::move(child), meta);
}

Context Wrap(const base::Context& ctx) {
  // The nearest record wins, so settings given to a child hide those of its ancestors.
  if (const Meta* meta = ctx.Value(kContextMeta)) return Context(ctx, meta);
  base::Context child = base::WithValue(ctx, kContextMeta, Meta{vsettings::Default()});
  const Meta* meta = child.Value(kContextMeta);
  return Context(std::move(child), meta);
}

CancelableContext WithCancelCause(const base::Context& parent) {
  base::CancelableContext child = base::WithCancelCause(parent);
  return {Wrap(child.ctx), std::move(child.cancel)};
}

CancelableContext WithTimeoutCause(const base::Context& parent, base::Duration timeout,
                                   const base::Error& cause) {
  quarrogo::contextplus::CancelableC child =
      quarrogo::contextplus::WithTimeoutCause(parent, timeout, cause);
  return {Wrap(child.ctx.Context()), std::move(child.cancel)};
}

ErrgroupAndContext NewErrgroup(const base::Context& ctx, eventlog::Logger logger) {
  quarrogo::errgroup::GroupAndC g = quarrogo::errgroup::WithContext(ctx, std::move(logger));
  return {std::move(g.group), Wrap(g.ctx.Context())};
}

}  // namespace verifier::vcontext
