/*
 * Tests the type descriptions and the value handles built on them. The sample types cover an enum,
 * a named list, an embedded base, a recursive record and a pair of hooks, each declared through a
 * TANDRY_ macro before a test asks for its Type. The first tests read descriptions: kind, name,
 * fields, tags and hooks. The later ones go through Value to read and change real C++ objects,
 * then check the objects themselves, and the last covers copying, comparing and moving Any.
 */
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/reflect/any.h"
#include "base/reflect/describe.h"
#include "base/reflect/value.h"

namespace reflecttest {

// With int32_t underneath, the type has kind int32 but keeps its own name; kCopying is 1, which
// the tests set as a plain integer.
enum class Phase : int32_t { kIdle, kCopying };
TANDRY_ENUM(Phase, "reflecttest.Phase");

struct Bytes : std::vector<uint8_t> {};
TANDRY_NAMED(Bytes, "reflecttest.Bytes");

struct Inner {
  std::string Name;
  base::reflect::Int Count = 0;
};
TANDRY_RECORD(Inner, "reflecttest.Inner", TANDRY_FIELD(Name, "bson:\"name,omitempty\""),
              TANDRY_FIELD(Count, ""));

// Refers to itself through both a pointer and a list, so describing it must cope with a cycle. The
// unique_ptr member rules out a default copy, hence the handwritten deep copy.
struct Node {
  int32_t Value = 0;
  std::unique_ptr<Node> Next;
  std::vector<Node> Kids;
  Node() = default;
  Node(const Node& o) : Value(o.Value), Kids(o.Kids) {
    // Copies the chain recursively, one call per linked node; a null Next stays null.
    if (o.Next) Next = std::make_unique<Node>(*o.Next);
  }
  Node& operator=(const Node& o) {
    // Node(o) is a temporary, so this picks the move assignment below; without that overload the
    // line would call itself forever. The copy is finished before the old members are released, so
    // assigning from a node inside this one's own chain also works.
    if (this != &o) *this = Node(o);
    return *this;
  }
  // Declaring the copy operations suppresses the implicit moves, so they are asked for explicitly.
  Node(Node&&) = default;
  Node& operator=(Node&&) = default;
};
TANDRY_RECORD(Node, "reflecttest.Node", TANDRY_FIELD(Value, ""), TANDRY_FIELD(Next, ""),
              TANDRY_FIELD(Kids, ""));

struct Outer : Inner {
  Phase State = Phase::kIdle;
  std::optional<Inner> Extra;
  std::map<std::string, int64_t> Counts;
};
// The embedded Inner takes index 0, then State is 1, Extra 2 and Counts 3; the tests below address
// fields by these numbers.
TANDRY_RECORD(Outer, "reflecttest.Outer", TANDRY_EMBED(Inner, "Inner", "bson:\",inline\""),
              TANDRY_FIELD(State, "json:\"state\" bson:\"st\""), TANDRY_FIELD(Extra, ""),
              TANDRY_FIELD(Counts, ""));

// One hook callable on any value, one only on an addressable one.
struct Hooked {
  int32_t n = 0;
  bool IsZero() const { return n == 0; }
  base::Error UnmarshalKey(std::string_view text) {
    // Stores the text's length, so a test can see that the call reached this object: "abc" leaves
    // n at 3.
    n = static_cast<int32_t>(text.size());
    return nullptr;
  }
};
TANDRY_RECORD(Hooked, "reflecttest.Hooked");

}  // namespace reflecttest

