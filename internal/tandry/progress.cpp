// GetProgress: the progress document of this instance. Before initialization ends it says
// "INITIALIZING"; an instance that has started no sync says "IDLE". The keys of a running sync
// are filled as their sources land.

#include <optional>
#include <shared_mutex>
#include <string>

#include "base/json_string.h"
#include "internal/tandry/globalstate/global_state.h"
#include "internal/tandry/redact_conn_string.h"
#include "internal/tandry/resumedata/resume_data.h"
#include "internal/tandry/syncedmetadata/synced_metadata.h"
#include "internal/tandry/tandry.h"

namespace tandry {
namespace {

struct progressDoc {
  std::string state;
  std::optional<std::string> info;
  std::optional<std::pair<std::string, std::string>> directionMapping;
  std::string tandryID;
  std::optional<std::string> coordinatorID;

  // The keys in document order; absent optional values are null, omitted keys left out.
  std::string JSON() const {
    std::string out = "{\"state\":";
    base::AppendJSONString(out, state);
    out += ",\"canCommit\":false,\"canWrite\":false,\"info\":";
    if (info) {
      base::AppendJSONString(out, *info);
    } else {
      out += "null";
    }
    out += ",\"lag\":null,\"lagTimeSeconds\":null,\"collectionCopy\":null,\"directionMapping\":";
    if (directionMapping) {
      out += "{\"Source\":";
      base::AppendJSONString(out, directionMapping->first);
      out += ",\"Destination\":";
      base::AppendJSONString(out, directionMapping->second);
      out += "}";
    } else {
      out += "null";
    }
    out += ",\"tandryID\":";
    base::AppendJSONString(out, tandryID);
    if (coordinatorID) {
      out += ",\"coordinatorID\":";
      base::AppendJSONString(out, *coordinatorID);
    }
    out += ",\"source\":null,\"destination\":null}";
    return out;
  }
};

}  // namespace

std::expected<webserver::api::Progress, LabeledError> Tandry::GetProgress(const tdcontext::C& ctx) {
  ctx.GetLogger().Info().Msg("getprogress handler called");
  progressDoc doc;
  doc.tandryID = instanceID();
  if (!isInitialized_.load()) {
    doc.state = "INITIALIZING";
    return webserver::api::Progress{doc.JSON()};
  }

  std::shared_lock lock(metadataLockForProgress_);
  doc.coordinatorID = "";
  doc.state = "IDLE";
  syncedMetaData_->CallWithReadData(
      [&](const resumedata::ResumeData* rd, const globalstate::GlobalState* gs) {
        if (gs != nullptr) doc.coordinatorID = gs->Coordinator;
        if (rd == nullptr) return;
        doc.state = rd->CurrentState;
        if (doc.state == "IDLE") return;
        doc.info = std::string(rd->SyncPhase.String());
        const bool reversed = rd->DirectionMapping.Source == "cluster1";
        std::string c0 = "cluster0: " + RedactConnString(Options.Cluster0);
        std::string c1 = "cluster1: " + RedactConnString(Options.Cluster1);
        doc.directionMapping = reversed ? std::pair{c1, c0} : std::pair{c0, c1};
      });
  if (!dstClient_) {
    doc.state = "IDLE";
    doc.info.reset();
  }
  return webserver::api::Progress{doc.JSON()};
}

}  // namespace tandry
