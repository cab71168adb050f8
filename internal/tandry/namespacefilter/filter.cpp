/*
 * Turns the user's include and exclude lists into BSON conditions that select namespaces.
 * NewFilter checks and folds each list into a table with one entry per database key, where an
 * entry covers either the whole database or a list of collections. The Filter methods then render
 * the same two tables for different places: match stages, listing filters and aggregation
 * expressions. They mostly do so by handing Conditions a set of callbacks that name the fields and
 * operators to use. A namespace passes when it meets at least one inclusion, if there are any, and
 * no exclusion, so exclusions win.
 */
#include "internal/tandry/namespacefilter/filter.h"

#include <algorithm>
#include <functional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "internal/tandry/constants/constants.h"
#include "quarro-driver/bson/value.h"

namespace tandry::namespacefilter {

namespace bson = quarro::bson;
namespace le = shared::labelederror;
using webserver::api::RegexSpec;

namespace {

// "<message>: namespace filter is not valid".
LabeledError Invalid(std::string message) {
  return le::NewFromErrorWithMsg(base::MakeError<ValidationError>(), std::move(message));
}

// A table being folded, with the indexes that keep each entry's folding constant-time: the
// position of each database key, and the members of each entry's collection set.
struct TableBuilder {
  // table, positions and members must grow together: the index stored in positions is valid for
  // both table and members. Entries are not removed or reordered while building, which keeps those
  // indexes right.
  Table table;
  std::unordered_map<std::string, size_t> positions;
  std::vector<std::unordered_set<std::string>> members;  // by position

