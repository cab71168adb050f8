// The analysis of document mismatches after a failed verdict, against two in-process clusters
// with real auditors finished at commit: which documents are logged and by which pass, what goes
// to the field-order check (only with the hashes in memory), the counters and the counted side,
// and the collection whose hashes agree one by one although it was reported.
#include "verifier/analysis.h"
#include "verifier/commit_for_test.h"

namespace analysis_test {

using namespace commit_fortest;  // NOLINT: the fixture's vocabulary.
namespace result = verifier::result;

// What the analysis handed to the field-order comparer.
struct Sink {
  std::vector<std::pair<std::string, std::string>> recorded;  // namespace, _id as JSON
  int checks = 0;
  verifier::FieldOrderSink Make() {
    return {.Record =
                [this](const Namespace& ns, const verifier::hashcomp::Key& key) {
                  base::MutexLock lock(mu);
                  recorded.emplace_back(ns.String(), key.String());
                },
            .Check = [this](const vcontext::Context&) -> base::Error {
              ++checks;
              return base::New("field order check failed");
            }};
  }
  base::Mutex mu;
};

class DocumentMismatchAnalysis : public CommitFixture {
 protected:
  // Finishes both auditors at the clusters' times and returns the final result.
  result::Result Commit() {
    auto [docs, err] = CompareNow();
    EXPECT_FALSE(err) << err.Message();
    return verifier::FinalizeResult(Parts(), docs, result::Builder());
  }
  std::vector<nlohmann::ordered_json> Warned(const std::string& msg) const {
    return lines_->WithMessage(msg);
  }
  verifier::AnalysisStats stats_;
};

const std::string kSrcOnly =
    "The source collection has a document that does not exist in the destination collection.";
const std::string kDstOnly =
    "The destination collection has a document that does not exist in the source collection.";
const std::string kDiffers =
    "The source and destination clusters have different contents for this document.";

TEST_F(DocumentMismatchAnalysis, NothingToAnalyseLeavesTheCountersInactive) {
  Sink sink;
  verifier::CommitParts parts{.Settings = settings_, .Logger = Logger()};
  EXPECT_FALSE(verifier::AnalyzeDocumentMismatches(Ctx(), parts, stats_, {}, sink.Make()));
  EXPECT_EQ(lines_->WithMessage("Skipping analysis for document mismatches because there are none.")
                .size(),
            1u);
  EXPECT_FALSE(stats_.IsActive());
  EXPECT_FALSE(stats_.Progress().has_value());
  EXPECT_EQ(sink.checks, 0);
}

TEST_F(DocumentMismatchAnalysis, EachDifferingOrMissingDocumentIsLoggedOnceByItsPass) {
  // c: equal counts; id 3 differs, id 5 only on the source, id 20 only on the destination.
  // d: the destination holds more, so its side is counted.
  Insert(*src_, "c", 0, 10);
  Insert(*dst_, "c", 0, 10);
  Set(*dst_, "c", 3, -3);
  Delete(*dst_, "c", 5);
  Insert(*dst_, "c", 20, 21);
  Insert(*src_, "d", 0, 4);
  Insert(*dst_, "d", 0, 6);
  StartAuditors();
  const result::Result r = Commit();
  ASSERT_EQ(r.CollsWithDocMismatches(), (result::NamespaceSet{{"cdb", "c"}, {"cdb", "d"}}));

  Sink sink;
  base::Error err = verifier::AnalyzeDocumentMismatches(Ctx(), Parts(), stats_,
                                                        r.CollsWithDocMismatches(), sink.Make());
  ASSERT_FALSE(err) << err.Message();

  auto differs = Warned(kDiffers +
                        " If this mismatch is purely based on field-order differences, this may "
                        "be warn-logged later.");
  ASSERT_EQ(differs.size(), 1u);
  EXPECT_EQ(differs[0]["_id"].dump(), R"({"$numberInt":"3"})");
  EXPECT_EQ(differs[0]["collection"], "c");
  EXPECT_EQ(differs[0]["database"], "cdb");
  EXPECT_EQ(differs[0]["srcChecksum"].get<std::string>().rfind("0x", 0), 0u);
  EXPECT_EQ(differs[0]["dstChecksum"].get<std::string>().rfind("0x", 0), 0u);
  EXPECT_NE(differs[0]["srcChecksum"], differs[0]["dstChecksum"]);
  EXPECT_FALSE(differs[0].value("srcCollectionUUID", "").empty());

  auto src_only = Warned(kSrcOnly);
  ASSERT_EQ(src_only.size(), 1u);
  EXPECT_EQ(src_only[0]["_id"].dump(), R"({"$numberInt":"5"})");
  auto dst_only = Warned(kDstOnly);
  ASSERT_EQ(dst_only.size(), 3u);  // 20 in c; 4 and 5 in d
  std::set<std::string> dst_ids;
  for (const auto& l : dst_only) {
    dst_ids.insert(l["collection"].get<std::string>() + ":" + l["_id"].dump());
  }
  EXPECT_EQ(dst_ids, (std::set<std::string>{R"(c:{"$numberInt":"20"})", R"(d:{"$numberInt":"4"})",
                                            R"(d:{"$numberInt":"5"})"}));

  // Only the differing document goes to the comparer, whose failure is only logged.
  ASSERT_EQ(sink.recorded.size(), 1u);
  EXPECT_EQ(sink.recorded[0].first, "cdb.c");
  EXPECT_EQ(sink.checks, 1);
  EXPECT_EQ(Warned("Could not check for field order differences.").size(), 1u);

  // c counts its source (10 = 10), d its destination (6 > 4).
  auto p = stats_.Progress();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->CollectionsToScan, 2);
  EXPECT_EQ(p->CollectionsScanned, 2);
  EXPECT_EQ(p->DocumentsToScan, 16);
  EXPECT_EQ(p->DocumentsScanned, 16);
  EXPECT_EQ(va::PhaseText(src_auditor_->GetProgress().Phase()), "analyzing mismatches");
  EXPECT_EQ(lines_->WithMessage("Analyzing document mismatches for a failed migration.").size(),
            1u);
  EXPECT_EQ(lines_
                ->WithMessage("Canceling both change stream watchers because document mismatch "
                              "analysis completed.")
                .size(),
            1u);
}

