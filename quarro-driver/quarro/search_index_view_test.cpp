// The search-index view against the test cluster: the listing's stage and options, the "indexes"
// entries and the names returned, the refusals made before anything is sent, the drop of a missing
// collection, and the errors each call returns.

#include "quarro-driver/quarro/search_index_view.h"

#include <gtest/gtest.h>

#include "base/reflect/value.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bsoncore/array.h"
#include "quarro-driver/internal/quarroutil/options_lister.h"
#include "quarro-driver/quarro/client_for_test.h"
#include "quarro-driver/quarro/errors.h"

namespace quarro {
namespace search_index_view_test {

namespace bc = bsoncore;
using testing::Bytes;
namespace tc = testing::tc;

// The flag is the one thing that differs between definitions, so reading it back tells which
// definition is stored.
bson::D Dynamic(bool on) { return bson::D{{"mappings", bson::D{{"dynamic", on}}}}; }

// The fixture has the same name as the class under test and hides it in this namespace, which is
// why the view is written quarro::SearchIndexView throughout.
class SearchIndexView : public testing::ClientFixture {
 protected:
  void SetUp() override {
    Start("rs");
    // A base::Error is true when it holds a failure, so ASSERT_FALSE on a call here and below
    // means that the call succeeded.
    ASSERT_FALSE(Insert(base::Context(), nullptr, 1));  // db.c exists
  }
  // Each call makes a new view, so nothing can carry over from one step to the next; another name
  // reaches a collection that SetUp did not create.
  quarro::SearchIndexView View(const std::string& coll = "c") {
    return client_->Database("db").Collection(coll).SearchIndexes();
  }
  // The stored indexes of db.c as {name: definition.mappings.dynamic}, through the raw client.
  std::map<std::string, bool> Listed() {
    // Sends its own aggregate instead of using the view's List, so the create, update and drop
    // tests do not depend on the listing code.
    std::map<std::string, bool> out;
    auto raw = Raw();
    if (!raw) return out;
    auto r = raw->Command(
        "db", tc::D({{"aggregate", tc::S("c")},
                     {"pipeline", tc::Arr({tc::Obj({{"$listSearchIndexes", tc::Obj({})}})})},
                     {"cursor", tc::Obj({})}}));
    EXPECT_TRUE(r) << r.error().Message();
    // The function returns a value, so a fatal ASSERT cannot be used; the failure is recorded
    // above and the empty map returned.
    if (!r) return out;
    // Only the first batch is read, which is enough for the one or two indexes these tests keep in
    // db.c.
    for (const tc::Value* d : r->Get("cursor")->doc.Get("firstBatch")->Items()) {
      const tc::Value* dyn =
          d->doc.Get("latestDefinition")->doc.Get("mappings")->doc.Get("dynamic");
      // The boolean is read through the parsed value's numeric field, where nonzero means true.
      out[d->doc.Get("name")->str] = dyn->num != 0;
    }
    return out;
  }
  std::vector<testing::Sent> Sent(const std::string& name) { return recorder_.Named(name); }
};

// A model with name and type gives {name, type, definition}; one without options
// {definition}. The names come from the reply; the command carries no concerns.
TEST_F(SearchIndexView, CreateManyEntriesAndNames) {
  // One model with both options and one with none cover both shapes of an entry, and their
  // opposite flags show whether a definition ended up under the wrong name.
  SearchIndexModel named{Dynamic(true), options::SearchIndexes().SetName("a").SetType("search")};
  SearchIndexModel plain{Dynamic(false), std::nullopt};
  auto names = View().CreateMany(base::Context(), {named, plain});
  ASSERT_TRUE(names) << names.error().Message();
  // "default" is the name the server gives to the index that was sent without one.
  EXPECT_EQ((std::vector<std::string>{"a", "default"}), *names);
  auto sent = Sent("createSearchIndexes");
  // Both models must travel in a single command.
  ASSERT_EQ(1u, sent.size());
  bc::Document cmd(sent[0].command);
  EXPECT_FALSE(cmd.LookupErr("writeConcern"));
  EXPECT_FALSE(cmd.LookupErr("readConcern"));
  auto entries = cmd.Lookup("indexes").Array().Values();
  ASSERT_TRUE(entries);
  ASSERT_EQ(2u, entries->size());
  // Collects the keys in document order, so the comparisons below check the order of the fields as
  // well as their presence. A document that cannot be read gives an empty list and fails them.
  const auto keys = [](const bc::Value& v) {
    std::vector<std::string> out;
    auto elements = v.Document().Elements();
    if (elements) {
      for (const auto& e : *elements) out.push_back(e.Key());
    }
    return out;
  };
  EXPECT_EQ((std::vector<std::string>{"name", "type", "definition"}), keys((*entries)[0]));
  EXPECT_EQ((std::vector<std::string>{"definition"}), keys((*entries)[1]));
  EXPECT_EQ((std::map<std::string, bool>{{"a", true}, {"default", false}}), Listed());

  // A second index of the same name fails on the server: processWriteError's CommandError.
  auto again = View().CreateOne(base::Context(), named);
  ASSERT_FALSE(again);
  // CreateMany maps its errors, so the public type is expected here, in contrast to the drop in
  // the next test.
  const auto* ce = base::As<CommandError>(again.error());
  ASSERT_NE(nullptr, ce) << again.error().Message();
  EXPECT_EQ(68, ce->code);
}

// CreateOne returns the name; UpdateOne replaces the definition; DropOne removes the index, and a
// drop on a missing collection succeeds while an unknown index on an existing one fails with the
// engine's error, unmapped.
TEST_F(SearchIndexView, CreateUpdateDrop) {
  // Without options the server picks the name, and the returned string is what the update and the
  // drop then use.
  auto name = View().CreateOne(base::Context(), {Dynamic(true), std::nullopt});
  ASSERT_TRUE(name) << name.error().Message();
  EXPECT_EQ("default", *name);
  const bson::D def = Dynamic(false);
  ASSERT_FALSE(View().UpdateOne(base::Context(), *name, base::reflect::Value::OfConst(def)));
  // The flag went from true to false under the same single name: the definition was replaced and
  // no second index was added.
  EXPECT_EQ((std::map<std::string, bool>{{"default", false}}), Listed());
  ASSERT_FALSE(View().DropOne(base::Context(), *name));
  EXPECT_TRUE(Listed().empty());

  // The server's complaint about the missing collection is turned into success by DropOne; the
  // next call, on the existing db.c, must not be.
  EXPECT_FALSE(View("missing").DropOne(base::Context(), "x"));
  base::Error err = View().DropOne(base::Context(), "nope");
  ASSERT_TRUE(err);
  EXPECT_EQ(nullptr, base::As<CommandError>(err)) << "no public mapping";
  const auto* de = base::As<driver::Error>(err);
  ASSERT_NE(nullptr, de) << err.Message();
  EXPECT_EQ(27, de->code);
  // The failed drop counts too: implicit sessions have to end on error paths as well.
  EXPECT_EQ(0, client_->NumberSessionsInProgress());
}

// A lister whose one setter fails.
template <class T>
class FailingLister final : public options::Lister<T> {
 public:
  // The setter ignores the record and returns a copy of err, so the failure appears only when the
  // options are folded, not when the lister is made.
  explicit FailingLister(base::Error err) : setters_{[err](T&) -> base::Error { return err; }} {}
  const std::vector<options::Setter<T>>& List() const override { return setters_; }

