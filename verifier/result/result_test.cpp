// The verification result: the checksum mismatch's texts and log fields by what differs, and the
// builder's counts, namespace set and verdict, alone and combined.
#include <gtest/gtest.h>

#include "internal/tandry/invariant/invariant.h"
#include "verifier/clientutil/cluster_for_test.h"
#include "verifier/result/builder.h"
#include "verifier/result/checksum_mismatch.h"

namespace result_test {

namespace result = verifier::result;
using shared::ns::Namespace;
using verifier::hashcomp::Sum;

// Returns null when the sides agree, so a case that needs a mismatch must differ in checksum or
// count. The constructor that takes the values is private to the factory; make_shared therefore
// goes through the public copy constructor.
std::shared_ptr<const result::Mismatch> Checksum(Namespace ns, uint64_t src, uint64_t dst,
                                                 int64_t src_n, int64_t dst_n) {
  auto m = result::NewChecksumMismatch(std::move(ns), Sum(src), Sum(dst), src_n, dst_n);
  if (!m) return nullptr;
  return std::make_shared<result::ChecksumMismatch>(*m);
}

// A metadata-like mismatch; about_docs makes it claim document mismatches without naming its
// collection.
class OtherMismatch final : public result::Mismatch {
 public:
  OtherMismatch(result::MismatchType type, bool about_docs)
      : type_(std::move(type)), aboutDocs_(about_docs) {}
  result::MismatchType GetMismatchType() const override { return type_; }
  // True here breaks the rule that such a mismatch also implements DocumentMismatch, which is what
  // the last test needs.
  bool HasDocumentMismatches() const override { return aboutDocs_; }
  void MarshalEventObject(eventlog::Event&) const override {}
  void IsMismatch() const override {}
  std::string String() const override { return type_.String(); }

