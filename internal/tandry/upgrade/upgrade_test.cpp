// The metadata version check and the upgrade receipts against the in-process test cluster: which
// persisted versions pass, the receipts an upgrade leaves and skips on a second run, the receipts
// of other versions removed first, a failing step that leaves no receipt, and the drop of the
// receipts' collection whether or not it exists.

#include "internal/tandry/upgrade/upgrade.h"

#include <gtest/gtest.h>

#include "internal/tandry/util/dbtypes/collection.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "internal/tandry/util/dbtypes/test_support_test.h"
#include "quarro-driver/bson/primitive.h"
#include "shared/labelederror/label.h"

namespace tandry::upgrade {
namespace upgrade_test {

namespace bson = quarro::bson;
namespace lbl = shared::labelederror;

// The fixture has the same name as the version type in the enclosing namespace and hides it here,
// so the tests write versions as int64_t.
class MetadataVersion : public util::dbtypes::testing::HandlesFixture {
 protected:
  void SetUp() override { StartHandles("rs"); }

  static retry::Settings Quick() {
    retry::Settings s;
    // Both limits are cut to two seconds so that an operation that keeps failing ends the test
    // soon.
    s.RetryDurationLimit = s.LongRetryDurationLimit = std::chrono::seconds(2);
    s.useQuickRetryingForTest = true;
    return s;
  }

  // Version 15 would be refused by ValidatePersistedMetadataVersion, but UpgradeAllMetadata does
  // not call it and just passes the number to the steps. The cluster IDs stay empty.
  StepArgs Args() const {
    StepArgs a;
    a.dst = dst_;
    a.persisted = 15;
    a.settings = Quick();
    return a;
  }

  // Looks up the collection-level receipt whatever its version. A failed read marks the test as
  // failed and returns false.
  bool Has(const std::string& coll) {
    auto [has, err] = HasReceipt(ctx_, Quick(), dst_, coll, std::nullopt, true);
    EXPECT_FALSE(err) << err.Message();
    return has;
  }

