/*
 * Makes and shares instruments, keeps the registered callbacks, and runs collections for readers.
 * The provider's lock guards the scopes, readers and callbacks, and is held while an instrument or
 * a reader is added, so that a reader's index means the same storage in every instrument. A
 * collection copies these lists under that lock, releases it, clears the reader's old
 * observations, runs the callbacks to make new ones, and only then takes the snapshots.
 */
#include "internal/tandry/metricsdk/meter_provider.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>

#include "internal/tandry/metricsdk/instrument_core.h"

namespace tandry::metricsdk {

using internal_metricsdk::Descriptor;
using internal_metricsdk::InstrumentCore;
using internal_metricsdk::InstrumentHandle;

namespace internal_metricsdk {
// Shared by the provider's list, the Registration and any running collection, so it stays alive
// while a collection uses it even if it is unregistered meanwhile. Collections are serialised per
// reader only, so two readers may run the same callback at the same time.
struct CallbackEntry {
  Callback callback;
  std::vector<InstrumentHandle> instruments;
};
}  // namespace internal_metricsdk

using internal_metricsdk::CallbackEntry;

namespace {

// A letter, then up to 254 letters, digits, '_', '.', '-' or '/'.
base::Error ValidateName(std::string_view name) {
  if (name.empty()) return base::New("invalid instrument name: name is empty");
  // Counted in bytes: 255 passes, 256 is refused.
  if (name.size() > 255) {
    return base::New(fmt::format("invalid instrument name {}: longer than 255 characters", name));
  }
  // The cast matters here and below: the <cctype> functions have undefined behaviour for negative
  // char values.
  if (!std::isalpha(static_cast<unsigned char>(name[0]))) {
    return base::New(fmt::format("invalid instrument name {}: must start with a letter", name));
  }
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.' && c != '-' &&
        c != '/') {
      return base::New(
          fmt::format("invalid instrument name {}: character '{}' is not allowed", name, c));
    }
  }
  return nullptr;
}

