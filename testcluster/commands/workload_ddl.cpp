// The workload's DDL mix (workload_internal.h): catalog operations on dyn<N> collections of the
// named databases, with the writes around them that a sync finds hardest to order: writes right
// before a drop, a rename or a database drop of their collection, a create followed by a quiet
// second of the whole workload, a create dropped about 100 ms later with writes between.

#include <algorithm>
#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include "testcluster/commands/workload_internal.h"
#include "testcluster/core/errors.h"

namespace testcluster::workload_internal {
namespace {

using Coll = DDLMix::Coll;

// A dyn document: a generated one of a quarter of the workload's size; on collections that are
// not capped also a text and a point for the text and geo indexes.
Document DynDocument(DDLHost& host, int64_t id, bool capped) {
  Document d = GeneratedDocument(id, std::max<int64_t>(host.document_bytes / 4, 64), host.random());
  if (!capped) {
    static constexpr std::array<std::string_view, 6> kWords = {"red",  "green", "blue",
                                                               "gold", "grey",  "teal"};
    d.Append("title", Value::String(fmt::format("{} {}", kWords[static_cast<size_t>(id % 6)],
                                                kWords[host.random() % kWords.size()])));
    const double lng = static_cast<double>(host.random() % 3600) / 10.0 - 180.0;
    const double lat = static_cast<double>(host.random() % 1800) / 10.0 - 90.0;
    d.Append("loc", Value::Array({Value::Double(lng), Value::Double(lat)}));
  }
  return d;
}

// A random existing dyn collection of a random named database; false when there is none.
bool PickCollection(DDLMix& mix, DDLHost& host, std::string& db, Coll& coll, base::Error& err) {
  db = mix.PickDatabase(host);
  base::Result<std::vector<Coll>> colls = mix.DynCollections(host, db);
  if (!colls) {
    err = colls.error();
    return false;
  }
  if (colls->empty()) return false;
  coll = (*colls)[host.random() % colls->size()];
  return true;
}

// create, some capped and some with a validator, with a few writes after it.
base::Error MakeCollection(DDLMix& mix, DDLHost& host, std::string& db, Coll& coll) {
  db = mix.PickDatabase(host);
  coll = Coll{.name = mix.NewName(), .capped = host.random() % 4 == 0};
  Document create;
  create.Append("create", Value::String(coll.name));
  if (coll.capped) {
    // An int32 size, as a shell sends it, unless asked otherwise.
    create.Append("capped", Value::Bool(true))
        .Append("size",
                mix.spec().capped_size_long ? Value::Int64(1 << 20) : Value::Int32(1 << 20));
    if (host.random() % 2 == 0) {
      create.Append("max", mix.spec().capped_size_long ? Value::Int64(500) : Value::Int32(500));
    }
  } else if (host.random() % 3 == 0) {
    Document exists;
    exists.Append("$exists", Value::Bool(true));
    Document validator;
    validator.Append("seq", Value::Doc(std::move(exists)));
    create.Append("validator", Value::Doc(std::move(validator)))
        .Append("validationLevel", Value::String("strict"));
  }
  if (auto r = mix.Run(host, db, std::move(create)); !r) return r.error();
  return nullptr;
}

base::Error KindCreate(DDLMix& mix, DDLHost& host) {
  std::string db;
  Coll coll;
  if (base::Error err = MakeCollection(mix, host, db, coll)) return err;
  return mix.Write(host, db, coll, 3);
}

// A create, its first writes, then a second in which the whole workload writes nothing: the
// sync's streams see nothing but the create for that long.
base::Error KindCreateThenQuiet(DDLMix& mix, DDLHost& host) {
  std::string db;
  Coll coll;
  if (base::Error err = MakeCollection(mix, host, db, coll)) return err;
  if (base::Error err = mix.Write(host, db, coll, 2)) return err;
  host.quiet(std::chrono::seconds(1));
  host.sleep(std::chrono::seconds(1));
  return mix.Write(host, db, coll, 1);
}

// A create dropped about 100 ms later, with writes between.
base::Error KindCreateDroppedSoon(DDLMix& mix, DDLHost& host) {
  std::string db;
  Coll coll;
  if (base::Error err = MakeCollection(mix, host, db, coll)) return err;
  for (int i = 0; i < 5; ++i) {
    if (base::Error err = mix.Write(host, db, coll, 1)) return err;
    if (!host.sleep(std::chrono::milliseconds(20))) return nullptr;
  }
  Document drop;
  drop.Append("drop", Value::String(coll.name));
  if (auto r = mix.Run(host, db, std::move(drop)); !r) return r.error();
  mix.Forget(db, coll.name);
  return nullptr;
}

// Writes, then at once the drop of their collection.
base::Error KindDrop(DDLMix& mix, DDLHost& host) {
  std::string db;
  Coll coll;
  base::Error err;
  if (!PickCollection(mix, host, db, coll, err)) return err ? err : KindCreate(mix, host);
  if (base::Error werr = mix.Write(host, db, coll, 2)) return werr;
  Document drop;
  drop.Append("drop", Value::String(coll.name));
  if (auto r = mix.Run(host, db, std::move(drop)); !r) return r.error();
  mix.Forget(db, coll.name);
  return nullptr;
}

// Writes, then at once a rename within the database; a third of them replace another dyn
// collection (dropTarget).
base::Error KindRename(DDLMix& mix, DDLHost& host) {
  std::string db;
  Coll coll;
  base::Error err;
  if (!PickCollection(mix, host, db, coll, err)) return err ? err : KindCreate(mix, host);
  std::string target = mix.NewName();
  bool drop_target = false;
  if (host.random() % 3 == 0) {
    base::Result<std::vector<Coll>> colls = mix.DynCollections(host, db);
    if (!colls) return colls.error();
    std::vector<Coll> others;
    for (const Coll& c : *colls) {
      if (c.name != coll.name) others.push_back(c);
    }
    if (!others.empty()) {
      target = others[host.random() % others.size()].name;
      drop_target = true;
    }
  }
  if (base::Error werr = mix.Write(host, db, coll, 2)) return werr;
  Document rename;
  rename.Append("renameCollection", Value::String(db + "." + coll.name))
      .Append("to", Value::String(db + "." + target));
  if (drop_target) rename.Append("dropTarget", Value::Bool(true));
  if (auto r = mix.Run(host, "admin", std::move(rename)); !r) return r.error();
  if (drop_target) mix.Forget(db, target);
  mix.Move(db, coll.name, db, target);
  return nullptr;
}

// Writes, then at once a rename into another of the named databases (a copy there, a rename
// onto the target and the source's drop, as a change stream sees it); a third of them replace a
// dyn collection of that database (dropTarget). With one database, a rename within it.
base::Error KindRenameAcrossDatabases(DDLMix& mix, DDLHost& host) {
  if (mix.spec().databases.size() < 2) return KindRename(mix, host);
  std::string db;
  Coll coll;
  base::Error err;
  if (!PickCollection(mix, host, db, coll, err)) return err ? err : KindCreate(mix, host);
  std::string to_db = db;
  while (to_db == db) to_db = mix.PickDatabase(host);
  std::string target = mix.NewName();
  bool drop_target = false;
  if (host.random() % 3 == 0) {
    base::Result<std::vector<Coll>> colls = mix.DynCollections(host, to_db);
    if (!colls) return colls.error();
    if (!colls->empty()) {
      target = (*colls)[host.random() % colls->size()].name;
      drop_target = true;
    }
  }
  if (base::Error werr = mix.Write(host, db, coll, 2)) return werr;
  Document rename;
  rename.Append("renameCollection", Value::String(db + "." + coll.name))
      .Append("to", Value::String(to_db + "." + target));
  if (drop_target) rename.Append("dropTarget", Value::Bool(true));
  if (auto r = mix.Run(host, "admin", std::move(rename)); !r) return r.error();
  if (drop_target) mix.Forget(to_db, target);
  mix.Move(db, coll.name, to_db, target);
  return mix.Write(host, to_db, Coll{.name = target, .capped = coll.capped}, 1);
}

// One index of a kind that a sync's index filters tell apart.
base::Error KindCreateIndex(DDLMix& mix, DDLHost& host) {
  std::string db;
  Coll coll;
  base::Error err;
  if (!PickCollection(mix, host, db, coll, err)) return err ? err : KindCreate(mix, host);
  struct Index {
    const char* name;
    std::vector<std::pair<const char*, Value>> key;
  };
  const Index kIndexes[] = {
      {"title_text", {{"title", Value::String("text")}}},
      {"loc_2dsphere", {{"loc", Value::String("2dsphere")}}},
      {"loc_2d", {{"loc", Value::String("2d")}}},
      {"n_hashed", {{"n", Value::String("hashed")}}},
      {"seq_1_v_-1", {{"seq", Value::Int32(1)}, {"v", Value::Int32(-1)}}},
      {"name_1", {{"name", Value::Int32(1)}}},
  };
  // The geo and text indexes only on collections whose documents carry the fields.
  std::vector<const Index*> kinds;
  for (const Index& i : kIndexes) {
    const bool geo_or_text =
        i.key[0].second.type == Type::kString && i.key[0].second.str != "hashed";
    const bool hashed = i.key[0].second.type == Type::kString && i.key[0].second.str == "hashed";
    if ((geo_or_text && coll.capped) || (hashed && !mix.spec().hashed_indexes)) continue;
    kinds.push_back(&i);
  }
  const Index& pick = *kinds[host.random() % kinds.size()];
  Document key;
  for (const auto& [field, v] : pick.key) key.Append(field, v);
  Document index;
  index.Append("key", Value::Doc(std::move(key))).Append("name", Value::String(pick.name));
  Document body;
  body.Append("createIndexes", Value::String(coll.name))
      .Append("indexes", Value::Array({Value::Doc(std::move(index))}));
  if (auto r = mix.Run(host, db, std::move(body)); !r) return r.error();
  return mix.Write(host, db, coll, 2);
}

base::Error KindDropIndex(DDLMix& mix, DDLHost& host) {
  std::string db;
  Coll coll;
  base::Error err;
  if (!PickCollection(mix, host, db, coll, err)) return err ? err : KindCreate(mix, host);
  Document list;
  list.Append("listIndexes", Value::String(coll.name));
  base::Result<Document> reply = mix.Run(host, db, std::move(list));
  if (!reply) return reply.error();
  std::vector<std::string> names;
  for (const Document& d : WorkloadFirstBatch(*reply)) {
    const Value* name = d.Get("name");
    if (name != nullptr && name->type == Type::kString && name->str != "_id_") {
      names.push_back(name->str);
    }
  }
  if (names.empty()) return KindCreateIndex(mix, host);
  Document body;
  body.Append("dropIndexes", Value::String(coll.name))
      .Append("index", Value::String(names[host.random() % names.size()]));
  if (auto r = mix.Run(host, db, std::move(body)); !r) return r.error();
  return nullptr;
}

base::Error KindCollMod(DDLMix& mix, DDLHost& host) {
  std::string db;
  Coll coll;
  base::Error err;
  if (!PickCollection(mix, host, db, coll, err)) return err ? err : KindCreate(mix, host);
  Document body;
  body.Append("collMod", Value::String(coll.name));
  if (coll.capped) {
    body.Append("cappedSize", Value::Int64(int64_t{2} << 20));
  } else {
    switch (host.random() % 3) {
      case 0: {
        Document exists;
        exists.Append("$exists", Value::Bool(true));
        Document validator;
        validator.Append("v", Value::Doc(std::move(exists)));
        body.Append("validator", Value::Doc(std::move(validator)));
        break;
      }
      case 1:
        body.Append("validationLevel", Value::String("moderate"));
        break;
      default:
        body.Append("validationAction", Value::String("warn"));
        break;
    }
  }
  if (auto r = mix.Run(host, db, std::move(body)); !r) return r.error();
  return mix.Write(host, db, coll, 1);
}

// Writes to a collection of the database, then at once the drop of the database.
base::Error KindDropDatabase(DDLMix& mix, DDLHost& host) {
  std::string db;
  Coll coll;
  base::Error err;
  if (!PickCollection(mix, host, db, coll, err)) return err ? err : KindCreate(mix, host);
  if (base::Error werr = mix.Write(host, db, coll, 2)) return werr;
  base::Result<std::vector<Coll>> colls = mix.DynCollections(host, db);
  if (!colls) return colls.error();
  Document body;
  body.Append("dropDatabase", Value::Int32(1));
  if (auto r = mix.Run(host, db, std::move(body)); !r) return r.error();
  for (const Coll& c : *colls) mix.Forget(db, c.name);
  return nullptr;
}

base::Error KindWrites(DDLMix& mix, DDLHost& host) {
  std::string db;
  Coll coll;
  base::Error err;
  if (!PickCollection(mix, host, db, coll, err)) return err ? err : KindCreate(mix, host);
  return mix.Write(host, db, coll, 4);
}

// The kinds of DDL operation and their relative weights. A kind marked cross_database runs only
// with ddl.crossDatabase.
struct DDLKind {
  std::string_view name;
  int weight;
  bool cross_database;
  base::Error (*run)(DDLMix&, DDLHost&);
};
constexpr DDLKind kDDLKinds[] = {
    {"create", 4, false, KindCreate},
    {"createThenQuiet", 1, false, KindCreateThenQuiet},
    {"createDroppedSoon", 2, false, KindCreateDroppedSoon},
    {"drop", 2, false, KindDrop},
    {"rename", 3, false, KindRename},
    {"createIndexes", 3, false, KindCreateIndex},
    {"dropIndexes", 1, false, KindDropIndex},
    {"collMod", 1, false, KindCollMod},
    {"dropDatabase", 1, false, KindDropDatabase},
    {"writes", 3, false, KindWrites},
    {"renameAcrossDatabases", 2, true, KindRenameAcrossDatabases},
};

}  // namespace

DDLMix::DDLMix(WorkloadDDLSpec spec) : spec_(std::move(spec)) {}

bool DDLMix::HasCrossDatabaseKind() {
  return std::ranges::any_of(kDDLKinds, [](const DDLKind& k) { return k.cross_database; });
}

DDLMix::Outcome DDLMix::Step(DDLHost& host) {
  if (!names_read_) {
    // Names go on from those a previous workload left, so a create never meets an old one.
    for (const std::string& db : spec_.databases) {
      base::Result<std::vector<Coll>> colls = DynCollections(host, db);
      if (!colls) return {"listCollections", colls.error()};
    }
    names_read_ = true;
    // And _ids far from those of an earlier workload's dyn collections.
    next_id_ = 1 + static_cast<int64_t>(host.random() % 1'000'000) * 1'000'000;
  }
  int total = 0;
  for (const DDLKind& k : kDDLKinds) {
    if (!k.cross_database || spec_.cross_database) total += k.weight;
  }
  int pick = static_cast<int>(host.random() % static_cast<uint64_t>(total));
  for (const DDLKind& k : kDDLKinds) {
    if (k.cross_database && !spec_.cross_database) continue;
    if (pick < k.weight) return {k.name, k.run(*this, host)};
    pick -= k.weight;
  }
  return {"none", nullptr};
}

base::Result<Document> DDLMix::Run(DDLHost& host, std::string_view db, Document body) {
  return RunWorkloadCommand(host.state, host.conn, db, std::move(body));
}

base::Result<std::vector<Coll>> DDLMix::DynCollections(DDLHost& host, const std::string& db) {
  Document body;
  body.Append("listCollections", Value::Int32(1));
  base::Result<Document> reply = Run(host, db, std::move(body));
  if (!reply) return base::Unexpected(reply.error());
  std::vector<Coll> out;
  for (const Document& d : WorkloadFirstBatch(*reply)) {
    const Value* name = d.Get("name");
    const Value* type = d.Get("type");
    if (name == nullptr || name->type != Type::kString || !name->str.starts_with("dyn")) continue;
    if (type != nullptr && type->type == Type::kString && type->str != "collection") continue;
    See(name->str);
    const Value* options = d.Get("options");
    const Value* capped = options != nullptr && options->type == Type::kDocument
                              ? options->doc.Get("capped")
                              : nullptr;
    out.push_back(Coll{.name = name->str, .capped = capped != nullptr && Truthy(*capped)});
  }
  std::ranges::sort(out, {}, &Coll::name);
  return out;
}

void DDLMix::See(const std::string& name) {
  char* end = nullptr;
  const long long n = std::strtoll(name.c_str() + 3, &end, 10);
  if (end != nullptr && *end == '\0' && n >= next_name_) next_name_ = n + 1;
}

std::string DDLMix::NewName() { return fmt::format("dyn{}", next_name_++); }

const std::string& DDLMix::PickDatabase(DDLHost& host) {
  return spec_.databases[host.random() % spec_.databases.size()];
}

base::Error DDLMix::Write(DDLHost& host, const std::string& db, const Coll& coll, int n) {
  std::vector<int64_t>& ids = ids_[db + "." + coll.name];
  for (int i = 0; i < n; ++i) {
    // 0 insert, 1 update, 2 replace, 3 delete; capped collections take no deletes.
    int kind = static_cast<int>(host.random() % (coll.capped ? 3 : 4));
    if (ids.empty()) kind = 0;
    const size_t at = ids.empty() ? 0 : host.random() % ids.size();
    Document q;
    if (kind != 0) q.Append("_id", Value::Int64(ids[at]));
    Document body;
    if (kind == 0) {
      const int64_t id = next_id_++;
      body.Append("insert", Value::String(coll.name))
          .Append("documents", Value::Array({Value::Doc(DynDocument(host, id, coll.capped))}));
      if (ids.size() < 64) ids.push_back(id);
    } else if (kind == 1) {
      Document inc;
      inc.Append("v", Value::Int64(1));
      Document set;
      set.Append("n", Value::Int64(static_cast<int64_t>(host.random() >> 1)));
      Document u;
      u.Append("$inc", Value::Doc(std::move(inc))).Append("$set", Value::Doc(std::move(set)));
      Document statement;
      statement.Append("q", Value::Doc(std::move(q))).Append("u", Value::Doc(std::move(u)));
      body.Append("update", Value::String(coll.name))
          .Append("updates", Value::Array({Value::Doc(std::move(statement))}));
    } else if (kind == 2) {
      // The same _id and size: capped collections take it.
      Document statement;
      statement.Append("q", Value::Doc(std::move(q)))
          .Append("u", Value::Doc(DynDocument(host, ids[at], coll.capped)));
      body.Append("update", Value::String(coll.name))
          .Append("updates", Value::Array({Value::Doc(std::move(statement))}));
    } else {
      Document statement;
      statement.Append("q", Value::Doc(std::move(q))).Append("limit", Value::Int32(1));
      body.Append("delete", Value::String(coll.name))
          .Append("deletes", Value::Array({Value::Doc(std::move(statement))}));
      ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(at));
    }
    if (auto r = Run(host, db, std::move(body)); !r) return r.error();
  }
  return nullptr;
}

void DDLMix::Forget(const std::string& db, const std::string& coll) { ids_.erase(db + "." + coll); }

void DDLMix::Move(const std::string& from_db, const std::string& from, const std::string& to_db,
                  const std::string& to) {
  auto it = ids_.find(from_db + "." + from);
  if (it == ids_.end()) return;
  std::vector<int64_t> ids = std::move(it->second);
  ids_.erase(it);
  ids_[to_db + "." + to] = std::move(ids);
}

}  // namespace testcluster::workload_internal
