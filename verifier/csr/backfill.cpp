// The fetch of a full document the stream did not deliver: an insert, update or replace read
// without one (the one-batch fallback pass, or an update whose document is already gone). The
// read is at majority after the event's time, so it sees at least the event's own write; a
// collection renamed since is followed by its new name, a dropped one is remembered, and a
// document that is gone makes the event a delete.

#include <algorithm>
#include <span>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/reflect/value.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-driver/quarro/cursor.h"
#include "quarro-driver/quarro/database.h"
#include "quarro-go/quarroext/error_codes.h"
#include "quarro-go/truncate/truncate.h"
#include "shared/labelederror/builder.h"
#include "shared/logger/user_data.h"
#include "shared/tderror/tderror.h"
#include "verifier/csr/reader.h"

namespace verifier::csr {

namespace bson = quarro::bson;
namespace le = shared::labelederror;
using csevents::ParsedEvent;

namespace {

// Asks for permission first, so an id is not even rendered while user data may not be logged. A
// failed lookup gives an empty text rather than an error, as this serves log lines only.
std::string IDText(const base::Result<bson::RawValue>& id) {
  if (!shared::logger::CanLogUserData()) return std::string(csevents::kRedacted);
  return id ? id->String() : std::string();
}

// Lowercase hexadecimal, two digits a byte; only as much as a cut text can show.
std::string HexText(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Two digits a byte, so half the threshold plus one byte gives a text just longer than the
  // threshold, and the cut still happens. For a threshold of 10 that is 6 bytes, or 12 digits.
  const size_t n = std::min(bytes.size(), quarrogo::truncate::TruncateThreshold / 2 + 1);
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0xf]);
  }
  return out;
}

// A delete needs no document, and one that already has its document is left alone, so calling this
// again after a successful backfill does nothing.
bool NeedsBackfill(const ParsedEvent& ev) {
  return ev.FullDoc.empty() &&
         (ev.OpType == "insert" || ev.OpType == "update" || ev.OpType == "replace");
}

}  // namespace

// Success doesn't promise a document: FullDoc may still be empty, and the later conversion to a
// CRUD bundle then makes the event a delete. The backfill must therefore run before that
// conversion.
base::Error Reader::maybeBackfillDoc(const vcontext::Context& ctx, ParsedEvent& ev) {
  if (!NeedsBackfill(ev)) return nullptr;
  return backfillDoc(ctx, ev);
}

