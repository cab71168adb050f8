// Index spec sanitization: the spec the destination server keeps for a source spec, read back
// from a scratch collection of the destination's reserved database.

#include <atomic>
#include <optional>

#include "base/format.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/quarro/collection.h"
#include "quarro-driver/quarro/cursor.h"
#include "quarro-go/quarroext/catalog.h"
#include "verifier/metadatachecks/checker.h"
#include "verifier/retryer/retryer.h"

namespace verifier::metadatachecks {
namespace {

namespace bson = quarro::bson;

// Every scratch collection lives in this one database on the destination, so user namespaces are
// not touched by the create and drop commands below.
constexpr std::string_view kScratchDatabase = "__qdb_internal_tandry_verifiermetadatachecks";

// Numbers the scratch collections of this process; the first is 1, none is used twice.
std::atomic<int32_t> indexCollNumCounter{0};

}  // namespace

// Finds out how the destination stores a source index spec by creating that index on a scratch
// collection and reading it back through fetchCollectionIndexes. The collation takes no part in
// the round trip and is put back from the source spec at the end. The index_name argument must
// match the name inside spec, because the result is looked up by it. Failures come back as errors
// that carry the index and collection names.
base::Result<bson::D> Checker::sanitizeIndexSpec(const vcontext::Context& ctx,
                                                 const std::string& index_name,
                                                 const shared::ns::Namespace& ns,
                                                 const bson::D& spec) const {
  bson::D working;
  std::optional<bson::E> collation;
  // Splits the spec in two, keeping the order of the remaining fields. For {key: {a: 1}, name:
  // "a_1", collation: {locale: "en"}}, working gets key and name, and collation holds the third
  // element.
  for (const bson::E& el : spec) {
    if (el.Key == "collation") {
      collation = el;
    } else {
      working.push_back(el);
    }
  }

  // fetch_add returns the value before the increment, hence the + 1: the first call gets
  // index_sanitization_1, the next index_sanitization_2. Concurrent calls in this process
  // therefore never share a collection.
  const shared::ns::Namespace scratch{
      std::string(kScratchDatabase),
      base::Sprintf("index_sanitization_%d", indexCollNumCounter.fetch_add(1) + 1)};
  logger_.Debug().Msg(
      base::Sprintf("Doing index sanitization for %#q using metadata collection %#q", ns.String(),
                    scratch.String()));
  const quarro::Database db = dstWatcher_->Database(scratch.DB);
  const quarro::Collection coll = db.Collection(scratch.Coll);

  // Drops the scratch collection on every way out of the method, early error returns included. It
  // holds references, so it must be declared after coll and scratch, which then outlive it. A
  // failed drop is only logged and does not change the result.
  struct DropOnExit {
    const vcontext::Context& ctx;
    const quarro::Collection& coll;
    const shared::logger::Logger& logger;
    const shared::ns::Namespace& scratch;
    ~DropOnExit() {
      if (base::Error err = coll.Drop(ctx)) {
        logger.Warn()
            .Err(err)
            .Str("collection", scratch.String())
            .Msg(
                "Failed to drop the temporary metadata collection. You may need to drop this "
                "collection manually after the migration has committed.");
      }
    }
  } drop_on_exit{ctx, coll, logger_, scratch};

  const bson::D cmd{{"createIndexes", scratch.Coll},
                    {"indexes", bson::A{working}},
                    {"ignoreUnknownIndexOptions", true},
                    {"writeConcern", bson::D{{"w", "majority"}, {"j", true}}}};
  auto found =
      retryer::New(logger_, settings_)
          .RunWithValue<std::optional<bson::D>>(
              ctx,
              base::Sprintf("Sanitizing index %#q (for collection: %#q)", index_name, ns.String()),
              [&](const vcontext::Context& actx,
                  retryer::State&) -> base::Result<std::optional<bson::D>> {
                // The counter restarts with the process, and an earlier attempt may have got
                // partway, so a collection of this name can already exist. Dropping it first makes
                // each attempt read back only the index it created.
                if (base::Error err = coll.Drop(actx)) {
                  return base::Unexpected(
                      base::Wrap(err, base::Sprintf("failed to drop lingering destination metadata "
                                                    "collection %#q",
                                                    scratch.String())));
                }
                auto [reply, err] = db.RunCommand(actx, base::reflect::Value::OfConst(cmd)).Raw();
                if (err) {
                  return base::Unexpected(base::Wrap(
                      err, base::Sprintf("failed to create index %#q (for collection: %#q) on "
                                         "the destination metadata collection %#q for "
                                         "sanitization",
                                         index_name, ns.String(), scratch.String())));
                }
                // The time comes from the createIndexes reply itself, so the read that follows is
                // given a point at which the index already exists.
                auto time = quarrogo::quarroext::GetClusterTime(quarro::bsoncore::Document(reply));
                if (!time) {
                  return base::Unexpected(
                      base::Wrap(time.error(),
                                 "failed to get cluster time from createIndexes command result"));
                }
                auto table = fetchCollectionIndexes(actx, ns, db, scratch.Coll, *time);
                if (!table) return base::Unexpected(table.error());
                auto it = table->find(index_name);
                // A missing index counts as a successful attempt with an empty value, so the
                // retryer sees no error here; the check after the retry loop turns it into one.
                if (it == table->end()) return std::optional<bson::D>();
                return std::optional<bson::D>(it->second.Spec);
              });
  if (!found) {
    return base::Unexpected(base::Wrap(
        found.error(), base::Sprintf("failed to sanitize index %#q (for collection: %#q)",
                                     index_name, ns.String())));
  }
  if (!*found) {
    return base::Unexpected(base::New(base::Sprintf(
        "did not find expected sanitized index %#q on destination metadata collection %#q",
        index_name, scratch.String())));
  }
  // The outer dereference is for the optional and the inner for the Result; both were checked
  // above. The spec is moved out, so found must not be read after this.
  bson::D sanitized = **std::move(found);
  if (collation) {
    bool replaced = false;
    // The source collation overwrites a collation the server reported, in the same position, so
    // the caller gets it exactly as the source had it.
    for (bson::E& el : sanitized) {
      if (el.Key == "collation") {
        el = *collation;
        replaced = true;
        break;
      }
    }
    // This is the path when the read-back spec has no collation: {key, name} becomes {key, name,
    // collation}, so field order can differ from the source spec.
    if (!replaced) sanitized.push_back(*collation);
  }
  logger_.Debug()
      .Str("collection", ns.String())
      .Str("indexName", index_name)
      .Str("originalSrcSpec", spec.String())
      .Str("sanitizedSrcSpec", sanitized.String())
      .Msg("Sanitized source index.");
  return sanitized;
}

}  // namespace verifier::metadatachecks
