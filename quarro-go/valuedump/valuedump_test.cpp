/*
 * Checks the exact text that the value printer gives for scalars, texts, lists, maps, references,
 * records, opaque types and dynamic values. The first namespace defines small types and registers
 * them with the reflection layer, mostly through macros; they differ in which methods they have
 * and in what they hold, so that each reaches a different path of the printer. The tests then
 * compare whole output strings, so a changed space or bracket fails here. Options are set on local
 * ConfigState objects, and no test assigns to the shared Config, which keeps the tests independent
 * of their order.
 */
#include "quarro-go/valuedump/valuedump.h"

#include <cmath>
#include <complex>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "base/reflect/any.h"
#include "base/reflect/describe.h"

namespace valuedumptest {

namespace reflect = base::reflect;

// The default of 1 appears in the expected texts, so a default-made value is enough. A
// reflect::Int is shown as "int", while an int32_t is shown as "int32".
struct One {
  reflect::Int A = 1;
};
TANDRY_RECORD(One, "valuedumptest.One", TANDRY_FIELD(A, ""));

struct Pair {
  reflect::Int A = 0;
  std::string B;
};
TANDRY_RECORD(Pair, "valuedumptest.Pair", TANDRY_FIELD(A, ""), TANDRY_FIELD(B, ""));

struct Outer {
  One Inner;
};
TANDRY_RECORD(Outer, "valuedumptest.Outer", TANDRY_FIELD(Inner, ""));

// Next shares ownership, so a node that points to itself stays alive until that link is reset.
struct Node {
  int32_t Value = 0;
  std::shared_ptr<Node> Next;
};
TANDRY_RECORD(Node, "valuedumptest.Node", TANDRY_FIELD(Value, ""), TANDRY_FIELD(Next, ""));

// A list that can be absent, as the document types are.
struct Ints : std::vector<int32_t> {
  // Kept apart from the length, so that an absent list ("<nil>") and an empty one (a pair of
  // braces) remain different values.
  bool nil = false;
  bool IsNil() const { return nil; }
  static Ints Nil() {
    Ints i;
    i.nil = true;
    return i;
  }
};
TANDRY_NAMED(Ints, "valuedumptest.Ints");

struct Named {
  int32_t n = 3;
  std::string String() const { return "named-" + std::to_string(n); }
};
TANDRY_RECORD(Named, "valuedumptest.Named", TANDRY_FIELD(n, ""));

// The two methods return different texts, so the output tells which one the printer chose.
struct Both {
  int32_t n = 0;
  std::string Error() const { return "bad thing"; }
  std::string String() const { return "text"; }
};
TANDRY_RECORD(Both, "valuedumptest.Both", TANDRY_FIELD(n, ""));

// The exception's text comes back in the output as "(PANIC=boom)", followed by the fields.
struct Throws {
  int32_t X = 1;
  std::string String() const { throw std::runtime_error("boom"); }
};
TANDRY_RECORD(Throws, "valuedumptest.Throws", TANDRY_FIELD(X, ""));

// A string method declared for mutable receivers only; it changes its receiver.
struct Counting {
  // Counts up before the text is built, so a first call gives "call 1". If String ran on the
  // original, a second dump would say "call 2" and the field would no longer be 0.
  int32_t calls = 0;
  std::string String() { return "call " + std::to_string(++calls); }
};
TANDRY_RECORD(Counting, "valuedumptest.Counting", TANDRY_FIELD(calls, ""));

// A dynamic value of its own ("interface {}"), so these tests need no codec layer.
struct Box {
  reflect::Any held;
};
// Written by hand where the other types use a macro, because a Box must present itself as a
// dynamic value and not as a record. The pointer parameter only selects the overload and is never
// read. The static local builds the description once, on first use.
[[maybe_unused]] inline const reflect::Type* TandryDescribe(const Box*) {
  static const reflect::Type* const described = [] {
    auto* t = new reflect::Type();  // lives for the process, as every description does
    reflect::DescribeCommon<Box>(*t);
    t->kind = reflect::Kind::kInterface;
    t->name = "interface {}";
    // Returns the type of the held value and passes its address out through held. This lets the
    // printer go straight to the content: a Box with an int32_t of 5 prints as "(int32) 5".
    t->ops.iface_get = [](void* p, void** held) -> const reflect::Type* {
      const reflect::Any& any = static_cast<Box*>(p)->held;
      *held = any.value().ptr();
      return any.type();
    };
    return t;
  }();
  return described;
}

struct Holder {
  Box Any;
};
TANDRY_RECORD(Holder, "valuedumptest.Holder", TANDRY_FIELD(Any, ""));

// Map keys without a natural order.
struct Key {
  int32_t N = 0;
  // The hash maps need equality next to the hash. Both look at N alone, so equal keys hash alike.
  bool operator==(const Key&) const = default;
};
TANDRY_RECORD(Key, "valuedumptest.Key", TANDRY_FIELD(N, ""));
struct NamedKey {
  int32_t N = 0;
  bool operator==(const NamedKey&) const = default;
  // Turns 1, 2, 3 into "c", "b", "a". Sorting by text is thus the reverse of sorting by N, and a
  // test can tell which of the two took place.
  std::string String() const { return std::string(1, static_cast<char>('a' + 3 - N)); }
};
TANDRY_RECORD(NamedKey, "valuedumptest.NamedKey", TANDRY_FIELD(N, ""));
// One functor with two overloads, so that maps of either key type can share it.
struct KeyHash {
  size_t operator()(const Key& k) const { return std::hash<int32_t>()(k.N); }
  size_t operator()(const NamedKey& k) const { return std::hash<int32_t>()(k.N); }
};

// A library type whose contents the descriptions do not open.
struct Sealed {
  // The size is not zero, yet the expected text is just "<opaque>", with neither a length nor
  // elements.
  size_t size() const { return 3; }
};
TANDRY_OPAQUE(Sealed, "valuedumptest.Sealed", kSlice)
struct SealedText {
  size_t size() const { return 3; }
  // This text is shown even with DisableMethods set, where a record such as Named falls back to
  // its fields.
  std::string String() const { return "sealed"; }
};
TANDRY_OPAQUE(SealedText, "valuedumptest.SealedText", kSlice)

}  // namespace valuedumptest

