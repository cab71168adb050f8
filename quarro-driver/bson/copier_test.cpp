/*
 * Checks that the copier gives the same bytes whichever route a value takes, and that it stops
 * cleanly on bad input, on failing writers and on deep nesting. PlainWriter and PlainReader wrap
 * the binary writer and reader but hide their raw-bytes interfaces, which pushes the copier onto
 * its value-by-value walk; the unwrapped classes let it move byte ranges where it can. AllTypes
 * supplies a document for the round trips, Nested builds the deep ones, and OnSmallStack runs
 * those where recursion would overflow. Results are mostly compared as hexadecimal text, so a
 * mismatch can be read in the test output.
 */
#include "quarro-driver/bson/copier.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "quarro-driver/bson/extjson_writer.h"
#include "quarro-driver/bsoncore/append.h"

namespace quarro::bson {
namespace copier_test {

// Bytes from hexadecimal digits; spaces are ignored.
std::vector<uint8_t> Hex(std::string_view text) {
  // Dropping the spaces lets the literals be grouped by field. Text that does not decode records a
  // failure without stopping the test, and the caller then gets an empty list.
  std::string digits;
  for (char c : text) {
    if (c != ' ') digits.push_back(c);
  }
  auto b = base::HexDecode(digits);
  EXPECT_TRUE(b.has_value()) << text;
  return b.value_or(std::vector<uint8_t>{});
}

// Success becomes the text "<nil>", so a table can hold expected successes and failures in one
// string column.
std::string ErrText(const base::Error& err) { return err ? err.Message() : "<nil>"; }

// The tests compare returned errors with this very object, which shows that the copier passes an
// error on instead of wrapping it in a new one.
const base::Error ErrInjected = base::New("injected failure");

// A writer with no raw-bytes capability, so the copier must hand it every value one by one. It
// forwards to a binary writer (whose bytes the test compares) and can fail its n-th operation.
class PlainWriter final : public ValueWriter, public DocumentWriter, public ArrayWriter {
 public:
  // fail_at: the 1-based operation that returns ErrInjected; 0 for none.
  explicit PlainWriter(int fail_at = 0) : fail_at_(fail_at) {}

  // Whatever the inner writer holds so far. This works in the middle of a document too, which is
  // how StopsAtTheFirstError looks at the output of a copy that failed.
  std::span<const uint8_t> Bytes() const { return w_.Bytes(); }
  // The writer as an element of a document, so that any value may be written first.
  ValueWriter* AsElement() {
    (void)w_.WriteDocumentElement("");
    // The element is opened on w_ directly, past Gate, so it does not use up an operation number.
    // It does show in the output: the bytes begin with the value's type and the zero byte of the
    // empty key, such as 04 00 for an array.
    return this;
  }

  // Gate comes first, so an injected failure leaves w_ untouched. The writer that w_ hands out is
  // only checked for an error and then dropped; returning it would give the copier the binary
  // writer and with it the raw-bytes path this class exists to close.
  base::Result<ArrayWriter*> WriteArray() override {
    if (base::Error err = Gate()) return base::Unexpected(err);
    if (auto r = w_.WriteArray(); !r) return base::Unexpected(r.error());
    return this;
  }
  base::Error WriteBinary(std::span<const uint8_t> data) override {
    return Call([&] { return w_.WriteBinary(data); });
  }
  base::Error WriteBinaryWithSubtype(std::span<const uint8_t> data, uint8_t subtype) override {
    return Call([&] { return w_.WriteBinaryWithSubtype(data, subtype); });
  }
  base::Error WriteBoolean(bool b) override {
    return Call([&] { return w_.WriteBoolean(b); });
  }
  // The scope's elements come back through this same object. One PlainWriter can stand for any
  // level of nesting because w_ keeps track of which container is open.
  base::Result<DocumentWriter*> WriteCodeWithScope(std::string_view code) override {
    if (base::Error err = Gate()) return base::Unexpected(err);
    if (auto r = w_.WriteCodeWithScope(code); !r) return base::Unexpected(r.error());
    return this;
  }
  base::Error WriteDBPointer(std::string_view ns, const ObjectID& oid) override {
    return Call([&] { return w_.WriteDBPointer(ns, oid); });
  }
  base::Error WriteDateTime(int64_t millis) override {
    return Call([&] { return w_.WriteDateTime(millis); });
  }
  base::Error WriteDecimal128(const Decimal128& d) override {
    return Call([&] { return w_.WriteDecimal128(d); });
  }
  base::Result<DocumentWriter*> WriteDocument() override {
    if (base::Error err = Gate()) return base::Unexpected(err);
    if (auto r = w_.WriteDocument(); !r) return base::Unexpected(r.error());
    return this;
  }
  base::Error WriteDouble(double f) override {
    return Call([&] { return w_.WriteDouble(f); });
  }
  base::Error WriteInt32(int32_t i) override {
    return Call([&] { return w_.WriteInt32(i); });
  }
  base::Error WriteInt64(int64_t i) override {
    return Call([&] { return w_.WriteInt64(i); });
  }
  base::Error WriteJavascript(std::string_view code) override {
    return Call([&] { return w_.WriteJavascript(code); });
  }
  base::Error WriteMaxKey() override {
    return Call([&] { return w_.WriteMaxKey(); });
  }
  base::Error WriteMinKey() override {
    return Call([&] { return w_.WriteMinKey(); });
  }
  base::Error WriteNull() override {
    return Call([&] { return w_.WriteNull(); });
  }
  base::Error WriteObjectID(const ObjectID& oid) override {
    return Call([&] { return w_.WriteObjectID(oid); });
  }
  base::Error WriteRegex(std::string_view pattern, std::string_view options) override {
    return Call([&] { return w_.WriteRegex(pattern, options); });
  }
  base::Error WriteString(std::string_view s) override {
    return Call([&] { return w_.WriteString(s); });
  }
  base::Error WriteSymbol(std::string_view symbol) override {
    return Call([&] { return w_.WriteSymbol(symbol); });
  }
  base::Error WriteTimestamp(uint32_t t, uint32_t i) override {
    return Call([&] { return w_.WriteTimestamp(t, i); });
  }
  base::Error WriteUndefined() override {
    return Call([&] { return w_.WriteUndefined(); });
  }
  // The copier casts the writer it gets here to look for a raw-bytes interface, so returning this
  // object decides that the element's value is written by a typed call.
  base::Result<ValueWriter*> WriteDocumentElement(std::string_view key) override {
    if (base::Error err = Gate()) return base::Unexpected(err);
    if (auto r = w_.WriteDocumentElement(key); !r) return base::Unexpected(r.error());
    return this;
  }
  base::Error WriteDocumentEnd() override {
    return Call([&] { return w_.WriteDocumentEnd(); });
  }
  // No key is passed along; w_ numbers the elements itself, which CopyArrayFromBytesRenumbers
  // relies on.
  base::Result<ValueWriter*> WriteArrayElement() override {
    if (base::Error err = Gate()) return base::Unexpected(err);
    if (auto r = w_.WriteArrayElement(); !r) return base::Unexpected(r.error());
    return this;
  }
  base::Error WriteArrayEnd() override {
    return Call([&] { return w_.WriteArrayEnd(); });
  }

