// The verdict at commit against two in-process clusters with real auditors run in a run group:
// which collections make a checksum mismatch and which only a log line, the document totals, the
// phases, the summary event, the metadata comparison under its guards, a change after the final
// time, a guard that cannot be opened, and both ways the finishing can fail (an auditor that
// refuses to finish, auditors that never start within the hour, on a manual clock).
#include <future>

#include "base/manual_clock.h"
#include "verifier/commit_for_test.h"

namespace comparison_test {

using namespace commit_fortest;  // NOLINT: the fixture's vocabulary.
namespace result = verifier::result;

std::string PhaseOf(const va::ClusterAuditor& a) { return va::PhaseText(a.GetProgress().Phase()); }

class CommitComparison : public CommitFixture {};

TEST_F(CommitComparison, ChecksumsAndCountsByCollection) {
  // same: equal sides; content: one document differs; extra: the destination has one more;
  // srconly: no destination collection; ttl: skipped on the source for its TTL index, verified on
  // the destination, which lacks the index.
  for (pfortest::Metadata* m : {src_, dst_}) {
    Insert(*m, "same", 0, 10);
    Insert(*m, "content", 0, 10);
    Insert(*m, "extra", 0, 10);
    Insert(*m, "ttl", 0, 3);
  }
  Set(*dst_, "content", 3, -3);
  Insert(*dst_, "extra", 10, 11);
  Insert(*src_, "srconly", 0, 5);
  TTLIndex(*src_, "ttl");
  StartAuditors();

  auto [docs, err] = CompareNow();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(docs.MismatchReasons(), (result::MismatchCounts{{result::ChecksumMismatchType, 2}}));
  EXPECT_EQ(docs.CollsWithDocMismatches(),
            (result::NamespaceSet{{"cdb", "content"}, {"cdb", "extra"}}));
  EXPECT_EQ(docs.SrcDocCount(), 35u);  // same, content, extra, srconly; ttl is not verified
  EXPECT_EQ(docs.DstDocCount(), 34u);  // same, content, extra, ttl
  EXPECT_EQ(docs.SrcDocCount(), src_auditor_->DocumentCount());

  auto found = lines_->WithMessage("Found mismatch while comparing checksums for a collection.");
  ASSERT_EQ(found.size(), 2u);
  std::map<std::string, std::string> details;
  for (const auto& l : found) {
    EXPECT_EQ(l["level"], "warn");
    details[l["mismatch"]["namespace"]] = l["mismatch"]["mismatchDetails"];
  }
  EXPECT_NE(details["cdb.content"].find("have different checksums (src: 0x"), std::string::npos);
  EXPECT_EQ(details["cdb.content"].find("document counts"), std::string::npos);
  EXPECT_NE(details["cdb.extra"].find("and document counts (src: 10, dst: 11)"), std::string::npos);

  auto ttl = lines_->WithMessage(
      "The destination collection does not have a TTL index, but the corresponding source "
      "collection does. This means that the TTL index was dropped during the migration; ignoring "
      "destination collection.");
  ASSERT_EQ(ttl.size(), 1u);
  EXPECT_EQ(ttl[0]["level"], "info");
  EXPECT_EQ(ttl[0]["collection"], "ttl");
  EXPECT_FALSE(ttl[0].value("dstCollectionUUID", "").empty());

  EXPECT_EQ(PhaseOf(*src_auditor_), "generating result");
  EXPECT_EQ(PhaseOf(*dst_auditor_), "generating result");
  EXPECT_EQ(lines_
                ->WithMessage("Canceling both change stream watchers because document "
                              "comparison finished.")
                .size(),
            1u);
  EXPECT_EQ(lines_
                ->WithMessage("Canceled change stream readers that were watching for "
                              "unsupported events. Got no error, which is expected.")
                .size(),
            1u);

  const result::Result r = verifier::FinalizeResult(Parts(), docs, result::Builder());
  EXPECT_FALSE(r.IsSuccess());
  EXPECT_EQ(PhaseOf(*src_auditor_), "found verification problem");
  EXPECT_EQ(PhaseOf(*dst_auditor_), "found verification problem");
  auto sent = telemetry_->Summaries();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].ChecksumMismatchCount, 2);
  EXPECT_EQ(
      sent[0].CollectionMismatchCount + sent[0].IndexMismatchCount + sent[0].ShardingMismatchCount,
      0);
  EXPECT_EQ(sent[0].NumCollectionsSkippedOnSrc.NumTTLColls, 1);
  EXPECT_EQ(sent[0].NumCollectionsSkippedOnDst.NumTTLColls, 0);
}

