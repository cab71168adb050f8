/*
 * Runs valueReader over small BSON inputs written as hex and checks values, exact error texts, the
 * frame index and the position. Whole documents go through reset and ReadDocument, while single
 * values are set up by OnValue, which keeps the bytes alive beside the reader. Failure cases
 * matter as much as results: they fix which errors leave the reader on its value and which ones
 * pop it. Since error texts are compared word for word, changing a message in the reader means
 * changing it here.
 */
#include "legacybson/bson/bsonrw/value_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/bytes.h"

namespace legacybson::bsonrw {
namespace value_reader_test {

// Hex digits with blanks between bytes, as the fixtures are written.
std::vector<uint8_t> Hex(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c != ' ') digits.push_back(c);
  }
  auto bytes = base::HexDecode(digits);
  // Fatal gtest assertions need a void function, so a bad fixture is reported here and the test
  // goes on with empty bytes.
  EXPECT_TRUE(bytes.has_value()) << text;
  return bytes.value_or(std::vector<uint8_t>{});
}

// Success also gets a text, so a call that should have failed shows up as a readable mismatch
// instead of reading a missing error.
std::string Text(const base::Error& err) { return err ? err.Message() : std::string("<nil>"); }
template <class T>
std::string Text(const base::Result<T>& r) {
  return r ? std::string("<ok>") : r.error().Message();
}

TEST(ValueReader, EmptyDocumentThenEOF) {
  const auto doc = Hex("05000000 00");
  valueReader vr;
  vr.reset(doc);
  ASSERT_TRUE(vr.ReadDocument().has_value());
  auto first = vr.ReadElement();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), ErrEOD);
  // The top-level frame is not popped at the end of its document, so this call is accepted and
  // tries to read a type byte past the input.
  auto second = vr.ReadElement();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), ErrEOF);
}

TEST(ValueReader, TopLevelLengthMustEqualInput) {
  // Declared lengths of 5, 4 and 10 stand against inputs of 6, 5 and 5 bytes.
  for (const char* hex : {"05000000 00 00", "04000000 00", "0A000000 00"}) {
    SCOPED_TRACE(hex);
    const auto doc = Hex(hex);
    valueReader vr;
    vr.reset(doc);
    EXPECT_EQ(Text(vr.ReadDocument()), "invalid document length");
  }
}

TEST(ValueReader, TerminatorAtWrongPosition) {
  // Declares 12 bytes; a boolean element (bytes 4 to 7), then the zero byte at position 8.
  const auto doc = Hex("0C000000 08 61 00 01 00 00 00 00");
  valueReader vr;
  vr.reset(doc);
  ASSERT_TRUE(vr.ReadDocument().has_value());
  auto element = vr.ReadElement();
  ASSERT_TRUE(element.has_value());
  EXPECT_EQ(element->first, "a");
  EXPECT_EQ(element->second->ReadBoolean().value_or(false), true);
  // The zero at index 8 is consumed before the check, hence 9 in the message, against the declared
  // end of 12.
  EXPECT_EQ(Text(vr.ReadElement()),
            "document is invalid, end byte is at 12, but null byte found at 9");
}

// A reader standing on one element of type t whose value bytes are hex.
struct OnValue {
  // Must be declared before vr and live as long as it does, because the reader keeps a view of
  // these bytes and not a copy.
  std::vector<uint8_t> bytes;
  valueReader vr;
  OnValue(uint8_t t, std::string_view hex) : bytes(Hex(hex)) {
    vr.resetToValue(bsontype::Type{t}, bytes);
  }
};

