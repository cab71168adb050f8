/*
 * Tests how hooks are sorted between the two BSON libraries, then two neighbouring parts of the
 * type layer. Hook types that differ in their type-code type are described, and the tests check
 * which method slots are filled and that the erased thunks reach the real hooks. Later tests cover
 * record members declared hidden, which can be read but not set, and Any used as a dynamic value.
 * The code types, the family specialisation and the descriptions must come in that order, since
 * describing a hook looks up the family of its code type.
 */
#include "base/reflect/hook_family.h"

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/reflect/any.h"
#include "base/reflect/describe.h"
#include "base/reflect/value.h"

namespace hookfamilytest {

namespace reflect = base::reflect;

// Stand-ins for the two libraries' type-code types.
struct CurrentCode {
  uint8_t code = 0;
};
// Has the same layout as CurrentCode on purpose: only the distinct type, through the
// specialisation below, separates the two families.
struct LegacyCode {
  uint8_t code = 0;
};

}  // namespace hookfamilytest

// Must come before LegacyHooks is described; otherwise the primary template would answer kCurrent.
// It sits at global scope because a specialisation has to be declared in a namespace that encloses
// its template, and hookfamilytest does not enclose base::reflect.
template <>
struct base::reflect::ValueHookFamilyOf<hookfamilytest::LegacyCode> {
  static constexpr HookFamily value = HookFamily::kLegacy;
};

