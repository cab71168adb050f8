// Data commands: insert, find (tailable cursors too), getMore, killCursors, update, delete,
// count and distinct.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>

#include <fmt/format.h>

#include "base/prefetch.h"
#include "testcluster/auth/session.h"
#include "testcluster/auth/user_store.h"
#include "testcluster/commands/collection_uuid.h"
#include "testcluster/commands/command_env.h"
#include "testcluster/commands/probe_support.h"
#include "testcluster/commands/router_metadata.h"
#include "testcluster/commands/sessions.h"
#include "testcluster/commands/tailable_cursor.h"
#include "testcluster/commands/write_ops.h"
#include "testcluster/core/errors.h"
#include "testcluster/core/parallel.h"
#include "testcluster/query/compare.h"
#include "testcluster/query/id_range.h"
#include "testcluster/query/json_schema.h"
#include "testcluster/query/matcher.h"
#include "testcluster/query/pipeline.h"
#include "testcluster/query/query.h"
#include "testcluster/query/update.h"

namespace testcluster {

// Builds a new document with _id as its first field and the other fields after it in their old
// order. A missing _id gets a fresh ObjectId; an array, regex or undefined _id fails with
// kBadValue. For example {x: 1, _id: 7} becomes {_id: 7, x: 1}.
base::Result<Document> WithIdFirst(Document doc) {
  Document out;
  const Value* id = doc.Get("_id");
  if (id != nullptr &&
      (id->type == Type::kArray || id->type == Type::kRegex || id->type == Type::kUndefined)) {
    return base::Unexpected(
        CmdError(kBadValue, fmt::format("can't use a{} {} for _id",
                                        id->type == Type::kArray ? "n" : "", TypeName(id->type))));
  }
  out.Append("_id", id != nullptr ? *id : NewObjectId());
  for (Field& f : doc.fields()) {
    // Skipping the key by name, not by position, also drops a repeated _id: the one that Get
    // returned is the one kept.
    if (f.key != "_id") out.Append(f.key, std::move(f.value));
  }
  return out;
}

// Turns one statement's error into an entry of the reply's writeErrors; index is the statement's
// position in the batch. An error that is not a CommandError has no code of its own and is
// reported as kInternalError. The extra fields of a CommandError, such as the errInfo that
// Validator::Check attaches, go between code and errmsg.
Document WriteErrorEntry(size_t index, const base::Error& err) {
  const CommandError* ce = base::As<CommandError>(err);
  int32_t code = ce != nullptr ? ce->code() : kInternalError;
  Document e;
  e.Append("index", Value::Int32(static_cast<int32_t>(index)));
  e.Append("code", Value::Int32(code));
  if (ce != nullptr) {
    for (const Field& f : ce->extra().fields()) e.Append(f.key, f.value);
  }
  e.Append("errmsg", Value::String(err.Message()));
  return e;
}

// Fails on a view; a missing collection is created when `create` is set and left null otherwise.
base::Result<Collection*> WriteTarget(CommandEnv& env, std::string_view db, std::string_view coll,
                                      bool create) REQUIRES(env.store().mu) {
  // The view check comes before creation, so a write to a view's name fails even with create set.
  // Callers must handle a null result when create is false: Update then leaves the statement
  // without effect, and RunDelete returns success with nothing deleted.
  Collection* c = env.store().GetCollection(db, coll);
  if (c != nullptr && c->is_view()) {
    return base::Unexpected(
        CmdError(kCommandNotSupportedOnView,
                 fmt::format("Namespace {}.{} is a view, not a collection", db, coll)));
  }
  if (c == nullptr && create) return env.store().GetOrCreate(db, coll);
  return c;
}

// Gives nullopt whenever there is nothing to enforce: no validator document or an empty one, a
// truthy bypassDocumentValidation in the command, or validationLevel "off". Callers build one per
// batch, statement or command and test the optional before calling Check.
std::optional<Validator> Validator::For(const CommandEnv& env, const Collection& c) {
  const Value* filter = c.options().Get("validator");
  if (filter == nullptr || filter->type != Type::kDocument || filter->doc.empty()) {
    return std::nullopt;
  }
  if (const Value* bypass = env.body.Get("bypassDocumentValidation");
      bypass != nullptr && Truthy(*bypass)) {
    return std::nullopt;
  }
  const Value* level = c.options().Get("validationLevel");
  const Value* action = c.options().Get("validationAction");
  if (level != nullptr && level->type == Type::kString && level->str == "off") return std::nullopt;
  Validator v;
  // warn_log_ is filled only for the action "warn", along with the connection id and namespace its
  // log line needs. Check tells its two modes apart by that pointer: set means log and accept,
  // null means refuse.
  if (action != nullptr && action->type == Type::kString && action->str == "warn") {
    v.warn_log_ = env.state.log.get();
    v.connection_id_ = env.conn.connection_id;
    v.ns_ = c.ns();
  }
  v.filter_ = filter->doc;
  // Only the exact string "moderate" relaxes the check. A missing level, or another value than
  // "off" and "moderate", leaves moderate_ false, and updates are then checked regardless of how
  // the old version stood.
  v.moderate_ = level != nullptr && level->type == Type::kString && level->str == "moderate";
  return v;
}

namespace {

// What errInfo.details says of one clause of a validator: the operator that failed and how, and
// for a $jsonSchema the rules of the schema that `doc` breaks.
Document ClauseDetails(const Field& clause, const Document& doc) {
  // The schema is matched a second time just to collect the broken rules; the result is dropped
  // because the caller already knows that this clause failed.
  if (clause.key == "$jsonSchema" && clause.value.type == Type::kDocument) {
    std::vector<Value> rules;
    (void)MatchesJsonSchema(clause.value.doc, doc, &rules);
    Document d;
    d.Append("operatorName", Value::String("$jsonSchema"))
        .Append("schemaRulesNotSatisfied", Value::Array(std::move(rules)));
    return d;
  }
  // These defaults describe a plain equality: {status: "open"} is reported as $eq with "comparison
  // failed". The branches below replace them when the clause names an operator.
  std::string op = "$eq";
  std::string reason = "comparison failed";
  // An operator at the top level of the filter is the clause's own key. $expr, $and and $nor have
  // wordings of their own; other ones, such as $or, report that none of the clauses matched.
  if (!clause.key.empty() && clause.key[0] == '$') {
    op = clause.key;
    reason = op == "$expr" ? "expression did not match" : "none of the clauses matched";
    if (op == "$and" || op == "$nor") reason = "some of the clauses did not match";
  } else if (clause.value.type == Type::kDocument && !clause.value.doc.empty() &&
             !clause.value.doc.fields()[0].key.empty() &&
             clause.value.doc.fields()[0].key[0] == '$') {
    // The first operator under the field names the failure, so {age: {$gte: 18, $lt: 65}} is
    // reported as $gte whichever bound was missed. The whole clause is still shown in specifiedAs.
    // Operators other than $exists and $type keep "comparison failed".
    op = clause.value.doc.fields()[0].key;
    if (op == "$exists") reason = "field did not exist";
    if (op == "$type") reason = "type did not match";
  }
  Document specified;
  specified.Append(clause.key, clause.value);
  Document d;
  d.Append("operatorName", Value::String(op))
      .Append("specifiedAs", Value::Doc(std::move(specified)))
      .Append("reason", Value::String(reason));
  return d;
}

}  // namespace

// Returns null when the write may go on, otherwise an error whose extra field errInfo explains the
// failure. before is the stored version for an update and null for an insert. The details are
// gathered only after the document has failed and the moderate level has not excused it, so a
// valid document costs one match.
base::Error Validator::Check(const Document* before, const Document& after) const {
  if (base::Error err = ValidateFilter(filter_)) return err;
  base::Result<bool> ok = MatchesOrError(filter_, after);
  if (!ok) return ok.error();
  if (*ok) return nullptr;
  // At the moderate level a document that already broke the rules may stay broken. With {age:
  // {$gte: 18}}, changing age from 10 to 12 passes, while changing it from 20 to 12 fails. An
  // insert has no earlier version and gets no such excuse.
  if (moderate_ && before != nullptr) {
    base::Result<bool> was = MatchesOrError(filter_, *before);
    if (was && !*was) return nullptr;
  }
  Document details;
  // A filter of one clause reports that clause directly. Several top-level clauses act as an
  // implicit $and, so they are reported under $and with a list of those that failed.
  if (filter_.size() == 1) {
    details = ClauseDetails(filter_.fields()[0], after);
  } else {
    std::vector<Value> failed;
    // Each clause is matched alone to find the ones at fault. With {a: 1, b: 2} and the document
    // {a: 1, b: 3}, clause 0 matches and is skipped, and only an entry with index 1 is added. A
    // clause whose match gives an error is listed as well.
    for (size_t i = 0; i < filter_.size(); ++i) {
      Document one;
      one.Append(filter_.fields()[i].key, filter_.fields()[i].value);
      base::Result<bool> m = MatchesOrError(one, after);
      if (m && *m) continue;
      Document entry;
      entry.Append("index", Value::Int32(static_cast<int32_t>(i)))
          .Append("details", Value::Doc(ClauseDetails(filter_.fields()[i], after)));
      failed.push_back(Value::Doc(std::move(entry)));
    }
    details.Append("operatorName", Value::String("$and"))
        .Append("clausesNotSatisfied", Value::Array(std::move(failed)));
  }
  const Value* id = after.Get("_id");
  // In warn mode the failure is logged with the document's _id and null is returned, so the caller
  // carries on with the write as if the document had passed.
  if (warn_log_ != nullptr) {
    const std::string shown = id != nullptr ? ToDebugString(*id) : "null";
    warn_log_->Warning(connection_id_, "", "Document would fail validation",
                       {{"namespace", ns_}, {"document", shown}});
    return nullptr;
  }
  Document info;
  info.Append("failingDocumentId", id != nullptr ? *id : Value::Null())
      .Append("details", Value::Doc(std::move(details)));
  // errInfo travels as the error's extra document, which WriteErrorEntry copies field by field
  // into the writeErrors entry.
  Document extra;
  extra.Append("errInfo", Value::Doc(std::move(info)));
  return base::MakeError<CommandError>(kDocumentValidationFailure, "Document failed validation",
                                       std::vector<std::string>{}, std::move(extra));
}

// Replaces each zero timestamp among the top-level fields with the same given time; timestamps
// inside nested documents or arrays are left as they are. doc is taken by value, so the caller's
// own version changes only if it assigns the result back.
Document WithEmptyTimestampsSet(Document doc, const Value& time) {
  for (Field& f : doc.fields()) {
    if (f.value.type == Type::kTimestamp && f.value.num == 0) f.value = time;
  }
  return doc;
}

namespace {

// Checks the whole array before a single statement runs. A missing array, an item that is not a
// document or a batch over max_write_batch_size therefore fails the command as a whole instead of
// giving a writeErrors entry for one statement.
base::Result<std::vector<const Value*>> StatementArray(const CommandEnv& env,
                                                       std::string_view field) {
  const Value* v = env.body.Get(field);
  if (v == nullptr || v->type != Type::kArray) {
    return base::Unexpected(CmdError(
        kFailedToParse,
        fmt::format("BSON field '{}.{}' is missing but a required field", env.name, field)));
  }
  std::vector<const Value*> items = v->Items();
  for (const Value* item : items) {
    if (item->type != Type::kDocument) {
      return base::Unexpected(CmdError(
          kTypeMismatch, fmt::format("BSON field '{}.{}' holds a non-object", env.name, field)));
    }
  }
  if (static_cast<int64_t>(items.size()) > env.state.options.max_write_batch_size) {
    return base::Unexpected(
        CmdError(kInvalidLength,
                 fmt::format("Write batch sizes must be between 1 and {}. Got {} operations.",
                             env.state.options.max_write_batch_size, items.size())));
  }
  return items;
}

}  // namespace

// Stored documents obey the maxBsonObjectSize the handshake announced.
base::Error CheckSize(const CommandEnv& env, const Document& doc, bool updated) {
  // Encodes the document only to measure it. A caller that already holds the encoded bytes, as
  // RunUpdate does, should use the overload that takes a size and so avoid a second encoding.
  return CheckSize(env, EncodeDocument(doc).size(), updated);
}

// The limit itself is allowed: with a limit of 1000, a document of 1000 bytes passes and one of
// 1001 fails. updated changes nothing about the test, only which error code and message are given.
base::Error CheckSize(const CommandEnv& env, size_t size, bool updated) {
  auto limit = static_cast<size_t>(env.state.options.max_bson_object_size);
  if (size <= limit) return nullptr;
  if (updated) {
    return CmdError(17419, fmt::format("Resulting document after update is larger than {}", limit));
  }
  return CmdError(10334, fmt::format("object to insert too large. size in bytes: {}, max size: {}",
                                     size, limit));
}

namespace {

// With no errors the field is left out altogether, not sent as an empty array.
void AppendWriteErrors(Document& reply, std::vector<Document> errors) {
  if (errors.empty()) return;
  std::vector<Value> items;
  for (Document& e : errors) items.push_back(Value::Doc(std::move(e)));
  reply.Append("writeErrors", Value::Array(std::move(items)));
}

// The fields every write command starts with: the collection, "ordered" (default true) and
// the statements under the command's array field. Statement pointers live as long as env.body.
struct WriteArgs {
  std::string coll;
  bool ordered = true;
  std::vector<const Value*> statements;
};

// Shared by Update and Delete, and returns the first argument error it meets. Insert reads its
// arguments itself because its documents may arrive as raw bytes instead of as an array in the
// body.
base::Result<WriteArgs> ParseWriteArgs(const CommandEnv& env, std::string_view statements_field) {
  base::Result<std::string> coll = CollectionArg(env);
  if (!coll) return base::Unexpected(coll.error());
  base::Result<bool> ordered = BoolArg(env, "ordered", true);
  if (!ordered) return base::Unexpected(ordered.error());
  base::Result<std::vector<const Value*>> statements = StatementArray(env, statements_field);
  if (!statements) return base::Unexpected(statements.error());
  return WriteArgs{std::move(*coll), *ordered, std::move(*statements)};
}

// The error a failCommand's failDocuments gives the insert's document i, if it names it.
base::Error FailedByFailPoint(const CommandEnv& env, size_t i, const StoredDocument& doc) {
  // Callers must have checked that failing_documents is set, since it is dereferenced here without
  // a test. The same goes for its error_code once an entry matches.
  const FailAction& fail = *env.failing_documents;
  for (const Value& which : fail.fail_documents) {
    int64_t index = -1;
    const Value* at = which.doc.Get("index");
    const Value* id = which.doc.Get("_id");
    // An entry with an index is decided by the index alone; its _id is read only when no index is
    // given, so an entry needs one of the two. A negative index turns into a huge unsigned number
    // and matches no document. Comparing with field 0 relies on the stored form having _id first.
    bool hit = at != nullptr ? at->AsInt64(&index) && static_cast<size_t>(index) == i
                             : CompareValues(*id, doc.tree().fields()[0].value) == 0;
    if (hit) {
      return CmdError(*fail.error_code,
                      fail.errmsg.value_or("Failing write due to the failCommand fail point"));
    }
  }
  return nullptr;
}

// The bytes an insert stores for doc: the same bytes when _id comes first (a view of the
// request's slab when it has one), else _id (made when missing) moved to the front in a copy of its
// own; *id_hash is set to the stored _id's IdTable::Hash. The view of a slab is left to the
// caller (the result is null then): the documents of a slab share its reference count, which
// threads making views at once would fight over. REQUIRES: doc passed ValidateDocument; with a
// slab, doc lies in its bytes.
base::Result<DocPtr> StoredForInsert(std::span<const uint8_t> doc, bool in_slab,
                                     uint64_t* id_hash) {
  std::optional<TopLevelElement> id = FindTopLevel(doc, "_id");
  if (id) {
    Type t = id->value.type;
    // The same _id types are refused as in WithIdFirst, but here on the raw element, so the
    // document need not be parsed into a tree.
    if (t == Type::kArray || t == Type::kRegex || t == Type::kUndefined) {
      return base::Unexpected(CmdError(
          kBadValue,
          fmt::format("can't use a{} {} for _id", t == Type::kArray ? "n" : "", TypeName(t))));
    }
  }
  std::vector<uint8_t> out;
  if (id) *id_hash = IdTable::Hash(id->value);
  // The elements begin right after the 4-byte length, so an _id starting at offset 4 is already
  // the first field and the bytes can be stored unchanged.
  if (id && id->begin == 4) {
    // A null pointer inside a successful result is the mark for "make the slab view later"; Insert
    // looks for it after its threads are done.
    if (in_slab) return DocPtr();
    out.assign(doc.begin(), doc.end());
    return StoredDocument::FromBytes(std::move(out));
  }
  // Layout: int32 length, elements, NUL. The _id element goes first, the others keep their order.
  out.reserve(doc.size() + 18);
  // These 4 bytes hold the place of the length, written at the end when the final size is known.
  // The 18 bytes of extra room reserved above cover a made _id: 1 type byte, 4 for the key with
  // its NUL and 12 for the ObjectId, 17 in total.
  out.resize(4);
  if (id) {
    // Three copies put _id in front. For a 30-byte document with _id at offsets 10 to 20, they
    // take bytes 10 to 20, then 4 to 10, then 20 to 29. With the 4-byte length and the closing NUL
    // that is 4 + 10 + 6 + 9 + 1 = 30 bytes again.
    out.insert(out.end(), doc.begin() + id->begin, doc.begin() + id->end);
    out.insert(out.end(), doc.begin() + 4, doc.begin() + id->begin);
    out.insert(out.end(), doc.begin() + id->end, doc.end() - 1);
  } else {
    Value oid = NewObjectId();
    *id_hash = IdTable::Hash(oid);
    static constexpr uint8_t kIdKey[] = {static_cast<uint8_t>(Type::kObjectId), '_', 'i', 'd', 0};
    out.insert(out.end(), std::begin(kIdKey), std::end(kIdKey));
    out.insert(out.end(), oid.str.begin(), oid.str.end());
    // The range stops one byte short of the end to leave out the document's closing NUL, which is
    // added once for both branches below.
    out.insert(out.end(), doc.begin() + 4, doc.end() - 1);
  }
  out.push_back(0);
  // BSON's length counts the whole document, including these 4 bytes and the final NUL, so it is
  // taken after the last byte has been added.
  auto len = static_cast<int32_t>(out.size());
  std::memcpy(out.data(), &len, 4);
  return StoredDocument::FromBytes(std::move(out));
}

// An insert's documents: its "documents" sequence as the bytes that came, or the body's array
// (encoded into *owned). Errors as for the other statement arrays.
base::Result<std::vector<std::span<const uint8_t>>> InsertDocuments(
    const CommandEnv& env, std::vector<std::vector<uint8_t>>* owned) {
  // A "documents" sequence takes precedence over an array in the body. The batch limit is tested
  // here because this path returns without going through StatementArray.
  for (const DocumentSequence& seq : env.request.raw_sequences) {
    if (seq.identifier != "documents") continue;
    if (static_cast<int64_t>(seq.documents.size()) > env.state.options.max_write_batch_size) {
      return base::Unexpected(
          CmdError(kInvalidLength,
                   fmt::format("Write batch sizes must be between 1 and {}. Got {} operations.",
                               env.state.options.max_write_batch_size, seq.documents.size())));
    }
    return seq.documents;
  }
  base::Result<std::vector<const Value*>> items = StatementArray(env, "documents");
  if (!items) return base::Unexpected(items.error());
  std::vector<std::span<const uint8_t>> out;
  owned->reserve(items->size());
  for (const Value* v : *items) {
    owned->push_back(EncodeDocument(v->doc));
    // The span points into a buffer held by *owned, so the caller must keep owned alive for as
    // long as it uses the result. Insert declares it at function level for that reason.
    out.emplace_back(owned->back());
  }
  return out;
}

// Runs in two phases. First the documents are turned into their stored form without the store's
// lock; then, with the lock held, the collection is found or created and each document is checked
// and inserted. An argument error or a view as target fails the command, whereas a problem with
// one document becomes a writeErrors entry and, when ordered, ends the batch.
base::Result<Document> Insert(CommandEnv& env) {
  base::Result<std::string> coll = CollectionArg(env);
  if (!coll) return base::Unexpected(coll.error());
  base::Result<bool> ordered = BoolArg(env, "ordered", true);
  if (!ordered) return base::Unexpected(ordered.error());
  base::Result<bool> keep_empty_ts = BoolArg(env, "bypassEmptyTsReplacement", false);
  if (!keep_empty_ts) return base::Unexpected(keep_empty_ts.error());
  std::vector<std::vector<uint8_t>> owned;
  base::Result<std::vector<std::span<const uint8_t>>> docs = InsertDocuments(env, &owned);
  if (!docs) return base::Unexpected(docs.error());
  // The stored forms are made before the store's lock is taken.
  // Large batches make them on several threads.
  const std::shared_ptr<DocumentSlab>& slab = env.request.slab;
  // stored, id_hashes and, when in use, empty_ts run parallel to docs: position i in each belongs
  // to document i, and the same i is the index reported in writeErrors.
  std::vector<base::Result<DocPtr>> stored(docs->size());
  std::vector<uint64_t> id_hashes(docs->size());
  // A document whose _id was hashed while it arrived is stored as it came.
  std::span<const uint64_t> known;
  for (const DocumentSequence& seq : env.request.raw_sequences) {
    if (seq.identifier == "documents") known = seq.id_hashes;
  }
  size_t unknown = docs->size();
  // Without a slab there are no bytes to make a view of, so the known hashes are ignored and each
  // document goes through StoredForInsert.
  if (slab) {
    for (size_t i = 0; i < known.size() && i < docs->size(); ++i) {
      // A zero stands for "no hash known". Such a document still counts as unknown and is examined
      // below.
      if (known[i] == 0) continue;
      id_hashes[i] = known[i];
      stored[i] = DocPtr();
      --unknown;
    }
  }
  // Threads only for a batch that still has many documents to look at.
  // Documents with an empty top-level timestamp take the write's time, once it is known.
  std::vector<uint8_t> empty_ts(*keep_empty_ts ? 0 : docs->size());
  // With fewer than 4096 unknown documents the range size passed is larger than the batch: 5000
  // documents all hashed on arrival give 5001, which keeps the work in one piece. Each call writes
  // only the positions in its own range, so the shared vectors need no lock.
  ForRanges(docs->size(), unknown < 4096 ? docs->size() + 1 : 4096, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      // This stands before the skip below because a document with a known hash may still hold an
      // empty timestamp. The flags are whole bytes for a reason: neighbours in a vector<bool>
      // share a byte, and two threads writing them would race.
      if (!empty_ts.empty()) empty_ts[i] = HasEmptyTopLevelTimestamp((*docs)[i]);
      if (slab && i < known.size() && known[i] != 0) continue;
      stored[i] = StoredForInsert((*docs)[i], slab != nullptr, &id_hashes[i]);
    }
  });
  for (size_t i = 0; i < stored.size(); ++i) {
    // Runs on this thread alone once the ranges are finished. It fills only the results that
    // succeeded with a null pointer; a failed one keeps its error for the insert loop to report.
    if (stored[i] && *stored[i] == nullptr) stored[i] = DocumentSlab::View(slab, i, (*docs)[i]);
  }
  std::vector<DocPtr> run;  // the batch's history entry, allocated before the lock
  run.reserve(stored.size());
  // A large batch that makes the collection's _id table grow makes the grown table's memory
  // first, with the store's lock held only to look at the table's size: fresh memory is slow to
  // write while other connections fill theirs, and every writer waits on that lock.
  IdTable::Room id_room;
  // Only a batch of 1024 documents or more, going to the regular store, takes this extra look;
  // smaller ones and those with a store override go on with the default id_room.
  if (constexpr size_t kRoomBatch = 1024;
      env.store_override == nullptr && stored.size() >= kRoomBatch) {
    size_t slots = 0;
    {
      // The lock is released again before the memory is made, so the table size seen here is only
      // a snapshot: other writers may insert between this block and the lock taken for the batch.
      // A missing collection or a view leaves slots at 0.
      base::MutexLock peek(env.store().mu);
      const Collection* c = env.store().GetCollection(env.request.db, *coll);
      if (c != nullptr && !c->is_view()) slots = c->IdSlotsToReserve(stored.size());
    }
    id_room = IdTable::MakeRoom(slots);
  }
  base::MutexLock lock(env.store().mu);
  // A UUID mismatch is reported through writeErrors with n 0, not as a failed command. The check
  // comes before WriteTarget, so a mismatch does not create the collection.
  if (base::Error err = CheckCollectionUuid(env, env.store(), env.request.db, *coll)) {
    Document r;
    r.Append("n", Value::Int32(0));
    AppendWriteErrors(r, UuidWriteErrors(err, stored.size(), *ordered));
    return r;
  }
  // Creation comes before the documents are examined, so the collection exists afterwards even if
  // each of them is then refused.
  base::Result<Collection*> c = WriteTarget(env, env.request.db, *coll, true);
  if (!c) return base::Unexpected(c.error());
  // With bypassEmptyTsReplacement the vector is empty and the loop does nothing. Otherwise a
  // flagged document is rebuilt from its tree, because stored documents are immutable and the
  // slab's bytes cannot be changed in place. Failed conversions are passed over.
  for (size_t i = 0; i < empty_ts.size(); ++i) {
    if (empty_ts[i] && stored[i])
      stored[i] =
          StoredDocument::FromTree(WithEmptyTimestampsSet((*stored[i])->tree(), env.WriteTime()));
  }
  std::optional<Validator> validator = Validator::For(env, **c);
  int32_t n = 0;
  std::vector<Document> errors;
  {
    // The braces end the batch object's life before CheckSlab and the reply. run is handed over
    // here and must not be used afterwards.
    Collection::InsertBatch batch(**c, stored.size(), slab.get(), std::move(run), &id_room);
    // The _id slots and the stored documents were last touched before the lock (or, for the
    // table, by another batch): fetch them ahead.
    constexpr size_t kPrefetchAhead = 32;
    constexpr size_t kDocumentsAhead = 8;
    // The first 32 slots are fetched at once; after that, step i asks for slot i + 32 and document
    // i + 8, so the memory has time to arrive before its turn. Near the end both positions are
    // held at the last document: in a batch of 10, step 0 asks for slot 9 and document 8.
    for (size_t i = 0; i < kPrefetchAhead && i < stored.size(); ++i) (*c)->PrefetchId(id_hashes[i]);
    for (size_t i = 0; i < stored.size(); ++i) {
      const size_t last = stored.size() - 1;
      (*c)->PrefetchId(id_hashes[std::min(i + kPrefetchAhead, last)]);
      const base::Result<DocPtr>& later = stored[std::min(i + kDocumentsAhead, last)];
      base::PrefetchLine(later ? later->get() : nullptr);
      base::Result<DocPtr>& doc = stored[i];
      // The checks run from size to fail point to validator to insertion, and the first error
      // skips the rest. A document that could not be converted, for example for its _id type,
      // enters here with that error, so it gets its entry at its proper place in the order.
      base::Error err = doc ? CheckSize(env, (*doc)->size(), false) : doc.error();
      if (!err && env.failing_documents != nullptr) err = FailedByFailPoint(env, i, **doc);
      if (!err && validator) err = validator->Check(nullptr, (*doc)->tree());
      // The document is moved into the batch, so stored[i] must not be read after this line. The
      // prefetch above looks only at the current position or later ones.
      if (!err) err = batch.Insert(std::move(*doc), id_hashes[i]);
      if (err) {
        errors.push_back(WriteErrorEntry(i, err));
        // If the second of three documents fails, an ordered insert stops with n 1 and never tries
        // the third, while an unordered one goes on and can reach n 2.
        if (*ordered) break;
      } else {
        ++n;
      }
    }
  }
  (*c)->CheckSlab(slab.get());
  if (n > 0) env.RecordWrite();
  Document r;
  r.Append("n", Value::Int32(n));
  AppendWriteErrors(r, std::move(errors));
  return r;
}

