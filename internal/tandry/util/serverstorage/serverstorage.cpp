/*
 * Asks the cluster behind a client for its storage kind and repeats the question on transient
 * failures; the typed-client overload only unwraps the library client and forwards, so both share
 * one retry run.
 */
#include "internal/tandry/util/serverstorage/serverstorage.h"

#include "quarro-go/quarroext/serverstorage/cluster_storage_type.h"

namespace tandry::util::serverstorage {

namespace lbl = shared::labelederror;
using quarrogo::quarroext::serverstorage::StorageType;

std::pair<StorageType, lbl::LabeledError> ClusterStorageType(const tdcontext::C& ctx,
                                                             const dbtypes::UnsafeClient& client) {
  return ClusterStorageType(ctx, *client.GetClient());
}

std::pair<StorageType, lbl::LabeledError> ClusterStorageType(const tdcontext::C& ctx,
                                                             quarro::Client& client) {
  // The same ten-second constant fills both limits.
  return retry::NewWithRandomlyRetries<StorageType>(kStorageTypeRetryLimit, kStorageTypeRetryLimit,
                                                    false)
      .WithDatabaseLogField("__qdb_internal_tandry")
      .WithCollectionLogField("globalState")
      .RunForTransientErrorsOnlyWithValue(
          ctx, "Reading cluster storage type.",
          [&](const tdcontext::C& c, retry::State&) -> std::pair<StorageType, lbl::LabeledError> {
            // The full qualification matters: the bare name would find the overload in this
            // namespace and recurse.
            auto kind = quarrogo::quarroext::serverstorage::ClusterStorageType(c, client);
            // The default StorageType only fills the pair; callers must check the error first.
            if (!kind) return {StorageType(), lbl::NewFromError(kind.error())};
            return {*kind, nullptr};
          });
}

}  // namespace tandry::util::serverstorage
