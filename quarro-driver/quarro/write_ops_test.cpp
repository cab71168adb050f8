// The update and delete statements and the insert and update builders without a server: the
// statement fields and their errors, the command elements with their wire-version gates, and the
// counts the response functions add up over batches.

#include <gtest/gtest.h>

#include "base/reflect/value.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/driver/deployment.h"
#include "quarro-driver/driver/description/server.h"
#include "quarro-driver/quarro/write_ops.h"
#include "quarro-driver/quarro/write_statements.h"
#include "quarro-driver/quarro/writeconcern/writeconcern.h"

namespace quarro {
namespace write_ops_test {

using Bytes = std::vector<uint8_t>;
using Value = base::reflect::Value;
namespace bc = bsoncore;

template <class T>
Value V(const T& v) {
  return Value::OfConst(v);
}
// The text form shows number types, for example {"$numberInt":"1"} for an int32, so comparing text
// checks types and field order as well as values.
std::string Text(const Bytes& doc) { return bc::Document(doc).String(); }

TEST(UpdateStatement, FieldsInOrder) {
  const bson::D filter{{"_id", 1}};
  const bson::D set{{"$set", bson::D{{"a", 2}}}};
  const bson::D sort{{"s", -1}};
  // A map has no key order to rely on, so it is accepted for an ordered parameter only with a
  // single key.
  const bson::M one_key{{"k", 1}};
  // An empty list passed by pointer is not the same as no list: the second case expects
  // "arrayFilters": [], while a null pointer leaves the field out.
  const options::ArrayFilters none;
  const std::string hint = "a_1";
  struct Case {
    const char* name;
    updateDoc doc;
    std::string want;
  };
  // The cases also pin which defaults are silent: a clear `multi` writes nothing, but an `upsert`
  // explicitly set to false is written.
  const Case cases[] = {
      {"multi clear, nothing else",
       {.filter = V(filter), .update = V(set), .checkDollarKey = true},
       R"({"q": {"_id": {"$numberInt":"1"}},"u": {"$set": {"a": {"$numberInt":"2"}}}})"},
      {"multi set, upsert false, empty array filters",
       {.filter = V(filter),
        .update = V(set),
        .arrayFilters = &none,
        .upsert = false,
        .multi = true,
        .checkDollarKey = true},
       R"({"q": {"_id": {"$numberInt":"1"}},"u": {"$set": {"a": {"$numberInt":"2"}}},)"
       R"("multi": true,"arrayFilters": [],"upsert": false})"},
      {"sort, one-key map as sort, text hint",
       {.filter = V(filter),
        .update = V(set),
        .hint = V(hint),
        .sort = V(one_key),
        .checkDollarKey = true},
       R"({"q": {"_id": {"$numberInt":"1"}},"u": {"$set": {"a": {"$numberInt":"2"}}},)"
       R"("sort": {"k": {"$numberInt":"1"}},"hint": "a_1"})"},
      {"document sort and key-document hint",
       {.filter = V(filter),
        .update = V(set),
        .hint = V(sort),
        .sort = V(sort),
        .checkDollarKey = true},
       R"({"q": {"_id": {"$numberInt":"1"}},"u": {"$set": {"a": {"$numberInt":"2"}}},)"
       R"("sort": {"s": {"$numberInt":"-1"}},"hint": {"s": {"$numberInt":"-1"}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.doc.marshal(nullptr, nullptr);
    // Fatal on purpose: the next line dereferences the result.
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(Text(*got), c.want);
  }
}

// Each case breaks one rule and leaves the rest of the statement valid, so the expected text can
// come from that rule alone.
TEST(UpdateStatement, Errors) {
  const bson::D filter{{"_id", 1}};
  const bson::D set{{"$set", bson::D{{"a", 2}}}};
  const bson::D plain{{"a", 2}};
  const bson::D empty;
  const bson::M two_keys{{"a", 1}, {"b", 1}};
  struct Case {
    const char* name;
    updateDoc doc;
    std::string message;
  };
  // `checkDollarKey` picks between opposite rules. When set, the update needs a key starting with
  // '$', so {"a": 2} is refused; when left out, the document counts as a replacement and {"$set":
  // ...} is refused. An empty update has its own message and is not reported as lacking an
  // operator.
  const Case cases[] = {
      {"no filter", {.update = V(set), .checkDollarKey = true}, "update filter cannot be nil"},
      {"update without operators",
       {.filter = V(filter), .update = V(plain), .checkDollarKey = true},
       "update document must contain key beginning with '$'"},
      {"empty update",
       {.filter = V(filter), .update = V(empty), .checkDollarKey = true},
       "update document must have at least one element"},
      {"replacement with operators",
       {.filter = V(filter), .update = V(set)},
       "replacement document cannot contain keys beginning with '$'"},
      {"two-key map as sort",
       {.filter = V(filter), .update = V(set), .sort = V(two_keys), .checkDollarKey = true},
       "multi-key map passed in for ordered parameter sort"},
      {"two-key map as hint",
       {.filter = V(filter), .update = V(set), .hint = V(two_keys), .checkDollarKey = true},
       "multi-key map passed in for ordered parameter hint"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.doc.marshal(nullptr, nullptr);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.message);
  }
}

TEST(DeleteStatement, LimitCollationHint) {
  const bson::D filter{{"x", 1}};
  const options::Collation fr{.Locale = "fr"};
  const std::string hint = "x_1";
  // The fourth argument selects one or many: true gives limit 1, false gives limit 0.
  auto one = createDeleteDoc(V(filter), &fr, V(hint), true, nullptr, nullptr);
  ASSERT_TRUE(one) << one.error().Message();
  EXPECT_EQ(Text(*one), R"({"q": {"x": {"$numberInt":"1"}},"limit": {"$numberInt":"1"},)"
                        R"("collation": {"locale": "fr"},"hint": "x_1"})");
  // The limit is written even when it is 0, while the null collation and the empty hint leave no
  // field behind.
  auto many = createDeleteDoc(V(filter), nullptr, Value(), false, nullptr, nullptr);
  ASSERT_TRUE(many);
  EXPECT_EQ(Text(*many), R"({"q": {"x": {"$numberInt":"1"}},"limit": {"$numberInt":"0"}})");

  // An empty Value is fine as a hint but refused as a filter, so a forgotten filter cannot turn
  // into a delete that matches everything.
  auto no_filter = createDeleteDoc(Value(), nullptr, Value(), true, nullptr, nullptr);
  ASSERT_FALSE(no_filter);
  EXPECT_EQ(no_filter.error().Message(), "delete filter cannot be nil");
  const bson::M two_keys{{"a", 1}, {"b", 1}};
  auto map_hint = createDeleteDoc(V(filter), nullptr, V(two_keys), true, nullptr, nullptr);
  ASSERT_FALSE(map_hint);
  EXPECT_EQ(map_hint.error().Message(), "multi-key map passed in for ordered parameter hint");
}

// A null range stands for a server whose wire versions are not known, which is different from a
// range that lacks a version.
description::SelectedServer ServerWith(std::optional<description::VersionRange> range) {
  description::SelectedServer s;
  s.WireVersion = range;
  return s;
}

// The command's own elements as a document, or the command function's error text.
template <class Op>
std::string CommandText(const Op& op, const description::SelectedServer& server) {
  // command() appends bare elements, so the document frame around them is supplied here. On an
  // error the half-written buffer is dropped and only the text is returned.
  Bytes doc;
  const int32_t at = bc::AppendDocumentStart(doc);
  if (base::Error err = op.command(doc, server)) return "error: " + err.Message();
  EXPECT_FALSE(bc::AppendDocumentEnd(doc, at));
  return Text(doc);
}

TEST(InsertOp, CommandElementsAndGates) {
  insertOp op;
  op.collection = "c";
  op.bypassDocumentValidation = true;
  op.ordered = false;
  op.rawData = true;
  // The bytes of a BSON string value: the int32 length 2, which counts the character and its
  // terminator, then 'x' and 0.
  op.comment = driver::RawValue{bc::TypeString, {2, 0, 0, 0, 'x', 0}};
  // The additional element is expected last in each case, after whichever gated elements were
  // written.
  op.additionalCmd = std::make_shared<const bson::D>(bson::D{{"x", 1}});
  struct Case {
    const char* name;
    std::optional<description::VersionRange> range;
    std::string want;
  };
  // The ranges sit on both sides of a gate. With a maximum of 26, version 4 is included and the
  // bypass flag is sent, but rawData is dropped; raising the maximum to 27 lets rawData in.
  // Neither omission is an error.
  const Case cases[] = {
      {"unknown range: bypass and rawData left out", std::nullopt,
       R"({"insert": "c","comment": "x","ordered": false,"x": {"$numberInt":"1"}})"},
      {"range 0 to 26: rawData left out", description::VersionRange{0, 26},
       R"({"insert": "c","bypassDocumentValidation": true,"comment": "x","ordered": false,)"
       R"("x": {"$numberInt":"1"}})"},
      {"range 0 to 27: everything", description::VersionRange{0, 27},
       R"({"insert": "c","bypassDocumentValidation": true,"comment": "x","ordered": false,)"
       R"("rawData": true,"x": {"$numberInt":"1"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CommandText(op, ServerWith(c.range)), c.want);
  }
}

TEST(UpdateOp, HintAndArrayFilterGates) {
  // With w 0 and no journal the write is unacknowledged.
  const auto w0 = std::make_shared<const writeconcern::WriteConcern>(
      writeconcern::WriteConcern{.W = int64_t{0}, .Journal = std::nullopt});
  // Asking for the journal makes the same w 0 an acknowledged write, so the hint is allowed with
  // it.
  const auto w0j = std::make_shared<const writeconcern::WriteConcern>(
      writeconcern::WriteConcern{.W = int64_t{0}, .Journal = true});
  struct Case {
    const char* name;
    bool hint, array_filters;
    std::shared_ptr<const writeconcern::WriteConcern> wc;
    description::VersionRange range;
    std::string want;
  };
  // The range {0, 21} passes the version gate, so the w 0 case can fail only on the write concern.
  // The passing cases expect just {"update": "c"}, as the two flags open or close a gate and write
  // no element of their own.
  const Case cases[] = {
      {"hint, range 0 to 4",
       true,
       false,
       nullptr,
       {0, 4},
       "error: the 'hint' command parameter requires a minimum server wire version of 5"},
      {"hint, w 0",
       true,
       false,
       w0,
       {0, 21},
       "error: the 'hint' command parameter cannot be used with unacknowledged writes"},
      {"hint, w 0 with journal", true, false, w0j, {0, 21}, R"({"update": "c"})"},
      {"array filters, range 0 to 5",
       false,
       true,
       nullptr,
       {0, 5},
       "error: the 'arrayFilters' command parameter requires a minimum server wire version of 6"},
      {"array filters, range 0 to 6", false, true, nullptr, {0, 6}, R"({"update": "c"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    updateOp op;
    op.collection = "c";
    // The flag is set only when the case asks for it, so the other cases run with an unset
    // optional rather than with false.
    if (c.hint) op.hint = true;
    if (c.array_filters) op.arrayFilters = true;
    op.common.writeConcern = c.wc;
    EXPECT_EQ(CommandText(op, ServerWith(c.range)), c.want);
  }
}

// Each reply starts with an `ok` element, which the response readers have to skip.
Bytes Reply(const std::function<void(Bytes&)>& body) {
  Bytes b;
  const int32_t at = bc::AppendDocumentStart(b);
  bc::AppendInt32Element(b, "ok", 1);
  body(b);
  EXPECT_FALSE(bc::AppendDocumentEnd(b, at));
  return b;
}

// The same op takes all the replies: int32 2, int64 1 and double 1.0 add up to 4, so the three
// number types are read alike.
TEST(InsertOp, CountsAddUpOverBatches) {
  insertOp op;
  const driver::ResponseInfo info;
  EXPECT_FALSE(
      op.processResponse(Reply([](Bytes& b) { bc::AppendInt32Element(b, "n", 2); }), info));
  EXPECT_FALSE(
      op.processResponse(Reply([](Bytes& b) { bc::AppendInt64Element(b, "n", 1); }), info));
  EXPECT_FALSE(
      op.processResponse(Reply([](Bytes& b) { bc::AppendDoubleElement(b, "n", 1.0); }), info));
  EXPECT_EQ(op.result.N, 4);
  base::Error err =
      op.processResponse(Reply([](Bytes& b) { bc::AppendStringElement(b, "n", "two"); }), info);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "response field 'n' is type int32 or int64, but received BSON type string");
  // The failed reply adds nothing, and the counts of the earlier batches stay.
  EXPECT_EQ(op.result.N, 4);
}

TEST(UpdateOp, UpsertedIndexesCountFromTheWholeList) {
  updateOp op;
  driver::ResponseInfo info;
  // This batch starts at statement 1000 of the whole list, so the server's index 0 must come out
  // as 1000.
  info.CurrentIndex = 1000;
  auto upserted = [](Bytes& b) {
    bc::AppendInt32Element(b, "n", 1);
    bc::AppendInt32Element(b, "nModified", 0);
    const int32_t arr = bc::AppendArrayElementStart(b, "upserted");
    // A BSON array is a document whose keys are the positions as text, hence "0". The entry has to
    // be closed before the array, since each end call fills in a length that covers what lies
    // inside it.
    const int32_t d = bc::AppendDocumentElementStart(b, "0");
    bc::AppendInt32Element(b, "index", 0);
    bc::AppendInt32Element(b, "_id", 5);
    EXPECT_FALSE(bc::AppendDocumentEnd(b, d));
    EXPECT_FALSE(bc::AppendArrayEnd(b, arr));
  };
  ASSERT_FALSE(op.processResponse(Reply(upserted), info));
  ASSERT_EQ(op.result.Upserted.size(), 1u);
  EXPECT_EQ(op.result.Upserted[0].Index, 1000);
  // The _id is compared as an int32 value, the type it had in the reply.
  EXPECT_EQ(op.result.Upserted[0].ID, bson::Value(int32_t{5}));
  EXPECT_EQ(op.result.N, 1);

  struct Case {
    const char* name;
    std::function<void(Bytes&)> body;
    std::string message;
  };
  // The type errors cover three depths: the `upserted` field itself, an entry inside it, and a
  // count. In the last case `n` stands before the bad `nModified`, which the partial check after
  // the loop relies on.
  const Case cases[] = {
      {"upserted not an array", [](Bytes& b) { bc::AppendInt32Element(b, "upserted", 1); },
       "response field 'upserted' is type array, but received BSON type 32-bit integer"},
      {"entry not a document",
       [](Bytes& b) {
         const int32_t arr = bc::AppendArrayElementStart(b, "upserted");
         bc::AppendInt32Element(b, "0", 1);
         EXPECT_FALSE(bc::AppendArrayEnd(b, arr));
       },
       "upserted value is type document, but received BSON type 32-bit integer"},
      {"nModified of another type",
       [](Bytes& b) {
         bc::AppendInt32Element(b, "n", 3);
         bc::AppendStringElement(b, "nModified", "x");
       },
       "response field 'nModified' is type int32 or int64, but received BSON type string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new op for each case, because results would otherwise carry over from one reply to the
    // next.
    updateOp bad;
    base::Error err = bad.processResponse(Reply(c.body), driver::ResponseInfo{});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.message);
  }
  // Uses the last case by its position, so the index has to follow if the table is reordered. The
  // error is dropped here because the loop already checked it.
  updateOp partial;
  (void)partial.processResponse(Reply(cases[2].body), driver::ResponseInfo{});
  EXPECT_EQ(partial.result.N, 3);  // what was read before the failure stays
}

// Collection and database are unset too, yet the deployment error is the one reported. The capital
// in "Insert" and the small letter in "update" are part of the expected texts.
TEST(WriteOps, NoDeployment) {
  insertOp ins;
  EXPECT_EQ(ins.Execute(base::Context()).Message(),
            "the Insert operation must have a Deployment set before Execute can be called");
  updateOp upd;
  EXPECT_EQ(upd.Execute(base::Context()).Message(),
            "the update operation must have a Deployment set before Execute can be called");
}

}  // namespace write_ops_test
}  // namespace quarro