TEST_F(CommitComparison, TotalsAloneSucceedAndTheMetadataComparisonCountsTheMissingCollection) {
  Insert(*src_, "a", 0, 10);
  Insert(*dst_, "a", 0, 10);
  Insert(*src_, "only", 0, 4);
  StartAuditors();
  const Timestamp s = Now(*src_), d = Now(*dst_);
  auto [docs, err] = verifier::CompareDocuments(Ctx(), Parts(), s, d);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(docs.SrcDocCount(), 14u);
  EXPECT_EQ(docs.DstDocCount(), 10u);

  // Different totals alone: a success, and its summary has four zeros. A summary that cannot be
  // sent is only logged.
  telemetry_->fail = true;
  result::Result r = verifier::FinalizeResult(Parts(), docs, result::Builder());
  EXPECT_TRUE(r.IsSuccess());
  EXPECT_EQ(r.SrcDocCount(), 14u);
  EXPECT_EQ(PhaseOf(*src_auditor_), "complete");
  EXPECT_EQ(PhaseOf(*dst_auditor_), "complete");
  auto sent = telemetry_->Summaries();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].ChecksumMismatchCount, 0);
  EXPECT_EQ(sent[0].CollectionMismatchCount, 0);
  EXPECT_EQ(sent[0].IndexMismatchCount, 0);
  EXPECT_EQ(sent[0].ShardingMismatchCount, 0);
  auto failed = lines_->WithMessage("Failed to send Verifier Summary telemetry event.");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "debug");

  // The catalogs at the same times: the source-only collection is a collection mismatch.
  auto [meta, merr] = verifier::CompareMetadata(Ctx(), Parts(), s, d);
  ASSERT_FALSE(merr) << merr.Message();
  EXPECT_EQ(meta.MismatchReasons(), (result::MismatchCounts{{result::CollectionMismatch, 1}}));
  auto finished = lines_->WithMessage("Metadata checker finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0]["numMismatches"], 1);
  EXPECT_TRUE(finished[0].contains("duration"));
  EXPECT_EQ(lines_
                ->WithMessage("Canceling both change stream watchers because metadata "
                              "comparison finished.")
                .size(),
            1u);
  telemetry_->fail = false;
  r = verifier::FinalizeResult(Parts(), docs, meta);
  EXPECT_FALSE(r.IsSuccess());
  EXPECT_TRUE(r.CollsWithDocMismatches().empty());
  ASSERT_EQ(telemetry_->Summaries().size(), 2u);
  EXPECT_EQ(telemetry_->Summaries()[1].CollectionMismatchCount, 1);
}

TEST_F(CommitComparison, ChangeAfterTheFinalTimeFailsBothComparisons) {
  Insert(*src_, "a", 0, 5);
  Insert(*dst_, "a", 0, 5);
  StartAuditors();
  const Timestamp s = Now(*src_), d = Now(*dst_);
  Insert(*dst_, "a", 100, 101);
  auto [docs, err] = verifier::CompareDocuments(Ctx(), Parts(), s, d);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("the destination cluster was modified after Tandry final "
                               "verification began at " +
                               base::Sprintf("{T:%d I:%d}", d.T, d.I)),
            std::string::npos)
      << err.Message();
  EXPECT_NE(err.Message().find("saw `insert` event on cdb.a"), std::string::npos) << err.Message();
  // The comparison itself was done. (The destination's count is not checked: its reader may
  // already have handed the late insert to the auditor before the finish time was set.)
  EXPECT_EQ(docs.SrcDocCount(), 5u);
  EXPECT_EQ(lines_
                ->WithMessage("Got an unexpected error from the change stream readers that were "
                              "watching for unsupported events.")
                .size(),
            1u);

  auto [meta, merr] = verifier::CompareMetadata(Ctx(), Parts(), s, d);
  ASSERT_TRUE(merr);
  EXPECT_NE(merr.Message().find("the destination cluster was modified"), std::string::npos)
      << merr.Message();
}

