// The state records against the in-process test cluster: the verifier state record from a fresh
// start through token and finish-time updates (also before the record exists), its absence, a
// damaged record; the collection state calls (insert twice, a conflicting insert, update and
// upsert of an unknown UUID, the raw listing).

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "internal/tandry/invariant/invariant.h"
#include "internal/webserver/api/api.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/raw.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/document.h"
#include "verifier/persistence/db_client.h"
#include "verifier/persistence/persistence_for_test.h"

namespace verifier::persistence {
namespace verifier_state_test {

namespace bc = quarro::bsoncore;
using quarro::bson::D;
using quarro::bson::Value;

// A collection state record as the store hands it over: fixed bytes under a UUID.
class Item final : public CollStateItem {
 public:
  Item(quarrogo::uuid::UUID uuid, std::string phase) : uuid_(uuid), phase_(std::move(phase)) {}
  // The record is built by hand as {_id, phase} in a fixed order, so two Items with the same UUID
  // and phase give identical bytes. CollectionStateCalls relies on that when it compares stored
  // documents with freshly marshaled ones.
  base::Result<std::vector<uint8_t>> MarshalBSON() const override {
    std::vector<uint8_t> out;
    const int32_t start = bc::AppendDocumentStart(out);
    const auto& b = uuid_.bytes();
    bc::AppendBinaryElement(out, "_id", 4, std::span<const uint8_t>(b.data(), b.size()));
    bc::AppendStringElement(out, "phase", phase_);
    // The offset from AppendDocumentStart goes back in here to close the same document; bytes that
    // could not be closed are returned as an error, never as a record.
    if (base::Error err = bc::AppendDocumentEnd(out, start)) return base::Unexpected(err);
    return out;
  }
  std::string PhaseDesc() const override { return phase_; }
  quarrogo::uuid::UUID UUID() const override { return uuid_; }

 private:
  quarrogo::uuid::UUID uuid_;
  std::string phase_;
};

// Each call builds an equal filter with one entry, sales.orders, in the first list and nothing in
// the second. The tests can therefore call it again for the expected value instead of keeping the
// one they passed in.
namespacefilter::Filter SomeFilter() {
  tandry::webserver::api::NamespaceFilterEntry e;
  e.Database = "sales";
  e.Collections = std::vector<std::string>{"orders"};
  return namespacefilter::Filter({e}, {});
}

// {_data: "8263..."}, a token as the server hands one out.
std::vector<uint8_t> Token(const std::string& data) {
  std::vector<uint8_t> out;
  const int32_t start = bc::AppendDocumentStart(out);
  bc::AppendStringElement(out, "_data", data);
  (void)bc::AppendDocumentEnd(out, start);
  return out;
}

// gtest constructs a new fixture for each test, so m_ and the log lines captured in it start
// afresh and no test sees records that another test's client wrote through it.
class VerifierStateRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = StartMetadata();
    // A fatal failure in SetUp keeps gtest from running the test body, so client() never
    // dereferences an empty m_.
    ASSERT_TRUE(m) << m.error().Message();
    m_ = std::move(*m);
  }
  static base::Result<std::unique_ptr<fortest::Metadata>> StartMetadata() {
    return fortest::StartMetadata();
  }
  DBClient& client() { return *m_->client; }
  // Reads every document's raw bytes straight from the collection, bypassing the client's own
  // decoding. Since the function returns a value it cannot use ASSERT macros: a failed read is
  // recorded as a test failure and whatever was gathered, possibly nothing, is still returned.
  std::vector<std::vector<uint8_t>> All(const quarro::Collection& c) {
    std::vector<std::vector<uint8_t>> docs;
    auto cursor = c.Find(base::Context(), base::reflect::Value::OfConst(D{}));
    EXPECT_TRUE(cursor);
    if (cursor) {
      EXPECT_FALSE((*cursor)->All(base::Context(), docs));
    }
    return docs;
  }
  std::unique_ptr<fortest::Metadata> m_;
};

TEST_F(VerifierStateRecords, AFreshStartWritesExactlyOneRecord) {
  // The creation drops a leftover first.
  ASSERT_FALSE(client().InitializeAndPersistVerifierStateDoc(m_->ctx, {}));
  ASSERT_FALSE(
      client().InitializeAndPersistVerifierStateDoc(m_->ctx, quarrogo::option::Some(SomeFilter())));
  // The first call stored no filter and the second stored SomeFilter, so a single document equal
  // to the bytes below proves that the second start replaced the first.
  auto docs = All(client().VerifierStateCollection());
  ASSERT_EQ(docs.size(), 1u);
  // Comparing whole documents byte by byte also pins the key order, the int32 type of _id and the
  // explicit nulls, which a lookup by key would not notice.
  std::vector<uint8_t> want;
  const int32_t start = bc::AppendDocumentStart(want);
  bc::AppendInt32Element(want, "_id", 0);
  bc::AppendDocumentElement(want, "namespaceFilter", *SomeFilter().MarshalBSON());
  bc::AppendNullElement(want, "resumeToken");
  bc::AppendNullElement(want, "finishAtTs");
  ASSERT_FALSE(bc::AppendDocumentEnd(want, start));
  EXPECT_EQ(docs[0], want);
  // Two lines are expected although one record remains, because each of the two calls logs its own
  // write.
  EXPECT_EQ(m_->lines
                ->WithMessage("Persisted verifier state to "
                              "__qdb_internal_tandry_verifier_src.verifier_state")
                .size(),
            2u);

  auto back = client().VerifierStateDoc(m_->ctx);
  ASSERT_TRUE(back) << back.error().Message();
  ASSERT_TRUE(back->IsSome());
  const VerifierStateDoc& doc = back->MustGet();
  EXPECT_EQ(doc.Id, 0);
  ASSERT_TRUE(doc.NamespaceFilter.IsSome());
  // The filters are compared by their marshaled form, so the check covers what would be stored
  // again.
  EXPECT_EQ(*doc.NamespaceFilter.MustGet().MarshalBSON(), *SomeFilter().MarshalBSON());
  EXPECT_TRUE(doc.ResumeToken.IsNone());
  EXPECT_TRUE(doc.FinishAtTs.IsNone());
}

