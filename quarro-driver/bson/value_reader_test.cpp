/*
 * Exercises the BSON binary reader with GoogleTest, first over byte buffers held whole in memory
 * and then over byte streams. Most tests spell a document in hexadecimal, open a reader on it and
 * walk it with ReadDocument, ReadElement and a typed read, checking values and exact error texts.
 * The handles a reader gives out share its one position, so calls on the reader, a document or an
 * element's value all move the same stack of frames and must follow the nesting of the data. The
 * streamed tests also bound how much heap a declared length may cost.
 */
#include "quarro-driver/bson/value_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/bytes.h"

#ifdef __SANITIZE_ADDRESS__
// The address sanitizer's count of the bytes its allocator hands out (g++ ships no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace quarro::bson {
namespace value_reader_test {

// Bytes from hexadecimal digits; spaces are ignored.
std::vector<uint8_t> Hex(std::string_view text) {
  // The decoder gets digits only, so the spaces that set the fields apart in the literals are
  // dropped first.
  std::string digits;
  for (char c : text) {
    if (c != ' ') digits.push_back(c);
  }
  auto b = base::HexDecode(digits);
  // A bad literal records a failure but still yields an empty vector, so the caller carries on
  // with no bytes.
  EXPECT_TRUE(b.has_value()) << text;
  return b.value_or(std::vector<uint8_t>{});
}

// {a: 1, b: {c: "x"}}
const std::vector<uint8_t> kNested =
    Hex("1d000000 10 6100 01000000 03 6200 0e000000 02 6300 02000000 7800 00 00");

// A nil error gets a text of its own, so a table can expect success and failure through one string
// comparison, and a failed ASSERT can print the error either way.
std::string ErrText(const base::Error& err) { return err ? err.Message() : "<nil>"; }

// Frames are counted from the top level at 0. Reading a value drops its element frame, so
// FrameForTest is back at 0 after a. Inside b the stack is top level, element, document, which is
// why 2 is expected, and the ErrEOD that ends the inner document drops both upper frames at once.
// The outer document has no frame of its own: it lives on frame 0, and its end leaves the reader
// there in top-level mode.
TEST(BinaryValueReader, WalksNestedDocument) {
  auto vr = NewBufferedDocumentReader(kNested);
  auto dr = vr->ReadDocument();
  ASSERT_TRUE(dr.has_value()) << ErrText(dr.error());
  EXPECT_EQ(vr->ModeForTest(), Mode::kTopLevel);

  auto a = (*dr)->ReadElement();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->key, "a");
  EXPECT_EQ(a->value->Type(), TypeInt32);
  EXPECT_EQ(a->value->ReadInt32().value_or(0), 1);
  EXPECT_EQ(vr->FrameForTest(), 0);

  auto b = (*dr)->ReadElement();
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->key, "b");
  auto inner = b->value->ReadDocument();
  ASSERT_TRUE(inner.has_value());
  EXPECT_EQ(vr->ModeForTest(), Mode::kDocument);
  EXPECT_EQ(vr->FrameForTest(), 2);
  auto c = (*inner)->ReadElement();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->key, "c");
  EXPECT_EQ(c->value->ReadString().value_or(""), "x");
  EXPECT_EQ((*inner)->ReadElement().error(), ErrEOD);
  EXPECT_EQ(vr->FrameForTest(), 0);
  EXPECT_EQ((*dr)->ReadElement().error(), ErrEOD);
  EXPECT_EQ(vr->ModeForTest(), Mode::kTopLevel);
}

TEST(BinaryValueReader, SkippingInnerDocumentLeavesReaderInOuter) {
  auto vr = NewBufferedDocumentReader(kNested);
  ASSERT_TRUE(vr->ReadDocument().has_value());
  ASSERT_TRUE(vr->ReadElement().has_value());
  // The value of a is passed over without being decoded, which must leave the reader on the outer
  // document, ready for b.
  ASSERT_FALSE(vr->Skip());
  auto b = vr->ReadElement();
  ASSERT_TRUE(b.has_value());
  // Descend, read nothing, and end: the pop discards the unread element.
  ASSERT_TRUE(b->value->ReadDocument().has_value());
  // The refused Skip must not move the reader: the next ReadElement still finds c.
  ASSERT_FALSE(vr->Skip().IsNil());  // a Document frame is no value to skip
  EXPECT_EQ(vr->ReadElement()->value->ReadString().value_or(""), "x");
  // The first ErrEOD closes the inner document, the second the outer one.
  EXPECT_EQ(vr->ReadElement().error(), ErrEOD);
  EXPECT_EQ(vr->ReadElement().error(), ErrEOD);
}

