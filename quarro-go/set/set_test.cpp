/*
 * Checks that a set survives being written as a BSON array and read back, for members from plain
 * integers to pointers to records. RoundTrip carries the first test: it marshals a set, decodes
 * the bytes into a fresh one and returns it for comparison. The other tests fix the exact bytes,
 * the refusal of other BSON types, and which library's interfaces the set matches.
 */
#include "quarro-go/set/set.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "base/reflect/describe.h"
#include "legacybson/bson/bsoncodec/registry.h"
#include "quarro-driver/bson/registry.h"

namespace settest {

struct Member {
  std::string Name;
  int32_t N = 0;
  // The set orders its members with this operator through std::less, by name first and then by N.
  // Two members count as duplicates when neither is less than the other.
  friend bool operator<(const Member& a, const Member& b) {
    return std::tie(a.Name, a.N) < std::tie(b.Name, b.N);
  }
  // Needed beside the ordering, because comparing two sets compares their members with ==.
  friend bool operator==(const Member&, const Member&) = default;
};
TANDRY_RECORD(Member, "settest.Member", TANDRY_FIELD(Name, "name"), TANDRY_FIELD(N, "n"));

// Pointers to records, ordered by what they point at.
struct ByPointee {
  bool operator()(const std::shared_ptr<Member>& a, const std::shared_ptr<Member>& b) const {
    return *a < *b;
  }
};

template <class S>
S RoundTrip(const S& in) {
  auto bytes = in.MarshalBSONValue();
  // Non-fatal, since RoundTrip returns a value and ASSERT macros need a void function.
  EXPECT_TRUE(bytes) << bytes.error().Message();
  EXPECT_EQ(bytes->first, legacybson::bsontype::Array);
  S out;
  base::Error err = out.UnmarshalBSONValue(bytes->first, bytes->second);
  EXPECT_EQ(err, nullptr) << err.Message();
  return out;
}

TEST(Set, RoundTripsEachMemberType) {
  set::Set<std::string> strings{"a", "b"};
  EXPECT_EQ(RoundTrip(strings), strings);
  // 9000000000 does not fit in 32 bits, so a narrowing on the way would show.
  set::Set<int64_t> ints{-5, 0, 9000000000};
  EXPECT_EQ(RoundTrip(ints), ints);
  set::Set<int32_t> i32{-1, 7};
  EXPECT_EQ(RoundTrip(i32), i32);
  set::Set<uint16_t> u16{0, 65535};
  EXPECT_EQ(RoundTrip(u16), u16);
  set::Set<uint64_t> u64{1, 2};
  EXPECT_EQ(RoundTrip(u64), u64);
  set::Set<std::array<uint8_t, 16>> ids{{1, 2, 3}, {4}};
  EXPECT_EQ(RoundTrip(ids), ids);
  set::Set<Member> records{{"x", 1}, {"y", 2}};
  EXPECT_EQ(RoundTrip(records), records);
  set::Set<std::shared_ptr<Member>, ByPointee> pointers;
  pointers.Add(std::make_shared<Member>(Member{"p", 3}));
  auto back = RoundTrip(pointers);
  ASSERT_EQ(back.Len(), 1u);
  // Decoding makes new objects, so the records are compared and not the sets: == on shared
  // pointers compares addresses.
  EXPECT_EQ(*back.Members()[0], (Member{"p", 3}));
}

TEST(Set, ListOfAAndBIsAnArrayAndOtherTypesAreRefused) {
  set::Set<std::string> s{"a", "b"};
  auto bytes = s.MarshalBSONValue();
  ASSERT_TRUE(bytes);
  // Each element takes 9 bytes: type 2, the key and its zero, a four-byte length of 2, then the
  // letter and its zero. Two of them with the 4-byte prefix and the final zero make 23.
  const std::vector<uint8_t> want = {23, 0, 0,   0, 2, '0', 0, 2, 0,   0, 0, 'a',
                                     0,  2, '1', 0, 2, 0,   0, 0, 'b', 0, 0};
  EXPECT_EQ(bytes->second, want);

  // An empty array has these same five bytes, so only the type argument can cause the refusal.
  const std::vector<uint8_t> doc = {5, 0, 0, 0, 0};
  set::Set<std::string> target{"kept"};
  base::Error err = target.UnmarshalBSONValue(legacybson::bsontype::EmbeddedDocument, doc);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.Message(), "set: cannot unmarshal a BSON embedded document, only an array");
  EXPECT_EQ(target.Len(), 1u);
}

TEST(Set, TheCurrentRegistryNeverSelectsItsMethods) {
  auto r = quarro::bson::NewRegistry();
  using S = set::Set<std::string>;
  const base::reflect::Type* t = base::reflect::TypeOf<S>();
  // Marshalling is looked for on the value and unmarshalling on the pointer, as the latter changes
  // the set.
  EXPECT_FALSE(t->Implements(quarro::bson::ValueMarshalerType()));
  EXPECT_FALSE(t->PointerImplements(quarro::bson::ValueUnmarshalerType()));
  EXPECT_TRUE(t->Implements(legacybson::bsoncodec::tValueMarshaler()));
  EXPECT_TRUE(t->PointerImplements(legacybson::bsoncodec::tValueUnmarshaler()));
}

}  // namespace settest
