// The start request's checks and defaults at the steps of the start road: the checks that need
// only the request (before any connection), those that compare it with the connected clusters,
// the defaults filled in once every check passed, and the write-blocking mode with its permission
// checks. The request is reduced to a set of feature names, and the fixed tables of start_checks.h
// say which features clash and which need particular server versions.

#include "internal/tandry/start_checks.h"

#include <unistd.h>

#include <algorithm>
#include <iostream>

#include "base/format.h"
#include "internal/tandry/constants/constants.h"
#include "internal/tandry/coordinator_errors.h"
#include "internal/tandry/globalstate/global_state.h"
#include "internal/tandry/namespacefilter/filter.h"
#include "internal/tandry/preflight_checks.h"
#include "internal/tandry/resumedata/resume_data.h"
#include "internal/tandry/start_options.h"
#include "internal/tandry/syncedmetadata/synced_metadata.h"
#include "internal/tandry/tandry.h"
#include "internal/tandry/tandry_internal.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/writeblocking/writeblocking.h"
#include "shared/labelederror/builder.h"

namespace tandry {

namespace lbl = shared::labelederror;
namespace api = webserver::api;
using quarrogo::versions::ServerVersion;

namespace {

using internal_tandry::APIError;

// An absent list and a present but empty one count the same, so a request that sends an empty
// include or exclude list does not ask for namespace filtering.
bool ListHasEntries(const std::optional<std::vector<api::NamespaceFilterEntry>>& list) {
  return list.has_value() && !list->empty();
}

// One threshold serves the minimum version table, the index build default and the write-blocking
// mode, so changing it moves all three together.
const ServerVersion kVersion60(6, 0);

}  // namespace

// --- Tables --------------------------------------------------------------------------------------

FeatureSet getAllRequestedFeatures(const api::StartRequest& request) {
  FeatureSet out;
  // Only the exact value yields the feature. Any other value adds nothing here and is left for
  // checkDestinationDataHandling to refuse.
  if (request.DestinationDataHandling && *request.DestinationDataHandling == "dropAllNamespaces") {
    out.emplace(kFeatureDropAllNamespaces);
  }
  if (request.PreExistingDestinationData) out.emplace(kFeaturePreExistingData);
  if (ListHasEntries(request.IncludeNamespaces) || ListHasEntries(request.ExcludeNamespaces)) {
    out.emplace(kFeatureNamespaceFiltering);
  }
  if (request.BuildIndexes) {
    if (*request.BuildIndexes == "never") out.emplace(kFeatureBuildIndexesNever);
    // Both values map to one feature, so excludeHashedAfterCopy carries the same 6.0 source
    // minimum and is reported under the afterDataCopy name. A value that matches neither this test
    // nor the one above adds no feature.
    if (*request.BuildIndexes == "afterDataCopy" ||
        *request.BuildIndexes == "excludeHashedAfterCopy") {
      out.emplace(kFeatureBuildIndexesAfterDataCopy);
    }
  }
  if (request.Reversible) out.emplace(kFeatureReversible);
  if (request.Verification && request.Verification->Enabled) out.emplace(kFeatureVerification);
  if (request.Sharding && request.Sharding->CreateSupportingIndexes) {
    out.emplace(kFeatureCreateSupportingIndexes);
  }
  return out;
}

// Row order decides which clash is reported: a request with reversible, dropAllNamespaces and
// pre-existing data matches the first, second and last rows, and the first one is named. The two
// write-blocking rows never match a request, because getAllRequestedFeatures does not emit those
// names; WriteBlockingMode reads them through getPreventers. The vector is built on the first call
// and never deleted, so the returned reference stays valid until the process ends.
const std::vector<std::pair<std::string, std::string>>& invalidFeatureCombos() {
  static const auto* const combos = new std::vector<std::pair<std::string, std::string>>{
      {std::string(kFeatureReversible), std::string(kFeatureDropAllNamespaces)},
      {std::string(kFeatureReversible), std::string(kFeaturePreExistingData)},
      {std::string(kFeatureReversible), std::string(kFeatureNamespaceFiltering)},
      {std::string(kFeatureReversible), std::string(kFeatureBuildIndexesNever)},
      {std::string(kFeatureDualWriteBlocking), std::string(kFeatureNamespaceFiltering)},
      {std::string(kFeatureWriteBlocking), std::string(kFeaturePreExistingData)},
      {std::string(kFeatureDropAllNamespaces), std::string(kFeaturePreExistingData)},
  };
  return *combos;
}

// Looks in both columns, so it does not matter on which side of a row a feature was written. For
// pre-existing data it returns reversible, write blocking and dropAllNamespaces; a name found in
// no row gives an empty set.
FeatureSet getPreventers(std::string_view feature) {
  FeatureSet out;
  for (const auto& [first, second] : invalidFeatureCombos()) {
    if (first == feature) out.insert(second);
    if (second == feature) out.insert(first);
  }
  return out;
}

// No row names verification at present, so this set is empty and holds back no default. A row
// added to the table with kFeatureVerification in either column takes effect both here and in the
// request check.
FeatureSet getVerificationPreventers() { return getPreventers(kFeatureVerification); }

// With the present rows, kFeatureWriteBlocking yields pre-existing data and
// kFeatureDualWriteBlocking yields namespace filtering.
FeatureSet getWriteBlockingPreventers(std::string_view name) { return getPreventers(name); }

std::string FeatureSetText(const FeatureSet& features) {
  std::string out = "Set{";
  bool first = true;
  for (const std::string& f : features) {
    if (!first) out += ", ";
    out += f;
    first = false;
  }
  return out + "}";
}

// A feature without an entry has no minimum. Keys must be the same constants that
// getAllRequestedFeatures emits, since the lookup is by exact string.
const std::map<std::string, ServerVersion>& featureMinSrcVersionRequirement() {
  static const auto* const table = new std::map<std::string, ServerVersion>{
      {std::string(kFeatureReversible), kVersion60},
      {std::string(kFeatureBuildIndexesAfterDataCopy), kVersion60},
  };
  return *table;
}

const FeatureSet& featureSameSrcDstVersionRequirement() {
  static const auto* const set = new FeatureSet{std::string(kFeatureReversible)};
  return *set;
}

std::string InvalidFeatureWithServerVersionsError::Message() const {
  // Both pieces are joined by ", " when both versions are given.
  std::vector<std::string> pieces;
  // The minimum version refusal passes only the source version, so its message has one piece and
  // no comma; the equal version refusal passes both.
  if (SrcVersion) pieces.push_back("source: " + SrcVersion->String());
  if (DstVersion) pieces.push_back("destination: " + DstVersion->String());
  std::string versions;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) versions += ", ";
    versions += pieces[i];
  }
  return base::Sprintf(
      "Feature %s cannot be enabled with QuarroDB cluster version (%s); Reason: %#q", Feature,
      versions, Reason);
}

