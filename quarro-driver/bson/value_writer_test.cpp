/*
 * Drives BinaryValueWriter through its writing interfaces and compares the bytes it leaves, as
 * hex, with BSON laid out by hand. A test opens a document, asks for an element writer per key,
 * writes a value through it and closes the containers innermost first. The result is then taken
 * from the sink, which gets it at the top-level end, or from the writer's own buffer when there is
 * no sink. Other tests check refusals, the size limit, failing sinks and reading back.
 */
#include "quarro-driver/bson/value_writer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "quarro-driver/bson/value_reader.h"

namespace quarro::bson {
namespace value_writer_test {

std::string HexOf(std::span<const uint8_t> b) { return base::HexEncode(b); }

std::string ErrText(const base::Error& err) { return err ? err.Message() : "<nil>"; }

// Fails the test when a write step fails.
template <class T>
T Must(base::Result<T> r) {
  // gtest evaluates the streamed text only on failure, so error() is not asked of a result that
  // holds a value. EXPECT lets the test run on, with T{} as the value.
  EXPECT_TRUE(r.has_value()) << ErrText(r.error());
  return r.value_or(T{});
}
void Must(base::Error err) { EXPECT_FALSE(err) << ErrText(err); }

// A sink whose answer can change midway: it returns whatever err holds and drops the bytes, so
// setting err to nullptr makes later writes succeed.
class FailingSink final : public ByteSink {
 public:
  base::Error Write(std::span<const uint8_t>) override { return err; }
  base::Error err = base::New("disk full");
};

TEST(BinaryValueWriter, WritesDocumentAndArray) {
  SliceWriter sink;
  auto vw = NewDocumentWriter(sink);
  DocumentWriter* dw = Must(vw->WriteDocument());
  Must(Must(dw->WriteDocumentElement("a"))->WriteInt32(1));
  ArrayWriter* aw = Must(Must(dw->WriteDocumentElement("b"))->WriteArray());
  EXPECT_EQ(vw->ModeForTest(), Mode::kArray);
  Must(Must(aw->WriteArrayElement())->WriteBoolean(true));
  Must(aw->WriteArrayEnd());
  // The outer document lives in the top-level frame itself, so closing the array leads back to
  // kTopLevel while that document is still open.
  EXPECT_EQ(vw->ModeForTest(), Mode::kTopLevel);
  EXPECT_TRUE(sink.buf.empty());  // handed over only at the top-level end
  Must(dw->WriteDocumentEnd());
  // Length 0x18 is 24: 4 for the length itself, 7 for element a, 3 for the header of b, 9 for the
  // array and 1 for the terminator. The array's 9 are again 4 for its length, 4 for its element
  // and 1 for its terminator.
  EXPECT_EQ(HexOf(sink.buf),
            "18000000"
            "10610001000000"
            "046200"
            "09000000"
            "08300001"
            "00"
            "00");
  EXPECT_TRUE(vw->Bytes().empty());
  EXPECT_EQ(vw->ModeForTest(), Mode::kTopLevel);
}

TEST(BinaryValueWriter, SmallDocuments) {
  SliceWriter sink;
  auto vw = NewDocumentWriter(sink);
  DocumentWriter* dw = Must(vw->WriteDocument());
  Must(dw->WriteDocumentEnd());
  EXPECT_EQ(HexOf(sink.buf), "0500000000");

  // With a sink, a second document starts again at the start of the (flushed) buffer.
  sink.buf.clear();
  dw = Must(vw->WriteDocument());
  Must(Must(dw->WriteDocumentElement("a"))->WriteInt32(1));
  Must(dw->WriteDocumentEnd());
  EXPECT_EQ(HexOf(sink.buf), "0c0000001061000100000000");

  // Without one, documents follow each other in the buffer.
  auto lease = GetDocumentWriter(nullptr);
  for (int i = 0; i < 2; ++i) {
    Must(Must(lease->WriteDocument())->WriteDocumentEnd());
  }
  // Both lengths are 5: a document counts from its own start, not from the start of the buffer.
  EXPECT_EQ(HexOf(lease->Bytes()), "05000000000500000000");
}

TEST(BinaryValueWriter, ValueBytes) {
  struct Case {
    const char* name;
    std::function<base::Error(ValueWriter*)> write;
    std::string element;  // type byte, key "k", value bytes
  };
  ObjectID oid;
  oid[11] = 0x01;
  // The expected hex begins with the type byte and 6b00, the key k with its terminator. A string's
  // length counts its terminator, so the two bytes a and zero give 3. Regex options come out in
  // alphabetical order, mix as 69 6d 78.
  const Case cases[] = {
      {"double", [](ValueWriter* v) { return v->WriteDouble(1.0); }, "016b00000000000000f03f"},
      {"string with zero",
       [](ValueWriter* v) { return v->WriteString(std::string_view("a\0", 2)); },
       "026b0003000000610000"},
      {"binary", [](ValueWriter* v) { return v->WriteBinary(std::vector<uint8_t>{0xaa}); },
       "056b000100000000aa"},
      {"binary old subtype",
       [](ValueWriter* v) {
         // The old subtype carries its length twice: the outer 7 covers an inner 4-byte length
         // plus the 3 data bytes, and the inner one is 3.
         return v->WriteBinaryWithSubtype(std::vector<uint8_t>{1, 2, 3}, TypeBinaryBinaryOld);
       },
       "056b00070000000203000000010203"},
      {"undefined", [](ValueWriter* v) { return v->WriteUndefined(); }, "066b00"},
      {"objectid", [&](ValueWriter* v) { return v->WriteObjectID(oid); },
       "076b00000000000000000000000001"},
      {"boolean false", [](ValueWriter* v) { return v->WriteBoolean(false); }, "086b0000"},
      {"datetime", [](ValueWriter* v) { return v->WriteDateTime(-1); }, "096b00ffffffffffffffff"},
      {"null", [](ValueWriter* v) { return v->WriteNull(); }, "0a6b00"},
      {"regex options sorted", [](ValueWriter* v) { return v->WriteRegex("a", "mix"); },
       "0b6b0061006"
       "96d7800"},
      {"dbpointer", [&](ValueWriter* v) { return v->WriteDBPointer("x", oid); },
       "0c6b00020000007800000000000000000000000001"},
      {"javascript", [](ValueWriter* v) { return v->WriteJavascript("x"); }, "0d6b00020000007800"},
      {"symbol", [](ValueWriter* v) { return v->WriteSymbol("x"); }, "0e6b00020000007800"},
      {"int32", [](ValueWriter* v) { return v->WriteInt32(-2); }, "106b00feffffff"},
      {"timestamp increment first", [](ValueWriter* v) { return v->WriteTimestamp(2, 1); },
       "116b000100000002000000"},
      {"int64", [](ValueWriter* v) { return v->WriteInt64(1); }, "126b000100000000000000"},
      {"decimal low word first",
       [](ValueWriter* v) {
         // The first word given, 2, comes out second: the low word 1 takes the first eight bytes.
         return v->WriteDecimal128({2, 1});
       },
       "136b0001000000000000000200000000000000"},
      {"maxkey", [](ValueWriter* v) { return v->WriteMaxKey(); }, "7f6b00"},
      {"minkey", [](ValueWriter* v) { return v->WriteMinKey(); }, "ff6b00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto vw = GetDocumentWriter(nullptr);
    DocumentWriter* dw = Must(vw->WriteDocument());
    Must(c.write(Must(dw->WriteDocumentElement("k"))));
    Must(dw->WriteDocumentEnd());
    const std::string hex = HexOf(vw->Bytes());
    // Stops on a short result, because the unsigned hex.size() - 10 below would wrap around.
    ASSERT_GE(hex.size(), 10u);
    // Cuts off the document around the element: 8 hex digits of length in front and 2 of
    // terminator behind. For null, 16 digits leave the 6 of 0a6b00.
    EXPECT_EQ(hex.substr(8, hex.size() - 10), c.element);
  }
}

TEST(BinaryValueWriter, ArrayKeysAreDecimalIndexes) {
  auto vw = GetDocumentWriter(nullptr);
  DocumentWriter* dw = Must(vw->WriteDocument());
  ArrayWriter* aw = Must(Must(dw->WriteDocumentElement("a"))->WriteArray());
  for (int i = 0; i < 11; ++i) Must(Must(aw->WriteArrayElement())->WriteNull());
  Must(aw->WriteArrayEnd());
  Must(dw->WriteDocumentEnd());
  const std::string hex = HexOf(vw->Bytes());
  EXPECT_NE(hex.find("0a3900"
                     "0a313000"),
            std::string::npos)
      << hex;  // "9", then "10"
}

TEST(BinaryValueWriter, CodeWithScope) {
  auto vw = GetDocumentWriter(nullptr);
  DocumentWriter* dw = Must(vw->WriteDocument());
  DocumentWriter* scope = Must(Must(dw->WriteDocumentElement("c"))->WriteCodeWithScope("x"));
  EXPECT_EQ(vw->ModeForTest(), Mode::kDocument);
  // One end call closes both the scope and the code-with-scope value around it, filling in two
  // lengths; the mode is then back at the outer document's kTopLevel.
  Must(scope->WriteDocumentEnd());
  EXPECT_EQ(vw->ModeForTest(), Mode::kTopLevel);
  Must(dw->WriteDocumentEnd());
  // The value's own length 0x0f is 15: 4 for itself, 6 for the counted string x and 5 for the
  // empty scope. The whole is 23, or 0x17: 4, the 3-byte header, those 15 and the terminator.
  EXPECT_EQ(HexOf(vw->Bytes()),
            "17000000"
            "0f6300"
            "0f000000020000007800"
            "0500000000"
            "00");

  // And it reads back.
  auto vr = NewBufferedDocumentReader(vw->Bytes());
  ASSERT_TRUE(vr->ReadDocument().has_value());
  auto cws = vr->ReadElement()->value->ReadCodeWithScope();
  ASSERT_TRUE(cws.has_value()) << ErrText(cws.error());
  EXPECT_EQ(cws->code, "x");
  EXPECT_EQ(cws->scope->ReadElement().error(), ErrEOD);
  EXPECT_EQ(vr->ReadElement().error(), ErrEOD);
}

TEST(BinaryValueWriter, RefusedCallsWriteNothing) {
  auto vw = GetDocumentWriter(nullptr);
  EXPECT_EQ(ErrText(vw->WriteInt32(1)),
            "WriteInt32 can only write while positioned on a Element or Value but is positioned "
            "on a TopLevel");
  EXPECT_EQ(ErrText(vw->WriteArray().error()),
            "WriteArray can only write a Array while positioned on a Element or Value but is "
            "positioned on a TopLevel");
  EXPECT_EQ(ErrText(vw->WriteArrayEnd()), "incorrect mode to end array: TopLevel");
  EXPECT_EQ(ErrText(vw->WriteArrayElement().error()),
            "WriteArrayElement can only write a Value while positioned on a Array but is "
            "positioned on a TopLevel");
  EXPECT_TRUE(vw->Bytes().empty());

  DocumentWriter* dw = Must(vw->WriteDocument());
  // The open document has already reserved its length, so a refusal is checked as no growth rather
  // than as an empty buffer.
  const size_t before = vw->Bytes().size();
  // The explicit length 3 keeps the zero byte in the key. The key is accepted here and refused
  // only when a value comes, since it is written together with the type byte.
  ValueWriter* v = Must(dw->WriteDocumentElement(std::string_view("a\0b", 3)));
  EXPECT_EQ(ErrText(v->WriteInt32(1)), "BSON element key cannot contain null bytes");
  EXPECT_EQ(vw->Bytes().size(), before);
  // The refusal left the writer on the same element, so a second value can be tried. The regex
  // text is checked before the key, which still holds its zero byte, hence this message.
  EXPECT_EQ(ErrText(v->WriteRegex(std::string_view("a\0", 2), "i")),
            "BSON regex values cannot contain null bytes");
  EXPECT_EQ(ErrText(vw->WriteDocumentElement("x").error()),
            "WriteDocumentElement can only write a Element while positioned on a TopLevel or "
            "Document but is positioned on a Element with parent TopLevel");
  EXPECT_EQ(vw->Bytes().size(), before);

  auto vw2 = GetDocumentWriter(nullptr);
  DocumentWriter* dw2 = Must(vw2->WriteDocument());
  Must(Must(dw2->WriteDocumentElement("a"))->WriteArray());
  // dw2 is the same object as the array writer, and the innermost open container is the array.
  EXPECT_EQ(ErrText(dw2->WriteDocumentEnd()), "incorrect mode to end document: Array");
}

TEST(BinaryValueWriter, EndWithoutOpenDocumentIsAnError) {
  auto vw = GetDocumentWriter(nullptr);
  EXPECT_FALSE(vw->WriteDocumentEnd().IsNil());
  EXPECT_TRUE(vw->Bytes().empty());

  SliceWriter sink;
  auto flushed = NewDocumentWriter(sink);
  Must(Must(flushed->WriteDocument())->WriteDocumentEnd());
  EXPECT_FALSE(flushed->WriteDocumentEnd().IsNil());  // the buffer was handed over
  EXPECT_EQ(HexOf(sink.buf), "0500000000");
}

TEST(BinaryValueWriter, SizeLimitIsOnTheWholeBuffer) {
  // The limit is set outside the writer, hence saved here and put back at the end. The document
  // below takes 12 bytes, one more than allowed: 4 for the length, 7 for the element and 1 for the
  // terminator.
  const int64_t previous = SetMaxDocumentSizeForTest(11);
  auto vw = GetDocumentWriter(nullptr);
  DocumentWriter* dw = Must(vw->WriteDocument());
  Must(Must(dw->WriteDocumentElement("a"))->WriteInt32(1));
  base::Error err = dw->WriteDocumentEnd();
  EXPECT_EQ(ErrText(err), "document size (12) is larger than the max int32");
  ASSERT_NE(base::As<MaxDocumentSizeExceededError>(err), nullptr);
  EXPECT_EQ(base::As<MaxDocumentSizeExceededError>(err)->size(), 12);

  SetMaxDocumentSizeForTest(12);  // exactly the limit passes
  auto ok = GetDocumentWriter(nullptr);
  DocumentWriter* dw2 = Must(ok->WriteDocument());
  Must(Must(dw2->WriteDocumentElement("a"))->WriteInt32(1));
  Must(dw2->WriteDocumentEnd());
  SetMaxDocumentSizeForTest(previous);
}

TEST(BinaryValueWriter, FlushKeepsBufferOnSinkError) {
  FailingSink sink;
  auto vw = NewDocumentWriter(sink);
  DocumentWriter* dw = Must(vw->WriteDocument());
  // The top-level end flushes, so the sink's own error comes back from it.
  EXPECT_EQ(dw->WriteDocumentEnd(), sink.err);
  EXPECT_EQ(HexOf(vw->Bytes()), "0500000000");
  sink.err = nullptr;
  Must(vw->Flush());
  EXPECT_TRUE(vw->Bytes().empty());

  auto no_sink = GetDocumentWriter(nullptr);
  Must(no_sink->Flush());
}

TEST(BinaryValueWriter, WriteValueBytesAndBareElements) {
  auto vw = GetDocumentWriter(nullptr);
  // A bare element at the top level: header and value, no document around it.
  ValueWriter* v = Must(vw->WriteDocumentElement("a"));
  // Called on vw, which is the object v points to: it writes the type byte, the pending key a and
  // then these four bytes unchanged.
  Must(vw->WriteValueBytes(TypeInt32, std::vector<uint8_t>{1, 0, 0, 0}));
  (void)v;
  EXPECT_EQ(HexOf(vw->Bytes()), "10610001000000");
  // The value completed the element and the writer is back at the top level, so it is the position
  // that is refused here, not the empty value.
  EXPECT_EQ(ErrText(vw->WriteValueBytes(TypeInt32, {})),
            "WriteValueBytes can only write while positioned on a Element or Value but is "
            "positioned on a TopLevel");
}

TEST(BinaryValueWriter, RoundTripsThroughReader) {
  auto vw = GetDocumentWriter(nullptr);
  DocumentWriter* dw = Must(vw->WriteDocument());
  Must(Must(dw->WriteDocumentElement("s"))->WriteString("héllo"));
  DocumentWriter* inner = Must(Must(dw->WriteDocumentElement("d"))->WriteDocument());
  Must(Must(inner->WriteDocumentElement("t"))->WriteTimestamp(7, 9));
  Must(inner->WriteDocumentEnd());
  Must(Must(dw->WriteDocumentElement("r"))->WriteRegex("^a", "xi"));
  Must(dw->WriteDocumentEnd());

  auto vr = NewBufferedDocumentReader(vw->Bytes());
  ASSERT_TRUE(vr->ReadDocument().has_value());
  EXPECT_EQ(vr->ReadElement()->value->ReadString().value_or(""), "héllo");
  ASSERT_TRUE(vr->ReadElement()->value->ReadDocument().has_value());
  // The nested document is read through the same vr: after ReadDocument its next element is t, and
  // once ErrEOD has ended that document vr goes on with r.
  auto ts = vr->ReadElement()->value->ReadTimestamp();
  EXPECT_EQ(ts.value_or(Timestamp{}), (Timestamp{7, 9}));
  EXPECT_EQ(vr->ReadElement().error(), ErrEOD);
  // Written as xi, read back as ix, because the writer sorts the options.
  EXPECT_EQ(vr->ReadElement()->value->ReadRegex().value_or(Regex{}), (Regex{"^a", "ix"}));
  EXPECT_EQ(vr->ReadElement().error(), ErrEOD);
}

}  // namespace value_writer_test
}  // namespace quarro::bson
