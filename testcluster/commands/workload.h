// Data for the demo and the end-to-end tests, made by the server itself: testClusterGenerate
// fills a collection with documents of about a given size, and testClusterWorkload runs a
// background mix of inserts, updates and deletes at a given rate over given namespaces, through
// the same command handling a client's writes take (change history, indexes and capped limits
// included), as the user who started it.
//
// Documents are {_id, seq, n, v, t, name, tags, sub, pad}: _id and seq the same int64, counting
// on from the largest numeric _id of the collection; n a random int64, v an int64 counter, t a
// date, pad a random text that brings the document to the asked size. Updates change n and t and
// increment v (a document keeps its size, so capped collections take them); replaces write a new
// generated document of the same _id and size; updates, replaces and deletes pick an _id at
// random between the smallest numeric one and the next to insert. A transaction commits 2 to 4
// of these writes over the workload's namespaces in one session.
//
// With a DDL rate, a second thread runs that many catalog operations a second on collections
// named dyn<N> in the named databases only (workload_ddl.cpp): creates (some capped, some with a
// validator), drops, renames, index builds and drops, collMods, database drops and writes to the
// dyn collections, with the timings that stress a sync (writes right before a drop or a rename, a
// create followed by a quiet second of the whole workload, a create dropped 100 ms later).
//
// With updateForms "operators", an update of a collection that is not capped takes one of the
// forms of workload_updates.cpp instead, which between them use every update operator.
//
// Thread-safety: a Workload's thread runs commands on its ServerState; Stop and counts may be
// called from any thread. ServerState::Shutdown stops the server's workload.

#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"
#include "testcluster/commands/commands.h"

namespace testcluster {

namespace auth {
struct User;
}

struct WorkloadNamespace {
  std::string db;
  std::string collection;
  int64_t lowest_id = 0;  // updates and deletes pick from [lowest_id, next_id)
  int64_t next_id = 0;    // the _id of the next insert
  bool capped = false;    // capped when the workload started: updates keep the size
  // The field a router's range-sharded collection is keyed on (see MoveKeyOf in
  // workload_internal.h), when the workload moves documents: moves change it, and replaces keep
  // the document's value. Empty otherwise.
  std::string move_key{};
};

// { ddl: {rate, databases: [...], crossDatabase} } of the start request.
struct WorkloadDDLSpec {
  double ops_per_second = 0;  // 0: no DDL thread
  std::vector<std::string> databases;
  bool cross_database = false;    // adds the kinds that rename across the databases
  bool hashed_indexes = true;     // false: no hashed index among those created
  bool capped_size_long = false;  // capped creates give size and max as int64s, else int32s
};

struct WorkloadSpec {
  std::vector<WorkloadNamespace> namespaces;
  double ops_per_second = 100;
  // Relative weights of the kinds of write.
  int64_t insert_weight = 1;
  int64_t update_weight = 1;
  int64_t delete_weight = 1;
  int64_t replace_weight = 0;
  int64_t transaction_weight = 0;
  int64_t move_weight = 0;  // moves of documents between shards
  int64_t document_bytes = 256;
  WorkloadDDLSpec ddl;
  bool operator_updates = false;  // updateForms: "operators" (default "set")
};

struct WorkloadCounts {
  int64_t inserts = 0;
  int64_t updates = 0;
  int64_t deletes = 0;
  int64_t replaces = 0;
  int64_t transactions = 0;  // committed
  // Documents moved to another shard, in all and by form (update, findAndModify, transaction).
  int64_t moves = 0;
  std::array<int64_t, 3> moves_by_form{};
  int64_t ddl = 0;  // DDL operations that ran to their end
  int64_t errors = 0;
  std::string last_error;
};

class Workload {
 public:
  // Starts the thread. `user` is whom the writes run as (null without access control).
  Workload(ServerState& state, std::shared_ptr<const auth::User> user, WorkloadSpec spec);
  Workload(const Workload&) = delete;
  Workload& operator=(const Workload&) = delete;
  ~Workload();

  // Idempotent; returns once the threads have ended.
  void Stop();
  bool running() const;
  WorkloadCounts counts() const;
  const WorkloadSpec& spec() const { return spec_; }

 private:
  void Run(std::shared_ptr<const auth::User> user);
  void RunDDL(std::shared_ptr<const auth::User> user);
  // Waits until `until` or the stop; false once stopped.
  bool WaitUntil(std::chrono::steady_clock::time_point until);
  void CountError(std::string text);

  ServerState& state_;
  const WorkloadSpec spec_;
  mutable base::Mutex mu_;
  std::condition_variable_any cv_;
  bool stop_ GUARDED_BY(mu_) = false;
  int running_ GUARDED_BY(mu_) = 0;  // threads not yet ended
  // The CRUD thread writes nothing before this time (a DDL kind's quiet second).
  std::chrono::steady_clock::time_point quiet_until_ GUARDED_BY(mu_);
  WorkloadCounts counts_ GUARDED_BY(mu_);
  base::Mutex join_mu_;  // serialises Stop's join
  std::thread thread_;
  std::thread ddl_thread_;
};

// A generated document of about `bytes` bytes (never less than its fixed fields need), its `t` at
// millis after the epoch (absent: now).
Document GeneratedDocument(int64_t id, int64_t bytes, uint64_t random,
                           std::optional<int64_t> millis = std::nullopt);

// An update statement ({q, u, ...}) of the "operators" forms for the document with this _id:
// form number `form` (modulo their count), its values drawn from `random`. Empty only if a form
// of the table does not parse, which the server then refuses.
Document OperatorUpdateStatement(int64_t id, uint64_t random, size_t form);
size_t OperatorUpdateFormCount();
// The _id such an update takes, in [lowest, next): half of them among the first 64.
// REQUIRES: lowest < next.
int64_t OperatorUpdateTarget(int64_t lowest, int64_t next, uint64_t random);

}  // namespace testcluster
