// The client bulkWrite command on admin: one list of insert, update and delete entries ("ops")
// over the namespaces of "nsInfo", each entry naming its namespace by index. The command's shape
// is checked whole before anything runs; an entry that fails becomes an error entry of the
// reply's cursor, and an ordered command stops there.

#include <deque>

#include <fmt/format.h>

#include "testcluster/commands/command_env.h"
#include "testcluster/commands/write_ops.h"
#include "testcluster/core/errors.h"
#include "testcluster/query/matcher.h"

namespace testcluster {
namespace {

// Runs a mixed list of writes in two phases. The parsers first turn the body into a vector of
// namespaces and a vector of entries that refer to it by index, and an error there fails the whole
// command with nothing written. The entries then run in order under one hold of the store mutex,
// adding to shared counters and yielding a reply document or an error document each. Once the
// mutex is released, the collected documents go into a cursor, whose first batch is returned along
// with the totals.
enum class OpKind { kInsert, kUpdate, kDelete };

struct BulkNamespace {
  std::string db;
  std::string coll;
};

// A light view of one entry: because it points into the command body instead of copying, the body
// must outlive it and stay unchanged.
struct BulkOp {
  OpKind kind = OpKind::kInsert;
  // Index into ParseNsInfo's result. ParseOps has checked the range, so BulkWrite uses it without
  // another test.
  size_t ns = 0;
  const Document* entry = nullptr;  // points into the command body
};

// Used for fields that are missing or have the wrong shape and for unknown operation names; other
// faults carry more specific codes.
base::Error Malformed(std::string message) { return CmdError(kFailedToParse, std::move(message)); }

// Keeps one output element per input item, in the same order and with duplicates, because entries
// refer to namespaces by position. Dropping or merging items would redirect writes to another
// collection.
base::Result<std::vector<BulkNamespace>> ParseNsInfo(const CommandEnv& env) {
  const Value* v = env.body.Get("nsInfo");
  if (v == nullptr || v->type != Type::kArray) {
    return base::Unexpected(
        Malformed("BSON field 'bulkWrite.nsInfo' is missing but a required field"));
  }
  std::vector<BulkNamespace> out;
  for (const Value* item : v->Items()) {
    const Value* ns = item->type == Type::kDocument ? item->doc.Get("ns") : nullptr;
    if (ns == nullptr || ns->type != Type::kString) {
      return base::Unexpected(
          Malformed("BSON field 'bulkWrite.nsInfo.ns' is missing but a required field"));
    }
    // Separates names that are unknown from names that are known but unsupported: the former give
    // kUnknownField, the latter a not-implemented error. The value of isTimeseriesNamespace is not
    // read.
    for (const Field& f : item->doc.fields()) {
      if (f.key != "ns" && f.key != "collectionUUID" && f.key != "encryptionInformation" &&
          f.key != "isTimeseriesNamespace") {
        return base::Unexpected(
            CmdError(kUnknownField,
                     fmt::format("BSON field 'bulkWrite.nsInfo.{}' is an unknown field.", f.key)));
      }
      if (f.key == "encryptionInformation" || f.key == "collectionUUID") {
        return base::Unexpected(NotImplemented(fmt::format("bulkWrite nsInfo option '{}'", f.key)));
      }
    }
    // Only the first dot separates, since collection names may contain dots: "shop.orders.eu"
    // becomes database "shop" and collection "orders.eu". A name with no dot is refused here, and
    // empty or illegal parts are left to the two validators below.
    size_t dot = ns->str.find('.');
    if (dot == std::string::npos) {
      return base::Unexpected(
          CmdError(kInvalidNamespace, fmt::format("Invalid namespace specified '{}'", ns->str)));
    }
    BulkNamespace n{ns->str.substr(0, dot), ns->str.substr(dot + 1)};
    if (base::Error err = ValidateDatabaseName(n.db)) return base::Unexpected(err);
    if (base::Error err = ValidateCollectionName(n.db, n.coll)) return base::Unexpected(err);
    out.push_back(std::move(n));
  }
  if (out.empty()) {
    return base::Unexpected(CmdError(kBadValue, "nsInfo array must not be empty"));
  }
  return out;
}

// Checks kinds, indexes and field names for the whole list before anything runs. The type of a
// filter is not checked here, so a delete whose filter is a number fails later in RunOp as an
// error entry, while a delete with no filter fails the command.
base::Result<std::vector<BulkOp>> ParseOps(const CommandEnv& env, size_t namespaces) {
  const Value* v = env.body.Get("ops");
  if (v == nullptr || v->type != Type::kArray) {
    return base::Unexpected(
        Malformed("BSON field 'bulkWrite.ops' is missing but a required field"));
  }
  std::vector<const Value*> items = v->Items();
  // Both ends are refused: with a limit of 1000, lists of 0 and of 1001 entries fail and 1000
  // passes.
  if (items.empty() ||
      static_cast<int64_t>(items.size()) > env.state.options.max_write_batch_size) {
    return base::Unexpected(
        CmdError(kInvalidLength,
                 fmt::format("Write batch sizes must be between 1 and {}. Got {} operations.",
                             env.state.options.max_write_batch_size, items.size())));
  }
  std::vector<BulkOp> out;
  for (size_t i = 0; i < items.size(); ++i) {
    const Value* item = items[i];
    if (item->type != Type::kDocument || item->doc.empty()) {
      return base::Unexpected(
          CmdError(kTypeMismatch, "BSON field 'bulkWrite.ops' holds a non-object"));
    }
    // The first field decides both the kind and the namespace, so field order matters: {insert: 0,
    // document: {}} is accepted, but {document: {}, insert: 0} is an unrecognized operation
    // 'document'.
    const Field& first = item->doc.fields()[0];
    BulkOp op;
    op.entry = &item->doc;
    if (first.key == "insert") {
      op.kind = OpKind::kInsert;
    } else if (first.key == "update") {
      op.kind = OpKind::kUpdate;
    } else if (first.key == "delete") {
      op.kind = OpKind::kDelete;
    } else {
      return base::Unexpected(Malformed(
          fmt::format("Unrecognized bulkWrite operation '{}' in ops entry {}", first.key, i)));
    }
    int64_t index = 0;
    // With two namespaces, 0 and 1 pass while 2 and -1 fail, as does a value that AsInt64 cannot
    // convert.
    if (!first.value.AsInt64(&index) || index < 0 || static_cast<size_t>(index) >= namespaces) {
      return base::Unexpected(CmdError(
          kBadValue, fmt::format("BulkWrite ops entry {} has an invalid nsInfo index.", i)));
    }
    op.ns = static_cast<size_t>(index);
    // Inserts need a document, updates and deletes a filter, and updates also updateMods. These
    // checks precede the one for unknown fields, so an entry with both faults reports the missing
    // field.
    if (op.kind == OpKind::kInsert) {
      const Value* doc = item->doc.Get("document");
      if (doc == nullptr || doc->type != Type::kDocument) {
        return base::Unexpected(
            Malformed("BSON field 'bulkWrite.ops.document' is missing but a required field"));
      }
    } else if (item->doc.Get("filter") == nullptr) {
      return base::Unexpected(
          Malformed("BSON field 'bulkWrite.ops.filter' is missing but a required field"));
    } else if (op.kind == OpKind::kUpdate && item->doc.Get("updateMods") == nullptr) {
      return base::Unexpected(
          Malformed("BSON field 'bulkWrite.ops.updateMods' is missing but a required field"));
    }
    // The known names depend on the kind: multi is fine on an update or delete but unknown on an
    // insert.
    for (const Field& f : item->doc.fields()) {
      static constexpr std::string_view kInsertFields[] = {"insert", "document"};
      static constexpr std::string_view kUpdateFields[] = {
          "update",       "filter", "updateMods", "multi",     "upsert",
          "arrayFilters", "hint",   "sort",       "collation", "upsertSupplied"};
      static constexpr std::string_view kDeleteFields[] = {"delete", "filter", "multi", "hint",
                                                           "collation"};
      // The three arrays differ in length and so in type; converting each to a span gives the
      // conditional expression one common type.
      std::span<const std::string_view> known =
          op.kind == OpKind::kInsert   ? std::span<const std::string_view>(kInsertFields)
          : op.kind == OpKind::kUpdate ? std::span<const std::string_view>(kUpdateFields)
                                       : std::span<const std::string_view>(kDeleteFields);
      bool ok = false;
      for (std::string_view k : known) ok = ok || f.key == k;
      if (!ok) {
        return base::Unexpected(
            CmdError(kUnknownField,
                     fmt::format("BSON field 'bulkWrite.ops.{}' is an unknown field.", f.key)));
      }
    }
    out.push_back(op);
  }
  return out;
}

// An update entry as an update command's statement ({q, u, ...}).
Document AsUpdateStatement(const Document& entry) {
  // For example {update: 0, filter: {a: 1}, updateMods: {$set: {b: 2}}, multi: true} becomes {q:
  // {a: 1}, u: {$set: {b: 2}}, multi: true}. Fields that are not renamed keep their name and
  // order, so the update command's parser can read the result.
  Document s;
  for (const Field& f : entry.fields()) {
    if (f.key == "update" || f.key == "upsertSupplied") continue;
    std::string_view key = f.key;
    if (key == "filter") key = "q";
    if (key == "updateMods") key = "u";
    s.Append(key, f.value);
  }
  return s;
}

// Totals for the whole command. RunOp raises all but errors, which BulkWrite counts when an entry
// fails.
struct Counters {
  int32_t errors = 0, inserted = 0, matched = 0, modified = 0, upserted = 0, deleted = 0;
};

// Runs one entry; the reply entry on success (its counters added) or the entry's error.
base::Result<Document> RunOp(CommandEnv& env, const BulkOp& op, const BulkNamespace& ns,
                             Counters& counters) REQUIRES(env.store().mu) {
  Document r;
  // This must stay the first field, because BulkWrite inserts idx right behind it.
  r.Append("ok", Value::Double(1));
  if (op.kind == OpKind::kInsert) {
    // The size is checked on the document WithIdFirst returns, not on the one the client sent.
    // Both steps come before WriteTarget, so a document that fails them never gets as far as the
    // collection.
    base::Result<Document> doc = WithIdFirst(op.entry->Get("document")->doc);
    if (!doc) return base::Unexpected(doc.error());
    if (base::Error err = CheckSize(env, *doc, false)) return base::Unexpected(err);
    base::Result<Collection*> c = WriteTarget(env, ns.db, ns.coll, true);
    if (!c) return base::Unexpected(c.error());
    // Done before validation and insertion so that both see the same, final document.
    SetEmptyTimestamps(env, *doc);
    if (std::optional<Validator> v = Validator::For(env, **c)) {
      if (base::Error err = v->Check(nullptr, *doc)) return base::Unexpected(err);
    }
    // The counter rises only after Insert has succeeded, so a rejected document, such as a
    // duplicate key, leaves the totals as they were.
    if (base::Error err = (*c)->Insert(std::move(*doc))) return base::Unexpected(err);
    ++counters.inserted;
    r.Append("n", Value::Int32(1));
    return r;
  }
  if (op.kind == OpKind::kDelete) {
    const Value* filter = op.entry->Get("filter");
    if (filter->type != Type::kDocument) {
      return base::Unexpected(CmdError(kTypeMismatch, "filter must be an object"));
    }
    if (base::Error err = ValidateFilter(filter->doc)) return base::Unexpected(err);
    if (const Value* c = op.entry->Get("collation")) {
      const Value* locale = c->type == Type::kDocument ? c->doc.Get("locale") : nullptr;
      // Only {locale: "simple"} passes. Any further field beside the locale is refused too, as is
      // a collation that is not a document.
      if (c->doc.size() != 1 || locale == nullptr || locale->str != "simple") {
        return base::Unexpected(NotImplemented("bulkWrite delete option 'collation'"));
      }
    }
    // An absent multi counts as false.
    const Value* multi = op.entry->Get("multi");
    base::Result<Collection*> c = WriteTarget(env, ns.db, ns.coll, false);
    if (!c) return base::Unexpected(c.error());
    int32_t n = 0;
    if (base::Error err = RunDelete(*c, filter->doc, multi != nullptr && Truthy(*multi),
                                    op.entry->Get("hint"), &n)) {
      return base::Unexpected(err);
    }
    counters.deleted += n;
    r.Append("n", Value::Int32(n));
    return r;
  }
  // Rewriting the entry lets bulkWrite share the update command's parser and its rules. Parsing
  // also has to come first because WriteTarget needs the upsert flag from the statement.
  base::Result<UpdateStatement> st =
      ParseUpdateStatement(AsUpdateStatement(*op.entry), "bulkWrite.ops");
  if (!st) return base::Unexpected(st.error());
  base::Result<Collection*> c = WriteTarget(env, ns.db, ns.coll, st->upsert);
  if (!c) return base::Unexpected(c.error());
  int32_t n = 0, modified = 0;
  std::optional<Value> upserted_id;
  // WriteTarget can give a null collection without an error. The entry then succeeds with n and
  // nModified at 0.
  if (*c != nullptr) {
    base::Result<std::optional<Value>> id = RunUpdate(env, *c, *st, &n, &modified);
    if (!id) return base::Unexpected(id.error());
    upserted_id = std::move(*id);
  }
  // RunUpdate's n includes an upserted document, which did not match anything. An upsert with n 1
  // therefore adds 0 to matched and 1 to upserted, while an update with n 3 and no upsert adds 3
  // to matched. The entry's own n stays uncorrected.
  counters.matched += upserted_id ? n - 1 : n;
  counters.modified += modified;
  r.Append("n", Value::Int32(n)).Append("nModified", Value::Int32(modified));
  if (upserted_id) {
    ++counters.upserted;
    Document u;
    u.Append("_id", std::move(*upserted_id));
    r.Append("upserted", Value::Doc(std::move(u)));
  }
  return r;
}

// {ok: 0, idx, code, errmsg, ...the error's extra fields (a duplicate key's pattern and value)}.
Document ErrorEntry(size_t idx, const base::Error& err) {
  // Null when the error is not a CommandError. The entry then carries kInternalError and no extra
  // fields, but still has the message.
  const CommandError* ce = base::As<CommandError>(err);
  Document e;
  e.Append("ok", Value::Double(0)).Append("idx", Value::Int32(static_cast<int32_t>(idx)));
  e.Append("code", Value::Int32(ce != nullptr ? ce->code() : kInternalError));
  e.Append("errmsg", Value::String(err.Message()));
  if (ce != nullptr) {
    for (const Field& f : ce->extra().fields()) e.Append(f.key, f.value);
  }
  e.Append("n", Value::Int32(0));
  return e;
}

// Reads options, then namespaces, then entries, and returns at the first error, all before the
// lock is taken. From then on a failing entry does not fail the command; it is reported in the
// cursor and in nErrors.
base::Result<Document> BulkWrite(CommandEnv& env) {
  base::Result<bool> ordered = BoolArg(env, "ordered", true);
  if (!ordered) return base::Unexpected(ordered.error());
  base::Result<bool> errors_only = BoolArg(env, "errorsOnly", false);
  if (!errors_only) return base::Unexpected(errors_only.error());
  base::Result<bool> bypass = BoolArg(env, "bypassDocumentValidation", false);
  if (!bypass) return base::Unexpected(bypass.error());
  base::Result<std::optional<Document>> let = DocArg(env, "let");
  if (!let) return base::Unexpected(let.error());
  base::Result<std::optional<Document>> cursor = DocArg(env, "cursor");
  if (!cursor) return base::Unexpected(cursor.error());
  int64_t batch_size = 0;  // everything in the first batch
  if (*cursor) {
    if (const Value* bs = (*cursor)->Get("batchSize")) {
      // Leaving batchSize out and giving 0 have the same effect.
      if (!bs->AsInt64(&batch_size) || batch_size < 0) {
        return base::Unexpected(CmdError(kBadValue, "cursor.batchSize must not be negative"));
      }
    }
  }
  // Namespaces come first because ParseOps needs their number to check the indexes.
  base::Result<std::vector<BulkNamespace>> namespaces = ParseNsInfo(env);
  if (!namespaces) return base::Unexpected(namespaces.error());
  base::Result<std::vector<BulkOp>> ops = ParseOps(env, namespaces->size());
  if (!ops) return base::Unexpected(ops.error());

  Counters counters;
  std::deque<Document> entries;
  {
    // RunOp requires this mutex. Holding it across the whole loop keeps others who take it from
    // working between two entries; the enclosing block releases it before the cursor is opened.
    base::MutexLock lock(env.store().mu);
    for (size_t i = 0; i < ops->size(); ++i) {
      const BulkOp& op = (*ops)[i];
      base::Result<Document> entry = RunOp(env, op, (*namespaces)[op.ns], counters);
      // Turns {ok, n} into {ok, idx, n}. RunOp does not know the entry's position, so idx is added
      // here.
      if (entry) {
        (*entry).fields().insert((*entry).fields().begin() + 1,
                                 Field{"idx", Value::Int32(static_cast<int32_t>(i))});
        // errorsOnly drops just the success documents; the counters have already been raised, so
        // the totals do not change.
        if (!*errors_only) entries.push_back(std::move(*entry));
        continue;
      }
      ++counters.errors;
      entries.push_back(ErrorEntry(i, entry.error()));
      // Earlier entries are not undone. If entry 1 of 4 fails, an ordered command reports entries
      // 0 and 1 and never runs 2 and 3, while an unordered one runs and reports all four.
      if (*ordered) break;
    }
    // Matched is left out on purpose of the sum: an update that matches documents but changes none
    // is not a write. The write is recorded once per command, however many entries changed
    // something.
    if (counters.inserted + counters.modified + counters.upserted + counters.deleted > 0) {
      env.RecordWrite();
    }
  }
  constexpr std::string_view kNs = "admin.$cmd.bulkWrite";
  base::Result<Batch> batch =
      env.state.cursors.Open(OwnerOf(env), std::string(kNs), std::move(entries), batch_size, false);
  if (!batch) return base::Unexpected(batch.error());
  Document r = CursorReply(kNs, "firstBatch", std::move(*batch));
  // The totals cover every entry that ran, even when batchSize leaves some of the documents for
  // later batches.
  r.Append("nErrors", Value::Int32(counters.errors))
      .Append("nInserted", Value::Int32(counters.inserted))
      .Append("nMatched", Value::Int32(counters.matched))
      .Append("nModified", Value::Int32(counters.modified))
      .Append("nUpserted", Value::Int32(counters.upserted))
      .Append("nDeleted", Value::Int32(counters.deleted));
  return r;
}

const CommandSpec kBulk[] = {
    {"bulkWrite",
     BulkWrite,
     true,
     false,
     {"ops", "nsInfo", "errorsOnly", "ordered", "let", "bypassDocumentValidation", "cursor"},
     Access::kWrite},
};

}  // namespace

// The span refers to a static array, so callers may keep it.
std::span<const CommandSpec> BulkWriteCommands() { return kBulk; }

}  // namespace testcluster
