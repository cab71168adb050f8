// Presplitting a new destination collection: sample the source collection's shard key values,
// cut them into buckets of about equal size, place each bucket on the least loaded destination
// shard and bind its range to that shard's zone; and, before change event application, take every
// shard out of its zone again.

#include <cmath>

#include "base/format.h"
#include "internal/tandry/constants/constants.h"
#include "internal/tandry/hiddenflags/hiddenflags.h"
#include "internal/tandry/tandry.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "internal/tandry/util/dummyindex/dummyindex.h"
#include "internal/tandry/util/sharding/chunks.h"
#include "internal/tandry/util/sharding/sampling.h"
#include "internal/tandry/util/sharding/sharding.h"
#include "internal/tandry/util/sharding/zones.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-go/quarroext/error_codes.h"
#include "shared/labelederror/builder.h"
#include "shared/logger/event.h"

namespace tandry {

namespace bson = quarro::bson;
namespace le = shared::labelederror;
namespace qx = quarrogo::quarroext;
namespace sh = util::sharding;
using quarro::bson::D;

namespace {

// The storage engine issue behind the warning about large $sample sizes.
constexpr std::string_view kLargeSampleIssue =
    " a known storage engine issue with random cursors over large samples.";

}  // namespace

// A set presplitSources_ takes the place of the defaults for both the document count and the index
// sampler. The result is a reference, so the object behind it has to outlive the sampling that
// uses it.
const sh::PresplitSources& Tandry::PresplitSourcesInUse() const {
  return presplitSources_ ? *presplitSources_ : sh::DefaultPresplitSources();
}

std::pair<std::vector<sh::Chunk>, LabeledError> Tandry::CreateChunks(
    const std::vector<D>& buckets, const std::vector<std::string>& shardIDs) const {
  // The qualifier matters: a plain CreateChunks would find this member again and recurse without
  // end.
  return sh::CreateChunks(buckets, shardIDs);
}

// Goes from sampled buckets to chunks to zone ranges and hands back the chunks it bound. Nothing
// here creates a zone, so the zone of each shard that receives a chunk must already exist. On an
// error the chunk list comes back empty, even if some ranges were already bound.
std::pair<std::vector<sh::Chunk>, LabeledError> Tandry::Presplit(
    const tdcontext::C& ctx, const util::dbtypes::SourceDatabase& srcDB,
    const util::dbtypes::DestinationDatabase& dstDB, const util::dbtypes::UnsafeDatabase& adminDB,
    const bson::Timestamp& changeStreamStartAtTs, const std::vector<std::string>& shardIDs,
    const std::string& collName, const quarrogo::uuid::UUID& srcCollUUID, const D& shardKey) {
  // An empty collection or an empty sample gives no buckets and no error, and the empty list still
  // goes through CreateChunks.
  auto [buckets, err] =
      SampleCollection(ctx, srcDB, collName, srcCollUUID, changeStreamStartAtTs, shardKey);
  if (err) return {{}, err};
  auto [chunks, cerr] = CreateChunks(buckets, shardIDs);
  if (cerr) return {{}, cerr};
  ctx.GetLogger()
      .Debug()
      .Str("database", dstDB.Name())
      .Str("collection", collName)
      .RawJSON("chunks", sh::ChunksJSON(chunks))
      .Msg("Associating chunks with destination shards.");
  const std::string ns = dstDB.Name() + "." + collName;
  for (const sh::Chunk& chunk : chunks) {
    // The zone name is derived from the shard alone, so chunks placed on one shard share a zone.
    // cleanupZonesForSharding derives the same name to undo the membership.
    const std::string zone = sh::ZoneName(chunk.Shard);
    LabeledError e =
        sh::UpdateZoneKeyRange(ctx, adminDB, retrySettings_, ns, zone, chunk.Min, chunk.Max);
    if (!e) continue;
    LabeledError wrapped = le::Wrapf(
        e,
        "failed to update the zone key range for zone %s for namespace %s.%s during presplitting",
        zone, dstDB.Name(), collName);
    // A missing zone means that the zones changed on the destination, so the advice is put in
    // front of the wrapped message. The code is looked up on the original error e.
    if (qx::ErrorHasAnyCode(e.ToError(), {qx::ZoneNotFound})) {
      wrapped = le::Wrap(wrapped,
                         "do not modify shard zones on the destination cluster while tandry is "
                         "running");
    }
    // The first failure ends the loop. Ranges bound by earlier passes stay on the destination;
    // they are not rolled back here.
    return {{}, wrapped};
  }
  return {std::move(chunks), nullptr};
}

// Works out the sample size from the flags and the document count. With 100 chunks and 10
// documents for each, 1000 documents are wanted; the Tessitor path may lower that, while the index
// path takes it as it is.
std::pair<Tandry::ChunksAndDocsToSample, LabeledError> Tandry::GetNumChunksAndDocsToSample(
    const tdcontext::C& ctx, const std::string& collName, const quarrogo::uuid::UUID& srcUUID,
    const util::dbtypes::SourceDatabase& srcDB, const bson::Timestamp& changeStreamStartAtTs) {
  ChunksAndDocsToSample out;
  out.numChunks = ctx.HiddenFlags()->PresplitNumChunks;
  // Widening one factor first makes the product 64 bits wide: 50,000 times 50,000 is 2.5 billion,
  // more than a 32-bit integer holds.
  out.numDocsToSample = int64_t{ctx.HiddenFlags()->PresplitDocsSampledPerChunk} * out.numChunks;
  auto [count, err] = PresplitSourcesInUse().DocumentCount(ctx, retrySettings_, srcDB, collName,
                                                           srcUUID, changeStreamStartAtTs);
  if (err) return {{}, err};
  out.numDocsInColl = count;
  // The cap and the warning concern only the $sample stage. The index path is left alone and gets
  // the document count from SampleCollection instead.
  if (shouldRunTessitorSamplingForPresplitting(ctx, srcDB.Name() + "." + collName)) {
    // Truncation keeps the cap at or below the exact share. At an assumed rate of 0.05, 1,019
    // documents give 50.95 and so a cap of 50.
    const auto cap = static_cast<int64_t>(
        std::trunc(static_cast<double>(count) * constants::TessitorSampleRateForChunking));
    if (out.numDocsToSample >= cap) {
      ctx.GetLogger().Debug().Msg(base::Sprintf(
          "Using sampleBasedOnRate to sample %d documents instead of numDocsToSample.", cap));
      out.numDocsToSample = cap;
    }
    // Tested after the cap, so it speaks of the size in use: 5000 wanted with a cap of 800 gives
    // no warning. It only logs, and the sampling goes ahead.
    if (out.numDocsToSample >= 1000) {
      ctx.GetLogger().Warn().Msg(
          base::Sprintf(
              "Sampling 1000 documents or more (N=%d), which can lead to issues related to",
              out.numDocsToSample) +
          std::string(kLargeSampleIssue));
    }
  }
  return {out, nullptr};
}

// Picks the sampling method and returns the buckets. No buckets with a null error is a normal
// result, so callers have to tell it from a failure by the error alone.
std::pair<std::vector<D>, LabeledError> Tandry::SampleCollection(
    const tdcontext::C& ctx, const util::dbtypes::SourceDatabase& srcDB,
    const std::string& collName, const quarrogo::uuid::UUID& srcCollUUID,
    const bson::Timestamp& changeStreamStartAtTs, const D& shardKey,
    std::optional<int64_t> numDocsToSample) {
  auto [n, err] =
      GetNumChunksAndDocsToSample(ctx, collName, srcCollUUID, srcDB, changeStreamStartAtTs);
  if (err) return {{}, err};
  // Must come before either sampling path, as there is no shard key value to cut into buckets.
  if (n.numDocsInColl == 0) {
    ctx.GetLogger()
        .Debug()
        .Str("database", srcDB.Name())
        .Str("collection", collName)
        .Msg("Skip sampling and bucketing shard key values because the collection is empty.");
    return {{}, nullptr};
  }
  // A number given by the caller replaces the computed one outright, including the cap applied to
  // it. The document count and the number of chunks still come from the computation.
  const int64_t to_sample = numDocsToSample.value_or(n.numDocsToSample);
  ctx.GetLogger()
      .Debug()
      .Str("database", srcDB.Name())
      .Str("collection", collName)
      .Str("collectionUUID", srcCollUUID.String())
      .Int64("numDocsInColl", n.numDocsInColl)
      .Int64("numChunks", n.numChunks)
      .Int64("numDocsToSample", to_sample)
      .Msg("Going to sample documents and create chunks.");
  // The same question, with the same namespace, decided on the cap in GetNumChunksAndDocsToSample.
  // The two have to agree, or a size meant for one method would be used with the other.
  if (shouldRunTessitorSamplingForPresplitting(ctx, srcDB.Name() + "." + collName)) {
    return getShardKeyValueBucketsWithTessitorSampling(ctx, srcDB.Name(), collName, srcCollUUID,
                                                       shardKey, to_sample, n.numChunks,
                                                       changeStreamStartAtTs);
  }
  return getShardKeyValueBucketsWithIndexSampling(ctx, srcDB.Name(), collName, srcCollUUID,
                                                  shardKey, n.numDocsInColl, to_sample, n.numChunks,
                                                  changeStreamStartAtTs);
}

namespace {

// An unset timeout prints as <nil>, which keeps it apart in the log from a timeout of zero.
std::string TimeoutText(const std::optional<base::Duration>& timeout) {
  return timeout ? base::Sprintf("%v", *timeout) : std::string("<nil>");
}

}  // namespace

// Samples and buckets in one aggregation: the $sample stage is put at the head of the shared
// pipeline. The whole command therefore runs on the client with the long timeout.
std::pair<std::vector<D>, LabeledError> Tandry::getShardKeyValueBucketsWithTessitorSampling(
    const tdcontext::C& ctx, const std::string& srcDBName, const std::string& collName,
    const quarrogo::uuid::UUID& srcUUID, const D& shardKey, int64_t numDocsToSample,
    int64_t numBuckets, const bson::Timestamp& changeStreamStartAtTs) {
  ctx.GetLogger().Debug().Msg(base::Sprintf(
      "Using longTimeoutSrcClient in getShardKeyValueBucketsWithTessitorSampling for pre-splitting "
      "with timeout of: %v",
      TimeoutText(longTimeoutSrcClient_->Timeout())));
  const util::dbtypes::SourceDatabase db = longTimeoutSrcClient_->Database(srcDBName);
  const D stage{{"$sample", D{{"size", numDocsToSample}}}};
  auto [buckets, err] = getShardKeyValueBuckets(ctx, db, collName, srcUUID, shardKey, numBuckets,
                                                stage, changeStreamStartAtTs);
  if (err) return {{}, le::Wrap(err, "failed to $sample")};
  return {std::move(buckets), nullptr};
}

// Works in two steps. The sampler first collects _id values through the client with the long
// timeout; the documents with those values are then read and bucketed through the ordinary source
// client.
std::pair<std::vector<D>, LabeledError> Tandry::getShardKeyValueBucketsWithIndexSampling(
    const tdcontext::C& ctx, const std::string& srcDBName, const std::string& collName,
    const quarrogo::uuid::UUID& srcUUID, const D& shardKey, int64_t numDocsInColl,
    int64_t numDocsToSample, int64_t numBuckets, const bson::Timestamp& changeStreamStartAtTs) {
  ctx.GetLogger().Debug().Msg(base::Sprintf(
      "Using longTimeoutSrcClient in getShardKeyValueBucketsWithIndexSampling for pre-splitting "
      "with timeout of: %v",
      TimeoutText(longTimeoutSrcClient_->Timeout())));
  const util::dbtypes::SourceDatabase long_db = longTimeoutSrcClient_->Database(srcDBName);
  const sh::PresplitSources& sources = PresplitSourcesInUse();
  // The callback receives the collection's present name on each attempt, so a rename between
  // attempts is followed. The name handed back is used for the second step.
  auto [ids, name, err] =
      retry::New<bson::A>(retrySettings_)
          .WithClientTypeLogField(quarrogo::clienttype::Source)
          .WithDatabaseLogField(srcDBName)
          .WithCollectionUUIDLogField(srcUUID)
          .RunForUUIDAndTransientErrorsWithValue(
              ctx, "Running $sampleRate for pre-splitting.", collName,
              [&](const tdcontext::C& c, retry::State& state,
                  const std::string& present) -> std::pair<bson::A, LabeledError> {
                // Built anew inside the callback, along with the list of identifiers, so a retry
                // starts from nothing and does not mix in values from a failed attempt.
                std::unique_ptr<sh::IdentifierSampler> sampler = sources.NewIndexSampler(
                    long_db, present, srcUUID, numDocsInColl, numDocsToSample, false);
                // MinKey sorts below and MaxKey above other BSON values, so the range covers _id
                // values of every type.
                if (LabeledError e = sampler->Start(c, bson::Value(bson::MinKey{}),
                                                    bson::Value(bson::MaxKey{}))) {
                  return {{}, e};
                }
                bson::A taken;
                for (;;) {
                  auto [id, done, e] = sampler->Next(c);
                  if (e) return {{}, e};
                  if (done) break;
                  // An empty identifier is not the end of the sample; only done is. It is skipped
                  // without being stored or reported to the retry state as a success.
                  if (id.IsEmpty()) continue;
                  taken.push_back(std::move(id));
                  state.IterationSuccess();
                }
                return {std::move(taken), nullptr};
              });
  if (err) return {{}, err};
  // Random sampling may pick nothing, above all in a small collection. Going on would run an
  // aggregation whose $in list is empty and which matches no document.
  if (ids.empty()) {
    ctx.GetLogger()
        .Debug()
        .Str("database", srcDBName)
        .Str("collection", collName)
        .Msg(
            "Skip finding and bucketing shard key values because sampling returned an empty "
            "result. "
            "The collection might be too small.");
    return {{}, nullptr};
  }
  // The identifiers are moved into the stage, so ids must not be read after this line.
  const D stage{{"$match", D{{"_id", D{{"$in", std::move(ids)}}}}}};
  // A dropped collection ends the run with no name and no identifiers, so name is set here.
  return getShardKeyValueBuckets(ctx, srcClient_->Database(srcDBName),
                                 name.empty() ? collName : name, srcUUID, shardKey, numBuckets,
                                 stage, changeStreamStartAtTs);
}

// Shared by both sampling methods, which differ only in inputStage, the stage that picks the
// documents. It reduces each one to its shard key value and lets the server cut the values into at
// most numBuckets groups.
std::pair<std::vector<D>, LabeledError> Tandry::getShardKeyValueBuckets(
    const tdcontext::C& ctx, const util::dbtypes::SourceDatabase& srcDB,
    const std::string& collName, const quarrogo::uuid::UUID& srcUUID, const D& shardKey,
    int64_t numBuckets, const D& inputStage, const bson::Timestamp& changeStreamStartAtTs) {
  bson::A pairs;
  // The pairs follow the order of the shard key. For {a: 1, b: "hashed"} they are k "a" with
  // $ifNull of "$a" and null, and k "b" with $toHashedIndexKey of "$b". Key and value pairs also
  // let a dotted path such as "a.b" stay one field name, not a nested document.
  for (const bson::E& field : shardKey) {
    const std::string path = "$" + field.Key;
    // A hashed field is distributed by its hash, so the bounds must be hashes as well. For other
    // fields a missing value becomes null; otherwise the field would drop out and the sampled keys
    // would differ in shape.
    D value = util::dummyindex::IsHashedField(field)
                  ? D{{"$toHashedIndexKey", path}}
                  : D{{"$ifNull", bson::A{path, bson::Value(bson::Null{})}}};
    pairs.push_back(D{{"k", field.Key}, {"v", std::move(value)}});
  }
  // $sample can fail for drawing too many duplicates, and a new draw may succeed, so that code is
  // added to the ones worth a retry.
  auto [buckets, name, err] =
      retry::New<std::vector<D>>(retrySettings_)
          .WithClientTypeLogField(quarrogo::clienttype::Source)
          .WithDatabaseLogField(srcDB.Name())
          .WithCollectionUUIDLogField(srcUUID)
          .WithMoreErrorCodes({qx::SampleTooManyDuplicates})
          .RunForUUIDAndTransientErrorsWithValue(
              ctx, "Getting sampled shard key values and running $bucketAuto for pre-splitting.",
              collName,
              [&](const tdcontext::C& c, retry::State&,
                  const std::string& present) -> std::pair<std::vector<D>, LabeledError> {
                // The stages depend on their order: pick documents, replace each with its shard
                // key, then group by $$ROOT, which by then is the key alone. Fewer buckets than
                // asked for may come back when there are few distinct keys. The read concern makes
                // the read include at least the writes up to changeStreamStartAtTs.
                const D cmd{
                    {"aggregate", present},
                    {"pipeline",
                     bson::A{
                         inputStage,
                         D{{"$replaceWith", D{{"$arrayToObject", bson::A{bson::Value(pairs)}}}}},
                         D{{"$bucketAuto", D{{"groupBy", "$$ROOT"},
                                             {"buckets", static_cast<int32_t>(numBuckets)}}}}}},
                    {"allowDiskUse", true},
                    {"cursor", D{}},
                    {"readConcern", D{{"afterClusterTime", changeStreamStartAtTs}}}};
                auto [cursor, e] = srcDB.RunCommandCursor(c, cmd, srcUUID);
                if (e) {
                  return {{},
                          le::Wrapf(e,
                                    "failed to $bucketAuto documents for source namespace "
                                    "'%s.%s', UUID %s.",
                                    srcDB.Name(), present, srcUUID.String())};
                }
                // Local to the attempt, so buckets read before a cursor failure are dropped and
                // not returned twice after a retry.
                std::vector<D> out;
                LabeledError failed;
                // The failure is tested first, so nothing more is fetched after a bucket that
                // could not be decoded.
                while (!failed && cursor->Next(c)) {
                  D bucket;
                  if (base::Error de = bson::Unmarshal(cursor->Current, bucket)) {
                    failed = le::NewFromErrorWithMsgf(
                        de,
                        "failed to unmarshal the document for a bucket returned by $bucketAuto for "
                        "source namespace '%s.%s', UUID %s.",
                        srcDB.Name(), present, srcUUID.String());
                  } else {
                    out.push_back(std::move(bucket));
                  }
                }
                // Next returns false both at the end and on an error, and only Err tells them
                // apart. Without this check a broken cursor would pass for a complete, shorter
                // list. A decoding failure found earlier keeps its own message.
                if (!failed && cursor->Err()) failed = le::NewFromError(cursor->Err());
                (void)cursor->Close(c);
                // Reached after the cursor is closed, whether or not the reading succeeded.
                if (failed) return {{}, failed};
                return {std::move(out), nullptr};
              });
  // A run that ends in an error may have no name to give, so the message falls back on the name
  // the caller passed.
  if (err) {
    return {{},
            le::Wrapf(err,
                      "encountered a problem in the cursor when trying to $bucketAuto "
                      "aggregation for source namespace '%s.%s', UUID %s.",
                      srcDB.Name(), name.empty() ? collName : name, srcUUID.String())};
  }
  return {std::move(buckets), nullptr};
}

// Undoes the shard memberships in zones, not the key ranges that Presplit bound. It asks the
// destination for its present shards, so a shard that received no chunk is handled too.
LabeledError Tandry::cleanupZonesForSharding(const tdcontext::C& ctx) {
  auto [ids, err] = sh::GetShardIDs(ctx, dstClient_, retrySettings_);
  if (err) return le::Wrap(err, "retrieving shard information from dst cluster for cleanup");
  for (const std::string& id : ids) {
    // Stops at the first shard that fails, leaving the later ones in their zones. The error names
    // the shard, which shows how far the loop came.
    if (LabeledError e =
            sh::RemoveShardFromZone(ctx, id, sh::ZoneName(id), *dstClient_, Retryer())) {
      return le::Wrapf(e, "removing shard %v from zone", id);
    }
  }
  // Placed after the loop, so a test that triggers it sees an error although every listed shard
  // has already left its zone.
  if (base::Error fp = ctx.TriggerFailpoint("AfterCleanupZonesFromShardingFailpoint")) {
    return le::NewFromError(fp);
  }
  return nullptr;
}

}  // namespace tandry
