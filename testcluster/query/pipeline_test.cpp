#include "testcluster/query/pipeline.h"

#include <gtest/gtest.h>

#include "testcluster/core/values_for_test.h"

namespace testcluster {
namespace {

std::vector<Document> Sample() {
  return {D({{"_id", I(1)}, {"k", S("a")}, {"n", I(2)}, {"sub", Obj({{"x", I(1)}})}}),
          D({{"_id", I(2)}, {"k", S("b")}, {"n", I(5)}}),
          D({{"_id", I(3)}, {"k", S("a")}, {"n", Value::Double(1.5)}}),
          D({{"_id", I(4)}, {"k", S("a")}})};
}

std::string RunPipeline(std::vector<Value> stages) {
  std::vector<const Value*> ptrs;
  for (const Value& s : stages) ptrs.push_back(&s);
  base::Result<std::vector<Document>> r = RunStages(Sample(), ptrs);
  if (!r) return "error: " + r.error().Message();
  std::vector<Value> docs;
  for (Document& d : *r) docs.push_back(Value::Doc(std::move(d)));
  return ToDebugString(Value::Array(std::move(docs)));
}

TEST(PipelineTest, Stages) {
  struct Case {
    const char* name;
    std::vector<Value> stages;
    const char* want;
  };
  const Case cases[] = {
      {"match, sort, skip, limit",
       {Obj({{"$match", Obj({{"k", S("a")}})}}), Obj({{"$sort", Obj({{"_id", I(-1)}})}}),
        Obj({{"$skip", I(1)}}), Obj({{"$limit", I(1)}})},
       "[ { _id: 3, k: \"a\", n: 1.5 } ]"},
      {"project inclusion and computed",
       {Obj({{"$match", Obj({{"_id", I(1)}})}}),
        Obj({{"$project",
              Obj({{"k", I(1)}, {"x", S("$sub.x")}, {"lit", Obj({{"$literal", S("$n")}})}})}})},
       "[ { _id: 1, k: \"a\", x: 1, lit: \"$n\" } ]"},
      {"project exclusion",
       {Obj({{"$match", Obj({{"_id", I(2)}})}}),
        Obj({{"$project", Obj({{"_id", I(0)}, {"n", I(0)}})}})},
       "[ { k: \"b\" } ]"},
      {"set and unset",
       {Obj({{"$match", Obj({{"_id", I(2)}})}}),
        Obj({{"$set", Obj({{"m", S("$n")}, {"k", S("z")}})}}), Obj({{"$unset", Arr({S("n")})}})},
       "[ { _id: 2, k: \"z\", m: 5 } ]"},
      {"group with sum, first and push",
       {Obj({{"$group", Obj({{"_id", S("$k")},
                             {"count", Obj({{"$sum", I(1)}})},
                             {"total", Obj({{"$sum", S("$n")}})},
                             {"first", Obj({{"$first", S("$n")}})},
                             {"ns", Obj({{"$push", S("$n")}})}})}})},
       "[ { _id: \"a\", count: 3, total: 3.5, first: 2, ns: [ 2, 1.5 ] }, "
       "{ _id: \"b\", count: 1, total: 5, first: 5, ns: [ 5 ] } ]"},
      {"group everything",
       {Obj({{"$group", Obj({{"_id", Value::Null()}, {"n", Obj({{"$sum", S("$_id")}})}})}})},
       "[ { _id: null, n: 10 } ]"},
      {"count",
       {Obj({{"$match", Obj({{"k", S("a")}})}}), Obj({{"$count", S("c")}})},
       "[ { c: 3 } ]"},
      {"count of nothing",
       {Obj({{"$match", Obj({{"k", S("q")}})}}), Obj({{"$count", S("c")}})},
       "[]"},
      {"unknown stage",
       {Obj({{"$lookup", Obj({})}})},
       "error: the aggregation stage '$lookup' is not implemented by the test cluster"},
      {"unknown accumulator",
       {Obj({{"$group", Obj({{"_id", I(1)}, {"a", Obj({{"$avg", S("$n")}})}})}})},
       "error: $group accumulator '$avg' is not implemented by the test cluster"},
      {"group without _id",
       {Obj({{"$group", Obj({})}})},
       "error: a group specification must include an _id"},
      {"negative skip",
       {Obj({{"$skip", I(-1)}})},
       "error: invalid argument to $skip stage: Expected a non-negative number in: $skip: -1"},
  };
  for (const Case& c : cases) EXPECT_EQ(RunPipeline(c.stages), c.want) << c.name;
}

}  // namespace
}  // namespace testcluster
