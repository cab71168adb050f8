// Options of sessions and transactions, with their builders (pattern in lister.h), the session
// default of causal consistency, and the resolution of a session's settings at its start. A
// builder is filled by one thread; DefaultCausalConsistency may be read and changed from any
// thread.

#pragma once

#include <atomic>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>

#include "quarro-driver/bson/primitive.h"
#include "quarro-driver/quarro/options/lister.h"
#include "quarro-driver/quarro/readconcern/readconcern.h"
#include "quarro-driver/quarro/readpref/readpref.h"
#include "quarro-driver/quarro/writeconcern/writeconcern.h"

namespace quarro::options {

// Causal consistency of a session that sets neither it nor snapshot reads.
inline std::atomic<bool> DefaultCausalConsistency{true};

// The concerns and read preference of every transaction started in a session.
#define TANDRY_TRANSACTION_OPTIONS(X)                 \
  X(ReadConcern, kind::Ref<readconcern::ReadConcern>) \
  X(ReadPreference, kind::Ref<readpref::ReadPref>)    \
  X(WriteConcern, kind::Ref<writeconcern::WriteConcern>)
TANDRY_OPTIONS(TransactionOptions, Transaction, TANDRY_TRANSACTION_OPTIONS)

// A session. DefaultTransactionOptions is a transaction builder held by reference and built when
// the session starts; SnapshotTime is copied when it is set.
#define TANDRY_SESSION_OPTIONS(X)                                             \
  X(CausalConsistency, kind::Scalar<bool>)                                    \
  X(DefaultTransactionOptions, kind::Ref<options::TransactionOptionsBuilder>) \
  X(Snapshot, kind::Scalar<bool>)                                             \
  X(SnapshotTime, kind::Scalar<bson::Timestamp>)
TANDRY_OPTIONS(SessionOptions, Session, TANDRY_SESSION_OPTIONS)

// What a session starts with: its flags and its default concerns and read preference.
struct SessionSettings {
  std::optional<bool> CausalConsistency;
  std::optional<bool> Snapshot;
  std::optional<bson::Timestamp> SnapshotTime;
  std::shared_ptr<const readconcern::ReadConcern> DefaultReadConcern;
  std::shared_ptr<const writeconcern::WriteConcern> DefaultWriteConcern;
  std::shared_ptr<const readpref::ReadPref> DefaultReadPreference;
};

// The client's own defaults, which a session starts from.
struct SessionDefaults {
  std::shared_ptr<const readconcern::ReadConcern> ReadConcern;
  std::shared_ptr<const writeconcern::WriteConcern> WriteConcern;
  std::shared_ptr<const readpref::ReadPref> ReadPreference;
};

// Resolves a session's settings when it starts: merges the session builders; when causal
// consistency is unset and snapshot is unset or false, takes DefaultCausalConsistency; starts the
// concerns and read preference from the client's and, when DefaultTransactionOptions is set,
// builds that transaction builder now and lets each of its set fields replace the client's value.
// Fails with a builder's error, with "causal consistency and snapshot cannot both be set for a
// session", or with "snapshotTime cannot be set when snapshot is false".
[[nodiscard]] base::Result<SessionSettings> ResolveSessionSettings(
    std::span<const Lister<SessionOptions>* const> builders, const SessionDefaults& client);
[[nodiscard]] base::Result<SessionSettings> ResolveSessionSettings(
    std::initializer_list<const Lister<SessionOptions>*> builders, const SessionDefaults& client);

}  // namespace quarro::options
