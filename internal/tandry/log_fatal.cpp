// The fatal error path of replication and verification: analyse the error, report it, and end the
// process at once with 2 for a verifier mismatch, else 1.

#include <vector>

#include "eventlog/array.h"
#include "internal/erroranalysis/analysis.h"
#include "internal/erroranalysis/client_pinger.h"
#include "internal/tandry/resumedata/resume_data.h"
#include "internal/tandry/syncedmetadata/synced_metadata.h"
#include "internal/tandry/tandry.h"
#include "internal/tandry/telemetry_client.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "quarro-go/quarroext/error_codes.h"

namespace tandry {
namespace {

// The server error codes of the fatal line, ascending.
class serverErrorCodes final : public eventlog::LogArrayMarshaler {
 public:
  explicit serverErrorCodes(const quarrogo::quarroext::ErrorCodeSet& codes) : codes_(codes) {}
  void MarshalEventArray(eventlog::Array& a) const override {
    for (const auto& code : codes_) a.Int(code.Int64());
  }

 private:
  const quarrogo::quarroext::ErrorCodeSet& codes_;
};

}  // namespace

void Tandry::logFatal(const tdcontext::C& ctx, const LabeledError& err,
                      std::string_view operation) {
  // The first fatal error decides how the process ends. A task that fails only because the first
  // one's failure cancelled it (the verifier beside a failed replication) adds a line, not a
  // second ending.
  if (!SkipFatalErr && fatalPathTaken_.exchange(true)) {
    ctx.GetLogger()
        .Warn()
        .Err(err)
        .Str("operation", operation)
        .Msg("Got another fatal error while Tandry is already exiting.");
    return;
  }
  // Each client goes with its own cluster's connection string: the direction mapping says which
  // of --cluster0 and --cluster1 is the source now (after a reverse it is --cluster1).
  std::string src_uri = Options.Cluster0;
  std::string dst_uri = Options.Cluster1;
  if (auto strings = GetSrcDstConnStrings()) {
    src_uri = strings->first;
    dst_uri = strings->second;
  }
  quarrogo::option::Option<erroranalysis::ClientArgs> src_args;
  quarrogo::option::Option<erroranalysis::ClientArgs> dst_args;
  if (srcClient_) {
    src_args =
        quarrogo::option::Some(erroranalysis::NewClientArgs(srcClient_->GetClient(), src_uri));
  }
  if (dstClient_) {
    dst_args =
        quarrogo::option::Some(erroranalysis::NewClientArgs(dstClient_->GetClient(), dst_uri));
  }
  erroranalysis::Analysis analysis = erroranalysis::New(ctx, ctx.GetLogger().CoreLogger(), err,
                                                        std::move(src_args), std::move(dst_args));

  sendExitedWithErrorEvent(ctx, err, analysis);

  if (SkipFatalErr) {
    finalError_.store(base::Error(err).impl());
    ctx.GetLogger()
        .Warn()
        .Err(err)
        .EmbedObject(analysis)
        .Str("operation", operation)
        .Msg("Got a fatal error running Tandry, but we will skip it for testing.");
    return;
  }

  {
    shared::logger::Event line = ctx.GetLogger().WithLevel(eventlog::FatalLevel);
    line.Stack().Err(err).EmbedObject(analysis).Str("operation", operation);
    std::string mitigation = analysis.Mitigation();
    if (!mitigation.empty()) line.Str("mitigation", mitigation);
    quarrogo::quarroext::ErrorCodeSet codes = quarrogo::quarroext::ErrorCodesFromError(err);
    if (!codes.empty()) line.Array("serverErrorCodes", serverErrorCodes(codes));
    // Every writer gets the line before this returns: the main log, the fatal log file and the
    // delay writer, which keeps the process alive for the configured time.
    line.Msg("Got a fatal error running Tandry.");
  }

  if (base::Error close_err = telemetry_->Close()) {
    ctx.GetLogger().Debug().Err(close_err).Msg(
        "Failed to close and flush telemetry data before exiting.");
  }

  const bool mismatch = err.Labels().Contains(shared::labelederror::kVerifierMismatch);
  exitForFatalPath(mismatch ? 2 : 1, "Got a fatal error running Tandry.");
}

}  // namespace tandry
