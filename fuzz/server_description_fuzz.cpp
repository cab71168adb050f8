// Fuzzes the hello reply parser: any bytes must give a description (a failure only as its
// LastError), and whatever comes out must print, compare equal to itself, fold into the discovery
// state machine and pass through the selectors without a fault.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "quarro-driver/driver/topology/fsm.h"
#include "quarro-driver/internal/driverutil/compare.h"
#include "quarro-driver/internal/driverutil/server_description.h"
#include "quarro-driver/internal/serverselector/readpref.h"
#include "quarro-driver/internal/serverselector/serverselector.h"
#include "quarro-driver/quarro/readpref/readpref.h"

namespace {

namespace description = quarro::description;
namespace driverutil = quarro::driverutil;
namespace serverselector = quarro::serverselector;
namespace readpref = quarro::readpref;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  const quarro::address::Address addr("a:27017");
  const description::Server s = driverutil::NewServerDescription(addr, bytes);

  Check(s.Addr == addr);
  // The parser decides a kind exactly when it completes, and never gives a load balancer.
  Check(s.WireVersion.has_value() == (s.Kind != description::ServerKind::Unknown));
  Check(s.Kind != description::ServerKind::LoadBalancer);
  if (!s.WireVersion) Check(s.LastError != nullptr);
  if (s.WireVersion)
    Check(s.Members.size() == s.Hosts.size() + s.Passives.size() + s.Arbiters.size());
  Check(driverutil::EqualServers(s, s));
  (void)s.String();
  (void)driverutil::NewTopologyVersion(bytes);

  // Into a replica set seeded with the reporting address, then through the read selectors.
  quarro::topology::fsm machine;
  machine.Topology.Servers = std::vector<description::Server>{description::NewDefaultServer(addr)};
  machine.Topology.Kind = description::TopologyKindReplicaSetNoPrimary;
  auto [topology, reported] = machine.apply(s);
  (void)topology.String();
  Check(topology.Servers.size() <= 1 + s.Members.size());

  auto nearest = readpref::New(readpref::NearestMode,
                               {readpref::WithMaxStaleness(std::chrono::seconds(90)),
                                readpref::WithTagSets({quarro::tag::Set{{"dc", "east"}}, {}})});
  Check(nearest.has_value());
  const serverselector::Composite reads(
      {std::make_shared<serverselector::ReadPref>(*nearest),
       std::make_shared<serverselector::Latency>(std::chrono::milliseconds(15))});
  auto picked = reads.SelectServer(topology, topology.Servers);
  if (picked) Check(picked->size() <= topology.Servers.size());
  (void)serverselector::Write().SelectServer(topology, topology.Servers);
  return 0;
}
