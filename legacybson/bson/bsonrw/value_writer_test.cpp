/*
 * Drives the binary value writer and its pool, comparing the exact bytes produced, given as hex,
 * with the BSON layout expected. Some tests take a writer from a pool with a sink, where closing
 * the top-level document hands the bytes on; others reset a bare valueWriter and read its buffer
 * directly. Refused calls are recognised by their full message text, in some tests also by a
 * buffer that has not grown. The closing tests cover the pool: which writers it takes back, and
 * its use by several threads at once.
 */
#include "legacybson/bson/bsonrw/value_writer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "legacybson/bson/bsonrw/extjson_writer.h"

namespace legacybson::bsonrw {
namespace value_writer_test {

// Spaces are dropped first, so expected bytes can be grouped by field. Text that is not hex marks
// the test as failed, but the caller goes on with an empty vector.
std::vector<uint8_t> Hex(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c != ' ') digits.push_back(c);
  }
  auto bytes = base::HexDecode(digits);
  EXPECT_TRUE(bytes.has_value()) << text;
  return bytes.value_or(std::vector<uint8_t>{});
}

// A null error becomes "<nil>", so a check that expects a refusal fails with a readable difference
// instead of asking a null error for its message.
std::string Text(const base::Error& err) { return err ? err.Message() : std::string("<nil>"); }

// A sink that fails while told to, and records each write it takes.
class RecordingSink final : public ByteSink {
 public:
  base::Result<size_t> Write(std::span<const uint8_t> p) override {
    // Refuses before recording, so writes holds just the chunks that were accepted.
    if (fail) return base::Unexpected(base::New("sink is full"));
    writes.emplace_back(p.begin(), p.end());
    return p.size();
  }
  bool fail = false;
  std::vector<std::vector<uint8_t>> writes;
};

// The writer behind a pooled interface, to reach its buffer.
valueWriter& Impl(ValueWriter& vw) { return dynamic_cast<valueWriter&>(vw); }

TEST(ValueWriter, OneInt32Document) {
  BSONValueWriterPool pool;
  SliceWriter sink;
  auto vw = pool.Get(&sink);
  auto dw = vw->WriteDocument();
  ASSERT_TRUE(dw.has_value());
  auto ew = (*dw)->WriteDocumentElement("a");
  ASSERT_TRUE(ew.has_value());
  ASSERT_EQ((*ew)->WriteInt32(1), nullptr);
  ASSERT_EQ((*dw)->WriteDocumentEnd(), nullptr);
  // The length 0x0C counts itself: 4 for the length, 1 for the type, 2 for the key "a" with its
  // terminator, 4 for the integer and 1 for the closing zero make 12.
  EXPECT_EQ(sink.buf, Hex("0C000000 10 61 00 01000000 00"));
  // Closing the top-level document flushed to the sink, with no call to Flush by the test, and
  // emptied the buffer.
  EXPECT_TRUE(Impl(*vw).Bytes().empty());
  EXPECT_TRUE(pool.Put(vw));
  EXPECT_EQ(vw, nullptr);
}

TEST(ValueWriter, ArrayOfTwoBooleans) {
  valueWriter vw;
  vw.reset({});
  auto dw = vw.WriteDocument();
  auto ew = (*dw)->WriteDocumentElement("x");
  auto aw = (*ew)->WriteArray();
  ASSERT_TRUE(aw.has_value());
  for (int i = 0; i < 2; ++i) {
    auto v = (*aw)->WriteArrayElement();
    ASSERT_TRUE(v.has_value());
    ASSERT_EQ((*v)->WriteBoolean(true), nullptr);
  }
  ASSERT_EQ((*aw)->WriteArrayEnd(), nullptr);
  ASSERT_EQ((*dw)->WriteDocumentEnd(), nullptr);
  // Array elements are keyed by their index as text, hence 30 and 31 for "0" and "1". The array
  // takes 4 + 2 * 4 + 1 = 13 bytes (0x0D), and the document around it 4 + 1 + 2 + 13 + 1 = 21
  // (0x15).
  EXPECT_EQ(std::vector<uint8_t>(vw.Bytes().begin(), vw.Bytes().end()),
            Hex("15000000 04 78 00 0D000000 08 30 00 01 08 31 00 01 00 00"));
}

