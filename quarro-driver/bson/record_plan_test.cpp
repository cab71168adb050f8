// The direct road of Marshal and Unmarshal against the general one (an Encoder over a document
// writer, a Decoder over a document reader): the same bytes, the same fields, the same errors.

#include "quarro-driver/bson/record_plan.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "base/reflect/describe.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-driver/bsoncore/append.h"

namespace plantest {

// Leaf sits inside Mid, Wide and Omit, so it is planned both on its own and as a nested record.
struct Leaf {
  std::string s;
  int32_t i = 0;
  bool b = false;
  bool operator==(const Leaf&) const = default;
};
TANDRY_RECORD(Leaf, "plantest.Leaf", TANDRY_FIELD(s, "bson:\"s\""), TANDRY_FIELD(i, "bson:\"i\""),
              TANDRY_FIELD(b, "bson:\"b\""));

// Placed in Wide beside a direct Leaf, this puts Leaf at two depths: as leaf and as mid.leaf. The
// second needs a plan within a plan within a plan.
struct Mid {
  Leaf leaf;
  double d = 0;
  std::vector<std::string> names;
  bool operator==(const Mid&) const = default;
};
TANDRY_RECORD(Mid, "plantest.Mid", TANDRY_FIELD(leaf, "bson:\"leaf\""),
              TANDRY_FIELD(d, "bson:\"d\""), TANDRY_FIELD(names, "bson:\"names\""));

// Holds the scalar kinds, the list kinds and the nested records that a plan accepts, so one value
// of it drives both roads through all of them.
struct Wide {
  int32_t i32 = 0;
  int64_t i64 = 0;
  double d = 0;
  bool b = false;
  std::string s;
  Mid mid;
  Leaf leaf;
  std::vector<int32_t> v32;
  std::vector<int64_t> v64;
  std::vector<double> vd;
  std::vector<std::string> vs;
  int32_t Count = 0;  // untagged: the key is "count"
  bool operator==(const Wide&) const = default;
};
TANDRY_RECORD(Wide, "plantest.Wide", TANDRY_FIELD(i32, "bson:\"i32\""),
              TANDRY_FIELD(i64, "bson:\"i64\""), TANDRY_FIELD(d, "bson:\"d\""),
              TANDRY_FIELD(b, "bson:\"b\""), TANDRY_FIELD(s, "bson:\"s\""),
              TANDRY_FIELD(mid, "bson:\"mid\""), TANDRY_FIELD(leaf, "bson:\"leaf\""),
              TANDRY_FIELD(v32, "bson:\"v32\""), TANDRY_FIELD(v64, "bson:\"v64\""),
              TANDRY_FIELD(vd, "bson:\"vd\""), TANDRY_FIELD(vs, "bson:\"vs\""),
              TANDRY_FIELD(Count, ""));

// With omitempty on all fields, which elements a document holds depends on the values, so the size
// worked out for the direct road must follow the same zero tests as the bytes it writes.
struct Omit {
  int32_t i = 0;
  int64_t l = 0;
  double d = 0;
  bool b = false;
  std::string s;
  std::vector<int32_t> v;
  Leaf leaf;
  bool operator==(const Omit&) const = default;
};
TANDRY_RECORD(Omit, "plantest.Omit", TANDRY_FIELD(i, "bson:\"i,omitempty\""),
              TANDRY_FIELD(l, "bson:\"l,omitempty\""), TANDRY_FIELD(d, "bson:\"d,omitempty\""),
              TANDRY_FIELD(b, "bson:\"b,omitempty\""), TANDRY_FIELD(s, "bson:\"s,omitempty\""),
              TANDRY_FIELD(v, "bson:\"v,omitempty\""),
              TANDRY_FIELD(leaf, "bson:\"leaf,omitempty\""));

// Keys whose element headers (type, key, 0x00) are 3, 8, 9, 16, 17 and 22 bytes long.
struct Keys {
  int32_t a = 0;
  std::string six;
  bool seven = false;
  double fourteen = 0;
  std::string fifteen;
  int64_t twenty = 0;
};
// Header lengths come from the tags here, not from the member names: "abcdef" gives 1 type byte +
// 6 + 1 terminator = 8, and "abcdefg" gives 9. Changing a tag moves its header to another copy
// size and loses the case it stands for.
TANDRY_RECORD(Keys, "plantest.Keys", TANDRY_FIELD(a, "bson:\"a\""),
              TANDRY_FIELD(six, "bson:\"abcdef\""), TANDRY_FIELD(seven, "bson:\"abcdefg\""),
              TANDRY_FIELD(fourteen, "bson:\"abcdefghijklmn\""),
              TANDRY_FIELD(fifteen, "bson:\"abcdefghijklmno,omitempty\""),
              TANDRY_FIELD(twenty, "bson:\"abcdefghijklmnopqrst\""));

// Shapes left to the general road.
struct WithOptional {
  // An optional is outside the kinds a plan takes, even when the type it holds is one of them.
  std::optional<int32_t> p;
};
TANDRY_RECORD(WithOptional, "plantest.WithOptional", TANDRY_FIELD(p, ""));
struct WithMap {
  std::map<std::string, int32_t> m;
};
TANDRY_RECORD(WithMap, "plantest.WithMap", TANDRY_FIELD(m, ""));
struct WithInline {
  Leaf leaf;
  int32_t n = 0;
};
// Leaf would have a plan as an ordinary nested field; the inline option alone rules this record
// out.
TANDRY_RECORD(WithInline, "plantest.WithInline", TANDRY_FIELD(leaf, "bson:\",inline\""),
              TANDRY_FIELD(n, ""));
struct WithMinSize {
  int64_t n = 0;
};
// An int64_t field is plannable, as i64 in Wide shows, so this tag option is what sends the record
// to the general road.
TANDRY_RECORD(WithMinSize, "plantest.WithMinSize", TANDRY_FIELD(n, "bson:\"n,minsize\""));
struct WithHook {
  int32_t n = 0;
  // The hook calls 7 zero instead of 0, a rule that a plan testing the plain value would miss.
  bool IsZero() const { return n == 7; }
};
TANDRY_RECORD(WithHook, "plantest.WithHook", TANDRY_FIELD(n, ""));
// Declares no hook itself. It has no plan because its field's record has none, so a refusal has to
// pass up to the enclosing record.
struct HoldsHook {
  WithHook h;
};
TANDRY_RECORD(HoldsHook, "plantest.HoldsHook", TANDRY_FIELD(h, ""));
// Int is a separate type from int32_t and int64_t as far as plans go, whatever its width.
struct WithMachineInt {
  base::reflect::Int n = 0;
};
TANDRY_RECORD(WithMachineInt, "plantest.WithMachineInt", TANDRY_FIELD(n, ""));
struct WithFloat {
  float f = 0;
};
TANDRY_RECORD(WithFloat, "plantest.WithFloat", TANDRY_FIELD(f, ""));

}  // namespace plantest

