/*
 * Sends administrative commands to a cluster and turns the replies into typed records, with the
 * error travelling beside the value in a pair. A command runs inside a retryer, through RunOn or a
 * collection handle, and its bytes go to a decoder from decode.h. Where the decoder runs matters:
 * inside the retried function a bad reply reaches the retryer like a failed command, while after
 * it a bad reply ends the probe. FetchClusterID and the shard probes first ask for the deployment
 * kind with hello, and NodeTypeCache keeps that answer for one client. Callers must check the
 * error before using the value.
 */
#include <algorithm>

#include "base/format.h"
#include "internal/tandry/invariant/invariant.h"
#include "internal/tandry/util/topologyutil/topologyutil.h"
#include "quarro-driver/bson/document.h"
#include "quarro-go/quarroext/catalog_reads.h"

namespace tandry::util::topologyutil {

namespace lbl = shared::labelederror;
using quarro::bson::D;

// One shared object instead of a new error per failure, because callers recognise it by identity.
// Code that passes it on must return it as it is; wrapping it in another message would make that
// comparison fail.
const LabeledError ErrClusterNotSharded =
    lbl::Newf("cluster is not sharded").WithLabels(lbl::kInvalidSourceMetadata);

namespace {

// "%+v" of a command document: its elements with field names.
std::string CommandText(const D& cmd) {
  // Builds text for error messages. The dbStats command below, for example, becomes "[{Key:dbStats
  // Value:1} {Key:scale Value:1073741824}]", with one space between elements and none before the
  // first. An empty document gives "[]".
  std::string out = "[";
  for (size_t i = 0; i < cmd.size(); ++i) {
    if (i > 0) out += " ";
    const quarro::bson::Value& v = cmd[i].Value;
    std::string value;
    if (const int32_t* n = v.As<int32_t>()) {
      value = base::Sprintf("%d", *n);
    } else if (const bool* b = v.As<bool>()) {
      value = *b ? "true" : "false";
    } else if (const std::string* s = v.As<std::string>()) {
      value = *s;
    } else {
      // Values other than int32, bool and string, such as a nested document, are not spelled out.
      // A command that gains such an argument still runs, but its error text shows a question mark
      // there until a branch is added above.
      value = "?";
    }
    out += base::Sprintf("{Key:%s Value:%s}", cmd[i].Key, value);
  }
  return out + "]";
}

// One command without a collection UUID on db; the reply's bytes.
std::pair<std::vector<uint8_t>, LabeledError> RunOn(const C& ctx, const ClientPtr& client,
                                                    const std::string& db, const D& cmd) {
  // The error goes back without added context, so each caller chooses its own message around it.
  return client->UnsafeDatabase(db)->RunCommandWithoutCollectionUUID(ctx, cmd).Raw();
}

// A decoding failure: "message: cause", labelled where given.
LabeledError DecodeError(const base::Error& cause, std::string message,
                         const std::vector<lbl::Label>& labels = {}) {
  // The cause stays inside the new error, so the decoder's own text is kept behind the message.
  // With the default empty list no label is added here.
  return lbl::NewFromErrorWithMsg(cause, std::move(message), labels);
}

// The admin command runner: the reply of cmd on admin, or "command (%+v) failed" around the
// failure, decoded by decode in the same attempt.
template <class T, class Decode>
std::pair<T, LabeledError> runAdminCommandDecoded(const C& ctx, const retry::Settings& settings,
                                                  const ClientPtr& client, const D& cmd,
                                                  Decode&& decode) {
  // Must come before the description is built, since front() on an empty document is undefined
  // behaviour.
  invariant::Assert(&ctx, !cmd.empty(), "runAdminCommand needs a command");
  std::string description = base::Sprintf("Running command: %s.", cmd.front().Key);
  // The lambda may run several times for one call, so decode is called as a plain lvalue and is
  // not forwarded: moving from it in the first attempt would leave a later one with an emptied
  // callable. A decode passed in must therefore be repeatable and keep nothing from an earlier
  // attempt.
  return retry::New<T>(settings)
      .WithClientTypeLogField(client->ClientType())
      .RunForTransientErrorsOnlyWithValue(
          ctx, description, [&](const C& c, retry::State&) -> std::pair<T, LabeledError> {
            auto [raw, err] = RunOn(c, client, "admin", cmd);
            // The full command text goes into the error, while the retry description above carries
            // just the first key, for example "Running command: serverStatus.".
            if (err) return {T{}, lbl::Wrapf(err, "command (%s) failed", CommandText(cmd))};
            return decode(raw);
          });
}

// The raw-bytes form of the runner, for callers that decode after the retries or hand the reply
// on. Its decode step checks the structure of the document and leaves the content alone, so a
// well-formed reply without the expected keys still counts as a success here.
std::pair<std::vector<uint8_t>, LabeledError> runAdminCommand(const C& ctx,
                                                              const retry::Settings& settings,
                                                              const ClientPtr& client,
                                                              const D& cmd) {
  return runAdminCommandDecoded<std::vector<uint8_t>>(
      ctx, settings, client, cmd,
      [&](const std::vector<uint8_t>& raw) -> std::pair<std::vector<uint8_t>, LabeledError> {
        quarro::bsoncore::Document doc(raw);
        if (base::Error err = doc.Validate()) {
          return {{},
                  DecodeError(err, base::Sprintf("failed to decode command (%s) response",
                                                 CommandText(cmd)))};
        }
        // raw is a const reference to the attempt's own buffer, so this copies the bytes into the
        // result, which outlives the attempt.
        return {raw, nullptr};
      });
}

// The shards of a sharded cluster sorted by name; ErrClusterNotSharded for any other.
std::pair<std::vector<quarrogo::quarroext::ShardInfo>, LabeledError> runListShards(
    const C& ctx, const retry::Settings& settings, const ClientPtr& client) {
  // The kind is asked first so that a replica set or standalone gets the dedicated error and
  // listShards is not sent to it. This makes two round trips at least, under two separate
  // retryers, so the attempts of the first do not count against the second.
  auto [sharded, err] = IsShardedCluster(ctx, settings, client);
  if (err) {
    return {{}, lbl::NewFromErrorWithMsg(err, "failed to determine whether cluster is sharded")};
  }
  // Returned bare, unlike the failure above, to keep the identity that callers test for.
  if (!sharded) return {{}, ErrClusterNotSharded};
  using Shards = std::vector<quarrogo::quarroext::ShardInfo>;
  return retry::New<Shards>(settings).RunForTransientErrorsOnlyWithValue(
      ctx, "Running listShards", [&](const C& c, retry::State&) -> std::pair<Shards, LabeledError> {
        auto [shards, e] = quarrogo::quarroext::ListShards(c, *client->GetClient());
        // No message is added here; the callers below pass this error on unchanged as well.
        if (e) return {{}, lbl::NewFromError(e)};
        return {std::move(shards), nullptr};
      });
}

}  // namespace

// Decoding happens inside the attempt, so a reply that does not fit goes through the retryer too.
// A failed attempt yields a default record, whose zeros EffectiveNumCores would turn into 1 core,
// a believable figure; hence the error must be checked first.
std::pair<HostInfo, LabeledError> FetchHostInfo(const C& ctx, const retry::Settings& settings,
                                                const ClientPtr& client) {
  return retry::New<HostInfo>(settings)
      .WithClientTypeLogField(client->ClientType())
      .WithDatabaseLogField("admin")
      .RunForTransientErrorsOnlyWithValue(
          ctx, "Getting host info from admin database.",
          [&](const C& c, retry::State&) -> std::pair<HostInfo, LabeledError> {
            auto [raw, err] = RunOn(c, client, "admin", D{{"hostInfo", int32_t{1}}});
            if (err) return {{}, lbl::Wrap(err, "could not decode hostInfo response")};
            base::Result<HostInfo> info = DecodeHostInfo(raw);
            if (!info) return {{}, DecodeError(info.error(), "could not decode hostInfo response")};
            return {std::move(*info), nullptr};
          });
}

std::pair<ReplSetStatus, LabeledError> FetchReplSetStatus(const C& ctx,
                                                          const retry::Settings& settings,
                                                          const ClientPtr& client) {
  // The lambda captures nothing and builds a new record per attempt, which meets the runner's need
  // for a repeatable decode. The record may still hold no primary or no secondary; that surfaces
  // later, in ReplicationLag.
  return runAdminCommandDecoded<ReplSetStatus>(
      ctx, settings, client, D{{"replSetGetStatus", int32_t{1}}},
      [](const std::vector<uint8_t>& raw) -> std::pair<ReplSetStatus, LabeledError> {
        base::Result<ReplSetStatus> s = DecodeReplSetStatus(raw);
        if (!s) return {{}, DecodeError(s.error(), "failed to decode replSetGetStatus response")};
        return {std::move(*s), nullptr};
      });
}

// Success does not mean that the health figures were all read: a caller that must tell a measured
// 0 from an absent figure has to look in Unreadable.
std::pair<ServerStatus, LabeledError> FetchServerStatus(const C& ctx,
                                                        const retry::Settings& settings,
                                                        const ClientPtr& client) {
  return retry::New<ServerStatus>(settings)
      .WithClientTypeLogField(client->ClientType())
      .WithDatabaseLogField("admin")
      .RunForTransientErrorsOnlyWithValue(
          ctx, "Getting server status from admin database.",
          [&](const C& c, retry::State&) -> std::pair<ServerStatus, LabeledError> {
            auto [raw, err] = RunOn(c, client, "admin", D{{"serverStatus", int32_t{1}}});
            if (err) return {{}, lbl::Wrap(err, "could not decode the serverStatus response")};
            base::Result<ServerStatus> s = DecodeServerStatus(raw);
            if (!s) {
              return {{}, DecodeError(s.error(), "could not decode the serverStatus response")};
            }
            return {std::move(*s), nullptr};
          });
}

std::pair<FilesystemDiskSpace, LabeledError> FetchFilesystemDiskSpace(
    const C& ctx, const retry::Settings& settings, const ClientPtr& client) {
  // The scale is the number of bytes in a GiB, the same value as BytesPerGiB, so the server does
  // the division and the decoder can store the sizes straight into UsedGiB and TotalGiB. A size of
  // 53687091200 bytes arrives as 50. Changing the scale would silently change the unit of both
  // fields.
  const D cmd{{"dbStats", int32_t{1}}, {"scale", int32_t{1073741824}}};
  return retry::New<FilesystemDiskSpace>(settings)
      .WithClientTypeLogField(client->ClientType())
      .RunForTransientErrorsOnlyWithValue(
          ctx, "Fetching filesystem disk space",
          [&](const C& c, retry::State&) -> std::pair<FilesystemDiskSpace, LabeledError> {
            auto [raw, err] = RunOn(c, client, "admin", cmd);
            if (err) return {{}, lbl::Wrapf(err, "command (%s) failed", CommandText(cmd))};
            base::Result<FilesystemDiskSpace> s = DecodeDiskSpace(raw);
            if (!s) return {{}, DecodeError(s.error(), "failed to decode dbStats response")};
            return {*s, nullptr};
          });
}

std::pair<NodeType, LabeledError> FetchNodeTypeForCluster(const C& ctx,
                                                          const retry::Settings& settings,
                                                          const ClientPtr& client) {
  // The retried function returns just the bytes, and they are decoded after it. A hello reply that
  // does not fit therefore fails at once, as sending the command again is left to transient
  // failures of the command itself.
  auto [raw, err] =
      retry::New<std::vector<uint8_t>>(settings)
          .WithDatabaseLogField("admin")
          .RunForTransientErrorsOnlyWithValue(
              ctx, "Running hello command to get node type.", [&](const C& c, retry::State&) {
                return RunOn(c, client, "admin", D{{"hello", int32_t{1}}});
              });
  // The error is passed on without a message; IsShardedCluster does the same, and FetchClusterID
  // and runListShards put their own text around it.
  if (err) return {NodeType::kUnknown, err};
  base::Result<NodeType> kind = DecodeNodeType(raw);
  if (!kind)
    return {NodeType::kUnknown, DecodeError(kind.error(), "failed to decode hello response")};
  return {*kind, nullptr};
}

std::pair<bool, LabeledError> IsShardedCluster(const C& ctx, const retry::Settings& settings,
                                               const ClientPtr& client) {
  auto [kind, err] = FetchNodeTypeForCluster(ctx, settings, client);
  if (err) return {false, err};
  // NodeType compares by its text. A false result means "not sharded" just when the error is null,
  // because the failure path above returns false too.
  return {kind == NodeType::kSharded, nullptr};
}

std::pair<quarro::bson::ObjectID, LabeledError> FetchClusterID(const C& ctx,
                                                               const retry::Settings& settings,
                                                               const ClientPtr& client) {
  using quarro::bson::ObjectID;
  // The kind decides where the identifier lives: in the replica set's configuration, or in the
  // config database of a sharded cluster. It is fetched anew here and not taken from a
  // NodeTypeCache, which costs one extra hello per call.
  auto [kind, err] = FetchNodeTypeForCluster(ctx, settings, client);
  if (err) return {ObjectID(), lbl::NewFromErrorWithMsg(err, "failed to get nodeType")};
  // A value that is no object id is a decoding failure of the reply, not a transient one.
  auto id_at = [](const std::vector<uint8_t>& raw, std::span<const std::string_view> path,
                  std::string_view name) -> std::pair<ObjectID, LabeledError> {
    // name is used for the decoder's error text, while path does the lookup. Both callers below
    // run this after their retryer has finished, so a missing or mistyped identifier is not asked
    // for again.
    base::Result<ObjectID> id = DecodeObjectIDAt(raw, path, name);
    if (!id) {
      return {ObjectID(),
              lbl::NewFromErrorWithLabels(id.error(), {lbl::kFailedBSONOperationError})};
    }
    return {*id, nullptr};
  };
  if (kind == NodeType::kReplSet) {
    auto [raw, e] = retry::New<std::vector<uint8_t>>(settings)
                        .WithClientTypeLogField(client->ClientType())
                        .WithDatabaseLogField("admin")
                        .RunForTransientErrorsOnlyWithValue(
                            ctx, "Retrieving replicaSetId from admin database.",
                            [&](const C& c, retry::State&) {
                              return RunOn(c, client, "admin", D{{"replSetGetConfig", int32_t{1}}});
                            });
    if (e) {
      return {ObjectID(),
              lbl::NewFromErrorWithMsg(e, "failed to retrieve replicaSetId from admin database")};
    }
    // Keys from the outermost inwards: the identifier is read from settings inside config, not
    // from the top level of the reply.
    static constexpr std::string_view kPath[] = {"config", "settings", "replicaSetId"};
    return id_at(raw, kPath, "replicaSetId");
  }
  if (kind == NodeType::kSharded) {
    auto [raw, e] =
        retry::New<std::vector<uint8_t>>(settings)
            .WithClientTypeLogField(client->ClientType())
            .WithDatabaseLogField("config")
            .RunForTransientErrorsOnlyWithValue(
                ctx, "Retrieving clusterId from config database.", [&](const C& c, retry::State&) {
                  // The empty filter matches any document, so this takes one document of
                  // config.version without knowing its _id. The bytes are the document itself, not
                  // a command reply, which is why the path below has a single key.
                  return client->UnsafeDatabase("config")
                      ->UnsafeCollection("version")
                      ->FindOne(c, base::reflect::Value::OfConst(D{}))
                      .Raw();
                });
    if (e) {
      return {ObjectID(),
              lbl::NewFromErrorWithMsg(e, "failed to retrieve clusterId from config database")};
    }
    static constexpr std::string_view kPath[] = {"clusterId"};
    return id_at(raw, kPath, "clusterId");
  }
  // Reached for a standalone, the one remaining kind that DecodeNodeType gives without an error.
  return {ObjectID(), lbl::Newf("host is not a replica set or sharded cluster")
                          .WithLabels(lbl::kUnclassifiedError)};
}

std::pair<uint64_t, LabeledError> FetchOplogSize(const C& ctx, const retry::Settings& settings,
                                                 const ClientPtr& client) {
  // A scale of 1 keeps the sizes in bytes, which is the unit this probe returns. The limit holds
  // the result to one document, matching the single Next below. The pipeline is built once and
  // read by each attempt.
  const quarro::bson::A pipeline{D{{"$collStats", D{{"storageStats", D{{"scale", int32_t{1}}}}}}},
                                 D{{"$limit", int32_t{1}}}};
  return retry::New<uint64_t>(settings)
      .WithDatabaseLogField("local")
      .WithCollectionLogField("oplog.rs")
      .RunForTransientErrorsOnlyWithValue(
          ctx, "Running $collStats to get the oplog size",
          [&](const C& c, retry::State&) -> std::pair<uint64_t, LabeledError> {
            auto [cursor, err] = client->UnsafeDatabase("local")
                                     ->UnsafeCollection("oplog.rs")
                                     ->Aggregate(c, base::reflect::Value::OfConst(pipeline));
            // Returns before the cursor is touched; from the next line on, the outcome is gathered
            // in out so that the three branches all reach the Close.
            if (err) return {0, lbl::Wrap(err, "get oplog storageStats")};
            std::pair<uint64_t, LabeledError> out{0, nullptr};
            // False means either a failure or the end of the results, so Err has to be asked
            // before the cursor can be called empty. The maximum is copied out as a number before
            // the Close, so nothing in the result refers to the cursor's current document.
            if (cursor->Next(c)) {
              base::Result<uint64_t> max = DecodeOplogMaxSize(cursor->Current);
              if (!max) {
                out.second = DecodeError(max.error(), "decode oplog storageStats",
                                         {lbl::kFailedBSONOperationError});
              } else {
                out.first = *max;
              }
            } else if (base::Error e = cursor->Err()) {
              out.second = lbl::NewFromErrorWithMsg(e, "get oplog storageStats");
            } else {
              out.second =
                  lbl::Newf("empty $collStats cursor").WithLabels(lbl::kFailedBSONOperationError);
            }
            (void)cursor->Close(c);
            // The outcome of Close is dropped on purpose: the size or the earlier error has
            // already been settled and a failed close does not change it.
            return out;
          });
}

std::pair<std::optional<base::Duration>, LabeledError> FetchOplogRetentionTime(
    const C& ctx, const retry::Settings& settings, const ClientPtr& client) {
  // Sends a serverStatus of its own, since the ServerStatus record does not hold the retention
  // setting. Decoding follows the retries, so a value such as NaN hours fails without another
  // command.
  auto [raw, err] = runAdminCommand(ctx, settings, client, D{{"serverStatus", int32_t{1}}});
  if (err) return {std::nullopt, lbl::NewFromErrorWithMsg(err, "get oplog retention time")};
  base::Result<std::optional<base::Duration>> d = DecodeOplogRetention(raw);
  if (!d) {
    return {std::nullopt, DecodeError(d.error(), "decode serverStatus oplogTruncation",
                                      {lbl::kFailedBSONOperationError})};
  }
  // An empty optional beside a null error means no minimum retention, while the same empty
  // optional beside an error means the setting is unknown.
  return {*d, nullptr};
}

std::pair<AuthnInfo, LabeledError> FetchAuthnInfo(const C& ctx, const retry::Settings& settings,
                                                  const ClientPtr& client) {
  // The bool argument takes the second branch of CommandText, so a failure reads
  // "[{Key:connectionStatus Value:1} {Key:showPrivileges Value:true}]" inside its message.
  auto [raw, err] = runAdminCommand(ctx, settings, client,
                                    D{{"connectionStatus", int32_t{1}}, {"showPrivileges", true}});
  if (err) return {{}, err};
  base::Result<AuthnInfo> info = DecodeAuthnInfo(raw);
  // The decoder's error is passed on without a message, leaving its distinction between a failed
  // lookup and a failed decoding as it is.
  if (!info) return {{}, lbl::NewFromError(info.error())};
  return {std::move(*info), nullptr};
}

std::pair<int64_t, LabeledError> FetchMaxIndexBuildMemoryUsageMegabytes(
    const C& ctx, const retry::Settings& settings, const ClientPtr& client) {
  return retry::New<int64_t>(settings)
      .WithClientTypeLogField(client->ClientType())
      .WithDatabaseLogField("admin")
      .RunForTransientErrorsOnlyWithValue(
          ctx, "Getting maxIndexBuildMemoryUsageMegabytes from the admin database",
          [&](const C& c, retry::State&) -> std::pair<int64_t, LabeledError> {
            // getParameter takes the wanted parameter as a further key, and the reply carries the
            // value under that same name. The key here must therefore stay the one
            // DecodeMaxIndexBuildMemory looks for.
            auto [raw, err] = RunOn(
                c, client, "admin",
                D{{"getParameter", int32_t{1}}, {"maxIndexBuildMemoryUsageMegabytes", int32_t{1}}});
            if (err) return {0, err};
            base::Result<int64_t> mb = DecodeMaxIndexBuildMemory(raw);
            if (!mb) return {0, lbl::NewFromError(mb.error())};
            // A server value of 200.7 comes out as 200, since doubles are cut toward zero. A 0 is
            // a real setting just when the error is null; both failure paths above return 0 too.
            return {*mb, nullptr};
          });
}

std::pair<std::vector<uint8_t>, LabeledError> FetchShardMap(const C& ctx,
                                                            const retry::Settings& settings,
                                                            const ClientPtr& client) {
  // The bytes have passed the structural check in runAdminCommand, but the keys inside are not
  // examined here.
  return runAdminCommand(ctx, settings, client, D{{"getShardMap", int32_t{1}}});
}

std::pair<std::vector<uint8_t>, LabeledError> FetchDefaultRWConcern(const C& ctx,
                                                                    const retry::Settings& settings,
                                                                    const ClientPtr& client) {
  return runAdminCommand(ctx, settings, client, D{{"getDefaultRWConcern", int32_t{1}}});
}

std::pair<int, LabeledError> FetchNumberOfShards(const C& ctx, const retry::Settings& settings,
                                                 const ClientPtr& client) {
  auto [shards, err] = runListShards(ctx, settings, client);
  // A cluster that is not sharded gives 0 together with ErrClusterNotSharded, so the count has no
  // meaning until the error has been checked.
  return {static_cast<int>(shards.size()), err};
}

std::pair<std::map<std::string, int>, LabeledError> FetchSCShardNumDataBearingMembersMap(
    const C& ctx, const retry::Settings& settings, const ClientPtr& client) {
  auto [shards, err] = runListShards(ctx, settings, client);
  if (err) return {{}, err};
  std::map<std::string, int> out;
  for (size_t i = 0; i < shards.size(); ++i) {
    // Members are counted by the commas in the shard's host string: "rs0/a:27018,b:27018,c:27018"
    // has two, which gives 3. A string without a comma gives 1, and so does an empty one. The key
    // is built from the position in the list, not from the shard's name, so a new shard that sorts
    // first moves the others up by one.
    out[base::Sprintf("shard%d", i)] =
        1 + static_cast<int>(std::count(shards[i].Host.begin(), shards[i].Host.end(), ','));
  }
  return {std::move(out), nullptr};
}

std::pair<std::optional<std::map<std::string, int>>, LabeledError> FetchNumDataBearingMembersMap(
    const C& ctx, NodeType node_type, const ClientPtr& client, const retry::Settings& settings) {
  using Map = std::map<std::string, int>;
  // The kind is taken from the caller and not checked against the cluster. If kSharded is passed
  // for a replica set, the hello inside runListShards notices and ErrClusterNotSharded comes back.
  if (node_type == NodeType::kReplSet) {
    auto [status, err] = FetchReplSetStatus(ctx, settings, client);
    if (err) return {std::nullopt, err};
    return {Map{{"replset", status.WritableVotingMembersCount}}, nullptr};
  }
  if (node_type == NodeType::kSharded) {
    auto [map, err] = FetchSCShardNumDataBearingMembersMap(ctx, settings, client);
    if (err) return {std::nullopt, err};
    return {std::move(map), nullptr};
  }
  // A null error with no map: a standalone is a valid answer here, so callers must test the
  // optional as well as the error.
  if (node_type == NodeType::kStandalone) return {std::nullopt, nullptr};
  // Catches kUnknown as well as a default-constructed NodeType, whose text is empty.
  return {std::nullopt, lbl::Newf("received unexpected node type %v", node_type.String())};
}

std::pair<NodeType, LabeledError> NodeTypeCache::Get(const C& ctx,
                                                     const retry::Settings& settings) {
  base::MutexLock lock(mu_);
  if (!cache_) {
    auto [kind, err] = FetchNodeTypeForCluster(ctx, settings, client_);
    // Leaves before the store below, so kUnknown from a failed hello does not end up in the cache.
    if (err) return {NodeType::kUnknown, err};
    // From here on ctx and settings no longer matter to Get: later calls return this value without
    // a command, even if the deployment has changed kind since.
    cache_ = kind;
  }
  return {*cache_, nullptr};
}

std::shared_ptr<NodeTypeCache> NewSourceNodeTypeCache(ClientPtr client) {
  // Nothing is sent yet; the hello waits for the first Get. The cache shares ownership of the
  // client and so keeps it alive.
  return std::make_shared<NodeTypeCache>(std::move(client));
}

std::pair<NodeType, LabeledError> GetNodeType(const C& ctx, NodeTypeCache* cache,
                                              const retry::Settings& settings) {
  // Has to stand before the dereference below. The pointer is borrowed for the call, so the caller
  // keeps the cache alive until it returns.
  invariant::Assert(&ctx, cache != nullptr, "%s must be initialized",
                    "*topologyutil.NodeTypeCache");
  return cache->Get(ctx, settings);
}

}  // namespace tandry::util::topologyutil
