// How the index checker service sizes its destination index builds: indexes per createIndexes
// command and batches in flight, from the operator's options and what is known of the destination.

#include "base/format.h"
#include "internal/tandry/constants/constants.h"
#include "internal/tandry/tandry.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/indexbuildconfig/indexbuildconfig.h"

namespace tandry {

namespace ibc = util::indexbuildconfig;

// Takes the first rule that applies: the operator's explicit size, then 1 for disaggregated
// storage, then the computed size, then the default. An explicit 64 thus wins even on
// disaggregated storage. It reports no error to the caller, since a failed computation ends in the
// default.
int Tandry::ResolveCreateIndexesBatchSize(const tdcontext::C& ctx) {
  if (Options.CreateIndexesBatchSize) {
    ctx.GetLogger().Info().Msg(
        base::Sprintf("Using explicit createIndexes batch size: %d",
                      static_cast<int64_t>(*Options.CreateIndexesBatchSize)));
    return *Options.CreateIndexesBatchSize;
  }
  // Has to come before the computation, whose result could otherwise switch batching back on.
  if (dstClient_->StorageType().IsDisagg()) {
    ctx.GetLogger()
        .Info()
        .Int("createIndexesBatchSize", 1)
        .Msg(
            "Destination cluster uses disaggregated storage (DSC); disabling batched index "
            "builds.");
    return 1;
  }
  auto [size, err] = ibc::ComputeCreateIndexesBatchSize(ctx, retrySettings_, dstClient_);
  if (!err) {
    ctx.GetLogger().Info().Msg(
        base::Sprintf("Computed createIndexes batch size: %d", static_cast<int64_t>(size)));
    return size;
  }
  const int64_t fallback = constants::DefaultCreateIndexesBatchSize;
  // A destination of this kind is an expected case, so its line carries no error; any other
  // failure is logged with the error attached. Both give the same size, so only the log tells them
  // apart.
  if (base::As<ibc::NonVantorDestinationError>(err.ToError()) != nullptr) {
    ctx.GetLogger().Debug().Msg(base::Sprintf("%s; using default createIndexes batch size: %d.",
                                              "Non-Vantor destination cluster detected", fallback));
  } else {
    ctx.GetLogger().Debug().HandledError(err).Msg(
        base::Sprintf("%s; using default createIndexes batch size: %d.",
                      "Failed to compute createIndexes batch size", fallback));
  }
  return static_cast<int>(fallback);
}

// Only gathers what the coordinator knows of the destination, plus the hidden flag; the choice
// itself is made in the indexbuildconfig helper.
int Tandry::resolveCreateIndexesDegreeOfParallelism(const tdcontext::C& ctx) {
  return ibc::ResolveCreateIndexesDegreeOfParallelism(
      ctx, dstClient_->IsConnectedToVantor(), IgnorePreExistingData(),
      dstClient_->StorageType().IsDisagg(), ctx.HiddenFlags()->NumParallelCreateIndexBatches);
}

}  // namespace tandry
