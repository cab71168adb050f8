// The index view against the test cluster: default names, the index documents sent, what is
// refused before anything is sent, listing (missing collections, the primary, batch sizes) and a
// create, list and drop round trip.

#include "quarro-driver/quarro/index_view.h"

#include <gtest/gtest.h>

#include "base/reflect/value.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bsoncore/array.h"
#include "quarro-driver/internal/quarroutil/options_lister.h"
#include "quarro-driver/quarro/client_for_test.h"
#include "quarro-driver/quarro/errors.h"

namespace quarro {
namespace index_view_test {

using testing::Bytes;
using testing::Doc;
namespace bc = bsoncore;

// Keys come back in document order, so a comparison with a literal list checks the order of the
// fields as well as their presence. A document whose elements do not read back gives an empty
// list, which fails the caller's comparison.
std::vector<std::string> Keys(std::span<const uint8_t> doc) {
  std::vector<std::string> keys;
  auto elems = bc::Document(doc).Elements();
  if (elems) {
    for (const auto& e : *elems) keys.emplace_back(e.Key());
  }
  return keys;
}

// The index documents of a createIndexes command.
std::vector<Bytes> SentIndexes(const testing::Sent& s) {
  // Each document is copied out of the command, so the result does not depend on the recorded
  // bytes. A missing or unreadable "indexes" array gives an empty list, so the caller asserts the
  // count before it indexes into the result.
  std::vector<Bytes> out;
  auto arr = bc::Document(s.command).Lookup("indexes").ArrayOK();
  if (!arr) return out;
  auto values = arr->Values();
  if (!values) return out;
  for (const auto& v : *values) {
    const auto d = v.Document();
    out.emplace_back(d.data(), d.data() + d.size());
  }
  return out;
}

// A missing or non-string name reads as "?", which matches none of the names expected here and
// shows up plainly in the failure message.
std::string Name(std::span<const uint8_t> index_doc) {
  return bc::Document(index_doc).Lookup("name").StringValueOK().value_or("?");
}

// Inside this namespace the fixture's name hides the driver's class, so the tests have to write
// quarro::IndexView for the real one.
class IndexView : public testing::ClientFixture {
 protected:
  // Goes through client_, so the tests call Start before they ask for a view.
  quarro::IndexView View(const std::string& coll = "c") const {
    return client_->Database("db").Collection(coll).Indexes();
  }
  // Makes db.c with one document.
  void MakeCollection() { ASSERT_FALSE(Insert(base::Context(), nullptr, 1)); }
};

// Calls generateIndexName directly on raw key documents, so this test needs no Start and no
// cluster.
TEST_F(IndexView, GeneratedNames) {
  struct Case {
    const char* name;
    Bytes keys;
    const char* want;  // null: ErrInvalidIndexValue
  };
  const Case cases[] = {
      {"ascending and descending", Doc([](Bytes& b) {
         // Key and value are joined by underscores, and so are the pairs: a with 1 and b with -1
         // give a_1_b_-1. The minus sign is kept.
         bc::AppendInt32Element(b, "a", 1);
         bc::AppendInt32Element(b, "b", -1);
       }),
       "a_1_b_-1"},
      {"text", Doc([](Bytes& b) { bc::AppendStringElement(b, "title", "text"); }), "title_text"},
      {"wildcard", Doc([](Bytes& b) { bc::AppendInt32Element(b, "$**", 1); }), "$**_1"},
      {"2dsphere", Doc([](Bytes& b) { bc::AppendStringElement(b, "loc", "2dsphere"); }),
       "loc_2dsphere"},
      {"int64", Doc([](Bytes& b) { bc::AppendInt64Element(b, "t", -7); }), "t_-7"},
      {"double", Doc([](Bytes& b) { bc::AppendDoubleElement(b, "a", 1.0); }), nullptr},
      {"boolean after a good key", Doc([](Bytes& b) {
         // The first key alone would give a_1. The bad second key must turn the whole result into
         // an error, not leave that partial name.
         bc::AppendInt32Element(b, "a", 1);
         bc::AppendBooleanElement(b, "b", true);
       }),
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto name = generateIndexName(c.keys);
    if (c.want == nullptr) {
      ASSERT_FALSE(name);
      EXPECT_TRUE(base::Is(name.error(), ErrInvalidIndexValue));
    } else {
      ASSERT_TRUE(name) << name.error().Message();
      EXPECT_EQ(c.want, *name);
    }
  }
  // A string of declared length 0 (an int32 0 retyped) fits the keys' extent but does not read
  // back: an error, not an abort.
  Bytes zero = Doc([](Bytes& b) { bc::AppendInt32Element(b, "a", 0); });
  // Bytes 0 to 3 are the document's length, so byte 4 is the type of the first element. After the
  // change the four zero bytes of the value are read as a string length of 0, while a BSON string
  // counts its terminator and so needs at least 1.
  zero[4] = static_cast<uint8_t>(bc::TypeString);
  auto name = generateIndexName(zero);
  ASSERT_FALSE(name);
  // The type itself is acceptable here, as the "text" case shows, so the failure must be told
  // apart from that of a value of the wrong type.
  EXPECT_FALSE(base::Is(name.error(), ErrInvalidIndexValue)) << name.error().Message();
}

// Options after "key" in the table's order (expireAfterSeconds before name), names in model
// order, and one builder shared by two models: each gets its own name and the builder is left
// as it was.
TEST_F(IndexView, IndexDocumentsAndNames) {
  Start("");
  MakeCollection();
  // The models below hold pointers to these builders, so the builders are named locals that
  // outlive the CreateMany call.
  auto ttl = options::Index().SetUnique(true).SetExpireAfterSeconds(60);
  auto shared = options::Index().SetSparse(true);
  // The key of this model is the double 1.5, for which no name can be generated. The explicit name
  // is what lets the model through.
  auto by_score = options::Index().SetName("by_score");
  // The map form is accepted here because a single key leaves no order in doubt; RefusedModels has
  // the two-key map that is turned away.
  const std::vector<IndexModel> models{
      {.Keys = bson::D{{"a", int32_t{1}}}},
      {.Keys = bson::D{{"t", int32_t{1}}}, .Options = &ttl},
      {.Keys = bson::M{{"x", int32_t{-1}}}, .Options = &shared},
      {.Keys = bson::D{{"y", int32_t{1}}}, .Options = &shared},
      {.Keys = bson::D{{"score", 1.5}}, .Options = &by_score},
  };
  auto names = View().CreateMany(base::Context(), models);
  ASSERT_TRUE(names) << names.error().Message();
  EXPECT_EQ((std::vector<std::string>{"a_1", "t_1", "x_-1", "y_1", "by_score"}), *names);
  // Only the SetSparse entry may be there. A generated name stored in the shared builder would
  // make this 2 and could carry x_-1 over to the y model.
  EXPECT_EQ(1u, shared.Opts.size());

  auto sent = recorder_.Named("createIndexes");
  // All five models travel in one command, not one command each.
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ("c", bc::Document(sent[0].command).Lookup("createIndexes").StringValueOK());
  const std::vector<Bytes> docs = SentIndexes(sent[0]);
  ASSERT_EQ(5u, docs.size());
  EXPECT_EQ((std::vector<std::string>{"key", "name"}), Keys(docs[0]));
  EXPECT_EQ((std::vector<std::string>{"key", "expireAfterSeconds", "name", "unique"}),
            Keys(docs[1]));
  // The lookup checks the BSON type too, since a comparison of the value alone would not show
  // which integer width was sent.
  EXPECT_EQ(bc::TypeInt32, bc::Document(docs[1]).Lookup("expireAfterSeconds").type);
  EXPECT_EQ((std::vector<std::string>{"key", "name", "sparse"}), Keys(docs[2]));
  // Ties each returned name to the document sent at the same position, so a name that is right but
  // out of order fails.
  for (size_t i = 0; i < docs.size(); ++i) EXPECT_EQ((*names)[i], Name(docs[i]));

  auto specs = View().ListSpecifications(base::Context());
  ASSERT_TRUE(specs) << specs.error().Message();
  // The five created indexes and the _id_ index. The listing keeps creation order after _id_,
  // which puts t_1 at position 2.
  ASSERT_EQ(6u, specs->size());
  EXPECT_EQ("_id_", (*specs)[0].Name);
  const IndexSpecification& t = (*specs)[2];
  EXPECT_EQ("t_1", t.Name);
  EXPECT_EQ("db.c", t.Namespace);
  EXPECT_EQ(60, t.ExpireAfterSeconds);
  EXPECT_EQ(true, t.Unique);
  // The ttl builder never sets sparse, and an option the server does not report stays unset
  // instead of reading as false.
  EXPECT_EQ(std::nullopt, t.Sparse);
  EXPECT_EQ(Keys(t.KeysDocument), (std::vector<std::string>{"t"}));
  EXPECT_EQ(0, client_->NumberSessionsInProgress());
}

// Each of these fails the whole call before anything is sent.
TEST_F(IndexView, RefusedModelsSendNothing) {
  Start("");
  const IndexModel good{.Keys = bson::D{{"a", int32_t{1}}}};
  struct Case {
    const char* name;
    std::vector<IndexModel> models;
    std::string want;
  };
  // In the first case valid models stand on both sides of the bad one, so a call that sent the
  // models before it would be caught by the check after the loop.
  const Case cases[] = {
      {"keys absent in the second of three",
       {good, IndexModel{}, good},
       "index model keys cannot be nil"},
      {"a map of two keys",
       {IndexModel{.Keys = bson::M{{"a", int32_t{1}}, {"b", int32_t{1}}}}},
       "multi-key map passed in for ordered parameter keys"},
      {"a double without a name", {IndexModel{.Keys = bson::D{{"a", 1.0}}}}, "invalid index value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto names = View().CreateMany(base::Context(), c.models);
    ASSERT_FALSE(names);
    EXPECT_EQ(c.want, names.error().Message());
  }
  // The recorder is read once after the loop, so this covers all three cases together.
  EXPECT_TRUE(recorder_.Named("createIndexes").empty());

  // "*" stands for every index in dropIndexes, so DropOne refuses it on the client. DropAll is the
  // call that sends it, as the round trip below shows.
  EXPECT_TRUE(base::Is(View().DropOne(base::Context(), "*"), ErrMultipleIndexDrop));
  EXPECT_TRUE(recorder_.Named("dropIndexes").empty());
  EXPECT_EQ(0, client_->NumberSessionsInProgress());
}

TEST_F(IndexView, ListingAMissingCollectionIsEmpty) {
  Start("");
  auto cur = View("never_made").List(base::Context());
  ASSERT_TRUE(cur) << cur.error().Message();
  // Next returning false can mean the end or a failure; the Err check that follows tells the two
  // apart.
  EXPECT_FALSE((*cur)->Next(base::Context()));
  EXPECT_FALSE((*cur)->Err());
  EXPECT_FALSE((*cur)->Close(base::Context()));
  auto specs = View("never_made").ListSpecifications(base::Context());
  ASSERT_TRUE(specs) << specs.error().Message();
  EXPECT_TRUE(specs->empty());
  // Both listings did reach the server, so the empty results come from handling its answer and not
  // from a shortcut in the client.
  EXPECT_EQ(2u, recorder_.Named("listIndexes").size());
  EXPECT_EQ(0, client_->NumberSessionsInProgress());
}

// The listing goes to the primary whatever the collection prefers; a batch size goes into the
// command's cursor document and into each getMore.
TEST_F(IndexView, ListReadsThePrimaryWithTheBatchSize) {
  Start("rs", 2);
  MakeCollection();
  const quarro::IndexView primary_view = View();
  const std::vector<IndexModel> models{{.Keys = bson::D{{"a", int32_t{1}}}},
                                       {.Keys = bson::D{{"b", int32_t{1}}}}};
  ASSERT_TRUE(primary_view.CreateMany(base::Context(), models));

  // The view that lists prefers a secondary, while the indexes were made through the plain view
  // above. Without this preference the address check below would prove nothing.
  auto secondary = options::Collection().SetReadPreference(*readpref::New(readpref::SecondaryMode));
  const quarro::IndexView view = client_->Database("db").Collection("c", {&secondary}).Indexes();
  options::ListIndexesOptions two;
  two.BatchSize = 2;
  quarroutil::OptionsLister<options::ListIndexesOptions> batch(
      std::make_shared<const options::ListIndexesOptions>(two));
  auto specs = view.ListSpecifications(base::Context(), {&batch});
  ASSERT_TRUE(specs) << specs.error().Message();
  // Three indexes (_id_, a_1 and b_1) with a batch size of 2: the first reply holds two and a
  // single getMore fetches the third, hence the count of one getMore below.
  EXPECT_EQ(3u, specs->size());

  auto list = recorder_.Named("listIndexes");
  ASSERT_EQ(1u, list.size());
  // rfind with position 0 looks only at the start of the string, so a result of 0 means that the
  // connection begins with the first member's address.
  EXPECT_EQ(0u, list[0].connection.rfind(cluster_->MemberAddresses()[0], 0)) << list[0].connection;
  // listIndexes nests the size under "cursor", while getMore carries it at the top level, hence
  // the two different lookups.
  EXPECT_EQ(2, bc::Document(list[0].command).LookupErr("cursor", "batchSize")->Int32());
  auto more = recorder_.Named("getMore");
  ASSERT_EQ(1u, more.size());
  EXPECT_EQ(2, bc::Document(more[0].command).Lookup("batchSize").Int32());
}

// Create, drop by name, by key and all; "*" is the index sent by DropAll, and a model with a
// name whose name sets nothing else.
TEST_F(IndexView, CreateListDropRoundTrip) {
  Start("");
  MakeCollection();
  const quarro::IndexView view = View();
  auto unique = options::Index().SetUnique(true).SetName("email_unique");
  auto name =
      view.CreateOne(base::Context(), {.Keys = bson::D{{"email", int32_t{1}}}, .Options = &unique});
  ASSERT_TRUE(name) << name.error().Message();
  EXPECT_EQ("email_unique", *name);
  ASSERT_TRUE(view.CreateOne(base::Context(), {.Keys = bson::D{{"a", int32_t{1}}}}));
  ASSERT_TRUE(view.CreateOne(base::Context(), {.Keys = bson::D{{"b", int32_t{-1}}}}));

  // Uses EXPECT and an if because a gtest ASSERT cannot return from a function that yields a
  // value. A failed listing gives an empty list, which the comparison then reports too.
  auto names = [&] {
    std::vector<std::string> out;
    auto specs = view.ListSpecifications(base::Context());
    EXPECT_TRUE(specs);
    if (specs) {
      for (const auto& s : *specs) out.push_back(s.Name);
    }
    return out;
  };
  EXPECT_EQ((std::vector<std::string>{"_id_", "email_unique", "a_1", "b_-1"}), names());

  ASSERT_FALSE(view.DropOne(base::Context(), "email_unique"));
  const bson::D b_key{{"b", int32_t{-1}}};
  // Drops b_-1 by its key pattern instead of its name; the check of the second command below
  // expects an embedded document as "index".
  ASSERT_FALSE(view.DropWithKey(base::Context(), base::reflect::Value::OfConst(b_key)));
  EXPECT_EQ((std::vector<std::string>{"_id_", "a_1"}), names());
  ASSERT_FALSE(view.DropAll(base::Context()));
  // The _id_ index survives DropAll.
  EXPECT_EQ((std::vector<std::string>{"_id_"}), names());

  auto drops = recorder_.Named("dropIndexes");
  // Read before the failing DropOne below, so exactly the three successful drops are counted.
  ASSERT_EQ(3u, drops.size());
  EXPECT_EQ("email_unique", bc::Document(drops[0].command).Lookup("index").StringValueOK());
  EXPECT_EQ(bc::TypeEmbeddedDocument, bc::Document(drops[1].command).Lookup("index").type);
  EXPECT_EQ("*", bc::Document(drops[2].command).Lookup("index").StringValueOK());

  // A name the server does not know is its error.
  base::Error missing = view.DropOne(base::Context(), "**");
  // "**" is not the "*" that DropOne refuses itself, so the name gets as far as the server and the
  // error is a CommandError with the server's code.
  const auto* ce = base::As<CommandError>(missing);
  ASSERT_NE(nullptr, ce) << missing.Message();
  EXPECT_EQ(27, ce->code);
  EXPECT_EQ(0, client_->NumberSessionsInProgress());
}

// With w 0 the command carries no session and the names still come back.
TEST_F(IndexView, UnacknowledgedCreateSendsNoSession) {
  Start("");
  MakeCollection();
  auto w0 =
      options::Collection().SetWriteConcern(std::make_shared<const writeconcern::WriteConcern>(
          writeconcern::WriteConcern{.W = int64_t{0}, .Journal = std::nullopt}));
  const quarro::IndexView view = client_->Database("db").Collection("c", {&w0}).Indexes();
  auto name = view.CreateOne(base::Context(), {.Keys = bson::D{{"a", int32_t{1}}}});
  // The name is made on the client from the key document, so it does not depend on a reply from
  // the server.
  ASSERT_TRUE(name) << name.error().Message();
  EXPECT_EQ("a_1", *name);
  auto sent = recorder_.Named("createIndexes");
  ASSERT_EQ(1u, sent.size());
  // LookupErr gives an error for an absent key, so false here means that the command has no "lsid"
  // field.
  EXPECT_FALSE(bc::Document(sent[0].command).LookupErr("lsid"));
  EXPECT_EQ(0, bc::Document(sent[0].command).LookupErr("writeConcern", "w")->Int32());
}

}  // namespace index_view_test
}  // namespace quarro