namespace base::reflect {
namespace reflect_test {

using reflecttest::Hooked;
using reflecttest::Inner;
using reflecttest::Node;
using reflecttest::Outer;
using reflecttest::Phase;

TEST(TypeOf, NamesAndKindsOfBuiltinAndDeclaredTypes) {
  struct Case {
    const Type* type;
    Kind kind;
    std::string_view name;
  };
  const Case cases[] = {
      {TypeOf<bool>(), Kind::kBool, "bool"},
      {TypeOf<int32_t>(), Kind::kInt32, "int32"},
      {TypeOf<int64_t>(), Kind::kInt64, "int64"},
      {TypeOf<Int>(), Kind::kInt, "int"},
      {TypeOf<uint8_t>(), Kind::kUint8, "uint8"},
      {TypeOf<Uint>(), Kind::kUint, "uint"},
      {TypeOf<float>(), Kind::kFloat32, "float32"},
      {TypeOf<std::string>(), Kind::kString, "string"},
      {TypeOf<std::vector<uint8_t>>(), Kind::kSlice, "[]uint8"},
      {TypeOf<reflecttest::Bytes>(), Kind::kSlice, "reflecttest.Bytes"},
      {TypeOf<std::array<int32_t, 3>>(), Kind::kArray, "[3]int32"},
      {TypeOf<std::map<std::string, std::vector<Inner>>>(), Kind::kMap,
       "map[string][]reflecttest.Inner"},
      {TypeOf<std::unique_ptr<Node>>(), Kind::kPointer, "*reflecttest.Node"},
      {TypeOf<std::optional<Inner>>(), Kind::kPointer, "*reflecttest.Inner"},
      {TypeOf<Phase>(), Kind::kInt32, "reflecttest.Phase"},
      {TypeOf<Duration>(), Kind::kInt64, "base.Duration"},
      {TypeOf<Time>(), Kind::kStruct, "base.Time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.type->kind, c.kind);
    EXPECT_EQ(c.type->name, c.name);
  }
  // References and const are stripped first, so both spellings give the same Type pointer.
  EXPECT_EQ(TypeOf<const std::string&>(), TypeOf<std::string>());
  // Both are 64-bit integers, but Int is long long and int64_t is another C++ type, which keeps
  // their encodings apart.
  EXPECT_NE(TypeOf<Int>(), TypeOf<int64_t>());
  // The extra parentheses keep the comma in the template arguments from splitting the macro's
  // arguments.
  EXPECT_EQ((TypeOf<std::array<int32_t, 3>>()->array_len), 3u);
  EXPECT_EQ(KindName(Kind::kPointer), "ptr");
  EXPECT_EQ(KindName(Kind::kStruct), "struct");
}

TEST(TypeOf, RecordsListFieldsInOrderWithTagsAndEmbedding) {
  const Type* t = TypeOf<Outer>();
  ASSERT_EQ(t->NumField(), 4u);
  EXPECT_TRUE(t->FieldAt(0).embedded);
  EXPECT_EQ(t->FieldAt(0).type(), TypeOf<Inner>());
  EXPECT_EQ(t->FieldAt(1).name, "State");
  EXPECT_EQ(t->FieldAt(1).LookupTag("bson"), "st");
  EXPECT_EQ(t->FieldAt(1).LookupTag("json"), "state");
  // A missing key gives nullopt, which callers can tell from a key whose value is empty.
  EXPECT_EQ(t->FieldAt(1).LookupTag("xml"), std::nullopt);
  EXPECT_EQ(t->FieldAt(3).index, 3u);
  // A recursive record is described without looping.
  const Type* node = TypeOf<Node>();
  // Following Next to its element returns the very same Type object. A field reaches its type
  // through a function called on demand, which lets the description close on itself.
  EXPECT_EQ(node->FieldAt(1).type()->elem(), node);
  EXPECT_EQ(node->FieldAt(2).type()->name, "[]reflecttest.Node");
}

TEST(TypeOf, HooksTellValueFromAddressableReceivers) {
  const Type* t = TypeOf<Hooked>();
  EXPECT_TRUE(t->Declares(Method::kIsZero));
  EXPECT_FALSE(t->method(Method::kIsZero).needs_addr);
  EXPECT_TRUE(t->method(Method::kUnmarshalKey).needs_addr);
  EXPECT_FALSE(t->Declares(Method::kMarshalBSON));

  // These interface types live only for this test; matching a hook depends on the kind and the
  // method they name, so no shared instance is needed.
  auto zeroer = NewInterfaceType("reflecttest.Zeroer", Method::kIsZero);
  auto key_unmarshaler = NewInterfaceType("reflecttest.KeyUnmarshaler", Method::kUnmarshalKey);
  auto empty = NewInterfaceType("interface {}", Method::kNone);
  EXPECT_TRUE(t->Implements(zeroer.get()));
  // UnmarshalKey is non-const, so the plain type does not implement it, while a pointer to the
  // type does.
  EXPECT_FALSE(t->Implements(key_unmarshaler.get()));
  EXPECT_TRUE(t->PointerImplements(key_unmarshaler.get()));
  EXPECT_TRUE(TypeOf<std::unique_ptr<Hooked>>()->Implements(key_unmarshaler.get()));
  EXPECT_TRUE(TypeOf<int32_t>()->Implements(empty.get()));
  EXPECT_TRUE(TypeOf<Time>()->Implements(zeroer.get()));

  Hooked h;
  Value v = Value::Of(h);
  auto bound = v.MethodOf(Method::kUnmarshalKey, true);
  ASSERT_TRUE(bound.has_value());
  ASSERT_EQ(reinterpret_cast<UnmarshalTextFn>(bound->fn)(bound->self, "abc"), nullptr);
  EXPECT_EQ(h.n, 3);
  // The hook is refused when the storage is const, even if addressable methods are allowed, and
  // also when the caller does not allow them.
  EXPECT_FALSE(Value::OfConst(h).MethodOf(Method::kUnmarshalKey, true).has_value());
  EXPECT_FALSE(v.MethodOf(Method::kUnmarshalKey, false).has_value());
}

TEST(Value, ReachesAndSetsFieldsElementsPointeesAndMapEntries) {
  Outer o;
  Value v = Value::Of(o);
  v.Field(0).Field(0).SetString("copy");
  v.Field(0).Field(1).SetInt(7);
  // SetInt works by kind, so an enum over int32 accepts 1 and becomes kCopying.
  v.Field(1).SetInt(1);
  EXPECT_EQ(o.Name, "copy");
  EXPECT_EQ(o.Count, 7);
  EXPECT_EQ(o.State, Phase::kCopying);

  Value extra = v.Field(2);
  EXPECT_TRUE(extra.IsNil());
  EXPECT_FALSE(extra.Elem().IsValid());
  // SetNew fills the empty optional with a zero Inner and returns a handle to it, so the write
  // lands in o.Extra.
  extra.SetNew().Field(0).SetString("x");
  ASSERT_TRUE(o.Extra.has_value());
  EXPECT_EQ(o.Extra->Name, "x");
  EXPECT_EQ(v.FieldByIndex({2, 0})->String(), "x");
  extra.SetNil();
  EXPECT_FALSE(o.Extra.has_value());
  // The path goes through Extra, which is nil again; the lookup reports nullopt and does not
  // create a pointee.
  EXPECT_FALSE(v.FieldByIndex({2, 0}).has_value());

  Value counts = v.Field(3);
  Value key = Value::New(TypeOf<std::string>());
  key.SetString("b");
  Value n = Value::New(TypeOf<int64_t>());
  n.SetInt(2);
  counts.SetMapIndex(key, n);
  // The key handle is reused, which works because the map holds its own copy of "b". The entries
  // then come back in key order, so "a" is first although it was added last.
  key.SetString("a");
  counts.SetMapIndex(key, n);
  auto entries = counts.MapEntries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].first.String(), "a");
  EXPECT_FALSE(entries[0].second.CanSet());
  EXPECT_EQ(counts.MapIndex(key).Int(), 2);

