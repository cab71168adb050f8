// Shared plumbing of the command handlers (not part of the library's interface): what a handler
// receives, the handler table entries, and helpers for reading command fields. A CommandEnv
// lives for one command on its connection's thread; the tables are immutable.

#pragma once

#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "testcluster/commands/commands.h"

namespace testcluster {

// The session a write names when it is retryable or commits a transaction (lsid and
// txnNumber both given); null otherwise.
ChangeTxnPtr WriteSession(const Document& body);

struct CommandEnv {
  ServerState& state;
  ConnState& conn;
  const Request& request;
  const Document& body;
  std::string_view name;
  std::optional<Value> operation_time;  // set by writes to their tick
  bool more_to_come = false;            // a streamed hello asks to be sent again unasked
  std::function<void()> after_reply;    // run once the reply is on its way (a restart)
  // The store the data commands read and write: a transaction's or a snapshot read's private
  // store, or null for the deployment's.
  Store* store_override = nullptr;
  bool lost_reply = false;  // a fail point drops the reply of the write just applied
  // The documents a fail point fails in this insert (its failDocuments), or null.
  const FailAction* failing_documents = nullptr;
  // What stamping this write's changes trimmed from the history, freed with the env (after the
  // handler has let go of the store's lock).
  Leftovers trimmed{};

  Store& store() { return store_override != nullptr ? *store_override : state.store; }

  // The cluster time this write commits at, ticked on first use (a document's empty timestamp
  // becomes it); RecordWrite stamps the changes with it. REQUIRES: the store's mu is held from
  // the first use to RecordWrite, so no other write's time falls between.
  std::optional<Value> write_time = std::nullopt;
  const Value& WriteTime() {
    if (!write_time) write_time = state.clock.Tick();
    return *write_time;
  }

  // Ticks the cluster clock for a write, records the tick as this reply's operationTime and
  // stamps the store's new changes with it (and with the session of a retryable write or a
  // transaction's commit). Inside a transaction nothing is committed yet, so nothing ticks.
  // REQUIRES: the deployment store's mu is held when the write changed documents.
  void RecordWrite() {
    if (store_override != nullptr) return;
    operation_time = write_time ? *write_time : state.clock.Tick();
    state.store.changes().Stamp(*operation_time, WriteSession(body), &trimmed);
  }
};

// admin.system.users as the reads see it: one document per user of the deployment, as usersInfo
// reports it (credentials left out), ordered by database and name.
std::vector<DocPtr> SystemUsersSnapshot(const CommandEnv& env);

// The user and session of the command, as its cursors are owned. An lsid that is not a
// session id counts as none (the session rules have refused it before a handler runs).
CursorOwner OwnerOf(const CommandEnv& env);

// A handler returns the reply's fields without `ok`; the dispatcher adds ok and the clock.
using Handler = base::Result<Document> (*)(CommandEnv& env);

// What a command needs of the member that runs it.
enum class Access {
  kAlways,  // any member: the handshake, admin facts, cursors already open, set management
  kRead,    // a primary, or a secondary when the read preference allows one
  kWrite,   // the primary only
};

struct CommandSpec {
  std::string_view name;
  Handler handler;
  bool admin_only = false;
  bool handshake = false;  // may arrive as the legacy OP_QUERY handshake
  // Fields besides the command name and the generic ones; others fail as unknown fields.
  std::vector<std::string_view> fields;
  Access access = Access::kAlways;
  // Runs on a connection that has not authenticated while access control is on: the handshake
  // and the authentication conversation.
  bool without_auth = false;
};

std::span<const CommandSpec> HandshakeCommands();
std::span<const CommandSpec> AuthCommands();
std::span<const CommandSpec> AdminCommands();
std::span<const CommandSpec> ReplicationCommands();
std::span<const CommandSpec> DdlCommands();
std::span<const CommandSpec> CrudCommands();
std::span<const CommandSpec> TransactionCommands();
std::span<const CommandSpec> AggregateCommands();
std::span<const CommandSpec> BulkWriteCommands();
std::span<const CommandSpec> SearchIndexCommands();
std::span<const CommandSpec> StatusCommands();
std::span<const CommandSpec> RouterCommands();
std::span<const CommandSpec> ProbeSupportCommands();
std::span<const CommandSpec> WorkloadCommands();

// The documents a $listSearchIndexes stage ({} or {name} or {id}) starts a pipeline with: one per
// search index of c (null: none), each reporting `status`. REQUIRES: the store's mu is held.
[[nodiscard]] base::Result<std::vector<Document>> ListSearchIndexes(const Collection* c,
                                                                    const Value& spec,
                                                                    std::string_view status);

// Whether this server keeps search indexes on views (9.0 and newer); older ones answer 166.
bool SearchIndexesOnViews(const ServerOptions& options);
// 166 CommandNotSupportedOnView for a search index command or listing on a view below 9.0.
base::Error SearchOnViewError(std::string_view db, std::string_view view);

// Runs spec's handler under the session rules of the command: lsid and endSessions, retryable
// writes answered from their stored reply, transactions over a private snapshot store, and
// snapshot reads outside transactions.
[[nodiscard]] base::Result<Document> RunWithSession(CommandEnv& env, const CommandSpec& spec);

// The wall clock in milliseconds since the Unix epoch (localTime, lastWriteDate, currentTime).
int64_t WallMillis();
// The steady clock in milliseconds (uptimes).
int64_t SteadyMillis();

// Null on a router; elsewhere CommandNotFound ("no such command"), for the commands only a router
// serves.
[[nodiscard]] base::Error NotOnRouter(const CommandEnv& env);

// The collection named by the command's first field (a string), validated.
[[nodiscard]] base::Result<std::string> CollectionArg(const CommandEnv& env);

// Optional typed fields; errors are TypeMismatch naming "<command>.<field>".
[[nodiscard]] base::Result<std::optional<Document>> DocArg(const CommandEnv& env,
                                                           std::string_view field);
[[nodiscard]] base::Result<std::optional<int64_t>> IntArg(const CommandEnv& env,
                                                          std::string_view field);
[[nodiscard]] base::Result<bool> BoolArg(const CommandEnv& env, std::string_view field,
                                         bool fallback);

// The optional "filter" document of a listing command, already checked with ValidateFilter.
[[nodiscard]] base::Result<std::optional<Document>> FilterArg(const CommandEnv& env);

// Puts _id first (generating one when missing), as stored documents have it; an array, regex or
// undefined _id fails with BadValue.
[[nodiscard]] base::Result<Document> WithIdFirst(Document doc);

// Accepts only the simple collation ({locale: "simple"}); others fail with NotImplemented.
[[nodiscard]] base::Error CheckCollation(const CommandEnv& env);

// The reply to a cursor command: { cursor: { <batch_key>: [...], id, ns } }, where batch_key is
// "firstBatch" for the command that opens the cursor and "nextBatch" for getMore.
Document CursorReply(std::string_view ns, std::string_view batch_key, Batch batch);

}  // namespace testcluster
