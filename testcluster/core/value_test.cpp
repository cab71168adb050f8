#include "testcluster/core/value.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "quarro-driver/bsoncore/append.h"
#include "testcluster/core/ext_json.h"
#include "testcluster/core/values_for_test.h"

namespace testcluster {
namespace value_test {

namespace bc = quarro::bsoncore;

std::vector<uint8_t> Close(std::vector<uint8_t> doc, int32_t start) {
  EXPECT_FALSE(bc::AppendDocumentEnd(doc, start));
  return doc;
}

// A document with one element of every type, built with the project's appenders.
std::vector<uint8_t> EveryType() {
  std::vector<uint8_t> d;
  int32_t start = bc::AppendDocumentStart(d);
  bc::AppendDoubleElement(d, "dbl", 1.5);
  bc::AppendStringElement(d, "str", "héllo");
  int32_t sub = bc::AppendDocumentElementStart(d, "doc");
  bc::AppendInt32Element(d, "x", 1);
  EXPECT_FALSE(bc::AppendDocumentEnd(d, sub));
  int32_t arr = bc::AppendArrayElementStart(d, "arr");
  bc::AppendInt64Element(d, "0", 7);
  bc::AppendNullElement(d, "1");
  EXPECT_FALSE(bc::AppendArrayEnd(d, arr));
  const uint8_t bin[] = {1, 2, 3};
  bc::AppendBinaryElement(d, "bin", 4, bin);
  bc::AppendBinaryElement(d, "old", 2, bin);  // with its inner length
  bc::AppendUndefinedElement(d, "undef");
  bc::AppendBooleanElement(d, "bool", true);
  bc::AppendDateTimeElement(d, "date", -5);
  bc::AppendRegexElement(d, "re", "^a", "i");
  bc::AppendJavaScriptElement(d, "js", "f()");
  bc::AppendSymbolElement(d, "sym", "s");
  bc::AppendTimestampElement(d, "ts", 10, 3);
  bc::AppendDecimal128Element(d, "dec", 0x3040000000000000ull, 12);
  bc::AppendMinKeyElement(d, "min");
  bc::AppendMaxKeyElement(d, "max");
  return Close(std::move(d), start);
}

TEST(ParseDocument, RoundTripsEveryTypeByteForByte) {
  std::vector<uint8_t> bytes = EveryType();
  base::Result<Document> doc = ParseDocument(bytes);
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_EQ(EncodeDocument(*doc), bytes);

  EXPECT_EQ(doc->Get("str")->str, "héllo");
  EXPECT_EQ(doc->Get("arr")->doc.size(), 2u);
  EXPECT_EQ(doc->Get("ts")->num, (int64_t{10} << 32) | 3);
  EXPECT_DOUBLE_EQ(doc->Get("dec")->AsDouble(), 12.0);
}

TEST(ParseDocument, RejectsMalformedInput) {
  std::vector<uint8_t> good = EveryType();
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<uint8_t> long_len = good;
  long_len[0] += 1;
  std::vector<uint8_t> no_terminator = good;
  no_terminator.back() = 1;
  std::vector<uint8_t> trailing = good;
  trailing.push_back(0);
  std::vector<uint8_t> bad_type = {8, 0, 0, 0, 0x42, 'a', 0, 0};
  std::vector<uint8_t> string_len = {14, 0, 0, 0, 2, 'a', 0, 100, 0, 0, 0, 'x', 0, 0};
  std::vector<uint8_t> bool_byte = {9, 0, 0, 0, 8, 'a', 0, 2, 0};
  const Case cases[] = {
      {"empty", {}},
      {"length past the end", long_len},
      {"missing closing byte", no_terminator},
      {"trailing bytes", trailing},
      {"unknown type", bad_type},
      {"string length past the end", string_len},
      {"boolean byte 2", bool_byte},
      {"truncated header", {5, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ParseDocument(c.bytes));
  }
}

// The deprecated binary subtype 2 repeats its data length inside: int32 n - 4 after the subtype.
// Any other inner length makes the value corrupt, refused by the parser and the check alike; a
// sound one keeps its whole payload and encodes back to its bytes, and its Extended JSON shows the
// data alone and reads back to the same value. Fixtures by hand: {b: the binary, c: int32 9}.
TEST(ParseDocument, OldBinaryInnerLengthIsTheLengthLessFour) {
  struct Case {
    const char* name;
    std::vector<uint8_t> value;
    const char* error;  // a part of the parser's text; null when the value is sound
  };
  const Case cases[] = {
      {"inner is length less 4", {7, 0, 0, 0, 2, 3, 0, 0, 0, 1, 'k', 1}, nullptr},
      {"no data", {4, 0, 0, 0, 2, 0, 0, 0, 0}, nullptr},
      {"inner 0", {6, 0, 0, 0, 2, 0, 0, 0, 0, 1, 'k'}, "inner length 0 where its length 6 needs 2"},
      {"inner is length less 5",
       {7, 0, 0, 0, 2, 2, 0, 0, 0, 1, 'k', 1},
       "inner length 2 where its length 7 needs 3"},
      {"inner is length less 3",
       {7, 0, 0, 0, 2, 4, 0, 0, 0, 1, 'k', 1},
       "inner length 4 where its length 7 needs 3"},
      {"inner negative",
       {7, 0, 0, 0, 2, 0xFF, 0xFF, 0xFF, 0xFF, 1, 'k', 1},
       "inner length -1 where its length 7 needs 3"},
      {"length below 4", {3, 0, 0, 0, 2, 1, 'k', 1}, "length 3 is below 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> d = {0, 0, 0, 0, 5, 'b', 0};
    d.insert(d.end(), c.value.begin(), c.value.end());
    d.insert(d.end(), {0x10, 'c', 0, 9, 0, 0, 0, 0});
    d[0] = static_cast<uint8_t>(d.size());
    base::Result<Document> doc = ParseDocument(d);
    EXPECT_EQ(doc.has_value(), c.error == nullptr);
    EXPECT_EQ(ValidateDocument(d) == nullptr, c.error == nullptr);
    if (c.error != nullptr) {
      ASSERT_FALSE(doc.has_value());
      EXPECT_NE(doc.error().Message().find(c.error), std::string::npos) << doc.error().Message();
      continue;
    }
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(EncodeDocument(*doc), d);
    const Value* b = doc->Get("b");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->str.size(), c.value.size() - 5);  // the payload, inner length included
    const std::string json = ToExtendedJson(*doc, /*canonical=*/true);
    const std::string data64 = base::Base64Encode(std::span<const uint8_t>(c.value).subspan(9));
    EXPECT_NE(json.find("\"base64\":\"" + data64 + "\",\"subType\":\"02\""), std::string::npos)
        << json;
    base::Result<Document> back = ParseExtendedJson(json);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(EncodeDocument(*back), d);
  }
}

// The check without a tree takes a key to be as long as the one before it and confirms that
// with one read: keys that grow, shrink or stay the same length, near the end of a document or
// not, must be judged as the parser judges them, also with any one byte changed.
TEST(ValidateDocument, AgreesWithTheParserOnKeysOfChangingLength) {
  const std::vector<std::vector<std::string>> key_lists = {
      {"a", "b", "cc", "d", "eeeeeee", "fffffff", "gggggggg", "hhhhhhh", "i"},
      {"field1", "field2", "field10", "field11", "f", "longer_than_eight"},
      {"seven77", "seven77x", "seven7", "", "x"},
  };
  for (const std::vector<std::string>& keys : key_lists) {
    std::vector<uint8_t> d;
    int32_t start = bc::AppendDocumentStart(d);
    for (const std::string& k : keys) bc::AppendInt32Element(d, k, 7);
    int32_t sub = bc::AppendDocumentElementStart(d, keys.back());
    for (const std::string& k : keys) bc::AppendBooleanElement(d, k, true);
    ASSERT_FALSE(bc::AppendDocumentEnd(d, sub));
    d = Close(std::move(d), start);
    SCOPED_TRACE(keys.front());
    EXPECT_FALSE(ValidateDocument(d));
    for (size_t i = 4; i < d.size(); ++i) {
      for (uint8_t b : {uint8_t{0}, uint8_t{'k'}, uint8_t{1}}) {
        std::vector<uint8_t> changed = d;
        changed[i] = b;
        SCOPED_TRACE(i);
        EXPECT_EQ(!ValidateDocument(changed), ParseDocument(changed).has_value());
      }
    }
  }
}

bool HasArray(const Document& d) {
  for (const Field& f : d.fields()) {
    if (f.value.type == Type::kArray || HasArray(f.value.doc)) return true;
  }
  return false;
}

// The parser accepts what the check accepts, and each document it accepts encodes back to the
// bytes it came from (arrays aside), whatever one byte of a well-formed document is changed to:
// lengths that lie, types that change the size of what follows, keys that run on. The parser sizes
// each level's list from a first look at its elements, which must neither read past the bytes nor
// change what is parsed.
TEST(ParseDocument, AnyOneByteChangedParsesToThoseBytesOrFails) {
  std::vector<uint8_t> nested;
  int32_t start = bc::AppendDocumentStart(nested);
  int32_t outer = bc::AppendDocumentElementStart(nested, "outer");
  std::vector<uint8_t> every = EveryType();
  bc::AppendDocumentElement(nested, "every", every);
  bc::AppendStringElement(nested, "after", "tail");
  ASSERT_FALSE(bc::AppendDocumentEnd(nested, outer));
  // Code with a scope, by hand: type, key, total length, the code as a counted string, the scope.
  const std::string code = "g()";
  const auto total = static_cast<int32_t>(4 + 4 + code.size() + 1 + every.size());
  const auto code_len = static_cast<int32_t>(code.size() + 1);
  nested.insert(nested.end(), {0x0F, 'c', 'w', 's', 0});
  nested.insert(nested.end(), reinterpret_cast<const uint8_t*>(&total),
                reinterpret_cast<const uint8_t*>(&total) + 4);
  nested.insert(nested.end(), reinterpret_cast<const uint8_t*>(&code_len),
                reinterpret_cast<const uint8_t*>(&code_len) + 4);
  nested.insert(nested.end(), code.begin(), code.end());
  nested.push_back(0);
  nested.insert(nested.end(), every.begin(), every.end());
  bc::AppendDBPointerElement(nested, "ptr", "db.c", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  nested = Close(std::move(nested), start);
  for (const std::vector<uint8_t>& good : {every, nested}) {
    base::Result<Document> doc = ParseDocument(good);
    ASSERT_TRUE(doc) << doc.error().Message();
    ASSERT_EQ(EncodeDocument(*doc), good);
    for (size_t i = 0; i < good.size(); ++i) {
      for (uint8_t b : {uint8_t{0}, uint8_t{1}, uint8_t{4}, uint8_t{0x7f}, uint8_t{0xff}}) {
        std::vector<uint8_t> changed = good;
        changed[i] = b;
        SCOPED_TRACE(testing::Message() << "byte " << i << " = " << int{b});
        base::Result<Document> parsed = ParseDocument(changed);
        EXPECT_EQ(parsed.has_value(), !ValidateDocument(changed));
        // The encoder writes array keys anew, so only a tree without arrays comes back whole.
        if (parsed && !HasArray(*parsed)) EXPECT_EQ(EncodeDocument(*parsed), changed);
      }
    }
  }
}

TEST(ParseDocument, BoundsNesting) {
  // 300 nested documents: each level is {"a": {...}}.
  std::vector<uint8_t> d;
  std::vector<int32_t> starts;
  starts.push_back(bc::AppendDocumentStart(d));
  for (int i = 0; i < 300; ++i) starts.push_back(bc::AppendDocumentElementStart(d, "a"));
  while (!starts.empty()) {
    ASSERT_FALSE(bc::AppendDocumentEnd(d, starts.back()));
    starts.pop_back();
  }
  base::Result<Document> doc = ParseDocument(d);
  ASSERT_FALSE(doc);
  // The path is cut to its first keys and the depth, however deep the input goes.
  EXPECT_EQ(doc.error().Message(),
            "element a.a.a... (201 levels deep): document nesting is too deep (more than 200 "
            "levels)");

  // A shallow fault names its whole path.
  std::vector<uint8_t> shallow;
  int32_t top = bc::AppendDocumentStart(shallow);
  int32_t sub = bc::AppendDocumentElementStart(shallow, "outer");
  bc::AppendBooleanElement(shallow, "flag", true);
  ASSERT_FALSE(bc::AppendDocumentEnd(shallow, sub));
  ASSERT_FALSE(bc::AppendDocumentEnd(shallow, top));
  shallow[shallow.size() - 3] = 7;  // the boolean's byte
  doc = ParseDocument(shallow);
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().Message(), "element outer.flag: boolean byte is invalid");
}

TEST(EncodeDocument, RewritesArrayKeys) {
  Document d;
  d.Append("a", Value::Array({Value::Int32(1), Value::String("x")}));
  std::vector<uint8_t> want;
  int32_t start = bc::AppendDocumentStart(want);
  int32_t arr = bc::AppendArrayElementStart(want, "a");
  bc::AppendInt32Element(want, "0", 1);
  bc::AppendStringElement(want, "1", "x");
  ASSERT_FALSE(bc::AppendArrayEnd(want, arr));
  EXPECT_EQ(EncodeDocument(d), Close(std::move(want), start));
}

// A stored document spliced into a reply encodes exactly as its parsed tree would, in a document
// and nested in an array, and prints as the tree does.
TEST(EncodeDocument, StoredDocumentEncodesAsItsTree) {
  Document inner;
  inner.Append("_id", Value::Int32(7))
      .Append("n", Value::Doc(Document().Append("x", Value::String("y"))))
      .Append("a", Value::Array({Value::Int64(1), Value::Null()}));
  DocPtr stored = StoredDocument::FromTree(inner);
  Document spliced;
  spliced.Append("k", Value::Int32(1))
      .Append("full", Value::StoredDoc(stored))
      .Append("list", Value::Array({Value::StoredDoc(stored)}));
  Document parsed;
  parsed.Append("k", Value::Int32(1))
      .Append("full", Value::Doc(inner))
      .Append("list", Value::Array({Value::Doc(inner)}));
  EXPECT_EQ(EncodeDocument(spliced), EncodeDocument(parsed));
  EXPECT_EQ(ToDebugString(spliced), ToDebugString(parsed));
}

// A stored document of exactly `size` bytes: {_id: id, pad: "xx..."}.
DocPtr StoredOfSize(int32_t id, size_t size) {
  Document d;
  d.Append("_id", Value::Int32(id)).Append("pad", Value::String(std::string(size - 24, 'x')));
  DocPtr stored = StoredDocument::FromTree(std::move(d));
  EXPECT_EQ(stored->size(), size);
  return stored;
}

std::vector<DocPtr> StoredOfSizes(std::initializer_list<size_t> sizes) {
  std::vector<DocPtr> docs;
  for (size_t n : sizes) docs.push_back(StoredOfSize(static_cast<int32_t>(docs.size()), n));
  return docs;
}

// A cursor reply as the commands build it, with fields before and after the batch so that
// every enclosing length spans borrowed bytes.
Document BatchReply(std::vector<DocPtr> batch) {
  Document cursor;
  cursor.Append("nextBatch", Value::StoredArray(std::move(batch)))
      .Append("id", Value::Int64(0x1234567890))
      .Append("ns", Value::String("db.c"));
  Document reply;
  reply.Append("cursor", Value::Doc(std::move(cursor))).Append("ok", Value::Double(1));
  return reply;
}

// Borrowing leaves the encoding byte for byte what AppendDocument writes once the borrowed bytes
// are put back before their offsets, after a prefix already in the buffer too, and borrows
// exactly the stored documents at or over the threshold, viewing them where they lie.
TEST(AppendDocumentBorrowing, PutBackTogetherIsTheWholeEncoding) {
  const size_t k = kMinBorrowedBytes;
  DocPtr big = StoredOfSize(99, 4 * k);
  struct Case {
    std::string name;
    Document doc;
    size_t want_borrowed;  // pieces
  };
  std::vector<Case> cases;
  cases.push_back({"empty batch", BatchReply({}), 0});
  cases.push_back({"small documents only", BatchReply(StoredOfSizes({24, 100, k - 1})), 0});
  cases.push_back({"at and over the threshold", BatchReply(StoredOfSizes({k, k + 1, 3 * k})), 3});
  cases.push_back(
      {"small and large interleaved", BatchReply(StoredOfSizes({k, 30, 2 * k, k - 1, 40, k})), 3});
  cases.push_back({"a batch of 10000", BatchReply(std::vector<DocPtr>(10000, big)), 10000});
  {
    Document d;
    d.Append("one", Value::StoredDoc(big))
        .Append("sub", Obj({{"list", Value::StoredArray({big, big})}, {"after", I(1)}}))
        .Append("tail", S("t"));
    cases.push_back({"stored document values nested", std::move(d), 3});
  }
  cases.push_back({"no stored documents", D({{"ok", Value::Double(0)}, {"errmsg", S("no")}}), 0});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> want = {1, 2, 3};
    AppendDocument(want, c.doc);
    std::vector<uint8_t> out = {1, 2, 3};
    std::vector<BorrowedBytes> borrowed;
    size_t borrowed_bytes = AppendDocumentBorrowing(out, c.doc, borrowed);
    ASSERT_EQ(borrowed.size(), c.want_borrowed);

    std::vector<uint8_t> whole;
    size_t from = 0;
    size_t total = 0;
    for (const BorrowedBytes& b : borrowed) {
      ASSERT_GE(b.at, from);
      ASSERT_LE(b.at, out.size());
      ASSERT_GE(b.bytes.size(), kMinBorrowedBytes);
      whole.insert(whole.end(), out.begin() + static_cast<ptrdiff_t>(from),
                   out.begin() + static_cast<ptrdiff_t>(b.at));
      whole.insert(whole.end(), b.bytes.begin(), b.bytes.end());
      from = b.at;
      total += b.bytes.size();
    }
    whole.insert(whole.end(), out.begin() + static_cast<ptrdiff_t>(from), out.end());
    EXPECT_EQ(borrowed_bytes, total);
    EXPECT_EQ(whole, want);
  }
  // The pieces view the stored bytes themselves; nothing was copied for them.
  std::vector<uint8_t> out;
  std::vector<BorrowedBytes> borrowed;
  (void)AppendDocumentBorrowing(out, BatchReply({big}), borrowed);
  ASSERT_EQ(borrowed.size(), 1u);
  EXPECT_EQ(borrowed[0].bytes.data(), big->bytes().data());
}

TEST(ToDebugString, PrintsTheServerStyle) {
  Document d;
  d.Append("_id", Value::Int32(1)).Append("s", Value::String("x")).Append("d", Value::Double(2));
  EXPECT_EQ(ToDebugString(d), "{ _id: 1, s: \"x\", d: 2.0 }");
}

}  // namespace value_test
}  // namespace testcluster