TEST(ValueWriter, AtModeElementWaitsForFlush) {
  BSONValueWriterPool pool;
  SliceWriter sink;
  auto vw = pool.GetAtModeElement(&sink);
  ASSERT_EQ(vw->WriteString("hi"), nullptr);
  // A lone element has no top-level document whose closing would trigger the flush, so the caller
  // must call Flush itself.
  EXPECT_TRUE(sink.buf.empty());
  ASSERT_EQ(vw->Flush(), nullptr);
  // Type code, the empty key's terminator, then the string; its length 3 counts "hi" and the
  // terminator.
  EXPECT_EQ(sink.buf, Hex("02 00 03000000 6869 00"));
  EXPECT_TRUE(pool.Put(vw));
}

TEST(ValueWriter, CodeWithScopeWithEmptyScope) {
  valueWriter vw;
  vw.reset({});
  auto dw = vw.WriteDocument();
  auto ew = (*dw)->WriteDocumentElement("k");
  auto scope = (*ew)->WriteCodeWithScope("c");
  ASSERT_TRUE(scope.has_value());
  ASSERT_EQ((*scope)->WriteDocumentEnd(), nullptr);
  // Ending the scope must leave the code-with-scope value too, so that the writer is back in the
  // outer document and can close it next.
  EXPECT_EQ(vw.ModeForTest(), mode::mTopLevel);
  ASSERT_EQ((*dw)->WriteDocumentEnd(), nullptr);
  // The value's length 0x0F covers itself (4), the code's length (4), "c" with its terminator (2)
  // and the empty scope (5), which is 15. The outer document is 4 + 1 + 2 + 15 + 1 = 23 (0x17).
  EXPECT_EQ(std::vector<uint8_t>(vw.Bytes().begin(), vw.Bytes().end()),
            Hex("17000000 0F 6B 00 0F000000 02000000 6300 05000000 00 00"));
}

