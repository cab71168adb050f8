/*
 * Checks the copier by running it on small hand-built binary documents and comparing the output
 * bytes, the Extended JSON text or the error text exactly. Hex and Document build the inputs, and
 * Text turns an error into a string that can be compared. Several tests run twice, once with the
 * binary reader and once with PlainReader around it, because the copier takes another path for a
 * reader it does not recognize as binary. The writers are reset before use, and those taken from a
 * pool are put back in the test. The last test guards the promise that depth costs heap and not
 * call stack.
 */
#include "legacybson/bson/bsonrw/copier.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "legacybson/bson/bsonrw/extjson_writer.h"
#include "legacybson/bson/bsonrw/value_reader.h"
#include "legacybson/bson/bsonrw/value_writer.h"

namespace legacybson::bsonrw {
namespace copier_test {

// Spaces are dropped, so a test can group the digits by field. Bad digits record a failure that
// shows the text and give an empty vector; an ASSERT could not be used here, since it returns from
// a void function only.
std::vector<uint8_t> Hex(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c != ' ') digits.push_back(c);
  }
  auto bytes = base::HexDecode(digits);
  EXPECT_TRUE(bytes.has_value()) << text;
  return bytes.value_or(std::vector<uint8_t>{});
}

// Gives success a text of its own, so a table can hold success and failure in one column and
// compare both with a single EXPECT_EQ.
std::string Text(const base::Error& err) { return err ? err.Message() : std::string("<nil>"); }

