/*
 * Rewrites a database command at the level of its encoded bytes. The two entry points differ only
 * in how they read the caller's keys and get the bytes; both refuse a collectionUUID key, note
 * whether a concern is named, strip the document terminator and hand over to FinishCommand. That
 * step appends the UUID and the concern, closes the document and settles the run options. Because
 * additions come strictly after the caller's bytes, remembering one length is enough for
 * CallerCommand::Document to cut the original command out again.
 */
#include "internal/tandry/util/dbtypes/modify_cmd.h"

#include <limits>
#include <string>
#include <variant>

#include "internal/tandry/invariant/invariant.h"
#include "internal/tandry/util/dbtypes/concerns.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/quarro/marshal.h"
#include "quarro-driver/quarro/session.h"
#include "quarro-go/quarroext/options_from_builders.h"

namespace tandry::util::dbtypes {
namespace {

namespace bsoncore = quarro::bsoncore;

// The writeConcern sub-document: {w: <as stored>, j: <journal, false when unset>}. A number is
// written as an int32 when it fits, as the server's own documents carry it.
void AppendWriteConcern(std::vector<uint8_t>& dst, const quarro::writeconcern::WriteConcern* wc) {
  // AppendDocumentEnd below needs this position to close the sub-document, so w and j have to be
  // appended between the two calls.
  const int32_t at = bsoncore::AppendDocumentElementStart(dst, "writeConcern");
  // A null wc is not an error: it gives a default WValue here and j false below, and the
  // sub-document is still written.
  const quarro::writeconcern::WValue w = wc == nullptr ? quarro::writeconcern::WValue() : wc->W;
  if (const auto* n = std::get_if<int64_t>(&w)) {
    // Both bounds are inclusive: 2147483647 goes out as an int32, 2147483648 as an int64.
    if (*n >= std::numeric_limits<int32_t>::min() && *n <= std::numeric_limits<int32_t>::max()) {
      bsoncore::AppendInt32Element(dst, "w", static_cast<int32_t>(*n));
    } else {
      bsoncore::AppendInt64Element(dst, "w", *n);
    }
  } else if (const auto* s = std::get_if<std::string>(&w)) {
    bsoncore::AppendStringElement(dst, "w", *s);
  } else {
    // Any value that is neither a number nor a string still writes the key, as null.
    bsoncore::AppendNullElement(dst, "w");
  }
  bsoncore::AppendBooleanElement(dst, "j", wc != nullptr && wc->Journal.value_or(false));
  (void)bsoncore::AppendDocumentEnd(dst, at);
}

// Closes a document whose terminator was removed: the terminator back, the length fixed.
void CloseDocument(std::vector<uint8_t>& doc) {
  doc.push_back(0);
  // The length counts the terminator, so it is taken after the push. It is stored low byte first:
  // 300 bytes become 44, 1, 0, 0. doc must already hold its four length bytes, which are
  // overwritten here.
  const auto n = static_cast<uint32_t>(doc.size());
  doc[0] = static_cast<uint8_t>(n);
  doc[1] = static_cast<uint8_t>(n >> 8);
  doc[2] = static_cast<uint8_t>(n >> 16);
  doc[3] = static_cast<uint8_t>(n >> 24);
}

}  // namespace

// Works on a copy, so the sent bytes stay as they are. For {find: "c"} the encoded document has 17
// bytes and caller_length is 16; the copy takes those 16 and closing it restores the 17. Fewer
// than 4 bytes would leave no room for the length that CloseDocument writes, hence the empty
// result.
std::vector<uint8_t> CallerCommand::Document() const {
  if (sent == nullptr || caller_length < 4) return {};
  std::vector<uint8_t> doc(sent->begin(), sent->begin() + static_cast<ptrdiff_t>(caller_length));
  CloseDocument(doc);
  return doc;
}

UnsafeDatabase::RunCmdBuilders maybeAddReadPref(
    const C& ctx, std::string_view command_name, const UnsafeDatabase& db,
    UnsafeDatabase::RunCmdBuilders opts,
    std::shared_ptr<const quarro::options::RunCmdOptionsBuilder>* holder) {
  const ConcernType* concern = LookupConcern(command_name);
  // A name that is not in the table passes through quietly here; FinishCommand is where it can
  // count as a failure.
  if (concern == nullptr || *concern != ConcernType::kRead) return opts;
  // The builders are merged just to learn whether the caller has set a read preference; the merged
  // options are then dropped.
  auto [built, err] =
      quarrogo::quarroext::OptionsFromBuilders<quarro::options::RunCmdOptions>(opts);
  invariant::AssertNoError(&ctx, err, "got invalid RunCmdOptions from options builders");
  if (err || built.ReadPreference != nullptr) return opts;
  auto rp = std::make_shared<quarro::options::RunCmdOptionsBuilder>();
  rp->SetReadPreference(db.ReadPreference());
  // opts keeps a bare pointer, so the builder lives only as long as *holder does. Moving the
  // shared_ptr into the holder leaves the builder at the same address, and the pointer stays good.
  opts.push_back(rp.get());
  *holder = std::move(rp);
  return opts;
}

namespace {

// The steps after the caller's elements: bytes holds them without the document terminator.
std::pair<ModifiedCommand, base::Error> FinishCommand(
    const C& ctx, const UnsafeDatabase& db, const std::string& name, bool names_concern,
    std::vector<uint8_t> bytes, const std::optional<quarrogo::uuid::UUID>& uuid,
    UnsafeDatabase::RunCmdBuilders opts) {
  ModifiedCommand out;
  // Must be read before the first append, or Caller() would count added elements as the caller's.
  out.caller_length = bytes.size();

  // Presence decides, not the value, and sessions make no difference: the UUID is added in both
  // cases.
  if (uuid.has_value()) {
    bsoncore::AppendBinaryElement(bytes, kCollectionUUIDKey, quarrogo::uuid::kUUIDSubtype,
                                  std::span<const uint8_t>(uuid->bytes()));
  }

  // Inside a session or transaction the session supplies the concerns; a command that names
  // either concern itself gets neither added.
  if (quarro::SessionFromContext(ctx) == nullptr && !names_concern) {
    // The lookup sits inside this branch, so a command unknown to the table, such as count, still
    // runs in a session or when it names a concern itself.
    const ConcernType* concern = LookupConcern(name);
    if (concern == nullptr) {
      invariant::Assert(&ctx, false, "did not find the '%s' command in the commandToConcernMap",
                        name);
      // Reached when the fatal action returns; out then has no command, and callers must look at
      // the error first.
      return {std::move(out), invariant::AssertionError()};
    }
    switch (*concern) {
      case ConcernType::kNo:
        break;
      case ConcernType::kRead: {
        const auto& rc = db.ReadConcern();
        if (rc == nullptr || rc->Level.empty()) {
          invariant::Assert(&ctx, false, "database handle must have a non-empty read concern");
          return {std::move(out), invariant::AssertionError()};
        }
        const int32_t at = bsoncore::AppendDocumentElementStart(bytes, "readConcern");
        bsoncore::AppendStringElement(bytes, "level", rc->Level);
        (void)bsoncore::AppendDocumentEnd(bytes, at);
        break;
      }
      case ConcernType::kWrite:
        AppendWriteConcern(bytes, db.WriteConcern().get());
        break;
    }
  }
  // Nothing may be appended after this, since the terminator and the total length are now fixed.
  CloseDocument(bytes);
  out.command = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  // The pointer to the new builder lands in out.opts and its owner in out.read_pref, so the two
  // have to travel together.
  out.opts = maybeAddReadPref(ctx, name, db, std::move(opts), &out.read_pref);
  return {std::move(out), nullptr};
}

// The invariant failure of a caller's command that holds a collectionUUID key.
std::pair<ModifiedCommand, base::Error> CollectionUUIDGiven(const C& ctx, const std::string& name) {
  invariant::Assert(&ctx, false,
                    "A collectionUUID value has been found in the command '%s'. Specify it "
                    "only as a parameter to RunCommand/RunCommandCursor.",
                    name);
  return {ModifiedCommand{}, invariant::AssertionError()};
}

}  // namespace

std::pair<ModifiedCommand, base::Error> MaybeModifyCmd(
    const C& ctx, const UnsafeDatabase& db, const quarro::bson::D& cmd,
    const std::optional<quarrogo::uuid::UUID>& uuid, UnsafeDatabase::RunCmdBuilders opts) {
  if (cmd.empty()) {
    invariant::Assert(&ctx, false, "the command sent to database %s has no elements", db.Name());
    return {ModifiedCommand{}, invariant::AssertionError()};
  }
  const std::string& name = cmd.front().Key;
  bool names_concern = false;
  // Only top-level keys are looked at, and this happens before encoding, so a refused command
  // costs no marshalling.
  for (const quarro::bson::E& e : cmd) {
    if (e.Key == kCollectionUUIDKey) return CollectionUUIDGiven(ctx, name);
    if (e.Key == "readConcern" || e.Key == "writeConcern") names_concern = true;
  }

  // Uses the database's own BSON options and registry, so values are encoded under that handle's
  // settings.
  auto encoded = quarro::marshal(cmd, db.database().bsonOpts().get(), db.database().registry());
  if (!encoded) return {ModifiedCommand{}, encoded.error()};
  std::vector<uint8_t> bytes = std::move(*encoded);
  // Drop the terminator: the added elements go after the caller's.
  bytes.pop_back();
  return FinishCommand(ctx, db, name, names_concern, std::move(bytes), uuid, std::move(opts));
}

std::pair<ModifiedCommand, base::Error> MaybeModifyEncodedCmd(
    const C& ctx, const UnsafeDatabase& db, std::span<const uint8_t> cmd,
    const std::optional<quarrogo::uuid::UUID>& uuid, UnsafeDatabase::RunCmdBuilders opts) {
  base::Result<std::vector<bsoncore::Element>> elements = bsoncore::Document(cmd).Elements();
  if (!elements) return {ModifiedCommand{}, elements.error()};
  if (elements->empty()) {
    invariant::Assert(&ctx, false, "the command sent to database %s has no elements", db.Name());
    return {ModifiedCommand{}, invariant::AssertionError()};
  }
  // The first key is copied into a string of its own, which FinishCommand uses for the table
  // lookup and the messages.
  const std::string name = elements->front().Key();
  bool names_concern = false;
  for (const bsoncore::Element& e : *elements) {
    const std::span<const uint8_t> key = e.KeyBytes();
    const std::string_view k(reinterpret_cast<const char*>(key.data()), key.size());
    if (k == kCollectionUUIDKey) return CollectionUUIDGiven(ctx, name);
    if (k == "readConcern" || k == "writeConcern") names_concern = true;
  }
  // The declared length (Elements read within it), without the terminator: the added elements go
  // after the caller's.
  const uint32_t length = static_cast<uint32_t>(cmd[0]) | (static_cast<uint32_t>(cmd[1]) << 8) |
                          (static_cast<uint32_t>(cmd[2]) << 16) |
                          (static_cast<uint32_t>(cmd[3]) << 24);
  // The UUID element takes 37 bytes, a write concern of w "majority" with j 39, and a read concern
  // of "linearizable" 42. The largest of these sums is 79, within the 96 reserved; a longer w
  // string just makes the vector grow.
  std::vector<uint8_t> bytes;
  // Room for what FinishCommand adds (the collection UUID, a concern) without another copy.
  bytes.reserve(length + 96);
  // One byte less than declared drops the terminator: a declared length of 17 copies 16 bytes.
  // Anything in cmd beyond the declared length is left behind.
  bytes.assign(cmd.begin(), cmd.begin() + static_cast<ptrdiff_t>(length - 1));
  return FinishCommand(ctx, db, name, names_concern, std::move(bytes), uuid, std::move(opts));
}

}  // namespace tandry::util::dbtypes
