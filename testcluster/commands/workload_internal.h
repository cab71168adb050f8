// Not part of the commands library's interface: what the workload's files share (the command
// runner, the DDL mix of workload_ddl.cpp).

#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "testcluster/commands/commands.h"
#include "testcluster/commands/workload.h"

namespace testcluster::workload_internal {

// Runs one command on the state as the connection's user; a failed reply, or the first write
// error of one that succeeded, becomes an error.
base::Result<Document> RunWorkloadCommand(ServerState& state, ConnState& conn, std::string_view db,
                                          Document body);

// The documents of a reply's cursor.firstBatch, stored or built.
std::vector<Document> WorkloadFirstBatch(const Document& reply);

// A new logical session id ({id: UUID}) drawn from random.
Value NewWorkloadLsid(std::mt19937_64& random);

// The forms a move takes, in turn.
enum class MoveForm { kUpdate, kFindAndModify, kTransaction };
inline constexpr int kMoveForms = 3;
std::string_view MoveFormName(MoveForm form);

// The field db.coll is sharded on through this router when its key is a range of that one
// top-level field other than _id (a key whose change can move a document); "" otherwise, and
// off a router.
std::string MoveKeyOf(ServerState& state, const std::string& db, const std::string& coll);

// Moves documents of collections with a move key (WorkloadNamespace::move_key) between shards of
// a router (workload_moves.cpp). One session of its own carries the retryable writes and the
// transactions. Not thread-safe: the CRUD thread owns it; state, conn and random outlive it.
class ShardMover {
 public:
  ShardMover(ServerState& state, ConnState& conn, std::mt19937_64& random);

  // Moves one document picked at random from [lowest_id, next_id) that lies on the first shard
  // holding chunks (in shard order) to a chunk of another shard, by an update of its move key
  // whose filter holds _id and the old key, in the given form: true when it moved, false when
  // there was nothing to move (the documents picked are gone or on other shards, or no chunk of
  // another shard holds a whole number), the write's error otherwise.
  // REQUIRES: ns.move_key is not empty.
  [[nodiscard]] base::Result<bool> Move(const WorkloadNamespace& ns, MoveForm form);

  // The move key's value of document id of ns (null when it has none); nullopt when there is no
  // such document. REQUIRES: ns.move_key is not empty.
  [[nodiscard]] base::Result<std::optional<Value>> KeyOf(const WorkloadNamespace& ns, int64_t id);

 private:
  // body with the session and its next transaction number.
  Document InSession(Document body);

  ServerState& state_;
  ConnState& conn_;
  std::mt19937_64& random_;
  const Value lsid_;
  int64_t txn_number_ = 0;
};

// What a DDL operation may use beside its commands. Lives as long as the DDL thread.
struct DDLHost {
  ServerState& state;
  ConnState& conn;
  std::mt19937_64& random;
  int64_t document_bytes;
  // Sleeps; false when the workload stops meanwhile.
  std::function<bool(std::chrono::milliseconds)> sleep;
  // Holds the CRUD thread's writes that long from now.
  std::function<void(std::chrono::milliseconds)> quiet;
};

// The DDL mix: each Step runs one operation picked from the table of kinds. Not thread-safe: one
// DDL thread owns it.
class DDLMix {
 public:
  explicit DDLMix(WorkloadDDLSpec spec);

  // The kind run and the first error it met (null: it ran to its end).
  struct Outcome {
    std::string_view kind;
    base::Error err;
  };
  Outcome Step(DDLHost& host);

  // Whether the table holds a kind that only crossDatabase enables.
  static bool HasCrossDatabaseKind();

  // What the operations share; public for the kinds, which are free functions of the table.
  struct Coll {
    std::string name;
    bool capped = false;
  };
  base::Result<Document> Run(DDLHost& host, std::string_view db, Document body);
  // The dyn collections of db, in name order.
  base::Result<std::vector<Coll>> DynCollections(DDLHost& host, const std::string& db);
  // A fresh dyn<N> name (N above every one seen).
  std::string NewName();
  const std::string& PickDatabase(DDLHost& host);
  // n writes to db.coll (inserts, updates, replaces, deletes; size-preserving on capped ones).
  base::Error Write(DDLHost& host, const std::string& db, const Coll& coll, int n);
  // Forgets (or moves) what the mix knows of a collection's documents.
  void Forget(const std::string& db, const std::string& coll);
  void Move(const std::string& from_db, const std::string& from, const std::string& to_db,
            const std::string& to);

  const WorkloadDDLSpec& spec() const { return spec_; }

 private:
  void See(const std::string& name);

  const WorkloadDDLSpec spec_;
  int64_t next_name_ = 0;
  bool names_read_ = false;
  int64_t next_id_ = 1;
  // "db.coll" -> the _ids the mix inserted there and has not deleted (bounded).
  std::map<std::string, std::vector<int64_t>> ids_;
};

}  // namespace testcluster::workload_internal