 private:
  result::MismatchType type_;
  bool aboutDocs_;
};

// Runs each branch of String, then sends the same mismatch through a logger to see the fields as
// they are written.
TEST(ChecksumMismatch, TextAndLogFieldsByWhatDiffers) {
  // The back quote in the name matters: a name holding one cannot stand between back quotes, so
  // the expected texts use double quotes instead. The plain name a.b further down shows the usual
  // form.
  const Namespace ns{"db", "c`oll"};
  struct Case {
    uint64_t src, dst;
    int64_t src_n, dst_n;
    std::string text;
  };
  // One case for each way to differ: both parts, the checksums with equal counts of 5, and the
  // counts 0 and 9 with equal checksums of 0x7.
  const std::vector<Case> cases = {
      {0xabc, 0x12, 3, 4,
       "source and destination collection \"db.c`oll\" have different checksums (src: 0xabc, "
       "dst: 0x12) and document counts (src: 3, dst: 4)"},
      {0xabc, 0x0, 5, 5,
       "source and destination collection \"db.c`oll\" have different checksums (src: 0xabc, "
       "dst: 0x0)"},
      {0x7, 0x7, 0, 9,
       "source and destination collection \"db.c`oll\" have different document counts (src: 0, "
       "dst: 9)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = Checksum(ns, c.src, c.dst, c.src_n, c.dst_n);
    // Must stop the test on null, because the lines below dereference m.
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->String(), c.text);
    EXPECT_EQ(m->GetMismatchType().String(), "ChecksumMismatch");
    EXPECT_TRUE(m->HasDocumentMismatches());

    auto lines = std::make_shared<verifier::clientutil::fortest::LogLines>();
    verifier::clientutil::fortest::TraceLogger(lines).Warn().Object("mismatch", *m).Msg("m");
    auto got = lines->WithMessage("m");
    ASSERT_EQ(got.size(), 1u);
    std::vector<std::string> keys;
    // Collects the keys in the order they come, so the comparison fails on a reordered field as
    // well as on a missing or extra one.
    for (auto it = got[0]["mismatch"].begin(); it != got[0]["mismatch"].end(); ++it) {
      keys.push_back(it.key());
    }
    EXPECT_EQ(keys,
              (std::vector<std::string>{"mismatchType", "namespace", "srcChecksum", "dstChecksum",
                                        "srcDocCount", "dstDocCount", "mismatchDetails"}));
    EXPECT_EQ(got[0]["mismatch"]["namespace"], "db.c`oll");
    // The checksum is logged as its text, while the count in the next check stays a number.
    EXPECT_EQ(got[0]["mismatch"]["srcChecksum"], Sum(c.src).String());
    EXPECT_EQ(got[0]["mismatch"]["dstDocCount"], c.dst_n);
    EXPECT_EQ(got[0]["mismatch"]["mismatchDetails"], c.text);
  }
  // A plain name goes between back quotes.
  EXPECT_EQ(
      Checksum({"a", "b"}, 1, 2, 1, 1)->String(),
      "source and destination collection `a.b` have different checksums (src: 0x1, dst: 0x2)");
  // Sides that agree make no mismatch.
  EXPECT_FALSE(result::NewChecksumMismatch(ns, Sum(0x5), Sum(0x5), 2, 2).has_value());
}

// Follows the builders through several steps that depend on each other: docs gathers two checksum
// mismatches in namespace a and one index mismatch, and the later steps add to those numbers.
TEST(ResultBuilder, CountsNamespacesAndVerdict) {
  const Namespace a{"db", "a"}, b{"db", "b"};
  const result::MismatchType index{"IndexMismatch"};

  // Totals alone never fail a result.
  result::Builder empty;
  empty.SetSrcDocCount(10).SetDstDocCount(12);
  result::Result r = empty.Finalize();
  EXPECT_TRUE(r.IsSuccess());
  EXPECT_EQ(r.SrcDocCount(), 10u);
  EXPECT_EQ(r.DstDocCount(), 12u);
  EXPECT_TRUE(r.MismatchReasons().empty());
  EXPECT_EQ(r.MismatchCount(result::ChecksumMismatchType), 0);

  // Two mismatches of one namespace count twice and file the namespace once; a metadata mismatch
  // counts without a namespace.
  result::Builder docs;
  // The second entry has equal checksums (1 and 1) but counts 3 and 4, so the helper still returns
  // a mismatch, not null.
  docs.AddMismatches({Checksum(a, 1, 2, 3, 3), Checksum(a, 1, 1, 3, 4)});
  docs.AddMismatches({std::make_shared<OtherMismatch>(index, false)});
  r = docs.Finalize();
  EXPECT_FALSE(r.IsSuccess());
  EXPECT_EQ(r.MismatchCount(result::ChecksumMismatchType), 2);
  EXPECT_EQ(r.MismatchCount(index), 1);
  EXPECT_EQ(r.CollsWithDocMismatches(), result::NamespaceSet{a});

  // Combine sums the totals and the counts per type and unites the sets.
  result::Builder meta;
  meta.SetSrcDocCount(5).SetDstDocCount(6);
  meta.AddMismatches({std::make_shared<OtherMismatch>(index, false), Checksum(b, 9, 8, 1, 1)});
  docs.SetSrcDocCount(100).SetDstDocCount(200);
  // The expected numbers are sums over both builders: source 100 + 5 = 105, destination 200 + 6 =
  // 206, index mismatches 1 + 1 = 2, checksum mismatches 2 + 1 = 3. Namespace b comes from meta
  // alone.
  r = result::Builder::Combine({&docs, &meta});
  EXPECT_FALSE(r.IsSuccess());
  EXPECT_EQ(r.SrcDocCount(), 105u);
  EXPECT_EQ(r.DstDocCount(), 206u);
  EXPECT_EQ(r.MismatchCount(index), 2);
  EXPECT_EQ(r.MismatchCount(result::ChecksumMismatchType), 3);
  EXPECT_EQ(r.CollsWithDocMismatches(), (result::NamespaceSet{a, b}));

  // Two successful builders make a successful result.
  result::Builder ok1, ok2;
  // Each builder sets one side, so the combined totals are 1 and 2; they differ, and the result
  // still succeeds.
  ok1.SetSrcDocCount(1);
  ok2.SetDstDocCount(2);
  EXPECT_TRUE(result::Builder::Combine({&ok1, &ok2}).IsSuccess());

  // A copy keeps its own set.
  result::Builder copy = docs;
  // Checksums 1 and 2 differ, so two empty sides (counts 0 and 0) still file namespace b, and it
  // must show up in the copy alone.
  copy.AddMismatches({Checksum(b, 1, 2, 0, 0)});
  EXPECT_EQ(docs.CollsWithDocMismatches(), result::NamespaceSet{a});
  EXPECT_EQ(copy.CollsWithDocMismatches(), (result::NamespaceSet{a, b}));
}

TEST(ResultBuilder, DocumentMismatchWithoutNamespaceIsAProgrammingError) {
  std::vector<std::string> fatals;
  // Records the failure's message instead of letting the invariant take its normal fatal path, so
  // the test can go on and inspect it.
  tandry::invariant::SetFatalFuncForTest([&](std::string_view m) { fatals.emplace_back(m); });
  result::Builder b;
  b.AddMismatches({std::make_shared<OtherMismatch>(result::MismatchType("Odd"), true)});
  // Removed before the assertions, since ASSERT_EQ may leave the test early and the hook holds a
  // reference to the local fatals.
  tandry::invariant::SetFatalFuncForTest(nullptr);
  ASSERT_EQ(fatals.size(), 1u);
  // Looks for the sentence inside the message, so text around it does not matter.
  EXPECT_NE(fatals[0].find("mismatch of type Odd has document mismatches but names no namespace"),
            std::string::npos);
}

}  // namespace result_test
