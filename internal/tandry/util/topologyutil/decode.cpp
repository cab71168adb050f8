/*
 * Turns the raw BSON replies of server commands into plain structs and values, and derives figures
 * from them. Each decoder passes its bytes through Checked and then reads fields by key, handing
 * the field helpers the dotted path of what it reads. Most decoders give up at the first error,
 * usually through TRY, and return no partial result; DecodeServerStatus does so only for the write
 * counters and lists its other failures in the result. The struct methods, such as ReplicationLag,
 * work on decoded fields alone. Nothing is kept between calls.
 */
#include "internal/tandry/util/topologyutil/decode.h"

#include <cmath>
#include <limits>

#include "base/format.h"
#include "quarro-driver/bsoncore/type.h"
#include "quarro-go/quarroext/reply_fields.h"

namespace tandry::util::topologyutil {

namespace bc = quarro::bsoncore;
namespace rf = quarrogo::quarroext::replyfields;

const NodeType NodeType::kReplSet{"replset"};
const NodeType NodeType::kSharded{"sharded"};
const NodeType NodeType::kStandalone{"standalone"};
const NodeType NodeType::kUnknown{"unknown"};

namespace {

// The reply as a document whose elements can be read.
base::Result<bc::Document> Checked(std::span<const uint8_t> bytes) {
  bc::Document doc(bytes);
  // Validation comes before any lookup, so malformed bytes end a decoder here and not halfway
  // through its fields.
  if (base::Error err = doc.Validate()) return base::Unexpected(err);
  return doc;
}

// Returns from the enclosing function when expr yields an error, so it fits only where a
// base::Result is returned. The do-while makes it one statement, which keeps it correct under an
// unbraced if, and expr is evaluated once.
#define TRY(expr)                                             \
  do {                                                        \
    if (base::Error e_ = (expr)) return base::Unexpected(e_); \
  } while (0)

// The Go-style type name of a value, as the parse errors print it.
std::string GoTypeName(const bc::Value& v) {
  // The cases are BSON type bytes compared as unsigned, which is why min key is 0xFF and not -1.
  switch (static_cast<uint8_t>(v.type)) {
    case 0x01:
      return "float64";
    case 0x02:
      return "string";
    case 0x03:
      return "bson.D";
    case 0x04:
      return "bson.A";
    case 0x05:
      return "bson.Binary";
    case 0x06:
      return "bson.Undefined";
    case 0x07:
      return "bson.ObjectID";
    case 0x08:
      return "bool";
    case 0x09:
      return "bson.DateTime";
    case 0x0A:
      return "<nil>";
    case 0x0B:
      return "bson.Regex";
    case 0x0C:
      return "bson.DBPointer";
    case 0x0D:
      return "bson.JavaScript";
    case 0x0E:
      return "bson.Symbol";
    case 0x0F:
      return "bson.CodeWithScope";
    case 0x10:
      return "int32";
    case 0x11:
      return "bson.Timestamp";
    case 0x12:
      return "int64";
    case 0x13:
      return "bson.Decimal128";
    case 0x7F:
      return "bson.MaxKey";
    case 0xFF:
      return "bson.MinKey";
  }
  return "unknown";
}

// A value in its default printed form.
std::string ValueText(const bc::Value& v) {
  // Each accessor gives a value only for its own BSON type, so at most one of these tests succeeds
  // and the rest fall through.
  if (auto i = v.Int32OK()) return base::Sprintf("%d", *i);
  if (auto l = v.Int64OK()) return base::Sprintf("%d", *l);
  if (auto d = v.DoubleOK()) return base::Sprintf("%v", *d);
  if (auto s = v.StringValueOK()) return *s;
  if (auto b = v.BooleanOK()) return *b ? "true" : "false";
  // Null prints the same text as its type name in GoTypeName.
  if (v.type == bc::TypeNull) return "<nil>";
  return v.String();
}

}  // namespace

std::string ReplSetMemberState::String() const {
  switch (value) {
    case 0:
      return "StartupState";
    case 1:
      return "PrimaryState";
    case 2:
      return "SecondaryState";
    case 3:
      return "RecoveringState";
    case 5:
      return "Startup2State";
    case 6:
      return "UnknownState";
    case 7:
      return "ArbiterState";
    case 8:
      return "DownState";
    case 9:
      return "RollbackState";
    case 10:
      return "RemovedState";
  }
  // Numbers without a name end up here: 4, which the switch skips, prints as
  // ReplSetMemberState(4).
  return base::Sprintf("ReplSetMemberState(%d)", value);
}

// Measures how far the slowest secondary is behind the primary, by optime. With the primary at
// 100s and secondaries at 97s and 90s the lag is 10s. Members in other states are ignored, so a
// recovering member does not raise the figure.
base::Result<base::Duration> ReplSetStatus::ReplicationLag() const {
  std::optional<base::Time> primary, slowest;
  for (const ReplSetMember& m : Members) {
    if (m.State.value == 1) {
      primary = m.OptimeDate;
    } else if (m.State.value == 2) {
      // The oldest optime among the secondaries is kept, which makes the result the worst lag and
      // not an average.
      if (!slowest || m.OptimeDate < *slowest) slowest = m.OptimeDate;
    }
  }
  // The primary is checked first, so an empty member list reports the missing primary.
  if (!primary) return base::Unexpected(base::New("No primary found in replica set"));
  if (!slowest) return base::Unexpected(base::New("No secondary found in replica set"));
  base::Duration lag = primary->Sub(*slowest);
  // A secondary whose recorded optime is later than the primary's would give a negative lag; it
  // counts as 0.
  return lag < base::Duration(0) ? base::Duration(0) : lag;
}

int ReplSetStatus::UnhealthyDataBearingMembers() const {
  int n = 0;
  for (const ReplSetMember& m : Members) {
    int32_t s = m.State.value;
    // Primary, secondary, arbiter (7) and removed (10) are not counted. Everything else is,
    // including numbers String has no name for. States 1, 2, 3, 7 and 8 give 2, for the recovering
    // and the down member. The Health field plays no part.
    if (s != 1 && s != 2 && s != 7 && s != 10) ++n;
  }
  return n;
}

// Prefers the cores the process may use over those of the machine. A zero or negative count is
// passed over, and the final 1 keeps the result positive, so it can be used as a divisor.
int32_t HostInfo::EffectiveNumCores() const {
  if (System.NumCoresAvailableToProcess > 0) return System.NumCoresAvailableToProcess;
  if (System.NumCores > 0) return System.NumCores;
  return 1;
}

// A limit of zero or less counts as unset and gives way to the machine's memory size, which is
// returned unchecked and may itself be 0.
int32_t HostInfo::EffectiveMemLimitMB() const {
  return System.MemLimitMB > 0 ? System.MemLimitMB : System.MemSizeMB;
}

int64_t ServerStatus::NumWritesForCluster() const {
  // Counters come from the server; a sum past the range saturates instead of wrapping.
  int64_t sum = 0;
  for (int64_t n : {Opcounters.Update, Opcounters.Insert, Opcounters.Delete}) {
    // The builtin stores the wrapped sum even when it overflows, so the branch must overwrite it.
    // Two addends can only overflow when their signs agree, so the sign of n tells which end of
    // the range was passed.
    if (__builtin_add_overflow(sum, n, &sum)) {
      sum = n > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
  }
  return sum;
}

std::string FormatOplogSizeMB(uint64_t bytes) {
  // A megabyte here is 1024 * 1024 bytes: 1572864 bytes print as 1.50MB.
  return base::Sprintf("%.2fMB", static_cast<double>(bytes) / 1048576.0);
}

// Tests for a replica set first, so msg is looked at only when neither setName nor hosts holds a
// value. kUnknown is never returned from here; a reply that cannot be read is an error instead.
base::Result<NodeType> DecodeNodeType(std::span<const uint8_t> reply) {
  base::Result<bc::Document> doc = Checked(reply);
  if (!doc) return base::Unexpected(doc.error());
  for (std::string_view key : {"setName", "hosts"}) {
    base::Result<std::optional<bc::Value>> v = rf::Find(*doc, key);
    if (!v) return base::Unexpected(v.error());
    // A key that is present but null or undefined counts as absent, and the search goes on to the
    // next key.
    if (v->has_value() && (*v)->type != bc::TypeNull && (*v)->type != bc::TypeUndefined) {
      return NodeType::kReplSet;
    }
  }
  std::string msg;
  TRY(rf::String(*doc, "msg", "msg", &msg));
  // A mongos router identifies itself with the msg isdbgrid; any other text means a standalone
  // server.
  return msg == "isdbgrid" ? NodeType::kSharded : NodeType::kStandalone;
}

base::Result<ReplSetStatus> DecodeReplSetStatus(std::span<const uint8_t> reply) {
  base::Result<bc::Document> doc = Checked(reply);
  if (!doc) return base::Unexpected(doc.error());
  ReplSetStatus out;
  std::vector<bc::Value> members;
  TRY(rf::Values(*doc, "members", "members", &members));
  for (size_t i = 0; i < members.size(); ++i) {
    // The index becomes part of the path, so the third member is read under members.2.
    std::string path = base::Sprintf("members.%d", i);
    bc::Document m;
    // One member that cannot be read fails the whole status, so ReplicationLag never works on a
    // list with entries silently dropped.
    TRY(rf::ToDocument(members[i], path, &m));
    ReplSetMember r;
    TRY(rf::String(m, "name", rf::Join(path, "name"), &r.Name));
    TRY(rf::String(m, "ip", rf::Join(path, "ip"), &r.IP));
    // The number is stored as it came, without a check against the known states; String and
    // UnhealthyDataBearingMembers both cope with unknown ones.
    TRY(rf::Int32(m, "state", rf::Join(path, "state"), &r.State.value));
    TRY(rf::String(m, "stateStr", rf::Join(path, "stateStr"), &r.StateStr));
    TRY(rf::Int32(m, "health", rf::Join(path, "health"), &r.Health));
    TRY(rf::Time(m, "optimeDate", rf::Join(path, "optimeDate"), &r.OptimeDate));
    out.Members.push_back(std::move(r));
  }
  TRY(rf::Int32(*doc, "writableVotingMembersCount", "writableVotingMembersCount",
                &out.WritableVotingMembersCount));
  return out;
}

base::Result<HostInfo> DecodeHostInfo(std::span<const uint8_t> reply) {
  base::Result<bc::Document> doc = Checked(reply);
  if (!doc) return base::Unexpected(doc.error());
  HostInfo out;
  bc::Document sys, os;
  // Every read in this decoder is strict: the first error discards all that was decoded before it.
  TRY(rf::SubDocument(*doc, "system", "system", &sys));
  SystemInfo& s = out.System;
  TRY(rf::Int32(sys, "memSizeMB", "system.memSizeMB", &s.MemSizeMB));
  TRY(rf::Int32(sys, "memLimitMB", "system.memLimitMB", &s.MemLimitMB));
  TRY(rf::Int32(sys, "numCores", "system.numCores", &s.NumCores));
  TRY(rf::Int32(sys, "numCoresAvailableToProcess", "system.numCoresAvailableToProcess",
                &s.NumCoresAvailableToProcess));
  TRY(rf::Int32(sys, "numPhysicalCores", "system.numPhysicalCores", &s.NumPhysicalCores));
  TRY(rf::Int32(sys, "numCpuSockets", "system.numCpuSockets", &s.NumCPUSockets));
  TRY(rf::String(sys, "cpuArch", "system.cpuArch", &s.CPUArch));
  TRY(rf::Bool(sys, "numaEnabled", "system.numaEnabled", &s.NumaEnabled));
  TRY(rf::Int32(sys, "numNumaNodes", "system.numNumaNodes", &s.NumNumaNodes));
  TRY(rf::SubDocument(*doc, "os", "os", &os));
  TRY(rf::String(os, "name", "os.name", &out.Os.Name));
  TRY(rf::String(os, "type", "os.type", &out.Os.Type));
  TRY(rf::String(os, "version", "os.version", &out.Os.Version));
  return out;
}

base::Result<ServerStatus> DecodeServerStatus(std::span<const uint8_t> reply) {
  base::Result<bc::Document> doc = Checked(reply);
  if (!doc) return base::Unexpected(doc.error());
  ServerStatus out;
  bc::Document op;
  // NumWritesForCluster sums these three counters, so an error in any of them fails the call and
  // is not merely noted as the health figures below are.
  TRY(rf::SubDocument(*doc, "opcounters", "opcounters", &op));
  TRY(rf::Int64(op, "update", "opcounters.update", &out.Opcounters.Update));
  TRY(rf::Int64(op, "insert", "opcounters.insert", &out.Opcounters.Insert));
  TRY(rf::Int64(op, "delete", "opcounters.delete", &out.Opcounters.Delete));

  // The health figures: servers of some versions and platforms leave sections out, so each one
  // that cannot be read stays 0 and is named in Unreadable.
  auto note = [&](base::Error err, std::string_view path) {
    // Returns true when the read succeeded, which lets the calls below guard nested reads. The
    // read itself has already run as the argument, so its target is filled in by then.
    if (err) out.Unreadable.emplace_back(path);
    return !err;
  };
  bc::Document extra, mem, global, queue, queues, execution, write, normal;
  if (note(rf::SubDocument(*doc, "extra_info", "extra_info", &extra), "extra_info")) {
    note(rf::Int64(extra, "user_time_us", "extra_info.user_time_us", &out.ExtraInfo.UserTimeUs),
         "extra_info.user_time_us");
    note(rf::Int64(extra, "system_time_us", "extra_info.system_time_us",
                   &out.ExtraInfo.SystemTimeUs),
         "extra_info.system_time_us");
  }
  if (note(rf::SubDocument(*doc, "mem", "mem", &mem), "mem")) {
    note(rf::Int32(mem, "resident", "mem.resident", &out.Mem.Resident), "mem.resident");
  }
  // The && stops at the first section that cannot be read, and only that section is named: if
  // globalLock fails, Unreadable gets globalLock but neither currentQueue nor writers. The
  // sections after it are still tried.
  if (note(rf::SubDocument(*doc, "globalLock", "globalLock", &global), "globalLock") &&
      note(rf::SubDocument(global, "currentQueue", "globalLock.currentQueue", &queue),
           "globalLock.currentQueue")) {
    note(rf::Int64(queue, "writers", "globalLock.currentQueue.writers",
                   &out.GlobalLock.CurrentQueue.Writers),
         "globalLock.currentQueue.writers");
  }
  ServerStatus::ExecutionQueue& w = out.Queues.Execution.Write;
  if (note(rf::SubDocument(*doc, "queues", "queues", &queues), "queues") &&
      note(rf::SubDocument(queues, "execution", "queues.execution", &execution),
           "queues.execution") &&
      note(rf::SubDocument(execution, "write", "queues.execution.write", &write),
           "queues.execution.write")) {
    note(rf::Int64(write, "out", "queues.execution.write.out", &w.Out),
         "queues.execution.write.out");
    note(rf::Int64(write, "totalTickets", "queues.execution.write.totalTickets", &w.TotalTickets),
         "queues.execution.write.totalTickets");
    note(rf::Int64(write, "queueLength", "queues.execution.write.queueLength", &w.QueueLength),
         "queues.execution.write.queueLength");
    // Nested inside the write section on its own, so a missing normalPriority leaves the three
    // figures above intact.
    if (note(rf::SubDocument(write, "normalPriority", "queues.execution.write.normalPriority",
                             &normal),
             "queues.execution.write.normalPriority")) {
      note(rf::Int64(normal, "totalTimeQueuedMicros",
                     "queues.execution.write.normalPriority.totalTimeQueuedMicros",
                     &w.NormalPriority.TotalTimeQueuedMicros),
           "queues.execution.write.normalPriority.totalTimeQueuedMicros");
    }
  }
  note(rf::Int64(*doc, "uptimeMillis", "uptimeMillis", &out.UptimeMillis), "uptimeMillis");
  return out;
}

base::Result<FilesystemDiskSpace> DecodeDiskSpace(std::span<const uint8_t> reply) {
  base::Result<bc::Document> doc = Checked(reply);
  if (!doc) return base::Unexpected(doc.error());
  FilesystemDiskSpace out;
  // Both sizes are copied without conversion, so they are in GiB only if the reply was already
  // scaled to it.
  TRY(rf::Double(*doc, "fsUsedSize", "fsUsedSize", &out.UsedGiB));
  TRY(rf::Double(*doc, "fsTotalSize", "fsTotalSize", &out.TotalGiB));
  return out;
}

base::Result<uint64_t> DecodeOplogMaxSize(std::span<const uint8_t> doc_bytes) {
  base::Result<bc::Document> doc = Checked(doc_bytes);
  if (!doc) return base::Unexpected(doc.error());
  bc::Document stats;
  TRY(rf::SubDocument(*doc, "storageStats", "storageStats", &stats));
  uint64_t max = 0;
  TRY(rf::Uint64(stats, "maxSize", "storageStats.maxSize", &max));
  return max;
}

// Has three outcomes: an error, an empty optional when no minimum is set, and a duration. Zero
// hours is a duration of zero, not an empty optional.
base::Result<std::optional<base::Duration>> DecodeOplogRetention(std::span<const uint8_t> reply) {
  base::Result<bc::Document> doc = Checked(reply);
  if (!doc) return base::Unexpected(doc.error());
  bc::Document trunc;
  TRY(rf::SubDocument(*doc, "oplogTruncation", "oplogTruncation", &trunc));
  base::Result<std::optional<bc::Value>> v = rf::Find(trunc, "oplogMinRetentionHours");
  if (!v) return base::Unexpected(v.error());
  if (!v->has_value() || (*v)->type == bc::TypeNull) return std::optional<base::Duration>();
  double hours = 0;
  TRY(rf::ToDouble(**v, "oplogTruncation.oplogMinRetentionHours", &hours));
  // NaN has to be refused here: it compares false with both bounds below and would reach the
  // integer cast, which is undefined for it.
  if (!std::isfinite(hours)) {
    return base::Unexpected(base::New(base::Sprintf(
        "error decoding key oplogTruncation.oplogMinRetentionHours: %v hours is no duration",
        hours)));
  }
  // Hours beyond the range of a duration saturate instead of overflowing the conversion.
  long double ns = static_cast<long double>(hours) * 3600000000000.0L;
  using Rep = base::Duration::rep;
  // The test is >= because the largest count may round up to 2^63 where long double is no wider
  // than double, and casting that value would overflow.
  if (ns >= static_cast<long double>(std::numeric_limits<Rep>::max())) {
    return std::optional<base::Duration>(base::Duration::max());
  }
  if (ns <= static_cast<long double>(std::numeric_limits<Rep>::min())) {
    return std::optional<base::Duration>(base::Duration::min());
  }
  // The count is in nanoseconds, so 1.5 hours become 5400000000000; a fraction of a nanosecond is
  // cut off.
  return std::optional<base::Duration>(base::Duration(static_cast<Rep>(ns)));
}

base::Result<AuthnInfo> DecodeAuthnInfo(std::span<const uint8_t> reply) {
  base::Result<bc::Document> doc = Checked(reply);
  if (!doc) return base::Unexpected(doc.error());
  base::Result<bc::Value> v = doc->LookupErr("authInfo");
  // A reply without authInfo is an error, while one with an empty authInfo document gives an empty
  // result further down.
  if (!v) {
    return base::Unexpected(base::Wrap(
        v.error(),
        base::Sprintf("failed to find %#q in %#q response", "authInfo", "connectionStatus")));
  }
  auto unmarshal = [](base::Error cause) {
    return base::Unexpected(
        base::Wrap(cause, base::Sprintf("failed to unmarshal %#q", "authInfo")));
  };
  bc::Document info;
  if (base::Error err = rf::ToDocument(*v, "authInfo", &info)) return unmarshal(err);
  AuthnInfo out;
  if (info.empty()) return out;
  base::Result<std::vector<bc::Element>> elems = info.Elements();
  if (!elems) return unmarshal(elems.error());
  for (const bc::Element& e : *elems) {
    bc::Value ev = e.Value();
    // The bytes are copied into a vector of their own, so the result does not depend on the reply
    // buffer. The type byte is kept beside them because the raw bytes alone do not say how to read
    // them. A repeated key keeps its last value.
    out[e.Key()] =
        AuthnValue{bc::Byte(ev.type), std::vector<uint8_t>(ev.data.begin(), ev.data.end())};
  }
  return out;
}

base::Result<int64_t> DecodeMaxIndexBuildMemory(std::span<const uint8_t> reply) {
  constexpr std::string_view kKey = "maxIndexBuildMemoryUsageMegabytes";
  base::Result<bc::Document> doc = Checked(reply);
  if (!doc) return base::Unexpected(doc.error());
  base::Result<bc::Value> v = doc->LookupErr(kKey);
  if (!v) {
    return base::Unexpected(base::Wrap(v.error(), "failed to lookup " + std::string(kKey)));
  }
  // 2^63 is excluded because it is one past the largest int64, while -2^63 is allowed because it
  // is exactly the smallest.
  if (auto d = v->DoubleOK()) {
    // Truncation of NaN, infinities or values beyond int64 is undefined: refuse them.
    if (!std::isfinite(*d) || *d >= 9223372036854775808.0 || *d < -9223372036854775808.0) {
      return base::Unexpected(base::New(
          base::Sprintf("Failed to parse %s value %v of type %s: not a finite number of megabytes",
                        kKey, *d, "float64")));
    }
    // The fraction is dropped toward zero: 200.9 gives 200.
    return static_cast<int64_t>(std::trunc(*d));
  }
  // Doubles and int32 values are the only types accepted. Anything else gets the error below,
  // which shows both value and type: the string abc is reported as value abc of type string.
  if (auto i = v->Int32OK()) return static_cast<int64_t>(*i);
  return base::Unexpected(base::New(base::Sprintf("Failed to parse %s value %s of type %s", kKey,
                                                  ValueText(*v), GoTypeName(*v))));
}

// Follows path through nested documents, one key per step. The name serves only the error texts,
// where it tells the caller which id was being looked up.
base::Result<quarro::bson::ObjectID> DecodeObjectIDAt(std::span<const uint8_t> reply,
                                                      std::span<const std::string_view> path,
                                                      std::string_view name) {
  base::Result<bc::Document> doc = Checked(reply);
  if (!doc)
    return base::Unexpected(base::Wrap(doc.error(), "failed to lookup " + std::string(name)));
  base::Result<bc::Value> v = doc->LookupErr(path);
  if (!v) return base::Unexpected(base::Wrap(v.error(), "failed to lookup " + std::string(name)));
  std::optional<bc::ObjectIDBytes> oid = v->ObjectIDOK();
  // A value that exists but has another type is reported apart from a failed lookup, with the type
  // that was found.
  if (!oid) {
    return base::Unexpected(base::New(
        base::Sprintf("%s is of BSON type %s, not an object id", name, rf::TypeName(*v))));
  }
  return quarro::bson::ObjectID(*oid);
}

}  // namespace tandry::util::topologyutil