// A hint must name an index of the collection (by name or key pattern) or be {$natural: ...};
// BadValue otherwise. A missing collection accepts any hint.
base::Error CheckHintValue(const Value* hint, const Collection* c) {
  if (hint == nullptr || c == nullptr) return nullptr;
  if (hint->type == Type::kDocument && hint->doc.Get("$natural") != nullptr) return nullptr;
  for (const Index& index : c->indexes()) {
    // A string hint is compared with index names and a document hint with key patterns. A hint of
    // some other type matches nothing and ends in the error below.
    if ((hint->type == Type::kString && hint->str == index.name) ||
        (hint->type == Type::kDocument && CompareDocuments(hint->doc, index.key) == 0)) {
      return nullptr;
    }
  }
  return CmdError(kBadValue,
                  "error processing query: planner returned error :: caused by :: hint "
                  "provided does not correspond to an existing index");
}

// For commands with a single hint in the body, such as find and count. The statements of update
// and delete carry their own hint and go to CheckHintValue directly.
base::Error CheckHint(const CommandEnv& env, const Collection* c) {
  return CheckHintValue(env.body.Get("hint"), c);
}

// The parsed options of a find. Count and Distinct fill in only the parts they need and leave the
// rest at these defaults. A limit of 0 means no limit, and a filter, sort or projection left empty
// has no effect in RunQuery.
struct FindArgs {
  Document filter;
  Document sort;
  Document projection;
  int64_t skip = 0;
  int64_t limit = 0;
  int64_t batch_size = 101;
  bool single_batch = false;
  bool tailable = false;
  bool await_data = false;
  bool show_record_id = false;
};