// Bounds must be finite and strictly ascending; anything else is repaired (NaN and infinities
// dropped, the rest sorted and made unique) so the histogram still works, and reported.
base::Error NormaliseBoundaries(std::string_view name, std::vector<double>& bounds) {
  bool valid = true;
  for (size_t i = 0; i < bounds.size(); ++i) {
    if (!std::isfinite(bounds[i]) || (i > 0 && !(bounds[i - 1] < bounds[i]))) valid = false;
  }
  if (valid) return nullptr;
  // NaN has to go before the sort, which needs a consistent ordering. For example {10, NaN, 5, 5}
  // becomes {10, 5, 5}, then {5, 5, 10}, then {5, 10}.
  std::erase_if(bounds, [](double b) { return !std::isfinite(b); });
  std::sort(bounds.begin(), bounds.end());
  bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
  return base::New(fmt::format(
      "invalid histogram boundaries for {}: they must be finite and strictly ascending", name));
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // The size check must come first, as this form of std::equal reads as many characters from b as
  // a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// The entry is found by pointer identity. Resetting entry_ makes a second call return early; a
// copy of this registration still holds the entry, but its remove then finds nothing in the list.
void Registration::Unregister() {
  if (!provider_ || !entry_) return;
  base::MutexLock lock(provider_->mu_);
  provider_->callbacks_.remove(entry_);
  entry_.reset();
}

// Instruments are matched by their shared core, so any handle to a listed instrument is accepted,
// not just the one passed at registration. A refused observation is dropped and only the first is
// remembered; the callback goes on and its other observations count.
template <class Attrs>
void Observer::Observe(const InstrumentHandle& instrument, Number value, const Attrs& attrs) {
  const bool allowed = instrument.core() != nullptr &&
                       std::any_of(allowed_->begin(), allowed_->end(),
                                   [&](const auto& h) { return h.core() == instrument.core(); });
  if (!allowed) {
    if (!err_) err_ = ErrUnregisteredObserver;
    return;
  }
  instrument.core()->Observe(reader_, std::move(value), attrs);
}

void Observer::ObserveInt64(const Int64Observable& instrument, int64_t value,
                            const AttributeSet& attrs) {
  Observe(instrument, Number(value), attrs);
}

void Observer::ObserveFloat64(const Float64Observable& instrument, double value,
                              const AttributeSet& attrs) {
  Observe(instrument, Number(value), attrs);
}

void Observer::ObserveInt64(const Int64Observable& instrument, int64_t value,
                            const MeasurementAttributes& attrs) {
  Observe(instrument, Number(value), attrs);
}

void Observer::ObserveFloat64(const Float64Observable& instrument, double value,
                              const MeasurementAttributes& attrs) {
  Observe(instrument, Number(value), attrs);
}

// Bad names and boundaries do not stop creation: the problem is reported through err and the
// instrument is made anyway. A name error takes precedence over a boundary error, and on success
// *err is set to null.
std::shared_ptr<InstrumentCore> Meter::Make(std::string_view name, InstrumentKind kind,
                                            bool is_float, Options opts, base::Error* err) {
  base::Error problem = ValidateName(name);
  Descriptor desc{.name = std::string(name),
                  .description = std::move(opts.description),
                  .unit = std::move(opts.unit),
                  .kind = kind,
                  .is_float = is_float,
                  .boundaries_declared = false,
                  .boundaries = {}};
  // Boundaries given for any other kind are ignored, and so play no part in the comparison with
  // existing instruments below.
  if (kind == InstrumentKind::kHistogram && !opts.bucket_boundaries.empty()) {
    desc.boundaries_declared = true;
    desc.boundaries = std::move(opts.bucket_boundaries);
    if (base::Error bad = NormaliseBoundaries(name, desc.boundaries); bad && !problem) {
      problem = bad;
    }
  }
  if (err) *err = problem;

  // Held from the search to the insertion, so two threads asking for the same instrument get one
  // core.
  base::MutexLock lock(provider_->mu_);
  auto scope = std::find_if(provider_->scopes_.begin(), provider_->scopes_.end(),
                            [&](const auto& s) { return s.name == scope_; });
  if (scope == provider_->scopes_.end()) {
    provider_->scopes_.push_back({scope_, {}});
    // push_back may move the vector's elements, so the iterator is taken afresh.
    scope = provider_->scopes_.end() - 1;
  }
  for (const auto& core : scope->instruments) {
    const Descriptor& d = core->descriptor();
    // Boundaries are compared after repair, so {5, 1} finds an instrument made with {1, 5}. The
    // first spelling of the name is kept. A difference in any other field, such as the unit, makes
    // a separate instrument under the same name.
    if (EqualFoldASCII(d.name, desc.name) && d.kind == desc.kind && d.is_float == desc.is_float &&
        d.unit == desc.unit && d.description == desc.description &&
        d.boundaries_declared == desc.boundaries_declared && d.boundaries == desc.boundaries) {
      return core;
    }
  }
  auto core = std::make_shared<InstrumentCore>(std::move(desc));
  const base::Time now = provider_->clock_.Now();
  // Follows the order of readers_, so each storage lands at its reader's index. This is done
  // before the core joins the scope, where a collection could find it.
  for (const ReaderConfig& config : provider_->readers_) core->AddReader(config, now);
  scope->instruments.push_back(core);
  return core;
}

// The handle type is written with its namespace because inside a Meter member the plain name would
// mean the method of the same name.
#define TANDRY_METRICSDK_CONSTRUCTOR(Type, kind, is_float)                                     \
  tandry::metricsdk::Type Meter::Type(std::string_view name, Options opts, base::Error* err) { \
    return tandry::metricsdk::Type(Make(name, kind, is_float, std::move(opts), err));          \
  }
// The is_float argument must agree with the number type of the handle, since new series start from
// a zero of the type it selects.
TANDRY_METRICSDK_CONSTRUCTOR(Int64Counter, InstrumentKind::kCounter, false)
TANDRY_METRICSDK_CONSTRUCTOR(Float64Counter, InstrumentKind::kCounter, true)
TANDRY_METRICSDK_CONSTRUCTOR(Int64UpDownCounter, InstrumentKind::kUpDownCounter, false)
TANDRY_METRICSDK_CONSTRUCTOR(Float64UpDownCounter, InstrumentKind::kUpDownCounter, true)
TANDRY_METRICSDK_CONSTRUCTOR(Int64Histogram, InstrumentKind::kHistogram, false)
TANDRY_METRICSDK_CONSTRUCTOR(Float64Histogram, InstrumentKind::kHistogram, true)
TANDRY_METRICSDK_CONSTRUCTOR(Int64Gauge, InstrumentKind::kGauge, false)
TANDRY_METRICSDK_CONSTRUCTOR(Float64Gauge, InstrumentKind::kGauge, true)
TANDRY_METRICSDK_CONSTRUCTOR(Int64ObservableCounter, InstrumentKind::kObservableCounter, false)
TANDRY_METRICSDK_CONSTRUCTOR(Float64ObservableCounter, InstrumentKind::kObservableCounter, true)
TANDRY_METRICSDK_CONSTRUCTOR(Int64ObservableUpDownCounter, InstrumentKind::kObservableUpDownCounter,
                             false)
TANDRY_METRICSDK_CONSTRUCTOR(Float64ObservableUpDownCounter,
                             InstrumentKind::kObservableUpDownCounter, true)
TANDRY_METRICSDK_CONSTRUCTOR(Int64ObservableGauge, InstrumentKind::kObservableGauge, false)
TANDRY_METRICSDK_CONSTRUCTOR(Float64ObservableGauge, InstrumentKind::kObservableGauge, true)
#undef TANDRY_METRICSDK_CONSTRUCTOR

Registration Meter::RegisterCallback(Callback callback, std::vector<InstrumentHandle> instruments,
                                     base::Error* err) {
  if (err) *err = nullptr;
  // Returns an empty Registration, on which Unregister does nothing.
  auto refuse = [&](std::string_view why) {
    if (err) *err = base::New(fmt::format("cannot register callback: {}", why));
    return Registration();
  };
  if (!callback) return refuse("the callback is empty");
  if (instruments.empty()) return refuse("no instruments given");
  for (const InstrumentHandle& h : instruments) {
    if (!h.core()) return refuse("an instrument handle is empty");
    // Other kinds are refused because only observable instruments are cleared before each
    // collection; observations of a plain counter would pile up.
    if (!internal_metricsdk::IsObservable(h.core()->descriptor().kind)) {
      return refuse(fmt::format("{} is not an observable instrument", h.core()->descriptor().name));
    }
  }
  auto entry =
      std::make_shared<CallbackEntry>(CallbackEntry{std::move(callback), std::move(instruments)});
  base::MutexLock lock(provider_->mu_);
  provider_->callbacks_.push_back(entry);
  return Registration(provider_, std::move(entry));
}

// *out is emptied first, so a reader that has been shut down leaves no old data in it.
base::Error Reader::Collect(ResourceMetrics* out) {
  *out = ResourceMetrics();
  if (shutdown_.load()) return ErrReaderShutdown;
  base::MutexLock collect_lock(collect_mu_);

  // Copy what to collect, then run callbacks and snapshots without the provider's lock so a
  // callback may make instruments or record measurements.
  std::vector<std::shared_ptr<CallbackEntry>> callbacks;
  // The copies share the cores. An instrument or callback added after this point is first seen by
  // the next collection.
  std::vector<MeterProvider::Scope> scopes;
  {
    base::MutexLock lock(provider_->mu_);
    out->resource = provider_->resource_;
    callbacks.assign(provider_->callbacks_.begin(), provider_->callbacks_.end());
    scopes = provider_->scopes_;
  }
  // All instruments are cleared before the first callback runs, because several callbacks may
  // observe the same one. A counter observed as 10 and then, in the next collection, as 12 thus
  // reports 12, not 22.
  for (const auto& scope : scopes) {
    for (const auto& core : scope.instruments) {
      if (internal_metricsdk::IsObservable(core->descriptor().kind)) {
        core->ClearObservations(index_);
      }
    }
  }
  std::vector<base::Error> errs;
  for (const auto& entry : callbacks) {
    Observer observer(index_, &entry->instruments);
    base::Error err = entry->callback(observer);
    // An error does not end the loop: the remaining callbacks still run and the snapshots are
    // still taken.
    if (err) errs.push_back(err);
    if (observer.err_) errs.push_back(observer.err_);
  }
  // Read once after the callbacks, so all points of this collection carry the same time.
  const base::Time now = provider_->clock_.Now();
  for (const auto& scope : scopes) {
    ScopeMetrics sm{.scope = scope.name, .metrics = {}};
    for (const auto& core : scope.instruments) sm.metrics.push_back(core->Snapshot(index_, now));
    out->scopes.push_back(std::move(sm));
  }
  return base::Join(std::move(errs));
}

MeterProvider::MeterProvider(base::Clock& clock, AttributeSet resource)
    : clock_(clock), resource_(std::move(resource)) {}

MeterProvider::~MeterProvider() = default;

// The lock covers both the loop and the push_back, so an instrument made at the same moment gets
// its storage for this reader exactly once, either here or in Make. With two readers attached, the
// new one gets index 2 and uses storages_[2] of each instrument. Readers are not removed from
// readers_, even after Shutdown, so indexes stay valid.
std::shared_ptr<Reader> MeterProvider::NewReader(ReaderConfig config) {
  base::MutexLock lock(mu_);
  const base::Time now = clock_.Now();
  for (const auto& scope : scopes_) {
    for (const auto& core : scope.instruments) core->AddReader(config, now);
  }
  readers_.push_back(config);
  return std::shared_ptr<Reader>(new Reader(this, readers_.size() - 1));
}

// A collection that has already copied the resource still reports the old one.
void MeterProvider::SetResource(AttributeSet resource) {
  base::MutexLock lock(mu_);
  resource_ = std::move(resource);
}

MeterProvider& GlobalMeterProvider() {
  // Initialising a local static is thread-safe, and as the object is never deleted, code running
  // during process exit can still use it.
  static MeterProvider* const provider = new MeterProvider();
  return *provider;
}

}  // namespace tandry::metricsdk
