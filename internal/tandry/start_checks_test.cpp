// The start request's checks and defaults: the refusals made before any connection, those that
// compare the request with the clusters' identifiers, versions and storage kinds, the defaults a
// start fills in, and the write-blocking mode with its permission checks.

#include "internal/tandry/start_checks.h"

#include <gtest/gtest.h>

#include "internal/tandry/coordinator_errors.h"
#include "internal/tandry/coordinator_fixture_for_test.h"
#include "internal/tandry/writeblocking/writeblocking.h"
#include "shared/labelederror/label.h"

// Cases name only the fields they set; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tandry {
namespace start_checks_test {

namespace api = webserver::api;
namespace lbl = shared::labelederror;
using quarrogo::quarroext::serverstorage::DisaggregatedStorage;
using quarrogo::versions::ServerVersion;

// The REST name of err's first named kind, or "" for a plain error.
std::string KindName(const LabeledError& err) {
  const api::WebAPIError* kind = base::As<api::WebAPIError>(err.ToError());
  return kind == nullptr ? "" : api::WebAPIErrorName(*kind);
}

api::StartRequest Request() {
  api::StartRequest r;
  r.Source = "cluster0";
  r.Destination = "cluster1";
  return r;
}

std::vector<api::NamespaceFilterEntry> OneEntry() {
  api::NamespaceFilterEntry e;
  e.Database = "app";
  return {e};
}

class StartRequestValidation : public coordinator_fixture::CoordinatorTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MakeTandry("quarrodb://127.0.0.1:1", "quarrodb://127.0.0.1:2"));
  }
  void TearDown() override {
    // The clients of these tests were never connected.
    if (unconnected_) {
      td_->SetSrcClient(nullptr);
      td_->SetDstClient(nullptr);
    }
    CoordinatorTest::TearDown();
  }

  // Clients that carry versions and storage kinds but never reach a server.
  void SetVersions(ServerVersion src, ServerVersion dst) {
    unconnected_ = true;
    td_->SetSrcClient(util::dbtypes::NewSourceClient(
        {nullptr, nullptr, src, util::dbtypes::CreatePerClientVersionFlags(src), src.Storage()}));
    td_->SetDstClient(util::dbtypes::NewDestinationClient(
        {nullptr, nullptr, dst, util::dbtypes::CreatePerClientVersionFlags(dst), dst.Storage()}));
  }

  bool unconnected_ = false;
};