 private:
  // The count goes up before the comparison, so the first operation is number 1 and a fail_at_ of
  // 0 never matches. Just one operation fails; later calls would go through again, so a copier
  // that carried on after the error would leave extra bytes behind.
  base::Error Gate() { return ++calls_ == fail_at_ ? ErrInjected : nullptr; }
  // Runs op only when Gate lets it through, so a failed operation adds nothing to w_.
  base::Error Call(const std::function<base::Error()>& op) {
    if (base::Error err = Gate()) return err;
    return op();
  }

  BinaryValueWriter w_;
  int fail_at_;
  // Operations attempted so far, the failing one included. Opening an element counts as one
  // operation and writing its value as another.
  int calls_ = 0;
};

// A reader with no raw-bytes capability over a binary reader, so the copier must read every value
// one by one. The binary reader is owned by the caller and outlives this one.
class PlainReader final : public ValueReader, public DocumentReader, public ArrayReader {
 public:
  explicit PlainReader(BinaryValueReader& r) : r_(r) {}

  // The reader returned by r_ is checked for an error and dropped. Handing it out would let the
  // copier find the binary reader's raw-bytes interface one level down.
  base::Result<ArrayReader*> ReadArray() override {
    if (auto v = r_.ReadArray(); !v) return base::Unexpected(v.error());
    return this;
  }
  base::Result<Binary> ReadBinary() override { return r_.ReadBinary(); }
  base::Result<bool> ReadBoolean() override { return r_.ReadBoolean(); }
  base::Result<ReadCodeWithScopeResult> ReadCodeWithScope() override {
    auto v = r_.ReadCodeWithScope();
    if (!v) return base::Unexpected(v.error());
    // The code text is moved out of the inner result, while the scope reader is replaced by this
    // object so that the scope is walked through the wrapper as well.
    return ReadCodeWithScopeResult{std::move(v->code), this};
  }
  base::Result<DBPointer> ReadDBPointer() override { return r_.ReadDBPointer(); }
  base::Result<int64_t> ReadDateTime() override { return r_.ReadDateTime(); }
  base::Result<Decimal128> ReadDecimal128() override { return r_.ReadDecimal128(); }
  base::Result<DocumentReader*> ReadDocument() override {
    if (auto v = r_.ReadDocument(); !v) return base::Unexpected(v.error());
    return this;
  }
  base::Result<double> ReadDouble() override { return r_.ReadDouble(); }
  base::Result<int32_t> ReadInt32() override { return r_.ReadInt32(); }
  base::Result<int64_t> ReadInt64() override { return r_.ReadInt64(); }
  base::Result<std::string> ReadJavascript() override { return r_.ReadJavascript(); }
  base::Error ReadMaxKey() override { return r_.ReadMaxKey(); }
  base::Error ReadMinKey() override { return r_.ReadMinKey(); }
  base::Error ReadNull() override { return r_.ReadNull(); }
  base::Result<ObjectID> ReadObjectID() override { return r_.ReadObjectID(); }
  base::Result<Regex> ReadRegex() override { return r_.ReadRegex(); }
  base::Result<std::string> ReadString() override { return r_.ReadString(); }
  base::Result<std::string> ReadSymbol() override { return r_.ReadSymbol(); }
  base::Result<Timestamp> ReadTimestamp() override { return r_.ReadTimestamp(); }
  base::Error ReadUndefined() override { return r_.ReadUndefined(); }
  base::Error Skip() override { return r_.Skip(); }
  // The copier chooses its read operation from this type, so it has to follow the position of r_
  // at each moment and is not cached.
  bsoncore::Type Type() const override { return r_.Type(); }
  base::Result<ReadElementResult> ReadElement() override {
    auto v = r_.ReadElement();
    if (!v) return base::Unexpected(v.error());
    // Keeps the key but swaps the value's reader for this object, which has the same position
    // because both go through r_.
    return ReadElementResult{std::move(v->key), this};
  }
  base::Result<ValueReader*> ReadValue() override {
    if (auto v = r_.ReadValue(); !v) return base::Unexpected(v.error());
    return this;
  }