  std::vector<int32_t> list{1, 2, 3};
  Value lv = Value::Of(list);
  lv.Index(1).SetInt(20);
  // Growing from 3 to 4 appends a zero element and keeps the existing ones.
  lv.SetLen(4);
  EXPECT_EQ(list, (std::vector<int32_t>{1, 20, 3, 0}));

  const Outer& ro = o;
  Value cv = Value::OfConst(ro);
  EXPECT_FALSE(cv.Field(1).CanSet());
  EXPECT_FALSE(cv.Field(1).CanAddr());
}

TEST(Value, ConvertsBetweenNamedAndUnderlyingTypes) {
  Value i = Value::New(TypeOf<int32_t>());
  i.SetInt(1);
  ASSERT_TRUE(i.CanConvert(TypeOf<Phase>()));
  Value p = i.Convert(TypeOf<Phase>());
  EXPECT_EQ(*p.As<Phase>(), Phase::kCopying);
  // The conversion result is a separate value, not a view of i, so it cannot be set.
  EXPECT_FALSE(p.CanSet());

  std::vector<uint8_t> raw{1, 2};
  Value b = Value::Of(raw).Convert(TypeOf<reflecttest::Bytes>());
  EXPECT_EQ(static_cast<const std::vector<uint8_t>&>(*b.As<reflecttest::Bytes>()), raw);
  EXPECT_FALSE(Value::Of(raw).CanConvert(TypeOf<std::string>()));
}

TEST(Value, FreshValuesOwnTheirStorageAndZeroTests) {
  Value v = Value::New(TypeOf<Node>());
  v.Field(1).SetNew().Field(0).SetInt(5);
  Value copy = v.Copy();
  // Changes the pointee after the copy was taken; the copy still reads 5, so it owns a Next of its
  // own.
  v.Field(1).Elem().Field(0).SetInt(6);
  EXPECT_EQ(copy.Field(1).Elem().Field(0).Int(), 5);
  EXPECT_FALSE(copy.CanAddr());

  EXPECT_EQ(Value::Zero(TypeOf<double>()).IsZeroValue(), true);
  double neg = -0.0;
  // Negative zero compares equal to 0.0, yet it must not count as the zero value, so a plain ==
  // would be the wrong test here.
  EXPECT_EQ(Value::Of(neg).IsZeroValue(), false);
  // The answer has three states: nullopt means the type offers no way to tell, which is different
  // from false.
  EXPECT_EQ(Value::Zero(TypeOf<Inner>()).IsZeroValue(), std::nullopt);
  EXPECT_EQ(TypeName(Value()), "invalid");
}

TEST(Any, HoldsDeepCopiesAndComparesByTheHeldType) {
  Inner in{"a", 1};
  Any a = Any::Of(in);
  Any b = a;
  EXPECT_EQ(b.As<Inner>()->Name, "a");
  EXPECT_NE(a.As<Inner>(), b.As<Inner>());
  EXPECT_FALSE(a == b);  // records without == are equal only to themselves
  EXPECT_TRUE(a == a);
  EXPECT_TRUE(Any::Of(int32_t{3}) == Any::Of(int32_t{3}));
  // The held types must match before the values are compared, so an equal number of another width
  // is unequal.
  EXPECT_FALSE(Any::Of(int32_t{3}) == Any::Of(int64_t{3}));
  EXPECT_TRUE(Any() == Any());
  Any moved = std::move(a);
  EXPECT_FALSE(a.HasValue());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(moved.value().Field(0).String(), "a");
}

}  // namespace reflect_test
}  // namespace base::reflect
