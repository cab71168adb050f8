#include "internal/tandry/cea/coalesce/coalesce.h"

#include <array>
#include <string_view>
#include <unordered_map>

#include "internal/tandry/cea/types/optypes.h"
#include "internal/tandry/invariant/invariant.h"
#include "quarro-go/bsonext/equality.h"

namespace tandry::cea::coalesce {
namespace {

using writeop::WriteOp;

// Offers the caller's logger to the invariant checks.
using loggerHolder = invariant::BareLogger;

// The eliminations counted so far for one document.
using docTally = std::map<Rule, int64_t>;

// Stages and stage bytes of the last output op of a group while it is an update.
struct mergedUpdateSize {
  int64_t stages = 0;
  int64_t bytes = 0;
};

struct Group {
  std::string key;
  WriteOps ops;
};

// Whether every op's document key matches the first one's outside _id, element by element and
// byte for byte. A key that cannot be read counts as a mismatch.
bool SameDocumentKeys(const WriteOps& group) {
  static constexpr std::array<std::string_view, 1> kIgnore = {"_id"};
  const quarro::bson::Raw& first = group.front()->GetParsedEvent()->DocKey;
  for (size_t i = 1; i < group.size(); ++i) {
    auto same = quarrogo::bsonext::EqualIgnoringKeys(
        first.Core(), group[i]->GetParsedEvent()->DocKey.Core(), kIgnore);
    if (!same || !*same) return false;
  }
  return true;
}

int64_t Sum(const docTally& tally) {
  int64_t sum = 0;
  for (const auto& [rule, n] : tally) sum += n;
  return sum;
}

// The rule walk over one document's ops (same document key throughout).
WriteOps CoalesceGroup(const loggerHolder& holder, const WriteOps& group, docTally& tally) {
  WriteOps out;
  mergedUpdateSize size;
  for (const std::shared_ptr<WriteOp>& op : group) {
    const std::string_view type = op->OpType();
    if (type == "insert") {
      out.push_back(op);
    } else if (type == "delete" || type == "replace") {
      if (!out.empty()) {
        const int64_t eliminated = static_cast<int64_t>(out.size()) + Sum(tally);
        tally.clear();
        tally[type == "delete" ? kDeleteDiscard : kReplaceDrop] = eliminated;
        if (type == "replace") op->ApplyAsUpsert = true;
      }
      out.assign(1, op);
    } else if (type == "update") {
      const int64_t stages = static_cast<int64_t>(op->UpdateDiff.size());
      const int64_t bytes = op->UpdateStagesSize();
      const std::shared_ptr<WriteOp>* last = out.empty() ? nullptr : &out.back();
      const bool merge = last != nullptr && (*last)->OpType() == "update" &&
                         !(*last)->GetParsedEvent()->RawUpdateDesc.empty() &&
                         !op->GetParsedEvent()->RawUpdateDesc.empty() &&
                         size.stages + stages <= maxUpdateStages &&
                         size.bytes + bytes <= maxUpdateStagesSize;
      if (merge) {
        std::vector<quarro::bson::Raw> diffs = (*last)->UpdateDiff;
        diffs.insert(diffs.end(), op->UpdateDiff.begin(), op->UpdateDiff.end());
        op->UpdateDiff = std::move(diffs);
        out.back() = op;
        ++tally[kUpdateMerge];
        size.stages += stages;
        size.bytes += bytes;
      } else {
        out.push_back(op);
        size = {stages, bytes};
      }
    } else {
      invariant::Assert(&holder, false, "unknown op type seen in coalesce: %#q", type);
      out.push_back(op);  // reached only when a test keeps the process alive
    }
  }
  return out;
}

}  // namespace

std::pair<WriteOps, Stats> Coalesce(const shared::logger::Logger& logger, const WriteOps& ops,
                                    const docLookupStringFn& lookup) {
  const loggerHolder holder(logger);
  Stats stats;
  stats.InputOps = static_cast<int64_t>(ops.size());

  std::vector<Group> groups;
  std::unordered_map<std::string, size_t> index;
  for (const std::shared_ptr<WriteOp>& op : ops) {
    const bool crud = op && op->GetParsedEvent() && types::CRUDEvents.contains(op->OpType());
    invariant::Assert(&holder, crud, "non-CRUD event seen in coalesce");
    if (!crud) {
      // Reached only when a test keeps the process alive: leave the batch as it came.
      stats.OutputOps = stats.InputOps;
      return {ops, std::move(stats)};
    }
    const types::ParsedEvent& ev = *op->GetParsedEvent();
    std::string key = lookup(ev.GetCollatedDocumentID(), ev.CollUUID);
    auto [it, inserted] = index.try_emplace(key, groups.size());
    if (inserted) groups.push_back(Group{std::move(key), {}});
    groups[it->second].ops.push_back(op);
  }

  WriteOps out;
  out.reserve(ops.size());
  for (const Group& group : groups) {
    invariant::Assert(&holder, !group.ops.empty(),
                      "nonempty slice required for doc lookup string %x", group.key);
    if (group.ops.empty()) continue;
    if (!SameDocumentKeys(group.ops)) {
      out.insert(out.end(), group.ops.begin(), group.ops.end());
      continue;
    }
    docTally tally;
    WriteOps coalesced = CoalesceGroup(holder, group.ops, tally);
    out.insert(out.end(), coalesced.begin(), coalesced.end());
    for (const auto& [rule, n] : tally) stats.EliminatedByRule[rule] += n;
  }
  stats.OutputOps = static_cast<int64_t>(out.size());
  return {std::move(out), std::move(stats)};
}

}  // namespace tandry::cea::coalesce
