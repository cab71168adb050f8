// The error kinds of the restart road and the phase waits: a restarted instance pointed at other
// clusters than the sync's (swapped, changed or with another cluster identifier), and a wait for
// another instance's phase that ran out of time. Immutable values; share freely.

#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "internal/tandry/resumedata/phase/phase.h"
#include "quarro-driver/bson/objectid.h"

namespace tandry {

// A cluster identifier that differs from the one the global state saved.
class ClusterIDMismatchError final : public base::ErrorImpl {
 public:
  ClusterIDMismatchError(quarro::bson::ObjectID saved, quarro::bson::ObjectID actual,
                         std::string client_type, std::string cluster_uri)
      : SavedID(saved),
        ActualID(actual),
        ClientType(std::move(client_type)),
        ClusterURI(std::move(cluster_uri)) {}
  std::string Message() const override;
  std::string_view TypeName() const override { return "tandry.ClusterIDMismatchError"; }

  const quarro::bson::ObjectID SavedID;
  const quarro::bson::ObjectID ActualID;
  const std::string ClientType;  // "source" or "destination"
  const std::string ClusterURI;  // the host list
};

// --cluster0 and --cluster1 hold each other's saved hosts.
class SwappedClustersError final : public base::ErrorImpl {
 public:
  std::string Message() const override;
  std::string_view TypeName() const override { return "tandry.SwappedClustersError"; }
};

// One connection string reaches other hosts than in the previous run.
class ClusterChangedError final : public base::ErrorImpl {
 public:
  ClusterChangedError(std::string label, std::string saved, std::string current)
      : ClusterLabel(std::move(label)),
        SavedHosts(std::move(saved)),
        CurrentHosts(std::move(current)) {}
  std::string Message() const override;
  std::string_view TypeName() const override { return "tandry.ClusterChangedError"; }

  const std::string ClusterLabel;  // "cluster0" or "cluster1"
  const std::string SavedHosts;
  const std::string CurrentHosts;
};

// The instance waited for did not reach any of the phases within the limit.
class TimeoutWaitingForPhasesError final : public base::ErrorImpl {
 public:
  TimeoutWaitingForPhasesError(std::string id, std::vector<resumedata::phase::Phase> phases,
                               base::Duration waited)
      : tandryID(std::move(id)), phases_(std::move(phases)), duration(waited) {}
  // Ends with a blank, as the message always has.
  std::string Message() const override;
  std::string_view TypeName() const override { return "tandry.TimeoutWaitingForPhasesError"; }
  const std::vector<resumedata::phase::Phase>& Phases() const { return phases_; }

  const std::string tandryID;

 private:
  std::vector<resumedata::phase::Phase> phases_;

 public:
  const base::Duration duration;
};

// "[`a` `b`]": the phases as a bracketed list, each in back quotes.
std::string QuotedPhaseList(const std::vector<resumedata::phase::Phase>& phases);

}  // namespace tandry
