// Sizing of the destination's index builds: the batch size (indexes per createIndexes command)
// computed from the destination's topology and resources, and the degree of parallelism (batches
// in flight) from what is known of the destination. Stateless; call from any thread.

#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "internal/tandry/retry/retry.h"
#include "internal/tandry/tdcontext/context.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry::util::indexbuildconfig {

inline constexpr int DefaultCreateIndexesDegreeOfParallelism = 12;
inline constexpr int conservativeCreateIndexesDegreeOfParallelism = 1;
inline constexpr int CreateIndexDegreeOfParallelismForDSC = 1;

// The batch size is only computed for destinations in the cloud service.
class NonVantorDestinationError final : public base::ErrorImpl {
 public:
  std::string Message() const override { return "non-vantor destination"; }
  std::string_view TypeName() const override {
    return "indexbuildconfig.NonVantorDestinationError";
  }
};

// Cores of a sharded destination: 32 or more give 6, 8 to 31 give 5, 4 to 7 give 4, fewer 2.
int BatchSizeForCores(int32_t cores);
// Index-build megabytes of a replica-set destination: 1024 or more give 6, 512 to 1023 give 5,
// 400 to 511 give 4, fewer 2.
int BatchSizeForMegabytes(int64_t megabytes);

// NonVantorDestinationError outside the cloud service; otherwise by the routers' host cores for a
// sharded destination ("getting number of cores from hostInfo: ..." on failure) or by the
// server's index-build memory limit for a replica set.
[[nodiscard]] std::pair<int, shared::labelederror::LabeledError> ComputeCreateIndexesBatchSize(
    const tdcontext::C& ctx, const retry::Settings& settings,
    const std::shared_ptr<const dbtypes::DestinationClient>& dst);

// The first rule that applies, logged at info with indexBuildParallelism: a destination outside
// the cloud service that may hold data of its own gets 1; the operator's
// numParallelCreateIndexBatches (when set); a disaggregated destination 1; otherwise 12.
int ResolveCreateIndexesDegreeOfParallelism(const tdcontext::C& ctx, bool is_vantor,
                                            bool may_hold_data, bool is_disagg,
                                            std::optional<int> num_parallel_batches);

}  // namespace tandry::util::indexbuildconfig