// --- Shared error values -------------------------------------------------------------------------

const LabeledError& ErrGlobalStateHasUnexpectedCoordinator() {
  // Built once on the first call; later calls return the same object.
  static const LabeledError err =
      lbl::LabeledErrorBuilder(
          "found existing global state document by a coordinator but this tandry is not started "
          "as part of a multi-tandry setup")
          .WithLabels(lbl::kInvalidMetadataStateError)
          .Build();
  return err;
}

const LabeledError& ErrSrcWriteBlockingNoAuthz() {
  static const LabeledError err = lbl::Newf(
      "no users found on the source cluster; please create a user on the source cluster so that "
      "tandry can enable write blocking");
  return err;
}

const LabeledError& ErrDstWriteBlockingNoAuthz() {
  static const LabeledError err = lbl::Newf(
      "no users found on the destination cluster; please create a user on the destination "
      "cluster so that tandry can enable write blocking");
  return err;
}

// --- Before connecting ---------------------------------------------------------------------------

LabeledError Tandry::checkStartRequest(const tdcontext::C& ctx, const api::StartRequest& request) {
  // The first refusal wins and later checks do not run. Input values go first, so the combination
  // check works on a known buildIndexes value. A wrong destinationDataHandling value passes
  // through the combination check without adding a feature and is caught by the last step.
  if (LabeledError err = checkInvalidStartRequestInput(request)) return err;
  if (LabeledError err = checkInvalidFeatureCombinations(ctx, request)) return err;
  return checkDestinationDataHandling(ctx, request);
}