namespace quarrogo::valuedump {
namespace valuedump_test {

using namespace valuedumptest;  // NOLINT(build/namespaces): test types only

// Writes an address the way the dumps do: "0x" and lower-case hex without leading zeros. The cast
// to an integer matters, since the form of a streamed void* is left to the library.
std::string Addr(const void* p) {
  std::ostringstream s;
  s << std::hex << "0x" << reinterpret_cast<uintptr_t>(p);
  return s.str();
}

// Returns a new state by value, so a test can change options on its own copy. The one-space Indent
// is the space in front of " A: (int) 1" in the expected texts.
ConfigState Defaults() {
  ConfigState cs;
  cs.Indent = " ";
  return cs;
}

TEST(Sdump, ReferencesShowTypeAddressesAndThePointee) {
  auto one = std::make_shared<One>();
  EXPECT_EQ(Sdump(one), "(*valuedumptest.One)(" + Addr(one.get()) + ")({\n A: (int) 1\n})\n");

  // A null reference still shows its static type, but no address.
  std::shared_ptr<One> null;
  EXPECT_EQ(Sdump(null), "(*valuedumptest.One)(<nil>)\n");

  // Two references in a row: both addresses, two stars, one pointee.
  std::optional<std::shared_ptr<One>> twice = one;
  // The first address is that of the shared_ptr stored inside the optional, hence &*twice; the
  // second is that of the One it points to.
  EXPECT_EQ(Sdump(twice), "(**valuedumptest.One)(" + Addr(&*twice) + "->" + Addr(one.get()) +
                              ")({\n A: (int) 1\n})\n");

  ConfigState cs = Defaults();
  cs.DisablePointerAddresses = true;
  EXPECT_EQ(cs.Sdump(one), "(*valuedumptest.One)({\n A: (int) 1\n})\n");
}

TEST(Sdump, SelfReferenceIsShownOnce) {
  auto n = std::make_shared<Node>();
  n->Next = n;
  const std::string a = Addr(n.get());
  // The second visit still prints the type and the address, then a marker in place of the
  // contents, which is what ends the recursion.
  EXPECT_EQ(Sdump(n), "(*valuedumptest.Node)(" + a +
                          ")({\n Value: (int32) 0,\n Next: "
                          "(*valuedumptest.Node)(" +
                          a + ")(<already shown>)\n})\n");
  EXPECT_EQ(Sprintf("%v", n), "<*>{0 <*><shown>}");
  EXPECT_EQ(Sprintf("%+v", n), "<*>(" + a + "){Value:0 Next:<*>(" + a + ")<shown>}");
  EXPECT_EQ(Sprintf("%#v", n),
            "(*valuedumptest.Node){Value:(int32)0 Next:(*valuedumptest.Node)<shown>}");

  // The same value reached twice side by side is not a cycle.
  std::vector<std::shared_ptr<One>> same{std::make_shared<One>()};
  // The first element is finished before the second begins, so the value is never inside itself
  // and both print in full.
  same.push_back(same[0]);
  EXPECT_EQ(Sprintf("%v", same), "[<*>{1} <*>{1}]");
  n->Next.reset();  // break the cycle so the node is freed
}

TEST(Sdump, ListsBytesAndHexDumps) {
  std::vector<uint8_t> hi{0x68, 0x69};
  // The capacity is part of the dump, so spare room is dropped to match "cap=2".
  hi.shrink_to_fit();
  // A missing byte takes three columns. Fourteen of them make 42, the gap in the middle of the
  // line adds one and the space before the bar two, which gives the 45 spaces.
  EXPECT_EQ(Sdump(hi),
            "([]uint8) (len=2 cap=2) {\n 00000000  68 69" + std::string(45, ' ') + "|hi|\n}\n");
  // With nothing in the list the length and capacity are left out and the braces stay.
  EXPECT_EQ(Sdump(std::vector<uint8_t>{}), "([]uint8) {\n}\n");
  EXPECT_EQ(Sdump(Ints::Nil()), "(valuedumptest.Ints) <nil>\n");

  // A full line and a short one line up; lines inside a struct are indented to its depth.
  std::vector<uint8_t> seventeen(17);
  // Bytes 0 to 16 fill one line of sixteen and leave one byte for a line at offset 0x10. Its 48
  // spaces are 15 missing bytes at three columns, plus one and two. None of these bytes is
  // printable, so the text column has only dots.
  for (size_t i = 0; i < seventeen.size(); ++i) seventeen[i] = static_cast<uint8_t>(i);
  seventeen.shrink_to_fit();
  ConfigState cs = Defaults();
  cs.DisableCapacities = true;
  EXPECT_EQ(cs.Sdump(seventeen),
            "([]uint8) (len=17) {\n"
            " 00000000  00 01 02 03 04 05 06 07  08 09 0a 0b 0c 0d 0e 0f  |................|\n"
            " 00000010  10" +
                std::string(48, ' ') +
                "|.|\n"
                "}\n");

  std::vector<int32_t> ints{1, 2};
  ints.shrink_to_fit();
  EXPECT_EQ(Sdump(ints), "([]int32) (len=2 cap=2) {\n (int32) 1,\n (int32) 2\n}\n");
  EXPECT_EQ(Sprintf("%v|%#v", ints, ints), "[1 2]|([]int32)[1 2]");
}

TEST(Sdump, ScalarsAndTexts) {
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  };
  // The calls run while the table is built, before the first comparison. In the escapes row the
  // length counts the raw characters: a, quote, newline and \x01 make 4, though the escaped form
  // is longer.
  const Case cases[] = {
      {"empty text", Sdump(std::string()), "(string) \"\"\n"},
      {"one character", Sdump(std::string("x")), "(string) (len=1) \"x\"\n"},
      {"escapes", Sdump(std::string("a\"\n\x01")), "(string) (len=4) \"a\\\"\\n\\x01\"\n"},
      {"bool", Sdump(true), "(bool) true\n"},
      {"negative", Sdump(int64_t{-5}), "(int64) -5\n"},
      {"large float", Sdump(1e6), "(float64) 1e+06\n"},
      {"small float", Sdump(0.0001), "(float64) 0.0001\n"},
      {"float32 shortest", Sdump(0.1f), "(float32) 0.1\n"},
      {"complex", Sdump(std::complex<double>(1, -2)), "(complex128) (1-2i)\n"},
      {"absent", Sdump(nullptr), "(interface {}) <nil>\n"},
      {"two values", Sdump(int32_t{1}, std::string("a")), "(int32) 1\n(string) (len=1) \"a\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(Sdump, MapsInKeyOrder) {
  // An unordered_map has no fixed iteration order, so the full text can be compared only with
  // SortKeys set.
  std::unordered_map<std::string, int32_t> m{{"b", 2}, {"a", 1}, {"c", 3}};
  ConfigState cs = Defaults();
  cs.SortKeys = true;
  EXPECT_EQ(cs.Sdump(m),
            "(map[string]int32) (len=3) {\n"
            " (string) (len=1) \"a\": (int32) 1,\n"
            " (string) (len=1) \"b\": (int32) 2,\n"
            " (string) (len=1) \"c\": (int32) 3\n"
            "}\n");
  EXPECT_EQ(cs.Sprintf("%v", m), "map[a:1 b:2 c:3]");
  EXPECT_EQ(Sdump(std::map<std::string, int32_t>{}), "(map[string]int32) {\n}\n");

  // Float keys with a NaN have no strict order; sorting them must still be safe.
  std::unordered_map<double, int32_t> f{{2.0, 1}, {NAN, 2}, {1.0, 3}, {-NAN, 4}};
  // A NaN is unequal to itself, so both NaN entries stay in the map and may come out either way
  // round. The length is the same for any order, so only that is compared.
  EXPECT_EQ(cs.Sprintf("%v", f).size(), std::string("map[1:3 2:1 NaN:2 NaN:4]").size());
}

TEST(Sdump, KeysWithoutNaturalOrderSortByMethodTextOrRendering) {
  ConfigState cs = Defaults();
  cs.SortKeys = true;
  // Key and NamedKey have no operator<, so their order has to come from a text made for each key.
  cs.SortKeysByText = true;
  std::unordered_map<Key, int32_t, KeyHash> by_text{{{3}, 0}, {{1}, 0}, {{2}, 0}};
  EXPECT_EQ(cs.Sprintf("%v", by_text), "map[{1}:0 {2}:0 {3}:0]");
  // Method texts ("c", "b", "a" for 1, 2, 3) come before the renderings.
  std::unordered_map<NamedKey, int32_t, KeyHash> by_method{{{1}, 1}, {{3}, 3}, {{2}, 2}};
  EXPECT_EQ(cs.Sprintf("%v", by_method), "map[a:3 b:2 c:1]");
  // Without methods the keys are ordered by their "%#v" renderings under the shared Config,
  // which still shows them through their method texts.
  cs.DisableMethods = true;
  // The sort texts are still a, b, c, which puts N at 3, 2, 1, while cs prints the keys by their
  // fields.
  EXPECT_EQ(cs.Sprintf("%v", by_method), "map[{3}:3 {2}:2 {1}:1]");
}

TEST(Sdump, OpaqueLibraryTypesAreShownSafely) {
  ConfigState cs = Defaults();
  cs.DisableMethods = true;
  EXPECT_EQ(cs.Sdump(Sealed{}), "(valuedumptest.Sealed) <opaque>\n");
  EXPECT_EQ(cs.Sdump(SealedText{}), "(valuedumptest.SealedText) sealed\n");
  EXPECT_EQ(cs.Sprintf("%v|%s", Sealed{}, SealedText{}), "<opaque>|sealed");
}

TEST(Sdump, MaxDepthCutsNestedContents) {
  ConfigState cs = Defaults();
  // One level is opened: Inner appears with its type and braces, but the field of One inside them
  // gives way to the marker.
  cs.MaxDepth = 1;
  Outer o;
  EXPECT_EQ(cs.Sdump(o),
            "(valuedumptest.Outer) {\n"
            " Inner: (valuedumptest.One) {\n"
            "  <max depth reached>\n"
            " }\n"
            "}\n");
  EXPECT_EQ(cs.Sprintf("%v", o), "{{<max>}}");
  std::vector<std::vector<int32_t>> nested{{1}};
  EXPECT_EQ(cs.Sprintf("%v", nested), "[[<max>]]");
}

TEST(Sdump, MethodsReplaceOrPrecedeTheContents) {
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  };
  ConfigState cont = Defaults();
  cont.ContinueOnMethod = true;
  ConfigState off = Defaults();
  off.DisableMethods = true;
  // A method's text normally replaces the contents; ContinueOnMethod puts it in parentheses and
  // prints the contents after it. A throwing method gets the contents too, even without that
  // option.
  const Case cases[] = {
      {"string method", Sdump(Named{}), "(valuedumptest.Named) named-3\n"},
      {"error method first", Sdump(Both{}), "(valuedumptest.Both) bad thing\n"},
      {"continue", cont.Sdump(Named{}), "(valuedumptest.Named) (named-3) {\n n: (int32) 3\n}\n"},
      {"disabled", off.Sdump(Named{}), "(valuedumptest.Named) {\n n: (int32) 3\n}\n"},
      {"throwing", Sdump(Throws{}), "(valuedumptest.Throws) (PANIC=boom){\n X: (int32) 1\n}\n"},
      {"compact", Sprintf("%v|%+v", Named{}, Throws{}), "named-3|(PANIC=boom){X:1}"},
      {"compact continue", cont.Sprintf("%v", Named{}), "(named-3) {3}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(Sdump, MutableReceiverMethodsRunOnACopy) {
  Counting c;
  EXPECT_EQ(Sdump(c), "(valuedumptest.Counting) call 1\n");
  EXPECT_EQ(Sdump(c), "(valuedumptest.Counting) call 1\n");
  EXPECT_EQ(c.calls, 0);

  ConfigState cs = Defaults();
  // A value passed directly no longer has its non-const String called, so its fields are printed
  // instead.
  cs.DisablePointerMethods = true;
  EXPECT_EQ(cs.Sdump(c), "(valuedumptest.Counting) {\n calls: (int32) 0\n}\n");
  // Behind a reference the method is found even so; it still runs on a copy.
  auto p = std::make_shared<Counting>();
  EXPECT_EQ(cs.Sprintf("%v", p), "<*>call 1");
  EXPECT_EQ(p->calls, 0);
}

TEST(Sdump, DynamicValuesShowWhatTheyHold) {
  Holder h;
  h.Any.held = reflect::Any::Of(int32_t{5});
  // The Box leaves no trace of its own while it holds something; "interface {}" shows up only when
  // it is empty.
  EXPECT_EQ(Sdump(h), "(valuedumptest.Holder) {\n Any: (int32) 5\n}\n");
  EXPECT_EQ(Sprintf("%#v", h), "(valuedumptest.Holder){Any:(int32)5}");
  EXPECT_EQ(Sdump(h.Any), "(int32) 5\n");

  Holder empty;
  EXPECT_EQ(Sdump(empty), "(valuedumptest.Holder) {\n Any: (interface {}) <nil>\n}\n");
  EXPECT_EQ(Sdump(empty.Any), "(interface {}) <nil>\n");
  EXPECT_EQ(Sprintf("%v|%#v", empty.Any, empty.Any), "<nil>|(interface {})<nil>");
}

TEST(Sprintf, CompactStructForms) {
  Pair p{1, "x"};
  // The pointer owns a copy of p, so the address expected below is ptr.get() and not &p.
  auto ptr = std::make_shared<Pair>(p);
  EXPECT_EQ(Sprintf("%v", p), "{1 x}");
  EXPECT_EQ(Sprintf("%+v", p), "{A:1 B:x}");
  EXPECT_EQ(Sprintf("%#v", p), "(valuedumptest.Pair){A:(int)1 B:(string)x}");
  EXPECT_EQ(Sprintf("%v", ptr), "<*>{1 x}");
  EXPECT_EQ(Sprintf("%+v", ptr), "<*>(" + Addr(ptr.get()) + "){A:1 B:x}");
  // The "%#v" form names the pointee type where "%+v" gives the address.
  EXPECT_EQ(Sprintf("%#v", ptr), "(*valuedumptest.Pair){A:(int)1 B:(string)x}");
  std::shared_ptr<Pair> null;
  EXPECT_EQ(Sprintf("%v|%#v", null, null), "<nil>|(*valuedumptest.Pair)<nil>");
}

TEST(Sprintf, OtherDirectivesGoToTheStandardPrinter) {
  std::vector<uint8_t> bytes{0x68, 0x69};
  Pair p{7, "x"};
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  };
  // A record is still walked under a directive such as "%d", which is then applied to each field:
  // 7 prints, while the string gives "%!d(string=x)". A byte list is taken as a whole, so "%x"
  // gives 6869 without brackets.
  const Case cases[] = {
      {"numbers", Sprintf("%d|%5.1f|%+d|%x", int32_t{7}, 2.5, int64_t{3}, uint16_t{255}),
       "7|  2.5|+3|ff"},
      {"bytes and text", Sprintf("%x|%s|%q", bytes, bytes, std::string("a")), "6869|hi|\"a\""},
      {"struct walked", Sprintf("%d", p), "{7 %!d(string=x)}"},
      {"type", Sprintf("%T", p), "valuedumptest.Pair"},
      {"percent and missing", Sprintf("%d%% %v", int32_t{1}), "1% %!v(MISSING)"},
      {"extra", Sprintf("%v", int32_t{1}, int32_t{2}), "1%!(EXTRA int32=2)"},
      {"index", Sprintf("%[2]v %[1]v", int32_t{1}, int32_t{2}), "2 1"},
      {"star width", Sprintf("%*d", int32_t{3}, int32_t{7}), "  7"},
      {"print", Config.Sprint(int32_t{1}, std::string("a")), "1 a"},
      {"println", Config.Sprintln(p), "{7 x}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
  EXPECT_EQ(Config.Errorf("bad %+v", p).Message(), "bad {A:7 B:x}");
  std::ostringstream out;
  auto n = Config.Fprintf(out, "%v!", p);
  ASSERT_TRUE(n.has_value());
  // The result counts the characters written: "{7 x}!" has six.
  EXPECT_EQ(*n, 6u);
  EXPECT_EQ(out.str(), "{7 x}!");
  // The formatter holds the argument first and gets the directive later, through Format.
  EXPECT_EQ(Config.NewFormatter(Arg(p)).Format("%+v"), "{A:7 B:x}");
}

}  // namespace valuedump_test
}  // namespace quarrogo::valuedump