// Reads and validates everything before Find takes a lock, so a malformed command fails without
// looking at the store. The order matters in one place: the hint may fill in the sort, and the
// tailable rules further down then judge that sort.
base::Result<FindArgs> ParseFind(CommandEnv& env) {
  FindArgs a;
  // The mere presence of one of these options is refused, whatever its value, so that a client is
  // not given results that silently ignore it.
  for (std::string_view unsupported :
       {"min", "max", "returnKey", "let", "allowPartialResults", "oplogReplay"}) {
    if (env.body.Get(unsupported) != nullptr) {
      return base::Unexpected(NotImplemented(fmt::format("find option '{}'", unsupported)));
    }
  }
  if (base::Error err = CheckCollation(env)) return base::Unexpected(err);
  for (auto [field, out] : {std::pair{"filter", &a.filter}, std::pair{"sort", &a.sort},
                            std::pair{"projection", &a.projection}}) {
    base::Result<std::optional<Document>> d = DocArg(env, field);
    if (!d) return base::Unexpected(d.error());
    if (*d) *out = std::move(**d);
  }
  if (base::Error err = ValidateFilter(a.filter)) return base::Unexpected(err);
  if (base::Error err = ValidateSort(a.sort)) return base::Unexpected(err);
  if (base::Error err = ValidateProjection(a.projection)) return base::Unexpected(err);
  if (const Value* hint = env.body.Get("hint")) {
    // A hint on $natural is carried out as a sort, so the hint {$natural: -1} alone returns the
    // documents in reverse natural order. An explicit sort wins, and the hint then has no
    // influence on the order.
    if (hint->type == Type::kDocument && hint->doc.size() == 1 &&
        hint->doc.fields()[0].key == "$natural" && a.sort.empty()) {
      a.sort = hint->doc;
    }
  }
  for (auto [field, out] : {std::pair{"skip", &a.skip}, std::pair{"limit", &a.limit},
                            std::pair{"batchSize", &a.batch_size}}) {
    base::Result<std::optional<int64_t>> n = IntArg(env, field);
    if (!n) return base::Unexpected(n.error());
    if (!*n) continue;
    // Zero is accepted for all three fields, but its meaning differs: no skip, no limit, and for
    // batchSize a cursor without a first batch.
    if (**n < 0) {
      return base::Unexpected(CmdError(
          51024, fmt::format("BSON field '{}' value must be >= 0, actual value '{}'", field, **n)));
    }
    *out = **n;
  }
  base::Result<bool> single = BoolArg(env, "singleBatch", false);
  if (!single) return base::Unexpected(single.error());
  a.single_batch = *single;
  base::Result<bool> tailable = BoolArg(env, "tailable", false);
  if (!tailable) return base::Unexpected(tailable.error());
  base::Result<bool> await_data = BoolArg(env, "awaitData", false);
  if (!await_data) return base::Unexpected(await_data.error());
  if (*await_data && !*tailable) {
    return base::Unexpected(
        CmdError(kFailedToParse, "Cannot set 'awaitData' without also setting 'tailable'"));
  }
  if (*tailable) {
    const Value* natural = a.sort.Get("$natural");
    // A tailable cursor can only go forward in natural order. Since a $natural hint was turned
    // into the sort above, the hint {$natural: -1} is refused here too.
    if (!a.sort.empty() && (a.sort.size() != 1 || natural == nullptr || natural->AsDouble() != 1)) {
      return base::Unexpected(
          CmdError(kBadValue, "cannot use tailable option with a sort other than {$natural: 1}"));
    }
    if (a.single_batch) {
      return base::Unexpected(
          CmdError(kFailedToParse, "cannot use tailable option with the 'singleBatch' option"));
    }
    // Only nonzero values are refused, so a client that sends skip: 0 or limit: 0 with a tailable
    // find is still served.
    if (a.skip != 0 || a.limit != 0) {
      return base::Unexpected(NotImplemented("skip or limit on a tailable cursor"));
    }
  }
  a.tailable = *tailable;
  a.await_data = *await_data;
  base::Result<bool> show_record_id = BoolArg(env, "showRecordId", false);
  if (!show_record_id) return base::Unexpected(show_record_id.error());
  a.show_record_id = *show_record_id;
  return a;
}

