// The catalog reads against a test server: clustered or not, gone when the UUID lives in another
// database, and a specification found by its UUID.

#include "quarro-go/quarroext/catalog_reads.h"

#include <gtest/gtest.h>

#include "quarro-driver/quarro/client_for_test.h"

namespace quarrogo::quarroext {
namespace catalog_reads_test {

namespace tc = testcluster;

// Create sends its command through the raw connection, while UUIDOf reads back, through the client
// library, the UUID the collection was given. The test calls Start before using either.
class CatalogReads : public quarro::testing::ClientFixture {
 protected:
  uuid::UUID UUIDOf(const std::string& db, const std::string& coll) {
    auto specs = client_->Database(db).ListCollectionSpecifications(
        base::Context(), base::reflect::Value::OfConst(quarro::bson::D{{"name", coll}}));
    EXPECT_TRUE(specs && specs->size() == 1 && (*specs)[0].UUID);
    // The expectation above records a failure but does not return, so this guard keeps the code
    // below from reading a missing entry; the caller then gets a default UUID.
    if (!specs || specs->size() != 1 || !(*specs)[0].UUID) return {};
    uuid::UUID::Bytes b{};
    std::copy_n((*specs)[0].UUID->Data.begin(), 16, b.begin());
    return uuid::UUID(b);
  }
  // A failed assertion here returns from Create only; the calling test carries on.
  void Create(const std::string& db, tc::Document cmd) {
    auto raw = Raw();
    ASSERT_TRUE(raw);
    auto r = raw->Command(db, std::move(cmd));
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(1.0, r->Get("ok")->AsDouble()) << tc::ToDebugString(tc::Value::Doc(*r));
  }
};

TEST_F(CatalogReads, ClusteredNotClusteredAndGone) {
  Start("rs0");
  // A fatal failure inside Start would likewise return only from Start, so the test has to stop
  // itself.
  ASSERT_FALSE(HasFatalFailure());
  Create("db1", tc::D({{"create", tc::S("plain")}}));
  Create("db1", tc::D({{"create", tc::S("clustered")},
                       {"clusteredIndex", tc::Obj({{"key", tc::Obj({{"_id", tc::I(1)}})},
                                                   {"unique", tc::Value::Bool(true)}})}}));
  // Gives db2 a collection of its own, so the gone case searches a database that has something in
  // it.
  Create("db2", tc::D({{"create", tc::S("other")}}));
  uuid::UUID plain = UUIDOf("db1", "plain"), clustered = UUIDOf("db1", "clustered");

  // The same UUID is clustered in db1 and gone in db2, which shows that the search stays inside
  // the handle's database. The default UUID stands for one that no collection has.
  struct Case {
    const char* db;
    uuid::UUID id;
    ClusteredResult want;
  } cases[] = {{"db1", clustered, ClusteredResult::kIsClustered},
               {"db1", plain, ClusteredResult::kNotClustered},
               {"db2", clustered, ClusteredResult::kClusteredGone},
               {"db1", uuid::UUID(), ClusteredResult::kClusteredGone}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.db) + " " + c.id.String());
    // The name "any" matches no created collection, which proves that the lookup goes by UUID.
    auto [got, err] =
        CollectionIsClustered(base::Context(), client_->Database(c.db).Collection("any"), c.id);
    ASSERT_EQ(nullptr, err) << err.Message();
    EXPECT_EQ(ClusteredResultString(c.want), ClusteredResultString(got));
  }

  auto [spec, err] = GetSpecFromCollectionUUID(base::Context(), *client_, "db1", clustered);
  ASSERT_EQ(nullptr, err);
  ASSERT_TRUE(spec.has_value());
  EXPECT_EQ("clustered", spec->Name);
  auto [none, nerr] = GetSpecFromCollectionUUID(base::Context(), *client_, "db2", clustered);
  EXPECT_EQ(nullptr, nerr);
  EXPECT_FALSE(none.has_value());
}

}  // namespace catalog_reads_test
}  // namespace quarrogo::quarroext