LabeledError Tandry::checkInvalidStartRequestInput(const api::StartRequest& request) {
  if (request.BuildIndexes) {
    const std::vector<std::string>& valid = constants::AllBuildIndexesOptions();
    if (std::find(valid.begin(), valid.end(), *request.BuildIndexes) == valid.end()) {
      // The error lists the options in sorted order whatever order the constants keep; valid is
      // const, so a copy is sorted.
      std::vector<std::string> sorted = valid;
      std::sort(sorted.begin(), sorted.end());
      return APIError(base::MakeError<InvalidInputError>(*request.BuildIndexes, sorted));
    }
  }
  // A start time is refused only when verification is present and switched off. Leaving
  // verification out altogether passes, and the default may fill it in later.
  if (request.Verification && request.Verification->StartAt && !request.Verification->Enabled) {
    return APIError(base::MakeError<InvalidVerificationInputError>());
  }
  return nullptr;
}

LabeledError Tandry::checkInvalidFeatureCombinations(const tdcontext::C& ctx,
                                                     const api::StartRequest& request) {
  const FeatureSet features = getAllRequestedFeatures(request);
  const bool reversible = features.contains(std::string(kFeatureReversible));
  // Persistence comes from a hidden flag rather than from the request, so this clash cannot be a
  // row of the table and is tested by hand.
  if (ctx.HiddenFlags()->EnableVerifierPersistence && reversible) {
    return lbl::LabeledErrorBuilder(
               "Must not enable verifier persistence / resumability with reverse.")
        .WithLabels(lbl::kInvariantError, lbl::kNonTransientError)
        .Build();
  }
  // This tests the process's own option, not the request, so while it is set a start that gets
  // this far is refused whatever features it asks for.
  if (Options.DisableVerification) {
    return APIError(base::MakeError<DisableVerificationOnStartError>());
  }
  // The second name is a literal because the setting is a hidden flag with no feature constant. A
  // non-empty filter is enough to refuse a reversible start.
  if (reversible && ctx.HiddenFlags()->NssToSkipPresplitting.Len() > 0) {
    return APIError(base::MakeError<InvalidFeatureComboError>(
        std::string(kFeatureReversible), "'skipPresplittingAndPauseAfterInitializingCollections'"));
  }
  for (const auto& [first, second] : invalidFeatureCombos()) {
    if (features.contains(first) && features.contains(second)) {
      return APIError(base::MakeError<InvalidFeatureComboError>(first, second));
    }
  }
  // This is a requirement, not a clash, so the pair table cannot express it. An empty include or
  // exclude list does not satisfy it, because ListHasEntries does not count it as filtering.
  if (features.contains(std::string(kFeaturePreExistingData)) &&
      !features.contains(std::string(kFeatureNamespaceFiltering))) {
    return lbl::LabeledErrorBuilder(
               "namespace filter specification is required with pre-existing namespaces")
        .WithWrappedError(base::MakeError<namespacefilter::ValidationError>())
        .WithLabels(lbl::kNonTransientError, lbl::kInvalidUserInputError)
        .Build();
  }
  return nullptr;
}

LabeledError Tandry::checkDestinationDataHandling(const tdcontext::C& ctx,
                                                  const api::StartRequest& request) {
  // An omitted field passes. The value is tested before the orchestrator, so a misspelt value gets
  // the error about the value under any orchestrator.
  if (!request.DestinationDataHandling) return nullptr;
  if (*request.DestinationDataHandling != "dropAllNamespaces") {
    return APIError(base::MakeError<DestinationDataHandlingInvalidError>());
  }
  if (ctx.HiddenFlags()->Orchestrator != "vantorLiveMigrate") {
    return lbl::Newf("destinationDataHandling=%s is only available in Vantor Live Migrate.",
                     "dropAllNamespaces");
  }
  return nullptr;
}

// --- After connecting ----------------------------------------------------------------------------

