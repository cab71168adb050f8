/*
 * Checks the coalescing of write-op batches with a table of small batches, one merge looked at
 * closely, random batches and one invalid batch. Specs from the short builders become write ops,
 * pass through Coalesce with Lookup as the document key, and are compared with the input by
 * pointer, because the survivors are the input ops themselves, changed in place. Ops therefore
 * have to be built anew for each run. The invalid batch needs a replacement for the fatal handler,
 * which is removed again before the test ends.
 */
#include "internal/tandry/cea/coalesce/coalesce.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "eventlog/writer.h"
#include "internal/tandry/cea/writeop/write_op_for_test.h"
#include "internal/tandry/invariant/invariant.h"

namespace tandry::cea::coalesce {
namespace coalesce_test {

using writeop::WriteOp;
using writeop::testing::DiffOfSize;
using writeop::testing::EventSpec;
using writeop::testing::Op;

class DiscardWriter final : public eventlog::Writer {
 public:
  // Reports the full length and no error, so the logger sees every write as successful.
  eventlog::WriteResult Write(std::span<const char> p) override { return {p.size(), nullptr}; }
};

shared::logger::Logger TestLogger() {
  return shared::logger::NewLogger(std::make_shared<DiscardWriter>(), eventlog::TraceLevel);
}

// The collection UUID's text and the identifier's bytes.
std::string Lookup(const quarro::bson::RawValue& id, const std::optional<quarrogo::uuid::UUID>& u) {
  // The type byte separates identifiers whose bytes agree but whose BSON types differ; without it
  // they would be coalesced as one document.
  std::string key = u ? u->String() : "none";
  key += static_cast<char>(id.Type());
  key.append(id.bytes().begin(), id.bytes().end());
  return key;
}

EventSpec Ins(int32_t id, std::optional<int32_t> sk = std::nullopt) {
  return {.op_type = "insert", .id = id, .shard_key = sk};
}
// The diff size lets a case steer the byte limit; the shard key lets it make document keys differ
// outside _id.
EventSpec Upd(int32_t id, size_t diff_size = 13, std::optional<int32_t> sk = std::nullopt) {
  return {.op_type = "update", .id = id, .shard_key = sk, .diff = DiffOfSize(diff_size)};
}
// Carries no raw update description, which rules out a merge on either side, yet the table still
// expects one diff in such an op.
EventSpec UpdNoRaw(int32_t id) { return {.op_type = "update", .id = id}; }
EventSpec Rep(int32_t id) { return {.op_type = "replace", .id = id}; }
EventSpec Del(int32_t id) { return {.op_type = "delete", .id = id}; }

// One output op: the input it is, its diff count and its upsert flag.
struct Out {
  // An index into the batch, not the output. For a merged update it is the last update merged,
  // since that op takes the earlier one's place.
  size_t input;
  size_t diffs = 0;
  // Stays unset for anything but a replace; a replace that dropped nothing has false, one that
  // dropped earlier ops has true.
  std::optional<bool> upsert = std::nullopt;
};

struct Case {
  std::string name;
  std::vector<EventSpec> batch;
  std::vector<Out> want;
  // Compared as a whole map, so a rule that removed nothing must be absent rather than zero.
  std::map<Rule, int64_t> eliminated;
};

std::vector<EventSpec> Repeat(const EventSpec& spec, size_t n) {
  return std::vector<EventSpec>(n, spec);
}

TEST(Coalesce, RulesPerDocument) {
  // 15728640 / 2 - 56 = 7864264. With 56 counted on top of each diff, an update takes 7864320
  // bytes and two take exactly 15728640, which the inclusive limit still lets merge.
  constexpr size_t kHalf = maxUpdateStagesSize / 2 - 56;  // two such updates fill the limit
  // A delete or replace takes over all earlier counts of its document. For insert, update, update,
  // replace, the merge leaves two ops and a count of 1, so the replace reports 2 + 1 = 3 and the
  // merge entry disappears. In the interleaved case document 2 comes out first, because its insert
  // opens the batch.
  std::vector<Case> cases = {
      {"insert, update, update: the second update merges into the first",
       {Ins(1), Upd(1), Upd(1)},
       {{0}, {2, 2}},
       {{kUpdateMerge, 1}}},
      {"update, update, delete: the delete takes over the merge's count",
       {Upd(1), Upd(1), Del(1)},
       {{2}},
       {{kDeleteDiscard, 2}}},
      {"insert, replace: the replace drops the insert and upserts",
       {Ins(1), Rep(1)},
       {{1, 0, true}},
       {{kReplaceDrop, 1}}},
      {"insert, update, update, replace",
       {Ins(1), Upd(1), Upd(1), Rep(1)},
       {{3, 0, true}},
       {{kReplaceDrop, 3}}},
      {"delete, insert: a delete discards only what precedes it", {Del(1), Ins(1)}, {{0}, {1}}, {}},
      {"a single replace keeps ApplyAsUpsert false", {Rep(1)}, {{0, 0, false}}, {}},
      {"update without rawUpdateDescription, update", {UpdNoRaw(1), Upd(1)}, {{0, 1}, {1, 1}}, {}},
      {"update, update without rawUpdateDescription", {Upd(1), UpdNoRaw(1)}, {{0, 1}, {1, 1}}, {}},
      {"1000 updates make one op of 1000 stages",
       Repeat(Upd(1), 1000),
       {{999, 1000}},
       {{kUpdateMerge, 999}}},
      {"the 1001st update starts a new op",
       Repeat(Upd(1), 1001),
       {{999, 1000}, {1000, 1}},
       {{kUpdateMerge, 999}}},
      {"stage bytes of exactly 15728640 still merge",
       {Upd(1, kHalf), Upd(1, kHalf)},
       {{1, 2}},
       {{kUpdateMerge, 1}}},
      {"one stage byte more starts a new op",
       {Upd(1, kHalf), Upd(1, kHalf + 1)},
       {{0, 1}, {1, 1}},
       {}},
      {"a changed shard key leaves the document alone",
       {Ins(1, 1), Upd(1, 13, 2), Del(1)},
       {{0}, {1, 1}, {2}},
       {}},
      {"interleaved documents: each keeps its order, the first seen comes first",
       {Ins(2), Ins(1), Upd(1), Upd(2), Upd(1), Del(3)},
       {{0}, {3, 1}, {1}, {4, 2}, {5}},
       {{kUpdateMerge, 1}}},
  };
  static_assert(2 * (56 + (maxUpdateStagesSize / 2 - 56)) == maxUpdateStagesSize);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteOps ops;
    for (const EventSpec& spec : c.batch) ops.push_back(Op(spec));
    // Copies the pointers, not the ops, so the checks below compare identity and see the changes
    // Coalesce made in place.
    const WriteOps input = ops;
    auto [out, stats] = Coalesce(TestLogger(), ops, Lookup);
    ASSERT_EQ(out.size(), c.want.size());
    for (size_t i = 0; i < out.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(out[i], input[c.want[i].input]);
      EXPECT_EQ(out[i]->UpdateDiff.size(), c.want[i].diffs);
      EXPECT_EQ(out[i]->ApplyAsUpsert, c.want[i].upsert);
    }
    EXPECT_EQ(stats.InputOps, static_cast<int64_t>(c.batch.size()));
    EXPECT_EQ(stats.OutputOps, static_cast<int64_t>(c.want.size()));
    EXPECT_EQ(stats.EliminatedByRule, c.eliminated);
  }
}

// Three different diff sizes make the order visible: the second op collects 20 and 30, then the
// third puts both before its own 40. The cluster time of 9 shows that the last op survived with
// its own event.
TEST(Coalesce, MergedUpdateCarriesTheEarlierDiffsFirstAndTheLaterEvent) {
  WriteOps ops = {Op(Upd(1, 20)), Op(Upd(1, 30)), Op(Upd(1, 40))};
  ops[1]->GetParsedEvent()->ClusterTime = {.T = 7, .I = 1};
  ops[2]->GetParsedEvent()->ClusterTime = {.T = 9, .I = 1};
  auto [out, stats] = Coalesce(TestLogger(), ops, Lookup);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->GetParsedEvent()->ClusterTime.T, 9u);
  std::vector<size_t> sizes;
  for (const auto& d : out[0]->UpdateDiff) sizes.push_back(d.size());
  EXPECT_EQ(sizes, (std::vector<size_t>{20, 30, 40}));
}