std::string AsString(std::span<const uint8_t> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// A reader that is not a BytesReader: forwards to a binary reader, so the copier has to take its
// value-by-value paths.
class PlainReader final : public ValueReader, public DocumentReader, public ArrayReader {
 public:
  // Keeps a reference only: the binary reader must outlive this object, and both stand at the same
  // position, because every call goes to it.
  explicit PlainReader(valueReader& vr) : vr_(vr) {}
  // On success the wrapper hands out itself and not the reader it got. Otherwise the copier would
  // meet the binary reader one level down and take its byte path from there on.
  base::Result<ArrayReader*> ReadArray() override {
    auto r = vr_.ReadArray();
    if (!r) return base::Unexpected(r.error());
    return this;
  }
  base::Result<BinaryRead> ReadBinary() override { return vr_.ReadBinary(); }
  base::Result<bool> ReadBoolean() override { return vr_.ReadBoolean(); }
  base::Result<CodeWithScopeRead> ReadCodeWithScope() override {
    auto r = vr_.ReadCodeWithScope();
    // The scope is swapped for the wrapper for the same reason as in ReadDocument; the code text
    // passes through as read.
    if (r) r->scope = this;
    return r;
  }
  base::Result<DBPointerRead> ReadDBPointer() override { return vr_.ReadDBPointer(); }
  base::Result<int64_t> ReadDateTime() override { return vr_.ReadDateTime(); }
  base::Result<primitive::Decimal128> ReadDecimal128() override { return vr_.ReadDecimal128(); }
  base::Result<DocumentReader*> ReadDocument() override {
    auto r = vr_.ReadDocument();
    if (!r) return base::Unexpected(r.error());
    return this;
  }
  base::Result<double> ReadDouble() override { return vr_.ReadDouble(); }
  base::Result<int32_t> ReadInt32() override { return vr_.ReadInt32(); }
  base::Result<int64_t> ReadInt64() override { return vr_.ReadInt64(); }
  base::Result<std::string> ReadJavascript() override { return vr_.ReadJavascript(); }
  base::Error ReadMaxKey() override { return vr_.ReadMaxKey(); }
  base::Error ReadMinKey() override { return vr_.ReadMinKey(); }
  base::Error ReadNull() override { return vr_.ReadNull(); }
  base::Result<primitive::ObjectID> ReadObjectID() override { return vr_.ReadObjectID(); }
  base::Result<RegexRead> ReadRegex() override { return vr_.ReadRegex(); }
  base::Result<std::string> ReadString() override { return vr_.ReadString(); }
  base::Result<std::string> ReadSymbol() override { return vr_.ReadSymbol(); }
  base::Result<TimestampRead> ReadTimestamp() override { return vr_.ReadTimestamp(); }
  base::Error ReadUndefined() override { return vr_.ReadUndefined(); }
  base::Error Skip() override { return vr_.Skip(); }
  bsontype::Type Type() const override { return vr_.Type(); }
  // An error passes through unchanged, which matters for ErrEOD: it is how the copier learns that
  // the document has ended. The key is moved out of the result and only the value reader is
  // replaced.
  base::Result<std::pair<std::string, ValueReader*>> ReadElement() override {
    auto r = vr_.ReadElement();
    if (!r) return base::Unexpected(r.error());
    return std::pair<std::string, ValueReader*>{std::move(r->first), this};
  }
  base::Result<ValueReader*> ReadValue() override {
    auto r = vr_.ReadValue();
    if (!r) return base::Unexpected(r.error());
    return this;
  }

 private:
  valueReader& vr_;
};

// Every type, a nested document and array, a code-with-scope value and an old binary.
const char* kEveryType =
    "01 6400 000000000000F03F"
    "02 7300 03000000 686900"
    "03 6F00 0C000000 10 6100 01000000 00"
    "04 6100 0D000000 08 3000 01 08 3100 00 00"
    "05 6200 06000000 02 02000000 0102"
    "06 7500"
    "07 6900 0102030405060708090A0B0C"
    "09 7400 E803000000000000"
    "0A 6E00"
    "0B 7200 6100 696D7800"
    "0C 7000 02000000 6E00 0102030405060708090A0B0C"
    "0D 6A00 02000000 6600"
    "0E 7900 02000000 7900"
    "0F 7700 16000000 02000000 6300 0C000000 10 6100 01000000 00"
    "10 3300 07000000"
    "11 7A00 01000000 02000000"
    "12 3600 0800000000000000"
    "13 6500 0100000000000000 0200000000000000"
    "7F 7800"
    "FF 6D00";

// Puts a length and a terminator around the elements. An array's bytes have the same layout, so
// tests use it for arrays as well.
std::vector<uint8_t> Document(std::string_view elements_hex) {
  std::vector<uint8_t> elements = Hex(elements_hex);
  std::vector<uint8_t> doc(4);
  doc.insert(doc.end(), elements.begin(), elements.end());
  doc.push_back(0);
  // The length can be stored only now, because it counts itself and the terminator. Nine bytes of
  // elements give 4 + 9 + 1 = 14, stored as 0E000000.
  base::StoreLE32(doc.data(), static_cast<uint32_t>(doc.size()));
  return doc;
}

// The output must equal the input byte for byte, for both readers and for the copy from raw bytes.
// The regex options in kEveryType are already in sorted order, since CopyDocument sorts them and
// would otherwise change the bytes.
TEST(Copier, BinaryToBinaryReproducesTheBytes) {
  const std::vector<uint8_t> doc = Document(kEveryType);
  for (bool plain : {false, true}) {
    SCOPED_TRACE(plain ? "plain reader" : "binary reader");
    valueReader vr;
    vr.reset(doc);
    PlainReader pr(vr);
    valueWriter vw;
    vw.reset({});
    // The cast gives both arms of the conditional the common type ValueReader; PlainReader and
    // valueReader do not convert to each other.
    ASSERT_EQ(Copier{}.CopyDocument(vw, plain ? static_cast<ValueReader&>(pr) : vr), nullptr);
    EXPECT_EQ(std::vector<uint8_t>(vw.Bytes().begin(), vw.Bytes().end()), doc);

    valueWriter from_bytes;
    from_bytes.reset({});
    ASSERT_EQ(Copier{}.CopyDocumentFromBytes(from_bytes, doc), nullptr);
    EXPECT_EQ(std::vector<uint8_t>(from_bytes.Bytes().begin(), from_bytes.Bytes().end()), doc);
  }
}

// A binary of the old subtype 0x02 whose inner length is not its length less 4 is corrupt: the
// reader refuses it rather than read its data as the next element, so every value-by-value copy
// (binary or plain reader, Extended JSON) fails where it would have written another document; a
// sound one copies to the same bytes, and the raw-bytes copy moves the bytes as they are.
TEST(Copier, OldBinaryWithAnotherInnerLengthIsRefused) {
  // An error of "<nil>" marks a sound binary. The data field is compared only for those, so the
  // corrupt cases leave it empty.
  struct Case {
    const char* name;
    const char* value;  // the binary's bytes; its data look like a double element under "k"
    const char* data;
    std::string error;
  };
  // The outer length counts the inner length field and the data but not the subtype byte. In the
  // first case 7 = 4 + 3, so the inner length has to be 3; the corrupt cases change one of the two
  // numbers. The last has only three bytes after the subtype, too few for an inner length at all.
  const Case cases[] = {
      {"inner is length less 4", "07000000 02 03000000 016B01", "016B01", "<nil>"},
      {"no data", "04000000 02 00000000", "", "<nil>"},
      {"inner 0", "06000000 02 00000000 016B", "",
       "binary subtype 0x02 inner length 0 does not match length 6 less 4"},
      {"inner is length less 5", "07000000 02 02000000 016B01", "",
       "binary subtype 0x02 inner length 2 does not match length 7 less 4"},
      {"inner is length less 3", "07000000 02 04000000 016B01", "",
       "binary subtype 0x02 inner length 4 does not match length 7 less 4"},
      {"inner negative", "07000000 02 FFFFFFFF 016B01", "",
       "binary subtype 0x02 inner length -1 does not match length 7 less 4"},
      {"length below 4", "03000000 02 016B01", "",
       "binary subtype 0x02 length 3 is too short to hold an inner length"},
  };
  // One pool serves all cases, so a writer that stopped in the middle of a corrupt document can be
  // used again for the next case. Its leftover text must not show up there.
  static ExtJSONValueWriterPool pool;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool valid = c.error == "<nil>";
    const std::vector<uint8_t> value = Hex(c.value);
    // b: the binary, then x: 2.5.
    const std::vector<uint8_t> doc =
        Document(std::string("05 6200 ") + c.value + " 01 7800 0000000000000440");

    valueReader one;
    // Sets the reader on a bare value, without type code or key, so the reader's own check is
    // tested apart from the copier.
    one.resetToValue(bsontype::Binary, value);
    auto read = one.ReadBinary();
    EXPECT_EQ(read ? std::string("<nil>") : read.error().Message(), c.error);
    // The data handed out must not include the four bytes of the inner length.
    if (read) EXPECT_EQ(read->data, Hex(c.data));

    for (bool plain : {false, true}) {
      SCOPED_TRACE(plain ? "plain reader" : "binary reader");
      valueReader vr;
      vr.reset(doc);
      PlainReader pr(vr);
      valueWriter vw;
      vw.reset({});
      EXPECT_EQ(Text(Copier{}.CopyDocument(vw, plain ? static_cast<ValueReader&>(pr) : vr)),
                c.error);
      // After an error the writer holds an unfinished document, so the bytes are compared for
      // sound input only.
      if (valid) EXPECT_EQ(std::vector<uint8_t>(vw.Bytes().begin(), vw.Bytes().end()), doc);
    }

    SliceWriter sink;
    std::unique_ptr<ValueWriter> xw = pool.Get(&sink, /*canonical=*/true, false);
    EXPECT_EQ(Text(Copier{}.CopyDocumentFromBytes(*xw, doc)), c.error);
    // Put is called after failed copies too: it takes the unfinished text back out of the sink's
    // storage. For a sound document the closing bracket has already handed the text to the sink,
    // and Put leaves it alone.
    ASSERT_TRUE(pool.Put(xw));
    if (valid) {
      EXPECT_EQ(AsString(sink.buf), R"({"b":{"$binary":{"base64":")" +
                                        base::Base64Encode(Hex(c.data)) +
                                        R"(","subType":"02"}},"x":{"$numberDouble":"2.5"}})");
    }

    valueWriter raw;
    raw.reset({});
    // Must succeed for the corrupt cases as well, since this path does not look inside the values.
    ASSERT_EQ(Copier{}.CopyDocumentFromBytes(raw, doc), nullptr);
    EXPECT_EQ(std::vector<uint8_t>(raw.Bytes().begin(), raw.Bytes().end()), doc);
  }
}