TEST(BinaryValueReader, DocumentFraming) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string first_element_error;  // after ReadDocument succeeds
    std::string read_document_error;
  };
  // A document takes at least 5 bytes, 4 for the length and 1 for the terminator, so lengths 4 and
  // -1 already fail in ReadDocument. Length 6 passes there and fails only when the terminator
  // turns up after 5 bytes. The truncated case claims 12 bytes but has 8: its element header ends
  // at byte 7, so only the int32 read runs out of input.
  const Case cases[] = {
      {"empty document", Hex("05000000 00"), "end of document", ""},
      {"length 4", Hex("04000000 00"), "", "invalid string length: 4"},
      {"negative length", Hex("ffffffff 00"), "", "invalid string length: -1"},
      {"length one too long", Hex("06000000 00 00"),
       "document is invalid, end byte is at 6, but null byte found at 5", ""},
      {"truncated", Hex("0c000000 10 6100 01"), "EOF", ""},
      {"no length", Hex("0c00"), "", "EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto vr = NewBufferedDocumentReader(c.bytes);
    auto dr = vr->ReadDocument();
    // When ReadDocument is meant to fail there is no document to go on with, so the case ends
    // here.
    if (!c.read_document_error.empty()) {
      ASSERT_FALSE(dr.has_value());
      EXPECT_EQ(dr.error().Message(), c.read_document_error);
      continue;
    }
    ASSERT_TRUE(dr.has_value());
    auto e = (*dr)->ReadElement();
    // The failure may come from the element header or from the value after it, so whichever step
    // fails first supplies the error.
    base::Error err = e.has_value() ? e->value->ReadInt32().error() : e.error();
    EXPECT_EQ(ErrText(err), c.first_element_error);
  }
}

// The keys are neither in sequence nor all numbers, yet the values must come out in byte order.
// The lengths add up as 4 + 3 * 7 + 1 = 26 (0x1a) for the array and 4 + 3 + 26 + 1 = 34 (0x22) for
// the document.
TEST(BinaryValueReader, ArrayKeysAreNotChecked) {
  // [1, 2, 3] with keys "5", "x", "0".
  const auto bytes =
      Hex("22000000 04 6100 1a000000 10 3500 01000000 10 7800 02000000 10 3000 03000000 00 00");
  auto vr = NewBufferedDocumentReader(bytes);
  ASSERT_TRUE(vr->ReadDocument().has_value());
  auto a = vr->ReadElement();
  ASSERT_TRUE(a.has_value());
  auto ar = a->value->ReadArray();
  ASSERT_TRUE(ar.has_value());
  std::vector<int32_t> got;
  while (true) {
    auto v = (*ar)->ReadValue();
    // The end of the array arrives as an error, ErrEOA, not as an empty value. Another error would
    // fail the expectation and still leave the loop.
    if (!v) {
      EXPECT_EQ(v.error(), ErrEOA);
      break;
    }
    got.push_back((*v)->ReadInt32().value_or(-1));
  }
  EXPECT_EQ(got, (std::vector<int32_t>{1, 2, 3}));
  // Ending the array also drops the element that held it, so the next read meets the outer
  // terminator.
  EXPECT_EQ(vr->ReadElement().error(), ErrEOD);
}

// Reads the single value of type t with the given value bytes through read.
template <class Read>
auto ReadOne(Type t, const std::vector<uint8_t>& value, Read read) {
  // A value reader starts right on the value, with no document or element header before it. It
  // goes away when this function returns, so read must not return anything that points into it.
  auto vr = NewBufferedValueReader(t, value);
  return read(*vr);
}

