// The rules a replica-set member applies around every command (not part of the library's
// interface): which members may serve it, the write concern a set can satisfy, and the error
// labels and topologyVersion a failed reply carries. Pure functions over one command's
// environment; call them on the command's connection thread.

#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "testcluster/commands/command_env.h"

namespace testcluster {

// Refuses what this member cannot serve: writes anywhere but on the primary (10107
// NotWritablePrimary), reads on a secondary without a read preference that allows one (13435
// NotPrimaryNoSecondaryOk) and reads on a member that is neither primary nor secondary (13436
// NotPrimaryOrSecondary). Standalones and routers serve everything.
[[nodiscard]] base::Error CheckMemberCanServe(const CommandEnv& env, Access access);

// The writeConcernError of a write the set cannot acknowledge as asked: a numeric w above its
// data-bearing members (100 UnsatisfiableWriteConcern) or a w mode it does not know (79
// UnknownReplWriteConcern). Nullopt when the concern can be met or there is no replica set.
std::optional<Document> UnsatisfiableWriteConcern(const CommandEnv& env);

// True for a write the client may retry: insert, update, delete, findAndModify and bulkWrite
// with a transaction number outside a transaction, and commitTransaction and abortTransaction.
bool IsRetryableWrite(const CommandEnv& env);

// The labels a real server adds to a failure with `code` when the command gave none: the
// "RetryableWriteError" label for a retryable code on a retryable write (servers of wire
// version 9 and later).
std::vector<std::string> AutomaticLabels(const CommandEnv& env, int32_t code);

namespace auth {
struct User;
}  // namespace auth

// True for a user whose roles grant bypassWriteBlockingMode (root, restore, __system on admin).
bool MayBypassWriteBlocking(const auth::User& user);

// While setUserWriteBlockMode is on, a user write (a write command on a database other than
// admin, config and local, or a bulkWrite naming one) fails with 371 UserWritesBlocked unless
// the connection's user may bypass the block. Notes to the oplog and the server's own writes are
// no user writes.
[[nodiscard]] base::Error CheckUserWritesAllowed(const CommandEnv& env, Access access);

}  // namespace testcluster