// Options stored as "xmi" are written as "imx". So even from binary reader to binary writer,
// CopyDocument may give other bytes than it read when the input is not in sorted order.
TEST(Copier, RegexOptionsComeOutSorted) {
  const std::vector<uint8_t> doc = Document("0B 7200 6100 786D6900");
  valueReader vr;
  vr.reset(doc);
  valueWriter vw;
  vw.reset({});
  ASSERT_EQ(Copier{}.CopyDocument(vw, vr), nullptr);
  EXPECT_EQ(std::vector<uint8_t>(vw.Bytes().begin(), vw.Bytes().end()),
            Document("0B 7200 6100 696D7800"));
}

TEST(Copier, RawBytesErrors) {
  struct Case {
    const char* hex;
    const char* want;
  };
  // Each input breaks one step of the raw walk, in the order the walk meets them: the length
  // field, its range, the terminator, the key, the value. A negative length gives the same text as
  // a missing one, with the size of the input as the length. In the last case 10 = 4 + 1 + 2 + 3,
  // which leaves three bytes for an integer that needs four.
  const Case cases[] = {
      {"050000", "couldn't read length from src, not enough bytes. length=3"},
      {"FFFFFFFF 00", "couldn't read length from src, not enough bytes. length=5"},
      {"02000000 00", "invalid document length: length=2 is shorter than the length field itself"},
      {"10000000 0000000000000000",
       "length read exceeds number of bytes available. length=16 bytes=12"},
      {"0C000000 00 01020304050607",
       "document end byte found before end of document. remaining bytes=[1 2 3 4 5 6 7]"},
      {"04000000", "EOF"},
      {"08000000 10 616263", "invalid key found. remaining bytes=[97 98 99]"},
      {"0A000000 10 6100 010000",
       "not enough bytes available to read type. bytes=3 type=32-bit integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    const auto bytes = Hex(c.hex);
    valueWriter vw;
    vw.reset({});
    EXPECT_EQ(Text(Copier{}.CopyDocumentFromBytes(vw, bytes)), c.want);
  }
}

// The writer starts on an element and not at the top level, so the document is written as an
// element's value: type 03, an empty key (just its zero byte), then the five bytes of an empty
// document.
TEST(Copier, EmptyDocumentAtAnElement) {
  BSONValueWriterPool pool;
  SliceWriter sink;
  auto vw = pool.GetAtModeElement(&sink);
  ASSERT_EQ(Copier{}.CopyDocumentFromBytes(*vw, Hex("05000000 00")), nullptr);
  // The end of this inner document does not finish a top-level one, so the bytes are flushed
  // before the sink is read.
  ASSERT_EQ(vw->Flush(), nullptr);
  EXPECT_EQ(sink.buf, Hex("03 00 05000000 00"));
  EXPECT_TRUE(pool.Put(vw));
}

// The source keys "5" and "9" become "0" and "1", because the array writer numbers its elements
// itself. The array's length is 4 + 7 + 7 + 1 = 19, or 0x13.
TEST(Copier, ArrayBytesAreRenumbered) {
  valueWriter vw;
  vw.reset({});
  auto dw = vw.WriteDocument();
  auto ew = (*dw)->WriteDocumentElement("a");
  auto aw = (*ew)->WriteArray();
  ASSERT_EQ(Copier{}.CopyBytesToArrayWriter(**aw, Document("10 3500 01000000 10 3900 02000000")),
            nullptr);
  // The copy leaves the array open, so the caller closes it and then the document around it, inner
  // one first.
  ASSERT_EQ((*aw)->WriteArrayEnd(), nullptr);
  ASSERT_EQ((*dw)->WriteDocumentEnd(), nullptr);
  EXPECT_EQ(std::vector<uint8_t>(vw.Bytes().begin(), vw.Bytes().end()),
            Document("04 6100 13000000 10 3000 01000000 10 3100 02000000 00"));
}

// 0x14 names no type, so the copy is refused even though reader and writer are both binary.
TEST(Copier, UnknownType) {
  valueReader vr;
  const auto bytes = Hex("00");
  vr.resetToValue(bsontype::Type{0x14}, bytes);
  valueWriter vw;
  vw.reset({});
  // Puts the writer where a value is allowed, so the error can come only from the type and not
  // from the writer's mode.
  vw.push(mode::mElement);
  EXPECT_EQ(Text(Copier{}.CopyValue(vw, vr)), "Cannot copy unknown BSON type invalid");
}

// The same call with two kinds of destination: the binary writer takes the bytes unread, while the
// Extended JSON writer needs the value decoded first.
TEST(Copier, ValueFromBytes) {
  // Into a binary writer the bytes go as they are, even a string whose prefix is wrong.
  valueWriter vw;
  vw.reset({});
  vw.push(mode::mElement);
  ASSERT_EQ(Copier{}.CopyValueFromBytes(vw, bsontype::String, Hex("09000000 6869")), nullptr);
  // The bytes 02 00 are the element header, the string type and an empty key. The prefix 9 is kept
  // although only two bytes follow it.
  EXPECT_EQ(std::vector<uint8_t>(vw.Bytes().begin(), vw.Bytes().end()), Hex("02 00 09000000 6869"));

  ExtJSONValueWriterPool pool;
  SliceWriter sink;
  auto ew = pool.Get(&sink, true, false);
  auto dw = ew->WriteDocument();
  auto el = (*dw)->WriteDocumentElement("s");
  ASSERT_EQ(Copier{}.CopyValueFromBytes(**el, bsontype::String, Hex("03000000 686900")), nullptr);
  // The decoding used a reader borrowed from the copier's pool, and it must be back by now. The
  // check is "at least one", because other tests may have left more there.
  EXPECT_GE(IdleCopierReadersForTest(), 1u);
  ASSERT_EQ((*dw)->WriteDocumentEnd(), nullptr);
  EXPECT_EQ(AsString(sink.buf), R"({"s":"hi"})");
  EXPECT_TRUE(pool.Put(ew));
}

// Index 0 holds the results of the binary reader and index 1 those of the plain one. Comparing the
// two shows that the byte path and the value-by-value path agree.
TEST(Copier, AppendsAgreeForEveryReader) {
  const std::vector<uint8_t> doc =
      Document("02 7300 03000000 686900 04 6100 0D000000 08 3000 01 08 3100 00 00");
  // The same results whether the reader is a BytesReader or not.
  std::vector<std::pair<bsontype::Type, std::vector<uint8_t>>> values[2];
  std::vector<uint8_t> arrays[2];
  std::vector<uint8_t> docs[2];
  for (int plain = 0; plain < 2; ++plain) {
    SCOPED_TRACE(plain);
    valueReader vr;
    vr.reset(doc);
    PlainReader pr(vr);
    ValueReader& r = plain ? static_cast<ValueReader&>(pr) : vr;
    auto dr = r.ReadDocument();
    ASSERT_TRUE(dr.has_value());
    auto s = (*dr)->ReadElement();
    ASSERT_TRUE(s.has_value());
    // Copying the string also moves the reader past it; the ReadElement below relies on this to
    // find the array.
    auto v = Copier{}.CopyValueToBytes(*s->second);
    ASSERT_TRUE(v.has_value()) << v.error().Message();
    values[plain].push_back(*v);
    auto a = (*dr)->ReadElement();
    ASSERT_TRUE(a.has_value());
    ASSERT_EQ(Copier{}.AppendArrayBytes(arrays[plain], *a->second), nullptr);

    // A second reader is needed for the whole document, because the first one already stands
    // inside it.
    valueReader whole;
    whole.reset(doc);
    PlainReader whole_plain(whole);
    ASSERT_EQ(Copier{}.AppendDocumentBytes(docs[plain],
                                           plain ? static_cast<ValueReader&>(whole_plain) : whole),
              nullptr);
  }
  EXPECT_EQ(values[0], values[1]);
  EXPECT_EQ(values[0][0].first, bsontype::String);
  EXPECT_EQ(values[0][0].second, Hex("03000000 686900"));
  EXPECT_EQ(arrays[0], arrays[1]);
  EXPECT_EQ(arrays[0], Hex("0D000000 08 3000 01 08 3100 00 00"));
  EXPECT_EQ(docs[0], doc);
  EXPECT_EQ(docs[1], doc);
  // The plain reader's values were gathered in a binary writer from the copier's pool, which must
  // have been given back.
  EXPECT_GE(IdleCopierWritersForTest(), 1u);
}

// The copier has to find ErrEOD inside the wrapping error. If it compared the error directly, the
// end of the document would count as a failure and the copy would return it.
TEST(Copier, ErrEODWrappedStillEndsTheDocument) {
  // A reader whose end marker comes wrapped in another error.
  class Wrapping final : public DocumentReader {
   public:
    base::Result<std::pair<std::string, ValueReader*>> ReadElement() override {
      return base::Unexpected(base::Wrap(ErrEOD, "scope"));
    }
  };
  Wrapping dr;
  // Only ReadDocument matters to this test: it hands out the wrapping reader. The other reads
  // return blank values just to fill the interface. The source does not own the document reader,
  // which must outlive it.
  class Source final : public ValueReader {
   public:
    explicit Source(DocumentReader& dr) : dr_(dr) {}
    base::Result<ArrayReader*> ReadArray() override { return static_cast<ArrayReader*>(nullptr); }
    base::Result<BinaryRead> ReadBinary() override { return BinaryRead{}; }
    base::Result<bool> ReadBoolean() override { return false; }
    base::Result<CodeWithScopeRead> ReadCodeWithScope() override { return CodeWithScopeRead{}; }
    base::Result<DBPointerRead> ReadDBPointer() override { return DBPointerRead{}; }
    base::Result<int64_t> ReadDateTime() override { return 0; }
    base::Result<primitive::Decimal128> ReadDecimal128() override { return {}; }
    base::Result<DocumentReader*> ReadDocument() override { return &dr_; }
    base::Result<double> ReadDouble() override { return 0.0; }
    base::Result<int32_t> ReadInt32() override { return 0; }
    base::Result<int64_t> ReadInt64() override { return 0; }
    base::Result<std::string> ReadJavascript() override { return ""; }
    base::Error ReadMaxKey() override { return nullptr; }
    base::Error ReadMinKey() override { return nullptr; }
    base::Error ReadNull() override { return nullptr; }
    base::Result<primitive::ObjectID> ReadObjectID() override { return primitive::ObjectID{}; }
    base::Result<RegexRead> ReadRegex() override { return RegexRead{}; }
    base::Result<std::string> ReadString() override { return ""; }
    base::Result<std::string> ReadSymbol() override { return ""; }
    base::Result<TimestampRead> ReadTimestamp() override { return TimestampRead{}; }
    base::Error ReadUndefined() override { return nullptr; }
    base::Error Skip() override { return nullptr; }
    bsontype::Type Type() const override { return bsontype::EmbeddedDocument; }

   private:
    DocumentReader& dr_;
  };
  Source src(dr);
  valueWriter out;
  out.reset({});
  ASSERT_EQ(Copier{}.CopyDocument(out, src), nullptr);
  // The first ReadElement already reports the end, so the result is an empty document: a length of
  // 5 and the terminator.
  EXPECT_EQ(std::vector<uint8_t>(out.Bytes().begin(), out.Bytes().end()), Hex("05000000 00"));
}

// A copy that called itself once per level would need 100000 nested calls here and could exhaust
// the thread's stack.
TEST(Copier, DeepNestingNeedsNoStack) {
  // 100000 arrays, each the only element of the one around it.
  constexpr int kDepth = 100000;
  // Level i from the outside is 8 * (kDepth - i) + 5 bytes long: its length, the element header
  // 04 30 00, the level inside it, and its own terminator.
  std::vector<uint8_t> doc;
  doc.reserve(static_cast<size_t>(kDepth) * 8 + 5);
  for (int i = 0; i < kDepth; ++i) {
    // The outermost length is 8 * 100000 + 5 = 800005, or 0x0C3505. It fits in three bytes, so the
    // fourth byte of each length is written as 0.
    const auto length = static_cast<uint32_t>(8 * (kDepth - i) + 5);
    doc.insert(doc.end(), {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
                           static_cast<uint8_t>(length >> 16), 0, 0x04, 0x30, 0x00});
  }
  // The innermost array is empty: five bytes, its length and its terminator.
  doc.insert(doc.end(), {0x05, 0, 0, 0, 0});
  // One terminator for each level opened in the loop. Together that makes 7 * 100000 + 5 + 100000
  // = 800005 bytes, the length given at the front.
  doc.insert(doc.end(), static_cast<size_t>(kDepth), uint8_t{0});
  valueReader vr;
  vr.reset(doc);
  // The plain reader forces the walk; a byte copy would not touch the nesting.
  PlainReader pr(vr);
  valueWriter vw;
  vw.reset({});
  ASSERT_EQ(Copier{}.CopyDocument(vw, pr), nullptr);
  // The form with both ends also compares the sizes, and a failure does not print 800005 bytes.
  EXPECT_TRUE(std::equal(doc.begin(), doc.end(), vw.Bytes().begin(), vw.Bytes().end()));
}

}  // namespace copier_test
}  // namespace legacybson::bsonrw