TEST(BinaryValueReader, ScalarValues) {
  // A string's length counts its terminator, so 1 is the empty string and 0 is impossible.
  EXPECT_EQ(ReadOne(TypeString, Hex("01000000 00"), [](auto& vr) { return vr.ReadString(); }), "");
  EXPECT_EQ(ReadOne(TypeString, Hex("00000000"), [](auto& vr) { return vr.ReadString(); })
                .error()
                .Message(),
            "invalid string length: 0");
  // Length 2 covers the x and the byte after it, which has to be 0 but is 1.
  EXPECT_EQ(ReadOne(TypeSymbol, Hex("02000000 7801"), [](auto& vr) { return vr.ReadSymbol(); })
                .error()
                .Message(),
            "string does not end with null byte, but with 1");

  auto ts =
      ReadOne(TypeTimestamp, Hex("01000000 02000000"), [](auto& vr) { return vr.ReadTimestamp(); });
  ASSERT_TRUE(ts.has_value());
  EXPECT_EQ(ts->T, 2u);
  EXPECT_EQ(ts->I, 1u);

  // The low half comes first in the bytes, while Decimal128 takes the high half first: 1 then 2
  // becomes Decimal128(2, 1).
  auto dec = ReadOne(TypeDecimal128, Hex("0100000000000000 0200000000000000"),
                     [](auto& vr) { return vr.ReadDecimal128(); });
  ASSERT_TRUE(dec.has_value());
  EXPECT_EQ(*dec, Decimal128(2, 1));

  EXPECT_EQ(ReadOne(TypeBoolean, Hex("01"), [](auto& vr) { return vr.ReadBoolean(); }), true);
  // The message shows the byte in base two, so 2 reads as 10.
  EXPECT_EQ(
      ReadOne(TypeBoolean, Hex("02"), [](auto& vr) { return vr.ReadBoolean(); }).error().Message(),
      "invalid byte for boolean, 10");

  auto re = ReadOne(TypeRegex, Hex("6100 6900"), [](auto& vr) { return vr.ReadRegex(); });
  EXPECT_EQ(re.value_or(Regex{}), (Regex{"a", "i"}));

  // A counted string, then the 12 bytes of the object id, whose last byte sits at index 11.
  auto dbp = ReadOne(TypeDBPointer, Hex("02000000 7800 000000000000000000000001"),
                     [](auto& vr) { return vr.ReadDBPointer(); });
  ASSERT_TRUE(dbp.has_value());
  EXPECT_EQ(dbp->DB, "x");
  EXPECT_EQ(dbp->Pointer[11], 1);

  // Little-endian 0x3ff0000000000000, which is the IEEE 754 double 1.0.
  EXPECT_EQ(ReadOne(TypeDouble, Hex("000000000000f03f"), [](auto& vr) { return vr.ReadDouble(); }),
            1.0);
  EXPECT_EQ(
      ReadOne(TypeDateTime, Hex("ffffffffffffffff"), [](auto& vr) { return vr.ReadDateTime(); }),
      -1);
}

TEST(BinaryValueReader, BinaryOldSubtypeInnerLength) {
  // Outer length 6: the inner length 2 (6 less 4) comes first, then the data.
  auto large = ReadOne(TypeBinary, Hex("06000000 02 02000000 aabb"),
                       [](auto& vr) { return vr.ReadBinary(); });
  EXPECT_EQ(large.value_or(Binary{}), (Binary{2, {0xaa, 0xbb}}));
  // Outer length 3 has no room for an inner length: the value is corrupt (the copier's table
  // holds the other inner lengths).
  auto small =
      ReadOne(TypeBinary, Hex("03000000 02 aabbcc"), [](auto& vr) { return vr.ReadBinary(); });
  ASSERT_FALSE(small.has_value());
  EXPECT_EQ(ErrText(small.error()),
            "binary subtype 0x02 length 3 is too short to hold an inner length");
  // The length is signed: 0xfffffffe is -2 and must be refused, not taken for a size near 4 GiB.
  auto negative = ReadOne(TypeBinary, Hex("feffffff 00"), [](auto& vr) { return vr.ReadBinary(); });
  EXPECT_EQ(ErrText(negative.error()), "invalid length: -2");
}

