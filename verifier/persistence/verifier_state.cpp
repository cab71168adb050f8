// The state records of DBClient: the one verifier state record (its stored form, creation,
// lookup and the two single-field updates) and the collection state records, which the
// collection state store encodes and this file only stores and reads back.

#include "verifier/persistence/verifier_state.h"

#include <utility>

#include "base/format.h"
#include "base/reflect/value.h"
#include "internal/tandry/invariant/invariant.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/raw.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/quarro/errors.h"
#include "quarro-driver/quarro/options/write_options.h"
#include "quarro-go/ctxutil/ctxutil.h"
#include "quarro-go/resumetoken/resumetoken.h"
#include "verifier/persistence/db_client.h"
#include "verifier/persistence/db_op_error.h"
#include "verifier/retryer/retryer.h"

namespace verifier::persistence {
namespace {

namespace bc = quarro::bsoncore;
using quarro::bson::D;
using quarro::bson::Value;

// Moves the bytes into the buffer held by the Raw, so the result does not point into a vector that
// ends with this call.
quarro::bson::Raw RawOf(std::vector<uint8_t> bytes) {
  return quarro::bson::Raw{quarro::bson::SharedBytes(std::move(bytes))};
}

// Reports the field and the type found, but not the stored value.
base::Error WrongType(std::string_view key, const bc::Value& v) {
  return base::Errorf("verifier state doc: %s has BSON type %s", key, bc::String(v.type));
}

}  // namespace

// --- The stored form ----------------------------------------------------------------------------

base::Result<std::vector<uint8_t>> MarshalVerifierStateDoc(const VerifierStateDoc& doc) {
  // The record has the same four elements in the same order whatever is set. An unset option is
  // written as an explicit null, which UnmarshalVerifierStateDoc turns back into an unset option.
  std::vector<uint8_t> out;
  // start remembers where the document began, because its length prefix can be filled in only at
  // AppendDocumentEnd, when the size is known.
  const int32_t start = bc::AppendDocumentStart(out);
  bc::AppendInt32Element(out, "_id", doc.Id);
  if (auto [filter, ok] = doc.NamespaceFilter.Get(); ok) {
    auto bytes = filter.MarshalBSON();
    if (!bytes) return base::Unexpected(bytes.error());
    bc::AppendDocumentElement(out, "namespaceFilter", *bytes);
  } else {
    bc::AppendNullElement(out, "namespaceFilter");
  }
  if (auto [token, ok] = doc.ResumeToken.Get(); ok) {
    // Binary subtype 0, the same one UpdateResumeToken writes, so the stored form does not depend
    // on which of the two wrote it.
    bc::AppendBinaryElement(out, "resumeToken", 0, token);
  } else {
    bc::AppendNullElement(out, "resumeToken");
  }
  if (auto [ts, ok] = doc.FinishAtTs.Get(); ok) {
    bc::AppendTimestampElement(out, "finishAtTs", ts.T, ts.I);
  } else {
    bc::AppendNullElement(out, "finishAtTs");
  }
  if (base::Error err = bc::AppendDocumentEnd(out, start)) return base::Unexpected(err);
  return out;
}

// Checks the document as a whole, then walks its elements once and picks fields by key, so their
// order does not matter. Unknown keys are ignored, absent fields keep their defaults, and a
// repeated key takes its last non-null value. The first element with a bad value or a wrong type
// ends the read with an error, and no partial record is returned.
base::Result<VerifierStateDoc> UnmarshalVerifierStateDoc(std::span<const uint8_t> bytes) {
  const bc::Document doc(bytes);
  if (base::Error err = doc.Validate()) {
    return base::Unexpected(base::Wrap(err, "verifier state doc is not a valid document"));
  }
  auto elems = doc.Elements();
  if (!elems) return base::Unexpected(elems.error());
  VerifierStateDoc out;
  for (const bc::Element& e : *elems) {
    const std::string key = e.Key();
    const bc::Value v = e.Value();
    if (v.Validate()) return base::Unexpected(base::Errorf("verifier state doc: bad %s", key));
    // Has to come before the type checks: a record without a resume token stores null there, and
    // BinaryOK would otherwise reject it as a wrong type.
    if (v.type == bc::TypeNull) continue;
    if (key == "_id") {
      auto id = v.Int32OK();
      if (!id) return base::Unexpected(WrongType(key, v));
      out.Id = *id;
    } else if (key == "namespaceFilter") {
      auto sub = v.DocumentOK();
      if (!sub) return base::Unexpected(WrongType(key, v));
      namespacefilter::Filter filter;
      if (base::Error err = filter.UnmarshalBSON(sub->bytes())) {
        return base::Unexpected(base::Wrap(err, "verifier state doc: namespaceFilter"));
      }
      out.NamespaceFilter = quarrogo::option::Some(std::move(filter));
    } else if (key == "resumeToken") {
      auto bin = v.BinaryOK();
      if (!bin) return base::Unexpected(WrongType(key, v));
      // Copies the token, so the returned record does not depend on the lifetime of the input
      // bytes.
      out.ResumeToken =
          quarrogo::option::Some(std::vector<uint8_t>(bin->data.begin(), bin->data.end()));
    } else if (key == "finishAtTs") {
      auto ts = v.TimestampOK();
      if (!ts) return base::Unexpected(WrongType(key, v));
      out.FinishAtTs = quarrogo::option::Some(quarro::bson::Timestamp{ts->t, ts->i});
    }
  }
  return out;
}

// --- The verifier state record ------------------------------------------------------------------

shared::ns::Namespace DBClient::VerifierStateCollectionNS() const {
  return {db_name_, std::string(kVerifierStateCollection)};
}

base::Error DBClient::CreateVerifierStateCollection(const vcontext::Context& ctx) {
  return createColl(ctx, db_name_, std::string(kVerifierStateCollection),
                    VerifierStateCollection());
}

// Creates the collection first, then inserts a record in which only the namespace filter may be
// set. The resume token and finishAtTs are stored as null until UpdateResumeToken and
// UpdateFinishAtTs fill them in. An empty filter option is valid and is stored as null too.
base::Error DBClient::InitializeAndPersistVerifierStateDoc(
    const vcontext::Context& ctx, const quarrogo::option::Option<namespacefilter::Filter>& filter) {
  if (base::Error err = CreateVerifierStateCollection(ctx)) return err;
  persistence::VerifierStateDoc doc;
  doc.NamespaceFilter = filter;
  auto bytes = MarshalVerifierStateDoc(doc);
  // The collection already exists when this fails; only the record is missing.
  if (!bytes) return base::Wrap(bytes.error(), "could not marshal verifier state doc to BSON");
  const std::string ns = VerifierStateCollectionNS().String();
  // A retried insert can meet the record that its own earlier attempt stored, so the insert goes
  // through the helper for duplicate keys instead of a bare insert.
  if (base::Error err =
          InsertOneAndHandleDupeKeyErr(ctx, VerifierStateCollection(), *bytes,
                                       base::Sprintf("persisting verifier state to %s", ns))) {
    return err;
  }
  logger_.Debug().Msg(base::Sprintf("Persisted verifier state to %s", ns));
  return nullptr;
}

// Looks the record up by its fixed _id under a retry loop. Inside the loop a missing record is an
// error like any other; only after the loop does it become an empty option, which is also what
// NoopClient returns. Callers can thus tell "nothing stored" from a failed read.
base::Result<quarrogo::option::Option<persistence::VerifierStateDoc>> DBClient::VerifierStateDoc(
    const vcontext::Context& ctx) {
  using Doc = persistence::VerifierStateDoc;
  auto found =
      retryer::New(logger_, settings_)
          .RunWithValue<Doc>(
              ctx,
              base::Sprintf("retrieving stored state from %s",
                            VerifierStateCollectionNS().String()),
              [&](const vcontext::Context& c, retryer::State&) -> base::Result<Doc> {
                const D filter{{"_id", Value(kStateDocID)}};
                auto [raw, err] = VerifierStateCollection()
                                      .FindOne(c, base::reflect::Value::OfConst(filter))
                                      .Raw();
                if (err) {
                  // err must stay reachable inside this wrapper, because the ErrNoDocuments check
                  // after the loop searches the returned error for it.
                  return base::Unexpected(DBOpError(
                      base::Sprintf("error looking up state for _id = %d", kStateDocID), err));
                }
                // Decoding is part of the attempt, so a record that cannot be decoded is also
                // reported through the retryer.
                return UnmarshalVerifierStateDoc(raw);
              });
  if (found) return quarrogo::option::Some(*std::move(found));
  if (base::Is(found.error(), quarro::ErrNoDocuments)) {
    return quarrogo::option::Option<Doc>();
  }
  return base::Unexpected(found.error());
}

// Replaces the resume token of the existing state record. The update does not ask for an upsert,
// so InitializeAndPersistVerifierStateDoc has to have stored the record before.
base::Error DBClient::UpdateResumeToken(const vcontext::Context& ctx,
                                        std::span<const uint8_t> token) {
  const tandry::invariant::BareLogger has_logger(logger_);
  tandry::invariant::Assert(&has_logger, !token.empty(),
                            "cannot update verifier state resume token with empty resume token");
  // Should Assert return, this check still keeps an empty token from being written over the stored
  // one.
  if (token.empty()) return base::New("cannot update verifier state resume token with empty token");
  // Serves only the operation's description; what gets stored is the token bytes as passed in.
  const quarrogo::resumetoken::ResumeToken text(
      RawOf(std::vector<uint8_t>(token.begin(), token.end())));
  return retryer::New(logger_, settings_)
      .Run(ctx,
           base::Sprintf("updating resume token of verifier state to %s in %s", text.String(),
                         VerifierStateCollectionNS().String()),
           [&](const vcontext::Context& c, retryer::State&) -> base::Error {
             const D filter{{"_id", Value(kStateDocID)}};
             // $set names one field, so the namespace filter and finishAtTs keep their stored
             // values. Running it again writes the same token, which makes a repeated attempt
             // harmless.
             const D update{
                 {"$set", Value(D{{"resumeToken",
                                   Value(quarro::bson::Binary{
                                       0, std::vector<uint8_t>(token.begin(), token.end())})}})}};
             auto r = VerifierStateCollection().UpdateOne(c, base::reflect::Value::OfConst(filter),
                                                          base::reflect::Value::OfConst(update));
             if (!r.err) return nullptr;
             return DBOpError(
                 base::Sprintf("failed to update the resume token for state doc _id = %d",
                               kStateDocID),
                 quarrogo::ctxutil::RelevantErr(c, r.err));
           });
}

// Works like UpdateResumeToken, on finishAtTs alone, and likewise needs the state record to exist.
// A timestamp with T = 100 and I = 2 appears as {100 2} in the operation's description.
base::Error DBClient::UpdateFinishAtTs(const vcontext::Context& ctx, quarro::bson::Timestamp ts) {
  return retryer::New(logger_, settings_)
      .Run(ctx,
           base::Sprintf("updating finishAtTs of verifier state to {%d %d} in %s", ts.T, ts.I,
                         VerifierStateCollectionNS().String()),
           [&](const vcontext::Context& c, retryer::State&) -> base::Error {
             const D filter{{"_id", Value(kStateDocID)}};
             // Sets an absolute value, so an attempt that is repeated after having taken effect
             // leaves the same result.
             const D update{{"$set", Value(D{{"finishAtTs", Value(ts)}})}};
             auto r = VerifierStateCollection().UpdateOne(c, base::reflect::Value::OfConst(filter),
                                                          base::reflect::Value::OfConst(update));
             if (!r.err) return nullptr;
             return DBOpError(
                 base::Sprintf("failed to update finishAtTs state doc _id = %d", kStateDocID),
                 r.err);
           });
}

// --- Collection state records -------------------------------------------------------------------

base::Error DBClient::InsertCollectionStateItem(const vcontext::Context& ctx,
                                                const CollStateItem& item) {
  // Encoded once, before the insert, so an item that cannot be encoded fails without touching the
  // database.
  auto bytes = item.MarshalBSON();
  if (!bytes) return base::Wrap(bytes.error(), "could not marshal collection state item to BSON");
  const std::string uuid = item.UUID().String();
  if (base::Error err = InsertOneAndHandleDupeKeyErr(
          ctx, CollStatesCollection(), *bytes,
          base::Sprintf("inserting collection state for created collection %s", uuid))) {
    // Adds the _id and the namespace to the error, which the helper was given only as a
    // description.
    return base::Wrap(err, base::Sprintf("failed to insert one document with _id = %s in the %s "
                                         "namespace",
                                         uuid, CollStatesCollectionNS().String()));
  }
  return nullptr;
}

// Without upsert: a collection that has no state record yet does not get one here.
base::Error DBClient::UpdateCollectionStateItem(const vcontext::Context& ctx,
                                                const CollStateItem& item) {
  return updateCollectionStateItem(ctx, item, false);
}

// With upsert: the record is created when none has this UUID as its _id, and updated otherwise.
base::Error DBClient::UpsertCollectionStateItem(const vcontext::Context& ctx,
                                                const CollStateItem& item) {
  return updateCollectionStateItem(ctx, item, true);
}

// Shared body of the update and the upsert; the flag changes only the wording of the description
// and the option sent along. The item supplies its own encoding, which becomes the operand of
// $set, so stored fields that the encoding does not contain are left alone.
base::Error DBClient::updateCollectionStateItem(const vcontext::Context& ctx,
                                                const CollStateItem& item, bool upsert) {
  const char* verb = upsert ? "inserting or updating" : "updating";
  const quarrogo::uuid::UUID uuid = item.UUID();
  base::Error err = retryer::New(logger_, settings_)
                        .Run(ctx,
                             base::Sprintf("%s collection state for %s to set phase to %s", verb,
                                           uuid.String(), item.PhaseDesc()),
                             [&](const vcontext::Context& c, retryer::State&) -> base::Error {
                               // Encoded within the attempt, unlike in InsertCollectionStateItem,
                               // so each try encodes the item afresh and an encoding failure is
                               // returned as that attempt's error.
                               auto bytes = item.MarshalBSON();
                               if (!bytes) return bytes.error();
                               std::vector<uint8_t> update;
                               const int32_t start = bc::AppendDocumentStart(update);
                               // Nests the encoded item as it is, giving {"$set": {...item
                               // fields...}}, without decoding it into a D first.
                               bc::AppendDocumentElement(update, "$set", *bytes);
                               if (base::Error e = bc::AppendDocumentEnd(update, start)) return e;
                               const D filter{{"_id", Value::Of(uuid)}};
                               auto opts = quarro::options::UpdateOne().SetUpsert(upsert);
                               // Takes over the finished bytes, so update must not be used after
                               // this line.
                               const quarro::bson::Raw raw = RawOf(std::move(update));
                               auto r = CollStatesCollection().UpdateOne(
                                   c, base::reflect::Value::OfConst(filter),
                                   base::reflect::Value::OfConst(raw), {&opts});
                               if (!r.err) return nullptr;
                               return quarrogo::ctxutil::RelevantErr(c, r.err);
                             });
  if (err) {
    // Wrapped after the loop, so the context is added once however many attempts were made.
    return base::Wrap(err,
                      base::Sprintf("error updating the %s collection with the new phase for _id "
                                    "= %s",
                                    CollStatesCollectionNS().String(), uuid.String()));
  }
  return nullptr;
}

// Returns every collection state record as raw bytes and leaves decoding to the caller. No sort is
// requested, so callers must not rely on the order. An empty collection gives an empty list, not
// an error.
base::Result<std::vector<std::vector<uint8_t>>> DBClient::AllCollectionStateDocs(
    const vcontext::Context& ctx) {
  using Docs = std::vector<std::vector<uint8_t>>;
  return retryer::New(logger_, settings_)
      .RunWithValue<Docs>(ctx,
                          base::Sprintf("retrieving collection state docs from %s",
                                        CollStatesCollectionNS().String()),
                          [&](const vcontext::Context& c, retryer::State&) -> base::Result<Docs> {
                            auto cursor =
                                CollStatesCollection().Find(c, base::reflect::Value::OfConst(D{}));
                            if (!cursor) {
                              return base::Unexpected(DBOpError(
                                  "failed to execute a find for all docs in the collection",
                                  cursor.error(), db_name_, std::string(kCollStatesCollection)));
                            }
                            // Local to the attempt: if reading the cursor fails halfway, the next
                            // attempt starts from an empty list and cannot return a record twice.
                            Docs docs;
                            // Reads the cursor to its end, so all the records are in memory at
                            // once.
                            if (base::Error err = (*cursor)->All(c, docs)) {
                              return base::Unexpected(DBOpError(
                                  "failed to read the cursor for all docs in the collection", err,
                                  db_name_, std::string(kCollStatesCollection)));
                            }
                            return docs;
                          });
}

}  // namespace verifier::persistence
