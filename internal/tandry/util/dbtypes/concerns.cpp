/*
 * Classifies server commands by name, using a constant array that becomes a hash map on first use.
 * commandToConcernMap builds that map once and keeps it for the life of the process, and
 * LookupConcern searches it and hands out pointers into it. A command missing from the array gives
 * a null pointer, which callers can tell apart from an entry marked N.
 */
#include "internal/tandry/util/dbtypes/concerns.h"

#include <array>
#include <cstddef>
#include <utility>

namespace tandry::util::dbtypes {
namespace {

constexpr ConcernType R = ConcernType::kRead;
constexpr ConcernType W = ConcernType::kWrite;
constexpr ConcernType N = ConcernType::kNo;

// Reads take the handle's read concern, writes its write concern, the rest (status, sharding
// administration, user listings) neither.
constexpr std::array<std::pair<std::string_view, ConcernType>, 65> kCommandConcerns = {{
    {"aggregate", R},
    {"find", R},
    {"listCollections", R},
    {"appendOplogNote", W},
    {"collMod", W},
    {"convertToCapped", W},
    {"create", W},
    {"createIndexes", W},
    {"createRole", W},
    {"createUser", W},
    {"delete", W},
    {"drop", W},
    {"dropIndexes", W},
    {"dropRole", W},
    {"dropUser", W},
    {"enableSharding", W},
    {"findAndModify", W},
    {"grantRolesToUser", W},
    {"insert", W},
    {"moveChunk", W},
    {"movePrimary", W},
    {"moveRange", W},
    {"renameCollection", W},
    {"revokeRolesFromUser", W},
    {"setAllowMigrations", W},
    {"shardCollection", W},
    {"update", W},
    {"updateUser", W},
    {"addShard", N},
    {"addShardToZone", N},
    {"balancerStart", N},
    {"balancerStatus", N},
    {"balancerStop", N},
    {"buildInfo", N},
    {"collStats", N},
    {"configureFailPoint", N},
    {"connectionStatus", N},
    {"dbStats", N},
    {"explain", N},
    {"flushRouterConfig", N},
    {"fsync", N},
    {"fsyncUnlock", N},
    {"getDefaultRWConcern", N},
    {"getParameter", N},
    {"getReplSetStatus", N},
    {"getShardMap", N},
    {"hello", N},
    {"hostInfo", N},
    {"listDatabases", N},
    {"listShards", N},
    {"mapReduce", N},
    {"moveCollection", N},
    {"removeShardFromZone", N},
    {"replSetGetConfig", N},
    {"replSetGetStatus", N},
    {"replSetResizeOplog", N},
    {"reshardCollection", N},
    {"rolesInfo", N},
    {"serverStatus", N},
    {"setUserWriteBlockMode", N},
    {"split", N},
    {"unshardCollection", N},
    {"updateZoneKeyRange", N},
    {"usersInfo", N},
    {"vantorVersion", N},
}};

}  // namespace

std::string_view ConcernTypeText(ConcernType c) {
  switch (c) {
    case ConcernType::kRead:
      return "read";
    case ConcernType::kWrite:
      return "write";
    case ConcernType::kNo:
      return "no";
  }
  // Reached only when c holds a value outside the three enumerators, for example after a cast. The
  // switch has no default, so a compiler can warn when a new enumerator lacks its case.
  return "";
}

const ConcernMap& commandToConcernMap() {
  // A local static is initialised once even when several threads arrive together; the others wait
  // for the build. The map is never deleted, so pointers from LookupConcern stay valid even while
  // other statics are destroyed at exit.
  static const ConcernMap* const table = [] {
    auto* m = new ConcernMap();
    // emplace keeps the first entry for a name, so a duplicate row further down would be ignored
    // silently. The array size must equal the number of rows: a larger size would add rows with an
    // empty name and kRead.
    for (const auto& [name, concern] : kCommandConcerns) m->emplace(std::string(name), concern);
    return m;
  }();
  return *table;
}

const ConcernType* LookupConcern(std::string_view name) {
  const ConcernMap& table = commandToConcernMap();
  auto it = table.find(name);
  // The pointer refers to the map's own element, so the caller must not delete it.
  return it == table.end() ? nullptr : &it->second;
}

}  // namespace tandry::util::dbtypes
