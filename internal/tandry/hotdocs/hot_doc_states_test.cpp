/*
 * Checks the key encoding, the persisted entries, the in-memory set and the cursor read that they
 * share. The encoding tests need no server; the others call Start first, which brings up both
 * clusters and creates `hotDocs`. Entries then go to the destination through PersistEntries and
 * come back through GetAllHotDocIDs, while the set stays empty until UpdateInternalCache runs.
 * Failures are injected on the server with a fail point, and outcomes are read from returned
 * errors, recorded commands and captured log lines.
 */
#include "internal/tandry/hotdocs/hot_doc_states.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/tandry/hotdocs/hotdocs_fixture_for_test.h"
#include "quarro-driver/quarro/cursor.h"
#include "shared/logger/user_data.h"

namespace tandry::hotdocs {
namespace hot_doc_states_test {

namespace bson = quarro::bson;
using testing::HotDocsFixture;
using testing::Json;
using testing::RawOf;

// The suite's fixture; the tests of the pure parts start no cluster.
class HotDocStates : public HotDocsFixture {};

UUID TestUUID() {
  auto u = UUID::Parse("0123abcd-4567-4890-abcd-ef0123456789");
  EXPECT_TRUE(u.has_value());
  return u ? *u : UUID();
}

TEST_F(HotDocStates, CacheKeysTellTypesApart) {
  const UUID uuid = TestUUID();
  const std::string k32 = HotDocCacheKey(uuid, RawOf(int32_t{1}));
  // The length is given because the value bytes hold NULs that would cut a plain C string short:
  // 36 characters of UUID text, `;`, the type byte 0x10, `;` and four little-endian value bytes
  // make 43.
  EXPECT_EQ(k32, std::string("0123abcd-4567-4890-abcd-ef0123456789;\x10;\x01\x00\x00\x00", 43));
  EXPECT_NE(k32, HotDocCacheKey(uuid, RawOf(int64_t{1})));
  EXPECT_NE(k32, HotDocCacheKey(uuid, RawOf(1.0)));
  // A type byte from 0x80 up is one character of two UTF-8 bytes.
  const std::string min_key = HotDocCacheKey(uuid, RawOf(bson::MinKey{}));
  // Skipping the 36 UUID characters leaves `;`, the type and `;`. MinKey's type byte 0xFF becomes
  // U+00FF, which is C3 BF in UTF-8, and nothing follows the last separator because MinKey has no
  // value bytes.
  EXPECT_EQ(min_key.substr(36), "\x3b\xc3\xbf\x3b");
}

TEST_F(HotDocStates, EntryDocumentKeepsItsFieldOrderAndDecodes) {
  const HotDocEntry entry{.Key = {.SrcCollUUID = TestUUID(), .DocID = RawOf("a")}, .Applied = true};
  auto bytes = bson::Marshal(entry.ToDocument());
  ASSERT_TRUE(bytes.has_value());
  // Comparing the dumped text makes field order count: srcCollUUID has to come before docID inside
  // `_id`.
  EXPECT_EQ(
      util::dbtypes::testing::ToJson(*bytes).dump(),
      R"({"_id":{"srcCollUUID":{"$binary":{"base64":"ASOrzUVnSJCrze8BI0VniQ==","subType":"04"}},)"
      R"("docID":"a"},"applied":true})");
  auto [decoded, err] = DecodeHotDocEntry(bson::Raw(bson::SharedBytes(*bytes)));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(decoded.Key.SrcCollUUID, entry.Key.SrcCollUUID);
  EXPECT_TRUE(decoded.Key.DocID.Equal(entry.Key.DocID));
  EXPECT_TRUE(decoded.Applied);

  // The `_id` has a docID but no srcCollUUID, so decoding has to stop with an error that names the
  // missing field's path.
  auto bad = bson::Marshal(bson::D{{"_id", bson::D{{"docID", 1}}}});
  auto [_, derr] = DecodeHotDocEntry(bson::Raw(bson::SharedBytes(*bad)));
  ASSERT_TRUE(derr);
  EXPECT_EQ(derr.Message(),
            "failed to decode hot doc entry: `_id.srcCollUUID` is not a 16-byte binary");
}

TEST_F(HotDocStates, PersistEnumerateAndCache) {
  Start();
  // A second create finds the collection there and succeeds.
  ASSERT_FALSE(states_->CreateMetadataColl(ctx_));
  const std::vector<Json> creates = Sent("create");
  // Start sent the first create and the call above the second; raw setup commands are not
  // recorded, so they add nothing here.
  ASSERT_EQ(creates.size(), 2u);
  EXPECT_EQ(creates[0]["create"], "hotDocs");
  EXPECT_EQ(creates[0]["collation"], Json::parse(R"({"locale":"simple"})"));
  EXPECT_FALSE(creates[0].contains("collectionUUID"));

  // The empty set answers without anything stored.
  EXPECT_FALSE(states_->LookupDocIDInCache(TestUUID(), RawOf(int32_t{1})));
  EXPECT_EQ(states_->GetCacheEntryCount(), 0);

  const UUID uuid = TestUUID();
  PersistEntries(uuid, {int32_t{1}, "k", int32_t{1}});  // a repeated id stays one entry
  // Persisting "k" again with applied true must update the stored entry, not add one: the count
  // stays at 2, and GetHotDocEntry below sees the new flag.
  ASSERT_FALSE(states_->PersistHotDocEntries(
      ctx_, {HotDocEntry{.Key = {.SrcCollUUID = uuid, .DocID = RawOf("k")}, .Applied = true}}));
  EXPECT_EQ(Docs(dst_, "__qdb_internal_tandry", "hotDocs").size(), 2u);

  auto [keys, err] = states_->GetAllHotDocIDs(ctx_);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(keys.size(), 2u);  // applied or not
  const std::vector<Json> finds = Sent("find");
  ASSERT_FALSE(finds.empty());
  // Docs reads through a raw connection that the recorder does not see, so the last recorded find
  // is the one from GetAllHotDocIDs.
  EXPECT_EQ(finds.back()["find"], "hotDocs");
  EXPECT_EQ(finds.back()["noCursorTimeout"], true);

  // PersistHotDocEntries is const and leaves the set alone, so the lookups below can succeed only
  // after this call.
  ASSERT_FALSE(states_->UpdateInternalCache(ctx_));
  EXPECT_EQ(states_->GetCacheEntryCount(), 2);
  EXPECT_TRUE(states_->LookupDocIDInCache(uuid, RawOf(int32_t{1})));
  // An equal number of another BSON type is another document id here, since the type byte is part
  // of the key.
  EXPECT_FALSE(states_->LookupDocIDInCache(uuid, RawOf(int64_t{1})));
  EXPECT_FALSE(states_->LookupDocIDInCache(uuid, RawOf(1.0)));
  EXPECT_TRUE(states_->LookupDocIDInCache(uuid, RawOf("k")));
  EXPECT_FALSE(states_->LookupDocIDInCache(UUID(), RawOf("k")));

  auto [entry, gerr] = states_->GetHotDocEntry(ctx_, uuid, RawOf("k"));
  ASSERT_FALSE(gerr) << gerr.Message();
  ASSERT_TRUE(entry.has_value());
  EXPECT_TRUE(entry->Applied);
  auto [none, nerr] = states_->GetHotDocEntry(ctx_, uuid, RawOf("other"));
  ASSERT_FALSE(nerr);
  EXPECT_FALSE(none.has_value());
  // A missing entry is a warning and an empty optional, not an error. The count of one also shows
  // that the successful lookup of "k" logged no such line.
  EXPECT_EQ(log_->StartingWith("No hot doc entry found for filter: ").size(), 1u);
}

TEST_F(HotDocStates, CreateRetriesTwentySixAndWrapsOtherFailures) {
  Start();
  // The fail point fires once, so the first create fails with code 26 and the repeated one gets
  // through.
  FailCommand(dst_, "create", 1, bson::D{{"errorCode", int32_t{26}}});
  EXPECT_FALSE(states_->CreateMetadataColl(ctx_));
  FailCommand(dst_, "create", 0, bson::D{{"errorCode", int32_t{2}}});
  LabeledError err = states_->CreateMetadataColl(ctx_);
  // Turned off before the assertions, because a failing ASSERT leaves the test at once and would
  // skip this line.
  FailPointOff(dst_);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("failed to create metadata collection hotDocs: "))
      << err.Message();
}

// A failed fetch of a later batch ends the read with the error: the caller never sees a short
// list as the whole one, nor an empty read as a missing document.
TEST_F(HotDocStates, FailedGetMoreIsAnErrorNotTheEnd) {
  Start();
  std::vector<bson::Value> ids;
  // 150 entries do not fit in the first batch of 101, so the remaining 49 need a getMore, the
  // command made to fail below.
  for (int32_t i = 0; i < 150; ++i) ids.emplace_back(i);
  ASSERT_NO_FATAL_FAILURE(PersistEntries(TestUUID(), ids));

  // Transient: the whole read is repeated and complete.
  FailCommand(dst_, "getMore", 1, bson::D{{"errorCode", int32_t{6}}});
  auto [keys, err] = states_->GetAllHotDocIDs(ctx_);
  ASSERT_FALSE(err) << err.Message();
  // The first attempt had already delivered 101 keys when its getMore failed. Keeping those would
  // give 251, so a result of 150 shows that each attempt starts with an empty list.
  EXPECT_EQ(keys.size(), 150u);

  // Not transient: an error, not 101 keys.
  FailCommand(dst_, "getMore", 0, bson::D{{"errorCode", int32_t{2}}});
  auto [partial, perr] = states_->GetAllHotDocIDs(ctx_);
  FailPointOff(dst_);
  ASSERT_TRUE(perr);
  EXPECT_TRUE(partial.empty());
  EXPECT_NE(perr.Message().find("failed to iterate cursor for Enumerate hot doc entries"),
            std::string::npos)
      << perr.Message();

  // A read whose first batch is empty and whose getMore fails calls back for nothing.
  Insert(src_, "app", "c", {bson::D{{"_id", 1}}});
  FailCommand(src_, "getMore", 0, bson::D{{"errorCode", int32_t{2}}});
  int calls = 0;
  // The read takes its retry::State from a running attempt, so it is wrapped in a retry run here
  // as its callers in production code would do.
  LabeledError rerr = retry::New(settings_).RunForTransientErrorsOnly(
      ctx_, "read", [&](const tdcontext::C& c, retry::State& state) {
        return states_->runTimedFindInRetryer(
            c, {.retryState = &state,
                .findOp = [&](const tdcontext::C& tc)
                    -> std::pair<std::unique_ptr<quarro::Cursor>, LabeledError> {
                  // A batchSize of 0 opens the cursor with an empty first batch, so the inserted
                  // document can be reached only by the failing getMore.
                  return src_client_->Database("app").RunCommandCursorWithoutCollectionUUID(
                      tc, bson::D{{"find", "c"}, {"batchSize", int32_t{0}}});
                },
                .onCursorNext = [&](const tdcontext::C&, const bson::Raw&) -> LabeledError {
                  ++calls;
                  return nullptr;
                },
                .timedOpLabel = tdcontext::HotDocRefetchOperation,
                .opLabel = "test read"});
      });
  FailPointOff(src_);
  EXPECT_TRUE(rerr);
  EXPECT_EQ(calls, 0);
}

TEST_F(HotDocStates, CancelledReadEndsWithTheCause) {
  Start();
  ASSERT_NO_FATAL_FAILURE(PersistEntries(TestUUID(), {int32_t{1}, int32_t{2}}));
  auto cancelable = ctx_.WithCancel();
  int calls = 0;
  LabeledError err = states_->runTimedFindInRetryer(
      cancelable.ctx,
      {.findOp =
           [&](const tdcontext::C& tc) -> std::pair<std::unique_ptr<quarro::Cursor>, LabeledError> {
         return dst_client_->Database("__qdb_internal_tandry")
             .RunCommandCursorWithoutCollectionUUID(tc, bson::D{{"find", "hotDocs"}});
       },
       .onCursorNext = [&](const tdcontext::C&, const bson::Raw&) -> LabeledError {
         ++calls;
         // The callback cancels but returns no error, so only the context test after each document
         // can stop the read. The second entry is there to show that it is not delivered.
         cancelable.cancel(base::New("stop here"));
         return nullptr;
       },
       .timedOpLabel = tdcontext::HotDocStatesReadOperation,
       .opLabel = "Enumerate hot doc entries"});
  ASSERT_TRUE(err);
  EXPECT_EQ(calls, 1);
  EXPECT_NE(err.Message().find("stop here"), std::string::npos) << err.Message();
  EXPECT_EQ(log_->WithMessage("exiting Enumerate hot doc entries").size(), 1u);
}

}  // namespace hot_doc_states_test
}  // namespace tandry::hotdocs
