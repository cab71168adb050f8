// The user store as createUser, updateUser, dropUser and usersInfo use it, and SASLprep.

#include "testcluster/auth/user_store.h"

#include <gtest/gtest.h>

#include "testcluster/auth/sasl_for_test.h"
#include "testcluster/auth/saslprep.h"

namespace testcluster::auth {
namespace user_store_test {

// A tiny count keeps key derivation fast; the store accepts anything from 1 up.
UserStoreOptions Fast() { return {.scram_sha1_iterations = 16, .scram_sha256_iterations = 16}; }

// The server error code in err, or 0 when it holds no CommandError, so comparing with an expected
// code also catches an unexpected success.
template <class T>
int32_t Code(const T& err) {
  const CommandError* ce = base::As<CommandError>(err);
  return ce == nullptr ? 0 : ce->code();
}

// Follows one user through its whole life. The steps build on each other: the mechanism checks
// near the end need the credentials the earlier updates left behind.
TEST(UserStore, CreateFindUpdateDrop) {
  UserStore store(Fast());
  // Create returns a null error on success, hence ASSERT_FALSE.
  ASSERT_FALSE(store.Create(
      {.db = "app", .name = "ada", .password = "pw", .roles = {{"readWrite", "app"}}}));
  // Held until the end of the test, so later updates can be compared with this first snapshot.
  auto ada = store.Find("app", "ada");
  ASSERT_NE(ada, nullptr);
  EXPECT_EQ(ada->mechanisms, (std::vector<std::string>{"SCRAM-SHA-1", "SCRAM-SHA-256"}));
  ASSERT_TRUE(ada->scram_sha1 && ada->scram_sha256);
  EXPECT_EQ(ada->scram_sha1->salt.size(), 16u);
  EXPECT_EQ(ada->scram_sha256->salt.size(), 28u);
  EXPECT_EQ(ada->scram_sha256->iterations, 16);
  // The key is the pair of database and name; the same name elsewhere is another user.
  EXPECT_EQ(store.Find("other", "ada"), nullptr);

  base::Error again = store.Create({.db = "app", .name = "ada", .password = "pw"});
  EXPECT_EQ(Code(again), 51003);
  EXPECT_EQ(again.Message(), "User \"ada@app\" already exists");

  // A new password gives new keys; the old snapshot stays as it was.
  ASSERT_FALSE(store.Update("app", "ada", {.password = "new"}));
  // Find has to be called again to see the update, because ada still points to the old snapshot.
  auto changed = store.Find("app", "ada");
  EXPECT_NE(changed->scram_sha256->stored_key, ada->scram_sha256->stored_key);
  // The update named only a password, so the roles carry over.
  EXPECT_EQ(changed->roles, ada->roles);

  // Fewer mechanisms without a password drop the other credential; more are refused.
  ASSERT_FALSE(
      store.Update("app", "ada", {.mechanisms = std::vector<std::string>{"SCRAM-SHA-256"}}));
  EXPECT_FALSE(store.Find("app", "ada")->scram_sha1);
  // SCRAM-SHA-1 was available at creation, but the update above removed its keys, and without the
  // password they cannot be made again.
  EXPECT_EQ(
      Code(store.Update("app", "ada",
                        {.mechanisms = std::vector<std::string>{"SCRAM-SHA-1", "SCRAM-SHA-256"}})),
      2);

  // Existence is checked before anything else, so even an empty update reports the missing user.
  EXPECT_EQ(Code(store.Update("app", "bob", {})), 11);
  ASSERT_FALSE(store.Drop("app", "ada"));
  base::Error gone = store.Drop("app", "ada");
  EXPECT_EQ(Code(gone), 11);
  EXPECT_EQ(gone.Message(), "User 'ada@app' not found");
}

// Each case breaks one rule and must give code 2 without storing a user or echoing the password in
// the message.
TEST(UserStore, RefusesInvalidUsers) {
  struct Case {
    const char* name;
    UserSpec spec;
  };
  const std::vector<std::string> plain = {"PLAIN"};
  const Case cases[] = {
      {"empty name", {.db = "app", .name = "", .password = "pw"}},
      {"ordinary user without password", {.db = "app", .name = "a"}},
      {"PLAIN user without password", {.db = "$external", .name = "a", .mechanisms = plain}},
      {"external user with a password but no PLAIN",
       {.db = "$external",
        .name = "a",
        .password = "pw",
        .mechanisms = std::vector<std::string>{"QUARRODB-X509"}}},
      {"unknown mechanism",
       {.db = "app", .name = "a", .password = "pw", .mechanisms = std::vector<std::string>{"MD5"}}},
      {"empty mechanism list",
       {.db = "app", .name = "a", .password = "pw", .mechanisms = std::vector<std::string>{}}},
      {"SCRAM on $external",
       {.db = "$external",
        .name = "a",
        .password = "pw",
        .mechanisms = std::vector<std::string>{"SCRAM-SHA-256"}}},
      {"PLAIN on an ordinary database",
       {.db = "app", .name = "a", .password = "pw", .mechanisms = plain}},
      {"duplicate mechanism",
       {.db = "app",
        .name = "a",
        .password = "pw",
        .mechanisms = std::vector<std::string>{"SCRAM-SHA-1", "SCRAM-SHA-1"}}},
      {"password SASLprep refuses", {.db = "app", .name = "a", .password = "bell\x07"}},
      {"role without database",
       {.db = "app", .name = "a", .password = "pw", .roles = {{"read", ""}}}},
  };
  UserStore store(Fast());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Create takes its argument by value, so c.spec is copied and its password can still be
    // searched for below.
    base::Error err = store.Create(c.spec);
    EXPECT_EQ(Code(err), 2) << (err ? err.Message() : "created");
    if (err && c.spec.password) {
      // Skipped for cases without a password, where there is nothing to look for.
      EXPECT_EQ(err.Message().find(*c.spec.password), std::string::npos);
    }
  }
  // Every refusal comes before the insertion, so the one store shared by all cases is still empty.
  EXPECT_TRUE(store.List(std::nullopt).empty());
}

// Covers the default mechanisms on $external with and without a password, then listing, Info and
// DropAll on the same three users.
TEST(UserStore, ExternalDefaultsAndInfo) {
  UserStore store(Fast());
  ASSERT_FALSE(store.Create({.db = "$external", .name = "CN=client"}));
  ASSERT_FALSE(store.Create({.db = "$external", .name = "plain-user", .password = "pw"}));
  ASSERT_FALSE(store.Create({.db = "app",
                             .name = "ada",
                             .password = "secret-pw",
                             .roles = {{"read", "app"}},
                             .custom_data = Document().Append("team", Value::String("core"))}));
  // The comparison includes the order, which is the order of DefaultMechanisms.
  EXPECT_EQ(store.Find("$external", "CN=client")->mechanisms,
            (std::vector<std::string>{"QUARRODB-X509", "GSSAPI", "QUARRODB-AWS", "QUARRODB-OIDC"}));
  auto plain = store.Find("$external", "plain-user");
  EXPECT_EQ(plain->mechanisms, (std::vector<std::string>{"PLAIN"}));
  EXPECT_TRUE(plain->scram_sha256);  // what PLAIN checks against
  EXPECT_FALSE(plain->scram_sha1);

  auto all = store.List(std::nullopt);
  ASSERT_EQ(all.size(), 3u);
  // '$' sorts before 'a' in ASCII, so the two $external users precede the one of "app".
  EXPECT_EQ(all[0]->db, "$external");
  EXPECT_EQ(store.List("app").size(), 1u);

  // The temporary pointer from Find lives to the end of this statement, long enough for Info to
  // build its own document.
  Document info = UserStore::Info(*store.Find("app", "ada"));
  EXPECT_EQ(
      ToDebugString(info),
      "{ _id: \"app.ada\", user: \"ada\", db: \"app\", roles: [ { role: \"read\", db: \"app\" } ], "
      "mechanisms: [ \"SCRAM-SHA-1\", \"SCRAM-SHA-256\" ], customData: { team: \"core\" } }");
  EXPECT_EQ(BsonText(info).find("secret-pw"), std::string::npos);

  // The return value counts the removed users: CN=client and plain-user.
  EXPECT_EQ(store.DropAll("$external"), 2);
  EXPECT_EQ(store.List(std::nullopt).size(), 1u);
}

// Covers mapping, normalization and refusal. Each case goes through a plain C string, so input
// with a zero byte is tested separately at the end.
TEST(SaslPrep, PreparesAndRefusesAsTheProfileSays) {
  struct Case {
    const char* name;
    const char* in;
    const char* out;  // null: refused
  };
  // Some literals are split in two because a hex escape takes every hex digit that follows:
  // "\xA0b" would be read as one oversized escape instead of the byte A0 and the letter b.
  const Case cases[] = {
      {"ASCII", "pencil", "pencil"},
      {"ASCII with blanks", "two words", "two words"},
      {"soft hyphen mapped to nothing", "I\xC2\xADX", "IX"},
      {"case kept", "USER", "USER"},
      {"feminine ordinal folded", "\xC2\xAA", "a"},
      {"roman numeral nine folded", "\xE2\x85\xA8", "IX"},
      {"no-break space mapped to space",
       "a\xC2\xA0"
       "b",
       "a b"},
      {"control character", "\x07", nullptr},
      {"mixed bidirectional text",
       "\xD8\xA7"
       "1",
       nullptr},
      {"not UTF-8", "\xff", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::string> r = SaslPrep(c.in);
    if (c.out == nullptr) {
      EXPECT_FALSE(r);
    } else {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, c.out);
    }
  }
  // The explicit length of 3 carries the zero byte into the view; built from the pointer alone it
  // would end after "a".
  EXPECT_FALSE(SaslPrep(std::string_view("a\0b", 3)));
}

}  // namespace user_store_test
}  // namespace testcluster::auth
