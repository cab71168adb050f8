/*
 * Reads partition documents out of the metadata collection and creates that collection. The
 * lookups build a filter and hand it to GetPartitionsWithFilterWithRetryer, which reruns the
 * single attempt getPartitionsWithFilter on transient errors and wraps what remains. The query for
 * newly assigned partitions lets the server drop the seen keys while its filter is small enough;
 * otherwise, or when the server calls it too large, the instance's whole list is read and the seen
 * keys are dropped here. Reads are all or nothing: a result with an error carries no partitions,
 * so callers test the error first.
 */
#include "internal/tandry/partitions/store.h"

#include <algorithm>

#include "base/reflect/describe.h"
#include "internal/tandry/constants/constants.h"
#include "internal/tandry/util/dbtypes/collection.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-driver/quarro/options/read_options.h"
#include "quarro-go/clienttype/client_type.h"
#include "quarro-go/quarroext/error_codes.h"

namespace tandry::partitions {

namespace le = shared::labelederror;
namespace qe = quarrogo::quarroext;
using quarro::bson::A;
using quarro::bson::D;
using quarro::bson::Value;

namespace {

// Derives a retryer whose log lines name the client type, database and collection; base is const
// and stays as the caller passed it. The template serves both the reads, which return a list, and
// the creation, which returns only an error.
template <class T>
retry::Retryer<T> MetadataRetryer(const retry::Retryer<T>& base) {
  return base.WithClientTypeLogField(quarrogo::clienttype::Destination)
      .WithDatabaseLogField(std::string(constants::kMetadataDBName))
      .WithCollectionLogField(std::string(kPartitionsCollName));
}

// The dotted path matches the id field inside the compound _id, so the filter selects the
// instance's partitions across all source collections.
D AssignedFilter(const std::string& tandry_id) { return D{{"_id.id", Value(tandry_id)}}; }

}  // namespace

std::pair<PartitionList, LabeledError> getPartitionsWithFilter(
    const tdcontext::C& ctx, const util::dbtypes::DestinationClient& dst,
    const base::reflect::Value& filter, const quarro::Collection::FindBuilders& opts) {
  auto db_opts = util::dbtypes::LinearizablePrimaryReads();
  const util::dbtypes::DestinationCollection coll =
      dst.Database(std::string(constants::kMetadataDBName), {&db_opts})
          .Collection(std::string(kPartitionsCollName));
  auto [cursor, err] = coll.Find(ctx, filter, opts);
  if (err) return {{}, err};
  // The list belongs to one attempt, so a retry after a cursor broke halfway starts empty and
  // cannot return a partition twice.
  PartitionList out;
  LabeledError failed;
  while (cursor->Next(ctx)) {
    base::Result<std::shared_ptr<Partition>> p = DecodePartition(cursor->Current);
    if (!p) {
      failed = le::NewFromError(p.error());
      break;
    }
    out.push_back(*std::move(p));
  }
  // Next returns false both at the end and on failure, and only Err tells them apart; without this
  // check a broken cursor would pass for a short list. A decoding failure found first is kept.
  if (!failed && cursor->Err()) failed = le::NewFromError(cursor->Err());
  (void)cursor->Close(ctx);
  if (failed) return {{}, failed};
  return {std::move(out), nullptr};
}

std::pair<PartitionList, LabeledError> GetPartitionsWithFilterWithRetryer(
    const tdcontext::C& ctx, const retry::Settings& settings,
    const util::dbtypes::DestinationClient& dst, const base::reflect::Value& filter,
    const quarro::Collection::FindBuilders& opts) {
  auto [list, err] =
      MetadataRetryer(retry::New<PartitionList>(settings))
          .RunForTransientErrorsOnlyWithValue(
              ctx, "Getting assigned partitions.", [&](const tdcontext::C& c, retry::State&) {
                return getPartitionsWithFilter(c, dst, filter, opts);
              });
  // The server's code must stay readable through this wrap, because GetNewlyAssignedPartitions
  // looks for 10334 in the error returned here.
  if (err) return {{}, le::Wrap(err, "failed to get assigned partitions from the destination")};
  return {std::move(list), nullptr};
}

std::pair<PartitionList, LabeledError> GetAssignedPartitions(
    const tdcontext::C& ctx, const retry::Settings& settings,
    const util::dbtypes::DestinationClient& dst, const std::string& tandry_id) {
  const D filter = AssignedFilter(tandry_id);
  return GetPartitionsWithFilterWithRetryer(ctx, settings, dst,
                                            base::reflect::Value::OfConst(filter));
}

std::pair<PartitionList, LabeledError> GetNewlyAssignedPartitionsInMemory(
    const tdcontext::C& ctx, const retry::Settings& settings,
    const util::dbtypes::DestinationClient& dst, const std::string& tandry_id,
    const std::vector<PartitionKey>& seen) {
  auto [all, err] = GetAssignedPartitions(ctx, settings, dst, tandry_id);
  if (err) return {{}, err};
  PartitionList fresh;
  // Stored keys are compared with the seen keys one by one, so 1,000 partitions against 1,000 seen
  // keys can take 1,000,000 comparisons. A pointer is moved out only after its key was tested.
  for (std::shared_ptr<Partition>& p : all) {
    const bool was_seen = std::any_of(seen.begin(), seen.end(),
                                      [&](const PartitionKey& k) { return p->Key.Equal(k); });
    if (!was_seen) fresh.push_back(std::move(p));
  }
  return {std::move(fresh), nullptr};
}

D NewlyAssignedFilter(const std::string& tandry_id, const std::vector<PartitionKey>& seen) {
  // The seen keys go out as whole `_id` documents, marshalled by the same description as the
  // stored ones, so `$nin` compares the same keys in the same order with the same bound bytes.
  if (seen.empty()) return D{{"$and", Value(A{Value(AssignedFilter(tandry_id)), Value(D{})})}};
  A keys;
  keys.reserve(seen.size());
  // Duplicates in seen are not removed; they leave the result unchanged but make the filter
  // larger, which counts towards the size limit.
  for (const PartitionKey& k : seen) keys.push_back(Value::Of(k));
  return D{{"$and", Value(A{Value(AssignedFilter(tandry_id)),
                            Value(D{{"_id", Value(D{{"$nin", Value(std::move(keys))}})}})})}};
}

std::pair<PartitionList, LabeledError> GetNewlyAssignedPartitions(
    const tdcontext::C& ctx, const retry::Settings& settings,
    const util::dbtypes::DestinationClient& dst, const std::string& tandry_id,
    const std::vector<PartitionKey>& seen) {
  const D filter = NewlyAssignedFilter(tandry_id, seen);
  // Marshalled before anything is sent, to learn the exact size. A key that cannot be encoded ends
  // the call here, without the fallback to memory.
  base::Result<std::vector<uint8_t>> bytes = quarro::bson::Marshal(filter);
  if (!bytes) {
    return {{},
            le::NewFromErrorWithMsg(bytes.error(),
                                    "failed to marshal newly assigned partitions filter")};
  }
  // The comparison is strict: 14,999,999 bytes are sent, 15,000,000 are not. The largest filter
  // sent is thus 1,777,217 bytes below 16 MiB, which leaves room for the rest of the find command
  // around it.
  if (bytes->size() < kMaxNewlyAssignedFilterBytes) {
    // The measured bytes themselves become the filter, so the size checked is the size sent.
    const quarro::bson::Raw raw{quarro::bson::SharedBytes(*std::move(bytes))};
    auto [list, err] =
        GetPartitionsWithFilterWithRetryer(ctx, settings, dst, base::reflect::Value::OfConst(raw));
    if (!err) return {std::move(list), nullptr};
    // Only the too-large code goes on to the read in memory; other errors have already used up
    // their retries or were not transient.
    if (!qe::ErrorHasAnyCode(err, {qe::BSONObjectTooLarge})) return {{}, err};
  }
  return GetNewlyAssignedPartitionsInMemory(ctx, settings, dst, tandry_id, seen);
}

std::pair<quarrogo::option::Option<std::shared_ptr<Partition>>, LabeledError>
GetNaturalScanOrCappedPartition(const tdcontext::C& ctx, const retry::Settings& settings,
                                const util::dbtypes::DestinationClient& dst,
                                const quarrogo::uuid::UUID& src_uuid) {
  // Either flag is enough under $or. There is no condition on _id.id, so the partition found may
  // belong to another instance.
  const D filter{
      {"$and",
       Value(A{Value(D{{"_id.srcUUID", Value::Of(src_uuid)}}),
               Value(D{{"$or", Value(A{Value(D{{"isCapped", Value(D{{"$eq", Value(true)}})}}),
                                       Value(D{{"copyInNaturalOrder",
                                                Value(D{{"$eq", Value(true)}})}})})}})})}};
  // One match answers the question; when several match, the server decides which comes back, as no
  // sort is given.
  auto limit = quarro::options::Find().SetLimit(1);
  auto [list, err] = GetPartitionsWithFilterWithRetryer(
      ctx, settings, dst, base::reflect::Value::OfConst(filter), {&limit});
  if (err) return {quarrogo::option::Option<std::shared_ptr<Partition>>(), err};
  // No match is not a failure: the option is empty and the error null.
  if (list.empty()) return {quarrogo::option::Option<std::shared_ptr<Partition>>(), nullptr};
  return {quarrogo::option::Some(std::move(list.front())), nullptr};
}

LabeledError CreatePartitionColl(const tdcontext::C& ctx, const retry::Retryer<>& retryer,
                                 const util::dbtypes::DestinationClient& dst) {
  LabeledError err =
      MetadataRetryer(retryer.WithErrorCodes({qe::NamespaceNotFound}))
          .RunForTransientErrorsOnly(ctx, "Creating partitions metadata collection.",
                                     [&](const tdcontext::C& c, retry::State&) {
                                       return dst.Database(std::string(constants::kMetadataDBName))
                                           .CreateCollection(c, std::string(kPartitionsCollName));
                                     });
  if (err) return le::Wrap(err, "failed to create partitions collection");
  return nullptr;
}

}  // namespace tandry::partitions