LabeledError Tandry::checkStartRequestAfterConnect(const tdcontext::C& ctx,
                                                   const api::StartRequest& request) {
  // A default-constructed ID does not count as a match, so two IDs that are both still unset are
  // not taken for the same cluster.
  if (!(SrcClusterID == quarro::bson::ObjectID{}) && SrcClusterID == DstClusterID) {
    return lbl::NewFromErrorWithLabels(
        base::MakeError<SameSourceAndDestinationClusterIDError>(SrcClusterID),
        {lbl::kNonTransientError, lbl::kInvalidUserInputError});
  }
  const ServerVersion src = srcClient_->GetVersion();
  const ServerVersion dst = dstClient_->GetVersion();
  // The set iterates in byte order, which decides the feature named first: with a 5.0 source and
  // both afterDataCopy and reversible requested, the buildIndexes feature is refused before
  // reversible is looked at.
  for (const std::string& feature : getAllRequestedFeatures(request)) {
    auto min = featureMinSrcVersionRequirement().find(feature);
    // The comparison is strict, so a 6.0 source passes. For a reversible start from 5.0 to 7.0
    // this refusal comes before the equal version test; from 6.0 to 7.0 only the latter fails.
    if (min != featureMinSrcVersionRequirement().end() && src.LessThan(min->second)) {
      return APIError(base::MakeError<InvalidFeatureWithServerVersionsError>(
          feature, src, std::nullopt,
          base::Sprintf("requires minimum source version %s", min->second.String())));
    }
    // Equality here means major, minor and storage all agree, so two clusters with the same
    // version numbers but different storage still fail for reversible.
    const bool same = src.MatchMajorAndMinor(dst) && src.Storage() == dst.Storage();
    if (!same && featureSameSrcDstVersionRequirement().contains(feature)) {
      return APIError(base::MakeError<InvalidFeatureWithServerVersionsError>(
          feature, src, dst, "requires source and destination to have the same version"));
    }
  }
  // One such side is enough to refuse the start, whether it is the source or the destination.
  if ((srcClient_->StorageType().IsDisagg() || dstClient_->StorageType().IsDisagg()) &&
      !ctx.HiddenFlags()->EnableVantorInfiniteSupport) {
    return lbl::LabeledErrorBuilder(
               "migrating to or from an Vantor Infinite destination cluster is disabled")
        .WithLabels(lbl::kNonTransientError, lbl::kInvalidUserInputError)
        .Build();
  }
  // This check comes last, and its result becomes the result of the whole function; the hidden
  // flag skips it entirely.
  if (!ctx.HiddenFlags()->DisableDSCGuardrails) {
    return checkDSCPreExistingDestinationData(ctx, dstClient_, request);
  }
  return nullptr;
}

// --- Defaults ------------------------------------------------------------------------------------

void Tandry::maybeEnableVerificationByDefault(const tdcontext::C& ctx, api::StartRequest* request) {
  // An explicit choice is kept, including verification given as disabled. Only a missing field is
  // filled in.
  if (request->Verification) return;
  const FeatureSet requested = getAllRequestedFeatures(*request);
  for (const std::string& p : getVerificationPreventers()) {
    if (requested.contains(p)) return;
  }
  request->Verification = api::VerificationOptions{.Enabled = true, .StartAt = std::nullopt};
  ctx.GetLogger().Info().Msg("Enabling embedded verification by default.");
}

void Tandry::maybeBuildIndexesAfterDataCopyByDefault(const tdcontext::C& ctx,
                                                     api::StartRequest* request) {
  // An explicit value is kept. The default has to respect the same 6.0 minimum as the feature
  // table, because the version check runs before defaults are filled in and would not catch a bad
  // one: a 5.0 source gets indexes before the copy, a 6.0 source after it.
  if (request->BuildIndexes) return;
  const ServerVersion src = srcClient_->GetVersion();
  if (src.LessThan(kVersion60)) {
    request->BuildIndexes = constants::BuildIndexesBeforeDataCopy.value;
    ctx.GetLogger().Info().Msg(
        base::Sprintf("Building indexes before data copy; tandry only supports building indexes "
                      "after data copy for sources of server version 6.0+, but found version: %s.",
                      src.String()));
    return;
  }
  request->BuildIndexes = constants::BuildIndexesAfterDataCopy.value;
  ctx.GetLogger().Info().Msg("Building indexes after data copy by default.");
}

void Tandry::maybeDetectRandomId(const tdcontext::C& ctx, api::StartRequest* request) {
  if (request->DetectRandomId) return;
  request->DetectRandomId = true;
  ctx.GetLogger().Info().Msg(
      "Tandry will detect random _id collections and automatically enable natural scans");
}

// --- Write blocking ------------------------------------------------------------------------------

