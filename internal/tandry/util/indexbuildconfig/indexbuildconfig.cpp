/*
 * Picks how many indexes go into one command and how many such batches run at once. The batch size
 * is asked of the destination: its topology decides whether host cores or the index-build memory
 * limit feeds one of the two step tables. The parallelism is worked out from facts the caller
 * passes in, without a query.
 */
#include "internal/tandry/util/indexbuildconfig/indexbuildconfig.h"

#include "internal/tandry/util/topologyutil/topologyutil.h"

namespace tandry::util::indexbuildconfig {

namespace lbl = shared::labelederror;

// The tests run from the largest bound down, so the first match is the right step: 31 fails 32 and
// gives 5.
int BatchSizeForCores(int32_t cores) {
  if (cores >= 32) return 6;
  if (cores >= 8) return 5;
  if (cores >= 4) return 4;
  return 2;
}

int BatchSizeForMegabytes(int64_t megabytes) {
  if (megabytes >= 1024) return 6;
  if (megabytes >= 512) return 5;
  if (megabytes >= 400) return 4;
  return 2;
}

std::pair<int, lbl::LabeledError> ComputeCreateIndexesBatchSize(
    const tdcontext::C& ctx, const retry::Settings& settings,
    const std::shared_ptr<const dbtypes::DestinationClient>& dst) {
  // Checked first, so other destinations are refused before a topology query is made. Callers can
  // tell this error by its type; the size beside an error is 0.
  if (!dbtypes::IsConnectedToVantor(dst.get())) {
    return {0, lbl::NewFromError(base::MakeError<NonVantorDestinationError>())};
  }
  auto [sharded, err] = topologyutil::IsShardedCluster(ctx, settings, dst);
  if (err) return {0, err};
  if (sharded) {
    auto [host, herr] = topologyutil::FetchHostInfo(ctx, settings, dst);
    if (herr) return {0, lbl::Wrap(herr, "getting number of cores from hostInfo")};
    return {BatchSizeForCores(host.EffectiveNumCores()), nullptr};
  }
  auto [mb, merr] = topologyutil::FetchMaxIndexBuildMemoryUsageMegabytes(ctx, settings, dst);
  if (merr) return {0, merr};
  return {BatchSizeForMegabytes(mb), nullptr};
}

int ResolveCreateIndexesDegreeOfParallelism(const tdcontext::C& ctx, bool is_vantor,
                                            bool may_hold_data, bool is_disagg,
                                            std::optional<int> num_parallel_batches) {
  int n = DefaultCreateIndexesDegreeOfParallelism;
  std::string_view message = "Using default index build parallelism.";
  // Stands ahead of the operator's value on purpose of order: with data present outside the
  // service, a value of 7 still yields 1.
  if (may_hold_data && !is_vantor) {
    n = conservativeCreateIndexesDegreeOfParallelism;
    message =
        "Detected non-Vantor destination with pre-existing data; using conservative index build "
        "parallelism.";
  } else if (num_parallel_batches) {
    n = *num_parallel_batches;
    message = "Using the index build parallelism specified on the CLI";
  } else if (is_disagg) {
    n = CreateIndexDegreeOfParallelismForDSC;
    message = "Detected DSC destination cluster, building index batches serially (parallelism = 1)";
  }
  ctx.GetLogger().Info().Int("indexBuildParallelism", n).Msg(message);
  return n;
}

}  // namespace tandry::util::indexbuildconfig
