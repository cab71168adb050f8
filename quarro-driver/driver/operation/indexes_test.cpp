// The index builders: their command bodies (option order, gates, the forms of "index"), their
// reply readers, and a create, list and drop round trip against the test cluster.

#include "quarro-driver/driver/operation/indexes.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/array.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/bsoncore/value.h"
#include "quarro-driver/driver/deployment.h"
#include "quarro-driver/driver/errors.h"
#include "quarro-driver/driver/operation.h"
#include "quarro-driver/driver/operation/hello.h"
#include "quarro-driver/driver/operation/live_for_test.h"
#include "quarro-driver/driver/topology/connection.h"
#include "quarro-driver/event/monitoring.h"
#include "testcluster/server.h"

namespace quarro::operation {
namespace indexes_test {

namespace bc = quarro::bsoncore;
using Bytes = std::vector<uint8_t>;
using R = description::VersionRange;

// Builds one BSON document from the elements that fill appends. AppendDocumentStart returns the
// position that AppendDocumentEnd needs to finish this same document, so the two calls must stay
// paired around fill.
Bytes Build(const std::function<void(Bytes&)>& fill) {
  Bytes b;
  const int32_t at = bc::AppendDocumentStart(b);
  fill(b);
  EXPECT_FALSE(bc::AppendDocumentEnd(b, at));
  return b;
}

// Gives the top-level keys in the order they were written, which is what the order checks compare.
// Bytes that can't be split into elements give an empty list, the same as an empty document does.
std::vector<std::string> Keys(std::span<const uint8_t> doc) {
  std::vector<std::string> keys;
  auto elems = bc::Document(doc).Elements();
  if (!elems) return keys;
  for (const auto& e : *elems) keys.emplace_back(e.Key());
  return keys;
}

// A selected server with nothing set but its wire version range, since that is what the gates
// under test look at. nullopt stands for a server whose range is not known.
description::SelectedServer Server(std::optional<R> range) {
  description::SelectedServer s;
  s.WireVersion = range;
  return s;
}

// An array of index documents {key: {<field>: 1}, name: <name>}.
Bytes IndexArray(const std::vector<std::pair<std::string, std::string>>& field_and_name) {
  // BSON arrays are documents keyed by decimal position, so the entries get the keys "0", "1" and
  // so on. The inner "key" document has to be closed before "name" is appended, or the name would
  // land inside the key pattern.
  Bytes b;
  const int32_t at = bc::AppendArrayStart(b);
  for (size_t i = 0; i < field_and_name.size(); ++i) {
    const int32_t doc = bc::AppendDocumentElementStart(b, std::to_string(i));
    const int32_t key = bc::AppendDocumentElementStart(b, "key");
    bc::AppendInt32Element(b, field_and_name[i].first, 1);
    EXPECT_FALSE(bc::AppendDocumentEnd(b, key));
    bc::AppendStringElement(b, "name", field_and_name[i].second);
    EXPECT_FALSE(bc::AppendDocumentEnd(b, doc));
  }
  EXPECT_FALSE(bc::AppendArrayEnd(b, at));
  return b;
}

// Runs a builder's command() without a deployment or a connection. command() appends bare
// elements, so the enclosing document is opened and closed here. A gate failure comes back as the
// error, and the half-written bytes are dropped.
template <class B>
base::Result<Bytes> Body(const B& builder, std::optional<R> range) {
  Bytes b;
  const int32_t at = bc::AppendDocumentStart(b);
  if (base::Error err = builder.command(b, Server(range))) return base::Unexpected(err);
  if (base::Error err = bc::AppendDocumentEnd(b, at)) return base::Unexpected(err);
  return b;
}

// A raw value keeps its type apart from its bytes: data holds the encoded string alone, with no
// type byte or key in front. That lets the builder write it under its own key, "commitQuorum".
driver::RawValue Majority() {
  driver::RawValue v{bc::TypeString, {}};
  bc::AppendString(v.data, "majority");
  return v;
}

// Checks which elements appear, and in what order, for different wire version ranges. A gate asks
// whether the range contains one version, not whether its maximum is high enough: [0,25] contains
// 9, while [0,8] ends below it and [10,25] starts above it. The unsupported commitQuorum is an
// error, whereas an unsupported rawData is left out silently, as on [0,26], which lacks 27.
TEST(CreateIndexes, CommandBodyOrderAndGates) {
  const std::string gate =
      "the 'commitQuorum' command parameter requires a minimum server wire version of 9";
  struct Case {
    const char* name;
    bool quorum;
    std::optional<bool> raw_data;
    std::optional<R> range;
    std::vector<std::string> keys;  // empty: fails with the gate message
  };
  const Case cases[] = {
      {"plain", false, std::nullopt, R{0, 8}, {"createIndexes", "indexes"}},
      {"quorum on [0,25]",
       true,
       std::nullopt,
       R{0, 25},
       {"createIndexes", "commitQuorum", "indexes"}},
      {"quorum on [0,8]", true, std::nullopt, R{0, 8}, {}},
      {"quorum on [10,25]", true, std::nullopt, R{10, 25}, {}},
      {"quorum, unknown range", true, std::nullopt, std::nullopt, {}},
      {"rawData false on [0,27]", false, false, R{0, 27}, {"createIndexes", "indexes", "rawData"}},
      {"rawData on [0,26] left out", false, true, R{0, 26}, {"createIndexes", "indexes"}},
      {"all", true, true, R{9, 30}, {"createIndexes", "commitQuorum", "indexes", "rawData"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new builder for each case, because options stay set on a builder and would leak into the
    // next row.
    CreateIndexes op(IndexArray({{"a", "a_1"}}));
    op.Collection("c").RawData(c.raw_data);
    if (c.quorum) op.CommitQuorum(Majority());
    auto body = Body(op, c.range);
    // An empty key list marks a row that must be refused. The whole message is compared, so a
    // change to the wording or to the version number in it breaks this check.
    if (c.keys.empty()) {
      ASSERT_FALSE(body);
      EXPECT_EQ(gate, body.error().Message());
      continue;
    }
    ASSERT_TRUE(body) << body.error().Message();
    EXPECT_EQ(c.keys, Keys(*body));
    const bc::Document d(*body);
    EXPECT_EQ("c", d.Lookup("createIndexes").StringValueOK().value_or(""));
    EXPECT_EQ(bc::TypeArray, d.Lookup("indexes").type);
    if (c.quorum) {
      EXPECT_EQ("majority", d.Lookup("commitQuorum").StringValueOK().value_or(""));
    }
    // The row on [0,26] sets rawData yet expects it to be missing, so the value is looked at just
    // where the key is expected. The fallback is the opposite of the wanted flag, so a missing or
    // mistyped element can't pass by accident.
    if (c.raw_data && c.keys.back() == "rawData") {
      EXPECT_EQ(*c.raw_data, d.Lookup("rawData").BooleanOK().value_or(!*c.raw_data));
    }
  }
  // A commit quorum keeps its own type: an integer stays an integer.
  driver::RawValue two{bc::TypeInt32, {}};
  bc::AppendInt32(two.data, 2);
  // This builder is given no index documents, so "indexes" is left out as well and the body has
  // just two keys.
  auto body = Body(CreateIndexes().Collection("c").CommitQuorum(two), R{0, 25});
  ASSERT_TRUE(body);
  EXPECT_EQ((std::vector<std::string>{"createIndexes", "commitQuorum"}), Keys(*body));
  EXPECT_EQ(2, bc::Document(*body).Lookup("commitQuorum").Int32OK().value_or(0));
}

// The "cursor" element must be there even when no batch size was set, as an empty document. The
// range [0,27] contains 27, so rawData is expected last in each row.
TEST(ListIndexes, CursorIsAlwaysSent) {
  struct Case {
    const char* name;
    std::optional<int32_t> batch_size;
    std::vector<std::string> cursor_keys;
  };
  const Case cases[] = {
      {"no batch size", std::nullopt, {}},
      {"batch size 0", 0, {"batchSize"}},
      {"batch size 7", 7, {"batchSize"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ListIndexes op;
    op.Collection("c").RawData(true);
    // BatchSize is called just for rows that have a value, so an unset size and an explicit 0 take
    // different paths: the first gives cursor: {}, the second cursor: {batchSize: 0}.
    if (c.batch_size) op.BatchSize(*c.batch_size);
    auto body = Body(op, R{0, 27});
    ASSERT_TRUE(body) << body.error().Message();
    EXPECT_EQ((std::vector<std::string>{"listIndexes", "cursor", "rawData"}), Keys(*body));
    auto cursor = bc::Document(*body).Lookup("cursor").DocumentOK();
    ASSERT_TRUE(cursor);
    EXPECT_EQ(c.cursor_keys, Keys(cursor->bytes()));
    if (c.batch_size) {
      // The fallback of -1 matches none of the rows, so a missing batchSize can't be mistaken for
      // the explicit 0.
      EXPECT_EQ(*c.batch_size, cursor->Lookup("batchSize").Int32OK().value_or(-1));
    }
  }
}

// The index travels in a std::any, which is matched by the exact type it holds. A std::string and
// a const char* are therefore separate cases that must both end up as a BSON string, and the int 5
// matches no accepted type and writes nothing.
TEST(DropIndexes, IndexIsATextADocumentOrNothing) {
  // A descending key, so that the value -1 read back below differs from the fallback of 0.
  const Bytes keys = Build([](Bytes& b) { bc::AppendInt32Element(b, "a", -1); });
  struct Case {
    const char* name;
    std::any index;
    bc::Type want;  // 0: no "index" element
  };
  const Case cases[] = {
      {"star", std::string("*"), bc::TypeString},
      {"C string", static_cast<const char*>("a_1"), bc::TypeString},
      {"key document", keys, bc::TypeEmbeddedDocument},
      {"number", 5, bc::Type{}},
      {"absent", std::any(), bc::Type{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = Body(DropIndexes(c.index).Collection("c"), R{0, 25});
    ASSERT_TRUE(body) << body.error().Message();
    const bc::Document d(*body);
    EXPECT_EQ("c", d.Lookup("dropIndexes").StringValueOK().value_or(""));
    // Looking up a missing key gives a value with the zero type, which is how the last two rows
    // show that no "index" element was written.
    EXPECT_EQ(c.want, d.Lookup("index").type);
    if (c.want == bc::TypeEmbeddedDocument) {
      EXPECT_EQ(-1, d.Lookup("index", "a").Int32OK().value_or(0));
    }
  }
  // The table compares the element's type; this checks that the text itself arrives unchanged.
  auto star = Body(DropIndexes(std::string("*")).Collection("c"), R{0, 25});
  ASSERT_TRUE(star);
  EXPECT_EQ("*", bc::Document(*star).Lookup("index").StringValueOK().value_or(""));
}

// Feeds hand-built replies to the readers. In the row with a string count, indexesBefore is read
// as 2, the walk stops at indexesAfter, and the flag that follows is never reached, so the result
// is {false, 0, 2}.
TEST(IndexReplies, CountsAreLenientAndTheFirstMistypedFieldStops) {
  struct Case {
    const char* name;
    Bytes reply;
    std::string err;
    // Initialized in member order: the flag, then IndexesAfter, then IndexesBefore. {true, 3, 1}
    // therefore means one index before the command and three after it.
    CreateIndexesResult want;
  };
  const Case cases[] = {
      {"all three, extras skipped",
       Build([](Bytes& b) {
         bc::AppendBooleanElement(b, "createdCollectionAutomatically", true);
         bc::AppendInt32Element(b, "indexesBefore", 1);
         bc::AppendStringElement(b, "note", "x");
         bc::AppendDoubleElement(b, "indexesAfter", 3.0);
         bc::AppendDoubleElement(b, "ok", 1);
       }),
       "",
       {true, 3, 1}},
      {"int64 count",
       Build([](Bytes& b) { bc::AppendInt64Element(b, "indexesAfter", 4); }),
       "",
       {false, 4, 0}},
      {"string count keeps what came before",
       Build([](Bytes& b) {
         bc::AppendInt32Element(b, "indexesBefore", 2);
         bc::AppendStringElement(b, "indexesAfter", "3");
         bc::AppendBooleanElement(b, "createdCollectionAutomatically", true);
       }),
       "response field 'indexesAfter' is type int32, but received BSON type string",
       {false, 0, 2}},
      {"flag as a number",
       Build([](Bytes& b) { bc::AppendInt32Element(b, "createdCollectionAutomatically", 1); }),
       "response field 'createdCollectionAutomatically' is type bool, but received BSON type "
       "32-bit integer",
       {false, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from the defaults, so a field that the reader did not reach shows up as false or 0.
    CreateIndexesResult got;
    base::Error err = buildCreateIndexesResult(c.reply, got);
    // An empty expected text means that the reader must succeed.
    EXPECT_EQ(c.err, err ? err.Message() : "");
    EXPECT_EQ(c.want.CreatedCollectionAutomatically, got.CreatedCollectionAutomatically);
    EXPECT_EQ(c.want.IndexesAfter, got.IndexesAfter);
    EXPECT_EQ(c.want.IndexesBefore, got.IndexesBefore);
  }

  DropIndexesResult dropped;
  EXPECT_FALSE(buildDropIndexesResult(
      Build([](Bytes& b) { bc::AppendInt64Element(b, "nIndexesWas", 3); }), dropped));
  EXPECT_EQ(3, dropped.NIndexesWas);
  // Lenient counts stop at the numeric types: a boolean is refused, not read as 0 or 1.
  EXPECT_EQ("response field 'nIndexesWas' is type int32, but received BSON type boolean",
            buildDropIndexesResult(
                Build([](Bytes& b) { bc::AppendBooleanElement(b, "nIndexesWas", true); }), dropped)
                .Message());
}

// Each builder puts its own name in the message, so these checks also catch a name copied from one
// builder to another. No server is needed, as Execute fails for lack of a deployment.
TEST(IndexBuilders, MissingDeploymentNamesTheBuilder) {
  const base::Context ctx;
  EXPECT_EQ("the CreateIndexes operation must have a Deployment set before Execute can be called",
            CreateIndexes().Execute(ctx).Message());
  EXPECT_EQ("the ListIndexes operation must have a Deployment set before Execute can be called",
            ListIndexes().Execute(ctx).Message());
  EXPECT_EQ("the DropIndexes operation must have a Deployment set before Execute can be called",
            DropIndexes().Execute(ctx).Message());
  // Nothing ran, so there is no cursor to hand out.
  ListIndexes list;
  auto cursor = list.Result({});
  ASSERT_FALSE(cursor);
  EXPECT_TRUE(base::Is(cursor.error(), driver::ErrNoCursor));
}

// Fixture for the tests that talk to a running test server. It records the commands of those
// builders and cursors that are given monitor_; an operation without it leaves no trace in sent_.
class IndexesLive : public ::testing::Test {
 protected:
  // The steps depend on each other: dialing needs the started server, and DialForTest puts the
  // connections it makes into conns_ for TearDown to close. A failed ASSERT here makes GoogleTest
  // skip the test body, but TearDown still runs.
  void SetUp() override {
    auto server = testcluster::Server::Start({});
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    deployment_ = testing_support::DialForTest(*server_, conns_);
    ASSERT_TRUE(deployment_);
    monitor_ = std::make_shared<event::CommandMonitor>();
    // The callback captures this, so the monitor must not be used after the fixture is gone.
    monitor_->Started = [this](const base::Context&, const event::CommandStartedEvent& e) {
      sent_.push_back(e.Command);
    };
  }
  void TearDown() override {
    for (const auto& conn : conns_) (void)conn->close();
  }

  // The names of the indexes listIndexes reports, walking every batch.
  std::vector<std::string> ListNames(int32_t batch_size) {
    // A fresh builder for each listing, since the response inside it can be handed out just once.
    ListIndexes list;
    list.Collection("c").Database("db").Deployment(deployment_).CommandMonitor(monitor_);
    // A size of 0 means that the builder is left without a batch size, unlike calling
    // BatchSize(0), which would send the number.
    if (batch_size > 0) list.BatchSize(batch_size);
    const base::Context ctx;
    base::Error err = list.Execute(ctx);
    EXPECT_FALSE(err) << err.Message();
    driver::CursorOptions opts;
    // The builder's size goes into the listIndexes command; the cursor gets its size separately,
    // through the options.
    opts.BatchSize = batch_size;
    opts.CommandMonitor = monitor_;
    auto cursor = list.Result(opts);
    EXPECT_TRUE(cursor && *cursor);
    std::vector<std::string> names;
    if (!cursor || !*cursor) return names;
    while ((*cursor)->Next(ctx)) {
      auto docs = bc::Array((*cursor)->Batch()).Values();
      if (!docs) break;
      for (const bc::Value& v : *docs) {
        // An index without a name is recorded as "?", so it shows up as a mismatch in the caller's
        // list and is not lost.
        names.push_back(v.DocumentOK()->Lookup("name").StringValueOK().value_or("?"));
      }
    }
    // Next returning false can mean the end or a failure, so the error has to be checked after the
    // loop.
    EXPECT_FALSE((*cursor)->Err());
    // The first Result call gave the response away, so asking again must report that there is no
    // cursor.
    EXPECT_TRUE(base::Is(list.Result(opts).error(), driver::ErrNoCursor));
    return names;
  }

  // Members are destroyed in reverse order of declaration, so the server, declared first, goes
  // last, after the deployment and connections that use it.
  std::unique_ptr<testcluster::Server> server_;
  std::vector<std::shared_ptr<topology::connection>> conns_;
  std::shared_ptr<driver::Deployment> deployment_;
  std::shared_ptr<event::CommandMonitor> monitor_;
  std::vector<Bytes> sent_;
};

// Create two indexes on a collection that does not exist yet, list them in batches of one, drop
// one by name and the rest with "*", and list again.
TEST_F(IndexesLive, CreateListDropRoundTrip) {
  const base::Context ctx;
  CreateIndexes create(IndexArray({{"a", "a_1"}, {"b", "b_1"}}));
  base::Error err = create.Collection("c")
                        .Database("db")
                        .Deployment(deployment_)
                        .CommandMonitor(monitor_)
                        .CommitQuorum(Majority())
                        .Execute(ctx);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(create.Result().CreatedCollectionAutomatically);
  // Checked before the first ListNames call, which would add its own commands to sent_.
  ASSERT_EQ(1u, sent_.size());
  std::vector<std::string> keys = Keys(sent_[0]);
  ASSERT_GE(keys.size(), 3u);
  // The command as sent may carry further elements after the builder's own, so just the first
  // three keys are compared.
  keys.resize(3);
  EXPECT_EQ((std::vector<std::string>{"createIndexes", "commitQuorum", "indexes"}), keys);

  // The server adds the "_id_" index by itself. With a batch size of 1, the three names can't all
  // arrive in the first batch, so this also exercises the fetching of later ones.
  EXPECT_EQ((std::vector<std::string>{"_id_", "a_1", "b_1"}), ListNames(1));

  DropIndexes drop_one(std::string("a_1"));
  ASSERT_FALSE(drop_one.Collection("c").Database("db").Deployment(deployment_).Execute(ctx));
  // The count is the number of indexes before the drop: _id_, a_1 and b_1 make 3.
  EXPECT_EQ(3, drop_one.Result().NIndexesWas);
  EXPECT_EQ((std::vector<std::string>{"_id_", "b_1"}), ListNames(0));

  DropIndexes drop_all(std::string("*"));
  ASSERT_FALSE(drop_all.Collection("c").Database("db").Deployment(deployment_).Execute(ctx));
  // Two were left, _id_ and b_1. "*" removes b_1 but keeps _id_, as the next listing shows.
  EXPECT_EQ(2, drop_all.Result().NIndexesWas);
  EXPECT_EQ((std::vector<std::string>{"_id_"}), ListNames(0));
}

// Server failures come back as the engine's errors: an unknown index, a missing collection.
TEST_F(IndexesLive, ServerErrorsComeBackUnchanged) {
  const base::Context ctx;
  ListIndexes missing;
  base::Error err = missing.Collection("nope").Database("db").Deployment(deployment_).Execute(ctx);
  // The cast finds the engine's own error type, which shows that the builder did not replace it
  // with a plain message. The pointer refers into err, so it has to be fetched again once err is
  // reassigned.
  const auto* server_err = base::As<driver::Error>(err);
  ASSERT_NE(nullptr, server_err) << err.Message();
  EXPECT_EQ(26, server_err->code);
  // A failed Execute leaves no response behind, so there is no cursor to give.
  EXPECT_FALSE(missing.Result({}));

  // Creates the collection first, so that the drop below fails because of the unknown index name
  // and not because the collection is missing.
  ASSERT_FALSE(CreateIndexes(IndexArray({{"a", "a_1"}}))
                   .Collection("c")
                   .Database("db")
                   .Deployment(deployment_)
                   .Execute(ctx));
  DropIndexes drop(std::string("zzz"));
  err = drop.Collection("c").Database("db").Deployment(deployment_).Execute(ctx);
  server_err = base::As<driver::Error>(err);
  ASSERT_NE(nullptr, server_err) << err.Message();
  EXPECT_EQ(27, server_err->code);
}

}  // namespace indexes_test
}  // namespace quarro::operation
