// The reply records of the cluster probes and their decoders: pure functions from a reply's bytes
// to the part the sync uses, each failing with a message (never a crash) on any reply that does
// not fit, and the pure operations over the decoded records. Call from any thread.

#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "quarro-driver/bson/objectid.h"
#include "quarro-driver/bsoncore/document.h"

namespace tandry::util::topologyutil {

// A cluster's deployment kind; "unknown" only comes with an error.
class NodeType {
 public:
  NodeType() = default;
  explicit NodeType(std::string text) : text_(std::move(text)) {}
  const std::string& String() const { return text_; }
  friend bool operator==(const NodeType&, const NodeType&) = default;

  static const NodeType kReplSet, kSharded, kStandalone, kUnknown;

 private:
  std::string text_;
};

// A replica-set member's state as the server reports it.
struct ReplSetMemberState {
  int32_t value = 0;
  // "PrimaryState" ...; "ReplSetMemberState(4)" for unnamed values.
  std::string String() const;
};

struct ReplSetMember {
  std::string Name;          // "name"
  std::string IP;            // "ip"
  ReplSetMemberState State;  // "state"
  std::string StateStr;      // "stateStr"
  int32_t Health = 0;        // "health"
  base::Time OptimeDate;     // "optimeDate"
};

struct ReplSetStatus {
  std::vector<ReplSetMember> Members;      // "members"
  int32_t WritableVotingMembersCount = 0;  // "writableVotingMembersCount"

  // The primary's optime date minus the slowest secondary's, 0 when negative; the error "No
  // primary found in replica set" or "No secondary found in replica set".
  [[nodiscard]] base::Result<base::Duration> ReplicationLag() const;
  // Members in a state other than primary, secondary, arbiter and removed.
  int UnhealthyDataBearingMembers() const;
};

struct SystemInfo {
  int32_t MemSizeMB = 0, MemLimitMB = 0, NumCores = 0, NumCoresAvailableToProcess = 0,
          NumPhysicalCores = 0, NumCPUSockets = 0;
  std::string CPUArch;
  bool NumaEnabled = false;
  int32_t NumNumaNodes = 0;
};

struct OsInfo {
  std::string Name, Type, Version;
};

struct HostInfo {
  SystemInfo System;  // "system"
  OsInfo Os;          // "os"

  // numCoresAvailableToProcess when above 0, else numCores when above 0, else 1.
  int32_t EffectiveNumCores() const;
  // memLimitMB when above 0, else memSizeMB.
  int32_t EffectiveMemLimitMB() const;
};

struct ServerStatus {
  struct Opcounters {
    int64_t Update = 0, Insert = 0, Delete = 0;
  } Opcounters;
  struct ExtraInfo {
    int64_t UserTimeUs = 0, SystemTimeUs = 0;
  } ExtraInfo;
  struct Mem {
    int32_t Resident = 0;
  } Mem;
  struct GlobalLockCurrentQueue {
    int64_t Writers = 0;
  };
  struct GlobalLock {
    GlobalLockCurrentQueue CurrentQueue;
  } GlobalLock;
  struct ExecutionQueuePriority {
    int64_t TotalTimeQueuedMicros = 0;
  };
  struct ExecutionQueue {
    int64_t Out = 0, TotalTickets = 0, QueueLength = 0;
    ExecutionQueuePriority NormalPriority;
  };
  struct ExecutionQueues {
    ExecutionQueue Write;
  };
  struct Queues {
    ExecutionQueues Execution;
  } Queues;
  int64_t UptimeMillis = 0;
  // The paths of the health figures above (all but the operation counters) that the reply
  // lacked or held with another type; each of those stays 0.
  std::vector<std::string> Unreadable;

  // update + insert + delete, saturating at the limits of int64.
  int64_t NumWritesForCluster() const;
};

struct FilesystemDiskSpace {
  double UsedGiB = 0;   // "fsUsedSize"
  double TotalGiB = 0;  // "fsTotalSize"
  double FreeGiB() const { return TotalGiB - UsedGiB; }
};

// The connected user's authInfo, each value as its raw BSON value bytes with its type.
struct AuthnValue {
  uint8_t type = 0;
  std::vector<uint8_t> bytes;
};
using AuthnInfo = std::map<std::string, AuthnValue>;

// The size divided by 1,048,576 with two decimals and "MB" ("1024.00MB").
std::string FormatOplogSizeMB(uint64_t bytes);

// --- Decoders of reply bytes --------------------------------------------------------------
// Each returns the error the probe wraps with its own message.

// hello: "replset" when setName or hosts is present and not null, else "sharded" for msg
// "isdbgrid", else "standalone".
[[nodiscard]] base::Result<NodeType> DecodeNodeType(std::span<const uint8_t> reply);
[[nodiscard]] base::Result<ReplSetStatus> DecodeReplSetStatus(std::span<const uint8_t> reply);
[[nodiscard]] base::Result<HostInfo> DecodeHostInfo(std::span<const uint8_t> reply);
// The operation counters must be there; a health figure that is not stays 0 (Unreadable).
[[nodiscard]] base::Result<ServerStatus> DecodeServerStatus(std::span<const uint8_t> reply);
[[nodiscard]] base::Result<FilesystemDiskSpace> DecodeDiskSpace(std::span<const uint8_t> reply);
// storageStats.maxSize of a $collStats document.
[[nodiscard]] base::Result<uint64_t> DecodeOplogMaxSize(std::span<const uint8_t> doc);
// oplogTruncation.oplogMinRetentionHours of serverStatus: none when absent; hours beyond the
// duration's range saturate; NaN or infinite hours are an error.
[[nodiscard]] base::Result<std::optional<base::Duration>> DecodeOplogRetention(
    std::span<const uint8_t> reply);
// The authInfo value of connectionStatus as a map (the lookup's and the decoding's errors are
// told apart: the first is a KeyNotFound-style error of the lookup).
[[nodiscard]] base::Result<AuthnInfo> DecodeAuthnInfo(std::span<const uint8_t> reply);
// A double truncated toward zero, an int32 as is; any other type "Failed to parse
// maxIndexBuildMemoryUsageMegabytes value %v of type %T"; a missing key, NaN or an infinite
// double is an error too.
[[nodiscard]] base::Result<int64_t> DecodeMaxIndexBuildMemory(std::span<const uint8_t> reply);
// The object id at path in the reply: "failed to lookup <name>" when it is missing, or a
// BSON-type error naming the type when it is no object id.
[[nodiscard]] base::Result<quarro::bson::ObjectID> DecodeObjectIDAt(
    std::span<const uint8_t> reply, std::span<const std::string_view> path, std::string_view name);

}  // namespace tandry::util::topologyutil
