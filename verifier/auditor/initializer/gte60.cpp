// The initializer from 6.0 on: one $listCatalog aggregation at majority after the start time,
// each row decoded as a catalogEntry.

#include <cmath>
#include <limits>
#include <utility>

#include "base/format.h"
#include "base/reflect/value.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bsoncore/array.h"
#include "quarro-driver/bsoncore/document.h"
#include "shared/collectionnames/collectionnames.h"
#include "verifier/auditor/initializer/common.h"
#include "verifier/retryer/retryer.h"

namespace verifier::auditor::initializer {
namespace {

namespace bc = quarro::bsoncore;
using quarro::bson::A;
using quarro::bson::D;
using quarro::bson::Value;

// Builds the stages in an order that matters. The listing has to come first, and the $match drops
// internal databases and collections before anything is projected. The $project then lifts the
// nested $md fields to the flat names that catalogEntry::Decode looks up, so a field renamed here
// has to be renamed there too. The filter's stage comes last and therefore sees the projected
// document, not the raw catalog entry.
A ListCatalogPipeline(const namespacefilter::Filter& filter) {
  namespace cn = shared::collectionnames;
  return A{
      Value(D{{"$listCatalog", Value(D{})}}),
      Value(
          D{{"$match",
             Value(D{{"$and", Value(A{Value(D{{"$expr", Value(cn::IsAllowedUserDBNameAgg("$db"))}}),
                                      Value(D{{"$expr", Value(cn::IsAllowedUserCollectionNameAgg(
                                                            "$name"))}})})}})}}),
      Value(D{{"$project", Value(D{{"db", Value(int32_t{1})},
                                   {"name", Value(int32_t{1})},
                                   {"type", Value(int32_t{1})},
                                   {"uuid", Value("$md.options.uuid")},
                                   {"capped", Value("$md.options.capped")},
                                   {"expireAfterSeconds", Value("$md.options.expireAfterSeconds")},
                                   {"locale", Value("$md.options.collation.locale")},
                                   {"indexes", Value("$md.indexes")}})}}),
      Value(filter.CreateBSONForInitializerMatchStage()),
  };
}

}  // namespace

// Tries the integer forms first and the floating-point one last. 60.9 gives 60 and -1.5 gives -1,
// since trunc rounds toward zero. NaN and the infinities fail the isfinite test and end in the
// same error as a string would, because casting them to an integer is undefined.
base::Result<int32_t> Int32Of(std::string_view key, const bc::Value& v) {
  if (auto i = v.Int32OK()) return *i;
  if (auto i = v.Int64OK()) return static_cast<int32_t>(*i);
  if (auto d = v.DoubleOK(); d && std::isfinite(*d)) return static_cast<int32_t>(std::trunc(*d));
  return base::Unexpected(base::Errorf("%s has BSON type %s", key, bc::String(v.type)));
}

// Keeps one record per UUID, with the later row winning. If d.old is stored and e.new arrives with
// the same UUID, the difference is logged and the map ends up holding e.new.
void storeCatalogRecord(const shared::logger::Logger& logger, Records& records,
                        collectionstate::Collection rec) {
  // rec is passed as an lvalue, so the map gets a copy and rec is still intact for the comparison
  // and the assignment below.
  auto [it, inserted] = records.try_emplace(rec.UUID(), rec);
  if (inserted) return;
  // This refers into the stored record, so the log entry has to be written before the assignment
  // at the end overwrites it.
  const shared::ns::UUIDNamespace& have = it->second.Namespace;
  if (have.DB != rec.Namespace.DB || have.Coll != rec.Namespace.Coll) {
    logger.Debug()
        .Str("collUUID", rec.UUID().String())
        .Str("haveDatabase", have.DB)
        .Str("haveCollection", have.Coll)
        .Str("otherDatabase", rec.Namespace.DB)
        .Str("otherCollection", rec.Namespace.Coll)
        .Msg("$listCatalog returned different namespaces for the same UUID.");
  }
  it->second = std::move(rec);
}

// Walks the row once and dispatches on the key; an unknown key is ignored. Fields that do not
// occur keep their defaults and Indexes is appended to, so each row needs a fresh catalogEntry.
// After an error the entry may be half filled and should not be used.
base::Error catalogEntry::Decode(std::span<const uint8_t> bytes) {
  const bc::Document doc(bytes);
  if (base::Error err = doc.Validate()) return err;
  auto elems = doc.Elements();
  if (!elems) return elems.error();
  for (const bc::Element& e : *elems) {
    const std::string key = e.Key();
    const bc::Value v = e.Value();
    // An explicit null counts as a missing field, so the type checks below never see it.
    if (v.type == bc::TypeNull) continue;
    auto wrong = [&] { return base::Errorf("%s has BSON type %s", key, bc::String(v.type)); };
    // The four string fields share one type check; the chained conditional yields the member
    // itself, so the assignment goes to the one the key names.
    if (key == "db" || key == "name" || key == "type" || key == "locale") {
      auto s = v.StringValueOK();
      if (!s) return wrong();
      (key == "db" ? DB : key == "name" ? Name : key == "type" ? Type : Locale) = *s;
    } else if (key == "uuid") {
      auto bin = v.BinaryOK();
      if (!bin) return wrong();
      auto u = quarrogo::uuid::ParseBinary(bin->data);
      if (!u) return u.error();
      UUID = *u;
    } else if (key == "capped") {
      auto b = v.BooleanOK();
      if (!b) return wrong();
      Capped = *b;
    } else if (key == "expireAfterSeconds") {
      auto n = Int32Of(key, v);
      if (!n) return n.error();
      ExpireAfter = quarrogo::option::Some(*n);
    } else if (key == "indexes") {
      auto arr = v.ArrayOK();
      if (!arr) return wrong();
      auto values = arr->Values();
      if (!values) return values.error();
      for (const bc::Value& iv : *values) {
        auto entry = iv.DocumentOK();
        if (!entry) return base::New("an indexes entry is not a document");
        Index index;
        // An entry without a spec document, or with a name that is not a string, is still kept,
        // with those parts left at their defaults. Only an expiry of the wrong type fails the row.
        if (auto spec = entry->Lookup("spec").DocumentOK()) {
          if (auto name = spec->Lookup("name").StringValueOK()) index.Name = *name;
          const bc::Value exp = spec->Lookup("expireAfterSeconds");
          // Most indexes have no expiry. Without this test Int32Of would reject the absent value
          // and fail the whole row.
          if (exp.type != bc::Type{} && exp.type != bc::TypeNull) {
            auto n = Int32Of("indexes.spec.expireAfterSeconds", exp);
            if (!n) return n.error();
            index.ExpireAfterSeconds = quarrogo::option::Some(*n);
          }
        }
        Indexes.push_back(std::move(index));
      }
    }
  }
  return nullptr;
}

// Lists, decodes and deduplicates inside the retried callback, then adds the sharding facts to the
// finished map and flattens it.
base::Result<std::vector<collectionstate::Collection>> initializerGTE60::Collections(
    const vcontext::Context& ctx, quarro::bson::Timestamp start) {
  // Built once and passed by reference to every attempt, so a retry reads with the same
  // afterClusterTime.
  const D cmd{
      {"aggregate", Value(int32_t{1})},
      {"pipeline", Value(ListCatalogPipeline(filter_))},
      {"cursor", Value(D{})},
      {"readConcern", Value(D{{"level", Value("majority")}, {"afterClusterTime", Value(start)}})}};
  const std::string found = "Found a collection named %s during initialization.";
  // The cursor is drained inside the callback, so a failure halfway through the listing is subject
  // to the retryer just like one on opening it.
  auto records =
      retryer::New(logger_, settings_)
          .RunWithValue<Records>(
              ctx, "running $listCatalog",
              [&](const vcontext::Context& c, retryer::State&) -> base::Result<Records> {
                auto cursor = watcher_->Database("admin").RunCommandCursor(
                    c, base::reflect::Value::OfConst(cmd));
                if (!cursor) {
                  return base::Unexpected(base::Wrap(
                      cursor.error(), "error running $listCatalog aggregation pipeline"));
                }
                // Local to the attempt: a retry starts from an empty map and cannot mix in rows of
                // a failed one.
                Records out;
                while ((*cursor)->Next(c)) {
                  catalogEntry row;
                  if (base::Error err = row.Decode((*cursor)->Current)) {
                    (void)(*cursor)->Close(c);
                    return base::Unexpected(base::Wrap(err, "error decoding catalogEntry doc"));
                  }
                  auto rec = recordFor(row, base::Sprintf(found, row.Namespace()));
                  if (!rec) {
                    (void)(*cursor)->Close(c);
                    return base::Unexpected(rec.error());
                  }
                  // An empty optional is no error: the collection, a view for instance, gets no
                  // record.
                  if (!rec->has_value()) continue;
                  storeCatalogRecord(logger_, out, **std::move(rec));
                }
                // Next also returns false when the cursor fails. Without this check a broken
                // listing would pass for a complete one.
                if (base::Error err = (*cursor)->Err()) return base::Unexpected(err);
                return out;
              });
  if (!records) return base::Unexpected(records.error());
  // Works on the map in place and so has to run before List takes the records away.
  if (base::Error err = fetchShardingInformation(ctx, start, *records)) {
    return base::Unexpected(err);
  }
  return List(*std::move(records));
}

}  // namespace verifier::auditor::initializer