TEST_F(CommitComparison, MetadataCheckerFailureIsWrappedAfterTheGuardsStop) {
  Insert(*src_, "a", 0, 3);
  Insert(*dst_, "a", 0, 3);
  StartAuditors();
  const Timestamp s = Now(*src_), d = Now(*dst_);
  auto [docs, err] = verifier::CompareDocuments(Ctx(), Parts(), s, d);
  ASSERT_FALSE(err) << err.Message();

  auto failed = cfortest::FailCommand(src_->started.port, {"listDatabases"}, 1000, 2);
  ASSERT_TRUE(failed) << failed.error().Message();
  auto [meta, merr] = verifier::CompareMetadata(Ctx(), Parts(), s, d);
  auto off = cfortest::Raw(src_->started.port, "admin",
                           cfortest::tc::D({{"configureFailPoint", cfortest::tc::S("failCommand")},
                                            {"mode", cfortest::tc::S("off")}}));
  ASSERT_TRUE(off) << off.error().Message();
  ASSERT_TRUE(merr);
  EXPECT_EQ(merr.Message().rfind("failed to perform metadata checks: ", 0), 0u) << merr.Message();
  EXPECT_TRUE(meta.MismatchReasons().empty());
  EXPECT_TRUE(lines_->WithMessage("Metadata checker finished").empty());
  EXPECT_EQ(lines_
                ->WithMessage("Canceling both change stream watchers because got an error while "
                              "performing metadata mismatch checks.")
                .size(),
            1u);
}

TEST_F(CommitComparison, GuardThatCannotOpenFailsTheComparison) {
  Insert(*src_, "a", 0, 5);
  Insert(*dst_, "a", 0, 5);
  StartAuditors();
  const Timestamp s = Now(*src_), d = Now(*dst_);
  // The auditors are in stream hashing and read their streams with getMore only: the next
  // aggregate on the destination is the guard's.
  auto failed = cfortest::FailCommand(dst_->started.port, {"aggregate"}, 1, 2);
  ASSERT_TRUE(failed) << failed.error().Message();
  auto [docs, err] = verifier::CompareDocuments(Ctx(), Parts(), s, d);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("error while opening change stream on the destination cluster: "
                                "failed to open change stream on the destination after ",
                                0),
            0u)
      << err.Message();
  EXPECT_TRUE(docs.MismatchReasons().empty());
  EXPECT_EQ(docs.SrcDocCount(), 5u);
}

TEST_F(CommitComparison, AnAuditorThatCannotFinishLeavesTheBuilderEmpty) {
  Insert(*src_, "a", 0, 5);
  Insert(*dst_, "a", 0, 6);
  StartAuditors();
  const Timestamp s = Now(*src_), d = Now(*dst_);
  ASSERT_FALSE(src_auditor_->FinishHashing(base::Context(), s));
  auto [docs, err] = verifier::CompareDocuments(Ctx(), Parts(), {s.T, s.I + 1}, d);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("srcAuditor.FinishHashing: error returned by the srcAuditor "
                                "FinishHashing method: FinishHashing called more than once",
                                0),
            0u)
      << err.Message();
  EXPECT_TRUE(docs.MismatchReasons().empty());
  EXPECT_EQ(docs.SrcDocCount(), 0u);
  EXPECT_EQ(docs.DstDocCount(), 0u);
  auto skipped =
      lines_->WithMessage("Skipping result generation because of an error from the auditors.");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["runGroupErr"]["message"], err.Message());
  EXPECT_EQ(lines_->WithMessage("Asking dstAuditor to finish hashing.").size(), 1u);
  // Nothing was compared.
  EXPECT_TRUE(lines_->WithMessage("Comparing hash aggregators for source and destination clusters.")
                  .empty());
}

TEST_F(CommitComparison, AuditorsThatNeverStartGiveUpAfterAnHour) {
  MakeAuditors();
  base::ManualClock clock;
  const base::Context clocked = base::WithClock(base_ctx_, clock);
  auto made = vcontext::NewErrgroup(clocked, Logger().CoreLogger());
  verifier::CommitParts parts = Parts();
  parts.RunGroup = made.group.get();
  auto done = std::async(std::launch::async, [&] {
    return verifier::CompareDocuments(vcontext::Wrap(clocked).WithSettings(settings_), parts,
                                      {10, 1}, {10, 2});
  });
  // Less than the hour changes nothing.
  clock.Advance(std::chrono::minutes(59));
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  for (int i = 0;
       i < 600 && done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready; ++i) {
    clock.Advance(std::chrono::minutes(1));
  }
  ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  auto [docs, err] = done.get();
  ASSERT_TRUE(err);
  const std::string text = err.Message();
  EXPECT_TRUE(text.rfind("wait for source auditor to enter main run loop: ", 0) == 0 ||
              text.rfind("wait for destination auditor to enter main run loop: ", 0) == 0)
      << text;
  EXPECT_NE(text.find("auditors did not finish initialization after waiting 1h0m0s"),
            std::string::npos)
      << text;
  EXPECT_TRUE(docs.MismatchReasons().empty());
  EXPECT_TRUE(made.group->RunningForTest().empty());
}

}  // namespace comparison_test
