#include "quarro-driver/bson/registry.h"

#include <array>
#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/reflect/describe.h"
#include "quarro-driver/bson/decode_error.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/value.h"

namespace registrytest {

// The type itself implements the value hook.
struct SelfMarshaler {
  base::Result<std::pair<quarro::bsoncore::Type, std::vector<uint8_t>>> MarshalBSONValue() const {
    return std::pair{quarro::bsoncore::TypeNull, std::vector<uint8_t>{}};
  }
};
TANDRY_RECORD(SelfMarshaler, "registrytest.SelfMarshaler");

// Only an addressable value (a pointer to it) implements the value hook; the type itself
// implements the document hook.
struct AddrMarshaler {
  base::Result<std::pair<quarro::bsoncore::Type, std::vector<uint8_t>>> MarshalBSONValue() {
    return std::pair{quarro::bsoncore::TypeNull, std::vector<uint8_t>{}};
  }
  base::Result<std::vector<uint8_t>> MarshalBSON() const { return std::vector<uint8_t>{}; }
};
TANDRY_RECORD(AddrMarshaler, "registrytest.AddrMarshaler");

struct Plain {
  int32_t n = 0;
};
TANDRY_RECORD(Plain, "registrytest.Plain", TANDRY_FIELD(n, ""));

}  // namespace registrytest

namespace quarro::bson {
namespace registry_test {

using registrytest::AddrMarshaler;
using registrytest::Plain;
using registrytest::SelfMarshaler;

// An encoder that only records which instance ran.
class Marker final : public ValueEncoder {
 public:
  base::Error EncodeValue(EncodeContext, ValueWriter&, const reflect::Value&) const override {
    return nullptr;
  }
};

class DecodeMarker final : public ValueDecoder {
 public:
  base::Error DecodeValue(DecodeContext, ValueReader&, const reflect::Value&) const override {
    return nullptr;
  }
};

EncoderPtr NewMarker() { return std::make_shared<Marker>(); }

TEST(Registry, LooksUpByExactTypeThenHookThenKind) {
  Registry r;
  EncoderPtr kind = NewMarker(), hook = NewMarker(), exact = NewMarker();
  r.RegisterKindEncoder(reflect::Kind::kStruct, kind);
  r.RegisterInterfaceEncoder(ValueMarshalerType(), hook);
  r.RegisterTypeEncoder(reflect::TypeOf<Plain>(), exact);

  EXPECT_EQ(*r.LookupEncoder(reflect::TypeOf<Plain>()), exact);
  EXPECT_EQ(*r.LookupEncoder(reflect::TypeOf<SelfMarshaler>()), hook);
  // A pointer to a hook type implements the hook too.
  EXPECT_EQ(*r.LookupEncoder(reflect::TypeOf<std::unique_ptr<SelfMarshaler>>()), hook);

  // Only a pointer implements the value hook: addressable values take it, others the kind codec.
  auto cond = r.LookupEncoder(reflect::TypeOf<AddrMarshaler>());
  ASSERT_TRUE(cond.has_value());
  const auto* c = dynamic_cast<const CondAddrEncoder*>(cond->get());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->can_addr(), hook);
  EXPECT_EQ(c->otherwise(), kind);
}

TEST(Registry, EarlierPointerOnlyHookWinsAndALaterSelfHookBecomesTheFallback) {
  Registry r;
  EncoderPtr value_hook = NewMarker(), doc_hook = NewMarker();
  r.RegisterInterfaceEncoder(ValueMarshalerType(), value_hook);
  r.RegisterInterfaceEncoder(MarshalerType(), doc_hook);
  auto enc = r.LookupEncoder(reflect::TypeOf<AddrMarshaler>());
  ASSERT_TRUE(enc.has_value());
  const auto* c = dynamic_cast<const CondAddrEncoder*>(enc->get());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->can_addr(), value_hook);
  EXPECT_EQ(c->otherwise(), doc_hook);

  // Registering the first interface again keeps its place in the search order.
  EncoderPtr replacement = NewMarker();
  r.RegisterInterfaceEncoder(ValueMarshalerType(), replacement);
  auto self = r.LookupEncoder(reflect::TypeOf<SelfMarshaler>());
  EXPECT_EQ(*self, replacement);
}

TEST(Registry, MemoisesSuccessesButNotFailures) {
  Registry r;
  const reflect::Type* t = reflect::TypeOf<int32_t>();
  auto missing = r.LookupEncoder(t);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "no encoder found for int32");
  ASSERT_NE(base::As<ErrNoEncoder>(missing.error()), nullptr);

  EncoderPtr first = NewMarker(), second = NewMarker(), exact = NewMarker();
  r.RegisterKindEncoder(reflect::Kind::kInt32, first);
  EXPECT_EQ(*r.LookupEncoder(t), first);  // the failure was not cached
  r.RegisterKindEncoder(reflect::Kind::kInt32, second);
  EXPECT_EQ(*r.LookupEncoder(t), first);  // the success was
  r.RegisterTypeEncoder(t, exact);
  EXPECT_EQ(*r.LookupEncoder(t), exact);  // an exact registration overrides the memo

  // A null exact entry reads as absent and gives way to the kind slot.
  r.RegisterTypeEncoder(reflect::TypeOf<int64_t>(), nullptr);
  r.RegisterKindEncoder(reflect::Kind::kInt64, first);
  EXPECT_EQ(*r.LookupEncoder(reflect::TypeOf<int64_t>()), first);
}

