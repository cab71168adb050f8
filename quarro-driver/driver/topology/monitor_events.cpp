/*
 * Turns the driver's own server and topology descriptions into the event structs that monitoring
 * callbacks receive. The topology conversion calls the server conversion for each entry, so a
 * field added to the server form appears in both. Neither function changes its argument or keeps
 * state between calls.
 */
#include "quarro-driver/driver/topology/monitor_events.h"

namespace quarro::topology {

event::ServerDescription newEventServerDescription(const description::Server& srv) {
  event::ServerDescription out;
  out.Addr = srv.Addr;
  out.Arbiters = *srv.Arbiters;
  out.Compression = *srv.Compression;
  out.CanonicalAddr = srv.CanonicalAddr;
  out.ElectionID = srv.ElectionID;
  out.IsCryptd = srv.IsCryptd;
  out.HelloOK = srv.HelloOK;
  out.Hosts = *srv.Hosts;
  out.Kind = std::string(description::String(srv.Kind));
  out.LastWriteTime = srv.LastWriteTime;
  out.MaxBatchCount = srv.MaxBatchCount;
  out.MaxDocumentSize = srv.MaxDocumentSize;
  out.MaxMessageSize = srv.MaxMessageSize;
  // Both bounds come from one optional range, so they are set together: a range of 6 to 21 gives
  // Max 21 and Min 6.
  if (srv.WireVersion) {
    out.MaxWireVersion = srv.WireVersion->Max;
    out.MinWireVersion = srv.WireVersion->Min;
  }
  out.Members = *srv.Members;
  out.Passives = *srv.Passives;
  out.Passive = srv.Passive;
  out.Primary = srv.Primary;
  out.ReadOnly = srv.ReadOnly;
  out.ServiceID = srv.ServiceID;
  out.SessionTimeoutMinutes = srv.SessionTimeoutMinutes;
  out.SetName = srv.SetName;
  out.SetVersion = srv.SetVersion;
  out.Tags = *srv.Tags;
  if (srv.TopologyVersion) {
    out.TopologyVersionProcessID = srv.TopologyVersion->ProcessID;
    out.TopologyVersionCounter = srv.TopologyVersion->Counter;
  }
  // AverageRTT and LastError are not read above, so a server's last error does not reach callbacks
  // through this form.
  return out;
}

event::TopologyDescription newEventServerTopology(const description::Topology& topo) {
  event::TopologyDescription out;
  out.Servers.reserve(topo.Servers->size());
  for (const description::Server& srv : *topo.Servers) {
    out.Servers.push_back(newEventServerDescription(srv));
  }
  out.SetName = topo.SetName;
  out.Kind = std::string(description::String(topo.Kind));
  out.SessionTimeoutMinutes = topo.SessionTimeoutMinutes;
  out.CompatibilityErr = topo.CompatibilityErr;
  return out;
}

}  // namespace quarro::topology
