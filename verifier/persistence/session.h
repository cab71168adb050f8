// DBClientSession: one causally consistent session on the metadata cluster, serving one flush or
// one fold of one writer. Reads in it see the writes made in it before, so a flush reads the
// stored hashes after its oplog note and writes them back in one transaction. Used by one task
// at a time; the user calls EndSession on every way out.
//
//   auto s = db_client.NewCausallyConsistentSession(failpoints);
//   auto stored = s->ExistingDocHashes(ctx, coll, keys);
//   base::Error err = s->UpdateDocHashesAndPartialChecksum(ctx, batch);
//   s->EndSession(ctx);

#pragma once

#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "quarro-driver/quarro/session.h"
#include "quarro-go/failpoints/failpoints.h"
#include "verifier/hashcomp/key.h"
#include "verifier/persistence/doc_hash_collection.h"
#include "verifier/vcontext/vcontext.h"

namespace verifier::persistence {

class DBClient;

class DBClientSession {
 public:
  // REQUIRES: client outlives the session; session is not null.
  DBClientSession(DBClient* client, std::shared_ptr<quarro::Session> session,
                  std::shared_ptr<quarrogo::failpoints::Manager> failpoints)
      : client_(client), session_(std::move(session)), failpoints_(std::move(failpoints)) {}

  DBClient& Client() const { return *client_; }
  const std::shared_ptr<quarro::Session>& Session() const { return session_; }
  const std::shared_ptr<quarrogo::failpoints::Manager>& Failpoints() const { return failpoints_; }
  // ctx with this session attached.
  [[nodiscard]] vcontext::Context Attach(const vcontext::Context& ctx) const;

  // The stored records of keys that are not deleted, read range by range (each range at most
  // about 12 MiB of key bytes, each behind an oplog note, each under its own retry loop).
  [[nodiscard]] base::Result<std::vector<DocHash>> ExistingDocHashes(
      const vcontext::Context& ctx, const DocHashCollection& coll,
      std::span<const hashcomp::Key> keys);

  // Writes batch's hash records and the writer's partial checksum record in one transaction.
  [[nodiscard]] base::Error UpdateDocHashesAndPartialChecksum(const vcontext::Context& ctx,
                                                              PayloadBatch& batch);

  void EndSession(const vcontext::Context& ctx);

 private:
  DBClient* client_;
  std::shared_ptr<quarro::Session> session_;
  std::shared_ptr<quarrogo::failpoints::Manager> failpoints_;
};

}  // namespace verifier::persistence
