// Context: the verifier's operation context, a standard context (cancellation with causes,
// deadline, values, clock) that always carries the verifier's Settings and through them its
// failpoint manager. Settings are never changed in place: other settings make a child context.
// A cheap immutable handle; copies may be used from any number of threads at once. base has
// functions of the same names: call these qualified (vcontext::WithCancelCause).
//
//   vcontext::Context vctx = vcontext::Wrap(ctx);           // the defaults, or ctx's own settings
//   auto child = vctx.WithSettings(settings);               // vctx keeps its settings
//   auto [tctx, cancel] = vcontext::WithTimeoutCause(child, 30s, base::New("listing"));

#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "eventlog/logger.h"
#include "quarro-go/errgroup/errgroup.h"
#include "quarro-go/failpoints/failpoints.h"
#include "verifier/vsettings/vsettings.h"

namespace verifier::vcontext {

struct Meta;

class Context {
 public:
  // Wrap of the background context.
  Context();

  // --- As the wrapped context answers ---------------------------------------------------------
  std::optional<base::Time> Deadline() const { return ctx_.Deadline(); }
  bool Done() const { return ctx_.Done(); }
  [[nodiscard]] base::Error Err() const { return ctx_.Err(); }
  [[nodiscard]] base::Error Cause() const { return ctx_.Cause(); }
  template <class T>
  const T* Value(const base::ContextKey<T>& key) const {
    return ctx_.Value(key);
  }
  std::stop_token StopToken() const { return ctx_.StopToken(); }
  base::Clock& clock() const { return ctx_.clock(); }
  // The wrapped context; it lives as long as this one.
  const base::Context& Base() const { return ctx_; }
  operator const base::Context&() const { return ctx_; }  // NOLINT: usable as one.

  // --- Settings ---------------------------------------------------------------------------------
  // A copy of the settings this context carries.
  vsettings::Settings Settings() const;
  // The failpoint manager of those settings (never null).
  const std::shared_ptr<quarrogo::failpoints::Manager>& Failpoints() const;
  // A child carrying settings (in a record of its own); this context keeps its own.
  [[nodiscard]] Context WithSettings(vsettings::Settings settings) const;

 private:
  friend Context Wrap(const base::Context& ctx);
  Context(base::Context ctx, const Meta* meta) : ctx_(std::move(ctx)), meta_(meta) {}

  base::Context ctx_;
  const Meta* meta_;  // a value of ctx_, living as long as it
};

// A verifier context over ctx. When ctx already carries verifier settings (a verifier context
// passed on as a plain one) they are used as they are, so nothing is wrapped twice; otherwise a
// child carries the default settings with the no-op failpoint manager.
[[nodiscard]] Context Wrap(const base::Context& ctx);

struct CancelableContext {
  Context ctx;
  base::CancelFunc cancel;  // cancels with an optional cause; the first one wins
};

// A cancellable child of parent with its cancel-with-cause function.
[[nodiscard]] CancelableContext WithCancelCause(const base::Context& parent);

// A child that ends after timeout (on parent's clock); its cause reads "timed out after
// <timeout>: <cause>".
[[nodiscard]] CancelableContext WithTimeoutCause(const base::Context& parent,
                                                 base::Duration timeout, const base::Error& cause);

struct ErrgroupAndContext {
  std::unique_ptr<quarrogo::errgroup::Group> group;
  // Ended by the first failing routine (with its error as cause) and when the group's wait
  // returns.
  Context ctx;
};

// A routine group over a child of ctx that logs through logger, and that child as a verifier
// context (with ctx's settings).
[[nodiscard]] ErrgroupAndContext NewErrgroup(const base::Context& ctx, eventlog::Logger logger);

}  // namespace verifier::vcontext
