// The typed sessions: SourceSession and DestinationSession. Each wraps a library session with the
// identifier of the work it serves ("ApplyEventsBatch", "persistSyncedMetadata"...), which every
// failure carries as its transaction identifier and every transaction-callback log line names. A
// session is used by one thread at a time.
//
//   auto [s, err] = dst->StartSession("persistSyncedMetadata");
//   auto [v, txnErr] = s->WithTransaction(ctx, [&](const C& tctx) -> quarro::TransactionResult {
//     ... calls with tctx ...
//   });
//   s->EndSession(ctx);

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internal/tandry/util/dbtypes/interfaces.h"
#include "quarro-driver/driver/session/session.h"
#include "quarro-driver/quarro/session.h"

namespace tandry::util::dbtypes {

// A transaction callback: it gets the context that carries the session.
using TransactionFn = std::function<quarro::TransactionResult(const C&)>;

// Everything both sessions share; the makers of labelled errors differ.
class sessionHandle {
 public:
  sessionHandle(std::shared_ptr<quarro::Session> session, std::string identifier)
      : session_(std::move(session)), identifier_(std::move(identifier)) {}
  virtual ~sessionHandle() = default;

  [[nodiscard]] LabeledError StartTransaction(quarro::TransactionBuilders opts = {}) const;
  [[nodiscard]] LabeledError AbortTransaction(const C& ctx) const;
  [[nodiscard]] LabeledError CommitTransaction(const C& ctx) const;
  // The library's transaction runner with the callback lines logged; one more run only when the
  // context has ended and the error carries "TransientTransactionError". Label "WithTransaction".
  [[nodiscard]] WithError<std::any> WithTransaction(const C& ctx, const TransactionFn& fn,
                                                    quarro::TransactionBuilders opts = {}) const;
  // The later of the session's cluster time and ct. Label "AdvanceClusterTime".
  [[nodiscard]] LabeledError AdvanceClusterTime(std::span<const uint8_t> ct) const;
  // Replaces the operation time when it is absent or ts is strictly later. Label
  // "AdvanceOperationTime".
  [[nodiscard]] LabeledError AdvanceOperationTime(quarro::session::Timestamp ts) const;

  // The library's read-only operations.
  void EndSession(const C& ctx) const { session_->EndSession(ctx); }
  const std::shared_ptr<quarro::Client>& Client() const { return session_->Client(); }
  const std::vector<uint8_t>& ClusterTime() const { return session_->ClusterTime(); }
  std::vector<uint8_t> ID() const { return session_->ID(); }
  std::optional<quarro::session::Timestamp> OperationTime() const {
    return session_->OperationTime();
  }
  quarro::session::Timestamp SnapshotTime() const { return session_->SnapshotTime(); }
  bool TransactionRunning() const { return session_->TransactionRunning(); }

  const std::shared_ptr<quarro::Session>& Session() const { return session_; }
  const std::string& Identifier() const { return identifier_; }

 protected:
  virtual LabeledError Label(const base::Error& err, std::string failed_command) const = 0;

 private:
  std::shared_ptr<quarro::Session> session_;
  std::string identifier_;
};

class SourceSession final : public sessionHandle {
 public:
  using sessionHandle::sessionHandle;

 protected:
  LabeledError Label(const base::Error& err, std::string failed_command) const override;
};

class DestinationSession final : public sessionHandle {
 public:
  using sessionHandle::sessionHandle;

 protected:
  LabeledError Label(const base::Error& err, std::string failed_command) const override;
};

// The session identifier as a JSON value for log lines: {"id": {"$uuid": "<canonical>"}} (one
// blank after each colon) when "id" is a 16-byte binary of subtype 4, else the whole document in
// canonical Extended JSON.
std::string jsonifyQuarroSessionID(std::span<const uint8_t> id_doc);

// True when a server error in err's chain carries the "TransientTransactionError" label.
bool isTransientTxnError(const base::Error& err);

}  // namespace tandry::util::dbtypes