TEST(Coalesce, RandomBatchesKeepPerDocumentOrderAndCountEveryElimination) {
  // A fixed seed makes each run use the same 300 batches, of 0 to 39 ops, so the empty batch is
  // allowed too.
  std::mt19937 rng(86);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    const size_t n = rng() % 40;
    WriteOps ops;
    // Keyed by address, which works because ops keeps every input alive and the output reuses
    // those same objects.
    std::map<const WriteOp*, size_t> position;
    std::map<const WriteOp*, int32_t> doc;
    for (size_t i = 0; i < n; ++i) {
      const int32_t id = static_cast<int32_t>(rng() % 4);
      EventSpec spec;
      switch (rng() % 5) {
        case 0:
          spec = Ins(id);
          break;
        case 1:
          spec = Del(id);
          break;
        case 2:
          spec = Rep(id);
          break;
        case 3:
          spec = UpdNoRaw(id);
          break;
        default:
          spec = Upd(id);
          break;
      }
      // Document 3 sometimes changes its shard key.
      if (id == 3) spec.shard_key = static_cast<int32_t>(rng() % 2);
      ops.push_back(Op(spec));
      position[ops.back().get()] = i;
      doc[ops.back().get()] = id;
    }
    auto [out, stats] = Coalesce(TestLogger(), ops, Lookup);
    int64_t eliminated = 0;
    for (const auto& [rule, count] : stats.EliminatedByRule) {
      // Together with the sum below this pins the counting: entries are positive and add up to
      // exactly the ops that vanished, even after a delete or replace took over merge counts.
      EXPECT_GT(count, 0) << rule;
      eliminated += count;
    }
    EXPECT_EQ(stats.InputOps, static_cast<int64_t>(n));
    EXPECT_EQ(stats.OutputOps, static_cast<int64_t>(out.size()));
    EXPECT_EQ(eliminated, stats.InputOps - stats.OutputOps);
    std::map<int32_t, size_t> last_position;
    for (const auto& op : out) {
      // An op that was not in the batch would have no position, and operator[] would quietly give
      // it 0.
      ASSERT_TRUE(position.contains(op.get()));
      const int32_t id = doc[op.get()];
      if (last_position.contains(id)) {
        // Strictly increasing positions within one document rule out both reordering and an op
        // that comes out twice; order between documents is not checked here.
        EXPECT_LT(last_position[id], position[op.get()]);
      }
      last_position[id] = position[op.get()];
    }
  }
}

TEST(Coalesce, NonCRUDEventIsAnInvariantFailure) {
  std::vector<std::string> fatal;
  // Records the message instead of ending the process, so Coalesce goes on to its early return.
  invariant::SetFatalFuncForTest([&fatal](std::string_view msg) { fatal.emplace_back(msg); });
  auto create = std::make_shared<WriteOp>(writeop::testing::Event({.op_type = "create"}));
  // The valid insert comes first, so the failure arises in the middle of grouping. Coalesce
  // returns at the first bad op, hence exactly one message.
  WriteOps ops = {Op(Ins(1)), create};
  auto [out, stats] = Coalesce(TestLogger(), ops, Lookup);
  // The handler captures the local vector by reference, so it has to be taken out before the
  // vector is destroyed.
  invariant::SetFatalFuncForTest(nullptr);
  EXPECT_EQ(fatal, (std::vector<std::string>{"non-CRUD event seen in coalesce"}));
}

}  // namespace coalesce_test
}  // namespace tandry::cea::coalesce
