// The search-index builders: their command bodies, their reply readers, and what they hand the
// engine, run over a fake connection that records each command and answers with a recorded
// reply.

#include "quarro-driver/driver/operation/search_indexes.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/bsoncore/value.h"
#include "quarro-driver/driver/deployment.h"
#include "quarro-driver/driver/operation.h"
#include "quarro-driver/driver/wiremessage/wiremessage.h"

namespace quarro::operation {
namespace search_indexes_test {

namespace bc = quarro::bsoncore;
namespace wm = driver::wiremessage;
using Bytes = std::vector<uint8_t>;

// Wraps whatever `fill` appends in one document. The start call returns the offset of the length
// slot, which the end call needs to patch in the size, so `fill` must leave only whole elements
// behind. The end check is a non-fatal EXPECT: a failure marks the test and the bytes are still
// returned.
Bytes Build(const std::function<void(Bytes&)>& fill) {
  Bytes b;
  const int32_t at = bc::AppendDocumentStart(b);
  fill(b);
  EXPECT_FALSE(bc::AppendDocumentEnd(b, at));
  return b;
}

// The keys keep their order in the document, which matters because a command's name has to be its
// first element. A document that cannot be read gives an empty list, so a comparison with the
// expected keys fails instead of crashing.
std::vector<std::string> Keys(std::span<const uint8_t> doc) {
  std::vector<std::string> keys;
  auto elems = bc::Document(doc).Elements();
  if (!elems) return keys;
  for (const auto& e : *elems) keys.emplace_back(e.Key());
  return keys;
}

// An array whose values are given by `fill`, called with the running index key.
Bytes Array(const std::function<void(Bytes&, const std::string& key)>& fill, int n) {
  // An encoded array is a document keyed by decimal position, so n = 2 calls `fill` with "0" and
  // then "1". `fill` has to append exactly one value under the key it is given.
  Bytes b;
  const int32_t at = bc::AppendArrayStart(b);
  for (int i = 0; i < n; ++i) fill(b, std::to_string(i));
  EXPECT_FALSE(bc::AppendArrayEnd(b, at));
  return b;
}

// The key doubles as the position in `names`: {"s1", "s2"} gives {id: "id-0", name: "s1"} and {id:
// "id-1", name: "s2"}. The result type has no field for "id", so a reply built from these also
// shows that unknown fields are tolerated.
Bytes NamedEntries(const std::vector<std::string>& names) {
  return Array(
      [&](Bytes& b, const std::string& key) {
        const int32_t at = bc::AppendDocumentElementStart(b, key);
        bc::AppendStringElement(b, "id", "id-" + key);
        bc::AppendStringElement(b, "name", names[std::stoi(key)]);
        EXPECT_FALSE(bc::AppendDocumentEnd(b, at));
      },
      static_cast<int>(names.size()));
}

// A connection that records the body of every OP_MSG it is given and answers each with the next
// recorded reply document.
class RecordedConn final : public qnet::ReadWriteCloser, public qnet::Describer {
 public:
  // Bodies only, in the order written: header, flags and kind byte are cut off by Write.
  std::vector<Bytes> sent;
  // Served front first, one for each Read, so a test queues its replies before it calls Execute.
  std::deque<Bytes> replies;