 private:
  // A reference, so position is shared: a test may drive the binary reader directly and then read
  // the current value through this wrapper.
  BinaryValueReader& r_;
};

// Makes an owned copy, because the writers in the cases below are locals that end with their
// lambda, while the result is compared afterwards.
std::vector<uint8_t> Bytes(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

// One element of every type, nested containers, and a code-with-scope whose scope holds two
// elements, laid out as a server would (regex options sorted, old binary with its inner length).
std::vector<uint8_t> AllTypes() {
  using namespace bsoncore;  // NOLINT: the appenders read better unqualified here
  const ObjectIDBytes oid{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  std::vector<uint8_t> d;
  // Each Start gives an index that goes to the matching End, and inner containers are closed
  // before the ones around them. The length prefix counts everything inside, so it cannot be known
  // until then.
  const int32_t start = AppendDocumentStart(d);
  AppendDoubleElement(d, "d", 1.5);
  // The text has five characters but six bytes in UTF-8, so a length counted in characters would
  // not survive the round trip.
  AppendStringElement(d, "s", "h\xc3\xa9llo");
  const int32_t sub = AppendDocumentElementStart(d, "doc");
  AppendInt32Element(d, "x", 1);
  const int32_t inner = AppendArrayElementStart(d, "y");
  AppendInt32Element(d, "0", 2);
  AppendStringElement(d, "1", "z");
  EXPECT_EQ(AppendArrayEnd(d, inner), nullptr);
  EXPECT_EQ(AppendDocumentEnd(d, sub), nullptr);
  const int32_t arr = AppendArrayElementStart(d, "arr");
  AppendInt64Element(d, "0", 3);
  AppendNullElement(d, "1");
  // An empty document as the last array element makes the walk close two containers in a row
  // without a value between them.
  const int32_t empty = AppendDocumentElementStart(d, "2");
  EXPECT_EQ(AppendDocumentEnd(d, empty), nullptr);
  EXPECT_EQ(AppendArrayEnd(d, arr), nullptr);
  const std::vector<uint8_t> data{1, 2, 3};
  AppendBinaryElement(d, "bin", 0x00, data);
  // The old subtype repeats the data length inside the value: outer length 7, inner length 3, then
  // the three data bytes. The walk has to strip the inner length on reading and restore it on
  // writing.
  AppendBinaryElement(d, "old", 0x02, data);
  AppendUndefinedElement(d, "u");
  AppendObjectIDElement(d, "oid", oid);
  AppendBooleanElement(d, "t", true);
  // A negative value covers times before the epoch, which must keep their sign.
  AppendDateTimeElement(d, "dt", -5);
  AppendNullElement(d, "n");
  AppendRegexElement(d, "re", "^a.*b$", "im");
  AppendDBPointerElement(d, "dbp", "db.coll", oid);
  AppendJavaScriptElement(d, "js", "f()");
  AppendSymbolElement(d, "sym", "sy");
  // c: code "x", scope {a: 1, b: 2}
  const std::vector<uint8_t> cws =
      Hex("0f 6300 1d000000 02000000 7800 13000000 10 6100 01000000 10 6200 02000000 00");
  // Appended as raw bytes. The value's length 0x1d is 29: 4 for itself, 6 for the string x (its
  // length 2, then 78 00) and 19 for the scope. The scope's 0x13 is 4 for its length, 7 for each
  // int32 element and 1 for the end byte. The type byte 0f and the key are not counted.
  d.insert(d.end(), cws.begin(), cws.end());
  AppendInt32Element(d, "i32", -7);
  // The two halves differ, so swapping seconds and increment on the way would change the bytes.
  AppendTimestampElement(d, "ts", 5, 1);
  // Needs more than 32 bits, so a copy that narrowed the value would be caught.
  AppendInt64Element(d, "i64", int64_t{1} << 40);
  AppendDecimal128Element(d, "dec", 0x3040000000000000, 1);
  AppendMaxKeyElement(d, "max");
  AppendMinKeyElement(d, "min");
  EXPECT_EQ(AppendDocumentEnd(d, start), nullptr);
  return d;
}

// Every way of moving a whole document gives back exactly the source bytes, whether it moves
// byte ranges (binary reader or writer on either side) or walks value by value (plain ones).
TEST(Copier, DocumentPathsKeepTheBytes) {
  const std::vector<uint8_t> doc = AllTypes();
  // Stands for output the caller already has. Appending must leave these two bytes in front and
  // put the document straight after them.
  const std::vector<uint8_t> prefix{0xAA, 0xBB};
  struct Case {
    const char* name;
    std::function<base::Result<std::vector<uint8_t>>()> copy;
    std::vector<uint8_t> want;
  };
  // The cases differ in which side can move bytes. CopyDocumentToBytes and AppendDocumentBytes
  // take the document from a binary reader in one piece, and walk a plain reader into a pooled
  // writer. CopyDocument walks the elements even between two binary ends. CopyDocumentFromBytes
  // steps over the raw elements and hands each value to a binary writer as bytes, or reads it
  // through a pooled reader for a plain writer. Each lambda makes its own reader, so no case
  // starts from a position another has left.
  const std::vector<Case> cases = {
      {"CopyDocumentToBytes, binary reader",
       [&]() { return CopyDocumentToBytes(*NewBufferedDocumentReader(doc)); }, doc},
      {"CopyDocumentToBytes, plain reader",
       [&]() {
         auto vr = NewBufferedDocumentReader(doc);
         PlainReader pr(*vr);
         return CopyDocumentToBytes(pr);
       },
       doc},
      {"AppendDocumentBytes keeps the list in front, plain reader",
       [&]() -> base::Result<std::vector<uint8_t>> {
         auto vr = NewBufferedDocumentReader(doc);
         PlainReader pr(*vr);
         std::vector<uint8_t> out = prefix;
         if (base::Error err = AppendDocumentBytes(out, pr)) return base::Unexpected(err);
         return out;
       },
       [&] {
         std::vector<uint8_t> w = prefix;
         w.insert(w.end(), doc.begin(), doc.end());
         return w;
       }()},
      {"AppendDocumentBytes keeps the list in front, binary reader",
       [&]() -> base::Result<std::vector<uint8_t>> {
         auto vr = NewBufferedDocumentReader(doc);
         std::vector<uint8_t> out = prefix;
         if (base::Error err = AppendDocumentBytes(out, *vr)) return base::Unexpected(err);
         return out;
       },
       [&] {
         std::vector<uint8_t> w = prefix;
         w.insert(w.end(), doc.begin(), doc.end());
         return w;
       }()},
      {"CopyDocument, binary reader to binary writer",
       [&]() -> base::Result<std::vector<uint8_t>> {
         auto vr = NewBufferedDocumentReader(doc);
         BinaryValueWriter vw;
         if (base::Error err = CopyDocument(vw, *vr)) return base::Unexpected(err);
         return Bytes(vw.Bytes());
       },
       doc},
      {"CopyDocument, plain reader to plain writer",
       [&]() -> base::Result<std::vector<uint8_t>> {
         auto vr = NewBufferedDocumentReader(doc);
         PlainReader pr(*vr);
         PlainWriter pw;
         if (base::Error err = CopyDocument(pw, pr)) return base::Unexpected(err);
         return Bytes(pw.Bytes());
       },
       doc},
      {"CopyDocumentFromBytes, binary writer",
       [&]() -> base::Result<std::vector<uint8_t>> {
         BinaryValueWriter vw;
         if (base::Error err = CopyDocumentFromBytes(vw, doc)) return base::Unexpected(err);
         return Bytes(vw.Bytes());
       },
       doc},
      {"CopyDocumentFromBytes, plain writer",
       [&]() -> base::Result<std::vector<uint8_t>> {
         PlainWriter pw;
         if (base::Error err = CopyDocumentFromBytes(pw, doc)) return base::Unexpected(err);
         return Bytes(pw.Bytes());
       },
       doc},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.copy();
    ASSERT_TRUE(got.has_value()) << ErrText(got.error());
    // Comparing hexadecimal text instead of byte lists makes the first differing field easy to
    // find in a failure.
    EXPECT_EQ(base::HexEncode(*got), base::HexEncode(c.want));
  }
}

// A value read off an element as bytes and written into another writer's element through the
// bytes path arrives unchanged, and the reader moves on to the next element.
TEST(Copier, ValueBytesRoundTrip) {
  const std::vector<uint8_t> doc = AllTypes();
  auto vr = NewBufferedDocumentReader(doc);
  // Wraps the same reader that the loop advances, so after each ReadElement the wrapper stands on
  // the value just reached without any call of its own.
  PlainReader plain(*vr);
  // The same elements, read alternately through the bytes path and the plain walk.
  auto dr = vr->ReadDocument();
  ASSERT_TRUE(dr.has_value());
  BinaryValueWriter vw;
  auto dw = vw.WriteDocument();
  ASSERT_TRUE(dw.has_value());
  // The route flips with each element: d goes by bytes, s by the walk, doc by bytes, arr by the
  // walk, and so on down the document. That way the walk also gets the code-with-scope value c.
  for (bool use_plain = false;; use_plain = !use_plain) {
    auto elem = (*dr)->ReadElement();
    if (!elem) {
      ASSERT_TRUE(base::Is(elem.error(), ErrEOD)) << ErrText(elem.error());
      break;
    }
    SCOPED_TRACE(elem->key);
    // The element's own reader can hand over its bytes. The plain one cannot, so its value is
    // copied as a lone value into a pooled writer, and the type and bytes are taken from there.
    auto got = use_plain ? CopyValueToBytes(plain) : CopyValueToBytes(*elem->value);
    ASSERT_TRUE(got.has_value()) << ErrText(got.error());
    auto ew = (*dw)->WriteDocumentElement(elem->key);
    ASSERT_TRUE(ew.has_value());
    ASSERT_EQ(CopyValueFromBytes(**ew, got->first, got->second), nullptr);
  }
  ASSERT_EQ((*dw)->WriteDocumentEnd(), nullptr);
  // A value left half read, or read too far, would upset the elements after it, so this one
  // comparison covers both the values and the reader's movement.
  EXPECT_EQ(base::HexEncode(vw.Bytes()), base::HexEncode(doc));
}

TEST(Copier, CopyValueToBytesOfAnInt32) {
  const std::vector<uint8_t> doc = Hex("0c000000 10 6100 07000000 00");
  for (bool plain : {false, true}) {
    SCOPED_TRACE(plain ? "plain reader" : "binary reader");
    auto vr = NewBufferedDocumentReader(doc);
    PlainReader pr(*vr);
    // Only vr is driven to the element; pr follows because it holds a reference to it.
    ASSERT_TRUE(vr->ReadDocument().has_value());
    ASSERT_TRUE(vr->ReadElement().has_value());
    auto got = plain ? CopyValueToBytes(pr) : CopyValueToBytes(*vr);
    ASSERT_TRUE(got.has_value()) << ErrText(got.error());
    EXPECT_EQ(got->first, TypeInt32);
    // Just the four value bytes: the type is returned beside them, and the key is not part of the
    // value.
    EXPECT_EQ(got->second, Hex("07000000"));
  }
}

TEST(Copier, AppendArrayBytes) {
  // {a: [1, "x"]}
  const std::vector<uint8_t> doc =
      Hex("1d000000 04 6100 15000000 10 3000 01000000 02 3100 02000000 7800 00 00");
  // Skips 7 bytes, the document's length (4), the type byte (1) and the key a with its zero (2),
  // and drops the document's end byte. The remaining 21 bytes match the array's own length of
  // 0x15.
  const std::vector<uint8_t> arr(doc.begin() + 7, doc.end() - 1);
  for (bool plain : {false, true}) {
    SCOPED_TRACE(plain ? "plain reader" : "binary reader");
    auto vr = NewBufferedDocumentReader(doc);
    PlainReader pr(*vr);
    ASSERT_TRUE(vr->ReadDocument().has_value());
    ASSERT_TRUE(vr->ReadElement().has_value());
    // One byte already in the output, to show that the array is appended and does not replace what
    // was there.
    std::vector<uint8_t> out{0x01};
    // A binary reader appends its value bytes straight to out. The plain reader's array is first
    // built in a pooled writer and then inserted at the end of out.
    ASSERT_EQ(plain ? AppendArrayBytes(out, pr) : AppendArrayBytes(out, *vr), nullptr);
    std::vector<uint8_t> want{0x01};
    want.insert(want.end(), arr.begin(), arr.end());
    EXPECT_EQ(base::HexEncode(out), base::HexEncode(want));
  }
}

TEST(Copier, CopyArrayFromBytesRenumbers) {
  // An array whose keys are wrong ("5", "x"): the destination numbers the elements itself.
  const std::vector<uint8_t> arr = Hex("13000000 10 3500 01000000 10 7800 02000000 00");
  // An array cannot be the first thing written at the top level, so the destination is an element
  // with an empty key.
  PlainWriter pw;
  ASSERT_EQ(CopyArrayFromBytes(*pw.AsElement(), arr), nullptr);
  // The leading 04 00 is that element's type and empty key. In the array only the key bytes
  // change, 35 to 30 and 78 to 31; the new keys are as long as the old, so the length stays 0x13.
  EXPECT_EQ(base::HexEncode(pw.Bytes()),
            base::HexEncode(Hex("04 00 13000000 10 3000 01000000 10 3100 02000000 00")));
}

// The texts the copier makes itself when it walks raw document bytes.
TEST(Copier, CopyBytesToValueWriterErrors) {
  struct Case {
    const char* name;
    std::vector<uint8_t> src;
    std::string want;  // "" for success
  };
  // The length quoted in the first two length errors is the number of bytes supplied, not the
  // declared length. Some traces: a declared length of 4 leaves nothing after the prefix, which
  // gives EOF; a length of 10 with an end byte at once leaves 1 2 3 4 0 over; with type 10 and key
  // a it leaves 3 bytes where an int32 needs 4. Type 14 has no known value length, so it fails the
  // same check even with 4 bytes there.
  const std::vector<Case> cases = {
      {"empty document", Hex("05000000 00"), ""},
      {"bytes past the declared length are ignored", Hex("05000000 00 ffff"), ""},
      {"no room for the end byte", Hex("04000000"), "EOF"},
      {"three bytes", Hex("050000"), "couldn't read length from src, not enough bytes. length=3"},
      {"negative length", Hex("ffffffff 00"),
       "couldn't read length from src, not enough bytes. length=5"},
      {"length shorter than its field", Hex("02000000 00"),
       "invalid document length: length=2 is shorter than the length field itself"},
      {"length beyond the bytes", Hex("10000000 0a 6100 000000"),
       "length read exceeds number of bytes available. length=16 bytes=10"},
      {"end byte before the end", Hex("0a000000 00 01020304 00"),
       "document end byte found before end of document. remaining bytes=[1 2 3 4 0]"},
      {"key without its zero byte", Hex("08000000 10 616263"),
       "invalid key found. remaining bytes=[97 98 99]"},
      {"value cut short", Hex("0a000000 10 6100 010000"),
       "not enough bytes available to read type. bytes=3 type=32-bit integer"},
      {"unknown type byte", Hex("0b000000 14 6100 01000000"),
       "not enough bytes available to read type. bytes=4 type=invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counts the calls to the element callback. The callback runs before the size of the value is
    // checked, so a value that is cut short has already opened its element.
    int opened = 0;
    BinaryValueWriter vw;
    auto dw = vw.WriteDocument();
    ASSERT_TRUE(dw.has_value());
    base::Error err = CopyBytesToValueWriter(c.src, [&](std::string_view key) {
      ++opened;
      return (*dw)->WriteDocumentElement(key);
    });
    EXPECT_EQ(ErrText(err), c.want.empty() ? "<nil>" : c.want);
    // Both successful inputs are empty documents, so an opened element would mean that the end
    // byte, or the bytes past the declared length, had been taken for an element.
    if (c.want.empty()) {
      EXPECT_EQ(opened, 0);
    }
    // Matching text is not enough here, since callers may test for the end-of-input sentinel
    // itself.
    if (c.want == "EOF") {
      EXPECT_TRUE(base::Is(err, ErrEOF));
    }
  }
}

// A binary of the old subtype 0x02 whose inner length is not its length less 4 is corrupt. The
// reader refuses it rather than read data bytes as the next element, so a value-by-value copy
// (binary or plain reader and writer, or Extended JSON) fails instead of writing another document,
// while a sound one copies to the same bytes. The raw-bytes road moves the bytes as they are.
TEST(Copier, OldBinaryWithAnotherInnerLengthIsRefused) {
  struct Case {
    const char* name;
    // The outer length counts the inner length field and the data, but not the subtype byte. A
    // sound value therefore has inner equal to length less 4, as in 7 and 3.
    int32_t length;
    int32_t inner;
    std::string error;
  };
  const Case cases[] = {
      {"inner is length less 4", 7, 3, "<nil>"},
      {"no data", 4, 0, "<nil>"},
      {"inner 0", 6, 0, "binary subtype 0x02 inner length 0 does not match length 6 less 4"},
      {"inner is length less 5", 7, 2,
       "binary subtype 0x02 inner length 2 does not match length 7 less 4"},
      {"inner is length less 3", 7, 4,
       "binary subtype 0x02 inner length 4 does not match length 7 less 4"},
      {"inner negative", 7, -1,
       "binary subtype 0x02 inner length -1 does not match length 7 less 4"},
      {"length below 4", 3, 0, "binary subtype 0x02 length 3 is too short to hold an inner length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // b: the binary, whose data look like a double element under "k"; then x: 2.5.
    std::vector<uint8_t> value;
    bsoncore::AppendInt32(value, c.length);
    value.push_back(0x02);
    // With an outer length of 3 there is no room for an inner length, so the data bytes follow the
    // subtype directly.
    if (c.length >= 4) bsoncore::AppendInt32(value, c.inner);
    std::vector<uint8_t> data;
    // The amount of data follows the outer length, not the inner one, so the document around the
    // value stays well formed. For length 7 the loop runs over 4, 5 and 6 and gives 01, k, 01,
    // whatever the inner length claims.
    for (int32_t i = c.length >= 4 ? 4 : 0; i < c.length; ++i) {
      data.push_back(i % 2 == 0 ? 0x01 : 'k');
    }
    value.insert(value.end(), data.begin(), data.end());
    std::vector<uint8_t> doc;
    const int32_t start = bsoncore::AppendDocumentStart(doc);
    bsoncore::AppendHeader(doc, bsoncore::TypeBinary, "b");
    doc.insert(doc.end(), value.begin(), value.end());
    // A second element after the binary, so that reading too few or too many bytes of b would also
    // damage x.
    bsoncore::AppendDoubleElement(doc, "x", 2.5);
    ASSERT_EQ(bsoncore::AppendDocumentEnd(doc, start), nullptr);
    const bool valid = c.error == "<nil>";

    // First the value alone, without a document around it, to show that the refusal comes from the
    // reader and not from the copier.
    auto read = NewBufferedValueReader(TypeBinary, value)->ReadBinary();
    EXPECT_EQ(ErrText(read ? base::Error() : read.error()), c.error);
    if (read) EXPECT_EQ(read->Data, data);

    auto vr = NewBufferedDocumentReader(doc);
    BinaryValueWriter vw;
    // Both ends are binary, yet CopyDocument still reads and writes value by value, so the inner
    // length is checked.
    EXPECT_EQ(ErrText(CopyDocument(vw, *vr)), c.error);
    if (valid) EXPECT_EQ(base::HexEncode(vw.Bytes()), base::HexEncode(doc));

    auto plain_source = NewBufferedDocumentReader(doc);
    PlainReader pr(*plain_source);
    PlainWriter pw;
    EXPECT_EQ(ErrText(CopyDocument(pw, pr)), c.error);
    if (valid) EXPECT_EQ(base::HexEncode(pw.Bytes()), base::HexEncode(doc));

    // The source is raw bytes here, but a plain writer cannot take them, so each value goes
    // through a pooled reader and meets the same check.
    PlainWriter from_bytes;
    EXPECT_EQ(ErrText(CopyDocumentFromBytes(from_bytes, doc)), c.error);

    ExtJSONValueWriter xw(nullptr, /*canonical=*/true, /*escape_html=*/false);
    EXPECT_EQ(ErrText(CopyDocumentFromBytes(xw, doc)), c.error);
    if (valid) {
      // The text carries the data without the inner length; the subtype 02 is what records that
      // the value had one.
      EXPECT_EQ(xw.Text(), R"({"b":{"$binary":{"base64":")" + base::Base64Encode(data) +
                               R"(","subType":"02"}},"x":{"$numberDouble":"2.5"}})");
    }

    // The binary writer takes the value bytes unchecked, so this copy succeeds for the corrupt
    // cases too and reproduces them exactly. Only the outer length is needed to find where the
    // value ends.
    BinaryValueWriter raw;
    ASSERT_EQ(CopyDocumentFromBytes(raw, doc), nullptr);
    EXPECT_EQ(base::HexEncode(raw.Bytes()), base::HexEncode(doc));
  }
}

// Errors of the reader, the writer and the open-element operation come back unchanged and stop
// the copy; what was written before stays.
TEST(Copier, StopsAtTheFirstError) {
  const std::vector<uint8_t> doc = Hex("13000000 10 6100 01000000 10 6200 02000000 00");

  // The callback fails for the first key, before any value has been copied.
  base::Error open_err = CopyBytesToValueWriter(
      doc,
      [](std::string_view) -> base::Result<ValueWriter*> { return base::Unexpected(ErrInjected); });
  EXPECT_EQ(open_err, ErrInjected);

  // Operations: WriteDocument, element a, WriteInt32 1, element b (fails).
  PlainWriter pw(4);
  EXPECT_EQ(CopyDocumentFromBytes(pw, doc), ErrInjected);
  // The length is still zero because it is filled in when the document ends, which was never
  // reached. Element a is complete, and nothing of b appears, since Gate failed before the call
  // got to w_.
  EXPECT_EQ(base::HexEncode(pw.Bytes()), base::HexEncode(Hex("00000000 10 6100 01000000")));

  // The operations are WriteDocument, the element a and its WriteInt32, so the third is the first
  // value written. Here the failure comes up through the walk instead of the raw-bytes loop.
  PlainWriter walked(3);  // the value of a fails
  auto vr = NewBufferedDocumentReader(doc);
  EXPECT_EQ(CopyDocument(walked, *vr), ErrInjected);

  // The reader's own error for a nested document whose length runs past its parent.
  const std::vector<uint8_t> bad = Hex("10000000 03 6100 ff000000 00 00 00 00");
  auto bad_reader = NewBufferedDocumentReader(bad);
  BinaryValueWriter vw;
  base::Error read_err = CopyDocument(vw, *bad_reader);
  // The wording is the reader's own and is left open; the test asks only for an error other than
  // the depth limit.
  EXPECT_NE(read_err, nullptr);
  EXPECT_NE(read_err, ErrMaxCopyDepthExceeded);
}

TEST(Copier, CopyValueOfUnknownType) {
  // At the top level the reader stands on no value: type 0x00.
  const std::vector<uint8_t> doc = Hex("05000000 00");
  auto vr = NewBufferedDocumentReader(doc);
  BinaryValueWriter vw;
  // Type 0x00 is no container, so the walk passes it to the scalar copy, which has no case for it.
  EXPECT_EQ(ErrText(CopyValue(**vw.WriteDocumentElement("x"), *vr)),
            "cannot copy unknown BSON type invalid");

  // This needs the plain writer: a binary one would take the empty value under type 0x20 without
  // looking at it, and there would be no error to test.
  PlainWriter pw;
  EXPECT_EQ(ErrText(CopyValueFromBytes(*pw.AsElement(), Type{0x20}, {})),
            "cannot copy unknown BSON type invalid");
}

// A document of `levels` nested containers: the outermost a document, the ones inside documents
// (0x03) or arrays (0x04), each the single element "0" of its parent, the innermost empty. Built
// front and back separately so that a deep one costs linear time.
std::vector<uint8_t> Nested(int levels, uint8_t inner_type) {
  std::vector<uint8_t> out;
  for (int m = levels; m >= 1; --m) {
    // m counts the levels from this one inwards. A level needs 5 bytes for its length and end
    // byte, and a nested one 3 more for the type and key in its parent, hence 8 for each level
    // inside. Two levels give 13: 0d000000 03 3000 05000000 00 00.
    const int32_t length = 5 + 8 * (m - 1);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(length >> (8 * i)));
    // The innermost level has no child, so no element header follows its length.
    if (m > 1) out.insert(out.end(), {inner_type, '0', 0});
  }
  // The containers all close at the very end, so their end bytes form one run, one for each level.
  out.insert(out.end(), static_cast<size_t>(levels), 0);
  return out;
}

// Runs fn on a thread with a 64 KiB stack, where an unbounded recursion over nesting would crash.
void OnSmallStack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // The small stack turns recursion by nesting depth into a crash at the 100000-level cases, where
  // a default stack might happen to be large enough.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 64 * 1024), 0);
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  // Only the address of fn is passed, which is sound because the join below keeps this function
  // from returning before the thread is done. The cast removes const just to fit the void pointer;
  // body puts it back.
  ASSERT_EQ(pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&fn)), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
}