  // Lists the names with an empty filter, so a test can show that a collection is gone.
  std::vector<std::string> MetadataCollections() {
    auto [names, err] = dst_->Database("__qdb_internal_tandry")
                            .ListCollectionNames(ctx_, base::reflect::Value::OfConst(bson::D{}));
    EXPECT_FALSE(err) << err.Message();
    return names;
  }
};

TEST_F(MetadataVersion, OnlyTheProgramsVersionPasses) {
  struct Case {
    int64_t persisted;
    std::string message;  // empty: accepted
  };
  // The versions sit on, just above and just below the accepted 16, plus 0. The numbers are
  // written out, so a change of the program's version has to be made here too.
  const Case cases[] = {
      {16, ""},
      {17,
       "Live downgrade is not supported. Persisted metadata version: 17 is greater than the global "
       "metadata version: 16. Please refer to the non-live downgrade documentation: " +
           std::string(kDowngradeDocsURL) + "."},
      {15,
       "Cannot live upgrade from this tandry version. Persisted metadata version: 15 is lower "
       "than the minimum supported metadata version: 16. Please refer to the live upgrade "
       "documentation for the minimum tandry version that can be live upgraded: " +
           std::string(kLiveUpgradeDocsURL) + "."},
      // A document without the field reads as 0.
      {0,
       "Cannot live upgrade from this tandry version. Persisted metadata version: 0 is lower than "
       "the minimum supported metadata version: 16. Please refer to the live upgrade "
       "documentation for the minimum tandry version that can be live upgraded: " +
           std::string(kLiveUpgradeDocsURL) + "."},
  };
  for (const Case& c : cases) {
    // Adds the version to failure messages, since the cases share the same assertions.
    SCOPED_TRACE(c.persisted);
    LabeledError err = ValidatePersistedMetadataVersion(c.persisted);
    if (c.message.empty()) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    // Stops the test on a null error, before the message and labels are read from it.
    ASSERT_TRUE(err);
    EXPECT_EQ(c.message, err.Message());
    EXPECT_TRUE(err.Labels().Contains(lbl::kNonTransientError));
    EXPECT_TRUE(err.Labels().Contains(lbl::kUnsupportedTandryOperationError));
  }
}

TEST_F(MetadataVersion, AnUpgradeWritesOneReceiptPerCollectionAndSkipsThemAfterwards) {
  ASSERT_FALSE(CreateUpgradeProgressCollection(ctx_, dst_, retry::New<>(Quick())));
  // A second create finds the collection there and succeeds.
  ASSERT_FALSE(CreateUpgradeProgressCollection(ctx_, dst_, retry::New<>(Quick())));

  std::vector<std::string> ran;
  std::vector<Step> steps;
  for (const Step& s : DefaultSteps()) {
    // Each real step is wrapped to note its name before it runs. The step is captured by copy and
    // the list by reference, so ran must outlive steps.
    steps.push_back({s.collection, [&ran, s](const tdcontext::C& c, const StepArgs& a) {
                       ran.push_back(s.collection);
                       return s.run(c, a);
                     }});
  }
  LabeledError err = UpgradeAllMetadata(ctx_, Args(), steps);
  ASSERT_FALSE(err) << err.Message();
  // Spelled out instead of taken from DefaultSteps, so that reordering, adding or removing a row
  // fails the test.
  const std::vector<std::string> order = {"globalState",     "resumeData",      "partitions",
                                          "uuidMap",         "lastWriteStates", "collation",
                                          "indexCorrection", "statistics"};
  EXPECT_EQ(order, ran);
  for (const std::string& coll : order) EXPECT_TRUE(Has(coll)) << coll;
  // An unknown name has no receipt, which shows that the checks above do not succeed for just any
  // collection.
  EXPECT_FALSE(Has("somethingElse"));

  // Emptied so that whatever is found afterwards can only come from the second run.
  ran.clear();
  ASSERT_FALSE(UpgradeAllMetadata(ctx_, Args(), steps));
  EXPECT_TRUE(ran.empty());
  // One skip message for each of the eight collections. The first run adds none, because no
  // receipts existed when it looked.
  EXPECT_EQ(
      order.size(),
      writer_->WithMessage("Have collection-level receipt; will not try upgrading again.").size());
}

TEST_F(MetadataVersion, ReceiptsOfOtherVersionsAreRemovedAndAFailedStepWritesNone) {
  ASSERT_FALSE(CreateUpgradeProgressCollection(ctx_, dst_, retry::New<>(Quick())));
  // A receipt an older program wrote for globalState: it does not count.
  const bson::D old{{"_id", bson::D{{"collection", "globalState"},
                                    {"collectionID", bson::Null{}},
                                    {"isCollectionReceipt", true}}},
                    {"version", int64_t{15}}};
  // The second part of the insert's result is its error, so false means the old receipt was
  // stored.
  ASSERT_FALSE(dst_->Database("__qdb_internal_tandry")
                   .Collection("upgradeProgress")
                   .InsertOne(ctx_, base::reflect::Value::OfConst(old))
                   .second);
  // The lookup finds the receipt although its version is 15; only the deletion at the start of the
  // upgrade keeps it from counting.
  ASSERT_TRUE(Has("globalState"));

  // The failing step is in the middle, so the test sees both a step finished before it and one
  // that is never reached.
  std::vector<Step> steps = {
      {"globalState", [](const tdcontext::C&, const StepArgs&) { return LabeledError(); }},
      {"resumeData",
       [](const tdcontext::C&, const StepArgs&) { return shared::labelederror::Newf("boom"); }},
      {"partitions", [](const tdcontext::C&, const StepArgs&) { return LabeledError(); }},
  };
  LabeledError err = UpgradeAllMetadata(ctx_, Args(), steps);
  ASSERT_TRUE(err);
  // The step's own text follows the prefix added by UpgradeAllMetadata, and the namespace is that
  // of the failing step.
  EXPECT_EQ("failed to upgrade metadata for collection: boom", err.Message());
  EXPECT_EQ("__qdb_internal_tandry", err.Database());
  EXPECT_EQ("resumeData", err.Collection());
  EXPECT_TRUE(Has("globalState"));  // written again, at this version
  EXPECT_FALSE(Has("resumeData"));
  // The upgrade returned at resumeData, so this step did not run and has no receipt.
  EXPECT_FALSE(Has("partitions"));
}

TEST_F(MetadataVersion, TheLastWriteStatesStepReturnsItsFailpointsError) {
  tdcontext::C ctx = ctx_.WithNewFailpoints();
  // Enabled on a context derived for this test, which is then the one given to the step.
  ctx.EnableFailpoint("UpgradeLWSMetadata", nullptr, false, base::New("injected"));
  const Step* lws = nullptr;
  for (const Step& s : DefaultSteps()) {
    // The pointer stays valid after the loop because DefaultSteps returns a reference to one
    // static vector.
    if (s.collection == "lastWriteStates") lws = &s;
  }
  ASSERT_NE(lws, nullptr);
  LabeledError err = lws->run(ctx, Args());
  ASSERT_TRUE(err);
  // The step is run directly, so the text comes back without the prefix UpgradeAllMetadata would
  // add.
  EXPECT_EQ("injected", err.Message());
}

TEST_F(MetadataVersion, DroppingTheReceiptsCollectionSucceedsWhetherOrNotItExists) {
  // Nothing has created the collection yet, so this is the drop of a missing one.
  LabeledError err = DropUpgradeProgressColl(ctx_, dst_, retry::New<>(Quick()));
  ASSERT_FALSE(err) << err.Message();
  ASSERT_FALSE(CreateUpgradeProgressCollection(ctx_, dst_, retry::New<>(Quick())));
  // Puts a document in the collection, so the second drop removes one that is not empty.
  ASSERT_FALSE(WriteCollectionLevelReceipt(ctx_, dst_, "uuidMap", retry::New<>(Quick())));
  ASSERT_FALSE(DropUpgradeProgressColl(ctx_, dst_, retry::New<>(Quick())));
  for (const std::string& name : MetadataCollections()) EXPECT_NE("upgradeProgress", name);
  // One message from each of the two drops, as it is logged whether or not the collection existed.
  EXPECT_EQ(2u, writer_
                    ->WithMessage(
                        "Dropped metadata collection if it was present on the destination cluster.")
                    .size());
}

}  // namespace upgrade_test
}  // namespace tandry::upgrade
