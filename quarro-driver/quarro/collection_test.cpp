// The collection handle: what it inherits from its database, what Clone changes and keeps, and
// the namespace split.

#include "quarro-driver/quarro/collection.h"

#include <gtest/gtest.h>

#include "quarro-driver/quarro/client_for_test.h"

namespace quarro {
namespace collection_test {

// Each call allocates a separate object, so the pointer comparisons below tell which handle a
// setting came from, even where two concerns hold the same number.
std::shared_ptr<const writeconcern::WriteConcern> W(int64_t w) {
  return std::make_shared<const writeconcern::WriteConcern>(
      writeconcern::WriteConcern{.W = w, .Journal = std::nullopt});
}

class CollectionHandle : public testing::ClientFixture {
 protected:
  void SetUp() override { Start(""); }
};

TEST_F(CollectionHandle, InheritsFromTheDatabaseUnlessSet) {
  const auto db_wc = W(2);
  const auto db_rc =
      std::make_shared<const readconcern::ReadConcern>(readconcern::ReadConcern{.Level = "local"});
  // An empty record is enough, because the test compares the pointer and never looks at the
  // contents.
  const auto db_bson = std::make_shared<const options::BSONOptions>();
  const auto db_rp = *readpref::New(readpref::SecondaryMode);
  auto db_opts = options::Database()
                     .SetWriteConcern(db_wc)
                     .SetReadConcern(db_rc)
                     .SetReadPreference(db_rp)
                     .SetBSONOptions(db_bson);
  const quarro::Database db = client_->Database("app", {&db_opts});

  const quarro::Collection plain = db.Collection("users");
  EXPECT_EQ(plain.Name(), "users");
  EXPECT_EQ(plain.Database().Name(), "app");
  EXPECT_EQ(plain.client(), client_);
  EXPECT_EQ(plain.writeConcern(), db_wc);
  EXPECT_EQ(plain.readConcern(), db_rc);
  EXPECT_EQ(plain.readPreference(), db_rp);
  EXPECT_EQ(plain.bsonOpts(), db_bson);
  EXPECT_EQ(plain.registry(), db.registry());
  EXPECT_NE(plain.readSelector(), nullptr);
  EXPECT_NE(plain.writeSelector(), nullptr);

  const auto coll_wc = W(0);
  // Just the write concern is set here, so the read concern, read preference and BSON options must
  // still come from the database. W(0) also shows that a zero is taken as a set value and does not
  // fall back to the database's W(2).
  auto coll_opts = options::Collection().SetWriteConcern(coll_wc);
  const quarro::Collection own = db.Collection("users", {&coll_opts});
  EXPECT_EQ(own.writeConcern(), coll_wc);
  EXPECT_EQ(own.readConcern(), db_rc);
  EXPECT_EQ(own.readPreference(), db_rp);
  EXPECT_EQ(own.bsonOpts(), db_bson);
}

TEST_F(CollectionHandle, CloneRebuildsTheReadSelectorAndKeepsTheWriteSelector) {
  const quarro::Collection coll = client_->Database("app").Collection("users");
  const auto rp = *readpref::New(readpref::NearestMode);
  const auto wc = W(1);
  auto opts = options::Collection().SetReadPreference(rp).SetWriteConcern(wc);

  const quarro::Collection clone = coll.Clone({&opts});
  EXPECT_EQ(clone.Name(), "users");
  EXPECT_EQ(clone.readPreference(), rp);
  EXPECT_EQ(clone.writeConcern(), wc);
  EXPECT_EQ(clone.readConcern(), coll.readConcern());
  // The read selector depends on the read preference, so the clone needs its own; the write
  // selector can be the same object in both handles.
  EXPECT_NE(clone.readSelector(), coll.readSelector());
  EXPECT_EQ(clone.writeSelector(), coll.writeSelector());
  // The original is untouched.
  EXPECT_EQ(coll.readPreference(), client_->readPreference());
  EXPECT_EQ(coll.writeConcern(), client_->writeConcern());
}

TEST(CollectionNamespace, SplitAtTheFirstDot) {
  struct Case {
    const char* ns;
    const char* db;
    const char* coll;
  };
  // Only the first dot separates, so "db.coll.sub" keeps "coll.sub" whole as the collection.
  // Without a dot the whole text is the collection and the database is empty, which gives "coll"
  // and ".coll" the same result.
  const Case cases[] = {
      {"db.coll.sub", "db", "coll.sub"},
      {"coll", "", "coll"},
      {"db.", "db", ""},
      {".coll", "", "coll"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ns);
    const auto [db, coll] = splitNamespace(c.ns);
    EXPECT_EQ(db, c.db);
    EXPECT_EQ(coll, c.coll);
  }
}

}  // namespace collection_test
}  // namespace quarro
