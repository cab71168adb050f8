// The metadata version check and the live upgrade of the metadata collections: which persisted
// versions this program accepts, the upgrade receipts in `upgradeProgress` that let an
// interrupted upgrade skip the collections it finished, and the table of per-collection upgrade
// steps. Stateless functions; call from any thread.
//
//   if (LabeledError err = upgrade::ValidatePersistedMetadataVersion(persisted)) return err;
//   err = upgrade::UpgradeAllMetadata(ctx, args, upgrade::DefaultSteps());

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/tandry/retry/retry.h"
#include "internal/tandry/tdcontext/context.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry::util::dbtypes {
class DestinationClient;
}  // namespace tandry::util::dbtypes

namespace tandry::upgrade {

using shared::labelederror::LabeledError;
using DstClient = std::shared_ptr<const util::dbtypes::DestinationClient>;
using MetadataVersion = int64_t;

inline constexpr MetadataVersion GlobalMetadataVersion = 16;
inline constexpr MetadataVersion MinimumSupportedMetadataVersion = 16;
static_assert(MinimumSupportedMetadataVersion <= GlobalMetadataVersion);

inline constexpr std::string_view kUpgradeProgressCollName = "upgradeProgress";

// Where the two refusal messages point.
inline constexpr std::string_view kDowngradeDocsURL =
    "https://docs.tandry.example/reference/downgrade/";
inline constexpr std::string_view kLiveUpgradeDocsURL =
    "https://docs.tandry.example/reference/live-upgrade/";

// Success for the program's version; a newer one is a downgrade, an older one than the minimum
// cannot be upgraded in place (both nonTransientError and unsupportedTandryOperationError).
[[nodiscard]] LabeledError ValidatePersistedMetadataVersion(MetadataVersion persisted);

// What every collection's upgrade step is given.
struct StepArgs {
  DstClient dst;
  MetadataVersion persisted = 0;
  retry::Settings settings;
  std::string sourceClusterID;       // hexadecimal
  std::string destinationClusterID;  // hexadecimal
};

// One metadata collection's upgrade: name, and the step run once per upgrade.
struct Step {
  std::string collection;
  std::function<LabeledError(const tdcontext::C&, const StepArgs&)> run;
};

// The metadata collections in upgrade order, each with its owner's step. A component that adds a
// metadata collection adds its row here.
const std::vector<Step>& DefaultSteps();

// Creates `upgradeProgress`; an existing collection counts as created.
[[nodiscard]] LabeledError CreateUpgradeProgressCollection(const tdcontext::C& ctx,
                                                           const DstClient& dst,
                                                           const retry::Retryer<>& retryer);
// Deletes every receipt whose version is not the program's.
[[nodiscard]] LabeledError DeleteReceiptsWithOldMetadataVersions(const tdcontext::C& ctx,
                                                                 const DstClient& dst,
                                                                 const retry::Retryer<>& retryer);
// Inserts collection's collection-level receipt at the program's version.
[[nodiscard]] LabeledError WriteCollectionLevelReceipt(const tdcontext::C& ctx,
                                                       const DstClient& dst,
                                                       const std::string& collection,
                                                       const retry::Retryer<>& retryer);
// Whether the receipt with this key exists; collection_id none is stored as null.
[[nodiscard]] std::pair<bool, LabeledError> HasReceipt(
    const tdcontext::C& ctx, const retry::Settings& settings, const DstClient& dst,
    const std::string& collection, const std::optional<std::string>& collection_id,
    bool is_collection_receipt);
// Drops `upgradeProgress`; a missing collection counts as dropped.
[[nodiscard]] LabeledError DropUpgradeProgressColl(const tdcontext::C& ctx, const DstClient& dst,
                                                   const retry::Retryer<>& retryer);
// Runs every step of steps that has no collection-level receipt yet, writing its receipt after
// it, once the receipts of other versions are gone.
[[nodiscard]] LabeledError UpgradeAllMetadata(const tdcontext::C& ctx, const StepArgs& args,
                                              const std::vector<Step>& steps);

}  // namespace tandry::upgrade
