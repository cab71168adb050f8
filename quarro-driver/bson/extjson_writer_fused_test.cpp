#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "quarro-driver/bson/byte_source.h"
#include "quarro-driver/bson/copier.h"
#include "quarro-driver/bson/extjson_writer.h"
#include "quarro-driver/bsoncore/append.h"

namespace quarro::bson {
namespace extjson_writer_fused_test {

namespace bc = bsoncore;
using Bytes = std::vector<uint8_t>;

Bytes Doc(const std::function<void(Bytes&)>& elements) {
  Bytes out;
  const int32_t start = bc::AppendDocumentStart(out);
  elements(out);
  if (bc::AppendDocumentEnd(out, start)) ADD_FAILURE() << "document end";
  return out;
}

struct Written {
  std::string outcome;
  std::string text;
  bool operator==(const Written&) const = default;
};

// CopyDocumentFromBytes (straight from the bytes where the writer takes them), and the copy
// element by element through the writer's calls, the reference.
Written Direct(std::span<const uint8_t> doc, bool canonical, bool html) {
  ExtJSONValueWriter vw(nullptr, canonical, html);
  const base::Error err = CopyDocumentFromBytes(vw, doc);
  return {err ? err.Message() : "ok", std::string(vw.Text())};
}

Written ElementByElement(std::span<const uint8_t> doc, bool canonical, bool html) {
  ExtJSONValueWriter vw(nullptr, canonical, html);
  auto dw = vw.WriteDocument();
  base::Error err = dw ? CopyBytesToDocumentWriter(**dw, doc) : dw.error();
  if (!err) err = (*dw)->WriteDocumentEnd();
  return {err ? err.Message() : "ok", std::string(vw.Text())};
}

void ExpectSameText(std::span<const uint8_t> doc) {
  for (bool canonical : {true, false}) {
    for (bool html : {false, true}) {
      SCOPED_TRACE(std::string(canonical ? "canonical" : "relaxed") + (html ? ", html" : ""));
      EXPECT_EQ(Direct(doc, canonical, html), ElementByElement(doc, canonical, html));
    }
  }
}

Bytes Nested(int depth) {
  if (depth == 0) return Doc([](Bytes& d) { bc::AppendInt32Element(d, "x", 1); });
  const Bytes inner = Nested(depth - 1);
  return Doc([&](Bytes& d) {
    if (depth % 2 == 0) {
      bc::AppendDocumentElement(d, "d", inner);
    } else {
      bc::AppendArrayElement(d, "0", inner);
    }
  });
}

TEST(ExtJSONWriterFromBytes, WellFormedDocumentsAsElementByElement) {
  const bc::ObjectIDBytes oid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0xAB, 0xFF};
  const Bytes empty = Doc([](Bytes&) {});
  const Bytes sub = Doc([&](Bytes& d) {
    bc::AppendStringElement(d, "s", "x");
    bc::AppendDocumentElement(d, "e", empty);
    bc::AppendArrayElement(d, "a", empty);
  });
  const Bytes docs[] = {
      empty,
      Doc([&](Bytes& d) {
        for (double f :
             {0.0, -0.0, 1.5, 1e300, 5e-324, 1234567.8828125, 3.0,
              std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
              std::numeric_limits<double>::quiet_NaN()}) {
          bc::AppendDoubleElement(d, "f", f);
        }
        for (int32_t i :
             {0, -1, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()}) {
          bc::AppendInt32Element(d, "i", i);
        }
        for (int64_t i : {int64_t{0}, std::numeric_limits<int64_t>::min(),
                          std::numeric_limits<int64_t>::max()}) {
          bc::AppendInt64Element(d, "l", i);
        }
        for (int64_t ms : {int64_t{0}, int64_t{1500}, int64_t{-1}, int64_t{1700000000123},
                           int64_t{253402300799999}, int64_t{253402300800000},
                           std::numeric_limits<int64_t>::min()}) {
          bc::AppendDateTimeElement(d, "t", ms);
        }
        bc::AppendObjectIDElement(d, "_id", oid);
        bc::AppendBooleanElement(d, "b", true);
        bc::AppendBooleanElement(d, "b", false);
        bc::AppendNullElement(d, "n");
        bc::AppendDocumentElement(d, "sub", sub);
        bc::AppendArrayElement(d, "arr", sub);  // keys of an array are not written
      }),
      // Strings and keys that must be escaped, in the string and in the key.
      Doc([](Bytes& d) {
        for (std::string_view s :
             {std::string_view("plain text longer than sixteen bytes"), std::string_view("q\"b\\"),
              std::string_view("<a href='x'>&amp;</a>"), std::string_view("tab\tnl\n\x01\x1f"),
              std::string_view("del\x7f"), std::string_view("\xc3\xa9\xe2\x80\xa8\xe2\x80\xa9"),
              std::string_view("bad \xff\xc3 utf-8"), std::string_view("zero\0in it", 10),
              std::string_view("")}) {
          bc::AppendStringElement(d, s.find('\0') == std::string_view::npos ? s : "k", s);
        }
      }),
      Doc([&](Bytes& d) {
        bc::AppendBinaryElement(d, "bin", 0x80, std::vector<uint8_t>{1, 2, 3, 0xFF});
        bc::AppendBinaryElement(d, "empty", 0x00, std::vector<uint8_t>{});
        bc::AppendBinaryElement(d, "uuid", 0x04, std::vector<uint8_t>(16, 0xAB));
        bc::AppendTimestampElement(d, "ts", 5, 1);
        bc::AppendTimestampElement(d, "ts", 0xFFFFFFFF, 0xFFFFFFFE);
      }),
      // Types the writer leaves to the element-by-element copy, beside ones it takes.
      Doc([&](Bytes& d) {
        bc::AppendInt32Element(d, "before", 1);
        bc::AppendBinaryElement(d, "old", 0x02, std::vector<uint8_t>{1, 2});
        bc::AppendRegexElement(d, "re", "p", "xi");
        bc::AppendDecimal128Element(d, "dec", 0x3040000000000000ull, 15);
        bc::AppendJavaScriptElement(d, "js", "f()");
        bc::AppendSymbolElement(d, "sym", "s");
        bc::AppendUndefinedElement(d, "u");
        bc::AppendMinKeyElement(d, "min");
        bc::AppendMaxKeyElement(d, "max");
        bc::AppendDBPointerElement(d, "ptr", "db.c", oid);
      }),
      Doc([&](Bytes& d) { bc::AppendDocumentElement(d, "deep", Nested(40)); }),
      Doc([&](Bytes& d) { bc::AppendDocumentElement(d, "deeper", Nested(80)); }),
  };
  for (const Bytes& doc : docs) ExpectSameText(doc);
}

TEST(ExtJSONWriterFromBytes, MalformedDocumentsFailAsElementByElement) {
  const Bytes good = Doc([](Bytes& d) {
    bc::AppendStringElement(d, "s", "text");
    bc::AppendBooleanElement(d, "b", true);
    bc::AppendDocumentElement(d, "d", Doc([](Bytes& e) { bc::AppendInt32Element(e, "i", 1); }));
  });
  // Offsets in good: length 0..3, "s" element at 4 (type), key 5..6, string length 7..10,
  // "text\0" 11..15, "b" element at 16, key 17..18, value 19, "d" element at 20, key 21..22,
  // document 23..(23+12-1), end byte last.
  std::vector<Bytes> bad;
  auto with = [&](size_t at, uint8_t byte) {
    Bytes b = good;
    b[at] = byte;
    bad.push_back(b);
  };
  with(7, 0x00);                                   // string length 0
  with(7, 0x7F);                                   // string length past the end
  with(15, 'x');                                   // string not ending in 0x00
  with(19, 2);                                     // boolean byte 2
  with(16, 0x42);                                  // unknown type
  with(23, 0x0B);                                  // nested length past its parent
  with(23, 0x04);                                  // nested length too short
  with(good.size() - 2, 'x');                      // nested end byte missing
  with(0, static_cast<uint8_t>(good.size() + 1));  // declared length past the bytes
  with(0, 3);                                      // declared length below the minimum
  with(good.size() - 1, 1);                        // top-level end byte missing
  bad.push_back(Bytes(good.begin(), good.end() - 3));
  bad.push_back(Bytes{});
  bad.push_back(Bytes{5, 0, 0, 0});
  for (const Bytes& b : bad) {
    SCOPED_TRACE(::testing::PrintToString(b));
    ExpectSameText(b);
  }
}

// Written into a writer that already holds the text of an earlier document and has a sink: the
// text goes out once per document as before.
TEST(ExtJSONWriterFromBytes, SinkAndNewlinesAsBefore) {
  const Bytes doc = Doc([](Bytes& d) { bc::AppendInt64Element(d, "n", 5); });
  SliceWriter sink;
  ExtJSONValueWriter vw(&sink, /*canonical=*/false, /*escape_html=*/false);
  vw.SetNewlines(true);
  ASSERT_FALSE(CopyDocumentFromBytes(vw, doc));
  ASSERT_FALSE(CopyDocumentFromBytes(vw, doc));
  EXPECT_EQ(std::string(sink.buf.begin(), sink.buf.end()), "{\"n\":5}\n{\"n\":5}\n");
  EXPECT_TRUE(vw.Text().empty());
}

}  // namespace extjson_writer_fused_test
}  // namespace quarro::bson