  // Builds a whole message around the next reply. With nothing queued it returns an error, so an
  // attempt the test did not plan for ends at once rather than waiting.
  base::Result<Bytes> Read(const base::Context&) override {
    if (replies.empty()) return base::Unexpected(base::New("no recorded reply left"));
    Bytes m;
    // The reply names the last written request as the one it answers, so Write has to come before
    // Read. `at` is kept because the message length is patched in at the end.
    const int32_t at =
        wm::AppendHeaderStart(m, wm::NextRequestID(), last_request_, wm::OpCode::OpMsg);
    wm::AppendMsgFlags(m, 0);
    wm::AppendMsgSectionType(m, wm::SectionType::SingleDocument);
    // The bytes are copied before pop_front, which destroys the document they come from.
    m.insert(m.end(), replies.front().begin(), replies.front().end());
    replies.pop_front();
    wm::PatchLength(m, at);
    return m;
  }
  base::Error Write(const base::Context&, std::span<const uint8_t> m) override {
    auto header = wm::ReadHeader(m);
    last_request_ = header.value.request_id;
    // 4 bytes of flags and 1 kind byte make the 5. This relies on the first section being the
    // single-document kind, so that the body starts right here.
    std::span<const uint8_t> rest = header.rest.subspan(5);  // flags and the kind byte
    // The body opens with its own length, little-endian and counting these 4 bytes: 39, 0, 0, 0
    // reads as 39. Copying just that many bytes leaves out whatever follows the document in the
    // message.
    const int32_t len =
        static_cast<int32_t>(rest[0] | rest[1] << 8 | rest[2] << 16 | rest[3] << 24);
    sent.emplace_back(rest.begin(), rest.begin() + len);
    return nullptr;
  }
  base::Error Close() override { return nullptr; }
  std::string Address() const override { return "127.0.0.1:1"; }
  description::Server Description() const override {
    description::Server d;
    d.Kind = description::ServerKind::RSPrimary;
    d.WireVersion = description::VersionRange{0, 25};
    return d;
  }
  int64_t DriverConnectionID() const override { return 1; }
  std::string ID() const override { return "recorded"; }
  uint64_t OIDCTokenGenID() const override { return 0; }
  std::optional<int64_t> ServerConnectionID() const override { return std::nullopt; }
  void SetOIDCTokenGenID(uint64_t) override {}
  bool Stale() const override { return false; }

