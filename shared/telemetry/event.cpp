/*
 * Registers the reflection record that ties every member of MigrationProperties to its JSON key; a
 * member without an entry would not be sent, and since none is omitempty, unset ones go out as
 * empty strings.
 */
#include "shared/telemetry/event.h"

#include "base/reflect/describe.h"

namespace shared::telemetry {

TANDRY_DEFINE_RECORD(MigrationProperties, "telemetry.MigrationProperties",
                     TANDRY_FIELD(TdID, "json:\"td_id\""),
                     TANDRY_FIELD(TdVersion, "json:\"td_version\""),
                     TANDRY_FIELD(SessionUUID, "json:\"session_uuid\""),
                     TANDRY_FIELD(SrcClusterID, "json:\"src_cluster_id\""),
                     TANDRY_FIELD(DstClusterID, "json:\"dst_cluster_id\""),
                     TANDRY_FIELD(VantorLiveMigrateID, "json:\"vantor_live_migrate_id\""),
                     TANDRY_FIELD(Orchestrator, "json:\"orchestrator\""))

}  // namespace shared::telemetry