TEST_F(VerifierStateRecords, NoRecordIsAbsentAndNoError) {
  auto none = client().VerifierStateDoc(m_->ctx);  // no collection at all
  // The outer result holds success or failure and the inner option holds presence: a missing
  // record must be a success that carries None.
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->IsNone());
  ASSERT_FALSE(client().CreateVerifierStateCollection(m_->ctx));
  none = client().VerifierStateDoc(m_->ctx);  // an empty one
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->IsNone());
  auto tries = m_->lines->WithMessage("Trying operation.");
  ASSERT_FALSE(tries.empty());
  EXPECT_EQ(tries.back()["operation"],
            "retrieving stored state from __qdb_internal_tandry_verifier_src.verifier_state");
}

TEST_F(VerifierStateRecords, TokenAndFinishTimeUpdateOneFieldEach) {
  // Before the record exists an update stores nothing and succeeds.
  ASSERT_FALSE(client().UpdateResumeToken(m_->ctx, Token("8200000001000000012B")));
  ASSERT_FALSE(client().UpdateFinishAtTs(m_->ctx, quarro::bson::Timestamp{7, 8}));
  // Neither update may act as an upsert; otherwise a record with only a token or only a finish
  // time would appear here.
  EXPECT_TRUE(All(client().VerifierStateCollection()).empty());

  ASSERT_FALSE(client().InitializeAndPersistVerifierStateDoc(m_->ctx, {}));
  const std::vector<uint8_t> token = Token("8263F0A1B2000000012B");
  ASSERT_FALSE(client().UpdateResumeToken(m_->ctx, token));
  auto doc = client().VerifierStateDoc(m_->ctx);
  ASSERT_TRUE(doc && doc->IsSome());
  // One comparison covers presence and content, since an unset token could not equal these
  // non-empty bytes.
  EXPECT_EQ(doc->MustGet().ResumeToken.OrZero(), token);
  EXPECT_TRUE(doc->MustGet().FinishAtTs.IsNone());
  EXPECT_TRUE(doc->MustGet().NamespaceFilter.IsNone());
  // The stored token is binary subtype 0.
  auto stored = All(client().VerifierStateCollection());
  ASSERT_EQ(stored.size(), 1u);
  // The documents stay in a named vector so that their bytes outlive the lookup and the subtype
  // check after it.
  auto bin = bc::Document(stored[0]).Lookup("resumeToken").BinaryOK();
  ASSERT_TRUE(bin);
  EXPECT_EQ(bin->subtype, 0);

  ASSERT_FALSE(client().UpdateFinishAtTs(m_->ctx, quarro::bson::Timestamp{100, 3}));
  doc = client().VerifierStateDoc(m_->ctx);
  ASSERT_TRUE(doc && doc->IsSome());
  // The token must survive the finish-time update, which shows that the update sets its own field
  // and does not replace the record.
  EXPECT_EQ(doc->MustGet().ResumeToken.OrZero(), token);
  ASSERT_TRUE(doc->MustGet().FinishAtTs.IsSome());
  EXPECT_EQ(doc->MustGet().FinishAtTs.MustGet().T, 100u);
  EXPECT_EQ(doc->MustGet().FinishAtTs.MustGet().I, 3u);
  // The vector returned by All ends with this statement, so the check below uses only the type and
  // not the value's bytes.
  auto ts = bc::Document(All(client().VerifierStateCollection())[0]).Lookup("finishAtTs");
  EXPECT_EQ(ts.type, bc::TypeTimestamp);
}

TEST_F(VerifierStateRecords, AnEmptyTokenIsAProgrammingError) {
  std::vector<std::string> fatal;
  // The handler records the message instead of ending the process, which lets the test go on to
  // inspect the returned error. It captures a local by reference, so it is removed right after the
  // call, before any check can leave the test.
  tandry::invariant::SetFatalFuncForTest([&](std::string_view m) { fatal.emplace_back(m); });
  base::Error err = client().UpdateResumeToken(m_->ctx, {});
  tandry::invariant::SetFatalFuncForTest(nullptr);
  EXPECT_NE(err, nullptr);
  EXPECT_EQ(fatal, std::vector<std::string>{
                       "cannot update verifier state resume token with empty resume token"});
  // The empty token has to be refused before any update command is sent.
  EXPECT_EQ(m_->Started("update"), 0u);
}

