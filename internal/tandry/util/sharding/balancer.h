// Balancer control for either cluster: whether its balancer is off, which collections still allow
// migrations, stopping and starting the balancer, allowing or forbidding migrations for one
// collection, its balancing window, the errors that report an unsupported balancer state, and the
// sync's record of the balancers it stopped itself
// (__qdb_internal_tandry.proactivelyDisabledBalancers, one {_id: "source" | "destination"} per
// stopped balancer, written before the balancer is stopped).
//
//   auto [off, err] = sharding::IsBalancerOff(ctx, settings, dst);
//   if (!off) err = sharding::MaybeDisableBalancerForCollection(ctx, settings, dst, "db.c");
//
// The client library's view of the balancer (its status reply, waits, the per-collection
// listing) is quarroext's; this layer runs it inside the retry engine. Stateless; any thread.

#pragma once

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "internal/tandry/retry/retry.h"
#include "internal/tandry/tdcontext/context.h"
#include "quarro-go/clienttype/client_type.h"
#include "quarro-go/uuid/uuid.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry::util::dbtypes {
class UnsafeClient;
class DestinationClient;
}  // namespace tandry::util::dbtypes

namespace tandry::util::sharding {

using shared::labelederror::LabeledError;
using BalancerClientPtr = std::shared_ptr<const dbtypes::UnsafeClient>;

inline constexpr std::string_view kProactivelyDisabledBalancersCollName =
    "proactivelyDisabledBalancers";
// Where the two balancer errors send the user.
inline constexpr std::string_view kBalancerDocsLink =
    "https://docs.tandry.example/reference/cluster-and-collection-types/";

// One document of the record.
struct DisabledBalancerEntry {
  std::string ID;  // "_id": "source" or "destination"
};

// A cluster other than the source has its balancer on.
class DestinationBalancerOnError final : public base::ErrorImpl {
 public:
  explicit DestinationBalancerOnError(quarrogo::clienttype::ClientType client_type)
      : ClientType(std::move(client_type)) {}
  std::string Message() const override;
  std::string_view TypeName() const override { return "sharding.DestinationBalancerOnError"; }
  const quarrogo::clienttype::ClientType ClientType;
};

// The source's balancer is on and the sync has no namespace filter.
class SourceBalancerOnWithoutNamespaceFilterError final : public base::ErrorImpl {
 public:
  std::string Message() const override;
  std::string_view TypeName() const override {
    return "sharding.SourceBalancerOnWithoutNamespaceFilterError";
  }
};

// Whether the balancer's mode is exactly "off".
[[nodiscard]] std::pair<bool, LabeledError> IsBalancerOff(const tdcontext::C& ctx,
                                                          const retry::Settings& settings,
                                                          const BalancerClientPtr& client);

// The given collections whose balancing is still allowed, UUID -> namespace; absent on a cluster
// that is not sharded.
[[nodiscard]] std::pair<std::optional<std::map<quarrogo::uuid::UUID, std::string>>, LabeledError>
GetCollectionsWithBalancerEnabled(const tdcontext::C& ctx, const retry::Settings& settings,
                                  const BalancerClientPtr& client,
                                  std::span<const quarrogo::uuid::UUID> uuids);

// A BalancerOnForCollectionsError (quarroext) when any of them allows balancing.
[[nodiscard]] LabeledError EnsureBalancerIsOffPerCollection(
    const tdcontext::C& ctx, const retry::Settings& settings, const BalancerClientPtr& client,
    std::span<const quarrogo::uuid::UUID> uuids);

// Forbids migrations for namespace ("db.coll") when the balancer is on; nothing when it is off.
[[nodiscard]] LabeledError MaybeDisableBalancerForCollection(const tdcontext::C& ctx,
                                                             const retry::Settings& settings,
                                                             const BalancerClientPtr& client,
                                                             const std::string& ns);

// {setAllowMigrations: ns, allowMigrations: enabled}.
[[nodiscard]] LabeledError SetBalancerStatusForCollection(const tdcontext::C& ctx,
                                                          const retry::Retryer<>& retryer,
                                                          const BalancerClientPtr& client,
                                                          const std::string& ns, bool enabled);

// balancerStop and balancerStart; the retry engine's final error as is.
[[nodiscard]] base::Error DisableBalancer(const tdcontext::C& ctx, const retry::Retryer<>& retryer,
                                          const BalancerClientPtr& client);
[[nodiscard]] base::Error EnableBalancer(const tdcontext::C& ctx, const retry::Retryer<>& retryer,
                                         const BalancerClientPtr& client);

// Whether config.settings' balancer document has an activeWindow; false off a sharded cluster
// and without the document.
[[nodiscard]] std::pair<bool, base::Error> GetBalancingWindow(const tdcontext::C& ctx,
                                                              const retry::Settings& settings,
                                                              const BalancerClientPtr& client);

[[nodiscard]] base::Error CreateProactivelyDisabledBalancersCollection(
    const tdcontext::C& ctx, const retry::Retryer<>& retryer,
    const dbtypes::DestinationClient& dst);
// Upserts {_id: client_type}: writing one side twice leaves one document.
[[nodiscard]] LabeledError PersistProactivelyDisabledBalancerMetadata(
    const tdcontext::C& ctx, const retry::Retryer<>& retryer,
    const quarrogo::clienttype::ClientType& client_type, const dbtypes::DestinationClient& dst);
// The recorded sides in the documents' order, read once (no retries); a missing collection reads
// as none.
[[nodiscard]] std::pair<std::vector<quarrogo::clienttype::ClientType>, LabeledError>
GetProactivelyDisabledBalancerClientTypes(const tdcontext::C& ctx,
                                          const dbtypes::DestinationClient& dst);

// Whether err's chain holds one of the three balancer-state errors.
bool IsBalancerEnabledError(const base::Error& err);

}  // namespace tandry::util::sharding