TEST(BinaryValueReader, CodeWithScope) {
  // code "x", scope {a: 1}: total 4 + 6 + 12 = 22.
  const auto value = Hex("16000000 02000000 7800 0c000000 10 6100 01000000 00");
  auto vr = NewBufferedValueReader(TypeCodeWithScope, value);
  auto cws = vr->ReadCodeWithScope();
  ASSERT_TRUE(cws.has_value()) << ErrText(cws.error());
  EXPECT_EQ(cws->code, "x");
  auto a = cws->scope->ReadElement();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->value->ReadInt32().value_or(0), 1);
  EXPECT_EQ(cws->scope->ReadElement().error(), ErrEOD);

  auto bad_value = value;
  // One more than the parts add up to. The mismatch is reported by ReadCodeWithScope itself,
  // before any element of the scope is read.
  bad_value[0] = 0x17;
  auto bad = NewBufferedValueReader(TypeCodeWithScope, bad_value);
  EXPECT_EQ(ErrText(bad->ReadCodeWithScope().error()),
            "length of CodeWithScope does not match lengths of components; total: 23; "
            "components: 22");
}

// A call in the wrong place gets a message with the call, the places that allow it and the
// reader's own place, with a parent only when there is one. The checks after ReadElement run one
// after another on the same int32 element, so a refused read must leave the reader where it was.
TEST(BinaryValueReader, PlaceAndTypeErrors) {
  auto vr = NewBufferedDocumentReader(kNested);
  EXPECT_EQ(ErrText(vr->ReadInt32().error()),
            "ReadInt32 can only read while positioned on a Element or Value but is positioned on "
            "a TopLevel");
  EXPECT_EQ(ErrText(vr->ReadArray().error()),
            "ReadArray can only read a Array while positioned on a Element or Value but is "
            "positioned on a TopLevel");
  ASSERT_TRUE(vr->ReadDocument().has_value());
  auto a = vr->ReadElement();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(ErrText(a->value->ReadDouble().error()),
            "positioned on 32-bit integer, but attempted to read double");
  EXPECT_EQ(ErrText(vr->ReadElement().error()),
            "ReadElement can only read a Element while positioned on a TopLevel, Document, or "
            "CodeWithScope but is positioned on a Element with parent TopLevel");
  EXPECT_EQ(ErrText(vr->ReadValue().error()),
            "ReadValue can only read a Value while positioned on a Array but is positioned on a "
            "Element with parent TopLevel");
}

