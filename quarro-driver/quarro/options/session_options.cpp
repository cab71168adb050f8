/*
 * Merges the session builders into one record, then fills what they left unset from the client's
 * defaults and rejects contradictory settings. The default for causal consistency must be settled
 * before the conflict check, which reads the result.
 */
#include "quarro-driver/quarro/options/session_options.h"

namespace quarro::options {

base::Result<SessionSettings> ResolveSessionSettings(
    std::span<const Lister<SessionOptions>* const> builders, const SessionDefaults& client) {
  base::Result<SessionOptions> opts = NewOptions<SessionOptions>(builders);
  if (!opts) return base::Unexpected(opts.error());

  SessionSettings settings{
      .CausalConsistency = opts->CausalConsistency,
      .Snapshot = opts->Snapshot,
      .SnapshotTime = opts->SnapshotTime,
      .DefaultReadConcern = client.ReadConcern,
      .DefaultWriteConcern = client.WriteConcern,
      .DefaultReadPreference = client.ReadPreference,
  };
  const bool snapshot = opts->Snapshot.value_or(false);
  // Tests presence, not value, so an explicit false is kept. With Snapshot true and causal
  // consistency unset, it stays unset and passes the check below; a loaded default of true would
  // be rejected there.
  if (!settings.CausalConsistency && !snapshot) {
    settings.CausalConsistency = DefaultCausalConsistency.load();
  }
  if (opts->DefaultTransactionOptions) {
    base::Result<TransactionOptions> txn =
        NewOptions<TransactionOptions>({opts->DefaultTransactionOptions.get()});
    if (!txn) return base::Unexpected(txn.error());
    // Fields the transaction options leave unset keep the client's values.
    if (txn->ReadConcern) settings.DefaultReadConcern = txn->ReadConcern;
    if (txn->WriteConcern) settings.DefaultWriteConcern = txn->WriteConcern;
    if (txn->ReadPreference) settings.DefaultReadPreference = txn->ReadPreference;
  }
  if (settings.CausalConsistency.value_or(false) && snapshot) {
    return base::Unexpected(
        base::New("causal consistency and snapshot cannot both be set for a session"));
  }
  // An unset Snapshot counts as false here, so a time alone is an error.
  if (settings.SnapshotTime && !snapshot) {
    return base::Unexpected(base::New("snapshotTime cannot be set when snapshot is false"));
  }
  return settings;
}

base::Result<SessionSettings> ResolveSessionSettings(
    std::initializer_list<const Lister<SessionOptions>*> builders, const SessionDefaults& client) {
  return ResolveSessionSettings(
      std::span<const Lister<SessionOptions>* const>(builders.begin(), builders.size()), client);
}

}  // namespace quarro::options
