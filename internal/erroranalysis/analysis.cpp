/*
 * Turns an error into an immutable Analysis and derives the user's advice from it. New picks one
 * of two causes, lets that cause collect the diagnostic codes, sorts them and stores them with the
 * side the error belongs to. Mitigation and MarshalEventObject only read the stored values, so
 * they can be called in any order and repeatedly.
 */
#include "internal/erroranalysis/analysis.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/panic.h"
#include "eventlog/event.h"

namespace erroranalysis {
namespace {

constexpr std::string_view kNetworkCondition =
    "the cluster must be reachable over the network from tandry's host; please check the network "
    "configuration, access list rules, and firewall rules on the cluster and tandry's host; also "
    "check the Vantor network access rules if applicable";
constexpr std::string_view kHealthyProcessCondition =
    "the quarrodb process(es) must be healthy and able to handle queries";
constexpr std::string_view kHealthyPrimaryCondition =
    "the cluster must have a healthy primary node; if sharded, each shard must have a healthy "
    "primary node";
// Starts with its own semicolon because it is appended directly to the joined health conditions,
// without a separator.
constexpr std::string_view kProvisioningAdvice =
    "; you may need to upgrade the provisioned CPU, memory, and I/O of this cluster for the "
    "duration of the migration";
constexpr std::string_view kDNSCondition =
    "the cluster's network names must be DNS resolvable; this can happen if your cloud provider "
    "changes the IP addresses of your clusters' nodes but fails to update their DNS records";

}  // namespace

Analysis::Analysis(std::shared_ptr<const erroranalysis::Cause> cause,
                   std::vector<Diagnostic> diagnostics,
                   quarrogo::option::Option<bool> is_user_error, bool is_src_error)
    : cause_(std::move(cause)),
      diagnostics_(std::move(diagnostics)),
      is_user_error_(std::move(is_user_error)),
      is_src_error_(is_src_error) {
  // Cause() and MarshalEventObject dereference the pointer unchecked, so a null one has to stop
  // here.
  if (cause_ == nullptr) base::Panic("erroranalysis::Analysis made without a cause");
}

// Looks codes up by presence only, so their order does not matter and a repeated code does not
// repeat its advice.
std::string Analysis::Mitigation() const {
  auto has = [this](std::string_view code) {
    return std::find(diagnostics_.begin(), diagnostics_.end(), code) != diagnostics_.end();
  };
  std::vector<std::string> conditions;
  // An unreachable network hides the state of the processes behind it, so its condition replaces
  // the health conditions and the provisioning advice. The DNS condition is independent and can
  // follow either branch.
  if (has(kNetworkAddressDoesNotRespondToPing)) {
    conditions.emplace_back(kNetworkCondition);
  } else {
    std::vector<std::string> parts;
    if (has(kClusterDoesNotRespondToPingCommand) || has(kClusterPingableButUnresponsive)) {
      parts.emplace_back(kHealthyProcessCondition);
    }
    if (has(kClusterHasNoWritablePrimary)) parts.emplace_back(kHealthyPrimaryCondition);
    // The provisioning advice comes once, after all health conditions. With both present the text
    // reads "process condition, primary condition; you may need to upgrade ...".
    if (!parts.empty()) {
      conditions.push_back(fmt::format("{}{}", fmt::join(parts, ", "), kProvisioningAdvice));
    }
  }
  if (has(kClusterDNSLookupFails)) conditions.emplace_back(kDNSCondition);
  if (conditions.empty()) return "";
  return "Please ensure that the " + std::string(is_src_error_ ? "source" : "destination") +
         " cluster meets the following conditions throughout the migration: " +
         fmt::format("{}", fmt::join(conditions, ", ")) + ".";
}

void Analysis::MarshalEventObject(eventlog::Event& e) const {
  e.Str("errorCause", cause_->String());
  if (!diagnostics_.empty()) e.Strs("errorDiagnostics", diagnostics_);
  if (auto [is_user_error, present] = is_user_error_.Get(); present) {
    e.Bool("isUserError", is_user_error);
  }
}

Analysis New(const base::Context& ctx, const eventlog::Logger& logger, const base::Error& err,
             quarrogo::option::Option<ClientArgs> src, quarrogo::option::Option<ClientArgs> dst) {
  // Probes and timings keep the defaults of DiagnosticsArgs; callers that need others use the
  // overload below.
  DiagnosticsArgs args;
  args.src = std::move(src);
  args.dst = std::move(dst);
  return New(ctx, logger, err, std::move(args));
}

Analysis New(const base::Context& ctx, const eventlog::Logger& logger, const base::Error& err,
             DiagnosticsArgs args) {
  std::shared_ptr<const erroranalysis::Cause> cause =
      IsClientSideTimeout(err) ? ClientSideTimeout() : Uncategorized();
  // This is the slow step, as the cause may probe the cluster here.
  std::vector<Diagnostic> diagnostics = cause->Diagnostics(ctx, logger, err, args);
  bool is_src_error = IsSourceError(err);
  // Sorting makes the result independent of the order in which codes were gathered. Duplicates are
  // kept.
  std::stable_sort(diagnostics.begin(), diagnostics.end());
  return Analysis(std::move(cause), std::move(diagnostics), quarrogo::option::Option<bool>(),
                  is_src_error);
}

Analysis MissingAnalysis() {
  return Analysis(Uncategorized(), {Diagnostic(kMissingAnalysisDiagnostic)},
                  quarrogo::option::Some(false), false);
}

}  // namespace erroranalysis