TEST(Registry, KindSlotRules) {
  Registry r;
  EncoderPtr enc = NewMarker();
  r.RegisterKindEncoder(reflect::Kind::kBool, enc);
  r.RegisterKindEncoder(reflect::Kind::kBool, nullptr);  // ignored
  EXPECT_EQ(*r.LookupEncoder(reflect::TypeOf<bool>()), enc);
  r.RegisterKindEncoder(static_cast<reflect::Kind>(27), enc);  // ignored

  r.RegisterKindDecoder(reflect::Kind::kBool, std::make_shared<DecodeMarker>());
  r.RegisterKindDecoder(reflect::Kind::kBool, nullptr);  // empties the slot
  auto dec = r.LookupDecoder(reflect::TypeOf<bool>());
  ASSERT_FALSE(dec.has_value());
  EXPECT_EQ(dec.error().Message(), "no decoder found for bool");
  EXPECT_EQ(r.LookupDecoder(nullptr).error().Message(), "cannot perform a decoder lookup on <nil>");
  EXPECT_EQ(r.LookupEncoder(nullptr).error().Message(), "no encoder found for <nil>");
}

TEST(Registry, TypeMapEntries) {
  Registry r;
  r.RegisterTypeMapEntry(TypeInt32, reflect::TypeOf<int32_t>());
  EXPECT_EQ(*r.LookupTypeMapEntry(TypeInt32), reflect::TypeOf<int32_t>());
  r.RegisterTypeMapEntry(TypeNull, nullptr);
  EXPECT_EQ(r.LookupTypeMapEntry(TypeNull).error().Message(), "no type map entry found for null");
  EXPECT_EQ(r.LookupTypeMapEntry(Type{0x42}).error().Message(),
            "no type map entry found for invalid");
}

