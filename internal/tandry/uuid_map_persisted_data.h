// The UUID map as an extra object that the synced metadata holder writes in the same transaction
// as the resume data or the global state (the phase runner after initialization, the reverse).
// Holds a shared map; the holder calls Persist once per write.

#pragma once

#include <memory>
#include <utility>

#include "internal/tandry/globalstate/global_uuid_map.h"
#include "internal/tandry/globalstate/uuid_map_store.h"
#include "internal/tandry/syncedmetadata/synced_metadata.h"
#include "internal/tandry/util/dbtypes/client.h"

namespace tandry {

class uuidMapPersistedData final : public syncedmetadata::PersistedData {
 public:
  explicit uuidMapPersistedData(std::shared_ptr<globalstate::GlobalUUIDMap> map)
      : map_(std::move(map)) {}
  LabeledError Persist(const tdcontext::C& ctx,
                       const syncedmetadata::DstClient& dst) const override {
    globalstate::QuarroUUIDMapStore store(dst->GetClient());
    return map_->Persist(ctx, store);
  }

 private:
  std::shared_ptr<globalstate::GlobalUUIDMap> map_;
};

}  // namespace tandry
