// Data for the demo and the end-to-end tests, made by the server itself: testClusterGenerate
// fills a collection with documents of about a given size, and testClusterWorkload runs a
// background mix of inserts, updates and deletes at a given rate over given namespaces, through
// the same command handling a client's writes take (change history, indexes and capped limits
// included), as the user who started it.
//
// Documents are {_id, seq, n, v, t, name, tags, sub, pad}: _id and seq the same int64, counting
// on from the largest numeric _id of the collection; n a random int64, v an int64 counter, t a
// date, pad a random text that brings the document to the asked size. Updates change n and t and
// increment v (a document keeps its size, so capped collections take them); updates and deletes
// pick an _id at random between the smallest numeric one and the next to insert. With
// updateForms "operators", an update of a collection that is not capped takes one of the forms
// of workload_updates.cpp instead, which between them use every update operator.
//
// Thread-safety: a Workload's thread runs commands on its ServerState; Stop and counts may be
// called from any thread. ServerState::Shutdown stops the server's workload.

#pragma once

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
};

struct WorkloadSpec {
  std::vector<WorkloadNamespace> namespaces;
  double ops_per_second = 100;
  // Relative weights of the three kinds of write.
  int64_t insert_weight = 1;
  int64_t update_weight = 1;
  int64_t delete_weight = 1;
  int64_t document_bytes = 256;
  bool operator_updates = false;  // updateForms: "operators" (default "set")
};

struct WorkloadCounts {
  int64_t inserts = 0;
  int64_t updates = 0;
  int64_t deletes = 0;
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

  // Idempotent; returns once the thread has ended.
  void Stop();
  bool running() const;
  WorkloadCounts counts() const;
  const WorkloadSpec& spec() const { return spec_; }

 private:
  void Run(std::shared_ptr<const auth::User> user);

  ServerState& state_;
  const WorkloadSpec spec_;
  mutable base::Mutex mu_;
  std::condition_variable_any cv_;
  bool stop_ GUARDED_BY(mu_) = false;
  bool done_ GUARDED_BY(mu_) = false;
  WorkloadCounts counts_ GUARDED_BY(mu_);
  base::Mutex join_mu_;  // serialises Stop's join
  std::thread thread_;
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