// A value the _id table finds as the filter's equality matches it: not an operator document, an
// array (which matches its elements), a regex (which matches strings) or a NaN.
bool PlainIdValue(const Value& v) {
  switch (v.type) {
    case Type::kArray:
    case Type::kRegex:
      return false;
    case Type::kDocument:
      // A document is a literal value unless its first key starts with a dollar sign: {a: 1} is
      // looked up whole as an _id, while {$gt: 5} is an operator. An empty document counts as a
      // literal.
      return v.doc.empty() || v.doc.fields()[0].key.empty() || v.doc.fields()[0].key[0] != '$';
    case Type::kDouble:
      return !std::isnan(v.dbl);
    case Type::kDecimal128:
      return !std::isnan(Decimal128ToDouble(v.str));
    default:
      return true;
  }
}

// For a filter on _id alone, as an equality, {$eq: v} or {$in: [v, ...]} over plain values (what
// an applier's, a refetch's and the last-write-state reads use), the records it can match, found
// through the _id table: in natural order, each once. nullopt for any other filter, which needs a
// scan. The caller still matches each record's document against the filter.
std::optional<std::vector<int64_t>> RecordsById(const Collection* c, const Document& filter) {
  // A second condition rules the lookup out: {_id: 5, x: 1} gives nullopt here even though its _id
  // part could be answered.
  if (filter.size() != 1 || filter.fields()[0].key != "_id") return std::nullopt;
  const Value& id = filter.fields()[0].value;
  std::vector<const Value*> wanted;
  // Literal values are tried first, so an _id that is itself a document, such as {_id: {a: 1}}, is
  // taken as an equality and not examined as an operator.
  if (PlainIdValue(id)) {
    wanted.push_back(&id);
  } else if (id.type == Type::kDocument && id.doc.size() == 1) {
    const Field& op = id.doc.fields()[0];
    if (op.key == "$eq" && PlainIdValue(op.value)) {
      wanted.push_back(&op.value);
    } else if (op.key == "$in" && op.value.type == Type::kArray) {
      for (const Field& item : op.value.doc.fields()) {
        // One item the table cannot answer gives up the whole lookup. For {$in: [1, /x/]}, looking
        // up 1 alone would lose the records whose string _id matches the regex.
        if (!PlainIdValue(item.value)) return std::nullopt;
        wanted.push_back(&item.value);
      }
    } else {
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  std::vector<int64_t> out;
  out.reserve(wanted.size());
  for (const Value* v : wanted) {
    // Values without a record are left out, so the result may be empty. That differs from nullopt:
    // empty means no record can match, and the caller need not scan.
    if (std::optional<int64_t> rid = c->FindById(*v)) out.push_back(*rid);
  }
  std::sort(out.begin(), out.end());  // record ids grow in insertion (natural) order
  // Duplicates in $in must not give a record twice. If [7, 3, 7] finds records 12, 4 and 12,
  // sorting gives 4, 12, 12 and this line leaves 4, 12.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Whether sort is {_id: 1} or {_id: -1}: -1 or 1 then, 0 otherwise.
int IdSortDirection(const Document& sort) {
  if (sort.size() != 1 || sort.fields()[0].key != "_id") return 0;
  return sort.fields()[0].value.AsDouble() < 0 ? -1 : 1;
}

// For a filter IdRangeOf bounds, the records it can match, found through the ordered _id index:
// in natural order, each once; nullopt for other filters. *answered tells whether the range is
// the whole filter (IdRange::exact), so the records need no matching. With a filter that is only
// an _id range (or none) and a sort on _id alone, the limit records in that order after the
// first skip (limit > 0), unsorted; *skipped says the skip was taken here then.
std::optional<std::vector<int64_t>> RecordsByIdRange(Collection* c, const Document& filter,
                                                     const Document& sort, int64_t skip,
                                                     int64_t limit, bool* answered,
                                                     bool* skipped = nullptr) {
  *answered = false;
  if (skipped != nullptr) *skipped = false;
  std::vector<int64_t> out;
  std::optional<IdRange> range;
  if (!filter.empty()) {
    range = IdRangeOf(filter);
    if (!range) return std::nullopt;
  }
  // Stopping early is allowed only when the range is the entire filter. If some of the records
  // read could still fail a match, the limit would have been spent on them and the result could
  // come out short.
  if (const int direction = IdSortDirection(sort);
      direction != 0 && limit > 0 && (!range || range->exact)) {
    *answered = true;
    // With skip 20 and limit 10 this reads the first 30 records in the sort's direction; the erase
    // below then drops 20 of them and leaves the 10 wanted. The min guards against a skip beyond
    // the number found.
    out = c->RecordsInIdRange(range.value_or(IdRange{}), direction < 0,
                              static_cast<size_t>(skip) + static_cast<size_t>(limit));
    if (skipped != nullptr) {
      out.erase(out.begin(), out.begin() + static_cast<ptrdiff_t>(std::min<size_t>(
                                               out.size(), static_cast<size_t>(skip))));
      *skipped = true;
    }
    return out;
  }
  // Reached without a range only for an empty filter that the sort could not shorten; such a query
  // reads the whole collection anyway.
  if (!range) return std::nullopt;
  *answered = range->exact;
  out = c->RecordsInIdRange(*range);
  // All of them (a collection's only partition) are in natural order without a sort.
  if (out.size() == c->size()) return c->RecordIds();
  std::sort(out.begin(), out.end());  // record ids grow in insertion (natural) order
  return out;
}

// Whether RecordsByIdRange finds the records of the find through the ordered _id index (a filter
// on an _id range, or none with a limited sort on _id) rather than leaving them to a scan.
bool ReadsByIdRange(const FindArgs& a) {
  // Must stay in step with the cases in which RecordsByIdRange gives a result. Find takes its copy
  // of the collection on this answer and has no scan to fall back on there: a true here followed
  // by a nullopt would leave the snapshot empty and the find without documents.
  if (a.filter.empty()) return IdSortDirection(a.sort) != 0 && a.limit > 0;
  return IdRangeOf(a.filter).has_value();
}

// The stored documents of the records (ascending record ids), those of records gone skipped; with
// show_record_id their ids too. Every record of c, in natural order, is one walk.
void TakeRecords(const Collection& c, const std::vector<int64_t>& ids, bool show_record_id,
                 std::vector<DocPtr>& snapshot, std::vector<int64_t>& record_ids) {
  // The ids are distinct records of c, so an equal count means all of them. The shortcut is not
  // used with show_record_id because a snapshot brings documents without their ids.
  if (ids.size() == c.size() && !show_record_id) {
    snapshot = c.Snapshot();
    return;
  }
  snapshot.reserve(ids.size());
  for (int64_t rid : ids) {
    DocPtr doc = c.GetStored(rid);
    if (doc == nullptr) continue;
    // The id is pushed only after its document is known to exist; RunQuery pairs the two vectors
    // by position and would give wrong $recordId values if they drifted apart.
    if (show_record_id) record_ids.push_back(rid);
    snapshot.push_back(std::move(doc));
  }
}

// The documents of a collection snapshot that match, sorted, skipped and limited. Runs without
// the store's lock: the stored documents are immutable. With record_ids (one per snapshot
// document) each result ends with its `$recordId`, added after the projection. all_match says
// the snapshot holds only documents that match the filter.
base::Result<std::deque<DocPtr>> RunQuery(std::vector<DocPtr> snapshot, const FindArgs& a,
                                          std::vector<int64_t> record_ids = {},
                                          bool all_match = false) {
  // Works in a fixed order: match, sort, skip and limit, then project. Sorting therefore sees
  // fields that the projection removes, and only the documents returned are projected. An error on
  // one document fails the whole query.
  std::deque<DocPtr> out;
  std::vector<DocPtr> matched;
  std::vector<int64_t> matched_ids;
  if (a.filter.empty() || all_match) {
    matched = std::move(snapshot);
    matched_ids = std::move(record_ids);
  } else {
    for (size_t i = 0; i < snapshot.size(); ++i) {
      base::Result<bool> m = MatchesStoredOrError(a.filter, *snapshot[i]);
      if (!m) return base::Unexpected(m.error());
      if (!*m) continue;
      matched.push_back(std::move(snapshot[i]));
      // matched_ids stays empty unless ids were passed in, and that emptiness is how the later
      // steps know that no $recordId is wanted.
      if (!record_ids.empty()) matched_ids.push_back(record_ids[i]);
    }
  }
  if (!a.sort.empty()) {
    std::vector<DocPtr> sorted;
    std::vector<int64_t> sorted_ids;
    sorted.reserve(matched.size());
    // The sort returns positions, not documents, so the same order can be applied to the ids. Each
    // document is moved to its new place without being copied.
    for (size_t i : SortOrderOfStored(matched, a.sort)) {
      sorted.push_back(std::move(matched[i]));
      if (!matched_ids.empty()) sorted_ids.push_back(matched_ids[i]);
    }
    matched = std::move(sorted);
    matched_ids = std::move(sorted_ids);
  }
  // With 5 matches, skip 3 and limit 10, start is 3 and end is min(5, 13) = 5, giving 2 documents.
  // A skip of 9 puts start at 5, equal to end, and gives none. A limit of 0 leaves end at the
  // number of matches.
  size_t start = std::min<size_t>(matched.size(), static_cast<size_t>(a.skip));
  size_t end = matched.size();
  if (a.limit > 0) end = std::min(end, start + static_cast<size_t>(a.limit));
  for (size_t i = start; i < end; ++i) {
    base::Result<DocPtr> p = ProjectStoredOrError(matched[i], a.projection);
    if (!p) return base::Unexpected(p.error());
    DocPtr doc = std::move(*p);
    if (!matched_ids.empty()) {
      // The stored document is shared and immutable, so the field is added to a copy of its tree,
      // which becomes a new stored document.
      Document shown = doc->tree();
      shown.Append("$recordId", Value::Int64(matched_ids[i]));
      doc = StoredDocument::FromTree(std::move(shown));
    }
    out.push_back(std::move(doc));
  }
  return out;
}

// Names the namespace that Find and Count answer from the user store: Find when no such collection
// exists, Count when its snapshot is empty.
bool IsSystemUsers(const CommandEnv& env, std::string_view coll) {
  return env.request.db == "admin" && coll == "system.users";
}

// Chooses the cheapest way to the documents while it holds the store's lock, then matches, sorts
// and opens the cursor after releasing it. The ways are tried in this order: a tailable source,
// the _id table, the ordered _id index on a copy, and a snapshot of the collection. A missing
// collection gives an empty result and not an error.
base::Result<Document> Find(CommandEnv& env) {
  base::Result<std::string> coll = CollectionArg(env);
  if (!coll) return base::Unexpected(coll.error());
  base::Result<FindArgs> args = ParseFind(env);
  if (!args) return base::Unexpected(args.error());
  std::vector<DocPtr> snapshot;
  std::vector<int64_t> record_ids;  // with showRecordId
  bool tail = false;
  bool all_match = false;  // the snapshot holds only matching documents
  // A find of an _id range reads it from a copy of the collection, made under the store's lock and
  // read after it: the finds of many partitions at once would otherwise wait for each other's walk
  // of the index and fetch of the records (a few milliseconds each for 16 MiB of documents). The
  // copy shares the collection's records and indexes until either side changes.
  std::optional<Collection> range_copy;
  // The metadata is filled in under a lock scope of its own, which ends before the next block
  // locks env.store(). A command with a store override reads that store as it is.
  if (env.request.db == "config" && env.store_override == nullptr) {
    base::MutexLock lock(env.state.store.mu);
    EnsureConfigMetadata(env);
  }
  {
    base::MutexLock lock(env.store().mu);
    if (base::Error err = CheckCollectionUuid(env, env.store(), env.request.db, *coll)) {
      return base::Unexpected(err);
    }
    Collection* c = env.store().GetCollection(env.request.db, *coll);
    if (c != nullptr && c->is_view()) {
      return base::Unexpected(NotImplemented("find on a view"));
    }
    if (base::Error err = CheckHint(env, c)) return base::Unexpected(err);
    if (args->tailable && c != nullptr && !c->capped()) {
      return base::Unexpected(CmdError(
          kBadValue, "error processing query: tailable cursor requested on non capped collection"));
    }
    // A tailable find on a missing collection, or with a store override, is served as an ordinary
    // find from here on.
    tail = args->tailable && c != nullptr && env.store_override == nullptr;
    std::optional<std::vector<int64_t>> by_id;
    if (!tail && c != nullptr) by_id = RecordsById(c, args->filter);
    if (!by_id && !tail && c != nullptr && ReadsByIdRange(*args)) {
      // Built on the collection itself (a read of no records), so that it keeps the index.
      (void)c->RecordsInIdRange(IdRange{}, false, 0);
      range_copy.emplace(*c, nullptr);
    } else if (by_id) {
      // Only the documents the _id indexes hold for the filter's values are examined.
      TakeRecords(*c, *by_id, args->show_record_id, snapshot, record_ids);
    } else if (!tail && c != nullptr && args->show_record_id) {
      // Fetches ids and documents in one pass so that the two vectors correspond position by
      // position.
      for (auto& [rid, doc] : c->RecordsAfter(0, c->size())) {
        record_ids.push_back(rid);
        snapshot.push_back(std::move(doc));
      }
    } else if (!tail && c != nullptr) {
      snapshot = c->Snapshot();
    } else if (c == nullptr && env.request.db == "admin" && *coll == "system.version") {
      // These two namespaces in admin are made up on request when no collection of that name is
      // stored, and the filter, sort and projection then apply to them as usual.
      snapshot.push_back(StoredDocument::FromTree(FeatureCompatibilityDocument(env.state)));
    } else if (c == nullptr && IsSystemUsers(env, *coll)) {
      snapshot = SystemUsersSnapshot(env);
    }
  }
  if (range_copy) {
    bool skipped = false;
    std::optional<std::vector<int64_t>> by_id = RecordsByIdRange(
        &*range_copy, args->filter, args->sort, args->skip, args->limit, &all_match, &skipped);
    // The skip was already taken while reading the index, and RunQuery would take it a second
    // time. With skip 20 and limit 10 it would drop 20 of the 10 documents left and return
    // nothing. The limit can stay, since applying it twice changes nothing.
    if (skipped) args->skip = 0;
    if (by_id) TakeRecords(*range_copy, *by_id, args->show_record_id, snapshot, record_ids);
    range_copy.reset();  // the collection's parts are its own again
  }
  std::string ns = fmt::format("{}.{}", env.request.db, *coll);
  // The tailable source gets the filter and projection itself and produces its first batch here,
  // before the cursor is registered. An error in that batch therefore fails the find without
  // opening a cursor.
  if (tail) {
    std::shared_ptr<CursorSource> source = MakeTailableCursor(
        env.state, env.request.db, *coll, args->filter, args->projection, args->await_data);
    base::Result<Batch> first = source->Next(args->batch_size, 0);
    if (!first) return base::Unexpected(first.error());
    Batch batch =
        env.state.cursors.OpenSource(OwnerOf(env), ns, std::move(source), std::move(*first));
    return CursorReply(ns, "firstBatch", std::move(batch));
  }
  // If the limit fits in the first batch, nothing is left for a later one: limit 50 with the
  // default batch size of 101 is single, limit 200 is not.
  bool single = args->single_batch || (args->limit > 0 && args->batch_size >= args->limit);
  // Counts the documents read for the query, not those returned, and must come before the snapshot
  // is moved away. A lookup by _id adds only its candidates, a scan the whole collection.
  env.state.scanned_objects.fetch_add(static_cast<int64_t>(snapshot.size()));
  base::Result<std::deque<DocPtr>> docs =
      RunQuery(std::move(snapshot), *args, std::move(record_ids), all_match);
  if (!docs) return base::Unexpected(docs.error());
  if (args->batch_size == 0 && !single) {
    // batchSize 0 asks for the cursor alone: every document waits for the first getMore.
    Batch batch = env.state.cursors.OpenWithoutFirstBatch(OwnerOf(env), ns, std::move(*docs));
    return CursorReply(ns, "firstBatch", std::move(batch));
  }
  base::Result<Batch> batch =
      env.state.cursors.Open(OwnerOf(env), ns, std::move(*docs), args->batch_size, single);
  if (!batch) return base::Unexpected(batch.error());
  return CursorReply(ns, "firstBatch", std::move(*batch));
}

// The cursor id is the value of the command's first field, so this relies on the command name
// coming first in the body. ns is put together in the same way as when Find opened the cursor, and
// both compute the owner with OwnerOf.
base::Result<Document> GetMore(CommandEnv& env) {
  int64_t id = 0;
  if (!env.body.fields()[0].value.AsInt64(&id)) {
    return base::Unexpected(
        CmdError(kTypeMismatch, fmt::format("BSON field 'getMore.getMore' is the wrong type '{}', "
                                            "expected type 'long'",
                                            TypeName(env.body.fields()[0].value.type))));
  }
  const Value* coll = env.body.Get("collection");
  if (coll == nullptr || coll->type != Type::kString) {
    return base::Unexpected(CmdError(
        kFailedToParse, "BSON field 'getMore.collection' is missing but a required field"));
  }
  base::Result<std::optional<int64_t>> batch_size = IntArg(env, "batchSize");
  if (!batch_size) return base::Unexpected(batch_size.error());
  if (*batch_size && **batch_size < 0) {
    return base::Unexpected(CmdError(
        51024,
        fmt::format("BSON field 'batchSize' value must be >= 0, actual value '{}'", **batch_size)));
  }
  std::string ns = fmt::format("{}.{}", env.request.db, coll->str);
  // A listCollections cursor lives under "<db>.$cmd.listCollections"; its getMore names the
  // collection "$cmd.listCollections", so the same join finds it.
  // On a cursor that awaits data, maxTimeMS is how long getMore waits for some.
  std::optional<int64_t> await_ms;
  if (const Value* mt = env.body.Get("maxTimeMS")) {
    int64_t ms = 0;
    // A maxTimeMS that is not an integer is ignored, and await_ms stays unset as if the field had
    // not been sent.
    if (mt->AsInt64(&ms)) await_ms = ms;
  }
  // A missing batchSize and an explicit 0 both arrive at the cursor store as 0.
  base::Result<Batch> batch =
      env.state.cursors.GetMore(id, ns, OwnerOf(env), batch_size->value_or(0), await_ms);
  if (!batch) return base::Unexpected(batch.error());
  return CursorReply(ns, "nextBatch", std::move(*batch));
}

base::Result<Document> KillCursors(CommandEnv& env) {
  const Value* ids = env.body.Get("cursors");
  if (ids == nullptr || ids->type != Type::kArray) {
    return base::Unexpected(CmdError(
        kFailedToParse, "BSON field 'killCursors.cursors' is missing but a required field"));
  }
  const Value& coll = env.body.fields()[0].value;
  if (coll.type != Type::kString) {
    return base::Unexpected(CmdError(
        kTypeMismatch, fmt::format("BSON field 'killCursors.killCursors' is the wrong type '{}', "
                                   "expected type 'string'",
                                   TypeName(coll.type))));
  }
  std::string ns = fmt::format("{}.{}", env.request.db, coll.str);
  CursorOwner owner = OwnerOf(env);
  std::vector<Value> killed, not_found;
  // Cursors are killed one after the other as the list is read. An id that is not an integer, or
  // an error from Kill, ends the command, but those already killed stay so. An id that is merely
  // unknown is listed in cursorsNotFound.
  for (const Field& f : ids->doc.fields()) {
    int64_t id = 0;
    if (!f.value.AsInt64(&id)) {
      return base::Unexpected(CmdError(kTypeMismatch, "cursor ids must be integers"));
    }
    base::Result<bool> found = env.state.cursors.Kill(id, ns, owner);
    if (!found) return base::Unexpected(found.error());
    (*found ? killed : not_found).push_back(Value::Int64(id));
  }
  Document r;
  // The last two lists are part of the reply's shape and stay empty here, since each id ends up as
  // either killed or not found.
  r.Append("cursorsKilled", Value::Array(std::move(killed)))
      .Append("cursorsNotFound", Value::Array(std::move(not_found)))
      .Append("cursorsAlive", Value::Array({}))
      .Append("cursorsUnknown", Value::Array({}));
  return r;
}

// Compares encodings, which is stricter than comparing values: a different field order, or an
// int32 replaced by a double of the same value, counts as a change and is stored.
bool SameBytes(const Document& a, const Document& b) {
  return EncodeDocument(a) == EncodeDocument(b);
}

}  // namespace

// Identifies who a cursor belongs to, by user as "db.name" and by session. Either part stays at
// its default when the connection has no user or the command no usable lsid; a malformed lsid is
// not reported from here. Opening, getMore and killCursors must all use this function for their
// owners to agree.
CursorOwner OwnerOf(const CommandEnv& env) {
  CursorOwner owner;
  if (std::shared_ptr<const auth::User> user = env.conn.auth->user()) {
    owner.user = fmt::format("{}.{}", user->db, user->name);
  }
  if (const Value* lsid = env.body.Get("lsid")) {
    if (base::Result<std::string> key = SessionKey(*lsid)) owner.session = std::move(*key);
  }
  return owner;
}

// A statement with a pipeline is not a replacement even though its u is left empty, so the
// pipeline has to be ruled out first.
bool IsReplacement(const UpdateStatement& st) { return !st.pipeline && !IsOperatorUpdate(st.u); }

// Checks stage names only. What a stage contains is judged when ApplyStatement runs it, so such an
// error shows up once a document matches or is upserted.
base::Error ValidateUpdatePipeline(const Value& pipeline) {
  for (const Value* stage : pipeline.Items()) {
    base::Result<std::string_view> name = StageName(*stage);
    if (!name) return name.error();
    if (*name != "$set" && *name != "$addFields" && *name != "$unset" && *name != "$project" &&
        *name != "$replaceWith" && *name != "$replaceRoot" &&
        *name != "$_internalApplyOplogUpdate") {
      return NotImplemented(fmt::format("the update pipeline stage '{}'", *name));
    }
  }
  return nullptr;
}

base::Result<Document> ApplyStatement(const Document& doc, const UpdateStatement& st,
                                      bool inserting,
                                      std::shared_ptr<const std::vector<std::string>>* written) {
  // Cleared first so that a stale list is not left behind. It is filled only for an operator
  // update; a replacement or a pipeline leaves it null.
  if (written != nullptr) written->reset();
  if (!st.pipeline) {
    // An upserted replacement ignores the seed document here. UpsertDocument puts the seed's _id
    // back afterwards when the replacement has none.
    if (inserting && !IsOperatorUpdate(st.u)) return st.u;
    if (written == nullptr || !IsOperatorUpdate(st.u)) {
      return ApplyUpdate(doc, st.u, inserting, st.array_filters, &st.q);
    }
    auto paths = std::make_shared<std::vector<std::string>>();
    base::Result<Document> out =
        ApplyUpdate(doc, st.u, inserting, st.array_filters, &st.q, &*paths);
    *written = std::move(paths);
    return out;
  }
  // A replica's delta stage applies its diff; the other stages run as aggregation stages.
  Document updated = doc;
  // Each stage works on the result of the one before it. Taking field 0 of a stage without a test
  // relies on ValidateUpdatePipeline having accepted the pipeline earlier.
  for (const Value* stage : st.pipeline->Items()) {
    const Field& spec = stage->doc.fields()[0];
    if (spec.key == "$_internalApplyOplogUpdate") {
      const Value* oplog_update =
          spec.value.type == Type::kDocument ? spec.value.doc.Get("oplogUpdate") : nullptr;
      if (oplog_update == nullptr || spec.value.doc.size() != 1) {
        return base::Unexpected(CmdError(
            kFailedToParse, "$_internalApplyOplogUpdate takes exactly one field, 'oplogUpdate'"));
      }
      base::Result<Document> next = ApplyDeltaUpdate(updated, *oplog_update);
      if (!next) return next;
      updated = std::move(*next);
      continue;
    }
    std::vector<Document> in{std::move(updated)};
    base::Result<std::vector<Document>> out = RunStages(std::move(in), {stage});
    if (!out) return base::Unexpected(out.error());
    // The stage gets exactly one document and is expected to give one back. If it gives none, work
    // continues with an empty document, which gets its _id again below.
    updated = out->empty() ? Document() : std::move(out->front());
  }
  // A pipeline that drops the _id keeps the document's own, and the _id stays first.
  if (const Value* id = doc.Get("_id"); id != nullptr && updated.Get("_id") == nullptr) {
    updated.fields().insert(updated.fields().begin(), Field{"_id", *id});
  } else if (updated.Get("_id") != nullptr && updated.fields()[0].key != "_id") {
    base::Result<Document> reordered = WithIdFirst(std::move(updated));
    if (!reordered) return reordered;
    updated = std::move(*reordered);
  }
  const Value* before = doc.Get("_id");
  const Value* after = updated.Get("_id");
  // Only pipeline results come this far; the other kinds returned above. A pipeline may leave out
  // _id, which was restored, or set an equal one, but a different value fails. During an upsert
  // this also protects an _id that the seed took from the query.
  if (before != nullptr && (after == nullptr || CompareValues(*before, *after) != 0)) {
    return base::Unexpected(
        CmdError(kImmutableField,
                 "Performing an update on the path '_id' would modify the immutable "
                 "field '_id'"));
  }
  return updated;
}

namespace {

// For a filter RecordsById or RecordsByIdRange answers, the records whose documents match it, in
// natural order; nullopt for other filters.
std::optional<std::vector<int64_t>> MatchingById(Collection* c, const Document& filter) {
  // The _id table is asked first, then the ordered index. The empty sort and zero limit keep
  // RecordsByIdRange away from its shortened read, so it returns either the full set of candidates
  // or nullopt.
  std::optional<std::vector<int64_t>> candidates = RecordsById(c, filter);
  bool answered = false;
  if (!candidates) candidates = RecordsByIdRange(c, filter, {}, 0, 0, &answered);
  if (!candidates) return std::nullopt;
  // When the range expresses the whole filter, fetching and matching each document would add
  // nothing.
  if (answered) return candidates;
  std::vector<int64_t> out;
  for (int64_t rid : *candidates) {
    DocPtr doc = c->GetStored(rid);
    if (doc != nullptr && MatchesStored(filter, *doc)) out.push_back(rid);
  }
  return out;
}

}  // namespace

// The records of c matching filter, in sort order (natural order without one).
std::vector<int64_t> MatchingRecords(Collection* c, const Document& filter, const Document& sort) {
  // found and out are parallel, because the sort works on documents and its positions are then
  // mapped back to record ids. The full list is built before the caller changes a record, so a
  // multi update visits each matching record once even if its changes would make others match.
  std::vector<DocPtr> found;
  std::vector<int64_t> out;
  std::optional<std::vector<int64_t>> by_id = MatchingById(c, filter);
  if (by_id) {
    // Fewer than two records need no sorting, so the common update by _id does not fetch its
    // document here.
    if (sort.empty() || by_id->size() < 2) return std::move(*by_id);
    out = std::move(*by_id);
    for (int64_t rid : out) found.push_back(c->GetStored(rid));
  } else {
    for (int64_t rid : c->RecordIds()) {
      DocPtr doc = c->GetStored(rid);
      if (doc != nullptr && MatchesStored(filter, *doc)) {
        found.push_back(std::move(doc));
        out.push_back(rid);
      }
    }
  }
  if (sort.empty()) return out;
  std::vector<int64_t> ordered;
  ordered.reserve(out.size());
  for (size_t i : SortOrderOfStored(found, sort)) ordered.push_back(out[i]);
  return ordered;
}

base::Result<UpdateStatement> ParseUpdateStatement(const Document& s, std::string_view context) {
  UpdateStatement st;
  for (const Field& f : s.fields()) {
    if (f.key == "q") {
      if (f.value.type != Type::kDocument)
        return base::Unexpected(CmdError(kTypeMismatch, "q must be an object"));
      st.q = f.value.doc;
    } else if (f.key == "u") {
      // An array is a pipeline. It is kept apart from st.u, and the rest of the code tells the two
      // forms apart by whether st.pipeline is set.
      if (f.value.type == Type::kArray) {
        if (base::Error err = ValidateUpdatePipeline(f.value)) return base::Unexpected(err);
        st.pipeline = f.value;
        continue;
      }
      if (f.value.type != Type::kDocument)
        return base::Unexpected(CmdError(kTypeMismatch, "u must be an object"));
      st.u = f.value.doc;
    } else if (f.key == "upsert") {
      st.upsert = Truthy(f.value);
    } else if (f.key == "multi") {
      st.multi = Truthy(f.value);
    } else if (f.key == "sort") {
      if (f.value.type != Type::kDocument) {
        return base::Unexpected(CmdError(kTypeMismatch, "sort must be an object"));
      }
      if (base::Error err = ValidateSort(f.value.doc)) return base::Unexpected(err);
      st.sort = f.value.doc;
    } else if (f.key == "collation" && f.value.type == Type::kDocument && f.value.doc.size() == 1 &&
               f.value.doc.Get("locale") != nullptr && f.value.doc.Get("locale")->str == "simple") {
      // the simple collation is the only one
    } else if (f.key == "hint") {
      st.hint = f.value;
    } else if (f.key == "arrayFilters") {
      base::Result<ArrayFilters> filters = ParseArrayFilters(f.value);
      if (!filters) return base::Unexpected(filters.error());
      st.array_filters = std::move(*filters);
    } else if (f.key == "collation" || f.key == "c") {
      // Reached by a collation other than {locale: "simple"}, since that one was let through
      // above.
      return base::Unexpected(NotImplemented(fmt::format("update option '{}'", f.key)));
    } else {
      return base::Unexpected(CmdError(
          kUnknownField, fmt::format("BSON field '{}.{}' is an unknown field.", context, f.key)));
    }
  }
  // Checks that involve more than one field wait until the loop is done, because the fields may
  // come in any order.
  if (base::Error err = ValidateFilter(st.q)) return base::Unexpected(err);
  if (st.pipeline && !st.array_filters.empty()) {
    return base::Unexpected(
        CmdError(kFailedToParse, "arrayFilters may not be specified for pipeline-style updates"));
  }
  if (!st.pipeline) {
    if (base::Error err = ValidateUpdate(st.u, st.array_filters)) return base::Unexpected(err);
  }
  if (st.multi && !st.sort.empty()) {
    return base::Unexpected(CmdError(kFailedToParse, "Cannot specify sort with multi=true"));
  }
  if (st.multi && !st.pipeline && !IsOperatorUpdate(st.u)) {
    return base::Unexpected(
        CmdError(kFailedToParse, "multi update is not supported for replacement-style update"));
  }
  return st;
}

// The document an upsert of st inserts, _id first and within the size limit.
base::Result<Document> UpsertDocument(const CommandEnv& env, const UpdateStatement& st) {
  // The seed is a document made from the query, and the statement is applied to it as if it were
  // stored. With q {_id: 7} and u {x: 1}, a replacement gives {x: 1}; the _id from the seed is
  // then set and moved to the front, giving {_id: 7, x: 1}. If neither has an _id, WithIdFirst
  // makes one.
  base::Result<Document> seed = UpsertSeed(st.q);
  if (!seed) return base::Unexpected(seed.error());
  base::Result<Document> doc = ApplyStatement(*seed, st, true);
  if (!doc) return base::Unexpected(doc.error());
  if (doc->Get("_id") == nullptr) {
    if (const Value* id = seed->Get("_id")) doc->Set("_id", *id);
  }
  base::Result<Document> stored = WithIdFirst(std::move(*doc));
  if (!stored) return base::Unexpected(stored.error());
  if (base::Error err = CheckSize(env, *stored, false)) return base::Unexpected(err);
  return stored;
}

// A replacement's empty top-level timestamps take the write's time, unless the command has
// bypassEmptyTsReplacement.
void SetEmptyTimestamps(CommandEnv& env, Document& doc) {
  if (const Value* keep = env.body.Get("bypassEmptyTsReplacement");
      keep != nullptr && Truthy(*keep))
    return;
  // Looking first means that env.WriteTime() is called, and the document rebuilt, only when there
  // is an empty timestamp to fill.
  bool any = false;
  for (const Field& f : doc.fields())
    any = any || (f.value.type == Type::kTimestamp && f.value.num == 0);
  if (any) doc = WithEmptyTimestampsSet(std::move(doc), env.WriteTime());
}

// Runs one update statement; adds to the counters and returns the upserted _id, if any.
base::Result<std::optional<Value>> RunUpdate(CommandEnv& env, Collection* c,
                                             const UpdateStatement& st, int32_t* n,
                                             int32_t* modified) {
  // Requires a collection that exists, with the store's lock held by the caller. The counters are
  // added to as records are processed, so if one record fails, the earlier ones stay updated and
  // counted.
  if (st.hint) {
    if (base::Error err = CheckHintValue(&*st.hint, c)) return base::Unexpected(err);
  }
  std::optional<Validator> validator = Validator::For(env, *c);
  bool matched_any = false;
  for (int64_t rid : MatchingRecords(c, st.q, st.sort)) {
    // A record that cannot be read is passed over and does not count as a match, so it does not
    // stand in the way of an upsert.
    std::optional<Document> doc = c->ParseRecord(rid);
    if (!doc) continue;
    matched_any = true;
    std::shared_ptr<const std::vector<std::string>> written;
    base::Result<Document> updated = ApplyStatement(*doc, st, false, &written);
    if (!updated) return base::Unexpected(updated.error());
    if (IsReplacement(st)) SetEmptyTimestamps(env, *updated);
    // The new version is encoded once, for its size, the comparison and the store.
    std::vector<uint8_t> updated_bytes = EncodeDocument(*updated);
    if (base::Error err = CheckSize(env, updated_bytes.size(), true)) {
      return base::Unexpected(err);
    }
    // An update that changes nothing is neither validated nor stored, but it still counts in n. If
    // three records match and one already has the new value, n grows by 3 and modified by 2.
    const bool same = EncodeDocument(*doc) == updated_bytes;
    if (validator && !same) {
      if (base::Error err = validator->Check(&*doc, *updated)) return base::Unexpected(err);
    }
    ++*n;
    if (!same) {
      if (base::Error err = c->Replace(rid, StoredDocument::FromBytes(std::move(updated_bytes)),
                                       IsReplacement(st), std::move(written))) {
        return base::Unexpected(err);
      }
      ++*modified;
    }
    if (!st.multi) break;
  }
  // An upsert happens only when no record matched; a match that changed nothing is enough to
  // prevent it.
  if (matched_any || !st.upsert) return std::optional<Value>();
  base::Result<Document> stored = UpsertDocument(env, st);
  if (!stored) return base::Unexpected(stored.error());
  if (IsReplacement(st)) SetEmptyTimestamps(env, *stored);
  if (validator) {
    if (base::Error err = validator->Check(nullptr, *stored)) return base::Unexpected(err);
  }
  // The _id is copied out before the document is moved into the collection, as the reply still
  // needs it.
  Value id = *stored->Get("_id");
  if (base::Error err = c->Insert(std::move(*stored))) return base::Unexpected(err);
  // An upsert counts in n but not in modified; Update recognises it by the returned _id.
  ++*n;
  return std::optional<Value>(std::move(id));
}

namespace {}  // namespace

// Builds the documents anew from the user store on each call, so a query sees the users as they
// are at that moment.
std::vector<DocPtr> SystemUsersSnapshot(const CommandEnv& env) {
  std::vector<DocPtr> out;
  for (const std::shared_ptr<const auth::User>& user : env.state.auth.users().List(std::nullopt)) {
    out.push_back(StoredDocument::FromTree(auth::UserStore::Info(*user)));
  }
  return out;
}

base::Error RunDelete(Collection* c, const Document& filter, bool multi, const Value* hint,
                      int32_t* n) {
  // The hint is checked before the null test, and a missing collection accepts whatever hint it is
  // given. Deleting from one therefore succeeds and leaves *n alone.
  if (base::Error err = CheckHintValue(hint, c)) return err;
  if (c == nullptr) return nullptr;
  // by_id is a finished list of its own, so removing records while going through it does not
  // disturb the loop. Its records already match the filter and are not tested again.
  if (std::optional<std::vector<int64_t>> by_id = MatchingById(c, filter)) {
    for (int64_t rid : *by_id) {
      c->Remove(rid);
      ++*n;
      // Without multi, the record removed is the first match in natural order.
      if (!multi) break;
    }
    return nullptr;
  }
  for (int64_t rid : c->RecordIds()) {
    DocPtr doc = c->GetStored(rid);
    if (doc == nullptr || !MatchesStored(filter, *doc)) continue;
    c->Remove(rid);
    ++*n;
    if (!multi) break;
  }
  return nullptr;
}

namespace {

// Runs the statements one by one under a single hold of the store's lock, so other commands that
// take it see the batch as a whole. Statements are parsed in the loop and not beforehand: a
// malformed one gives an entry at its index, and the effects of those before it remain.
base::Result<Document> Update(CommandEnv& env) {
  base::Result<WriteArgs> args = ParseWriteArgs(env, "updates");
  if (!args) return base::Unexpected(args.error());
  // Only the types are checked here, so a wrong one fails the command early. The values are read
  // from the body again by Validator::For and SetEmptyTimestamps.
  for (std::string_view flag : {"bypassDocumentValidation", "bypassEmptyTsReplacement"}) {
    base::Result<bool> b = BoolArg(env, flag, false);
    if (!b) return base::Unexpected(b.error());
  }

  base::MutexLock lock(env.store().mu);
  int32_t n = 0, modified = 0;
  std::vector<Value> upserted;
  std::vector<Document> errors;
  if (base::Error err = CheckCollectionUuid(env, env.store(), env.request.db, args->coll)) {
    errors = UuidWriteErrors(err, args->statements.size(), args->ordered);
    // Clearing the statements skips the loop, and the normal reply is still built, with n 0 and
    // the errors just made.
    args->statements.clear();
  }
  for (size_t i = 0; i < args->statements.size(); ++i) {
    base::Error err;
    base::Result<UpdateStatement> st = ParseUpdateStatement(args->statements[i]->doc);
    if (!st) {
      err = st.error();
    } else {
      // Only an upsert may create the collection. Without one, a missing collection gives null and
      // the statement ends with no match and no error.
      base::Result<Collection*> c = WriteTarget(env, env.request.db, args->coll, st->upsert);
      if (!c) {
        err = c.error();
      } else if (*c != nullptr) {
        base::Result<std::optional<Value>> id = RunUpdate(env, *c, *st, &n, &modified);
        if (!id) {
          err = id.error();
        } else if (*id) {
          Document entry;
          // The index tells the client which statement produced this _id, since others in the
          // batch may only have updated existing documents.
          entry.Append("index", Value::Int32(static_cast<int32_t>(i))).Append("_id", **id);
          upserted.push_back(Value::Doc(std::move(entry)));
        }
      }
    }
    if (err) {
      errors.push_back(WriteErrorEntry(i, err));
      if (args->ordered) break;
    }
  }
  // Matches that changed nothing do not count as a write, so n is not the test here.
  if (modified > 0 || !upserted.empty()) env.RecordWrite();
  Document r;
  r.Append("n", Value::Int32(n));
  r.Append("nModified", Value::Int32(modified));
  if (!upserted.empty()) r.Append("upserted", Value::Array(std::move(upserted)));
  AppendWriteErrors(r, std::move(errors));
  return r;
}

base::Result<Document> Delete(CommandEnv& env) {
  base::Result<WriteArgs> args = ParseWriteArgs(env, "deletes");
  if (!args) return base::Unexpected(args.error());

  base::MutexLock lock(env.store().mu);
  int32_t n = 0;
  std::vector<Document> errors;
  if (base::Error err = CheckCollectionUuid(env, env.store(), env.request.db, args->coll)) {
    errors = UuidWriteErrors(err, args->statements.size(), args->ordered);
    args->statements.clear();
  }
  for (size_t i = 0; i < args->statements.size(); ++i) {
    const Document& s = args->statements[i]->doc;
    base::Error err;
    const Value* q = s.Get("q");
    const Value* limit = s.Get("limit");
    int64_t lim = -1;
    // The loop looks at all the fields without stopping, so with several unsupported ones the last
    // decides the message.
    for (const Field& f : s.fields()) {
      if (f.key == "collation" &&
          !(f.value.type == Type::kDocument && f.value.doc.size() == 1 &&
            f.value.doc.Get("locale") != nullptr && f.value.doc.Get("locale")->str == "simple")) {
        err = NotImplemented(fmt::format("delete option '{}'", f.key));
      } else if (f.key != "q" && f.key != "limit" && f.key != "hint" && f.key != "collation") {
        err = CmdError(kUnknownField,
                       fmt::format("BSON field 'delete.deletes.{}' is an unknown field.", f.key));
      }
    }
    if (!err && (q == nullptr || q->type != Type::kDocument)) {
      err =
          CmdError(kFailedToParse, "BSON field 'delete.deletes.q' is missing but a required field");
    }
    // Two values are allowed: 0 deletes each match and 1 deletes a single one. A missing limit is
    // an error and not a default, so a client cannot delete more than it asked for by leaving it
    // out.
    if (!err && (limit == nullptr || !limit->AsInt64(&lim) || (lim != 0 && lim != 1))) {
      err = CmdError(kFailedToParse,
                     fmt::format("The limit field in delete objects must be 0 or 1. Got {}",
                                 limit != nullptr ? ToDebugString(*limit) : "nothing"));
    }
    // Reading q without a null test depends on the check above, which has set err if q is missing.
    // Each step here runs only while err is still empty.
    if (!err) err = ValidateFilter(q->doc);
    if (!err) {
      base::Result<Collection*> c = WriteTarget(env, env.request.db, args->coll, false);
      err = c ? RunDelete(*c, q->doc, lim == 0, s.Get("hint"), &n) : c.error();
    }
    if (err) {
      errors.push_back(WriteErrorEntry(i, err));
      if (args->ordered) break;
    }
  }
  if (n > 0) env.RecordWrite();
  Document r;
  r.Append("n", Value::Int32(n));
  AppendWriteErrors(r, std::move(errors));
  return r;
}

// Counts by running the query and taking the size of its result, so skip and limit apply as in a
// find: 10 matches with skip 4 and limit 5 give min(10, 9) - 4 = 5.
base::Result<Document> Count(CommandEnv& env) {
  base::Result<std::string> coll = CollectionArg(env);
  if (!coll) return base::Unexpected(coll.error());
  FindArgs a;
  base::Result<std::optional<Document>> query = DocArg(env, "query");
  if (!query) return base::Unexpected(query.error());
  if (*query) a.filter = std::move(**query);
  if (base::Error err = ValidateFilter(a.filter)) return base::Unexpected(err);
  for (auto [field, out] : {std::pair{"skip", &a.skip}, std::pair{"limit", &a.limit}}) {
    base::Result<std::optional<int64_t>> v = IntArg(env, field);
    if (!v) return base::Unexpected(v.error());
    if (*v) *out = **v < 0 ? -**v : **v;  // count treats a negative limit as its magnitude
  }
  if (base::Error err = CheckCollation(env)) return base::Unexpected(err);
  std::vector<DocPtr> snapshot;
  {
    base::MutexLock lock(env.store().mu);
    if (base::Error err = CheckCollectionUuid(env, env.store(), env.request.db, *coll)) {
      return base::Unexpected(err);
    }
    Collection* c = env.store().GetCollection(env.request.db, *coll);
    if (c != nullptr && c->is_view()) return base::Unexpected(NotImplemented("count on a view"));
    if (base::Error err = CheckHint(env, c)) return base::Unexpected(err);
    // Only the snapshot is taken under the lock; the matching runs after it is released.
    if (c != nullptr) snapshot = c->Snapshot();
  }
  if (snapshot.empty() && IsSystemUsers(env, *coll)) snapshot = SystemUsersSnapshot(env);
  base::Result<std::deque<DocPtr>> docs = RunQuery(std::move(snapshot), a);
  if (!docs) return base::Unexpected(docs.error());
  Document r;
  r.Append("n", Value::Int32(static_cast<int32_t>(docs->size())));
  return r;
}

// The values at a dotted path, arrays spread: at the end of the path an array gives its items,
// on the way an array of documents is walked item by item.
void CollectPath(const Value& v, std::string_view path, std::vector<Value>& out) {
  // For {a: [{b: 1}, {b: [2, 3]}]} and the path "a.b", the walk enters a, visits both items with
  // the path "b", and collects 1, 2 and 3. Only one level is spread at the end, so [[1, 2]] gives
  // the single value [1, 2].
  if (path.empty()) {
    if (v.type == Type::kArray) {
      for (const Value* item : v.Items()) out.push_back(*item);
    } else {
      out.push_back(v);
    }
    return;
  }
  if (v.type == Type::kArray) {
    for (const Value* item : v.Items()) {
      if (item->type == Type::kDocument) CollectPath(*item, path, out);
    }
    return;
  }
  if (v.type != Type::kDocument) return;
  size_t dot = path.find('.');
  std::string_view head = path.substr(0, dot);
  // On the last part of the path there is no dot left; rest becomes empty, which makes the next
  // call collect the value. A field that does not exist adds nothing.
  std::string_view rest = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  if (const Value* next = v.doc.Get(head)) CollectPath(*next, rest, out);
}

base::Result<Document> Distinct(CommandEnv& env) {
  base::Result<std::string> coll = CollectionArg(env);
  if (!coll) return base::Unexpected(coll.error());
  const Value* key = env.body.Get("key");
  if (key == nullptr || key->type != Type::kString) {
    return base::Unexpected(CmdError(
        key == nullptr ? kFailedToParse : kTypeMismatch,
        key == nullptr ? "BSON field 'distinct.key' is missing but a required field"
                       : fmt::format("BSON field 'distinct.key' is the wrong type '{}', expected "
                                     "type 'string'",
                                     TypeName(key->type))));
  }
  FindArgs a;
  base::Result<std::optional<Document>> query = DocArg(env, "query");
  if (!query) return base::Unexpected(query.error());
  if (*query) a.filter = std::move(**query);
  if (base::Error err = ValidateFilter(a.filter)) return base::Unexpected(err);
  if (base::Error err = CheckCollation(env)) return base::Unexpected(err);
  std::vector<Value> values;
  {
    // Here the matching and collecting are done with the lock held, unlike in Find and Count, so a
    // long distinct holds up other users of the store.
    base::MutexLock lock(env.store().mu);
    if (base::Error err = CheckCollectionUuid(env, env.store(), env.request.db, *coll)) {
      return base::Unexpected(err);
    }
    Collection* c = env.store().GetCollection(env.request.db, *coll);
    if (c != nullptr && c->is_view()) return base::Unexpected(NotImplemented("distinct on a view"));
    if (c != nullptr) {
      for (const DocPtr& stored : c->Snapshot()) {
        base::Result<bool> m = MatchesStoredOrError(a.filter, *stored);
        if (!m) return base::Unexpected(m.error());
        if (!*m) continue;
        std::vector<Value> found;
        CollectPath(Value::Doc(stored->tree()), key->str, found);
        for (Value& v : found) {
          bool seen = false;
          // Each value is compared with the ones already kept, so the cost grows with the number
          // of distinct values. The first of several equal values is the one returned, in the form
          // in which it was first met.
          for (const Value& have : values) seen = seen || CompareValues(have, v) == 0;
          if (!seen) values.push_back(std::move(v));
        }
      }
    }
  }
  Document r;
  r.Append("values", Value::Array(std::move(values)));
  return r;
}

// Changes or removes at most one document and returns it, or its new version with "new", through
// the projection. The arguments are put into an UpdateStatement so that the update itself can
// share ApplyStatement, MatchingRecords and UpsertDocument with the update command.
base::Result<Document> FindAndModify(CommandEnv& env) {
  base::Result<std::string> coll = CollectionArg(env);
  if (!coll) return base::Unexpected(coll.error());
  UpdateStatement st;
  for (auto [field, out] : {std::pair{"query", &st.q}, std::pair{"sort", &st.sort}}) {
    base::Result<std::optional<Document>> d = DocArg(env, field);
    if (!d) return base::Unexpected(d.error());
    if (*d) *out = std::move(**d);
  }
  base::Result<std::optional<Document>> fields = DocArg(env, "fields");
  if (!fields) return base::Unexpected(fields.error());
  Document projection = fields->value_or(Document());
  base::Result<bool> remove = BoolArg(env, "remove", false);
  base::Result<bool> return_new = BoolArg(env, "new", false);
  base::Result<bool> upsert = BoolArg(env, "upsert", false);
  for (const base::Result<bool>* b : {&remove, &return_new, &upsert}) {
    if (!*b) return base::Unexpected(b->error());
  }
  st.upsert = *upsert;
  const Value* update = env.body.Get("update");
  if (base::Error err = ValidateFilter(st.q)) return base::Unexpected(err);
  if (base::Error err = ValidateSort(st.sort)) return base::Unexpected(err);
  if (base::Error err = ValidateProjection(projection)) return base::Unexpected(err);
  if (base::Error err = CheckCollation(env)) return base::Unexpected(err);
  if (const Value* filters = env.body.Get("arrayFilters")) {
    base::Result<ArrayFilters> parsed = ParseArrayFilters(*filters);
    if (!parsed) return base::Unexpected(parsed.error());
    st.array_filters = std::move(*parsed);
  }
  if (*remove && update != nullptr) {
    return base::Unexpected(
        CmdError(kFailedToParse, "Cannot specify both an update and remove=true"));
  }
  if (!*remove && update == nullptr) {
    return base::Unexpected(
        CmdError(kFailedToParse, "Either an update or remove=true must be specified"));
  }
  // A removed document has no new version and cannot be upserted, so both are refused. If both
  // flags are set, the message is about upsert.
  if (*remove && (*return_new || *upsert)) {
    return base::Unexpected(CmdError(
        kFailedToParse, *upsert ? "Cannot specify both upsert=true and remove=true"
                                : "Cannot specify both new=true and remove=true; 'remove' always "
                                  "returns the deleted document"));
  }
  if (update != nullptr) {
    if (update->type == Type::kArray) {
      if (base::Error err = ValidateUpdatePipeline(*update)) return base::Unexpected(err);
      if (!st.array_filters.empty()) {
        return base::Unexpected(CmdError(
            kFailedToParse, "arrayFilters may not be specified for pipeline-style updates"));
      }
      st.pipeline = *update;
    } else if (update->type == Type::kDocument) {
      st.u = update->doc;
      if (base::Error err = ValidateUpdate(st.u, st.array_filters)) return base::Unexpected(err);
    } else {
      return base::Unexpected(
          CmdError(kFailedToParse, "Update argument must be either an object or an array"));
    }
  }

  base::MutexLock lock(env.store().mu);
  if (base::Error err = CheckCollectionUuid(env, env.store(), env.request.db, *coll)) {
    return base::Unexpected(err);
  }
  base::Result<Collection*> c = WriteTarget(env, env.request.db, *coll, *upsert);
  if (!c) return base::Unexpected(c.error());
  if (base::Error err = CheckHint(env, *c)) return base::Unexpected(err);
  std::optional<int64_t> rid;
  if (*c != nullptr) {
    // The sort decides which of several matches is taken; only the first is used, and the others
    // are left alone.
    std::vector<int64_t> found = MatchingRecords(*c, st.q, st.sort);
    if (!found.empty()) rid = found.front();
  }
  Document last;
  Value value = Value::Null();
  if (*remove) {
    last.Append("n", Value::Int32(rid ? 1 : 0));
    if (rid) {
      // The document is read before it is removed, as it is the command's result. Reading it
      // without a test relies on the lock, held since the record was found.
      value = Value::Doc(Project(*(*c)->ParseRecord(*rid), projection));
      (*c)->Remove(*rid);
      env.RecordWrite();
    }
  } else if (rid) {
    // The old version is kept as a copy: the validator and the comparison need it, and it is the
    // value returned unless "new" is set.
    const Document before = *(*c)->ParseRecord(*rid);
    std::shared_ptr<const std::vector<std::string>> written;
    base::Result<Document> updated = ApplyStatement(before, st, false, &written);
    if (!updated) return base::Unexpected(updated.error());
    if (base::Error err = CheckSize(env, *updated, true)) return base::Unexpected(err);
    if (std::optional<Validator> v = Validator::For(env, **c); v && !SameBytes(before, *updated)) {
      if (base::Error err = v->Check(&before, *updated)) return base::Unexpected(err);
    }
    // The result is made before the new version is moved into Replace. Size and validation were
    // checked above, so a refused update leaves the stored document unchanged.
    value = Value::Doc(Project(*return_new ? *updated : before, projection));
    // An update that changes nothing is not stored or recorded as a write, yet the reply still
    // says n 1 and updatedExisting true because a document was found.
    if (!SameBytes(before, *updated)) {
      if (base::Error err =
              (*c)->Replace(*rid, std::move(*updated), IsReplacement(st), std::move(written)))
        return base::Unexpected(err);
      env.RecordWrite();
    }
    last.Append("n", Value::Int32(1)).Append("updatedExisting", Value::Bool(true));
  } else if (*upsert) {
    base::Result<Document> stored = UpsertDocument(env, st);
    if (!stored) return base::Unexpected(stored.error());
    if (std::optional<Validator> v = Validator::For(env, **c)) {
      if (base::Error err = v->Check(nullptr, *stored)) return base::Unexpected(err);
    }
    Value id = *stored->Get("_id");
    // Without "new" the value stays null after an upsert, since there was no earlier document to
    // return.
    if (*return_new) value = Value::Doc(Project(*stored, projection));
    if (base::Error err = (*c)->Insert(std::move(*stored))) return base::Unexpected(err);
    env.RecordWrite();
    last.Append("n", Value::Int32(1))
        .Append("updatedExisting", Value::Bool(false))
        .Append("upserted", std::move(id));
  } else {
    // Nothing matched and no upsert was asked for: the command succeeds with n 0 and a null value.
    last.Append("n", Value::Int32(0)).Append("updatedExisting", Value::Bool(false));
  }
  Document r;
  r.Append("lastErrorObject", Value::Doc(std::move(last))).Append("value", std::move(value));
  return r;
}

// Ties each command name to its handler, the names of its optional fields and the access it needs.
// findAndModify appears under two spellings, whose field lists have to be kept the same. Some find
// options, such as min and let, are listed although ParseFind refuses them with its own error.
// getMore and killCursors name no access here.
const CommandSpec kCrud[] = {
    {"findAndModify",
     FindAndModify,
     false,
     false,
     {"query", "sort", "remove", "update", "new", "fields", "upsert", "bypassDocumentValidation",
      "hint", "let", "collation", "arrayFilters", "collectionUUID"},
     Access::kWrite},
    {"findandmodify",
     FindAndModify,
     false,
     false,
     {"query", "sort", "remove", "update", "new", "fields", "upsert", "bypassDocumentValidation",
      "hint", "let", "collation", "arrayFilters", "collectionUUID"},
     Access::kWrite},
    {"distinct",
     Distinct,
     false,
     false,
     {"key", "query", "collation", "hint", "collectionUUID"},
     Access::kRead},
    {"insert",
     Insert,
     false,
     false,
     {"documents", "ordered", "bypassDocumentValidation", "bypassEmptyTsReplacement",
      "collectionUUID"},
     Access::kWrite},
    {"find",
     Find,
     false,
     false,
     {"filter",
      "sort",
      "projection",
      "skip",
      "limit",
      "batchSize",
      "singleBatch",
      "hint",
      "allowDiskUse",
      "noCursorTimeout",
      "collation",
      "min",
      "max",
      "returnKey",
      "showRecordId",
      "tailable",
      "awaitData",
      "let",
      "allowPartialResults",
      "oplogReplay",
      "collectionUUID"},
     Access::kRead},
    {"getMore", GetMore, false, false, {"collection", "batchSize"}},
    {"killCursors", KillCursors, false, false, {"cursors"}},
    {"update",
     Update,
     false,
     false,
     {"updates", "ordered", "bypassDocumentValidation", "bypassEmptyTsReplacement", "let",
      "collectionUUID"},
     Access::kWrite},
    {"delete",
     Delete,
     false,
     false,
     {"deletes", "ordered", "let", "collectionUUID"},
     Access::kWrite},
    {"count",
     Count,
     false,
     false,
     {"query", "limit", "skip", "hint", "collation", "collectionUUID"},
     Access::kRead},
};

}  // namespace

// The span refers to a static table, so it stays valid while the program runs.
std::span<const CommandSpec> CrudCommands() { return kCrud; }

}  // namespace testcluster