 private:
  // Set by Write and read by Read; 0 until the first command goes out.
  int32_t last_request_ = 0;
};

// `command` appends bare elements without framing, so the document is opened and closed here, as
// the caller of `command` must do. No deployment is needed, which lets the bodies be checked
// without Execute.
template <class B>
Bytes Body(const B& builder) {
  Bytes b;
  const int32_t at = bc::AppendDocumentStart(b);
  description::SelectedServer server;  // no element depends on the server
  EXPECT_FALSE(builder.command(b, server));
  EXPECT_FALSE(bc::AppendDocumentEnd(b, at));
  return b;
}

TEST(SearchIndexBuilders, CommandBodies) {
  const Bytes entries = NamedEntries({"s1"});
  const Bytes create = Body(CreateSearchIndexes(entries).Collection("c"));
  EXPECT_EQ((std::vector<std::string>{"createSearchIndexes", "indexes"}), Keys(create));
  EXPECT_EQ("c", bc::Document(create).Lookup("createSearchIndexes").StringValueOK().value_or(""));
  // An array and a document share the same layout, so the type byte is checked on its own.
  EXPECT_EQ(bc::TypeArray, bc::Document(create).Lookup("indexes").type);

  const Bytes drop = Body(DropSearchIndex("s1").Collection("c"));
  EXPECT_EQ((std::vector<std::string>{"dropSearchIndex", "name"}), Keys(drop));
  EXPECT_EQ("s1", bc::Document(drop).Lookup("name").StringValueOK().value_or(""));

  const Bytes definition = Build([](Bytes& b) {
    const int32_t at = bc::AppendDocumentElementStart(b, "mappings");
    bc::AppendBooleanElement(b, "dynamic", true);
    EXPECT_FALSE(bc::AppendDocumentEnd(b, at));
  });
  const Bytes update = Body(UpdateSearchIndex("s1", definition).Collection("c"));
  EXPECT_EQ((std::vector<std::string>{"updateSearchIndex", "name", "definition"}), Keys(update));
  // The lookup walks three levels down, which works only if the definition went in as an embedded
  // document and not as raw bytes or text.
  EXPECT_TRUE(bc::Document(update).Lookup("definition", "mappings", "dynamic").BooleanOK());
}

TEST(SearchIndexReplies, IndexesCreatedInOrderAndItsFaults) {
  // Values that cannot be split: an array whose declared length runs past its bytes.
  Bytes broken = NamedEntries({"s1"});
  // Only the low byte of the little-endian length changes. One entry takes 39 bytes, so the array
  // now claims 79 and the addition does not overflow the byte. Inside the reply the claim also
  // runs past the reply's own end, 60 bytes in all.
  broken[0] = static_cast<uint8_t>(broken[0] + 40);
  struct Case {
    const char* name;
    Bytes reply;
    std::string err;  // "" for success; a prefix is enough for the decoder's and reader's texts
    // Compared after failures too, since entries read before an error stay in the result.
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"two entries",
       Build([](Bytes& b) {
         // "ok" comes first here, so the reader has to pass over a field it does not use.
         bc::AppendDoubleElement(b, "ok", 1);
         bc::AppendArrayElement(b, "indexesCreated", NamedEntries({"s1", "s2"}));
       }),
       "",
       {"s1", "s2"}},
      {"none", Build([](Bytes& b) { bc::AppendDoubleElement(b, "ok", 1); }), "", {}},
      {"a document, not an array",
       Build(
           [](Bytes& b) { bc::AppendDocumentElement(b, "indexesCreated", Build([](Bytes&) {})); }),
       "response field 'indexesCreated' is type array, but received BSON type embedded document",
       {}},
      {"a string entry after a good one",
       Build([](Bytes& b) {
         bc::AppendArrayElement(b, "indexesCreated",
                                Array(
                                    [](Bytes& a, const std::string& key) {
                                      // Entry "0" is good and entry "1" is a string. The reader
                                      // goes in order, so "s1" is already stored when the wrong
                                      // type stops it.
                                      if (key == "0") {
                                        const int32_t at = bc::AppendDocumentElementStart(a, key);
                                        bc::AppendStringElement(a, "name", "s1");
                                        EXPECT_FALSE(bc::AppendDocumentEnd(a, at));
                                      } else {
                                        bc::AppendStringElement(a, key, "s2");
                                      }
                                    },
                                    2));
       }),
       "indexesCreated value is type document, but received BSON type string",
       {"s1"}},
      {"a name that is not a text",
       Build([](Bytes& b) {
         bc::AppendArrayElement(b, "indexesCreated",
                                Array(
                                    [](Bytes& a, const std::string& key) {
                                      const int32_t at = bc::AppendDocumentElementStart(a, key);
                                      // The entry is a document, so it passes the type check and
                                      // fails in the decoder instead. The half-decoded entry must
                                      // not be stored, hence the empty list of names.
                                      bc::AppendInt32Element(a, "name", 7);
                                      EXPECT_FALSE(bc::AppendDocumentEnd(a, at));
                                    },
                                    1));
       }),
       "error decoding key name",
       {}},
      {"values that cannot be split",
       Build([&](Bytes& b) { bc::AppendArrayElement(b, "indexesCreated", broken); }),
       "?",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each case, so entries kept by a failed read cannot show up in the next one.
    CreateSearchIndexesResult result;
    base::Error err = buildCreateSearchIndexesResult(c.reply, result);
    if (c.err.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else if (c.err == "?") {
      // "?" asks only for some error and leaves its wording open.
      EXPECT_TRUE(err);
    } else {
      ASSERT_TRUE(err);
      // Searching backwards from position 0 can match only at position 0, so this is a prefix
      // test: 0 when the message starts with the text, npos otherwise.
      EXPECT_EQ(0u, err.Message().rfind(c.err, 0)) << err.Message();
    }
    std::vector<std::string> names;
    for (const auto& r : result.IndexesCreated) names.push_back(r.Name);
    EXPECT_EQ(c.names, names);
  }
}

TEST(SearchIndexReplies, OkIsReadLeniently) {
  DropSearchIndexResult drop;
  EXPECT_FALSE(buildDropSearchIndexResult(
      Build([](Bytes& b) { bc::AppendDoubleElement(b, "ok", 1.0); }), drop));
  EXPECT_EQ(1, drop.Ok);
  UpdateSearchIndexResult update;
  EXPECT_FALSE(buildUpdateSearchIndexResult(
      Build([](Bytes& b) { bc::AppendInt64Element(b, "ok", 1); }), update));
  EXPECT_EQ(1, update.Ok);
  // The text "1" is refused, not parsed. The message names int32 as the wanted type although
  // doubles and int64s are accepted as well.
  EXPECT_EQ("response field 'ok' is type int32, but received BSON type string",
            buildUpdateSearchIndexResult(
                Build([](Bytes& b) { bc::AppendStringElement(b, "ok", "1"); }), update)
                .Message());
}

// Nothing else is set either, neither database nor collection, so the message shows that the
// missing deployment is what gets reported. Each builder puts its own name in the text.
TEST(SearchIndexBuilders, MissingDeploymentNamesTheBuilder) {
  const base::Context ctx;
  EXPECT_EQ(
      "the CreateSearchIndexes operation must have a Deployment set before Execute can be called",
      CreateSearchIndexes().Execute(ctx).Message());
  EXPECT_EQ("the DropSearchIndex operation must have a Deployment set before Execute can be called",
            DropSearchIndex().Execute(ctx).Message());
  EXPECT_EQ(
      "the UpdateSearchIndex operation must have a Deployment set before Execute can be called",
      UpdateSearchIndex().Execute(ctx).Message());
}

// A new fixture is made for each test, so `sent` and `replies` start empty. The test shares
// ownership of the connection with the deployment, which lets it queue replies and inspect
// commands around Execute.
class SearchIndexExecute : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_ = std::make_shared<RecordedConn>();
    deployment_ = std::make_shared<driver::SingleConnectionDeployment>(qnet::NewConnection(conn_));
  }
  std::shared_ptr<RecordedConn> conn_;
  std::shared_ptr<driver::Deployment> deployment_;
};

// The command goes out with the engine's own fields only ($db, and the read preference a single
// server's topology adds): no concerns, no session; the reply fills the result.
TEST_F(SearchIndexExecute, SendsTheBodyAndReadsTheReply) {
  conn_->replies.push_back(Build([](Bytes& b) {
    bc::AppendArrayElement(b, "indexesCreated", NamedEntries({"s1", "s2"}));
    bc::AppendDoubleElement(b, "ok", 1);
  }));
  CreateSearchIndexes create(NamedEntries({"s1", "s2"}));
  base::Error err =
      create.Collection("c").Database("db").Deployment(deployment_).Execute(base::Context());
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(1u, conn_->sent.size());
  // The list is compared whole, so an added writeConcern or lsid would fail here, as would a
  // command name that is not first.
  EXPECT_EQ((std::vector<std::string>{"createSearchIndexes", "indexes", "$db", "$readPreference"}),
            Keys(conn_->sent[0]));
  ASSERT_EQ(2u, create.Result().IndexesCreated.size());
  EXPECT_EQ("s2", create.Result().IndexesCreated[1].Name);

  // An int32 "ok" is the third number type the reader takes; the double and the int64 are covered
  // by OkIsReadLeniently.
  conn_->replies.push_back(Build([](Bytes& b) { bc::AppendInt32Element(b, "ok", 1); }));
  DropSearchIndex drop("s1");
  ASSERT_FALSE(
      drop.Collection("c").Database("db").Deployment(deployment_).Execute(base::Context()));
  EXPECT_EQ(1, drop.Result().Ok);
  // `sent` keeps growing across commands on the same connection, so the drop is at index 1.
  EXPECT_EQ((std::vector<std::string>{"dropSearchIndex", "name", "$db", "$readPreference"}),
            Keys(conn_->sent[1]));
}

// A failure that a retryable read or write would retry (code 91, shutdown in progress) is
// returned after one attempt: the builders give the engine no retry mode.
TEST_F(SearchIndexExecute, NeverRetried) {
  // Two replies are queued so that a second attempt would be answered and recorded, not cut short
  // by an empty queue.
  for (int i = 0; i < 2; ++i) {
    conn_->replies.push_back(Build([](Bytes& b) {
      bc::AppendDoubleElement(b, "ok", 0);
      bc::AppendInt32Element(b, "code", 91);
      bc::AppendStringElement(b, "codeName", "ShutdownInProgress");
      bc::AppendStringElement(b, "errmsg", "shutting down");
    }));
  }
  UpdateSearchIndex update("s1", Build([](Bytes& b) { bc::AppendBooleanElement(b, "x", true); }));
  base::Error err =
      update.Collection("c").Database("db").Deployment(deployment_).Execute(base::Context());
  const auto* server_err = base::As<driver::Error>(err);
  ASSERT_NE(nullptr, server_err) << (err ? err.Message() : "no error");
  EXPECT_EQ(91, server_err->code);
  // The number of writes is the proof: a retry would make it 2.
  EXPECT_EQ(1u, conn_->sent.size());
  // 0 is both the field's default and the value in the reply, so this shows only that no success
  // was reported.
  EXPECT_EQ(0, update.Result().Ok);
}

}  // namespace search_indexes_test
}  // namespace quarro::operation
