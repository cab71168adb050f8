// MaybeModifyCmd: the rewriting every command of a typed database handle goes through before it
// is sent. It appends the collection UUID the server must check and, outside sessions, the read
// or write concern the command's name takes (concerns.h), and makes "read" commands follow the
// handle's read preference. The caller's command is encoded once and the added elements are
// appended to those bytes; the caller's value is never changed. Pure; call from any thread.
//
//   auto [mod, err] = MaybeModifyCmd(ctx, db, cmd, uuid, opts);
//   db.database().RunCommand(ctx, base::reflect::Value::OfConst(*mod.command), mod.opts);

#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "internal/tandry/util/dbtypes/interfaces.h"

namespace tandry::util::dbtypes {

inline constexpr std::string_view kCollectionUUIDKey = "collectionUUID";

struct ModifiedCommand {
  // The document to send: the caller's elements, then collectionUUID when one was given, then the
  // added concern. Never null once MaybeModifyCmd succeeded.
  std::shared_ptr<const std::vector<uint8_t>> command;
  // The bytes of the caller's part of command, without the document terminator.
  size_t caller_length = 0;
  // The options to run with; they point into the caller's builders and into read_pref.
  UnsafeDatabase::RunCmdBuilders opts;
  // The builder appended for the handle's read preference, when one was; kept alive here.
  std::shared_ptr<const quarro::options::RunCmdOptionsBuilder> read_pref;

  // The command as the caller gave it, cut out of command when a failure needs it.
  CallerCommand Caller() const { return CallerCommand{command, caller_length}; }
};

// REQUIRES: cmd has at least one element; its first key is the command's name.
// Stops the process (an invariant failure) when cmd holds a "collectionUUID" key, when a command
// outside a session that names neither concern is not in the concern table, or when a "read"
// command's handle has no read-concern level. Should the stop return (tests replace it), the
// invariant's error comes back. An encoding failure of cmd comes back as the error.
[[nodiscard]] std::pair<ModifiedCommand, base::Error> MaybeModifyCmd(
    const C& ctx, const UnsafeDatabase& db, const quarro::bson::D& cmd,
    const std::optional<quarrogo::uuid::UUID>& uuid, UnsafeDatabase::RunCmdBuilders opts);

// MaybeModifyCmd for a command the caller encoded: cmd's bytes are copied, never re-encoded, and
// the same elements are added after them. Unreadable bytes come back as the error.
// REQUIRES: as for MaybeModifyCmd.
[[nodiscard]] std::pair<ModifiedCommand, base::Error> MaybeModifyEncodedCmd(
    const C& ctx, const UnsafeDatabase& db, std::span<const uint8_t> cmd,
    const std::optional<quarrogo::uuid::UUID>& uuid, UnsafeDatabase::RunCmdBuilders opts);

// The options with one more builder setting the handle's read preference, for "read" commands
// whose options set none; opts unchanged otherwise. A builder failure stops the process.
UnsafeDatabase::RunCmdBuilders maybeAddReadPref(
    const C& ctx, std::string_view command_name, const UnsafeDatabase& db,
    UnsafeDatabase::RunCmdBuilders opts,
    std::shared_ptr<const quarro::options::RunCmdOptionsBuilder>* holder);

}  // namespace tandry::util::dbtypes
