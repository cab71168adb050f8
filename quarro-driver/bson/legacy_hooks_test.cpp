// The value hooks of the older BSON library (type code legacybson::bsontype::Type) are not this
// library's: the default registry never selects them, on the type or on its pointer.

#include <memory>
#include <span>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/reflect/describe.h"
#include "legacybson/bson/bsontype/bsontype.h"
#include "quarro-driver/bson/registry.h"

namespace legacyhooks_test {

// Both legacy value hooks, the unmarshaling one only on the pointer, as the set container has.
struct LegacyHooks {
  int32_t n = 0;
  base::Result<std::pair<legacybson::bsontype::Type, std::vector<uint8_t>>> MarshalBSONValue()
      const {
    return std::pair<legacybson::bsontype::Type, std::vector<uint8_t>>{legacybson::bsontype::Null,
                                                                       {}};
  }
  base::Error UnmarshalBSONValue(legacybson::bsontype::Type, std::span<const uint8_t>) {
    return nullptr;
  }
};
TANDRY_RECORD(LegacyHooks, "legacyhooks_test.LegacyHooks", TANDRY_FIELD(n, ""));

struct Plain {
  int32_t n = 0;
};
TANDRY_RECORD(Plain, "legacyhooks_test.Plain", TANDRY_FIELD(n, ""));

}  // namespace legacyhooks_test

namespace quarro::bson {
namespace legacy_hooks_test {

using legacyhooks_test::LegacyHooks;
using legacyhooks_test::Plain;

TEST(LegacyHooks, TheDefaultRegistryNeverSelectsThem) {
  std::shared_ptr<Registry> r = NewRegistry();
  const reflect::Type* t = reflect::TypeOf<LegacyHooks>();
  EXPECT_FALSE(t->Implements(ValueMarshalerType()));
  EXPECT_FALSE(t->PointerImplements(ValueUnmarshalerType()));

  // The type gets exactly what a record without hooks gets: the record codec of the kind table.
  auto enc = r->LookupEncoder(t);
  auto plain_enc = r->LookupEncoder(reflect::TypeOf<Plain>());
  ASSERT_TRUE(enc && plain_enc);
  EXPECT_EQ(*enc, *plain_enc);
  auto dec = r->LookupDecoder(t);
  auto plain_dec = r->LookupDecoder(reflect::TypeOf<Plain>());
  ASSERT_TRUE(dec && plain_dec);
  EXPECT_EQ(*dec, *plain_dec);

  // Through a pointer, the pointer codec's answer is the same as for a plain record's pointer.
  enc = r->LookupEncoder(reflect::TypeOf<std::unique_ptr<LegacyHooks>>());
  plain_enc = r->LookupEncoder(reflect::TypeOf<std::unique_ptr<Plain>>());
  ASSERT_TRUE(enc && plain_enc);
  EXPECT_EQ(*enc, *plain_enc);
}

}  // namespace legacy_hooks_test
}  // namespace quarro::bson