TEST(Registry, CodecErrorTexts) {
  Plain p;
  struct Case {
    base::Error err;
    std::string_view text;
  };
  const Case cases[] = {
      {base::Error(std::make_shared<ValueEncoderError>(
           "MapEncodeValue", std::vector<const reflect::Type*>{},
           std::vector<reflect::Kind>{reflect::Kind::kMap}, reflect::Value::Of(p))),
       "MapEncodeValue can only encode valid map[string]*, but got registrytest.Plain"},
      {base::Error(std::make_shared<ValueDecoderError>(
           "IntDecodeValue", std::vector<const reflect::Type*>{},
           std::vector<reflect::Kind>{reflect::Kind::kInt8, reflect::Kind::kInt},
           reflect::Value())),
       "IntDecodeValue can only decode valid and settable int8, int, but got unsettable invalid"},
      {base::Error(std::make_shared<ValueDecoderError>(
           "DDecodeValue", std::vector<const reflect::Type*>{reflect::TypeOf<D>()},
           std::vector<reflect::Kind>{reflect::Kind::kSlice}, reflect::Value::Of(p))),
       "DDecodeValue can only decode valid and settable bson.D, slice, but got "
       "registrytest.Plain"},
      {NewDecodeError("a", NewDecodeError("2", NewDecodeError("b", base::New("boom")))),
       "error decoding key a.2.b: boom"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.err.Message(), c.text);
  const auto* de = base::As<DecodeError>(cases[3].err);
  ASSERT_NE(de, nullptr);
  EXPECT_EQ(de->Keys(), (std::vector<std::string>{"a", "2", "b"}));
}

TEST(Registry, ConcurrentFirstLookupsAgreeOnOneCodec) {
  Registry r;
  r.RegisterInterfaceEncoder(ValueMarshalerType(), NewMarker());
  r.RegisterKindEncoder(reflect::Kind::kStruct, NewMarker());
  std::vector<const ValueEncoder*> seen(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back(
        [&, i] { seen[i] = r.LookupEncoder(reflect::TypeOf<AddrMarshaler>())->get(); });
  }
  for (auto& t : threads) t.join();
  for (const ValueEncoder* e : seen) EXPECT_EQ(e, seen[0]);
}

// Many types looked up for the first time from 8 threads at once (enough to grow the memo table
// while others read it): every thread gets the one memoised codec per type, by either lookup.
TEST(Registry, ConcurrentFirstLookupsOfManyTypesAgree) {
  Registry r;
  r.RegisterKindEncoder(reflect::Kind::kArray, NewMarker());
  r.RegisterInterfaceEncoder(ValueMarshalerType(), NewMarker());
  const std::vector<const reflect::Type*> types = []<size_t... N>(std::index_sequence<N...>) {
    return std::vector<const reflect::Type*>{reflect::TypeOf<std::array<int8_t, N + 1>>()...,
                                             reflect::TypeOf<AddrMarshaler>()};
  }
  (std::make_index_sequence<40>());
  constexpr size_t kThreads = 8;
  std::vector<std::vector<const ValueEncoder*>> found(kThreads), looked_up(kThreads);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (size_t k = 0; k < types.size(); ++k) {
        // Each thread walks the types from a different start, so first lookups overlap.
        const reflect::Type* t = types[(k + i * 5) % types.size()];
        auto f = r.FindEncoder(t);
        auto l = r.LookupEncoder(t);
        found[i].push_back(f ? *f : nullptr);
        looked_up[i].push_back(l ? l->get() : nullptr);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (size_t k = 0; k < types.size(); ++k) {
    SCOPED_TRACE(types[k]->name);
    const ValueEncoder* want = *r.FindEncoder(types[k]);
    ASSERT_NE(want, nullptr);
    for (size_t i = 0; i < kThreads; ++i) {
      size_t at = (k + types.size() - (i * 5) % types.size()) % types.size();
      EXPECT_EQ(found[i][at], want);
      EXPECT_EQ(looked_up[i][at], want);
    }
  }
}

// FindEncoder follows registrations as LookupEncoder does, and a codec it handed out stays
// usable after a registration replaced it (the registry keeps it until it is destroyed).
TEST(Registry, FindFollowsRegistrationsAndKeepsReplacedCodecsAlive) {
  Registry r;
  const reflect::Type* t = reflect::TypeOf<int32_t>();
  auto missing = r.FindEncoder(t);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(base::As<ErrNoEncoder>(missing.error()), nullptr);
  EXPECT_EQ(r.FindDecoder(nullptr).error().Message(), "cannot perform a decoder lookup on <nil>");

  const ValueEncoder* old_codec = nullptr;
  {
    EncoderPtr kind = NewMarker();
    r.RegisterKindEncoder(reflect::Kind::kInt32, kind);
    old_codec = *r.FindEncoder(t);  // the failure was not cached
    EXPECT_EQ(old_codec, kind.get());
  }
  EncoderPtr exact = NewMarker();
  r.RegisterTypeEncoder(t, exact);
  r.RegisterKindEncoder(reflect::Kind::kInt32, NewMarker());  // drops the registry's slot copy
  EXPECT_EQ(*r.FindEncoder(t), exact.get());
  EXPECT_EQ(r.LookupEncoder(t)->get(), exact.get());
  BinaryValueWriter vw;
  EXPECT_EQ(old_codec->EncodeValue(EncodeContext{&r}, vw, reflect::Value()), nullptr);
}

TEST(Reflection, TheLibraryTypesAreDescribed) {
  EXPECT_EQ(reflect::TypeOf<D>()->kind, reflect::Kind::kSlice);
  EXPECT_EQ(reflect::TypeOf<D>()->elem(), reflect::TypeOf<E>());
  EXPECT_EQ(reflect::TypeOf<M>()->kind, reflect::Kind::kMap);
  EXPECT_EQ(reflect::TypeOf<Value>()->kind, reflect::Kind::kInterface);
  EXPECT_EQ(reflect::TypeOf<Value>()->name, "interface {}");
  EXPECT_EQ(reflect::TypeOf<JavaScript>()->kind, reflect::Kind::kString);
  EXPECT_EQ(reflect::TypeOf<ObjectID>()->array_len, 12u);
  EXPECT_TRUE(reflect::TypeOf<Timestamp>()->Implements(ZeroerType()));

  // A dynamic value holds any described value, and tells empty from a held null pointer.
  Value v = Value::Of(Plain{3});
  reflect::Value held = reflect::Value::Of(v).Elem();
  ASSERT_TRUE(held.IsValid());
  EXPECT_EQ(held.type(), reflect::TypeOf<Plain>());
  EXPECT_FALSE(held.CanSet());
  EXPECT_EQ(held.Field(0).Int(), 3);

  Value empty;
  EXPECT_TRUE(reflect::Value::Of(empty).IsNil());
  Value null_ptr = Value::Of(std::shared_ptr<Plain>());
  EXPECT_FALSE(reflect::Value::Of(null_ptr).IsNil());
  EXPECT_TRUE(reflect::Value::Of(null_ptr).Elem().IsNil());

  // Storing through the handle picks the named alternative where there is one.
  Value slot;
  int32_t n = 5;
  reflect::Value::Of(slot).SetInterface(reflect::Value::Of(n));
  ASSERT_NE(slot.As<int32_t>(), nullptr);
  EXPECT_EQ(*slot.As<int32_t>(), 5);
  D d{{"a", int32_t{1}}};
  reflect::Value::Of(slot).SetInterface(reflect::Value::Of(d));
  EXPECT_EQ(slot.kind(), Value::Kind::kD);
}

}  // namespace registry_test
}  // namespace quarro::bson