 private:
  std::vector<options::Setter<T>> setters_;
};

// List runs [{$listSearchIndexes: {}}], or with the name only (the type is not sent), through a
// collection whose read and write concerns the view does not carry; the aggregate options of the
// listing options reach the command. Failing setters: the index options' wrapped, the listing
// options' unchanged.
TEST_F(SearchIndexView, List) {
  // Two indexes are needed to show that the name filters: the listing without a name must give
  // both, the one for "b" only the second.
  ASSERT_TRUE(
      View().CreateOne(base::Context(), {Dynamic(true), options::SearchIndexes().SetName("a")}));
  ASSERT_TRUE(
      View().CreateOne(base::Context(), {Dynamic(false), options::SearchIndexes().SetName("b")}));
  // Both concerns are set on the collection on purpose; otherwise their absence from the command
  // would prove nothing about SearchIndexes clearing them.
  auto majority = options::Collection()
                      .SetReadConcern(std::make_shared<const readconcern::ReadConcern>(
                          readconcern::ReadConcern{.Level = "majority"}))
                      .SetWriteConcern(std::make_shared<const writeconcern::WriteConcern>(
                          writeconcern::WriteConcern{.W = int64_t{1}, .Journal = std::nullopt}));
  const quarro::SearchIndexView view =
      client_->Database("db").Collection("c", {&majority}).SearchIndexes();
  // Drains the cursor and checks its error afterwards, since Next also returns false when
  // iteration fails.
  const auto names = [&](const options::Lister<options::SearchIndexesOptions>* io,
                         quarro::SearchIndexView::ListBuilders lo) {
    std::vector<std::string> out;
    auto cur = view.List(base::Context(), io, std::move(lo));
    EXPECT_TRUE(cur) << cur.error().Message();
    if (!cur) return out;
    while ((*cur)->Next(base::Context())) {
      out.emplace_back(bc::Document((*cur)->Current).Lookup("name").StringValue());
    }
    EXPECT_FALSE((*cur)->Err());
    return out;
  };
  // Gives the bytes of the latest aggregate, so it has to be called right after the listing it is
  // meant to inspect.
  const auto last = [&] {
    auto sent = Sent("aggregate");
    EXPECT_FALSE(sent.empty());
    return sent.empty() ? Bytes{} : sent.back().command;
  };

  EXPECT_EQ((std::vector<std::string>{"a", "b"}), names(nullptr, {}));
  Bytes sent = last();
  bc::Document cmd(sent);
  const auto empty = cmd.Lookup("pipeline", "0", "$listSearchIndexes").Document().bytes();
  // An empty BSON document takes five bytes: a four-byte little-endian length of 5 and the closing
  // zero. The stage argument is therefore present but empty.
  EXPECT_EQ(Bytes({5, 0, 0, 0, 0}), Bytes(empty.begin(), empty.end()));
  EXPECT_FALSE(cmd.LookupErr("readConcern"));
  EXPECT_FALSE(cmd.LookupErr("writeConcern"));

  // The type is set only to show that List leaves it out; the single element expected below is the
  // name.
  auto by_name = options::SearchIndexes().SetName("b").SetType("vectorSearch");
  auto agg = std::make_shared<options::AggregateOptions>();
  agg->BatchSize = 1;
  agg->Comment = options::AnyValue(std::string("listing"));
  // The aggregate options sit inside the listing record, and the lister wraps that record so it
  // can be passed like a builder.
  const quarroutil::OptionsLister<options::ListSearchIndexesOptions> list_opts(
      std::make_shared<const options::ListSearchIndexesOptions>(
          options::ListSearchIndexesOptions{.AggregateOptions = agg}));
  EXPECT_EQ((std::vector<std::string>{"b"}), names(&by_name, {&list_opts}));
  sent = last();
  cmd = bc::Document(sent);
  auto listed = cmd.Lookup("pipeline", "0", "$listSearchIndexes").Document().Elements();
  ASSERT_TRUE(listed);
  ASSERT_EQ(1u, listed->size()) << "the type is not sent";
  EXPECT_EQ("b", cmd.Lookup("pipeline", "0", "$listSearchIndexes", "name").StringValue());
  // The batch size travels inside the cursor document, while the comment is a top-level field of
  // the command.
  EXPECT_EQ(1, cmd.Lookup("cursor", "batchSize").Int32());
  EXPECT_EQ("listing", cmd.Lookup("comment").StringValue());
  EXPECT_FALSE(cmd.LookupErr("readConcern"));

  // Taken before the failing calls and compared at the end, so it shows that neither of them sent
  // an aggregate.
  const size_t before = Sent("aggregate").size();
  const base::Error cause = base::New("bad setter");
  const FailingLister<options::SearchIndexesOptions> bad_index(cause);
  auto wrapped = view.List(base::Context(), &bad_index);
  ASSERT_FALSE(wrapped);
  EXPECT_EQ("failed to construct options from builder: bad setter", wrapped.error().Message());
  // Wrapping with %w changes the message but keeps the cause reachable through base::Is.
  EXPECT_TRUE(base::Is(wrapped.error(), cause));
  const FailingLister<options::ListSearchIndexesOptions> bad_list(cause);
  // The index options are null here, so their fold succeeds and the call gets as far as the
  // listing options.
  auto plain = view.List(base::Context(), nullptr, {&bad_list});
  ASSERT_FALSE(plain);
  EXPECT_EQ("bad setter", plain.error().Message());
  EXPECT_EQ(before, Sent("aggregate").size());
  EXPECT_EQ(0, client_->NumberSessionsInProgress());
}

// The refusals made before anything is sent.
TEST_F(SearchIndexView, RefusedBeforeSending) {
  // A second client on the same cluster supplies a session that is real but belongs to someone
  // else, which is what chooseSession must refuse.
  auto other_opts = options::Client();
  other_opts->ApplyURI("quarrodb://" + cluster_->MemberAddresses()[0] + "/");
  auto other = Client::Connect({other_opts});
  ASSERT_TRUE(other) << other.error().Message();
  auto foreign = (*other)->StartSession();
  ASSERT_TRUE(foreign);
  const base::Context foreign_ctx = NewSessionContext(base::Context(), *foreign);
  const bson::D def = Dynamic(true);
  // An empty bson::Value still makes a valid reflect value; the default-constructed reflect value
  // in the cases below is the other form of absence.
  const bson::Value absent;
  struct Case {
    const char* name;
    base::Error err;
    std::string want;
  };
  // The calls run while this array is built, before the loop checks them. In the first case the
  // bad model is second, so one entry was already encoded. The update without a definition uses
  // the foreign context on purpose: getting the definition error rather than the session error
  // proves which check comes first.
  const Case cases[] = {
      {"model without definition",
       View()
           .CreateMany(base::Context(),
                       {{Dynamic(true), std::nullopt}, {bson::Value(), std::nullopt}})
           .error(),
       "search index model definition cannot be nil"},
      {"update without definition",
       View().UpdateOne(foreign_ctx, "x", base::reflect::Value::OfConst(absent)),
       "search index definition cannot be nil"},
      {"update without any value", View().UpdateOne(base::Context(), "x", base::reflect::Value()),
       "search index definition cannot be nil"},
      {"drop of every index", View().DropOne(base::Context(), "*"),
       "multiple indexes would be dropped"},
      {"session of another client",
       View().UpdateOne(foreign_ctx, "x", base::reflect::Value::OfConst(def)),
       "session was not created by this client"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.err);
    EXPECT_EQ(c.want, c.err.Message());
  }
  EXPECT_TRUE(base::Is(View().DropOne(base::Context(), "*"), ErrMultipleIndexDrop));
  // The definition is valid here, so encoding succeeds and the refusal comes from setUp, passed
  // through CreateMany and CreateOne with its identity intact.
  EXPECT_TRUE(base::Is(View().CreateOne(foreign_ctx, {def, std::nullopt}).error(), ErrWrongClient));
  // Checked after all the calls, so these three cover the whole table and the two calls above.
  EXPECT_TRUE(Sent("createSearchIndexes").empty());
  EXPECT_TRUE(Sent("updateSearchIndex").empty());
  EXPECT_TRUE(Sent("dropSearchIndex").empty());
  (*foreign)->EndSession(base::Context());
  (void)(*other)->Disconnect(base::Context());
}

}  // namespace search_index_view_test
}  // namespace quarro