namespace quarro::bson {
namespace record_plan_test {

using namespace plantest;  // NOLINT(build/namespaces): the test's own records
namespace bc = quarro::bsoncore;

// The general road of Marshal: an Encoder over a pooled document writer.
template <class T>
base::Result<std::vector<uint8_t>> GeneralMarshal(const T& v) {
  // The writer is given the sink's address, so the sink is declared first and destroyed last.
  SliceWriter sink;
  PooledValueWriter vw = GetDocumentWriter(&sink);
  Encoder enc(vw.get());
  if (base::Error err = enc.Encode(reflect::Value::OfConst(v))) return base::Unexpected(err);
  return sink.buf;
}

// The general road of Unmarshal, after the same length checks.
template <class T>
base::Error GeneralUnmarshal(std::span<const uint8_t> data, T& v) {
  // Fewer than 4 bytes cannot hold the length prefix, and loading it would read past the end of
  // the span.
  if (data.size() < 4) return ErrEOF;
  auto length = static_cast<int32_t>(base::LoadLE32(data.data()));
  // The prefix counts itself, so an empty document is 5 bytes long and says 5. A prefix read as
  // negative is turned away before the cast to size_t, and v is still untouched on this path.
  if (length < 0 || static_cast<size_t>(length) != data.size()) {
    return base::New("invalid document length");
  }
  DecodeContext dc;
  // The same registry that plans are worked out under; with another one the two roads could differ
  // for reasons that have nothing to do with the plan.
  dc.registry = DefaultRegistry().get();
  PooledValueReader vr = NewBufferedDocumentReader(data);
  return UnmarshalFromReader(*vr, reflect::Value::Of(v), dc);
}

// Turns success into text as well, so one string comparison catches both a different message and
// one road failing where the other succeeds.
std::string Text(const base::Error& err) { return err ? err.Message() : "ok"; }

// A record that every decode starts from, so fields the document leaves alone are seen.
Wide Prefilled() {
  Wide w;
  w.i32 = 99;
  w.s = "before";
  w.mid.leaf.s = "old";
  // Lists start out filled so that a decode that appends to them can be told from one that
  // replaces their contents.
  w.v32 = {9, 9};
  w.vs = {"x"};
  w.Count = 5;
  return w;
}

// Decodes doc into a prefilled record both ways and compares the error text and every field.
void ExpectSameDecode(std::span<const uint8_t> doc) {
  Wide direct = Prefilled();
  Wide general = Prefilled();
  base::Error a = Unmarshal(doc, direct);
  base::Error b = GeneralUnmarshal(doc, general);
  // A failed ASSERT returns from this helper alone; the calling test goes on with its next
  // document.
  ASSERT_EQ(Text(a), Text(b));
  // Compared as written, field for field, so that a NaN read equals itself.
  ASSERT_EQ(*GeneralMarshal(direct), *GeneralMarshal(general));
}

Wide Sample() {
  Wide w;
  w.i32 = -17;
  // Too big for 32 bits, so a value cut to int32 would show.
  w.i64 = int64_t{1} << 50;
  w.d = -0.0;
  w.b = true;
  // The length is needed: without it the constructor would stop at the embedded NUL and keep 4 of
  // the 8 characters.
  w.s = std::string("with\0nul", 8);
  w.mid = Mid{Leaf{"leaf", 3, true}, 2.5, {"a", "", "ccc"}};
  w.leaf = Leaf{"", -1, false};
  // Twelve entries take the array keys from "0" to "11", past the step from one digit to two.
  for (int32_t i = 0; i < 12; ++i) w.v32.push_back(i * i);
  w.v64 = {std::numeric_limits<int64_t>::min(), 0, std::numeric_limits<int64_t>::max()};
  w.vd = {-1.5, 1e300};
  w.vs = {"one"};
  w.Count = 42;
  return w;
}

TEST(RecordPlan, OnlyPlainRecordsHaveAPlan) {
  using internal_plan::PlanFor;
  EXPECT_NE(PlanFor(reflect::TypeOf<Leaf>()), nullptr);
  // Passing here also means that Mid and Leaf were accepted as nested records.
  EXPECT_NE(PlanFor(reflect::TypeOf<Wide>()), nullptr);
  EXPECT_NE(PlanFor(reflect::TypeOf<Omit>()), nullptr);
  EXPECT_EQ(PlanFor(reflect::TypeOf<WithOptional>()), nullptr);
  EXPECT_EQ(PlanFor(reflect::TypeOf<WithMap>()), nullptr);
  EXPECT_EQ(PlanFor(reflect::TypeOf<WithInline>()), nullptr);
  EXPECT_EQ(PlanFor(reflect::TypeOf<WithMinSize>()), nullptr);
  EXPECT_EQ(PlanFor(reflect::TypeOf<WithHook>()), nullptr);
  EXPECT_EQ(PlanFor(reflect::TypeOf<HoldsHook>()), nullptr);
  EXPECT_EQ(PlanFor(reflect::TypeOf<WithMachineInt>()), nullptr);
  EXPECT_EQ(PlanFor(reflect::TypeOf<WithFloat>()), nullptr);
  // An int32_t is fine as a field, but a plan describes a record, so the bare type has none.
  EXPECT_EQ(PlanFor(reflect::TypeOf<int32_t>()), nullptr);
}

TEST(RecordPlan, MarshalWritesTheGeneralRoadsBytes) {
  std::vector<Wide> wides = {Wide{}, Sample()};
  Wide long_lists = Sample();
  // Added to the 12 entries already there, v32 reaches 1017 and its keys run to "1016"; vs goes
  // from 1 to 1006. Array keys of one to four digits are thus all written.
  for (int32_t i = 0; i < 1005; ++i) {
    long_lists.v32.push_back(i);
    long_lists.vs.push_back(std::to_string(i));
  }
  wides.push_back(long_lists);
  Wide nan = Sample();
  nan.d = std::nan("");
  nan.vd.push_back(-std::numeric_limits<double>::infinity());
  wides.push_back(nan);
  for (size_t n = 0; n < wides.size(); ++n) {
    SCOPED_TRACE(n);
    auto direct = Marshal(wides[n]);
    auto general = GeneralMarshal(wides[n]);
    // Both results are dereferenced below, so the test has to stop here if either holds an error.
    ASSERT_TRUE(direct && general);
    EXPECT_EQ(*direct, *general);
  }

  // No field is zero, so omitempty drops none; leaf counts as non-zero through its string alone.
  Omit full{1, 2, -0.5, true, "s", {1}, Leaf{"x", 0, false}};
  // -0.0 is not the zero value: it is written.
  for (const Omit& o : {Omit{}, full, Omit{0, 0, -0.0, false, "", {}, Leaf{}}}) {
    auto direct = Marshal(o);
    auto general = GeneralMarshal(o);
    ASSERT_TRUE(direct && general);
    EXPECT_EQ(*direct, *general);
  }
}

// The direct road copies short headers and strings without memcpy, in moves whose sizes change at
// 4, 8 and 16 bytes: every string length around them, under keys of every such length.
TEST(RecordPlan, MarshalWritesHeadersAndStringsOfEveryShortLength) {
  for (size_t n = 0; n <= 40; ++n) {
    SCOPED_TRACE(n);
    std::string text;
    // Neighbouring characters differ, so a copy that lands a byte off changes the output. After 26
    // the letters start again: length 27 ends in 'a'.
    for (size_t i = 0; i < n; ++i) text.push_back(static_cast<char>('a' + i % 26));
    // At n = 0 the omitempty string is empty and left out, so the last key follows directly on the
    // double; otherwise it starts at an offset that moves with n.
    const Keys keys{static_cast<int32_t>(n), text, n % 2 == 0, 0.5, text, -1};
    auto direct = Marshal(keys);
    auto general = GeneralMarshal(keys);
    ASSERT_TRUE(direct && general);
    EXPECT_EQ(*direct, *general);
    // Without a plan Marshal would take the general road itself, and the comparison above would
    // hold while testing nothing.
    ASSERT_NE(internal_plan::PlanFor(reflect::TypeOf<Keys>()), nullptr);
    const Leaf leaf{text, 1, true};
    EXPECT_EQ(*Marshal(leaf), *GeneralMarshal(leaf));
  }
}

TEST(RecordPlan, MarshalLeavesTheSizeLimitToTheGeneralRoad) {
  // Sample is far over 40 bytes: the elements of v32 alone take 10 * 7 + 2 * 8 = 86.
  const int64_t previous = SetMaxDocumentSizeForTest(40);
  auto direct = Marshal(Sample());
  auto general = GeneralMarshal(Sample());
  // Restored before the assertions, since a failing ASSERT leaves the test at once and the small
  // limit would stay in force for later tests.
  SetMaxDocumentSizeForTest(previous);
  ASSERT_FALSE(direct);
  ASSERT_FALSE(general);
  EXPECT_EQ(direct.error().Message(), general.error().Message());
}

TEST(RecordPlan, UnmarshalReadsWhatTheGeneralRoadReads) {
  // The input comes from the general road, so a mistake shared by the direct writer and the direct
  // reader cannot hide itself.
  const std::vector<uint8_t> sample = *GeneralMarshal(Sample());
  const internal_plan::RecordPlan* plan = internal_plan::PlanFor(reflect::TypeOf<Wide>());
  ASSERT_NE(plan, nullptr);
  Wide taken = Prefilled();
  // Called directly because Unmarshal falls back to the general road on false, which would hide a
  // refusal.
  ASSERT_TRUE(internal_plan::DecodeRecord(*plan, sample, &taken));  // the direct road reads it
  EXPECT_TRUE(taken == Sample());

  // Documents the direct road reads itself, and ones it hands to the general road.
  struct Case {
    const char* name;
    // What DecodeRecord must return for the document. Either way Unmarshal has to agree with the
    // general road.
    bool direct;
    // Appends just the elements; the loop below supplies the start and the end of the document
    // around them.
    std::function<void(std::vector<uint8_t>&)> elements;
  };
  const std::vector<Case> cases = {
      {"empty", true, [](std::vector<uint8_t>&) {}},
      {"out of order, repeated", true,
       [](std::vector<uint8_t>& d) {
         // s comes before i32, against the order of declaration, and then again: neither is a
         // reason to hand the document over.
         bc::AppendStringElement(d, "s", "first");
         bc::AppendInt32Element(d, "i32", 1);
         bc::AppendStringElement(d, "s", "second");
       }},
      {"empty lists and nested", true,
       [](std::vector<uint8_t>& d) {
         (void)bc::AppendArrayEnd(d, bc::AppendArrayElementStart(d, "v32"));
         (void)bc::AppendArrayEnd(d, bc::AppendArrayElementStart(d, "vs"));
         (void)bc::AppendDocumentEnd(d, bc::AppendDocumentElementStart(d, "mid"));
       }},
      {"array keys are not checked", true,
       [](std::vector<uint8_t>& d) {
         // Both entries are keyed "x" where "0" and "1" would be usual.
         int32_t a = bc::AppendArrayElementStart(d, "v32");
         bc::AppendInt32Element(d, "x", 1);
         bc::AppendInt32Element(d, "x", 2);
         (void)bc::AppendArrayEnd(d, a);
       }},
      {"unknown key", false, [](std::vector<uint8_t>& d) { bc::AppendInt32Element(d, "zz", 1); }},
      {"key in other case", false,
       [](std::vector<uint8_t>& d) { bc::AppendInt32Element(d, "I32", 1); }},
      {"untagged field's key", true,
       [](std::vector<uint8_t>& d) { bc::AppendInt32Element(d, "count", 1); }},
      {"field name as key", false,
       [](std::vector<uint8_t>& d) { bc::AppendInt32Element(d, "Count", 1); }},
      {"int32 into int64", false,
       [](std::vector<uint8_t>& d) { bc::AppendInt32Element(d, "i64", 7); }},
      {"int64 into int32", false,
       [](std::vector<uint8_t>& d) { bc::AppendInt64Element(d, "i32", 7); }},
      {"int64 too large for int32", false,
       [](std::vector<uint8_t>& d) { bc::AppendInt64Element(d, "i32", int64_t{1} << 40); }},
      {"double into int32", false,
       [](std::vector<uint8_t>& d) { bc::AppendDoubleElement(d, "i32", 1.5); }},
      {"string into bool", false,
       [](std::vector<uint8_t>& d) { bc::AppendStringElement(d, "b", "true"); }},
      {"null text, list, record", false,
       [](std::vector<uint8_t>& d) {
         bc::AppendNullElement(d, "s");
         bc::AppendNullElement(d, "v32");
         bc::AppendNullElement(d, "leaf");
       }},
      {"mixed list", false,
       [](std::vector<uint8_t>& d) {
         int32_t a = bc::AppendArrayElementStart(d, "v32");
         bc::AppendInt32Element(d, "0", 1);
         // The entry before this one fits, so the mismatch turns up when the list is already
         // partly read.
         bc::AppendInt64Element(d, "1", 2);
         (void)bc::AppendArrayEnd(d, a);
       }},
      {"document for a list", false,
       [](std::vector<uint8_t>& d) {
         (void)bc::AppendDocumentEnd(d, bc::AppendDocumentElementStart(d, "v32"));
       }},
      {"fails after fields were set", false,
       [](std::vector<uint8_t>& d) {
         bc::AppendStringElement(d, "s", "set");
         int32_t m = bc::AppendDocumentElementStart(d, "mid");
         int32_t l = bc::AppendDocumentElementStart(d, "leaf");
         bc::AppendStringElement(d, "s", "inner");
         // By now s and mid.leaf.s may have been set. The second pass starts from that same
         // record, which works because the general road sets those fields to the same values
         // before it meets this element.
         bc::AppendStringElement(d, "i", "not a number");
         (void)bc::AppendDocumentEnd(d, l);
         (void)bc::AppendDocumentEnd(d, m);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> doc;
    int32_t start = bc::AppendDocumentStart(doc);
    c.elements(doc);
    (void)bc::AppendDocumentEnd(doc, start);
    // A record of its own, since a refused document may leave it partly changed.
    Wide w = Prefilled();
    EXPECT_EQ(internal_plan::DecodeRecord(*plan, doc, &w), c.direct);
    ExpectSameDecode(doc);
  }
}

// Every byte of a document changed to a few values, and every shortened copy: both roads give the
// same error and leave the same fields.
TEST(RecordPlan, UnmarshalAgreesOnDamagedDocuments) {
  const std::vector<uint8_t> sample = *GeneralMarshal(Sample());
  for (size_t at = 0; at < sample.size(); ++at) {
    // The last two values are the original byte's neighbours, wrapping around: 0xff + 1 gives 0
    // and 0 - 1 gives 0xff. A value may equal the original byte, which just decodes the sample
    // unchanged.
    for (uint8_t v : {uint8_t{0}, uint8_t{1}, uint8_t{0x7f}, uint8_t{0xff},
                      static_cast<uint8_t>(sample[at] + 1), static_cast<uint8_t>(sample[at] - 1)}) {
      std::vector<uint8_t> doc = sample;
      // For the first four bytes a change breaks the length prefix, so decoding ends at the length
      // check; later positions reach the elements.
      doc[at] = v;
      SCOPED_TRACE(::testing::Message() << "byte " << at << " = " << int{v});
      ExpectSameDecode(doc);
    }
  }
  for (size_t n = 0; n < sample.size(); ++n) {
    std::vector<uint8_t> doc(sample.begin(), sample.begin() + static_cast<ptrdiff_t>(n));
    // The prefix is rewritten to the new size so that the cut document passes the length check and
    // fails, if it does, inside the elements. Copies under 4 bytes have no room for it and test
    // the too-short error.
    if (n >= 4) base::StoreLE32(doc.data(), static_cast<uint32_t>(n));
    // Gives the cut document a closing zero byte; cut to 5 it becomes the empty document. At 4 the
    // last byte still belongs to the prefix, so it is left alone.
    if (n >= 5) doc.back() = 0;
    SCOPED_TRACE(::testing::Message() << "cut to " << n);
    ExpectSameDecode(doc);
  }
}

}  // namespace record_plan_test
}  // namespace quarro::bson