TEST_F(DocumentMismatchAnalysis, CollectionWhoseHashesAllAgreeEndsTheAnalysis) {
  // "agree" matches document by document; "later" differs but comes after it and is never
  // analysed.
  for (pfortest::Metadata* m : {src_, dst_}) Insert(*m, "agree", 0, 5);
  Insert(*src_, "later", 0, 3);
  Insert(*dst_, "later", 0, 2);
  StartAuditors();
  (void)Commit();

  Sink sink;
  const result::NamespaceSet both{{"cdb", "agree"}, {"cdb", "later"}};
  base::Error err = verifier::AnalyzeDocumentMismatches(Ctx(), Parts(), stats_, both, sink.Make());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "failed to analyze document mismatches for namespace: `cdb.agree`: hash aggregators "
            "for collection seem to match, even though their checksums do not");
  EXPECT_EQ(lines_
                ->WithMessage("Every document in the collection matches, but the checksums do not. "
                              "This indicates an internal problem in the verifier.")
                .size(),
            1u);
  EXPECT_TRUE(Warned(kSrcOnly).empty());
  EXPECT_EQ(sink.checks, 0);
  auto p = stats_.Progress();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->CollectionsToScan, 2);
  EXPECT_EQ(p->CollectionsScanned, 1);  // the failed one counts
  EXPECT_EQ(p->DocumentsToScan, 8);
  EXPECT_EQ(p->DocumentsScanned, 5);
}

TEST_F(DocumentMismatchAnalysis, PersistedHashesRecordNothingForTheComparer) {
  settings_.EnablePersistence = true;
  Insert(*src_, "c", 0, 6);
  Insert(*dst_, "c", 0, 6);
  Set(*dst_, "c", 2, 99);
  StartAuditors();
  const result::Result r = Commit();
  ASSERT_EQ(r.CollsWithDocMismatches(), (result::NamespaceSet{{"cdb", "c"}}));

  Sink sink;
  base::Error err = verifier::AnalyzeDocumentMismatches(Ctx(), Parts(), stats_,
                                                        r.CollsWithDocMismatches(), sink.Make());
  ASSERT_FALSE(err) << err.Message();
  auto differs = Warned(kDiffers + " Note: the contents may differ solely on field-order.");
  ASSERT_EQ(differs.size(), 1u);
  EXPECT_EQ(differs[0]["_id"].dump(), R"({"$numberInt":"2"})");
  EXPECT_TRUE(sink.recorded.empty());
  EXPECT_EQ(sink.checks, 0);
  EXPECT_EQ(stats_.Progress()->DocumentsScanned, 6);
}

TEST_F(DocumentMismatchAnalysis, FailpointOrChangeToTheMetadataDatabaseEndsTheAnalysis) {
  settings_.EnablePersistence = true;
  Insert(*src_, "c", 0, 4);
  Insert(*dst_, "c", 0, 3);
  StartAuditors();
  const result::Result r = Commit();
  ASSERT_EQ(r.CollsWithDocMismatches(), (result::NamespaceSet{{"cdb", "c"}}));

  // A failure before the walk: the namespace counts as scanned, no document is looked at.
  Sink sink;
  failpoints_->EnableFailpoint("BeforeMismatchDocIteration", nullptr, false,
                               base::New("stop before the walk"));
  base::Error err = verifier::AnalyzeDocumentMismatches(Ctx(), Parts(), stats_,
                                                        r.CollsWithDocMismatches(), sink.Make());
  ASSERT_TRUE(err);
  EXPECT_EQ(
      err.Message().rfind("failed to analyze document mismatches for namespace: `cdb.c`: ", 0), 0u)
      << err.Message();
  EXPECT_NE(err.Message().find("stop before the walk"), std::string::npos) << err.Message();
  EXPECT_TRUE(Warned(kSrcOnly).empty());
  EXPECT_EQ(stats_.Progress()->CollectionsScanned, 1);
  EXPECT_EQ(stats_.Progress()->DocumentsScanned, 0);
  failpoints_->DisableAllFailpoints();

  // A write to the destination's metadata database once the guards are open fails the analysis,
  // though every document was walked.
  verifier::persistence::DBClient* db = dst_auditor_->SharedForTest().pclient->AsDBClient();
  ASSERT_NE(db, nullptr);
  const std::string meta_db = db->DBName();
  failpoints_->EnableCallbackFailpoint("AfterDocumentMismatchAnalysisStarted", [&](auto&) {
    const D doc{{"_id", Value("intruder")}};
    (void)dst_->raw->Database(meta_db)
        .Collection("intrusion")
        .InsertOne(base::Context(), base::reflect::Value::OfConst(doc));
  });
  verifier::AnalysisStats again;
  err = verifier::AnalyzeDocumentMismatches(Ctx(), Parts(), again, r.CollsWithDocMismatches(),
                                            sink.Make());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("verifier metadata db was modified while analyzing result"),
            std::string::npos)
      << err.Message();
  EXPECT_NE(err.Message().find("intrusion"), std::string::npos) << err.Message();
}

}  // namespace analysis_test
