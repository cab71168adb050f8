// The find-and-modify calls and Drop against the test cluster: returned documents before and
// after the change, the option fields sent, what is refused before sending, unacknowledged
// writes, and the drops of missing and encrypted collections.

#include <gtest/gtest.h>

#include "base/reflect/value.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/internal/quarroutil/options_lister.h"
#include "quarro-driver/quarro/client_for_test.h"
#include "quarro-driver/quarro/collection.h"
#include "quarro-driver/quarro/errors.h"
#include "quarro-driver/quarro/marshal.h"

namespace quarro {
namespace collection_modify_test {

using Value = base::reflect::Value;
namespace bc = bsoncore;

// Puts a copy of the options in shared const storage and wraps it as one lister. Callers pass its
// address in a braced list, so the lister has to be a named local that is still alive when the
// call runs.
template <class T>
quarroutil::OptionsLister<T> Lister(T opts) {
  return quarroutil::OptionsLister<T>(std::make_shared<const T>(std::move(opts)));
}

// Keys come back in stored order, so comparing the list checks order as well as presence. Bytes
// that don't parse give an empty list, which then fails against the expected names.
std::vector<std::string> Keys(std::span<const uint8_t> doc) {
  std::vector<std::string> keys;
  auto elems = bc::Document(doc).Elements();
  if (elems) {
    for (const auto& e : *elems) keys.emplace_back(e.Key());
  }
  return keys;
}
std::vector<std::string> Keys(const bc::Document& doc) {
  return Keys(std::span<const uint8_t>(doc.data(), doc.size()));
}

// Fixture for the find-and-modify tests, and the base of the drop tests. The helpers share one
// namespace, collection "c" in "db", so what Seed writes is what Coll changes and Count counts.
class FindOneAndUpdate : public testing::ClientFixture {
 protected:
  // A new handle on every call, so one call can carry its own write concern while the next runs
  // with the defaults.
  quarro::Collection Coll(quarro::Collection::Builders opts = {}) const {
    return client_->Database("db").Collection("c", std::move(opts));
  }
  // Inserts {_id: i, x: i} for each i.
  void Seed(std::vector<int32_t> ids) {
    bson::A docs;
    for (int32_t id : ids) docs.push_back(bson::D{{"_id", id}, {"x", id}});
    const bson::D cmd{{"insert", std::string("c")}, {"documents", docs}};
    // A failed assertion here returns from Seed alone; the calling test carries on.
    ASSERT_FALSE(client_->Database("db").RunCommand(base::Context(), Value::OfConst(cmd)).Err());
    // Forgets the insert, and whatever was recorded before it, so that a test sees just the
    // commands it sends afterwards.
    recorder_.Clear();
  }
  // Asks the server with a plain count command, which makes the number independent of the
  // collection calls under test.
  int64_t Count() {
    const bson::D cmd{{"count", std::string("c")}};
    auto [reply, err] =
        client_->Database("db").RunCommand(base::Context(), Value::OfConst(cmd)).Raw();
    EXPECT_FALSE(err);
    return bc::Document(reply).Lookup("n").AsInt64();
  }
  // The one findAndModify recorded since the last Clear. A test that makes several calls has to
  // clear the recorder between them, or the size check fails. The bytes go to last_ so that they
  // outlive the local list; the next call overwrites them.
  bc::Document Sent() {
    auto sent = recorder_.Named("findAndModify");
    EXPECT_EQ(1u, sent.size());
    // Calling back() on an empty list is undefined, so an empty command takes its place once the
    // expectation above has failed.
    last_ = sent.empty() ? testing::Bytes{} : sent.back().command;
    return bc::Document(last_);
  }
  // Drops the error half of the pair, so callers assert on Err() first.
  static std::vector<uint8_t> Raw(SingleResult& r) { return r.Raw().first; }

