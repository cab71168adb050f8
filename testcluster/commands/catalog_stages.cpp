/*
 * Builds the result rows of two aggregate stages straight from the store's in-memory catalog,
 * reading no documents. Both entry points check the stage's argument before anything else about
 * the target, and fail with an error instead of partial rows. ListCatalog walks databases and
 * their collections, handing each match to CatalogRow, while IndexStats works on the one
 * collection its caller has already looked up. Neither takes the store's lock, so the caller must
 * hold it for the whole call.
 */
#include "testcluster/commands/catalog_stages.h"

#include <fmt/format.h>

#include "testcluster/commands/commands_internal.h"
#include "testcluster/core/errors.h"

namespace testcluster {
namespace {

Document CatalogRow(const Collection& c) {
  bool view = c.is_view();
  Document options;
  // A view has neither a uuid nor indexes in its row; for a collection the uuid goes in first,
  // ahead of the stored options.
  if (!view) {
    options.Append("uuid", Value::Binary(4, std::span<const uint8_t>(
                                                reinterpret_cast<const uint8_t*>(c.uuid().data()),
                                                c.uuid().size())));
  }
  for (const Field& f : c.options().fields()) options.Append(f.key, f.value);
  Document md;
  md.Append("ns", Value::String(c.ns())).Append("options", Value::Doc(std::move(options)));
  if (!view) {
    std::vector<Value> indexes;
    for (const Index& index : c.indexes()) {
      Document entry;
      entry.Append("spec", Value::Doc(index.spec)).Append("ready", Value::Bool(index.ready));
      indexes.push_back(Value::Doc(std::move(entry)));
    }
    md.Append("indexes", Value::Array(std::move(indexes)));
  }
  Document row;
  // The view test comes first, so a view is never typed by its options; otherwise the mere
  // presence of a timeseries option decides.
  row.Append("db", Value::String(c.db()))
      .Append("name", Value::String(c.name()))
      .Append("type", Value::String(view                                       ? "view"
                                    : c.options().Get("timeseries") != nullptr ? "timeseries"
                                                                               : "collection"));
  // A view's row names it and its definition at the top level, as the server's own view catalog
  // entries do; a collection's namespace is under md only.
  if (view) {
    row.Append("ns", Value::String(c.ns()));
    // A key the view was defined without, such as collation, is left out rather than written as
    // null.
    for (std::string_view key : {"viewOn", "pipeline", "collation"}) {
      if (const Value* v = c.options().Get(key)) row.Append(key, *v);
    }
  }
  row.Append("md", Value::Doc(std::move(md)));
  return row;
}

}  // namespace

base::Result<std::vector<Document>> ListCatalog(const CommandEnv& env, const Store& store,
                                                std::string_view db, std::string_view coll,
                                                const Value& spec) REQUIRES(store.mu) {
  // Checked before the argument, so a 5.x server reports an unknown stage even when the argument
  // is malformed too.
  if (commands_internal::MajorVersion(env.state.options.version) < 6) {
    return base::Unexpected(CmdError(40324, "Unrecognized pipeline stage name: '$listCatalog'"));
  }
  if (spec.type != Type::kDocument || !spec.doc.empty()) {
    return base::Unexpected(CmdError(kFailedToParse, "$listCatalog takes an empty object"));
  }
  std::vector<Document> rows;
  // The two filters are independent: an empty name matches everything at its level.
  for (const auto& [name, database] : store.databases()) {
    if (!db.empty() && name != db) continue;
    for (const auto& [cname, c] : database.collections) {
      if (!coll.empty() && cname != coll) continue;
      rows.push_back(CatalogRow(*c));
    }
  }
  return rows;
}

base::Result<std::vector<Document>> IndexStats(const CommandEnv& env, const Collection* c,
                                               const Value& spec) {
  if (spec.type != Type::kDocument || !spec.doc.empty()) {
    return base::Unexpected(CmdError(kFailedToParse, "$indexStats takes an empty object"));
  }
  std::vector<Document> rows;
  // Comes after the argument check, so a malformed argument fails even when the collection is
  // missing.
  if (c == nullptr) return rows;
  if (c->is_view()) {
    return base::Unexpected(
        CmdError(kCommandNotSupportedOnView,
                 fmt::format("Namespace {} is a view, not a collection", c->ns())));
  }
  for (const Index& index : c->indexes()) {
    Document accesses;
    // Index use is not counted here: ops is a constant 0, and since is the index's creation time.
    accesses.Append("ops", Value::Int64(0)).Append("since", Value::DateTime(index.created_ms));
    Document row;
    row.Append("name", Value::String(index.name))
        .Append("key", Value::Doc(index.key))
        .Append("host", Value::String(env.state.me))
        .Append("accesses", Value::Doc(std::move(accesses)))
        .Append("spec", Value::Doc(index.spec));
    if (!index.ready) row.Append("building", Value::Bool(true));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace testcluster
