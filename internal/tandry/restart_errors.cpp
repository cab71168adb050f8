/*
 * Builds the texts an operator reads when a restart meets unexpected clusters or a phase wait runs
 * out, from the values each error stored at construction. Nothing is cached, so a message is
 * formatted anew on each call.
 */
#include "internal/tandry/restart_errors.h"

#include "base/format.h"

namespace tandry {

std::string ClusterIDMismatchError::Message() const {
  return base::Sprintf(
      "the saved %s cluster ID (%s) does not match the cluster ID of the current %s cluster (%s) "
      "at %s - please ensure that you provided the correct connection strings when starting "
      "Tandry",
      ClientType, SavedID.Hex(), ClientType, ActualID.Hex(), ClusterURI);
}

std::string SwappedClustersError::Message() const {
  return "the cluster0 and cluster1 connection strings appear to have been swapped relative to "
         "the previous run - to reverse the sync direction, use the /reverse API endpoint";
}

std::string ClusterChangedError::Message() const {
  return base::Sprintf(
      "the %s connection string connects to a different cluster than in the previous run - "
      "changing clusters after /start is not supported (saved: %s, current: %s)",
      ClusterLabel, SavedHosts, CurrentHosts);
}

std::string QuotedPhaseList(const std::vector<resumedata::phase::Phase>& phases) {
  std::string out = "[";
  for (size_t i = 0; i < phases.size(); ++i) {
    if (i > 0) out += " ";
    out += base::Sprintf("%#q", phases[i].String());
  }
  return out + "]";
}

std::string TimeoutWaitingForPhasesError::Message() const {
  // The names go in bare here, while QuotedPhaseList quotes them: phases a and b give [a b], and
  // an empty vector gives []. The list is finished first because it has to fill a single
  // placeholder of the format.
  std::string list = "[";
  for (size_t i = 0; i < phases_.size(); ++i) {
    if (i > 0) list += " ";
    list += phases_[i].String();
  }
  list += "]";
  return base::Sprintf(
      "timed out while waiting for tandry with id '%s' to reach phases %v after waiting %s ",
      tandryID, list, base::FormatDuration(duration));
}

}  // namespace tandry