base::Error Reader::backfillDoc(const vcontext::Context& ctx, ParsedEvent& ev) {
  // The UUID is both the key of backfillCache_ and, on newer servers, part of the find, so nothing
  // can be done without it.
  if (!ev.CollUUID) return base::Errorf("missing UUID for backfill: %s", ev.String());
  const quarrogo::uuid::UUID uuid = *ev.CollUUID;
  base::Result<bson::RawValue> doc_id = ev.DocumentID();
  if (!doc_id) return doc_id.error();

  std::string coll = ev.Ns.Coll;
  // The cache has three answers: no entry means the event's own name is tried, a name means the
  // collection was renamed, and an empty optional means it was dropped.
  if (auto cached = backfillCache_.find(uuid); cached != backfillCache_.end()) {
    if (!cached->second) {
      logger_.Trace()
          .Str("documentID", IDText(doc_id))
          .Str("collectionUUID", uuid.String())
          .Msg("Skipping backfill for document in collection that has been dropped.");
      return nullptr;
    }
    logger_.Trace()
        .Str("oldName", coll)
        .Str("newName", *cached->second)
        .Msg("Using cached collection name for backfill.");
    coll = *cached->second;
  }

  const quarro::Database db = watcherClient_->Database(ev.Ns.DB);
  // The mismatch code is made retryable here because a rename is resolved by failing once and
  // trying again under the new name.
  const retryer::Retryer retry = retryer::New(logger_, settings_)
                                     .WithErrorCodes({quarrogo::quarroext::CollectionUUIDMismatch});
  return retry.Run(
      ctx, "backfill document", [&](const vcontext::Context& c, retryer::State&) -> base::Error {
        // Built anew in each attempt, since coll may have changed in the one before.
        bson::D cmd{
            {"find", coll},
            {"filter", bson::D{{"_id", bson::Value::Of(*doc_id)}}},
            {"readConcern", bson::D{{"level", "majority"}, {"afterClusterTime", ev.ClusterTime}}}};
        // Servers before 6.0 get a find by name alone. The rename and drop handling below depends
        // on the server comparing this UUID with the collection's.
        if (!isPre60_) {
          cmd.push_back(
              {"collectionUUID",
               bson::Binary{4, std::vector<uint8_t>(uuid.bytes().begin(), uuid.bytes().end())}});
        }
        auto failure = [&](std::string message, base::Error cause) {
          auto builder = le::NewBuilder(std::move(message));
          builder.WithWrappedError(std::move(cause))
              .WithUUIDNamespace(ev.Ns.DB, coll, uuid)
              .WithFailedCommand("find");
          // The command is an extra for the error report; if it can't be marshaled, the error goes
          // out without it.
          if (auto bytes = bson::Marshal(cmd)) builder.WithFailedRunCommand(std::move(*bytes));
          return builder.WithLabels(le::kFailedDBOperationError).Build().ToError();
        };

        auto cursor = db.RunCommandCursor(c, base::reflect::Value::OfConst(cmd));
        if (!cursor) {
          auto [actual, is_mismatch, name_err] =
              shared::tderror::GetActualCollectionNameAndIsCollectionUUIDMismatchError(
                  cursor.error());
          if (!is_mismatch)
            return failure("error opening find cursor for backfill", cursor.error());
          // Must come before the test for an empty name: a mismatch whose name could not be read
          // would otherwise pass for a drop and be cached as one.
          if (name_err) return name_err.ToError();
          if (!actual.empty()) {
            // Renamed after the event: the next attempt reads under the new name.
            coll = actual;
            backfillCache_[uuid] = actual;
            // Returned as it came, so that the retryer recognizes its code and starts the next
            // attempt.
            return cursor.error();
          }
          logger_.Debug()
              .Str("documentID", IDText(doc_id))
              .Str("collectionUUID", uuid.String())
              .Msg("On backfill, found dropped collection.");
          // Later events of this collection skip the read. Returning no error ends the retries and
          // leaves FullDoc empty.
          backfillCache_[uuid] = std::nullopt;
          return nullptr;
        }
        std::unique_ptr<quarro::Cursor> cur = std::move(*cursor);
        // Closes the cursor on every way out of the attempt. It is declared after cur and so
        // destroyed before it, while the cursor still exists.
        struct Closer {
          const vcontext::Context& ctx;
          quarro::Cursor& cur;
          ~Closer() { (void)cur.Close(ctx); }
        } closer{c, *cur};

        if (cur->Next(c)) {
          // Copies the bytes, because the event outlives the cursor that holds them.
          ev.FullDoc = bson::Raw(
              bson::SharedBytes(std::vector<uint8_t>(cur->Current.begin(), cur->Current.end())));
          // Spares the work of building the hexadecimal text when trace lines are not written.
          if (logger_.GetLevel() <= eventlog::TraceLevel) {
            logger_.Trace()
                .Object("event", ev)
                .Str("truncatedRawBytes",
                     shared::logger::CanLogUserData()
                         ? quarrogo::truncate::TruncateText(HexText(ev.FullDoc.bytes()))
                         : std::string(csevents::kRedacted))
                .Msg("On backfill, got new doc.");
          }
          return nullptr;
        }
        // Next gives false both at the end and on a failure. Without this check a failed read
        // would look like a missing document and turn the event into a delete.
        if (base::Error err = cur->Err()) {
          logger_.Debug().Str("documentID", IDText(doc_id)).Msg("On backfill, got cursor err.");
          return failure("error reading find cursor for backfill", err);
        }
        // Nothing is cached here: one document is gone, but its collection can still hold others.
        logger_.Trace().Str("documentID", IDText(doc_id)).Msg("On backfill, got no doc.");
        return nullptr;
      });
}

}  // namespace verifier::csr
