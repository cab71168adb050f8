// The per-cluster start-up lines written once both clusters are connected: authentication,
// default concerns, topology with replica-set members and oplog statistics or the shard map, and
// the destination's balancer. A failed probe is one warning; the report never fails.

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "eventlog/array.h"
#include "internal/tandry/invariant/invariant.h"
#include "internal/tandry/oplog_stats.h"
#include "internal/tandry/tandry.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/topologyutil/topologyutil.h"
#include "quarro-driver/bson/raw.h"
#include "quarro-go/quarroext/balancer.h"
#include "shared/labelederror/builder.h"

namespace tandry {
namespace {

using util::topologyutil::ClientPtr;
using util::topologyutil::NodeType;

constexpr std::string_view kNoImpact =
    " This will not impact sync functionality but likely indicates a problem reading from the "
    "source or destination.";

// A reply's fields by name, each kept as its Extended JSON text, written as one object.
class replyTable final : public eventlog::LogObjectMarshaler {
 public:
  std::vector<std::pair<std::string, std::string>> fields;
  void MarshalEventObject(eventlog::Event& e) const override {
    for (const auto& [key, json] : fields) e.RawJSON(key, json);
  }
};

std::pair<replyTable, LabeledError> decodeReplyTable(const std::vector<uint8_t>& reply,
                                                     const std::set<std::string_view>& drop) {
  replyTable table;
  quarro::bson::Raw raw{quarro::bson::SharedBytes(reply)};
  base::Result<std::vector<quarro::bson::RawElement>> elements = raw.Elements();
  if (!elements) return {table, shared::labelederror::NewFromError(elements.error())};
  for (const quarro::bson::RawElement& el : *elements) {
    std::string key = el.Key();
    if (drop.contains(key)) continue;
    table.fields.emplace_back(std::move(key), el.Value().String());
  }
  return {table, nullptr};
}

class membersLog final : public eventlog::LogArrayMarshaler {
 public:
  explicit membersLog(const std::vector<util::topologyutil::ReplSetMember>& members)
      : members_(members) {}
  void MarshalEventArray(eventlog::Array& a) const override {
    for (const auto& m : members_) {
      a.Dict(eventlog::Dict()
                 .Str("name", m.Name)
                 .Str("ip", m.IP)
                 .Str("stateStr", m.StateStr)
                 .Int("health", m.Health));
    }
  }

 private:
  const std::vector<util::topologyutil::ReplSetMember>& members_;
};

class authnInfoLog final : public eventlog::LogObjectMarshaler {
 public:
  explicit authnInfoLog(const util::topologyutil::AuthnInfo& info) : info_(info) {}
  void MarshalEventObject(eventlog::Event& e) const override {
    for (const auto& [key, value] : info_) {
      quarro::bson::RawValue v(static_cast<quarro::bson::Type>(value.type),
                               quarro::bson::SharedBytes(value.bytes));
      e.RawJSON(key, v.String());
    }
  }

