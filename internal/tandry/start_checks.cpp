// The start request's checks and defaults at the steps of the start road. The request validation,
// the cluster compatibility and preflight checks, the disk-space and index-version checks and the
// verifier's preparation are their own work: until it lands these steps pass and change nothing.
// The defaults and the write-blocking choice are kept to what the start road needs to run.

#include "internal/tandry/start_checks.h"

#include "internal/tandry/start_options.h"
#include "internal/tandry/tandry.h"
#include "internal/tandry/writeblocking/writeblocking.h"
#include "shared/labelederror/builder.h"

namespace tandry {

namespace lbl = shared::labelederror;

const LabeledError& ErrGlobalStateHasUnexpectedCoordinator() {
  static const LabeledError err =
      lbl::LabeledErrorBuilder(
          "found existing global state document by a coordinator but this tandry is not started "
          "as part of a multi-tandry setup")
          .WithLabels(lbl::kInvalidMetadataStateError)
          .Build();
  return err;
}

LabeledError Tandry::checkStartRequest(const tdcontext::C&, const webserver::api::StartRequest&) {
  return nullptr;
}

LabeledError Tandry::checkStartRequestAfterConnect(const tdcontext::C&,
                                                   const webserver::api::StartRequest&) {
  return nullptr;
}

void Tandry::maybeEnableVerificationByDefault(const tdcontext::C&, webserver::api::StartRequest*) {}

void Tandry::maybeBuildIndexesAfterDataCopyByDefault(const tdcontext::C&,
                                                     webserver::api::StartRequest*) {}

void Tandry::maybeDetectRandomId(const tdcontext::C& ctx, webserver::api::StartRequest* request) {
  if (request->DetectRandomId) return;
  request->DetectRandomId = true;
  ctx.GetLogger().Info().Msg(
      "Tandry will detect random _id collections and automatically enable natural scans");
}

writeblocking::Mode Tandry::WriteBlockingMode(const tdcontext::C& ctx,
                                              const webserver::api::StartRequest& request) {
  if (ctx.HiddenFlags()->DisableWriteBlocking || request.PreExistingDestinationData) {
    return writeblocking::None;
  }
  if (request.IncludeNamespaces || request.ExcludeNamespaces) {
    return writeblocking::DestinationOnly;
  }
  return writeblocking::SourceAndDestination;
}

LabeledError Tandry::maybeCheckWriteBlockingPermissions(const tdcontext::C& ctx,
                                                        const writeblocking::Mode& mode) {
  // A cluster without users runs without access control: findMissingActions passes it.
  if (mode.IsDual()) {
    if (LabeledError err = findWriteBlockingAuthzError(ctx, srcClient_,
                                                       srcAuthInfo_.AuthenticatedUserPrivileges)) {
      return err;
    }
  }
  if (mode.IncludesDst()) {
    return findWriteBlockingAuthzError(ctx, dstClient_, dstAuthInfo_.AuthenticatedUserPrivileges);
  }
  return nullptr;
}

LabeledError Tandry::checkIndexVersion(const tdcontext::C&, const quarro::bson::Timestamp&,
                                       const namespacefilter::Filter*) {
  return nullptr;
}

LabeledError Tandry::checkSufficientDestinationDiskSpace(const tdcontext::C&,
                                                         const globalstate::GlobalState*,
                                                         const quarro::bson::Timestamp&,
                                                         const namespacefilter::Filter*,
                                                         const webserver::api::StartRequest&) {
  return nullptr;
}

LabeledError Tandry::maybePrepareVerifierAtStart(const tdcontext::C&,
                                                 const webserver::api::StartRequest&,
                                                 const namespacefilter::Filter*) {
  return nullptr;
}

void Tandry::maybeEmitSrcWritesBlockedWarningOnStdout(const tdcontext::C&) {}

void Tandry::sendStartedEvent(const tdcontext::C&, const StartOptions&,
                              const webserver::api::StartRequest&) {}

}  // namespace tandry

namespace tandry {

std::string getModeFromVerificationStartOptions(
    const std::optional<webserver::api::VerificationOptions>& options) {
  if (!options || !options->Enabled) return "disabled";
  if (options->StartAt && *options->StartAt == "cea") return "startAtCEA";
  return "v1";
}

}  // namespace tandry
