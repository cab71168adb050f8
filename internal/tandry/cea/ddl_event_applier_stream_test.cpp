// The DDL applier fed from the source's own change stream: the catalog changes a user makes on the
// source while events are applied reach the destination.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/tandry/cea/ddl_event_applier.h"
#include "internal/tandry/cea/ddl_fixture_for_test.h"
#include "quarro-driver/quarro/change_stream.h"
#include "quarro-driver/quarro/options/change_stream_options.h"

// Option records are filled by designated initializers naming only what a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tandry::cea {
namespace ddl_event_applier_stream_test {

namespace bson = quarro::bson;
using quarrogo::uuid::UUID;
using D = bson::D;
using A = bson::A;

using DDLEventApplier = testing::DDLEventApplierFixture;

std::optional<UUID> CollectionUUIDOf(const bson::Raw& event) {
  std::optional<bson::Binary> bin = event.Lookup("collectionUUID").BinaryOK();
  if (!bin || bin->Data.size() != UUID::kSize) return std::nullopt;
  UUID::Bytes b{};
  std::copy(bin->Data.begin(), bin->Data.end(), b.begin());
  return UUID(b);
}

TEST_F(DDLEventApplier, DestinationCatalogFollowsTheSourceStream) {
  auto opts = quarro::options::ChangeStream().SetShowExpandedEvents(true).SetMaxAwaitTime(
      std::chrono::milliseconds(50));
  auto [cs, watch_err] = srcClient_->Watch(ctx_, base::reflect::Value::OfConst(A{}), {&opts});
  ASSERT_FALSE(watch_err) << watch_err.Message();

  // What a user does on the source during event application.
  Create(src_, "app", "orders");
  Create(src_, "app", "recent", D{{"viewOn", "orders"}, {"pipeline", A{D{{"$match", D{}}}}}});
  Create(src_, "app", "archive");
  Run(src_, "app", D{{"insert", "orders"}, {"documents", A{D{{"_id", 1}, {"a", 1}}}}});
  Run(src_, "admin",
      D{{"renameCollection", "app.orders"}, {"to", "app.archive"}, {"dropTarget", true}});
  Run(src_, "app",
      D{{"createIndexes", "archive"}, {"indexes", A{D{{"key", D{{"a", 1}}}, {"name", "a_1"}}}}});
  Run(src_, "app", D{{"collMod", "archive"}, {"validator", D{{"a", D{{"$exists", true}}}}}});
  Run(src_, "app", D{{"dropIndexes", "archive"}, {"index", "a_1"}});
  Create(src_, "tmp", "base");
  Create(src_, "tmp", "v", D{{"viewOn", "base"}});
  Run(src_, "tmp", D{{"dropDatabase", 1}});
  const std::optional<UUID> orders_src = [&] {
    std::optional<UUID> u = UUIDOf(src_, "app", "archive");
    return u;
  }();
  ASSERT_TRUE(orders_src.has_value());

  auto applier = Applier();
  std::vector<std::string> applied;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool done = false;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    if (!cs->TryNext(ctx_)) {
      ASSERT_FALSE(cs->Err()) << cs->Err().Message();
      continue;
    }
    const bson::Raw ev(bson::SharedBytes(
        std::vector<uint8_t>(cs->Current.bytes().begin(), cs->Current.bytes().end())));
    std::optional<std::string> op = ev.Lookup("operationType").StringValueOK();
    ASSERT_TRUE(op.has_value());
    if (!types::DDLApplierEvents.contains(*op)) continue;  // the DDL stream leaves CRUD out
    LabeledError err = Apply(*applier, ev, CollectionUUIDOf(ev));
    ASSERT_FALSE(err) << *op << ": " << err.Message();
    applied.push_back(*op);
    done = *op == "dropDatabase";
  }
  ASSERT_TRUE(done) << "applied so far: " << applied.size();

  EXPECT_EQ(Names(dst_, "app"), std::set<std::string>({"archive", "recent"}));
  const globalstate::UUIDEntry* entry = Entry(*orders_src);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(UUIDOf(dst_, "app", "archive"), std::optional<UUID>(entry->DstUUID));
  // The validator came over by collMod.
  testing::ddlt::tc::Document listed =
      Run(dst_, "app", D{{"listCollections", 1}, {"filter", D{{"name", "archive"}}}});
  const auto* batch = listed.Get("cursor")->doc.Get("firstBatch");
  ASSERT_EQ(batch->Items().size(), 1u);
  EXPECT_NE(batch->Items()[0]->doc.Get("options")->doc.Get("validator"), nullptr);
  // The index was never built by the applier; its counter rose for the create and the drop.
  auto correction = Correction("app", *orders_src, "a_1");
  ASSERT_TRUE(correction.has_value());
  EXPECT_EQ(correction->ShouldCorrectCounter, 2);
  EXPECT_TRUE(Sent("createIndexes").empty());
  EXPECT_TRUE(Names(dst_, "tmp").empty());
  EXPECT_EQ(static_cast<size_t>(stats_->GetTotalDDLEventsApplied()), applied.size());
  (void)cs->Close(ctx_);
}

}  // namespace ddl_event_applier_stream_test
}  // namespace tandry::cea