namespace hookfamilytest {

struct CurrentHooks {
  base::Result<std::pair<CurrentCode, std::vector<uint8_t>>> MarshalBSONValue() const {
    return std::pair<CurrentCode, std::vector<uint8_t>>{CurrentCode{2}, {}};
  }
  // Non-const, so its slot is marked as needing an addressable value.
  base::Error UnmarshalBSONValue(CurrentCode, std::span<const uint8_t>) { return nullptr; }
};
TANDRY_OPAQUE(CurrentHooks, "hookfamilytest.CurrentHooks", kStruct)

struct LegacyHooks {
  base::Result<std::pair<LegacyCode, std::vector<uint8_t>>> MarshalBSONValue() const {
    return std::pair<LegacyCode, std::vector<uint8_t>>{LegacyCode{0x10}, {1, 2}};
  }
  base::Error UnmarshalBSONValue(LegacyCode, std::span<const uint8_t>) { return nullptr; }
  // Has no type code in its signature, so it counts as a legacy hook by its name alone.
  base::Result<reflect::Any> ProxyBSON() const { return reflect::Any::Of(std::string("proxy")); }
};
TANDRY_OPAQUE(LegacyHooks, "hookfamilytest.LegacyHooks", kStruct)

// Hooks of the shared shapes.
struct SharedHooks {
  bool IsZero() const { return true; }
  base::Result<std::vector<uint8_t>> MarshalBSON() const { return std::vector<uint8_t>{}; }
};
TANDRY_OPAQUE(SharedHooks, "hookfamilytest.SharedHooks", kStruct)

TEST(HookFamily, EachValueHookFillsOnlyItsLibrarysSlots) {
  using M = reflect::Method;
  struct Case {
    const char* name;
    const reflect::Type* type;
    std::vector<M> declared;
    // The other family's slots are listed here, so a hook that lands in both families fails the
    // test as well as one that lands in the wrong one.
    std::vector<M> absent;
  };
  const Case cases[] = {
      {"current code",
       reflect::TypeOf<CurrentHooks>(),
       {M::kMarshalBSONValue, M::kUnmarshalBSONValue},
       {M::kLegacyMarshalBSONValue, M::kLegacyUnmarshalBSONValue, M::kProxyBSON}},
      {"legacy code",
       reflect::TypeOf<LegacyHooks>(),
       {M::kLegacyMarshalBSONValue, M::kLegacyUnmarshalBSONValue, M::kProxyBSON},
       {M::kMarshalBSONValue, M::kUnmarshalBSONValue}},
      {"shared shapes",
       reflect::TypeOf<SharedHooks>(),
       {M::kIsZero, M::kMarshalBSON},
       {M::kMarshalBSONValue, M::kLegacyMarshalBSONValue, M::kProxyBSON}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (M m : c.declared) EXPECT_TRUE(c.type->Declares(m)) << static_cast<int>(m);
    for (M m : c.absent) EXPECT_FALSE(c.type->Declares(m)) << static_cast<int>(m);
  }
  // The non-const UnmarshalBSONValue is callable only through an address.
  EXPECT_TRUE(reflect::TypeOf<LegacyHooks>()->method(M::kLegacyUnmarshalBSONValue).needs_addr);
  EXPECT_FALSE(reflect::TypeOf<LegacyHooks>()->method(M::kLegacyMarshalBSONValue).needs_addr);
}

// Calls the legacy hooks as a codec would: bind the method to a value, cast the stored pointer
// back, then pass the bound self.
TEST(HookFamily, LegacyThunksCallTheHooks) {
  LegacyHooks h;
  reflect::Value v = reflect::Value::Of(h);
  // Passing false asks only for methods callable on any value; both hooks called here are const,
  // so they are found.
  auto marshal = v.MethodOf(reflect::Method::kLegacyMarshalBSONValue, false);
  ASSERT_TRUE(marshal);
  // The slot holds a generic function pointer, so the cast must name the exact call shape of this
  // method; calling through another shape is undefined behaviour.
  auto r = reinterpret_cast<reflect::MarshalBSONValueFn>(marshal->fn)(marshal->self);
  ASSERT_TRUE(r);
  // The erased shape carries the code as a plain uint8_t, so LegacyCode{0x10} arrives as 0x10.
  EXPECT_EQ(r->first, 0x10);
  EXPECT_EQ(r->second, (std::vector<uint8_t>{1, 2}));

  auto proxy = v.MethodOf(reflect::Method::kProxyBSON, false);
  ASSERT_TRUE(proxy);
  reflect::Any out;
  ASSERT_EQ(reinterpret_cast<reflect::ProxyBSONFn>(proxy->fn)(proxy->self, &out), nullptr);
  ASSERT_NE(out.As<std::string>(), nullptr);
  EXPECT_EQ(*out.As<std::string>(), "proxy");
}

struct Base {
  int32_t A = 0;
};
TANDRY_RECORD(Base, "hookfamilytest.Base", TANDRY_FIELD(A, ""));
struct WithHidden : Base {
  int32_t shown = 0;
  int32_t hidden = 0;
};
// Fields are numbered in the order listed: Base is 0, shown is 1 and hidden is 2.
TANDRY_RECORD(WithHidden, "hookfamilytest.WithHidden", TANDRY_HIDDEN_EMBED(Base, "base", ""),
              TANDRY_FIELD(shown, ""), TANDRY_HIDDEN_FIELD(hidden, ""));

TEST(HiddenMembers, AreReadableButNeverSettable) {
  WithHidden w;
  w.A = 7;
  w.hidden = 3;
  const reflect::Type* t = reflect::TypeOf<WithHidden>();
  ASSERT_EQ(t->NumField(), 3u);
  EXPECT_FALSE(t->FieldAt(0).exported);
  // Hiding a base clears exported but leaves embedded set; the two flags are independent.
  EXPECT_TRUE(t->FieldAt(0).embedded);
  EXPECT_TRUE(t->FieldAt(1).exported);
  EXPECT_FALSE(t->FieldAt(2).exported);
  reflect::Value v = reflect::Value::Of(w);
  EXPECT_FALSE(v.Field(0).CanSet());
  EXPECT_FALSE(v.Field(0).Field(0).CanSet());  // reached through the hidden embedded member
  EXPECT_EQ(v.Field(0).Field(0).Int(), 7);
  EXPECT_TRUE(v.Field(1).CanSet());
  EXPECT_EQ(v.Field(2).Int(), 3);
}

TEST(AnyAsDynamicValue, HoldsAndGivesBackAnyDescribedValue) {
  const reflect::Type* t = reflect::TypeOf<reflect::Any>();
  EXPECT_EQ(t->kind, reflect::Kind::kInterface);
  EXPECT_EQ(t->name, "interface {}");
  reflect::Any slot;
  reflect::Value v = reflect::Value::Of(slot);
  EXPECT_TRUE(v.IsNil());
  // An empty Any has no element, so Elem gives an invalid Value instead of failing.
  EXPECT_FALSE(v.Elem().IsValid());
  int32_t n = 5;
  v.SetInterface(reflect::Value::Of(n));
  ASSERT_NE(slot.As<int32_t>(), nullptr);
  EXPECT_EQ(*slot.As<int32_t>(), 5);
  EXPECT_EQ(v.Elem().type(), reflect::TypeOf<int32_t>());
  // Storing an Any stores what it holds.
  reflect::Any other = reflect::Any::Of(std::string("x"));
  v.SetInterface(reflect::Value::Of(other));
  ASSERT_NE(slot.As<std::string>(), nullptr);
  // An invalid Value clears the slot, so HasValue turns false.
  v.SetInterface(reflect::Value());
  EXPECT_FALSE(slot.HasValue());
}

}  // namespace hookfamilytest