TEST_F(StartRequestValidation, RefusalsBeforeConnecting) {
  struct Case {
    std::string name;
    std::function<void(api::StartRequest&)> request;
    std::function<void(hiddenflags::HiddenFlagValues&, tdoptions::Options&)> settings;
    std::string kind;     // "-" when the request is accepted
    std::string message;  // exact
    std::vector<lbl::Label> labels = {};
  };
  const std::vector<Case> cases = {
      {.name = "buildIndexes in another letter case",
       .request = [](api::StartRequest& r) { r.BuildIndexes = "AfterDataCopy"; },
       .kind = "InvalidInput",
       .message = "the identifier 'AfterDataCopy' must be one of afterDataCopy or beforeDataCopy "
                  "or excludeHashed or excludeHashedAfterCopy or never"},
      {.name = "startAt without enabled",
       .request =
           [](api::StartRequest& r) {
             r.Verification = api::VerificationOptions{.Enabled = false, .StartAt = "cea"};
           },
       .kind = "InvalidVerificationInput",
       .message = "invalid verification input: verification `startAt` can only be specified if "
                  "verification is explicitly enabled"},
      {.name = "verification disabled alone",
       .request =
           [](api::StartRequest& r) {
             r.Verification = api::VerificationOptions{.Enabled = false};
           },
       .kind = "-"},
      {.name = "verifier persistence with reversible",
       .request = [](api::StartRequest& r) { r.Reversible = true; },
       .settings = [](hiddenflags::HiddenFlagValues& h,
                      tdoptions::Options&) { h.EnableVerifierPersistence = true; },
       .kind = "",
       .message = "Must not enable verifier persistence / resumability with reverse.",
       .labels = {lbl::kInvariantError, lbl::kNonTransientError}},
      {.name = "--disableVerification on a start",
       .settings = [](hiddenflags::HiddenFlagValues&,
                      tdoptions::Options& o) { o.DisableVerification = true; },
       .kind = "DisableVerificationOnStart",
       .message = "the flag DisableVerification should only be passed in when tandry is restarted"},
      {.name = "reversible with namespaces to skip presplitting",
       .request = [](api::StartRequest& r) { r.Reversible = true; },
       .settings =
           [](hiddenflags::HiddenFlagValues& h, tdoptions::Options&) {
             h.NssToSkipPresplitting = hiddenflags::NamespaceSet({"app.c"});
           },
       .kind = "InvalidFeatureCombo",
       .message = "Tandry does not support combining 'reversible': true and "
                  "'skipPresplittingAndPauseAfterInitializingCollections'"},
      {.name = "reversible with one exclude entry",
       .request =
           [](api::StartRequest& r) {
             r.Reversible = true;
             r.ExcludeNamespaces = OneEntry();
           },
       .kind = "InvalidFeatureCombo",
       .message = "Tandry does not support combining 'reversible': true and namespace filtering"},
      {.name = "pair 1 wins over pairs 2 and 7",
       .request =
           [](api::StartRequest& r) {
             r.Reversible = true;
             r.DestinationDataHandling = "dropAllNamespaces";
             r.PreExistingDestinationData = true;
           },
       .kind = "InvalidFeatureCombo",
       .message = "Tandry does not support combining 'reversible': true and "
                  "'destinationDataHandling': 'dropAllNamespaces'"},
      {.name = "reversible without index builds",
       .request =
           [](api::StartRequest& r) {
             r.Reversible = true;
             r.BuildIndexes = "never";
           },
       .kind = "InvalidFeatureCombo",
       .message = "Tandry does not support combining 'reversible': true and 'buildIndexes': "
                  "'never'"},
      {.name = "pair 7",
       .request =
           [](api::StartRequest& r) {
             r.DestinationDataHandling = "dropAllNamespaces";
             r.PreExistingDestinationData = true;
             r.IncludeNamespaces = OneEntry();
           },
       .kind = "InvalidFeatureCombo",
       .message = "Tandry does not support combining 'destinationDataHandling': "
                  "'dropAllNamespaces' and 'preExistingDestinationData': true"},
      {.name = "pre-existing data with two empty filter lists",
       .request =
           [](api::StartRequest& r) {
             r.PreExistingDestinationData = true;
             r.IncludeNamespaces = std::vector<api::NamespaceFilterEntry>{};
             r.ExcludeNamespaces = std::vector<api::NamespaceFilterEntry>{};
           },
       .kind = "Validation",
       .message = "namespace filter specification is required with pre-existing namespaces: "
                  "namespace filter is not valid",
       .labels = {lbl::kNonTransientError, lbl::kInvalidUserInputError}},
      {.name = "pre-existing data with a filter",
       .request =
           [](api::StartRequest& r) {
             r.PreExistingDestinationData = true;
             r.IncludeNamespaces = OneEntry();
           },
       .kind = "-"},
      {.name = "another destinationDataHandling",
       .request =
           [](api::StartRequest& r) { r.DestinationDataHandling = "ignorePreExistingNamespaces"; },
       .kind = "DestinationDataHandlingInvalid",
       .message = "the 'destinationDataHandling' field must either be omitted or, when specified, "
                  "be 'dropAllNamespaces'"},
      {.name = "dropAllNamespaces without the orchestrator",
       .request = [](api::StartRequest& r) { r.DestinationDataHandling = "dropAllNamespaces"; },
       .kind = "",
       .message = "destinationDataHandling=dropAllNamespaces is only available in Vantor Live "
                  "Migrate."},
      {.name = "dropAllNamespaces under the orchestrator",
       .request = [](api::StartRequest& r) { r.DestinationDataHandling = "dropAllNamespaces"; },
       .settings = [](hiddenflags::HiddenFlagValues& h,
                      tdoptions::Options&) { h.Orchestrator = "vantorLiveMigrate"; },
       .kind = "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    *hidden_ = hiddenflags::HiddenFlagValues();
    td_->Options.DisableVerification = false;
    if (c.settings) c.settings(*hidden_, td_->Options);
    api::StartRequest request = Request();
    if (c.request) c.request(request);

    LabeledError err = td_->checkStartRequest(ctx_, request);
    if (c.kind == "-") {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(c.kind, KindName(err));
    EXPECT_EQ(c.message, err.Message());
    for (const lbl::Label& l : c.labels) EXPECT_TRUE(err.Labels().Contains(l)) << l.String();
  }
}

TEST_F(StartRequestValidation, FeaturesAndTheirPreventers) {
  api::StartRequest r = Request();
  EXPECT_TRUE(getAllRequestedFeatures(r).empty());
  r.Reversible = true;
  r.BuildIndexes = "excludeHashedAfterCopy";
  r.IncludeNamespaces = std::vector<api::NamespaceFilterEntry>{};
  r.ExcludeNamespaces = OneEntry();
  r.Verification = api::VerificationOptions{.Enabled = true};
  r.Sharding = api::ShardingRequest{.CreateSupportingIndexes = true};
  r.DestinationDataHandling = "dropAllNamespaces";
  r.PreExistingDestinationData = true;
  // In byte order, the order the version checks examine them in.
  EXPECT_EQ((FeatureSet{"'buildIndexes': 'afterDataCopy'",
                        "'destinationDataHandling': 'dropAllNamespaces'",
                        "'preExistingDestinationData': true", "'reversible': true",
                        "createSupportingIndexes: true", "namespace filtering", "verification"}),
            getAllRequestedFeatures(r));

  EXPECT_TRUE(getVerificationPreventers().empty());
  EXPECT_EQ((FeatureSet{"'preExistingDestinationData': true"}),
            getWriteBlockingPreventers(kFeatureWriteBlocking));
  EXPECT_EQ((FeatureSet{"namespace filtering"}),
            getWriteBlockingPreventers(kFeatureDualWriteBlocking));
  EXPECT_EQ((FeatureSet{"'destinationDataHandling': 'dropAllNamespaces'", "'reversible': true",
                        "write blocking"}),
            getPreventers(kFeaturePreExistingData));
  EXPECT_EQ("Set{}", FeatureSetText({}));
  EXPECT_EQ("Set{a, b}", FeatureSetText({"b", "a"}));
}

TEST_F(StartRequestValidation, AfterConnectComparesIdentifiersVersionsAndStorage) {
  const quarro::bson::ObjectID id = *quarro::bson::ObjectIDFromHex("0123456789abcdef01234567");
  const ServerVersion dsc80(8, 0, DisaggregatedStorage);
  struct Case {
    std::string name;
    ServerVersion src, dst;
    bool same_ids = false;
    std::function<void(api::StartRequest&)> request;
    std::function<void(hiddenflags::HiddenFlagValues&)> flags;
    std::string kind;  // "-" when accepted
    std::string message;
    bool fatal = false;
  };
  const std::vector<Case> cases = {
      {.name = "one cluster on both sides",
       .src = {8, 0},
       .dst = {8, 0},
       .same_ids = true,
       .kind = "SameSourceAndDestinationClusterID",
       .message = "source and destination cluster IDs must be different, but both are "
                  "0123456789abcdef01234567",
       .fatal = true},
      {.name = "identifiers not read", .src = {8, 0}, .dst = {8, 0}, .kind = "-"},
      {.name = "reversible from 5.0",
       .src = {5, 0},
       .dst = {7, 0},
       .request = [](api::StartRequest& r) { r.Reversible = true; },
       .kind = "InvalidFeatureWithServerVersions",
       .message = "Feature 'reversible': true cannot be enabled with QuarroDB cluster version "
                  "(source: 5.0); Reason: `requires minimum source version 6.0`"},
      {.name = "index building is examined before reversible",
       .src = {5, 0},
       .dst = {7, 0},
       .request =
           [](api::StartRequest& r) {
             r.Reversible = true;
             r.BuildIndexes = "afterDataCopy";
           },
       .kind = "InvalidFeatureWithServerVersions",
       .message = "Feature 'buildIndexes': 'afterDataCopy' cannot be enabled with QuarroDB cluster "
                  "version (source: 5.0); Reason: `requires minimum source version 6.0`"},
      {.name = "reversible from 7.0 to 8.0",
       .src = {7, 0},
       .dst = {8, 0},
       .request = [](api::StartRequest& r) { r.Reversible = true; },
       .kind = "InvalidFeatureWithServerVersions",
       .message = "Feature 'reversible': true cannot be enabled with QuarroDB cluster version "
                  "(source: 7.0, destination: 8.0); Reason: `requires source and destination to "
                  "have the same version`"},
      {.name = "reversible between equal versions",
       .src = {8, 0},
       .dst = {8, 0},
       .request = [](api::StartRequest& r) { r.Reversible = true; },
       .kind = "-"},
      {.name = "disaggregated storage while it is switched off",
       .src = {8, 0},
       .dst = dsc80,
       .kind = "",
       .message = "migrating to or from an Vantor Infinite destination cluster is disabled"},
      {.name = "pre-existing data on a disaggregated destination",
       .src = {8, 0},
       .dst = dsc80,
       .request =
           [](api::StartRequest& r) {
             r.PreExistingDestinationData = true;
             r.IncludeNamespaces = OneEntry();
           },
       .flags = [](hiddenflags::HiddenFlagValues& h) { h.EnableVantorInfiniteSupport = true; },
       .kind = "",
       .message = "destination cluster uses disaggregated storage: "
                  "'preExistingDestinationData': true is not supported"},
      {.name = "the same without guardrails",
       .src = {8, 0},
       .dst = dsc80,
       .request = [](api::StartRequest& r) { r.PreExistingDestinationData = true; },
       .flags =
           [](hiddenflags::HiddenFlagValues& h) {
             h.EnableVantorInfiniteSupport = true;
             h.DisableDSCGuardrails = true;
           },
       .kind = "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    *hidden_ = hiddenflags::HiddenFlagValues();
    if (c.flags) c.flags(*hidden_);
    SetVersions(c.src, c.dst);
    td_->SrcClusterID = c.same_ids ? id : quarro::bson::ObjectID{};
    td_->DstClusterID = c.same_ids ? id : quarro::bson::ObjectID{};
    api::StartRequest request = Request();
    if (c.request) c.request(request);

    LabeledError err = td_->checkStartRequestAfterConnect(ctx_, request);
    if (c.kind == "-") {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(c.kind, KindName(err));
    EXPECT_EQ(c.message, err.Message());
    const api::WebAPIError* kind = base::As<api::WebAPIError>(err.ToError());
    EXPECT_EQ(c.fatal, kind != nullptr && kind->Fatal());
    if (c.kind != "InvalidFeatureWithServerVersions") {
      EXPECT_TRUE(err.Labels().Contains(lbl::kNonTransientError));
      EXPECT_TRUE(err.Labels().Contains(lbl::kInvalidUserInputError));
    }
  }
}

TEST_F(StartRequestValidation, DefaultsFollowTheSourceVersion) {
  struct Case {
    ServerVersion src;
    std::string build_indexes;
    std::string line;
  };
  const Case cases[] = {
      {{5, 0},
       "beforeDataCopy",
       "Building indexes before data copy; tandry only supports building indexes after data copy "
       "for sources of server version 6.0+, but found version: 5.0."},
      {{6, 0}, "afterDataCopy", "Building indexes after data copy by default."},
      {{8, 0}, "afterDataCopy", "Building indexes after data copy by default."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src.String());
    SetVersions(c.src, {8, 0});
    api::StartRequest r = Request();
    const size_t before = lines_->WithMessage(c.line).size();
    td_->maybeEnableVerificationByDefault(ctx_, &r);
    td_->maybeBuildIndexesAfterDataCopyByDefault(ctx_, &r);
    td_->maybeDetectRandomId(ctx_, &r);
    ASSERT_TRUE(r.Verification.has_value());
    EXPECT_TRUE(r.Verification->Enabled);
    EXPECT_FALSE(r.Verification->StartAt.has_value());
    EXPECT_EQ(c.build_indexes, r.BuildIndexes.value_or(""));
    EXPECT_EQ(true, r.DetectRandomId);
    EXPECT_EQ(before + 1, lines_->WithMessage(c.line).size());
  }
  EXPECT_EQ(3u, lines_->WithMessage("Enabling embedded verification by default.").size());

  // What the request gives stays.
  api::StartRequest given = Request();
  given.Verification = api::VerificationOptions{.Enabled = false};
  given.BuildIndexes = "never";
  given.DetectRandomId = false;
  td_->maybeEnableVerificationByDefault(ctx_, &given);
  td_->maybeBuildIndexesAfterDataCopyByDefault(ctx_, &given);
  td_->maybeDetectRandomId(ctx_, &given);
  EXPECT_FALSE(given.Verification->Enabled);
  EXPECT_EQ("never", given.BuildIndexes.value_or(""));
  EXPECT_EQ(false, given.DetectRandomId);
  EXPECT_EQ(3u, lines_->WithMessage("Enabling embedded verification by default.").size());
}

TEST_F(StartRequestValidation, WriteBlockingModeByItsLadder) {
  struct Case {
    std::string name;
    ServerVersion src;
    std::function<void(api::StartRequest&)> request;
    bool disabled = false;
    std::string mode;
    std::string line;
  };
  const std::vector<Case> cases = {
      {.name = "hidden switch",
       .src = {8, 0},
       .request = [](api::StartRequest& r) { r.IncludeNamespaces = OneEntry(); },
       .disabled = true,
       .mode = "none",
       .line = "Will disable source and destination write blocking because of hidden flag"},
      {.name = "pre-existing data with a filter",
       .src = {8, 0},
       .request =
           [](api::StartRequest& r) {
             r.PreExistingDestinationData = true;
             r.IncludeNamespaces = OneEntry();
           },
       .mode = "none",
       .line = "Will disable source and destination write blocking because of the following "
               "incompatible features: Set{'preExistingDestinationData': true}"},
      {.name = "a filter alone",
       .src = {8, 0},
       .request = [](api::StartRequest& r) { r.IncludeNamespaces = OneEntry(); },
       .mode = "destinationOnly",
       .line = "Will disable source write blocking because of the following incompatible "
               "features: Set{namespace filtering}"},
      {.name = "a 5.0 source",
       .src = {5, 0},
       .mode = "destinationOnly",
       .line = "Will disable source write blocking because source version does not support it."},
      {.name = "otherwise both",
       .src = {6, 0},
       .mode = "sourceAndDestination",
       .line = "Enabling write blocking on source and destination."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    *hidden_ = hiddenflags::HiddenFlagValues();
    hidden_->DisableWriteBlocking = c.disabled;
    SetVersions(c.src, {8, 0});
    api::StartRequest r = Request();
    if (c.request) c.request(r);
    const size_t before = lines_->WithMessage(c.line).size();
    EXPECT_EQ(c.mode, td_->WriteBlockingMode(ctx_, r).value);
    EXPECT_EQ(before + 1, lines_->WithMessage(c.line).size());
  }
}

// Clusters without users: no user may be checked for the right to block writes.
TEST_F(StartRequestValidation, WriteBlockingNeedsUsersSourceFirst) {
  td_.reset();
  ASSERT_NO_FATAL_FAILURE(ConnectRecorded());
  LabeledError dual =
      td_->maybeCheckWriteBlockingPermissions(ctx_, writeblocking::SourceAndDestination);
  EXPECT_EQ(ErrSrcWriteBlockingNoAuthz(), dual);
  EXPECT_EQ(
      "no users found on the source cluster; please create a user on the source cluster so "
      "that tandry can enable write blocking",
      dual.Message());
  // One count of the users: the source's, and the destination was not asked.
  EXPECT_EQ(1u, Sent("aggregate").size() + Sent("count").size());

  LabeledError dst = td_->maybeCheckWriteBlockingPermissions(ctx_, writeblocking::DestinationOnly);
  EXPECT_EQ(ErrDstWriteBlockingNoAuthz(), dst);
  EXPECT_FALSE(td_->maybeCheckWriteBlockingPermissions(ctx_, writeblocking::None));
}

}  // namespace start_checks_test
}  // namespace tandry
