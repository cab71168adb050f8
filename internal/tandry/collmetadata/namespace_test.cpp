/*
 * Checks the two printed forms against exact strings, and equality and hash against pairs built by
 * hand. Absent UUIDs are null references and present ones come from Bin, so the cases cover null,
 * empty and filled values.
 */
#include "internal/tandry/collmetadata/namespace.h"

#include <gtest/gtest.h>

#include <memory>

namespace tandry::collmetadata {
namespace namespace_test {

// Allocates anew on each call, so two calls with the same bytes give distinct references to equal
// values.
std::shared_ptr<const quarro::bson::Binary> Bin(std::vector<uint8_t> data) {
  return std::make_shared<const quarro::bson::Binary>(quarro::bson::Binary{4, std::move(data)});
}

TEST(Namespace, TextForms) {
  struct Case {
    const char* name;
    Namespace ns;
    std::string text;
    std::string plain;
  };
  const Case cases[] = {
      {"no UUIDs",
       {"db", "c", nullptr, nullptr},
       "{ db: db, coll: c, sourceUUID: <nil>, destUUID: <nil> }",
       "{db c <nil> <nil>}"},
      {"both UUIDs",
       {"db", "c", Bin({1, 2}), Bin({})},
       "{ db: db, coll: c, sourceUUID: &{4 [1 2]}, destUUID: &{4 []} }",
       "{db c &{4 [1 2]} &{4 []}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.ns.String(), c.text);
    EXPECT_EQ(c.ns.PlainString(), c.plain);
  }
}

TEST(Namespace, EqualityAndHashTakeEveryField) {
  const Namespace base{"db", "c", nullptr, nullptr};
  EXPECT_EQ(base, (Namespace{"db", "c", nullptr, nullptr}));
  EXPECT_EQ(HashNamespace(base), HashNamespace(Namespace{"db", "c", nullptr, nullptr}));
  // Equal values behind different references are equal.
  EXPECT_EQ((Namespace{"db", "c", Bin({1}), nullptr}), (Namespace{"db", "c", Bin({1}), nullptr}));
  // Would fail if the hash used the address of the UUID and not its bytes.
  EXPECT_EQ(HashNamespace(Namespace{"db", "c", Bin({1}), nullptr}),
            HashNamespace(Namespace{"db", "c", Bin({1}), nullptr}));
  // The pair "d" and "bc" joins to the same letters as the base, "dbc", so comparing joined names
  // would not tell them apart. The other entries change one field each.
  const Namespace differing[] = {
      {"db2", "c", nullptr, nullptr}, {"db", "c2", nullptr, nullptr}, {"d", "bc", nullptr, nullptr},
      {"db", "c", Bin({1}), nullptr}, {"db", "c", nullptr, Bin({1})},
  };
  for (const Namespace& other : differing) {
    SCOPED_TRACE(other.String());
    EXPECT_FALSE(base == other);
  }
}

}  // namespace namespace_test
}  // namespace tandry::collmetadata