  testing::Bytes last_;
};

// Upsert on no match: After returns the new document, Before returns none. ReturnDocument is
// sent as "new" either way, and not at all when unset.
TEST_F(FindOneAndUpdate, ReturnDocumentAndUpsert) {
  Start("");
  struct Case {
    const char* name;
    std::optional<options::ReturnDocument> rd;
    // Differs in each row and nothing is seeded, so no filter finds a match and each call inserts.
    int32_t id;
    bool want_doc;
  };
  const Case cases[] = {
      {"after", options::ReturnDocument::After, 1, true},
      {"before", options::ReturnDocument::Before, 2, false},
      {"unset", std::nullopt, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recorder_.Clear();
    options::FindOneAndUpdateOptions o;
    o.ReturnDocument = c.rd;
    o.Upsert = true;
    auto opts = Lister(o);
    const bson::D filter{{"_id", c.id}};
    const bson::D update{{"$set", bson::D{{"n", c.id}}}};
    SingleResult r = Coll().FindOneAndUpdate(base::Context(), Value::OfConst(filter),
                                             Value::OfConst(update), {&opts});
    EXPECT_TRUE(r.Acknowledged);
    const bc::Document cmd = Sent();
    // An explicit false is expected for Before; with the option unset the field must be missing
    // altogether.
    if (c.rd) {
      EXPECT_EQ(*c.rd == options::ReturnDocument::After, cmd.Lookup("new").Boolean());
    } else {
      EXPECT_FALSE(cmd.LookupErr("new"));
    }
    EXPECT_TRUE(cmd.Lookup("upsert").Boolean());
    if (c.want_doc) {
      ASSERT_FALSE(r.Err()) << r.Err().Message();
      // The inserted document gets _id from the equality in the filter and n from $set.
      EXPECT_EQ((std::vector<std::string>{"_id", "n"}), Keys(Raw(r)));
    } else {
      // Having no earlier document to return is reported as ErrNoDocuments, although the upsert
      // did write.
      EXPECT_TRUE(base::Is(r.Err(), ErrNoDocuments));
    }
  }
  // Three rows with three ids leave three documents, including the two whose calls returned none.
  EXPECT_EQ(3, Count());
  EXPECT_EQ(0, client_->NumberSessionsInProgress());
}

// The document chosen by the sort, shown through the projection; array filters and pipelines.
TEST_F(FindOneAndUpdate, SortProjectionAndForms) {
  Start("");
  Seed({1, 2, 3});
  options::FindOneAndUpdateOptions o;
  // Descending on x, so of the seeded 1, 2 and 3 the document with x 3 is picked. The increment of
  // 10 makes it 13, and After returns that value.
  o.Sort = bson::D{{"x", int32_t{-1}}};
  o.Projection = bson::D{{"x", int32_t{1}}};
  o.ReturnDocument = options::ReturnDocument::After;
  auto opts = Lister(o);
  // An empty filter matches every document, which leaves the choice to the sort.
  const bson::D all;
  const bson::D inc{{"$inc", bson::D{{"x", int32_t{10}}}}};
  SingleResult r =
      Coll().FindOneAndUpdate(base::Context(), Value::OfConst(all), Value::OfConst(inc), {&opts});
  ASSERT_FALSE(r.Err()) << r.Err().Message();
  bson::D got;
  ASSERT_FALSE(r.Decode(Value::Of(got)));
  EXPECT_EQ((bson::D{{"_id", int32_t{3}}, {"x", int32_t{13}}}), got);
  const bc::Document cmd = Sent();
  EXPECT_EQ((std::vector<std::string>{"x"}), Keys(cmd.Lookup("sort").Document()));
  // The projection travels under the command's own name for it, "fields".
  EXPECT_TRUE(cmd.LookupErr("fields"));

  // A pipeline update.
  recorder_.Clear();
  const bson::D one{{"_id", int32_t{1}}};
  const Pipeline set_y{bson::D{{"$set", bson::D{{"y", std::string("p")}}}}};
  SingleResult p =
      Coll().FindOneAndUpdate(base::Context(), Value::OfConst(one), Value::OfConst(set_y), {&opts});
  ASSERT_FALSE(p.Err()) << p.Err().Message();
  // An array instead of a document is how the server tells a pipeline from an operator update.
  EXPECT_EQ(bc::TypeArray, Sent().Lookup("update").type);

  // Array filters go out as one array of documents.
  recorder_.Clear();
  // The update never refers to the element name e, so the outcome of this call is dropped and the
  // sent command alone is checked.
  options::FindOneAndUpdateOptions af;
  af.ArrayFilters = std::make_shared<const options::ArrayFilters>(
      options::ArrayFilters{bson::D{{"e", bson::D{{"$gt", int32_t{1}}}}}});
  auto af_opts = Lister(af);
  (void)Coll()
      .FindOneAndUpdate(base::Context(), Value::OfConst(one), Value::OfConst(inc), {&af_opts})
      .Err();
  // The path steps into the array by its index key "0", then into the filter document.
  EXPECT_EQ(1, Sent().LookupErr("arrayFilters", "0", "e", "$gt")->Int32());
}

// Each is kept in the result and nothing is sent.
TEST_F(FindOneAndUpdate, RefusedBeforeSending) {
  Start("");
  const bson::D filter{{"_id", int32_t{1}}};
  const bson::D not_update{{"x", int32_t{1}}};
  const bson::D dollar_first{{"$set", bson::D{{"x", int32_t{1}}}}};
  options::FindOneAndDeleteOptions two_key_sort;
  // A bson::M has no key order of its own, so two keys leave the sort order undefined. The bson::D
  // used for sorts elsewhere keeps its order.
  two_key_sort.Sort = bson::M{{"a", int32_t{1}}, {"b", int32_t{1}}};
  auto sort_opts = Lister(two_key_sort);
  options::FindOneAndDeleteOptions two_key_hint;
  two_key_hint.Hint = bson::M{{"a", int32_t{1}}, {"b", int32_t{1}}};
  auto hint_opts = Lister(two_key_hint);

  struct Case {
    const char* name;
    SingleResult result;
    std::string want;
  };
  // The calls run while this table is built. By the time the loop starts they are all done, so one
  // look at the recorder after it covers every row.
  Case cases[] = {
      {"update without operators",
       Coll().FindOneAndUpdate(base::Context(), Value::OfConst(filter), Value::OfConst(not_update)),
       "update document must contain key beginning with '$'"},
      {"replacement with an operator first",
       Coll().FindOneAndReplace(base::Context(), Value::OfConst(filter),
                                Value::OfConst(dollar_first)),
       "replacement document cannot contain keys beginning with '$'"},
      {"delete with a two-key sort map",
       Coll().FindOneAndDelete(base::Context(), Value::OfConst(filter), {&sort_opts}),
       "multi-key map passed in for ordered parameter sort"},
      {"delete with a two-key hint map",
       Coll().FindOneAndDelete(base::Context(), Value::OfConst(filter), {&hint_opts}),
       "multi-key map passed in for ordered parameter hint"},
      {"absent filter", Coll().FindOneAndDelete(base::Context(), Value()), "document is nil"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = c.result.Err();
    ASSERT_TRUE(err);
    EXPECT_EQ(c.want, err.Message());
  }
  EXPECT_TRUE(recorder_.Named("findAndModify").empty());
  // A refused call must not leave an implicit session open either.
  EXPECT_EQ(0, client_->NumberSessionsInProgress());
}

// Only the first key of a replacement is looked at; the delete takes the first by sort.
TEST_F(FindOneAndUpdate, ReplaceAndDelete) {
  Start("");
  Seed({1, 2});
  const bson::D one{{"_id", int32_t{1}}};
  // The plain first key gets this past the client, so it is sent with both keys in order. What the
  // server makes of "$b" is ignored here.
  const bson::D second_dollar{{"a", int32_t{1}}, {"$b", int32_t{2}}};
  (void)Coll()
      .FindOneAndReplace(base::Context(), Value::OfConst(one), Value::OfConst(second_dollar))
      .Err();
  EXPECT_EQ((std::vector<std::string>{"a", "$b"}), Keys(Sent().Lookup("update").Document()));

  // Sent() expects a single command, so the previous replacement is forgotten first.
  recorder_.Clear();
  const bson::D replacement{{"x", int32_t{100}}};
  options::FindOneAndReplaceOptions after;
  after.ReturnDocument = options::ReturnDocument::After;
  auto after_opts = Lister(after);
  SingleResult replaced = Coll().FindOneAndReplace(base::Context(), Value::OfConst(one),
                                                   Value::OfConst(replacement), {&after_opts});
  ASSERT_FALSE(replaced.Err()) << replaced.Err().Message();
  EXPECT_EQ(100, bc::Document(Raw(replaced)).Lookup("x").Int32());

  recorder_.Clear();
  options::FindOneAndDeleteOptions by_x;
  // By now _id 1 has x 100 and _id 2 still has x 2, so the ascending sort makes the delete take
  // _id 2.
  by_x.Sort = bson::D{{"x", int32_t{1}}};
  auto del_opts = Lister(by_x);
  const bson::D all;
  SingleResult deleted = Coll().FindOneAndDelete(base::Context(), Value::OfConst(all), {&del_opts});
  ASSERT_FALSE(deleted.Err()) << deleted.Err().Message();
  EXPECT_EQ(2, bc::Document(Raw(deleted)).Lookup("_id").Int32());
  EXPECT_TRUE(Sent().Lookup("remove").Boolean());
  // Two documents were seeded and one was removed.
  EXPECT_EQ(1, Count());
}

// w 0: no session, Acknowledged false, no document. With retryable writes (a replica set) the
// command carries a transaction number.
TEST_F(FindOneAndUpdate, UnacknowledgedAndRetryable) {
  Start("rs");
  Seed({1});
  const bson::D one{{"_id", int32_t{1}}};
  const bson::D inc{{"$inc", bson::D{{"x", int32_t{1}}}}};
  auto w0 =
      options::Collection().SetWriteConcern(std::make_shared<const writeconcern::WriteConcern>(
          writeconcern::WriteConcern{.W = int64_t{0}, .Journal = std::nullopt}));
  SingleResult unacked =
      Coll({&w0}).FindOneAndUpdate(base::Context(), Value::OfConst(one), Value::OfConst(inc));
  EXPECT_FALSE(unacked.Acknowledged);
  // The same error as for no match; Acknowledged is what tells the two apart.
  EXPECT_TRUE(base::Is(unacked.Err(), ErrNoDocuments));
  const bc::Document cmd = Sent();
  // Without a session there is no id to send, and a transaction number has no meaning without one.
  EXPECT_FALSE(cmd.LookupErr("lsid"));
  EXPECT_FALSE(cmd.LookupErr("txnNumber"));

  recorder_.Clear();
  // This handle has the default write concern, so the write is acknowledged and can be retried.
  SingleResult acked =
      Coll().FindOneAndUpdate(base::Context(), Value::OfConst(one), Value::OfConst(inc));
  ASSERT_FALSE(acked.Err()) << acked.Err().Message();
  EXPECT_TRUE(acked.Acknowledged);
  EXPECT_TRUE(Sent().LookupErr("txnNumber"));
}

class CollectionDrop : public FindOneAndUpdate {
 protected:
  // Collection names in the order their drops were sent, so a test can check the sequence and not
  // just the set.
  std::vector<std::string> Dropped() {
    std::vector<std::string> out;
    for (const auto& s : recorder_.Named("drop")) {
      out.push_back(bc::Document(s.command).Lookup("drop").StringValue());
    }
    return out;
  }
};

TEST_F(CollectionDrop, MissingIsSuccessAndExistingIsGone) {
  Start("");
  EXPECT_FALSE(client_->Database("db").Collection("never_made").Drop(base::Context()));
  Seed({1});
  EXPECT_FALSE(Coll().Drop(base::Context()));
  EXPECT_EQ(0, Count());
  // The drop of "never_made" is not in the list, because Seed cleared the recorder after it.
  EXPECT_EQ((std::vector<std::string>{"c"}), Dropped());
  EXPECT_EQ(0, client_->NumberSessionsInProgress());
}

// The state collections first, each named just before its drop: a bad ecoc name is found after
// the esc collection is gone, and the collection itself stays.
TEST_F(CollectionDrop, EncryptedCollectionDropsItsStateCollections) {
  Start("");
  struct Case {
    const char* name;
    bson::D fields;
    std::vector<std::string> dropped;
    std::string err;
  };
  // An unnamed state collection gets a name built from the collection's own: for "c" that is
  // enxcol_.c.esc or enxcol_.c.ecoc. In the second row the first default is dropped, then the
  // number 7 is refused as a name and "c" is never reached.
  const Case cases[] = {
      {"esc named, ecoc default",
       {{"escCollection", std::string("my_esc")}},
       {"my_esc", "enxcol_.c.ecoc", "c"},
       ""},
      {"ecoc name not a string",
       {{"ecocCollection", int32_t{7}}},
       {"enxcol_.c.esc"},
       "expected string for 'ecocCollection', got: 32-bit integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recorder_.Clear();
    options::DropCollectionOptions o;
    o.EncryptedFields = c.fields;
    auto opts = Lister(o);
    base::Error err = Coll().Drop(base::Context(), {&opts});
    // A null error is compared as the empty string, so one column serves both success and failure.
    EXPECT_EQ(c.err, err ? err.Message() : "");
    EXPECT_EQ(c.dropped, Dropped());
  }
}

}  // namespace collection_modify_test
}  // namespace quarro