TEST(Copier, NestingIsBounded) {
  struct Case {
    const char* name;
    int levels;
    uint8_t inner_type;
    bool ok;
  };
  // The walk refuses a container when the levels already open reach 200, so level 200 is opened
  // and level 201 is not. CopyDocument starts with the outermost document on its stack; the
  // raw-bytes route starts with an empty stack and counts that document as one outer level. Both
  // therefore stop at the same depth.
  const std::vector<Case> cases = {
      {"documents at the limit", kMaxCopyDepth, 0x03, true},
      {"arrays at the limit", kMaxCopyDepth, 0x04, true},
      {"documents one past the limit", kMaxCopyDepth + 1, 0x03, false},
      {"arrays one past the limit", kMaxCopyDepth + 1, 0x04, false},
      {"hostile documents", 100000, 0x03, false},
      {"hostile arrays", 100000, 0x04, false},
  };
  // Each walk of the copier, with readers and writers that force the value-by-value path.
  using Copy = std::function<base::Result<std::vector<uint8_t>>(std::span<const uint8_t>)>;
  const std::vector<std::pair<const char*, Copy>> copies = {
      {"CopyDocument",
       [](std::span<const uint8_t> doc) -> base::Result<std::vector<uint8_t>> {
         auto vr = NewBufferedDocumentReader(doc);
         BinaryValueWriter vw;
         if (base::Error err = CopyDocument(vw, *vr)) return base::Unexpected(err);
         return Bytes(vw.Bytes());
       }},
      {"CopyDocumentToBytes, plain reader",
       [](std::span<const uint8_t> doc) {
         auto vr = NewBufferedDocumentReader(doc);
         PlainReader pr(*vr);
         return CopyDocumentToBytes(pr);
       }},
      {"CopyDocumentFromBytes, plain writer",
       [](std::span<const uint8_t> doc) -> base::Result<std::vector<uint8_t>> {
         PlainWriter pw;
         if (base::Error err = CopyDocumentFromBytes(pw, doc)) return base::Unexpected(err);
         return Bytes(pw.Bytes());
       }},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> doc = Nested(c.levels, c.inner_type);
    for (const auto& [copy_name, copy] : copies) {
      SCOPED_TRACE(std::string(c.name) + " / " + copy_name);
      // Declared outside the thread's function, which fills it in; it is read only after
      // OnSmallStack has joined the thread.
      base::Result<std::vector<uint8_t>> got;
      OnSmallStack([&] { got = copy(doc); });
      if (c.ok) {
        ASSERT_TRUE(got.has_value()) << ErrText(got.error());
        // At the limit the whole document must come through unchanged, so the bound does not cut
        // off the last permitted level.
        EXPECT_EQ(*got, doc);
      } else {
        ASSERT_FALSE(got.has_value());
        // Expects the depth sentinel itself, so a failure of another kind on the same input does
        // not pass for the limit.
        EXPECT_EQ(got.error(), ErrMaxCopyDepthExceeded) << ErrText(got.error());
      }
    }
  }
}

}  // namespace copier_test
}  // namespace quarro::bson