  // The pointer leads into the table vector, so the next Add may invalidate it. Use it before
  // adding another entry.
  TableEntry* Find(const RegexOrString& db) {
    auto it = positions.find(db.Key());
    return it == positions.end() ? nullptr : &table[it->second];
  }
  // The new index is table.size() before the push, so it has to be recorded first. Collections
  // passed in colls are not entered in members; callers therefore pass an empty list or nullopt
  // and add collections through AddCollection.
  TableEntry& Add(const RegexOrString& db, std::optional<std::vector<RegexOrString>> colls) {
    positions.emplace(db.Key(), table.size());
    members.emplace_back();
    table.push_back({db, std::move(colls)});
    return table.back();
  }
  // Appends the collection unless its key is already there, keeping first-seen order: entries {a:
  // [x, y]} and {a: [y, z]} fold into a: [x, y, z]. It must not be called for a whole-database
  // entry, which has no list to append to; AddEntry returns before that can happen.
  void AddCollection(const RegexOrString& db, RegexOrString coll) {
    TableEntry* entry = Find(db);
    if (entry == nullptr) entry = &Add(db, std::vector<RegexOrString>{});
    // Taken after a possible Add, so the pointer and table.data() refer to the same storage.
    const size_t at = static_cast<size_t>(entry - table.data());
    if (members[at].insert(coll.Key()).second) entry->Collections->push_back(std::move(coll));
  }
  // The entry becomes the whole database; its collections are forgotten.
  void MakeWhole(TableEntry& entry) {
    entry.Collections.reset();
    members[static_cast<size_t>(&entry - table.data())].clear();
  }
};

// Checks one entry and folds it into table; the rules run in this order.
LabeledError AddEntry(TableBuilder& table, const NamespaceFilterEntry& e, bool inclusion) {
  if (e.Database && e.DatabaseRegex) {
    return Invalid(
        base::Sprintf("filter cannot support both %#q and %#q", "database", "databaseRegex"));
  }
  if (!e.Database && !e.DatabaseRegex) {
    return Invalid(base::Sprintf("either %#q or %#q must be specified in filter", "database",
                                 "databaseRegex"));
  }
  // Internal databases are refused only when an inclusion names them literally; an exclusion may
  // name them.
  if (inclusion && e.Database) {
    const std::vector<std::string>& internal = constants::ExcludedSystemDBList();
    if (std::find(internal.begin(), internal.end(), *e.Database) != internal.end()) {
      LabeledError err = Invalid(base::Sprintf(
          "inclusion filter cannot include internal databases like %#q", *e.Database));
      err.WithDatabase(*e.Database);
      return err;
    }
  }
  if (e.Collections) {
    if (e.CollectionsRegex) {
      return Invalid(base::Sprintf("filter cannot support both %#q and %#q", "collections",
                                   "collectionsRegex"));
    }
    // An empty array would add nothing in the loop at the end, and the database would silently
    // drop out of the filter, so it is an error rather than "no collections" or "all collections".
    if (e.Collections->empty()) {
      return Invalid(base::Sprintf("%#q array cannot be empty", "collections"));
    }
  }
  // The regex object can be present without its pattern. This has to be settled before the pattern
  // is dereferenced to build the key below.
  if (e.DatabaseRegex && !e.DatabaseRegex->Pattern) {
    return Invalid(base::Sprintf("%#q must be specified", "databaseRegex.pattern"));
  }
  const RegexOrString db = e.Database ? RegexOrString::String(*e.Database)
                                      : RegexOrString::Regex(*e.DatabaseRegex->Pattern,
                                                             e.DatabaseRegex->Options.value_or(""));
  TableEntry* const existing = table.Find(db);
  if (existing != nullptr && existing->IsWholeDatabase()) {
    return nullptr;  // the whole database absorbs the entry; nothing more is checked
  }
  // An entry without collections means the whole database. It widens an earlier entry for the same
  // database in place, so {a: [x]} followed by {a} leaves a single whole-database entry at the old
  // position.
  if (!e.Collections && !e.CollectionsRegex) {
    if (existing != nullptr) {
      table.MakeWhole(*existing);
    } else {
      table.Add(db, std::nullopt);
    }
    return nullptr;
  }
  if (e.CollectionsRegex) {
    if (!e.CollectionsRegex->Pattern) {
      return Invalid(base::Sprintf("%#q must be specified", "collectionsRegex.pattern"));
    }
    table.AddCollection(db, RegexOrString::Regex(*e.CollectionsRegex->Pattern,
                                                 e.CollectionsRegex->Options.value_or("")));
    return nullptr;
  }
  // A refused name may leave earlier collections of this entry in the table. That does no harm,
  // since BuildTable discards the table on an error.
  for (const std::string& coll : *e.Collections) {
    if (inclusion && coll.starts_with("system.")) {
      LabeledError err = Invalid(
          base::Sprintf("inclusion filter cannot include system collections like %#q", coll));
      err.WithCollection(coll);
      return err;
    }
    table.AddCollection(db, RegexOrString::String(coll));
  }
  return nullptr;
}

// A missing list gives nullopt and an empty list gives an empty table; neither produces
// conditions. The first bad entry ends the build, and its error is wrapped with the side it came
// from and labelled as non-transient invalid user input.
std::pair<std::optional<Table>, LabeledError> BuildTable(
    const std::optional<std::vector<NamespaceFilterEntry>>& entries, bool inclusion) {
  if (!entries) return {std::nullopt, nullptr};
  TableBuilder table;
  for (const NamespaceFilterEntry& e : *entries) {
    if (LabeledError err = AddEntry(table, e, inclusion)) {
      LabeledError wrapped =
          le::Wrap(err, inclusion ? "failed to create and validate the inclusion filter"
                                  : "failed to create and validate the exclusion filter");
      wrapped.WithLabels(le::kNonTransientError, le::kInvalidUserInputError);
      return {std::nullopt, wrapped};
    }
  }
  return {std::move(table.table), nullptr};
}

// How one builder turns table entries into conditions.
struct ConditionOps {
  // The inclusion callbacks return a condition that holds for a match. The exclusion callbacks
  // must return it already negated, because Conditions joins their results with $and and adds no
  // negation itself.
  std::function<bson::Value(const RegexOrString& db)> include_whole;
  std::function<bson::Value(const RegexOrString& db, const RegexOrString& coll)> include_coll;
  std::function<bson::Value(const RegexOrString& db)> exclude_whole;
  std::function<bson::Value(const RegexOrString& db, const RegexOrString& coll)> exclude_coll;
};

// [{$or: <inclusion conditions>}, {$and: <exclusion conditions>}], each only when it has any.
bson::A Conditions(const std::optional<Table>& inclusion, const std::optional<Table>& exclusion,
                   const ConditionOps& ops) {
  bson::A incl, excl;
  auto walk = [](const std::optional<Table>& table, bson::A& out, const auto& whole,
                 const auto& per_coll) {
    if (!table) return;
    for (const TableEntry& e : *table) {
      if (e.IsWholeDatabase()) {
        out.push_back(whole(e.DB));
        continue;
      }
      for (const RegexOrString& c : *e.Collections) out.push_back(per_coll(e.DB, c));
    }
  };
  walk(inclusion, incl, ops.include_whole, ops.include_coll);
  walk(exclusion, excl, ops.exclude_whole, ops.exclude_coll);
  bson::A out;
  // Without inclusions the $or is left out altogether, so that everything not excluded passes.
  if (!incl.empty()) out.push_back(bson::MakeD("$or", std::move(incl)));
  if (!excl.empty()) out.push_back(bson::MakeD("$and", std::move(excl)));
  return out;
}

// {$and: conditions} for a query; a server refuses an empty $and, so none is the match-all {}.
bson::D QueryAnd(bson::A conditions) {
  if (conditions.empty()) return bson::D{};
  return bson::MakeD("$and", std::move(conditions));
}

// $nor takes an array, hence the single-element wrapper. Unlike the query operator $not, which
// applies to one field, it can negate a whole document such as the one And2 builds.
bson::D Nor(bson::Value v) { return bson::MakeD("$nor", bson::MakeA(std::move(v))); }
bson::D And2(bson::Value a, bson::Value b) {
  return bson::MakeD("$and", bson::MakeA(std::move(a), std::move(b)));
}

}  // namespace

// Returns a null filter and no error when both lists are missing, so callers must be ready for
// null; the free IsEmpty and Clone below accept it. Lists that are present but empty give a real
// filter whose IsEmpty is true. The inclusion list is checked first, so its error is the one
// reported when both are bad.
std::pair<std::shared_ptr<Filter>, LabeledError> NewFilter(
    const std::optional<std::vector<NamespaceFilterEntry>>& include,
    const std::optional<std::vector<NamespaceFilterEntry>>& exclude) {
  if (!include && !exclude) return {nullptr, nullptr};
  auto [inclusion, err] = BuildTable(include, true);
  if (err) return {nullptr, err};
  auto [exclusion, err2] = BuildTable(exclude, false);
  if (err2) return {nullptr, err2};
  return {std::make_shared<Filter>(std::move(inclusion), std::move(exclusion)), nullptr};
}

bool IsEmpty(const std::shared_ptr<const Filter>& filter) {
  return filter == nullptr || filter->IsEmpty();
}

std::shared_ptr<Filter> Clone(const std::shared_ptr<const Filter>& filter) {
  return filter ? filter->Clone() : nullptr;
}

// Only the tables are handed over. The cached match stage is not, so the clone builds its own on
// first use.
std::shared_ptr<Filter> Filter::Clone() const {
  return std::make_shared<Filter>(inclusionFilter_, exclusionFilter_);
}

bool Filter::IsEmpty() const {
  return (!inclusionFilter_ || inclusionFilter_->empty()) &&
         (!exclusionFilter_ || exclusionFilter_->empty());
}

// Matches documents that carry the database in "db" and the collection in "name". With no
// conditions the stage is {$match: {}}, which lets everything through.
bson::D Filter::CreateMatchStageForInitialization() const {
  ConditionOps ops{
      .include_whole = [](const RegexOrString& db) { return db.CreateBSONForMatchStage("db"); },
      .include_coll =
          [](const RegexOrString& db, const RegexOrString& c) {
            return And2(db.CreateBSONForMatchStage("db"), c.CreateBSONForMatchStage("name"));
          },
      .exclude_whole =
          [](const RegexOrString& db) { return Nor(db.CreateBSONForMatchStage("db")); },
      .exclude_coll =
          [](const RegexOrString& db, const RegexOrString& c) {
            return Nor(And2(db.CreateBSONForMatchStage("db"), c.CreateBSONForMatchStage("name")));
          },
  };
  return bson::MakeD("$match", QueryAnd(Conditions(inclusionFilter_, exclusionFilter_, ops)));
}

// The stage is built on the first call and copied from the cache afterwards, which holds only as
// long as the tables stay unchanged. The lock covers both the check and the build, so concurrent
// callers neither race on the cache nor build it twice.
bson::D Filter::CreateMatchStageForChangeEventApplication() const {
  base::MutexLock lock(mu_);
  if (cachedMatchStageCEA_) return *cachedMatchStageCEA_;
  ConditionOps ops{
      .include_whole = [](const RegexOrString& db) { return db.CreateBSONForMatchStage("ns.db"); },
      .include_coll =
          [](const RegexOrString& db, const RegexOrString& c) {
            return And2(db.CreateBSONForMatchStage("ns.db"),
                        c.CreateBSONForIncludedCollectionsCEAMatchStage());
          },
      .exclude_whole =
          [](const RegexOrString& db) { return Nor(db.CreateBSONForMatchStage("ns.db")); },
      .exclude_coll =
          [](const RegexOrString& db, const RegexOrString& c) {
            return Nor(And2(db.CreateBSONForMatchStage("ns.db"),
                            c.CreateBSONForExcludedCollectionsCEAMatchStage()));
          },
  };
  // dropDatabase events pass whatever the filter says. They name a database but no collection, so
  // a condition on a collection could not be relied on to let them in.
  cachedMatchStageCEA_ =
      bson::MakeD("$or", bson::MakeA(QueryAnd(Conditions(inclusionFilter_, exclusionFilter_, ops)),
                                     bson::D{{"operationType", "dropDatabase"}}));
  return *cachedMatchStageCEA_;
}

// A coarse filter on database names alone. A database included for just some collections is still
// listed, and one with only some collections excluded is not ruled out; the collection filter
// settles those cases. nullopt means there is nothing to restrict.
std::optional<bson::D> Filter::CreateDatabaseFilterForInitialization() const {
  // The vector keeps table order for the output, while the set serves the lookups.
  std::vector<RegexOrString> whole_excluded;
  std::unordered_set<std::string> whole_excluded_keys;
  if (exclusionFilter_) {
    for (const TableEntry& e : *exclusionFilter_) {
      if (e.IsWholeDatabase() && whole_excluded_keys.insert(e.DB.Key()).second) {
        whole_excluded.push_back(e.DB);
      }
    }
  }
  // Compares keys and does not run patterns: an excluded regex that happens to match an included
  // literal name does not remove it here.
  auto excluded_whole = [&](const RegexOrString& db) {
    return whole_excluded_keys.contains(db.Key());
  };
  bson::A included;
  if (inclusionFilter_) {
    for (const TableEntry& e : *inclusionFilter_) {
      if (!excluded_whole(e.DB)) included.push_back(e.DB.CreateBSONForMatchStage("name"));
    }
  }
  // When inclusions remain they are enough on their own, since databases wholly excluded under the
  // same key were skipped above.
  if (!included.empty()) return bson::MakeD("$or", std::move(included));
  if (whole_excluded.empty()) return std::nullopt;
  bson::A nors;
  for (const RegexOrString& db : whole_excluded)
    nors.push_back(Nor(db.CreateBSONForMatchStage("name")));
  return bson::MakeD("$and", std::move(nors));
}

namespace {

// The conditions of the collection filter and the migrated-namespace expression: aggregation
// expressions over db (an expression or a literal database name) and coll.
bson::A ExpressionConditions(const std::optional<Table>& inclusion,
                             const std::optional<Table>& exclusion, std::string db,
                             std::string coll) {
  // Aggregation expressions negate with $not around an expression, where the query builders above
  // need $nor. db and coll are captured by value, so the callbacks do not depend on the
  // parameters' lifetime.
  ConditionOps ops{
      .include_whole =
          [db](const RegexOrString& d) {
            return d.CreateDatabaseAndCollectionCheckEqualityBSON(db);
          },
      .include_coll =
          [db, coll](const RegexOrString& d, const RegexOrString& c) {
            return And2(d.CreateDatabaseAndCollectionCheckEqualityBSON(db),
                        c.CreateDatabaseAndCollectionCheckEqualityBSON(coll));
          },
      .exclude_whole =
          [db](const RegexOrString& d) {
            return bson::D{{"$not", d.CreateDatabaseAndCollectionCheckEqualityBSON(db)}};
          },
      .exclude_coll =
          [db, coll](const RegexOrString& d, const RegexOrString& c) {
            return bson::D{{"$not", And2(d.CreateDatabaseAndCollectionCheckEqualityBSON(db),
                                         c.CreateDatabaseAndCollectionCheckEqualityBSON(coll))}};
          },
  };
  return Conditions(inclusion, exclusion, ops);
}

}  // namespace

// The database is the same for the whole listing, so it goes in as a literal, while "$name" is
// read from each listed collection. $expr is what lets a query filter hold aggregation
// expressions.
bson::D Filter::CreateCollectionFilterForInitialization(std::string_view db_name) const {
  bson::A conditions =
      ExpressionConditions(inclusionFilter_, exclusionFilter_, std::string(db_name), "$name");
  if (conditions.empty()) return bson::D{};
  return bson::MakeD("$expr", bson::MakeD("$and", std::move(conditions)));
}

// Returns a bare expression, to be placed inside a larger one. No check for an empty list is
// needed: unlike the query operator, the aggregation $and accepts an empty array and yields true.
bson::D Filter::NamespaceMigratedExpr(std::string_view db, std::string_view coll) const {
  return bson::MakeD("$and", ExpressionConditions(inclusionFilter_, exclusionFilter_,
                                                  std::string(db), std::string(coll)));
}

// Builds a $project stage with one computed field for each distinct regex in either table,
// database and collection patterns alike, or nullopt when there are none.
std::optional<bson::D> Filter::CreatePatternCheckStage() const {
  // Holds views, not copies, so the pattern and option strings must stay alive until the loops
  // end. That is why the loops go through the tables by reference.
  std::set<std::pair<std::string_view, std::string_view>> seen;
  bson::D project{{"_id", 0}};
  auto add = [&](const RegexOrString& name) {
    if (!name.IsRegex()) return;
    const RegexName& r = name.AsRegex();
    // Pattern and options together decide what counts as a repeat, so the same pattern with other
    // options gets a field of its own.
    if (!seen.emplace(r.Pattern, r.Options).second) return;
    // The size already counts the regex just inserted, so the first field is p0 and the next p1.
    // Repeats return earlier and leave no gaps in the numbering.
    project.push_back({base::Sprintf("p%d", static_cast<int64_t>(seen.size() - 1)),
                       name.CreateDatabaseAndCollectionCheckEqualityBSON("")});
  };
  for (const std::optional<Table>* table : {&inclusionFilter_, &exclusionFilter_}) {
    if (!*table) continue;
    for (const TableEntry& e : **table) {
      add(e.DB);
      if (e.Collections) {
        for (const RegexOrString& c : *e.Collections) add(c);
      }
    }
  }
  if (seen.empty()) return std::nullopt;
  return bson::D{{"$project", std::move(project)}};
}

}  // namespace tandry::namespacefilter