TEST(ValueWriter, ScalarPayloads) {
  struct Case {
    const char* name;
    std::function<base::Error(ValueWriter&)> write;
    const char* value_hex;  // type code, key "k", then the value
  };
  // Several layouts differ from the argument order. Old binary (subtype 2) repeats the length
  // inside the data, so the outer length is 4 + 2 = 6. A timestamp stores its second argument
  // first, a decimal its low half (1) before its high half (2), and the regex options "mix" come
  // out sorted as "imx".
  const Case cases[] = {
      {"binary old", [](ValueWriter& w) { return w.WriteBinaryWithSubtype(Hex("0102"), 2); },
       "05 6B00 06000000 02 02000000 0102"},
      {"binary", [](ValueWriter& w) { return w.WriteBinary(Hex("01")); }, "05 6B00 01000000 00 01"},
      {"timestamp", [](ValueWriter& w) { return w.WriteTimestamp(2, 1); },
       "11 6B00 01000000 02000000"},
      {"db pointer", [](ValueWriter& w) { return w.WriteDBPointer("n", primitive::ObjectID{}); },
       "0C 6B00 02000000 6E00 000000000000000000000000"},
      {"regex sorted", [](ValueWriter& w) { return w.WriteRegex("a", "mix"); },
       "0B 6B00 6100 696D7800"},
      {"decimal", [](ValueWriter& w) { return w.WriteDecimal128(primitive::Decimal128(2, 1)); },
       "13 6B00 0100000000000000 0200000000000000"},
      {"min key", [](ValueWriter& w) { return w.WriteMinKey(); }, "FF 6B00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    valueWriter vw;
    // The element is opened straight from the top level, with no document around it, so no length
    // prefix precedes the type code in the expected bytes.
    vw.reset({});
    (void)vw.WriteDocumentElement("k");
    ASSERT_EQ(c.write(vw), nullptr);
    EXPECT_EQ(std::vector<uint8_t>(vw.Bytes().begin(), vw.Bytes().end()), Hex(c.value_hex));
    // Writing the scalar must also step back out of the element, or the next key would be refused.
    EXPECT_EQ(vw.ModeForTest(), mode::mTopLevel);
  }
}

TEST(ValueWriter, RefusalsWriteNothing) {
  valueWriter vw;
  vw.reset({});
  EXPECT_EQ(Text(vw.WriteInt32(1)),
            "WriteInt32 can only write while positioned on a Element or Value but is positioned on "
            "a TopLevel");
  EXPECT_EQ(Text(vw.WriteArrayEnd()), "incorrect mode to end array: TopLevel");
  (void)vw.WriteDocument();
  auto ew = vw.WriteDocumentElement("d");
  auto inner = (*ew)->WriteDocument();
  ASSERT_TRUE(inner.has_value());
  // The two end calls print the mode's own name, such as DocumentMode, while the other refusals
  // say what the writer is positioned on and, inside a container, name its parent.
  EXPECT_EQ(Text(vw.WriteArrayEnd()), "incorrect mode to end array: DocumentMode");
  auto ew2 = (*inner)->WriteDocumentElement("a");
  auto aw = (*ew2)->WriteArray();
  ASSERT_TRUE(aw.has_value());
  EXPECT_EQ(Text(vw.WriteDocumentEnd()), "incorrect mode to end document: ArrayMode");
  EXPECT_EQ(Text(vw.WriteDocument().error()),
            "WriteDocument can only write a Document while positioned on a Element, Value, or "
            "TopLevel but is positioned on a Array with parent Element");
  // The calls refused through vw left the position alone, so the array can still take an element
  // here.
  auto v = (*aw)->WriteArrayElement();
  ASSERT_TRUE(v.has_value());
  auto nested = (*v)->WriteArray();
  ASSERT_TRUE(nested.has_value());
  EXPECT_EQ(Text(vw.WriteDocumentElement("x").error()),
            "WriteDocumentElement can only write a Element while positioned on a TopLevel or "
            "Document but is positioned on a Array with parent Value");
}

TEST(ValueWriter, NullBytesInKeysAndRegexes) {
  valueWriter vw;
  vw.reset({});
  (void)vw.WriteDocument();
  const size_t start = vw.Bytes().size();
  // The explicit length keeps the embedded zero; built from the literal alone, the view would stop
  // after "a". Opening an element writes nothing yet, because the type code precedes the key and
  // is known only once a value is written, so the bad key is reported by WriteInt32.
  auto ew = vw.WriteDocumentElement(std::string_view("a\0b", 3));
  ASSERT_TRUE(ew.has_value());
  EXPECT_EQ(vw.Bytes().size(), start);
  EXPECT_EQ(Text((*ew)->WriteInt32(1)), "BSON element key cannot contain null bytes");
  EXPECT_EQ(vw.Bytes().size(), start);

  valueWriter rw;
  rw.reset({});
  (void)rw.WriteDocumentElement("r");
  EXPECT_EQ(Text(rw.WriteRegex(std::string_view("a\0", 2), "")),
            "BSON regex values cannot contain null bytes");
  EXPECT_EQ(Text(rw.WriteRegex("a", std::string_view("i\0", 2))),
            "BSON regex values cannot contain null bytes");
  // Both refusals come before the type code and key are written, so nothing of the element is left
  // behind.
  EXPECT_TRUE(rw.Bytes().empty());
}

TEST(ValueWriter, MaxSizeCountsTheWholeBuffer) {
  const int64_t old = SetMaxSizeForTest(20);
  valueWriter vw;
  vw.reset(std::vector<uint8_t>(10, 0xAA));  // bytes before the document count too
  (void)vw.WriteDocument();
  auto ew = vw.WriteDocumentElement("a");
  ASSERT_EQ((*ew)->WriteInt32(1), nullptr);
  base::Error err = vw.WriteDocumentEnd();
  // Restored ahead of the checks below, because a failing ASSERT returns from the test at once and
  // would leave the limit at 20 for later tests.
  SetMaxSizeForTest(old);
  // The document is 12 bytes and would fit in 20 by itself; the 10 bytes already in the buffer
  // bring the total to 22.
  EXPECT_EQ(Text(err), "document size (22) is larger than the max int32");
  ASSERT_NE(base::As<errMaxDocumentSizeExceeded>(err), nullptr);
  EXPECT_EQ(base::As<errMaxDocumentSizeExceeded>(err)->size(), 22);
}

TEST(ValueWriter, FailedFlushKeepsTheBuffer) {
  BSONValueWriterPool pool;
  RecordingSink sink;
  auto vw = pool.Get(&sink);
  // Writes {a: null}, 8 bytes long, and returns the error of closing it, which is where a failed
  // flush shows up. The null goes through vw, since the element writer is the same object.
  auto write_doc = [&]() {
    auto dw = vw->WriteDocument();
    (void)(*dw)->WriteDocumentElement("a");
    (void)vw->WriteNull();
    return (*dw)->WriteDocumentEnd();
  };
  sink.fail = true;
  EXPECT_EQ(Text(write_doc()), "sink is full");
  EXPECT_EQ(Impl(*vw).Bytes().size(), 8u);
  sink.fail = false;
  // The document was already complete when the sink refused it, so flushing again is enough to
  // deliver it; nothing is encoded anew.
  ASSERT_EQ(Impl(*vw).Flush(), nullptr);
  ASSERT_EQ(write_doc(), nullptr);
  // One write per document: the kept bytes went out with the explicit Flush and were not sent
  // again with the second document.
  ASSERT_EQ(sink.writes.size(), 2u);
  EXPECT_EQ(sink.writes[0], Hex("08000000 0A 6100 00"));
  EXPECT_EQ(sink.writes[1], Hex("08000000 0A 6100 00"));
  EXPECT_TRUE(pool.Put(vw));
}

TEST(ValueWriter, WithoutSinkDocumentsAccumulate) {
  BSONValueWriterPool pool;
  auto vw = pool.Get(nullptr);
  for (int i = 0; i < 2; ++i) {
    auto dw = vw->WriteDocument();
    ASSERT_EQ((*dw)->WriteDocumentEnd(), nullptr);
  }
  // With no sink nothing is flushed, and the second document follows the first. Its length is 5,
  // its own size, not that of the buffer.
  EXPECT_EQ(std::vector<uint8_t>(Impl(*vw).Bytes().begin(), Impl(*vw).Bytes().end()),
            Hex("05000000 00 05000000 00"));
  EXPECT_TRUE(pool.Put(vw));
}

TEST(BSONValueWriterPool, PutRefusesOtherWriters) {
  BSONValueWriterPool pool;
  ExtJSONValueWriterPool ext;
  SliceWriter sink;
  std::unique_ptr<ValueWriter> vw = ext.Get(&sink, true, false);
  // A refused writer stays with the caller, which can then give it to the pool it came from.
  EXPECT_FALSE(pool.Put(vw));
  EXPECT_NE(vw, nullptr);
  EXPECT_TRUE(ext.Put(vw));
}

TEST(BSONValueWriterPool, SharedByEightThreads) {
  BSONValueWriterPool pool;
  const std::vector<uint8_t> want = Hex("0C000000 10 61 00 07000000 00");
  // One int per thread: distinct elements may be written without a lock, which std::vector<bool>
  // would not allow.
  std::vector<int> failures(8, 0);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        // A fresh sink for each round, so bytes left over from a writer's previous use would show
        // up as a mismatch.
        SliceWriter sink;
        auto vw = pool.Get(&sink);
        auto dw = vw->WriteDocument();
        (void)(*dw)->WriteDocumentElement("a");
        (void)vw->WriteInt32(7);
        (void)(*dw)->WriteDocumentEnd();
        if (sink.buf != want || !pool.Put(vw)) ++failures[static_cast<size_t>(t)];
      }
    });
  }
  // Destroying a jthread joins it, so the counts are read after the threads have finished.
  threads.clear();
  EXPECT_EQ(failures, std::vector<int>(8, 0));
}

}  // namespace value_writer_test
}  // namespace legacybson::bsonrw