writeblocking::Mode Tandry::WriteBlockingMode(const tdcontext::C& ctx,
                                              const api::StartRequest& request) {
  // The cases run from the strongest restriction to the weakest, and the first match decides: the
  // flag or a write blocking preventer turns off both sides, while a dual preventer or an old
  // source turns off only the source.
  if (ctx.HiddenFlags()->DisableWriteBlocking) {
    ctx.GetLogger().Info().Msg(
        "Will disable source and destination write blocking because of hidden flag");
    return writeblocking::None;
  }
  const FeatureSet requested = getAllRequestedFeatures(request);
  // Returns the preventers that the request really contains, rather than a yes or no, so that the
  // log line can name them.
  auto requested_of = [&](std::string_view name) {
    FeatureSet out;
    for (const std::string& p : getWriteBlockingPreventers(name)) {
      if (requested.contains(p)) out.insert(p);
    }
    return out;
  };
  // This must come before the dual test. Pre-existing data is accepted only together with
  // namespace filtering, so such a request matches both tests; with the order swapped it would get
  // DestinationOnly instead of None.
  if (FeatureSet found = requested_of(kFeatureWriteBlocking); !found.empty()) {
    ctx.GetLogger().Info().Msg(
        base::Sprintf("Will disable source and destination write blocking because of the following "
                      "incompatible features: %s",
                      FeatureSetText(found)));
    return writeblocking::None;
  }
  if (FeatureSet found = requested_of(kFeatureDualWriteBlocking); !found.empty()) {
    ctx.GetLogger().Info().Msg(
        base::Sprintf("Will disable source write blocking because of the following incompatible "
                      "features: %s",
                      FeatureSetText(found)));
    return writeblocking::DestinationOnly;
  }
  // Only the source version is consulted, and only the source side is dropped; the destination is
  // still blocked.
  if (srcClient_->GetVersion().LessThan(kVersion60)) {
    ctx.GetLogger().Info().Msg(
        "Will disable source write blocking because source version does not support it.");
    return writeblocking::DestinationOnly;
  }
  ctx.GetLogger().Info().Msg("Enabling write blocking on source and destination.");
  return writeblocking::SourceAndDestination;
}

// The source is checked first in dual mode, and its failure hides that of the destination. A mode
// that is neither dual nor includes the destination passes without a query to either cluster.
LabeledError Tandry::maybeCheckWriteBlockingPermissions(const tdcontext::C& ctx,
                                                        const writeblocking::Mode& mode) {
  if (mode.IsDual()) {
    if (LabeledError err = CheckWriteBlockingPermissions(ctx, srcClient_, true)) return err;
  }
  if (mode.IncludesDst()) return CheckWriteBlockingPermissions(ctx, dstClient_, false);
  return nullptr;
}

// is_source must agree with client: it picks both the error text and the stored privileges, so a
// mismatch would judge one cluster by the other's user. The matching auth info must be filled in
// before this call.
LabeledError Tandry::CheckWriteBlockingPermissions(
    const tdcontext::C& ctx, const std::shared_ptr<const util::dbtypes::UnsafeClient>& client,
    bool is_source) {
  // The count is used only after err has been tested. Zero users gets its own error telling the
  // operator to create one, ahead of the privilege check.
  auto [users, err] = userCount(ctx, client);
  if (err) return err;
  if (users == 0) return is_source ? ErrSrcWriteBlockingNoAuthz() : ErrDstWriteBlockingNoAuthz();
  const util::auth::AuthInfo& info = is_source ? srcAuthInfo_ : dstAuthInfo_;
  return findWriteBlockingAuthzError(ctx, client, info.AuthenticatedUserPrivileges);
}

// --- Stand-ins -----------------------------------------------------------------------------------

void Tandry::maybeEmitSrcWritesBlockedWarningOnStdout(const tdcontext::C& ctx) {
  // The mode is read from the global state, not from a request. Without a global state the flag
  // stays false and nothing is emitted. Only the flag leaves the callback, so the logging and
  // printing happen after CallWithReadData has returned.
  bool dual = false;
  syncedMetaData_->CallWithReadData(
      [&](const resumedata::ResumeData*, const globalstate::GlobalState* gs) {
        dual = gs != nullptr && writeblocking::Mode{gs->WriteBlockingMode}.IsDual();
      });
  if (!dual) return;
  const std::string text = base::Sprintf(
      "Tandry will block writes on the source cluster during /commit by default. If tandry "
      "terminates unexpectedly during commit, writes to the source cluster may remain blocked. In "
      "such cases, please unblock the writes manually by running the command "
      "`db.adminCommand( {setUserWriteBlockMode: 1, global: false} )`. Refer to %s for more "
      "details.",
      writeblocking::kSetUserWriteBlockModeDocs);
  ctx.GetLogger().Warn().Msg(text);
  // The logger gets the warning in either case. Standard output gets it only when it is a
  // terminal, so output sent to a file or pipe is not mixed with this text.
  if (::isatty(STDOUT_FILENO) == 1) std::cout << text << std::endl;
}

}  // namespace tandry
