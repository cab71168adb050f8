// The workload's "operators" update forms (workload.h): a table of update statements, one form a
// write, that between them use every update operator and positional form the server has, over the
// generated document's fields (an upsert's insert names its document as an insert does, for the
// unique index the demo keeps on `name`). Arrays stay bounded: `tags` is trimmed by $slice and
// holds names from small alphabets, `hist` (made by the first $push of sub-documents) keeps its
// last four.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "testcluster/commands/workload.h"
#include "testcluster/core/ext_json.h"

namespace testcluster {
namespace {

// One form: its query (joined to the _id), its update, and its array filters (or none), as
// JSON in which @id, @x, @y, @n, @sign, @factor and @now stand for the values of one write.
struct UpdateForm {
  const char* query;
  const char* update;
  const char* array_filters;
  bool upsert;
};

constexpr UpdateForm kForms[] = {
    {"{}", R"({$push: {tags: {$each: ["c@x"], $slice: -6}}})", nullptr, false},
    {"{}", R"({$push: {tags: {$each: ["c@x", "d@y"], $position: 0, $sort: 1, $slice: 5}}})",
     nullptr, false},
    {"{}", R"({$push: {hist: {$each: [{k: @x, at: {$date: {$numberLong: "@now"}}}], $slice: -4}}})",
     nullptr, false},
    {"{}", R"({$push: {hist: {$each: [{k: @y}], $sort: {k: -1}, $slice: 4}}})", nullptr, false},
    {"{}", R"({$addToSet: {tags: {$each: ["c@x", "d@y"]}}})", nullptr, false},
    {"{}", R"({$addToSet: {tags: "d@x"}})", nullptr, false},
    {"{}", R"({$pull: {tags: {$in: ["c@x", "d@y", "a@x"]}, hist: {k: {$lt: @x}}}})", nullptr,
     false},
    {"{}", R"({$pullAll: {tags: ["c@x", "d@x", "e@x"]}})", nullptr, false},
    {"{}", R"({$pop: {tags: @sign}})", nullptr, false},
    {"{}", R"({$rename: {seq: "seqNo"}})", nullptr, false},
    {"{}", R"({$rename: {seqNo: "seq"}})", nullptr, false},
    {"{}", R"({$mul: {"sub.y": @factor}})", nullptr, false},
    {"{}", R"({$min: {"sub.x": @x}, $max: {"sub.m": @y}})", nullptr, false},
    {"{}", R"({$unset: {"sub.m": ""}})", nullptr, false},
    {"{}", R"({$currentDate: {t: true, "sub.ts": {$type: "timestamp"}}})", nullptr, false},
    {"{}", R"({$bit: {"sub.x": {xor: @x}}})", nullptr, false},
    {"{}", R"({$set: {n: @n},
          $setOnInsert: {seq: @id, name: "doc-@id", created: {$date: {$numberLong: "@now"}}}})",
     nullptr, true},
    {R"({"hist.k": {$gte: 0}})", R"({$inc: {"hist.$.k": 1}})", nullptr, false},
    {R"({tags: "c@x"})", R"({$set: {"tags.$": "e@x"}})", nullptr, false},
    {R"({hist: {$exists: true}})", R"({$inc: {"hist.$[].k": 1}})", nullptr, false},
    {R"({hist: {$exists: true}})", R"({$set: {"hist.$[h].seen": true}})",
     R"([{"h.k": {$gte: @x}}])", false},
};

// The template with each @name replaced by its text.
std::string Fill(std::string_view text, int64_t id, uint64_t random) {
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const char* factors[] = {"2.0", "0.5", "-1.0"};
  const std::pair<std::string_view, std::string> values[] = {
      {"@id", std::to_string(id)},
      {"@x", std::to_string(random >> 8 & 7)},
      {"@y", std::to_string(random >> 16 & 7)},
      {"@now", std::to_string(now)},  // before @n, which it starts with
      {"@n", std::to_string(static_cast<int64_t>(random >> 1))},
      {"@sign", (random >> 24 & 1) != 0 ? "1" : "-1"},
      {"@factor", factors[(random >> 28) % 3]},
  };
  std::string out;
  for (size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (text[i] == '@') {
      for (const auto& [name, value] : values) {
        if (text.substr(i).starts_with(name)) {
          out += value;
          i += name.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

}  // namespace

size_t OperatorUpdateFormCount() { return std::size(kForms); }

int64_t OperatorUpdateTarget(int64_t lowest, int64_t next, uint64_t random) {
  // Half the updates go to the first few documents, so that forms meet what others left there
  // ($pull and positional updates of the sub-documents a $push added, renames back and forth)
  // and the same documents take runs of updates between two batches of the sync.
  constexpr int64_t kHot = 64;
  const int64_t span = next - lowest;
  const int64_t within = (random & 1) != 0 ? std::min(span, kHot) : span;
  return lowest + static_cast<int64_t>((random >> 1) % static_cast<uint64_t>(within));
}

Document OperatorUpdateStatement(int64_t id, uint64_t random, size_t form) {
  const UpdateForm& f = kForms[form % std::size(kForms)];
  base::Result<Document> query = ParseExtendedJson(Fill(f.query, id, random));
  base::Result<Document> update = ParseExtendedJson(Fill(f.update, id, random));
  if (!query || !update) return Document();  // the server refuses it, and the workload counts it
  Document q;
  q.Append("_id", Value::Int64(id));
  for (Field& c : query->fields()) q.Append(c.key, std::move(c.value));
  Document statement;
  statement.Append("q", Value::Doc(std::move(q))).Append("u", Value::Doc(std::move(*update)));
  if (f.array_filters != nullptr) {
    base::Result<Value> filters = ParseExtendedJsonValue(Fill(f.array_filters, id, random));
    if (!filters) return Document();
    statement.Append("arrayFilters", std::move(*filters));
  }
  if (f.upsert) statement.Append("upsert", Value::Bool(true));
  return statement;
}

}  // namespace testcluster