TEST(ValueReader, PayloadErrors) {
  struct Case {
    const char* name;
    uint8_t type;
    const char* hex;
    const char* want;
  };
  // In the code with scope that is off by one, the scope's 5 bytes, the code's 2 and the two
  // prefixes' 8 make 15 against a declared 16. The binary prefix FBFFFFFF is -5 as a signed
  // little-endian number.
  const Case cases[] = {
      {"string length 0", 0x02, "00000000 41", "invalid string length: 0"},
      {"string length -1", 0x02, "FFFFFFFF 41", "invalid string length: -1"},
      {"string beyond input", 0x02, "05000000 41", "EOF"},
      {"string ends in 0x41", 0x02, "02000000 41 41",
       "string does not end with null byte, but with 65"},
      {"boolean 0x02", 0x08, "02", "invalid byte for boolean, 10"},
      {"boolean missing", 0x08, "", "EOF"},
      {"binary negative length", 0x05, "FBFFFFFF 00", "invalid length: -5"},
      {"binary short", 0x05, "04000000 00 0102", "EOF"},
      {"code with scope off by one", 0x0F, "10000000 02000000 6300 05000000 00",
       "length of CodeWithScope does not match lengths of "
       "components; total: 16; components: 15"},
      {"code with scope empty code", 0x0F, "0E000000 00000000 05000000 00",
       "invalid string length: 0"},
      {"regex without options", 0x0B, "6100 62", "EOF"},
      {"int32 short", 0x10, "0100", "EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OnValue v(c.type, c.hex);
    std::string got;
    // Calls the typed read that matches the value's type, so that the error comes from the payload
    // and not from a type mismatch.
    switch (c.type) {
      case 0x02:
        got = Text(v.vr.ReadString());
        break;
      case 0x05:
        got = Text(v.vr.ReadBinary());
        break;
      case 0x08:
        got = Text(v.vr.ReadBoolean());
        break;
      case 0x0B:
        got = Text(v.vr.ReadRegex());
        break;
      case 0x0F:
        got = Text(v.vr.ReadCodeWithScope());
        break;
      case 0x10:
        got = Text(v.vr.ReadInt32());
        break;
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(ValueReader, OldBinarySubtype) {
  {
    // The outer length 7 covers the inner prefix's 4 bytes and 3 bytes of data.
    OnValue v(0x05, "07000000 02 03000000 616263");
    auto b = v.vr.ReadBinary();
    ASSERT_TRUE(b.has_value()) << b.error().Message();
    EXPECT_EQ(b->subtype, 0x02);
    EXPECT_EQ(b->data, Hex("616263"));
  }
  {
    // Outer length 4 holds the inner length 0 alone; four bytes of data would need 8.
    OnValue v(0x05, "04000000 02 01020304");
    // The bytes 01020304 are taken as the inner length, which in little-endian order is 67305985.
    EXPECT_EQ(Text(v.vr.ReadBinary()),
              "binary subtype 0x02 inner length 67305985 does not match length 4 less 4");
  }
}

TEST(ValueReader, Scalars) {
  {
    OnValue v(0x11, "01000000 02000000");
    auto ts = v.vr.ReadTimestamp();
    ASSERT_TRUE(ts.has_value());
    // The increment comes first in the input, so the second number is t.
    EXPECT_EQ(ts->t, 2u);
    EXPECT_EQ(ts->i, 1u);
  }
  {
    // The string length 2 counts the letter and its zero byte; the 12 id bytes follow directly.
    OnValue v(0x0C, "02000000 6E00 0102030405060708090A0B0C");
    auto p = v.vr.ReadDBPointer();
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->ns, "n");
    EXPECT_EQ(p->oid.Hex(), "0102030405060708090a0b0c");
  }
  {
    OnValue v(0x13, "0100000000000000 0200000000000000");
    auto d = v.vr.ReadDecimal128();
    ASSERT_TRUE(d.has_value());
    // The low half is stored first and GetBytes gives the high half first, so the stored 1 and 2
    // come back as 2 and 1.
    EXPECT_EQ(d->GetBytes(), (std::pair<uint64_t, uint64_t>{2, 1}));
  }
  {
    OnValue v(0x01, "000000000000F03F");
    EXPECT_EQ(v.vr.ReadDouble().value_or(0), 1.0);
  }
}

TEST(ValueReader, WrongTypeLeavesTheValueReadable) {
  OnValue v(0x12, "0500000000000000");
  EXPECT_EQ(Text(v.vr.ReadInt32()),
            "positioned on 64-bit integer, but attempted to read 32-bit integer");
  // The refused ReadInt32 moved neither frame nor position, so the value is still there in full.
  EXPECT_EQ(v.vr.ReadInt64().value_or(0), 5);
}

TEST(ValueReader, SpentSingleValueReaderRefusesEverything) {
  OnValue v(0x10, "07000000");
  ASSERT_EQ(v.vr.ReadInt32().value_or(0), 7);
  // The only frame was at index 0, and reading its value popped it.
  EXPECT_EQ(v.vr.FrameForTest(), -1);
  EXPECT_EQ(v.vr.Type(), bsontype::Type{});
  // Kept to show that none of the refused calls below moves the position.
  const int64_t offset = v.vr.OffsetForTest();
  EXPECT_EQ(Text(v.vr.ReadInt32()),
            "ReadInt32 can only read while positioned on a Element or Value but is positioned on "
            "a Unknown");
  EXPECT_FALSE(v.vr.ReadDocument().has_value());
  EXPECT_FALSE(v.vr.ReadElement().has_value());
  EXPECT_FALSE(v.vr.ReadValue().has_value());
  EXPECT_NE(v.vr.Skip(), nullptr);
  std::vector<uint8_t> dst;
  EXPECT_FALSE(v.vr.ReadValueBytes(dst).has_value());
  EXPECT_TRUE(dst.empty());
  EXPECT_EQ(v.vr.FrameForTest(), -1);
  EXPECT_EQ(v.vr.OffsetForTest(), offset);
}

TEST(ValueReader, SingleDocumentValueEndsBelowItsFrame) {
  OnValue v(0x03, "0C000000 10 61 00 01000000 00");
  auto dr = v.vr.ReadDocument();
  ASSERT_TRUE(dr.has_value());
  auto e = (*dr)->ReadElement();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->second->ReadInt32().value_or(0), 1);
  EXPECT_EQ((*dr)->ReadElement().error(), ErrEOD);
  // The value frame was 0 and the document frame 1; the terminator drops both.
  EXPECT_EQ(v.vr.FrameForTest(), -1);
  EXPECT_FALSE(v.vr.ReadElement().has_value());
}

TEST(ValueReader, SkipAndValueBytes) {
  {
    // The string's prefix says 10 while 6 bytes remain: EOF, and the element is left anyway.
    OnValue v(0x02, "0A000000 6100");
    EXPECT_EQ(v.vr.Skip(), ErrEOF);
    EXPECT_EQ(v.vr.FrameForTest(), -1);
  }
  {
    // One zero byte only: the length cannot be computed and the frame stays.
    OnValue v(0x0B, "6100 62");
    EXPECT_EQ(v.vr.Skip(), ErrEOF);
    EXPECT_EQ(v.vr.FrameForTest(), 0);
  }
  {
    OnValue v(0x14, "00");
    EXPECT_EQ(Text(v.vr.Skip()), "attempted to read bytes of unknown BSON type invalid");
  }
  {
    OnValue v(0x02, "03000000 686900 FF");
    std::vector<uint8_t> dst = {0xAA};
    auto t = v.vr.ReadValueBytes(dst);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(*t, bsontype::String);
    // The first byte shows that the value is appended to dst. The copy includes the prefix, 4 + 3
    // bytes, and stops before the trailing FF.
    EXPECT_EQ(dst, Hex("AA 03000000 686900"));
  }
  {
    // Two bytes follow the document. ReadDocument would refuse this input, but ReadValueBytes
    // copies the 5 declared bytes and stays at the top level.
    const auto doc = Hex("05000000 00 FFFF");
    valueReader vr;
    vr.reset(doc);
    std::vector<uint8_t> dst;
    auto t = vr.ReadValueBytes(dst);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(*t, bsontype::Type{});
    EXPECT_EQ(dst, Hex("05000000 00"));
    EXPECT_EQ(vr.ModeForTest(), mode::mTopLevel);
  }
}

// Negative prefixes, and prefixes whose sum passes the largest int32, never move the position
// backwards nor allocate.
TEST(ValueReader, HostileLengthsInSkipAndValueBytes) {
  struct Case {
    uint8_t type;
    const char* hex;
    const char* want;
  };
  // Each wanted number is the prefix plus what the type adds: -10 + 4 is -6 for a string, -6 + 5
  // is -1 for a binary, and 2147483647 + 16 is 2147483663 for a DBPointer.
  const Case cases[] = {
      {0x02, "F6FFFFFF 00", "invalid length: -6"},
      {0x03, "FBFFFFFF 00", "invalid length: -5"},
      {0x05, "FAFFFFFF 00", "invalid length: -1"},
      {0x0C, "FFFFFF7F 00", "invalid length: 2147483663"},
      {0x02, "FFFFFF7F 00", "invalid length: 2147483651"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    {
      // Skip and ReadValueBytes get a reader each, so neither result depends on what the other
      // call did.
      OnValue v(c.type, c.hex);
      EXPECT_EQ(Text(v.vr.Skip()), c.want);
      EXPECT_EQ(v.vr.OffsetForTest(), 0);
    }
    {
      OnValue v(c.type, c.hex);
      std::vector<uint8_t> dst;
      EXPECT_EQ(Text(v.vr.ReadValueBytes(dst)), c.want);
      EXPECT_TRUE(dst.empty());
      EXPECT_EQ(v.vr.OffsetForTest(), 0);
    }
  }
  const auto doc = Hex("F0FFFFFF 00");
  valueReader vr;
  vr.reset(doc);
  std::vector<uint8_t> dst;
  // At the top level the prefix is used as it stands, with nothing added.
  EXPECT_EQ(Text(vr.ReadValueBytes(dst)), "invalid length: -16");
}

TEST(ValueReader, ArraysPassOverTheirKeys) {
  // Keys "x" and "9" are not the positions; they are passed over unchecked.
  OnValue v(0x04, "13000000 10 78 00 01000000 10 39 00 02000000 00");
  auto ar = v.vr.ReadArray();
  ASSERT_TRUE(ar.has_value());
  std::vector<int32_t> got;
  while (true) {
    auto vr = (*ar)->ReadValue();
    if (!vr) {
      EXPECT_EQ(vr.error(), ErrEOA);
      break;
    }
    // A failed read would put -1 in the list and break the comparison below.
    got.push_back((*vr)->ReadInt32().value_or(-1));
  }
  EXPECT_EQ(got, (std::vector<int32_t>{1, 2}));
}

TEST(ValueReader, CodeWithScope) {
  // The total of 22 is two 4-byte prefixes, 2 bytes of code and a 12-byte scope.
  OnValue v(0x0F, "16000000 02000000 6300 0C000000 10 61 00 01000000 00");
  auto cws = v.vr.ReadCodeWithScope();
  ASSERT_TRUE(cws.has_value()) << cws.error().Message();
  EXPECT_EQ(cws->code, "c");
  auto e = cws->scope->ReadElement();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->first, "a");
  EXPECT_EQ(e->second->ReadInt32().value_or(0), 1);
  EXPECT_EQ(cws->scope->ReadElement().error(), ErrEOD);
  // Ending the scope leaves the code with scope value as well, so nothing has to be closed
  // separately.
  EXPECT_EQ(v.vr.FrameForTest(), -1);
}

TEST(ValueReader, Refusals) {
  const auto doc = Hex("0D000000 03 64 00 05000000 00 00");
  valueReader vr;
  vr.reset(doc);
  EXPECT_EQ(Text(vr.ReadValue()),
            "ReadValue can only read a Value while positioned on a Array but is positioned on a "
            "TopLevel");
  EXPECT_EQ(Text(vr.ReadInt32()),
            "ReadInt32 can only read while positioned on a Element or Value but is positioned on a "
            "TopLevel");
  ASSERT_TRUE(vr.ReadDocument().has_value());
  auto e = vr.ReadElement();
  ASSERT_TRUE(e.has_value());
  // The element d has not been read yet, and the next element cannot be reached past it.
  EXPECT_EQ(Text(vr.ReadElement()),
            "ReadElement can only read a Element while positioned on a TopLevel, Document, or "
            "CodeWithScope but is positioned on a Element with parent TopLevel");
  ASSERT_TRUE(e->second->ReadDocument().has_value());
  EXPECT_EQ(Text(vr.ReadInt32()),
            "ReadInt32 can only read while positioned on a Element or Value but is positioned on a "
            "Document with parent Element");
  // Ends the inner document at index 12 and drops its two frames, back to the top level.
  EXPECT_EQ(vr.ReadElement().error(), ErrEOD);
  // Reads the outer terminator, the last of the 13 bytes, so the same error now means the end of
  // the outer document.
  EXPECT_EQ(vr.ReadElement().error(), ErrEOD);
}

}  // namespace value_reader_test
}  // namespace legacybson::bsonrw
