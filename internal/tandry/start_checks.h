// The start request's vocabulary and refusals: the features a request asks for, the fixed tables
// of features that must not be combined or that need particular server versions, the error kinds
// the start checks raise, and the package's shared error values. Immutable values and tables;
// share freely.

#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/webserver/api/api.h"
#include "internal/webserver/api/web_api_error.h"
#include "quarro-driver/bson/objectid.h"
#include "quarro-go/versions/versions.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry {

// --- Feature names -------------------------------------------------------------------------------

inline constexpr std::string_view kFeatureDropAllNamespaces =
    "'destinationDataHandling': 'dropAllNamespaces'";
inline constexpr std::string_view kFeaturePreExistingData = "'preExistingDestinationData': true";
inline constexpr std::string_view kFeatureNamespaceFiltering = "namespace filtering";
inline constexpr std::string_view kFeatureBuildIndexesNever = "'buildIndexes': 'never'";
inline constexpr std::string_view kFeatureBuildIndexesAfterDataCopy =
    "'buildIndexes': 'afterDataCopy'";
inline constexpr std::string_view kFeatureReversible = "'reversible': true";
inline constexpr std::string_view kFeatureVerification = "verification";
inline constexpr std::string_view kFeatureCreateSupportingIndexes = "createSupportingIndexes: true";
// Never requested: they stand for the two write-blocking levels in the combination table.
inline constexpr std::string_view kFeatureWriteBlocking = "write blocking";
inline constexpr std::string_view kFeatureDualWriteBlocking =
    "source and destination write blocking";

using FeatureSet = std::set<std::string>;

// The features the request asks for; a std::set, so iteration is in byte order.
FeatureSet getAllRequestedFeatures(const webserver::api::StartRequest& request);

// The seven pairs that must not be combined, in the order they are tried.
const std::vector<std::pair<std::string, std::string>>& invalidFeatureCombos();
// The features the combination table pairs with feature, in either column.
FeatureSet getPreventers(std::string_view feature);
FeatureSet getVerificationPreventers();
// REQUIRES: name is kFeatureWriteBlocking or kFeatureDualWriteBlocking.
FeatureSet getWriteBlockingPreventers(std::string_view name);
// "Set{a, b}": how log lines print a set of features.
std::string FeatureSetText(const FeatureSet& features);

// Feature to the lowest source version that allows it.
const std::map<std::string, quarrogo::versions::ServerVersion>& featureMinSrcVersionRequirement();
// The features that need equal source and destination versions.
const FeatureSet& featureSameSrcDstVersionRequirement();

// --- Error kinds ---------------------------------------------------------------------------------
// Each is answered by the REST layer under its name; only SameSourceAndDestinationClusterIDError
// ends the process after the answer.

class StartWhileInitializingError final : public webserver::api::WebAPIError {
 public:
  std::string Message() const override {
    return "Tandry is still initializing and is not ready to start. Please wait for "
           "initialization to complete. You can check the /progress endpoint - tandry will be in "
           "the IDLE state when ready to start.";
  }
  std::string_view TypeName() const override { return "tandry.StartWhileInitializingError"; }
  bool Fatal() const override { return false; }
};

class InvalidVerificationInputError final : public webserver::api::WebAPIError {
 public:
  std::string Message() const override {
    return "invalid verification input: verification `startAt` can only be specified if "
           "verification is explicitly enabled";
  }
  std::string_view TypeName() const override { return "tandry.InvalidVerificationInputError"; }
  bool Fatal() const override { return false; }
};

// "Tandry does not support combining <Feature1> and <Feature2>".
class InvalidFeatureComboError final : public webserver::api::WebAPIError {
 public:
  InvalidFeatureComboError(std::string f1, std::string f2)
      : Feature1(std::move(f1)), Feature2(std::move(f2)) {}
  std::string Message() const override {
    return "Tandry does not support combining " + Feature1 + " and " + Feature2;
  }
  std::string_view TypeName() const override { return "tandry.InvalidFeatureComboError"; }
  bool Fatal() const override { return false; }

  const std::string Feature1;
  const std::string Feature2;
};

class DisableVerificationOnStartError final : public webserver::api::WebAPIError {
 public:
  std::string Message() const override {
    return "the flag DisableVerification should only be passed in when tandry is restarted";
  }
  std::string_view TypeName() const override { return "tandry.DisableVerificationOnStartError"; }
  bool Fatal() const override { return false; }
};

// Both connection strings reach one cluster: fatal, as nothing the operator sends can fix it.
class SameSourceAndDestinationClusterIDError final : public webserver::api::WebAPIError {
 public:
  explicit SameSourceAndDestinationClusterIDError(quarro::bson::ObjectID id) : ClusterID(id) {}
  std::string Message() const override {
    return "source and destination cluster IDs must be different, but both are " + ClusterID.Hex();
  }
  std::string_view TypeName() const override {
    return "tandry.SameSourceAndDestinationClusterIDError";
  }
  bool Fatal() const override { return true; }

  const quarro::bson::ObjectID ClusterID;
};

// "Feature <f> cannot be enabled with QuarroDB cluster version (source: 5.0, destination: 7.0);
// Reason: `<reason>`". Each side's piece appears only when its version is given.
class InvalidFeatureWithServerVersionsError final : public webserver::api::WebAPIError {
 public:
  InvalidFeatureWithServerVersionsError(std::string feature,
                                        std::optional<quarrogo::versions::ServerVersion> src,
                                        std::optional<quarrogo::versions::ServerVersion> dst,
                                        std::string reason)
      : Feature(std::move(feature)), SrcVersion(src), DstVersion(dst), Reason(std::move(reason)) {}
  std::string Message() const override;
  std::string_view TypeName() const override {
    return "tandry.InvalidFeatureWithServerVersionsError";
  }
  bool Fatal() const override { return false; }

  const std::string Feature;
  const std::optional<quarrogo::versions::ServerVersion> SrcVersion;
  const std::optional<quarrogo::versions::ServerVersion> DstVersion;
  const std::string Reason;
};

class DestinationDataHandlingInvalidError final : public webserver::api::WebAPIError {
 public:
  std::string Message() const override {
    return "the 'destinationDataHandling' field must either be omitted or, when specified, be "
           "'dropAllNamespaces'";
  }
  std::string_view TypeName() const override {
    return "tandry.DestinationDataHandlingInvalidError";
  }
  bool Fatal() const override { return false; }
};

// --- Shared error values -------------------------------------------------------------------------

// "found existing global state document by a coordinator but this tandry is not started as part
// of a multi-tandry setup", labelled invalidMetadataStateError.
const shared::labelederror::LabeledError& ErrGlobalStateHasUnexpectedCoordinator();
// No users on that cluster, so write blocking cannot be authorized there. No labels.
const shared::labelederror::LabeledError& ErrSrcWriteBlockingNoAuthz();
const shared::labelederror::LabeledError& ErrDstWriteBlockingNoAuthz();

}  // namespace tandry
