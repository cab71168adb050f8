/*
 * Tests the codec registry end to end: which codec a lookup picks, which answers it remembers, how
 * it reports misses and misuse, and what a built copy shares with its builder. The sample structs
 * differ in which hooks they provide and whether these need a pointer, so each steers a lookup
 * down another path. Named codecs read and write nothing; NameOf turns whatever a lookup returned
 * into a short string to compare. Several tests depend on statement order, because a successful
 * lookup is memoised and changes what later registrations can affect. The last tests check codec
 * error texts and the decode context's default document type.
 */
#include "legacybson/bson/bsoncodec/registry.h"

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/panic_for_test.h"
#include "base/reflect/describe.h"
#include "legacybson/bson/primitive/primitive.h"

namespace legacybson::bsoncodec {
namespace registry_test {

// A stand-in for the current library's type code: any code type other than bsontype::Type.
enum class OtherCode : uint8_t {};

// The encode hook is const, so the type itself provides it; the decode hook is not const, so it
// counts as a pointer method. One struct thus gives a direct match on encoding and a conditional
// one on decoding.
struct LegacyValueHook {
  base::Result<std::pair<bsontype::Type, std::vector<uint8_t>>> MarshalBSONValue() const {
    return std::pair<bsontype::Type, std::vector<uint8_t>>{bsontype::Null, {}};
  }
  base::Error UnmarshalBSONValue(bsontype::Type, std::span<const uint8_t>) { return nullptr; }
};
TANDRY_OPAQUE(LegacyValueHook, "bsoncodec_test.LegacyValueHook", kStruct)

struct OtherValueHook {
  // Same method name and shape as in LegacyValueHook except for the code type, which is the one
  // thing that keeps it from matching tValueMarshaler.
  base::Result<std::pair<OtherCode, std::vector<uint8_t>>> MarshalBSONValue() const {
    return std::pair<OtherCode, std::vector<uint8_t>>{OtherCode{10}, {}};
  }
  base::Error UnmarshalBSONValue(OtherCode, std::span<const uint8_t>) { return nullptr; }
};
TANDRY_OPAQUE(OtherValueHook, "bsoncodec_test.OtherValueHook", kStruct)

// Both hooks in their shared shape; MarshalBSON only on the pointer.
struct BothHooks {
  // Const here and non-const on MarshalBSON below: the value provides IsZero itself, while
  // MarshalBSON is reached through a pointer.
  bool IsZero() const { return false; }
  base::Result<std::vector<uint8_t>> MarshalBSON() { return std::vector<uint8_t>{}; }
};
TANDRY_OPAQUE(BothHooks, "bsoncodec_test.BothHooks", kStruct)

struct Plain {
  int32_t A = 0;
};
TANDRY_RECORD(Plain, "bsoncodec_test.Plain", TANDRY_FIELD(A, ""));

// Being both encoder and decoder, one instance can be registered on both sides. The name is its
// whole identity; encoding and decoding succeed without touching the writer, the reader or the
// value.
class Named final : public ValueEncoder, public ValueDecoder {
 public:
  explicit Named(std::string n) : name(std::move(n)) {}
  base::Error EncodeValue(EncodeContext, bsonrw::ValueWriter&,
                          const reflect::Value&) const override {
    return nullptr;
  }
  base::Error DecodeValue(DecodeContext, bsonrw::ValueReader&,
                          const reflect::Value&) const override {
    return nullptr;
  }
  std::string name;
};

// Tries the test codec first, then the registry's own address-dependent wrapper; "?" marks another
// codec or a null pointer, so a wrong answer shows up as a failed comparison instead of a crash.
std::string NameOf(const EncoderPtr& e) {
  if (auto* n = dynamic_cast<const Named*>(e.get())) return n->name;
  if (dynamic_cast<const condAddrEncoder*>(e.get()) != nullptr) return "condAddr";
  return "?";
}
std::string NameOf(const DecoderPtr& d) {
  if (auto* n = dynamic_cast<const Named*>(d.get())) return n->name;
  if (dynamic_cast<const condAddrDecoder*>(d.get()) != nullptr) return "condAddr";
  return "?";
}

TEST(RegistryHookFamilies, SelectsOnlyThisLibrarysValueHooks) {
  Registry r;
  auto hook = std::make_shared<Named>("value hook");
  auto kind = std::make_shared<Named>("struct kind");
  r.RegisterInterfaceEncoder(tValueMarshaler(), hook);
  r.RegisterInterfaceDecoder(tValueUnmarshaler(), hook);
  // The kind codecs are the fallback: a hook that wrongly failed to match would surface as "struct
  // kind", and one that wrongly matched would hide it.
  r.RegisterKindEncoder(reflect::Kind::kStruct, kind);
  r.RegisterKindDecoder(reflect::Kind::kStruct, kind);

  auto enc = r.LookupEncoder(reflect::TypeOf<LegacyValueHook>());
  ASSERT_TRUE(enc);
  EXPECT_EQ(NameOf(*enc), "value hook");
  auto dec = r.LookupDecoder(reflect::TypeOf<LegacyValueHook>());
  ASSERT_TRUE(dec);
  EXPECT_EQ(NameOf(*dec), "condAddr");  // UnmarshalBSONValue is a pointer method

  // The differing code type means no hook matches, by value or by pointer, so both lookups fall
  // through to the struct kind.
  enc = r.LookupEncoder(reflect::TypeOf<OtherValueHook>());
  ASSERT_TRUE(enc);
  EXPECT_EQ(NameOf(*enc), "struct kind");
  dec = r.LookupDecoder(reflect::TypeOf<OtherValueHook>());
  ASSERT_TRUE(dec);
  EXPECT_EQ(NameOf(*dec), "struct kind");
}

TEST(Registry, LookupOrderAndMemoisation) {
  Registry r;
  auto exact = std::make_shared<Named>("exact");
  auto zero = std::make_shared<Named>("zeroer");
  auto marshal = std::make_shared<Named>("marshaler");
  auto kind = std::make_shared<Named>("kind");
  // Order matters: the marshaler hook goes in ahead of the zeroer hook, and the expected wrapper
  // below follows from that.
  r.RegisterInterfaceEncoder(tMarshaler(), marshal);
  r.RegisterInterfaceEncoder(tZeroer(), zero);
  r.RegisterKindEncoder(reflect::Kind::kStruct, kind);

  // The first hook in the list wins, but one only the pointer provides yields a condAddrEncoder
  // whose fallback is the first hook the type itself provides.
  auto enc = r.LookupEncoder(reflect::TypeOf<BothHooks>());
  ASSERT_TRUE(enc);
  auto* cond = dynamic_cast<const condAddrEncoder*>(enc->get());
  ASSERT_NE(cond, nullptr);
  // The marshaler comes first in the list but needs an address, so it becomes the addressable
  // branch. The search then goes on with what the value provides by itself and finds the zeroer
  // for the other branch.
  EXPECT_EQ(NameOf(cond->canAddrEnc), "marshaler");
  EXPECT_EQ(NameOf(cond->elseEnc), "zeroer");

  // Re-registering a hook replaces its codec in place.
  auto marshal2 = std::make_shared<Named>("marshaler 2");
  r.RegisterInterfaceEncoder(tMarshaler(), marshal2);
  // Plain provides neither hook, so the answer comes from the struct kind. This lookup also
  // memoises it, which the check after the next registration relies on.
  enc = r.LookupEncoder(reflect::TypeOf<Plain>());
  ASSERT_TRUE(enc);
  EXPECT_EQ(NameOf(*enc), "kind");
  // A kind registered after the lookup does not change the memoised answer.
  r.RegisterKindEncoder(reflect::Kind::kStruct, std::make_shared<Named>("kind 2"));
  EXPECT_EQ(NameOf(*r.LookupEncoder(reflect::TypeOf<Plain>())), "kind");
  // An exact entry wins over everything.
  r.RegisterTypeEncoder(reflect::TypeOf<BothHooks>(), exact);
  // The first lookup already memoised a condAddrEncoder for BothHooks, so this also shows that an
  // explicit registration replaces a memoised answer.
  EXPECT_EQ(NameOf(*r.LookupEncoder(reflect::TypeOf<BothHooks>())), "exact");
}

TEST(Registry, Misses) {
  Registry r;
  r.RegisterKindEncoder(reflect::Kind::kInt32, nullptr);  // ignored
  struct Case {
    const char* name;
    base::Error err;
    std::string text;
  };
  // Registering and then clearing the same kind shows that a null decoder removes an entry,
  // whereas the null encoder above is merely ignored.
  r.RegisterKindDecoder(reflect::Kind::kInt32, std::make_shared<Named>("int32"));
  r.RegisterKindDecoder(reflect::Kind::kInt32, nullptr);  // clears
  // The lookups run while this array is built, so they see the registry as it stands here, before
  // the int32 encoder is added at the end of the test.
  const Case cases[] = {
      {"encoder of none", r.LookupEncoder(nullptr).error(), "no encoder found for <nil>"},
      {"decoder of none", r.LookupDecoder(nullptr).error(),
       "cannot perform a decoder lookup on <nil>"},
      {"no kind encoder", r.LookupEncoder(reflect::TypeOf<int32_t>()).error(),
       "no encoder found for int32"},
      {"cleared kind decoder", r.LookupDecoder(reflect::TypeOf<int32_t>()).error(),
       "no decoder found for int32"},
      {"type map", r.LookupTypeMapEntry(bsontype::Null).error(),
       "no type map entry found for null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.err, nullptr);
    EXPECT_EQ(c.err.Message(), c.text);
  }
  // A null type gives the shared ErrNilType value on the decoder side, while the encoder side
  // reports an ErrNoEncoder whose text shows <nil>.
  EXPECT_TRUE(base::Is(r.LookupDecoder(nullptr).error(), ErrNilType));
  base::Error miss = r.LookupEncoder(reflect::TypeOf<int32_t>()).error();
  // Callers can recover the type that was looked up from the error itself, without parsing its
  // text.
  auto* kind = base::As<ErrNoEncoder>(miss);
  ASSERT_NE(kind, nullptr);
  EXPECT_EQ(kind->Type, reflect::TypeOf<int32_t>());
  // A miss is not memoised: a kind registered later is found.
  r.RegisterKindEncoder(reflect::Kind::kInt32, std::make_shared<Named>("int32"));
  EXPECT_TRUE(r.LookupEncoder(reflect::TypeOf<int32_t>()));
}

TEST(Registry, InterfaceRegistrationOfANonInterfaceIsFatal) {
  Registry r;
  // The fatal path is caught and handed back as an object, so the test can go on and compare the
  // message.
  auto call = base::CatchFatalForTest([&] {
    r.RegisterInterfaceEncoder(reflect::TypeOf<int32_t>(), std::make_shared<Named>("x"));
  });
  ASSERT_TRUE(call);
  EXPECT_EQ(call->message(),
            "RegisterInterfaceEncoder expects a type with kind interface, got type int32 with kind "
            "int32");
  call = base::CatchFatalForTest(
      [&] { r.RegisterInterfaceDecoder(reflect::TypeOf<Plain>(), std::make_shared<Named>("x")); });
  ASSERT_TRUE(call);
  EXPECT_EQ(call->message(),
            "RegisterInterfaceDecoder expects a type with kind interface, got type "
            "bsoncodec_test.Plain with kind struct");
}

TEST(RegistryBuilder, BuildCopiesTablesAndSharesCodecs) {
  RegistryBuilder b;
  auto kind = std::make_shared<Named>("kind");
  b.registry->RegisterKindEncoder(reflect::Kind::kStruct, kind);
  b.RegisterDefaultDecoder(reflect::Kind::kStruct, kind);
  b.registry->RegisterTypeMapEntry(bsontype::Int32, reflect::TypeOf<int32_t>());
  std::shared_ptr<Registry> built = b.Build();

  // Comparing pointers proves the codec instance is shared, not cloned. The lookup also memoises
  // Plain in the built registry.
  EXPECT_EQ(built->LookupEncoder(reflect::TypeOf<Plain>())->get(), kind.get());
  EXPECT_EQ(*built->LookupTypeMapEntry(bsontype::Int32), reflect::TypeOf<int32_t>());
  // Later registrations on either side stay unseen by the other.
  b.registry->RegisterTypeEncoder(reflect::TypeOf<int32_t>(), std::make_shared<Named>("late"));
  EXPECT_FALSE(built->LookupEncoder(reflect::TypeOf<int32_t>()));
  built->RegisterTypeDecoder(reflect::TypeOf<int64_t>(), std::make_shared<Named>("built"));
  EXPECT_FALSE(b.registry->LookupDecoder(reflect::TypeOf<int64_t>()));
  // Memoised in the built one, not in the builder: the builder's kind answer still reaches Plain.
  b.registry->RegisterKindEncoder(reflect::Kind::kStruct, std::make_shared<Named>("kind 2"));
  // The builder has not looked up Plain before, so nothing is memoised there and the new kind
  // codec answers. The built registry has its own kind table and still gives the first one.
  EXPECT_EQ(NameOf(*b.registry->LookupEncoder(reflect::TypeOf<Plain>())), "kind 2");
  EXPECT_EQ(NameOf(*built->LookupEncoder(reflect::TypeOf<Plain>())), "kind");
}

TEST(CodecErrors, Texts) {
  struct Case {
    const char* name;
    base::Error err;
    std::string text;
  };
  std::string s = "x";
  // Types are listed before kinds, each in the order passed, and the map kind is printed as
  // map[string]*. An empty Value reads as "invalid"; one made by OfConst is reported by its type
  // alone.
  const Case cases[] = {
      {"encoder kind map",
       MakeArgError<ValueEncoderError>("MapEncodeValue", {}, {reflect::Kind::kMap},
                                       reflect::Value::Of(s)),
       "MapEncodeValue can only encode valid map[string]*, but got string"},
      {"decoder invalid",
       MakeArgError<ValueDecoderError>(
           "ByteSliceDecodeValue", {reflect::TypeOf<std::vector<uint8_t>>()}, {}, reflect::Value()),
       "ByteSliceDecodeValue can only decode valid and settable []uint8, but got invalid"},
      {"types then kinds, no unsettable prefix",
       MakeArgError<ValueDecoderError>("X",
                                       {reflect::TypeOf<int32_t>(), reflect::TypeOf<int64_t>()},
                                       {reflect::Kind::kPointer}, reflect::Value::OfConst(s)),
       "X can only decode valid and settable int32, int64, ptr, but got string"},
      {"binary subtype", base::Error(std::make_shared<decodeBinaryError>(4, "[]uint8")),
       "only binary values with subtype 0x00 or 0x02 can be decoded into []uint8, but got "
       "subtype 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.Message(), c.text);
  }
}

TEST(DecodeContext, LaterDefaultDocumentCallWins) {
  DecodeContext dc;
  dc.DefaultDocumentM();
  dc.DefaultDocumentD();
  // Both calls set the same field, so the second replaces the first instead of being ignored or
  // combined with it.
  EXPECT_EQ(dc.defaultDocumentType, reflect::TypeOf<primitive::D>());
}

}  // namespace registry_test
}  // namespace legacybson::bsoncodec