TEST_F(VerifierStateRecords, ADamagedRecordIsAnError) {
  ASSERT_FALSE(client().CreateVerifierStateCollection(m_->ctx));
  // Inserting through the raw collection gets round MarshalVerifierStateDoc, which could not
  // produce a string under resumeToken.
  const D bad{{"_id", Value(int32_t{0})}, {"resumeToken", Value("not binary")}};
  ASSERT_FALSE(client()
                   .VerifierStateCollection()
                   .InsertOne(base::Context(), base::reflect::Value::OfConst(bad))
                   .err);
  auto doc = client().VerifierStateDoc(m_->ctx);
  // Damage must surface as a failed result, not as the None that stands for an absent record, or a
  // restart could not tell the two apart.
  ASSERT_FALSE(doc);
  EXPECT_NE(doc.error().Message().find("resumeToken"), std::string::npos) << doc.error().Message();
}

TEST_F(VerifierStateRecords, CollectionStateCalls) {
  ASSERT_FALSE(client().CreateCollStateCollections(m_->ctx));
  const auto a = quarrogo::uuid::UUID::New();
  const auto b = quarrogo::uuid::UUID::New();

  // The same insert twice leaves one record; a different record under that _id fails.
  ASSERT_FALSE(client().InsertCollectionStateItem(m_->ctx, Item(a, "not started")));
  ASSERT_FALSE(client().InsertCollectionStateItem(m_->ctx, Item(a, "not started")));
  EXPECT_EQ(All(client().CollStatesCollection()).size(), 1u);
  base::Error conflict = client().InsertCollectionStateItem(m_->ctx, Item(a, "dropped"));
  ASSERT_NE(conflict, nullptr);
  // Only the prefix is compared; the cause that follows the colon is left open.
  EXPECT_TRUE(conflict.Message().starts_with(
      "failed to insert one document with _id = " + a.String() +
      " in the __qdb_internal_tandry_verifier_src.collection_states namespace: "))
      << conflict.Message();
  auto tries = m_->lines->WithMessage("Trying operation.");
  ASSERT_FALSE(tries.empty());
  // The description names the UUID but not the phase, so the refused insert reads the same as the
  // two that succeeded.
  EXPECT_EQ(tries.back()["operation"],
            "inserting collection state for created collection " + a.String());

  // An update of an unknown UUID changes nothing; an upsert creates its record.
  ASSERT_FALSE(client().UpdateCollectionStateItem(m_->ctx, Item(b, "stream hashing")));
  // The count is still 1, so the update did not create a record for b; the upsert below is what
  // raises it to 2.
  EXPECT_EQ(All(client().CollStatesCollection()).size(), 1u);
  tries = m_->lines->WithMessage("Trying operation.");
  EXPECT_EQ(tries.back()["operation"],
            "updating collection state for " + b.String() + " to set phase to stream hashing");
  ASSERT_FALSE(client().UpsertCollectionStateItem(m_->ctx, Item(b, "stream hashing")));
  tries = m_->lines->WithMessage("Trying operation.");
  EXPECT_EQ(tries.back()["operation"], "inserting or updating collection state for " + b.String() +
                                           " to set phase to stream hashing");
  // The refused insert left the record of a at "not started"; this update moves it on, so the
  // listing must show "initial hashing" and not the old phase.
  ASSERT_FALSE(client().UpdateCollectionStateItem(m_->ctx, Item(a, "initial hashing")));

  auto raw = client().AllCollectionStateDocs(m_->ctx);
  ASSERT_TRUE(raw) << raw.error().Message();
  // The size is checked before the documents go into a set, because a set would hide duplicates.
  // The set itself makes the comparison independent of listing order.
  ASSERT_EQ(raw->size(), 2u);
  std::set<std::vector<uint8_t>> got(raw->begin(), raw->end());
  EXPECT_EQ(got, (std::set<std::vector<uint8_t>>{*Item(a, "initial hashing").MarshalBSON(),
                                                 *Item(b, "stream hashing").MarshalBSON()}));

  // A failed update names the namespace and the record.
  ASSERT_FALSE(
      fortest::FailNext(*m_, {"update"}, 1, fortest::tc::D({{"errorCode", fortest::tc::I(2)}})));
  // The failure armed above applies to one update command, and this call has to report it. The
  // expected prefix identifies the record by its UUID and leaves out the phase that was being set.
  base::Error failed = client().UpdateCollectionStateItem(m_->ctx, Item(a, "dropped"));
  ASSERT_NE(failed, nullptr);
  EXPECT_TRUE(failed.Message().starts_with(
      "error updating the __qdb_internal_tandry_verifier_src.collection_states collection with "
      "the new phase for _id = " +
      a.String() + ": "))
      << failed.Message();
}

}  // namespace verifier_state_test
}  // namespace verifier::persistence
