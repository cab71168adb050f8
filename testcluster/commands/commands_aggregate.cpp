// The aggregate command: a pipeline over a collection (or, as {aggregate: 1}, over the database),
// with the in-memory stages of pipeline.h, the writing stages $out and $merge (defaults only), and
// change streams ($changeStream first, change_stream.h).

#include <algorithm>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "testcluster/commands/catalog_stages.h"
#include "testcluster/commands/change_stream.h"
#include "testcluster/commands/coll_stats.h"
#include "testcluster/commands/collection_uuid.h"
#include "testcluster/commands/command_env.h"
#include "testcluster/commands/probe_support.h"
#include "testcluster/core/errors.h"
#include "testcluster/query/compare.h"
#include "testcluster/query/id_range.h"
#include "testcluster/query/matcher.h"
#include "testcluster/query/pipeline.h"

namespace testcluster {
namespace {

// Runs an aggregate command in three steps: choose the source documents, run the remaining stages
// over them in memory, then write the results or hand them to a cursor. Aggregate drives this on a
// list of pointers to the stages, and whoever carries out a stage ahead of the pipeline also takes
// it off that list, so that it does not run twice. InIdOrder does so for a leading sort on _id and
// an early sample, and Aggregate for listing stages and a final $out or $merge. The store's lock
// is taken separately for reading the source, for each collection a stage reads and for writing,
// and is not held while the stages run.
struct Target {
  std::string db;
  std::string coll;
};

// A plain string names a collection in the request's own database: "out" sent to app means
// app.out. In the document form db may be left out, with the same default, but a db that is
// present and not a string is an error.
base::Result<Target> StageTargetOf(const CommandEnv& env, const Value& v, std::string_view stage) {
  if (v.type == Type::kString) return Target{env.request.db, v.str};
  if (v.type == Type::kDocument) {
    const Value* db = v.doc.Get("db");
    const Value* coll = v.doc.Get("coll");
    if (coll != nullptr && coll->type == Type::kString &&
        (db == nullptr || db->type == Type::kString)) {
      return Target{db != nullptr ? db->str : env.request.db, coll->str};
    }
  }
  return base::Unexpected(CmdError(
      kFailedToParse, fmt::format("{} must name a collection as a string or {{db, coll}}", stage)));
}

// The direction of a {$natural: 1 or -1} hint, 0 for any other.
int NaturalHint(const Value* hint) {
  if (hint == nullptr || hint->type != Type::kDocument) return 0;
  const Value* n = hint->doc.Get("$natural");
  if (n == nullptr || !n->IsNumber()) return 0;
  // Only the sign is looked at, so -5 counts as -1. The callers rely on 0 being kept for hints
  // that are not $natural.
  return n->AsDouble() < 0 ? -1 : 1;
}

// A $project of top-level fields by 1, 0, true or false: it keeps every document, in its
// place, and no document makes it fail.
bool PlainFieldProjection(const Value& spec) {
  if (spec.type != Type::kDocument) return false;
  for (const Field& f : spec.doc.fields()) {
    // Computed values, dotted paths and names starting with $ are turned down, which makes
    // EarlySampleRate stop at such a stage.
    if ((f.value.type != Type::kBoolean && !f.value.IsNumber()) || f.key.empty() ||
        f.key.starts_with("$") || f.key.find('.') != std::string::npos) {
      return false;
    }
  }
  return true;
}

// A $match on an _id range alone: it keeps or drops a document by its _id, and no document
// makes it fail.
bool IdRangeMatch(const Value& spec) {
  // ValidateFilter yields an error, which is true here when the filter is invalid. Such a $match
  // stays in its place and is reported when the stages run.
  if (spec.type != Type::kDocument || ValidateFilter(spec.doc)) return false;
  std::optional<IdRange> range = IdRangeOf(spec.doc);
  return range && range->exact;
}

// The position of a {$match: {$sampleRate: r}} stage that may be drawn before the stages ahead
// of it, from `first` on, and its rate: each of those is an _id range $match or a plain field
// $project, so a draw that looks at no document selects the same share of the same results
// wherever it stands, and the documents it leaves out could have raised no error. nullopt when
// there is none.
std::optional<std::pair<size_t, double>> EarlySampleRate(const std::vector<const Value*>& stages,
                                                         size_t first) {
  // With first = 1, the stages $sort, $match on an _id range, $project, $match {$sampleRate: 0.01}
  // give {3, 0.01}. The sample is looked for before the range test, so the stage that ends the
  // search successfully is never skipped as a plain $match.
  for (size_t i = first; i < stages.size(); ++i) {
    const Field& stage = stages[i]->doc.fields()[0];
    if (stage.key == "$match" && stage.value.type == Type::kDocument) {
      if (std::optional<double> rate = SampleRateOnly(stage.value.doc)) return {{i, *rate}};
    }
    if (stage.key == "$match" && IdRangeMatch(stage.value)) continue;
    if (stage.key == "$project" && PlainFieldProjection(stage.value)) continue;
    // Any other stage ends the search. A $limit or $group, for example, gives different results
    // when fewer documents reach it.
    return std::nullopt;
  }
  return std::nullopt;
}

// For a pipeline that begins {$sort: {_id: ±1}} (how a collection's _ids are sampled, and with
// {$limit: n} after it how the least or greatest is read), the documents in that order from the
// ordered _id index, only the first n before such a $limit, with the sort taken off the stages
// (the _ids are unique: the order is the sort's); nullopt for other pipelines. A $sampleRate
// stage that only $match and $project stages precede is drawn here, per record, and taken off
// too: sampling reads only the documents it keeps.
std::optional<std::vector<DocPtr>> InIdOrder(Collection* c, std::vector<const Value*>& stages) {
  // Reads the collection directly, so the caller must hold the store's lock, as Aggregate does.
  // When it returns nullopt the stages are untouched and the sort runs as an ordinary stage.
  if (stages.empty()) return std::nullopt;
  const Field& sort = stages[0]->doc.fields()[0];
  if (sort.key != "$sort" || sort.value.type != Type::kDocument || sort.value.doc.size() != 1 ||
      sort.value.doc.fields()[0].key != "_id" || !sort.value.doc.fields()[0].value.IsNumber()) {
    return std::nullopt;
  }
  const double direction = sort.value.doc.fields()[0].value.AsDouble();
  if (direction != 1 && direction != -1) return std::nullopt;
  // SIZE_MAX stands for no limit, and is also what allows the early sample below.
  size_t max = SIZE_MAX;
  if (stages.size() > 1) {
    const Field& limit = stages[1]->doc.fields()[0];
    int64_t n = 0;
    // A limit that is zero, negative or not a whole number is left for the stage itself to deal
    // with. A usable one stays in the list too, where it no longer cuts anything, as at most n
    // documents were read.
    if (limit.key == "$limit" && limit.value.IsNumber() && limit.value.AsInt64(&n) && n > 0) {
      max = static_cast<size_t>(n);
    }
  }
  std::optional<std::pair<size_t, double>> sample;
  // Not tried behind a limit, because the order matters: limiting to 10 and then sampling at 0.5
  // keeps about 5 documents, while sampling first could still fill all 10.
  if (max == SIZE_MAX) sample = EarlySampleRate(stages, 1);
  std::vector<DocPtr> out;
  for (int64_t rid : c->RecordsInIdRange(IdRange{}, direction < 0, max)) {
    // The draw comes before GetStored, so a record that is dropped is never fetched.
    if (sample && !SampleDraw(sample->second)) continue;
    if (DocPtr doc = c->GetStored(rid)) out.push_back(std::move(doc));
  }
  // The later stage must go first. With the sample at position 2, erasing the sort first would
  // move it to 1, and this index would then remove the wrong stage.
  if (sample) stages.erase(stages.begin() + static_cast<ptrdiff_t>(sample->first));
  stages.erase(stages.begin());
  return out;
}

// A hint names an index by name or key pattern, or is {$natural: ±1}.
base::Error CheckAggregateHint(const Value* hint, const Collection* c) {
  // Without a collection there are no indexes to compare with, so any hint passes, and $natural
  // needs no index.
  if (hint == nullptr || c == nullptr || NaturalHint(hint) != 0) return nullptr;
  if (hint->type != Type::kString && hint->type != Type::kDocument) {
    return CmdError(kFailedToParse, "hint must be a string or an object");
  }
  for (const Index& index : c->indexes()) {
    if ((hint->type == Type::kString && hint->str == index.name) ||
        (hint->type == Type::kDocument && CompareDocuments(hint->doc, index.key) == 0)) {
      return nullptr;
    }
  }
  return CmdError(kBadValue,
                  "error processing query: planner returned error :: caused by :: hint provided "
                  "does not correspond to an existing index");
}

// $out: the target's documents become the results.
base::Error Out(CommandEnv& env, const Value& spec, std::vector<Document> results) {
  base::Result<Target> t = StageTargetOf(env, spec, "$out");
  if (!t) return t.error();
  if (base::Error err = ValidateCollectionName(t->db, t->coll)) return err;
  // Every result gets its _id in front before the lock is taken and before the target is emptied,
  // so a result that fails here leaves the target as it was.
  std::vector<Document> stored;
  for (Document& d : results) {
    base::Result<Document> s = WithIdFirst(std::move(d));
    if (!s) return s.error();
    stored.push_back(std::move(*s));
  }
  Store& store = env.store();
  base::MutexLock lock(store.mu);
  Collection* c = store.GetCollection(t->db, t->coll);
  if (c != nullptr && c->is_view()) {
    return CmdError(kCommandNotSupportedOnView,
                    fmt::format("Namespace {}.{} is a view, not a collection", t->db, t->coll));
  }
  if (c == nullptr) {
    base::Result<Collection*> made = store.GetOrCreate(t->db, t->coll);
    if (!made) return made.error();
    c = *made;
  }
  // From here on the target is changed, which is why the names, the documents and the view check
  // come earlier. Empty results leave an existing but empty collection.
  for (int64_t rid : c->RecordIds()) c->Remove(rid);
  // The first failing insert ends the loop and its error is returned at the end, after the write
  // is recorded, since the old documents are already gone and some new ones may be in.
  base::Error failed;
  for (Document& d : stored) {
    if (base::Error err = c->Insert(std::move(d))) {
      failed = err;
      break;
    }
  }
  env.RecordWrite();
  return failed;
}

// $merge with its defaults: on _id, whenMatched "merge", whenNotMatched "insert".
base::Error Merge(CommandEnv& env, const Value& spec, std::vector<Document> results) {
  // Without an "into" field the whole spec is the target, so both "out" and {db: "app", coll:
  // "out"} work directly.
  const Value* into = &spec;
  if (spec.type == Type::kDocument && spec.doc.Get("into") != nullptr) {
    into = spec.doc.Get("into");
    for (const Field& f : spec.doc.fields()) {
      // Options may be spelled out as long as they equal the defaults. Any other field or value is
      // refused before anything is written.
      bool default_value =
          (f.key == "on" && f.value.type == Type::kString && f.value.str == "_id") ||
          (f.key == "whenMatched" && f.value.type == Type::kString && f.value.str == "merge") ||
          (f.key == "whenNotMatched" && f.value.type == Type::kString && f.value.str == "insert");
      if (f.key != "into" && !default_value) {
        return NotImplemented(fmt::format("$merge option '{}' other than its default", f.key));
      }
    }
  }
  base::Result<Target> t = StageTargetOf(env, *into, "$merge");
  if (!t) return t.error();
  if (base::Error err = ValidateCollectionName(t->db, t->coll)) return err;
  Store& store = env.store();
  base::MutexLock lock(store.mu);
  // Runs before the loop, so the target collection is created even when there are no results.
  base::Result<Collection*> c = store.GetOrCreate(t->db, t->coll);
  if (!c) return c.error();
  base::Error failed;
  for (Document& d : results) {
    base::Result<Document> s = WithIdFirst(std::move(d));
    if (!s) {
      failed = s.error();
      break;
    }
    // The lookup is made anew for each result, so if two results share an _id that was not stored,
    // the first is inserted and the second is merged into it.
    std::optional<int64_t> rid = (*c)->FindById(*s->Get("_id"));
    if (rid) {
      // Merging works on top-level fields: stored {_id: 1, a: 1, b: 2} with result {_id: 1, b: 3,
      // c: 4} becomes {_id: 1, a: 1, b: 3, c: 4}. An embedded document is replaced whole, not
      // merged.
      Document merged = *(*c)->ParseRecord(*rid);
      for (Field& f : s->fields()) merged.Set(f.key, std::move(f.value));
      failed = (*c)->Replace(*rid, std::move(merged));
    } else {
      failed = (*c)->Insert(std::move(*s));
    }
    if (failed) break;
  }
  // Reached after a failure as well, because results before the failing one have been written and
  // stay.
  env.RecordWrite();
  return failed;
}

// Checks the arguments and the placement of stages first, so those errors come up before any data
// is read or written. The source is then picked by the first stage.
base::Result<Document> Aggregate(CommandEnv& env) {
  const Value& first = env.body.fields()[0].value;
  // Any numeric type equal to 1 selects the database form, and coll then stays empty. Everything
  // else must pass CollectionArg.
  bool on_database = first.IsNumber() && first.AsDouble() == 1;
  std::string coll;
  if (!on_database) {
    base::Result<std::string> c = CollectionArg(env);
    if (!c) return base::Unexpected(c.error());
    coll = std::move(*c);
  }
  const Value* pipeline = env.body.Get("pipeline");
  if (pipeline == nullptr || pipeline->type != Type::kArray) {
    return base::Unexpected(CmdError(pipeline == nullptr ? kFailedToParse : kTypeMismatch,
                                     "'pipeline' option must be specified as an array"));
  }
  if (env.body.Get("explain") != nullptr) {
    return base::Unexpected(NotImplemented("aggregate option 'explain'"));
  }
  const Value* cursor = env.body.Get("cursor");
  if (cursor == nullptr || cursor->type != Type::kDocument) {
    return base::Unexpected(CmdError(
        kFailedToParse,
        "The 'cursor' option is required, except for aggregate with the explain argument"));
  }
  // Used when cursor is {} or has no batchSize. Zero is accepted; a negative or non-integer value
  // is an error.
  int64_t batch_size = 101;
  if (const Value* bs = cursor->doc.Get("batchSize")) {
    if (!bs->AsInt64(&batch_size) || batch_size < 0) {
      return base::Unexpected(CmdError(kBadValue, "cursor.batchSize must not be negative"));
    }
  }
  if (base::Error err = CheckCollation(env)) return base::Unexpected(err);
  // These point into the request body. Erasing an entry only shortens this list and leaves the
  // request as it was, but the body must outlive it.
  std::vector<const Value*> stages = pipeline->Items();
  for (size_t i = 0; i < stages.size(); ++i) {
    // Code further down reads fields()[0] of a stage without checking, and counts on this call
    // having refused stages that have no name.
    base::Result<std::string_view> name = StageName(*stages[i]);
    if (!name) return base::Unexpected(name.error());
    // In a pipeline of three stages, $out at index 2 passes (2 + 1 = 3), while at index 1 it fails
    // with 40601.
    if ((*name == "$out" || *name == "$merge") && i + 1 != stages.size()) {
      return base::Unexpected(
          CmdError(40601, fmt::format("{} can only be the final stage in the pipeline", *name)));
    }
    if ((*name == "$changeStream" || *name == "$listSearchIndexes" || *name == "$collStats" ||
         *name == "$documents" || *name == "$listCatalog" || *name == "$indexStats" ||
         *name == "$querySettings") &&
        i != 0) {
      return base::Unexpected(CmdError(
          40602, fmt::format("{} is only valid as the first stage in a pipeline.", *name)));
    }
    if (!on_database && *name == "$documents") {
      return base::Unexpected(CmdError(
          kInvalidNamespace, "$documents may only be used with a collection-less aggregate"));
    }
    // Only the first stage is tested, so an empty pipeline on the database passes.
    if (on_database && i == 0 && *name != "$changeStream" && *name != "$documents" &&
        *name != "$listCatalog" && *name != "$querySettings") {
      return base::Unexpected(CmdError(
          kInvalidNamespace,
          fmt::format("{{aggregate: 1}} is not valid for '{}'; a collection is required.", *name)));
    }
  }
  // Leaves before a final write stage is split off and before any snapshot is taken;
  // OpenChangeStream gets the full list of stages, $changeStream included.
  if (!stages.empty() && stages[0]->doc.fields()[0].key == "$changeStream") {
    return OpenChangeStream(env, coll, stages, batch_size);
  }
  // Key and value are copied and the stage is removed, so the in-memory stages never meet it. It
  // is carried out once they have succeeded.
  std::optional<std::pair<std::string, Value>> write_stage;
  if (!stages.empty()) {
    const Field& last = stages.back()->doc.fields()[0];
    if (last.key == "$out" || last.key == "$merge") {
      write_stage.emplace(last.key, last.value);
      stages.pop_back();
    }
  }
  // A collection's documents go through the stages stored; what a database-level stage lists
  // is made as trees.
  std::vector<DocPtr> input;
  // When set, this is the source and input is ignored. A database-level $documents matches none of
  // the branches below, so it stays in the list and runs over an empty input.
  std::optional<std::vector<Document>> listed;
  if (!stages.empty() && stages[0]->doc.fields()[0].key == "$querySettings") {
    // The placement loop lets $querySettings through on a collection, so that case is refused
    // here.
    if (!on_database) {
      return base::Unexpected(CmdError(
          kInvalidNamespace, "$querySettings may only be used with a collection-less aggregate"));
    }
    base::Result<std::vector<Document>> rows =
        QuerySettingsRows(env, stages[0]->doc.fields()[0].value);
    if (!rows) return base::Unexpected(rows.error());
    listed = std::move(*rows);
    stages.erase(stages.begin());
  } else if (!stages.empty() && stages[0]->doc.fields()[0].key == "$listCatalog") {
    // On admin without a collection: every database's; otherwise the database's or the
    // collection's.
    base::MutexLock lock(env.store().mu);
    if (base::Error err = CheckCollectionUuid(env, env.store(), env.request.db, coll)) {
      return base::Unexpected(err);
    }
    std::string_view db = env.request.db;
    if (on_database && db == "admin") db = {};
    base::Result<std::vector<Document>> rows =
        ListCatalog(env, env.store(), db, coll, stages[0]->doc.fields()[0].value);
    if (!rows) return base::Unexpected(rows.error());
    listed = std::move(*rows);
    stages.erase(stages.begin());
  } else if (!on_database) {
    // Covers this branch only. It has to be released before the stages run, since read_collection,
    // Out and Merge lock the same mutex themselves.
    base::MutexLock lock(env.store().mu);
    if (base::Error err = CheckCollectionUuid(env, env.store(), env.request.db, coll)) {
      return base::Unexpected(err);
    }
    Collection* c = env.store().GetCollection(env.request.db, coll);
    const bool lists_search_indexes =
        !stages.empty() && stages[0]->doc.fields()[0].key == "$listSearchIndexes";
    if (c != nullptr && c->is_view() && lists_search_indexes &&
        !SearchIndexesOnViews(env.state.options)) {
      return base::Unexpected(SearchOnViewError(env.request.db, coll));
    }
    // $listSearchIndexes and $indexStats are exempt: they describe the namespace and do not read
    // documents through the view.
    if (c != nullptr && c->is_view() && !lists_search_indexes &&
        !(!stages.empty() && stages[0]->doc.fields()[0].key == "$indexStats"))
      return base::Unexpected(NotImplemented("aggregate on a view"));
    // In this and the next two cases c may be null, as the collection need not exist; the listing
    // functions are called all the same.
    if (lists_search_indexes) {
      base::Result<std::vector<Document>> indexes = ListSearchIndexes(
          c, stages[0]->doc.fields()[0].value, env.state.options.search_index_status);
      if (!indexes) return base::Unexpected(indexes.error());
      listed = std::move(*indexes);
      stages.erase(stages.begin());
    } else if (!stages.empty() && stages[0]->doc.fields()[0].key == "$indexStats") {
      base::Result<std::vector<Document>> rows =
          IndexStats(env, c, stages[0]->doc.fields()[0].value);
      if (!rows) return base::Unexpected(rows.error());
      listed = std::move(*rows);
      stages.erase(stages.begin());
    } else if (!stages.empty() && stages[0]->doc.fields()[0].key == "$collStats") {
      base::Result<Document> stats =
          CollStats(env, c, env.request.db, coll, stages[0]->doc.fields()[0].value);
      if (!stats) return base::Unexpected(stats.error());
      // $collStats makes a single document, which becomes the whole input of the stages that
      // follow.
      listed.emplace().push_back(std::move(*stats));
      stages.erase(stages.begin());
    } else if (c != nullptr) {
      // Comes before the choice of read order, so a hint that names no index fails even when the
      // _id order is used and the hint would not matter.
      if (base::Error err = CheckAggregateHint(env.body.Get("hint"), c)) {
        return base::Unexpected(err);
      }
      if (std::optional<std::vector<DocPtr>> ordered = InIdOrder(c, stages)) {
        input = std::move(*ordered);
      } else {
        input = c->Snapshot();
        // A $natural hint of -1 reverses the snapshot. It has no effect on the InIdOrder path,
        // where the pipeline's own sort sets the order.
        if (NaturalHint(env.body.Get("hint")) < 0) std::reverse(input.begin(), input.end());
      }
    } else if (env.request.db == "admin" && coll == "system.users") {
      // Used only if the store has no such collection. For other missing collections input stays
      // empty, and the stages run over nothing without an error.
      input = SystemUsersSnapshot(env);
    }
  }
  StageContext context;
  // Lets a stage read another collection of the request's database. Each call takes the lock for
  // itself and returns the documents as trees; a missing collection gives an empty list, and a
  // view an error. The lambda holds env by reference, so it must not be used after this command.
  context.read_collection = [&env](std::string_view other) {
    std::vector<Document> docs;
    base::MutexLock lock(env.store().mu);
    Collection* c = env.store().GetCollection(env.request.db, other);
    if (c != nullptr && c->is_view()) {
      return base::Result<std::vector<Document>>(
          base::Unexpected(NotImplemented("$unionWith of a view")));
    }
    if (c != nullptr) {
      for (const DocPtr& d : c->Snapshot()) docs.push_back(d->tree());
    }
    return base::Result<std::vector<Document>>(std::move(docs));
  };
  std::vector<DocPtr> results;
  // Listed documents run as trees and are wrapped afterwards, so both paths end with the same kind
  // of results for the code below.
  if (listed) {
    base::Result<std::vector<Document>> out = RunStages(std::move(*listed), stages, context);
    if (!out) return base::Unexpected(out.error());
    for (Document& d : *out) results.push_back(StoredDocument::FromTree(std::move(d)));
  } else {
    base::Result<std::vector<DocPtr>> out = RunStagesOverStored(std::move(input), stages, context);
    if (!out) return base::Unexpected(out.error());
    results = std::move(*out);
  }
  // On database app the cursor's namespace is app.$cmd.aggregate for the collection-less form, and
  // app.orders for a collection named orders.
  std::string ns = on_database ? fmt::format("{}.$cmd.aggregate", env.request.db)
                               : fmt::format("{}.{}", env.request.db, coll);
  if (write_stage) {
    std::vector<Document> written;
    written.reserve(results.size());
    for (const DocPtr& d : results) written.push_back(d->tree());
    // The written documents are not returned: with results empty, the reply to $out or $merge has
    // an empty first batch.
    results.clear();
    base::Error err = write_stage->first == "$out"
                          ? Out(env, write_stage->second, std::move(written))
                          : Merge(env, write_stage->second, std::move(written));
    if (err) return base::Unexpected(err);
  }
  // All results are computed by now, so the cursor is given finished documents and later writes to
  // the store do not change which ones it returns.
  std::deque<DocPtr> rest(std::make_move_iterator(results.begin()),
                          std::make_move_iterator(results.end()));
  base::Result<Batch> batch =
      env.state.cursors.Open(OwnerOf(env), ns, std::move(rest), batch_size, false);
  if (!batch) return base::Unexpected(batch.error());
  return CursorReply(ns, "firstBatch", std::move(*batch));
}

const CommandSpec kAggregate[] = {
    {"aggregate",
     Aggregate,
     false,
     false,
     {"pipeline", "cursor", "explain", "allowDiskUse", "bypassDocumentValidation", "collation",
      "hint", "let", "collectionUUID", "$_passthroughToShard"},
     Access::kRead},
};

}  // namespace

std::span<const CommandSpec> AggregateCommands() { return kAggregate; }

}  // namespace testcluster
