// Test support for partition creation and the collection copy phase: two in-process test clusters
// (one-member replica sets), a coordinator over them whose global state (change stream start time
// taken from the source, the coordinator as the only instance) and resume data are persisted on
// the destination, an empty partitions collection, and helpers that create source collections,
// register them in the UUID map and statistics, and read the stored partitions back. Only tests
// include it.

#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "internal/tandry/coordinator_fixture_for_test.h"
#include "internal/tandry/globalstate/global_state.h"
#include "internal/tandry/globalstate/global_uuid_map.h"
#include "internal/tandry/globalstate/uuid_entry.h"
#include "internal/tandry/initialize_partitions.h"
#include "internal/tandry/partitions/partition.h"
#include "internal/tandry/partitions/store.h"
#include "internal/tandry/resumedata/phase/phase.h"
#include "internal/tandry/statistics/collection_stats.h"
#include "internal/tandry/statistics/stats.h"
#include "internal/tandry/syncedmetadata/synced_metadata.h"
#include "quarro-go/bsonext/render.h"

namespace tandry::collection_copy_phase_fixture {

namespace bson = quarro::bson;
namespace pt = partitions;
namespace tc = testcluster;
using coordinator_fixture::QuickRetries;
using quarrogo::uuid::UUID;

inline constexpr const char* kDB = "db";

class PhaseTest : public coordinator_fixture::CoordinatorTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Connect());
    td_->SetUUIDMap(std::make_shared<globalstate::GlobalUUIDMap>(QuickRetries()));
    auto [ts, err] = td_->FetchSourceLastOpTimeForPartition(ctx_);
    ASSERT_FALSE(err) << err.Message();
    start_at_ = ts;
    ASSERT_NO_FATAL_FAILURE(UseHolder(td_.get(), "coordinator", {"coordinator"}));
    LabeledError perr = td_->PersistTandryDataForTest(
        ctx_, td_->GetDstClient(),
        syncedmetadata::InsertGlobalState | syncedmetadata::InsertResumeData, {});
    ASSERT_FALSE(perr) << perr.Message();
    LabeledError cerr = pt::CreatePartitionColl(ctx_, td_->Retryer(), *td_->GetDstClient());
    ASSERT_FALSE(cerr) << cerr.Message();
  }

  // A holder for instance id whose global state names the coordinator and the instances.
  void UseHolder(Tandry* td, const std::string& id, const std::vector<std::string>& instances) {
    globalstate::Options o;
    o.ChangeStreamStartAtTs = start_at_;
    o.Coordinator = "coordinator";
    for (const std::string& i : instances) o.Replicators.push_back({i});
    auto gs = std::make_shared<globalstate::GlobalState>(globalstate::New(o));
    for (const std::string& i : instances) (*gs->TandryIDToShardMap)[i] = {};
    td->SetSyncedMetaData(
        coordinator_fixture::Holder(id, resumedata::phase::CollectionCopy, std::move(gs)));
  }

  // db.<coll> on the source (and, empty, on the destination) with documents {_id: i, pad} for
  // each id, registered in the UUID map and the statistics. Returns the source UUID.
  UUID AddCollection(const std::string& coll, const std::vector<int>& ids, bool capped = false,
                     size_t pad = 16) {
    bson::D create{{"create", coll}};
    if (capped) {
      create.push_back({"capped", true});
      create.push_back({"size", int64_t{1 << 20}});
    }
    Run(src_, kDB, create);
    Run(dst_, kDB, create);
    bson::A docs;
    for (int id : ids)
      docs.push_back(bson::D{{"_id", int32_t{id}}, {"pad", std::string(pad, 'x')}});
    if (!docs.empty()) Run(src_, kDB, bson::D{{"insert", coll}, {"documents", docs}});
    const UUID src = UUIDOf(src_, kDB, coll);
    const UUID dst = UUIDOf(dst_, kDB, coll);
    globalstate::NewUUIDEntryOpts opts;
    if (capped)
      opts.CappedSpec = quarrogo::option::Some(globalstate::CappedSpec{int64_t{1 << 20}, {}});
    EXPECT_TRUE(td_->GetUUIDMap()->InsertCachedEntry(
        ctx_, globalstate::NewUUIDEntryWithOpts(kDB, coll, coll, src, dst, opts)));
    td_->Stats->AddCollectionStats(statistics::NewCollectionStats(
        QuickRetries(), "coordinator", static_cast<int64_t>(ids.size() * (pad + 30)),
        static_cast<int64_t>(ids.size()), src, 1, 0, 0, 0, 0));
    return src;
  }

  const globalstate::UUIDEntry& Entry(const UUID& uuid) {
    return *td_->GetUUIDMap()->GetCachedEntry(uuid);
  }

  // The stored partitions of the collection, by ascending lower bound.
  std::vector<PartitionPtr> Stored(const UUID& uuid) {
    const bson::D filter{{"_id.srcUUID", bson::Value::Of(uuid)}};
    auto [list, err] = pt::GetPartitionsWithFilterWithRetryer(
        ctx_, QuickRetries(), *td_->GetDstClient(), base::reflect::Value::OfConst(filter));
    EXPECT_FALSE(err) << err.Message();
    std::sort(list.begin(), list.end(), [](const PartitionPtr& a, const PartitionPtr& b) {
      return Bound(a->Key.Lower) < Bound(b->Key.Lower);
    });
    return list;
  }
  // Every stored partition.
  std::vector<PartitionPtr> AllStored() {
    const bson::D filter;
    auto [list, err] = pt::GetPartitionsWithFilterWithRetryer(
        ctx_, QuickRetries(), *td_->GetDstClient(), base::reflect::Value::OfConst(filter));
    EXPECT_FALSE(err) << err.Message();
    return list;
  }

  // An integer bound as its number, MinKey as -1000000 and MaxKey as 1000000.
  static int64_t Bound(const bson::RawValue& v) {
    if (v.Type() == bson::TypeMinKey) return -1000000;
    if (v.Type() == bson::TypeMaxKey) return 1000000;
    return v.AsInt64OK().value_or(-2000000);
  }
  // "lower-upper@owner" with MinKey and MaxKey written as min and max.
  static std::string Shape(const pt::Partition& p) {
    auto text = [](const bson::RawValue& v) {
      const int64_t b = Bound(v);
      return b == -1000000  ? std::string("min")
             : b == 1000000 ? std::string("max")
                            : std::to_string(b);
    };
    return text(p.Key.Lower) + "-" + text(p.Upper) + "@" + p.Key.TandryID;
  }
  static std::vector<std::string> Shapes(const std::vector<PartitionPtr>& parts) {
    std::vector<std::string> out;
    for (const PartitionPtr& p : parts) out.push_back(Shape(*p));
    return out;
  }

  // A stored partition of db.<coll> from lower to upper owned by owner, in phase.
  PartitionPtr Persisted(const UUID& uuid, const std::string& coll, int lower, int upper,
                         const std::string& owner, std::string_view phase) {
    const bson::RawValue lo = quarrogo::bsonext::ConvertToRawValue(int32_t{lower});
    const bson::RawValue up = quarrogo::bsonext::ConvertToRawValue(int32_t{upper});
    pt::NewPartitionArgs a;
    a.SourceUUID = uuid;
    a.TandryID = owner;
    a.Lower = &lo;
    a.NS = {kDB, coll};
    a.Phase = std::string(phase);
    a.Upper = &up;
    a.ChangeStreamStartAtTs = start_at_;
    a.PartitionSizeInBytes = 100;
    PartitionPtr p = pt::NewPartition(ctx_, a);
    LabeledError err = p->Persist(ctx_, td_->Retryer(), *td_->GetDstClient());
    EXPECT_FALSE(err) << err.Message();
    return p;
  }

  PartitionCollectionArgs Args(const UUID& uuid, std::vector<std::string> owners = {"coordinator"},
                               bool natural = false) {
    PartitionCollectionArgs a;
    a.UuidEntry = &Entry(uuid);
    a.StartAt = start_at_;
    a.RetrySettings = QuickRetries();
    a.SrcClient = td_->GetLongTimeoutSrcClient();
    for (std::string& o : owners) a.ReplicatorList.push_back({std::move(o)});
    a.Stats = td_->Stats;
    a.CopyInNaturalOrder = natural;
    a.DstClient = td_->GetDstClient();
    return a;
  }

  // The documents of db.<coll> on the side in `_id` order, as debug text.
  static std::vector<std::string> DocsOf(const coordinator_fixture::Side& s,
                                         const std::string& coll) {
    tc::Document reply =
        Run(s, kDB,
            bson::D{{"find", coll}, {"sort", bson::D{{"_id", 1}}}, {"batchSize", int32_t{100000}}});
    std::vector<std::string> out;
    const tc::Value* cursor = reply.Get("cursor");
    if (cursor == nullptr) return out;
    for (const tc::Value* d : cursor->doc.Get("firstBatch")->Items()) {
      out.push_back(tc::ToDebugString(*d));
    }
    return out;
  }

  bson::Timestamp start_at_;
};

}  // namespace tandry::collection_copy_phase_fixture