 private:
  const util::topologyutil::AuthnInfo& info_;
};

eventlog::Event balancerDict(const quarrogo::quarroext::BalancerStatus& s) {
  eventlog::Event d = eventlog::Dict();
  d.Str("mode", s.Mode)
      .Bool("inBalancerRound", s.InBalancerRound)
      .Int("numBalancerRounds", s.NumBalancerRounds);
  return d;
}

// The shard map of a sharded cluster without "ok".
std::pair<replyTable, LabeledError> getShardMap(const tdcontext::C& ctx,
                                                const retry::Settings& settings,
                                                const ClientPtr& client) {
  auto [reply, err] = util::topologyutil::FetchShardMap(ctx, settings, client);
  if (err) return {replyTable{}, err};
  return decodeReplyTable(reply, {"ok"});
}

// The default read and write concerns without the reply's bookkeeping keys; a decoding failure
// is returned beside what was decoded.
std::pair<replyTable, LabeledError> getDefaultRWConcerns(const tdcontext::C& ctx,
                                                         const retry::Settings& settings,
                                                         const ClientPtr& client) {
  auto [reply, err] = util::topologyutil::FetchDefaultRWConcern(ctx, settings, client);
  if (err) return {replyTable{}, err};
  return decodeReplyTable(reply, {"$clusterTime", "ok", "operationTime", "localUpdateWallClockTime",
                                  "updateWallClockTime"});
}

}  // namespace

ClientInfoForTelemetry Tandry::reportClientInfoInLog(const tdcontext::C& ctx,
                                                     std::string_view src_version,
                                                     std::string_view dst_version) {
  ClientInfoForTelemetry facts;
  const std::pair<ClientPtr, std::string_view> sides[] = {{srcClient_, src_version},
                                                          {dstClient_, dst_version}};
  for (const auto& [client, version] : sides) {
    if (!client) continue;
    const std::string peer = client->ClientType().String();
    const bool is_source = peer == "source";
    const shared::logger::Logger& log = ctx.GetLogger();
    auto warn = [&](const LabeledError& err, std::string_view message) {
      log.Warn().Err(err).Str("peer", peer).Msg(std::string(message) + std::string(kNoImpact));
    };
    auto info = [&] {
      shared::logger::Event e = log.Info();
      e.Str("peer", peer).Str("quarroVersion", version);
      return e;
    };

    auto [authn, authn_err] = util::topologyutil::FetchAuthnInfo(ctx, retrySettings_, client);
    if (authn_err) {
      warn(authn_err,
           "Failed to retrieve the connection's authentication information for logging purposes.");
    } else {
      info().Object("authenticationInfo", authnInfoLog(authn)).Msg("");
    }

    auto [concerns, concerns_err] = getDefaultRWConcerns(ctx, retrySettings_, client);
    if (concerns_err) {
      warn(concerns_err, "Failed to retrieve default read/write concerns for logging purposes.");
    } else {
      info().Object("readAndWriteConcerns", concerns).Msg("");
    }

    auto [node_type, type_err] =
        util::topologyutil::FetchNodeTypeForCluster(ctx, retrySettings_, client);
    if (type_err) {
      warn(type_err, "Failed to retrieve topology type for logging purposes.");
      continue;
    }
    shared::logger::Event topology = info();
    topology.Str("topologyType", node_type.String());
    std::optional<uint64_t> oplog_size;
    if (node_type == NodeType::kReplSet) {
      auto [status, members_err] =
          util::topologyutil::FetchReplSetStatus(ctx, retrySettings_, client);
      if (members_err) {
        warn(members_err, "Failed to retrieve replset members for logging purposes.");
      } else {
        topology.Array("replSetMembers", membersLog(status.Members));
      }
      auto [oplog, oplog_err] = getOplogStats(ctx, client);
      if (oplog_err) {
        warn(oplog_err, "Failed to retrieve replset oplog stats.");
      } else {
        topology.Object("oplogStats", oplog);
        oplog_size = oplog.maxSize;
      }
    } else if (node_type == NodeType::kSharded) {
      auto [shard_map, map_err] = getShardMap(ctx, retrySettings_, client);
      if (map_err) {
        warn(map_err, "Failed to retrieve shard map to for logging purposes.");
      } else {
        topology.Object("shardMap", shard_map);
      }
      if (!is_source && shard_map.fields.size() > 1) {
        base::Result<quarrogo::quarroext::BalancerStatus> balancer =
            quarrogo::quarroext::GetBalancerStatus(ctx, *client->GetClient());
        if (!balancer) {
          warn(shared::labelederror::NewFromError(balancer.error()),
               "Failed to retrieve shard balancer state for logging purposes.");
        } else if (balancer->Mode == "off") {
          log.Info()
              .Dict("balancerStatus", balancerDict(*balancer))
              .Msg(
                  "Great! The destination's shard balancer is disabled. This will facilitate "
                  "optimal write performance on the destination cluster.");
        } else {
          log.Warn()
              .Dict("balancerStatus", balancerDict(*balancer))
              .Msg(
                  "The destination's shard balancer is enabled. This may degrade the "
                  "destination cluster's write performance. Please disable the balancer if the "
                  "migration seems to be slow.");
        }
      }
    } else {
      invariant::Assert(&ctx, false, "Unexpected topology: %s", node_type.String());
    }

    (is_source ? facts.srcNodeType : facts.dstNodeType) = node_type.String();
    if (oplog_size) (is_source ? facts.srcOplogSize : facts.dstOplogSize) = oplog_size;
    topology.Msg("Cluster topology");
  }
  clientInfo_ = facts;
  return facts;
}

}  // namespace tandry