TEST(BinaryValueReader, Skip) {
  struct Case {
    const char* name;
    Type type;
    std::vector<uint8_t> value;
    std::string error;
  };
  // Skip works out a size from the type and, where there is one, the length field, and the error
  // shows the sum. For a string it adds the 4 length bytes: -10 + 4 = -6. For binary it adds 4 and
  // the subtype byte: 2147483647 + 5, taken in 32 bits, is -2147483644. The short int64 needs 8
  // bytes but finds its own 2 and the document's terminator.
  const Case cases[] = {
      {"regex", TypeRegex, Hex("6162 00 69 00"), ""},
      {"string", TypeString, Hex("02000000 7800"), ""},
      {"negative string length", TypeString, Hex("f6ffffff"), "invalid length: -6"},
      {"length sum past int32", TypeBinary, Hex("ffffff7f 00"), "invalid length: -2147483644"},
      {"binary", TypeBinary, Hex("01000000 00 aa"), ""},
      {"short", TypeInt64, Hex("0100"), "EOF"},
      {"unknown type", Type{0x20}, Hex("00"),
       "attempted to read bytes of unknown BSON type invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Four bytes hold the place of the length, which is known only once the whole document has
    // been built.
    auto doc = Hex("00000000");
    doc.push_back(bsoncore::Byte(c.type));
    doc.insert(doc.end(), {'k', 0});
    doc.insert(doc.end(), c.value.begin(), c.value.end());
    doc.push_back(0);
    const auto length = static_cast<int32_t>(doc.size());
    // The int32 is copied in the machine's byte order, which matches BSON only on a little-endian
    // machine.
    std::memcpy(doc.data(), &length, 4);
    auto vr = NewBufferedDocumentReader(doc);
    ASSERT_TRUE(vr->ReadDocument().has_value());
    ASSERT_TRUE(vr->ReadElement().has_value());
    EXPECT_EQ(ErrText(vr->Skip()), c.error.empty() ? "<nil>" : c.error);
    if (c.error.empty()) {
      // Finding the terminator next proves that Skip consumed the value to its last byte and no
      // further.
      EXPECT_EQ(vr->ReadElement().error(), ErrEOD);
    }
  }
}

// ReadValueBytes copies a value undecoded. Before ReadDocument it gives the whole document and
// type 0, since no element names a type. On an element it gives the value without its type byte
// and key. Inside an opened document it is refused.
TEST(BinaryValueReader, ReadValueBytes) {
  auto vr = NewBufferedDocumentReader(kNested);
  std::vector<uint8_t> whole;
  auto t = vr->ReadValueBytes(whole);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(*t, Type{0});
  EXPECT_EQ(whole, kNested);

  auto vr2 = NewBufferedDocumentReader(kNested);
  ASSERT_TRUE(vr2->ReadDocument().has_value());
  (void)vr2->ReadElement();
  ASSERT_FALSE(vr2->Skip());
  ASSERT_TRUE(vr2->ReadElement().has_value());
  std::vector<uint8_t> inner;
  auto t2 = vr2->ReadValueBytes(inner);
  EXPECT_EQ(t2.value_or(Type{0}), TypeEmbeddedDocument);
  EXPECT_EQ(inner, Hex("0e000000 02 6300 02000000 7800 00"));
  // The copy must also drop the element frame; otherwise this call would be refused as out of
  // place.
  EXPECT_EQ(vr2->ReadElement().error(), ErrEOD);

  auto vr3 = NewBufferedDocumentReader(kNested);
  ASSERT_TRUE(vr3->ReadDocument().has_value());
  (void)vr3->ReadElement();
  ASSERT_FALSE(vr3->Skip());
  ASSERT_TRUE(vr3->ReadElement()->value->ReadDocument().has_value());
  EXPECT_EQ(ErrText(vr3->ReadValueBytes(inner).error()),
            "readValueBytes can only read while positioned on a Element or Value but is "
            "positioned on a Document with parent Element");

  // Lengths shorter than the empty document are refused, at the top and inside; dst is unchanged.
  const auto short_top = Hex("03000000 00");
  auto vr4 = NewBufferedDocumentReader(short_top);
  std::vector<uint8_t> none;
  EXPECT_EQ(ErrText(vr4->ReadValueBytes(none).error()), "invalid length: 3");
  // The outer length is right, 4 + 3 + 4 + 1 = 12, so only the inner length of 2 can cause the
  // error.
  const auto short_inner = Hex("0c000000 03 6100 02000000 00");
  auto vr5 = NewBufferedDocumentReader(short_inner);
  ASSERT_TRUE(vr5->ReadDocument().has_value());
  ASSERT_TRUE(vr5->ReadElement().has_value());
  EXPECT_EQ(ErrText(vr5->ReadValueBytes(none).error()), "invalid length: 2");
  EXPECT_TRUE(none.empty());
}

// The inner block leaves its reader on an element, one frame up. Should the pool hand out the same
// object again, none of that mode, frame or input may show through.
TEST(BinaryValueReader, PooledReaderStartsClean) {
  {
    auto vr = NewBufferedDocumentReader(kNested);
    ASSERT_TRUE(vr->ReadDocument().has_value());
    ASSERT_TRUE(vr->ReadElement().has_value());
  }  // given back mid-document
  const auto empty = Hex("05000000 00");
  auto vr = NewBufferedDocumentReader(empty);
  EXPECT_EQ(vr->ModeForTest(), Mode::kTopLevel);
  EXPECT_EQ(vr->FrameForTest(), 0);
  ASSERT_TRUE(vr->ReadDocument().has_value());
  EXPECT_EQ(vr->ReadElement().error(), ErrEOD);
}

TEST(StreamingReader, ReadsDocumentsOneAfterAnother) {
  std::vector<uint8_t> stream = kNested;
  const auto second = Hex("0c000000 10 7a00 07000000 00");  // {z: 7}
  stream.insert(stream.end(), second.begin(), second.end());
  MemoryByteStream source(stream, 3);
  auto vr = NewDocumentReader(source);

  ASSERT_TRUE(vr->ReadDocument().has_value());
  ASSERT_EQ(vr->ReadElement()->key, "a");
  ASSERT_FALSE(vr->Skip());
  auto b = vr->ReadElement();
  ASSERT_TRUE(b.has_value());
  ASSERT_TRUE(b->value->ReadDocument().has_value());
  EXPECT_EQ(vr->ReadElement()->value->ReadString().value_or(""), "x");
  EXPECT_EQ(vr->ReadElement().error(), ErrEOD);
  EXPECT_EQ(vr->ReadElement().error(), ErrEOD);

  // With the first document ended, the reader is back at the top level, so ReadDocument may start
  // on the next one in the same stream.
  ASSERT_TRUE(vr->ReadDocument().has_value());
  auto z = vr->ReadElement();
  ASSERT_TRUE(z.has_value());
  EXPECT_EQ(z->key, "z");
  EXPECT_EQ(z->value->ReadInt32().value_or(0), 7);
  EXPECT_EQ(vr->ReadElement().error(), ErrEOD);
  // The stream ends exactly between documents, which is a plain ErrEOF; one that stops within a
  // value gives ErrUnexpectedEOF.
  EXPECT_EQ(vr->ReadDocument().error(), ErrEOF);
}

TEST(StreamingReader, BoundsWhatInputLengthsMayAllocate) {
  // A string whose declared length is near 2 GiB: refused before any allocation.
  const auto huge_doc = Hex("10000000 02 6100 f0ffff7f 7800 00");
  MemoryByteStream huge(huge_doc, 4096);
  auto vr = NewDocumentReader(huge);
  ASSERT_TRUE(vr->ReadDocument().has_value());
  auto e = vr->ReadElement();
  ASSERT_TRUE(e.has_value());
  // 0x7ffffff0 is 2147483632. The document and the element header are accepted; the limit applies
  // when the string itself is read.
  EXPECT_EQ(ErrText(e->value->ReadString().error()),
            "length 2147483632 exceeds the maximum of 48000000 bytes for a streamed value");
}

// Bytes the process holds on its heap, as the allocator counts them.
size_t HeapInUse() {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizer puts its own allocator in place of malloc, so mallinfo2 would not see the
  // blocks.
  return __sanitizer_get_current_allocated_bytes();
#else
  // glibc serves large requests with mmap and counts them in hblkhd, apart from uordblks. Without
  // that term a buffer of 48,000,000 bytes would go unnoticed.
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// A stream that notes, each time it is read, how far the heap has grown since it was made.
class HeapWatchingStream final : public ByteStream {
 public:
  explicit HeapWatchingStream(std::vector<uint8_t> data)
      : data_(std::move(data)), baseline_(HeapInUse()) {}
  base::Result<size_t> Read(std::span<uint8_t> p) override {
    // Sampled on entry, when the room the reader wants filled has already been allocated.
    Sample();
    if (pos_ == data_.size()) return base::Unexpected(ErrEOF);
    // At most 7 bytes a call, so even a short input takes more than one read, and each read is a
    // sample.
    const size_t n = std::min({size_t{7}, p.size(), data_.size() - pos_});
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, p.begin());
    pos_ += n;
    return n;
  }
  void Sample() {
    const size_t now = HeapInUse();
    // The heap can also shrink below the baseline, and the unsigned subtraction would then wrap to
    // a huge growth.
    if (now > baseline_) peak_growth_ = std::max(peak_growth_, now - baseline_);
  }
  size_t PeakGrowth() const { return peak_growth_; }

 private:
  // Declared before baseline_, because members are set up in declaration order: the stream's own
  // bytes are then part of the baseline and do not count as growth.
  std::vector<uint8_t> data_;
  size_t pos_ = 0;
  size_t baseline_;
  size_t peak_growth_ = 0;
};

// Little-endian int32 bytes.
std::vector<uint8_t> LE32(int32_t v) {
  std::vector<uint8_t> b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}

TEST(StreamingReader, HoldsMemoryOnlyForBytesThatArrived) {
  // Each value declares the streamed maximum of 48,000,000 bytes and is followed by 10.
  constexpr int32_t kClaim = 48'000'000;
  auto with_tail = [](std::vector<uint8_t> head) {
    head.insert(head.end(), 10, 'x');
    return head;
  };
  auto concat = [](std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // Opens the document and returns the value of its first element, or null if that fails. The case
  // then returns a nil error, which the comparison with ErrUnexpectedEOF rejects.
  auto first_value = [](BinaryValueReader& vr) -> ValueReader* {
    EXPECT_TRUE(vr.ReadDocument().has_value());
    auto e = vr.ReadElement();
    EXPECT_TRUE(e.has_value());
    return e ? e->value : nullptr;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> stream;
    std::function<base::Error(BinaryValueReader&)> read;
  };
  // The outer lengths fit the claims: 4 + 3 + 4 + claim + 1 = claim + 12 for the string, and one
  // more for the binary's subtype. The early end of the stream is thus what makes the read fail.
  const Case cases[] = {
      {"string", with_tail(concat({LE32(kClaim + 12), Hex("02 6100"), LE32(kClaim)})),
       [&](BinaryValueReader& vr) {
         ValueReader* v = first_value(vr);
         return v ? v->ReadString().error() : nullptr;
       }},
      {"binary", with_tail(concat({LE32(kClaim + 13), Hex("05 6100"), LE32(kClaim), Hex("00")})),
       [&](BinaryValueReader& vr) {
         ValueReader* v = first_value(vr);
         return v ? v->ReadBinary().error() : nullptr;
       }},
      {"whole document", with_tail(LE32(kClaim)),
       [](BinaryValueReader& vr) {
         std::vector<uint8_t> dst;
         return vr.ReadValueBytes(dst).error();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeapWatchingStream stream(c.stream);
    // Made after the stream took its baseline, so the reader's own buffers count as growth too.
    auto vr = NewDocumentReader(stream);
    EXPECT_EQ(c.read(*vr), ErrUnexpectedEOF);
    stream.Sample();  // what the reader still holds after the failure
    // 64 KiB is far below the 48,000,000 bytes claimed, so room reserved on the strength of the
    // length field alone would break the bound.
    EXPECT_LT(stream.PeakGrowth(), size_t{64} << 10);
  }
}

TEST(StreamingReader, LongValueGrowsAcrossManyRefills) {
  const std::string text(300'000, 'q');
  // Length field, type byte, key with its zero, string length, text, the string's terminator and
  // the document's: 300,013 bytes. The string's own length is 300,001, as it counts its
  // terminator.
  std::vector<uint8_t> doc = LE32(static_cast<int32_t>(4 + 1 + 2 + 4 + text.size() + 1 + 1));
  for (uint8_t b : Hex("02 6100")) doc.push_back(b);
  for (uint8_t b : LE32(static_cast<int32_t>(text.size() + 1))) doc.push_back(b);
  doc.insert(doc.end(), text.begin(), text.end());
  doc.insert(doc.end(), {0, 0});
  MemoryByteStream source(doc, 1000);
  auto vr = NewDocumentReader(source);
  ASSERT_TRUE(vr->ReadDocument().has_value());
  auto e = vr->ReadElement();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->value->ReadString().value_or(""), text);
  EXPECT_EQ(vr->ReadElement().error(), ErrEOD);
}

// A regex has no length field; its end is found by looking for two zero bytes. Skip needs to find
// them within the reader's buffer, so a pattern of 5000 letters, too long for it, gives
// ErrBufferFull.
TEST(StreamingReader, RegexLongerThanBufferCannotBeSkipped) {
  std::vector<uint8_t> doc = Hex("00000000 0b 6b00");
  doc.insert(doc.end(), 5000, 'a');
  // The end of the pattern, an empty options string and the end of the document.
  doc.insert(doc.end(), {0, 0, 0});
  const auto length = static_cast<int32_t>(doc.size());
  std::memcpy(doc.data(), &length, 4);
  MemoryByteStream source(doc, 1000);
  auto vr = NewDocumentReader(source);
  ASSERT_TRUE(vr->ReadDocument().has_value());
  ASSERT_TRUE(vr->ReadElement().has_value());
  EXPECT_EQ(vr->Skip(), ErrBufferFull);

  // Reading it value by value gathers the long pattern across refills.
  MemoryByteStream again(doc, 1000);
  auto vr2 = NewDocumentReader(again);
  ASSERT_TRUE(vr2->ReadDocument().has_value());
  ASSERT_TRUE(vr2->ReadElement().has_value());
  auto re = vr2->ReadRegex();
  ASSERT_TRUE(re.has_value());
  EXPECT_EQ(re->Pattern, std::string(5000, 'a'));
  EXPECT_EQ(vr2->ReadElement().error(), ErrEOD);
}

}  // namespace value_reader_test
}  // namespace quarro::bson
