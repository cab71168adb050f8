// Feeds arbitrary filters, projections, pipelines and expressions to the test server's query
// layer over a small fixed collection, the way find and aggregate run them.
//
// Input: one BSON document; its fields `filter`, `projection` (documents), `pipeline` (an array
// of stages, $unionWith reading the same collection), `expr` (an expression) and `values` (an
// array) are used when present, each on its own.
//
// Nothing may crash, hang or trip the sanitizers, and every refusal is a command error. What a
// filter validates must match or fail with a command error on every document; key strings of
// the values are equal exactly when the values compare equal, and so are their hashes then.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "testcluster/core/errors.h"
#include "testcluster/core/value.h"
#include "testcluster/query/compare.h"
#include "testcluster/query/expression.h"
#include "testcluster/query/key_string.h"
#include "testcluster/query/matcher.h"
#include "testcluster/query/pipeline.h"
#include "testcluster/query/query.h"

namespace {

using testcluster::Document;
using testcluster::Value;

void Check(bool condition) {
  if (!condition) std::abort();
}

// Every failure is a command error: nothing escapes as another kind.
void CheckError(const base::Error& err) {
  Check(base::As<testcluster::CommandError>(err) != nullptr);
}

Document Doc(std::initializer_list<std::pair<const char*, Value>> fields) {
  Document d;
  for (const auto& [k, v] : fields) d.Append(k, v);
  return d;
}

const std::vector<Document>& Collection() {
  static const std::vector<Document> docs = [] {
    std::vector<Document> out;
    out.push_back(Doc({{"_id", Value::Int32(1)},
                       {"a", Value::Int32(1)},
                       {"s", Value::String("abc")},
                       {"arr", Value::Array({Value::Int32(1), Value::String("x")})}}));
    out.push_back(Doc({{"_id", Value::Int64(2)},
                       {"a", Value::Double(1.5)},
                       {"s", Value::String("ABC")},
                       {"sub", Value::Doc(Doc({{"k", Value::Int32(3)}}))}}));
    out.push_back(Doc(
        {{"_id", Value::String("three")},
         {"a", Value::Null()},
         {"arr", Value::Array({Value::Doc(Doc({{"k", Value::Int32(1)}})), Value::Array({})})}}));
    Value minkey;
    minkey.type = testcluster::Type::kMinKey;
    out.push_back(Doc({{"_id", Value::Double(4)}, {"a", minkey}}));
    out.push_back(Doc({{"_id", Value::Int32(5)}}));
    return out;
  }();
  return docs;
}

void RunFilter(const Document& filter) {
  if (base::Error err = testcluster::ValidateFilter(filter)) {
    CheckError(err);
    return;
  }
  for (const Document& d : Collection()) {
    base::Result<bool> m = testcluster::MatchesOrError(filter, d);
    if (!m) CheckError(m.error());
  }
}

void RunProjection(const Document& projection) {
  if (base::Error err = testcluster::ValidateProjection(projection)) {
    CheckError(err);
    return;
  }
  for (const Document& d : Collection()) {
    base::Result<Document> p = testcluster::ProjectOrError(d, projection);
    if (!p) CheckError(p.error());
    (void)testcluster::Project(d, projection);
  }
}

void RunPipeline(const Value& pipeline) {
  testcluster::StageContext context;
  context.read_collection = [](std::string_view) {
    return base::Result<std::vector<Document>>(Collection());
  };
  base::Result<std::vector<Document>> out =
      testcluster::RunStages(Collection(), pipeline.Items(), context);
  if (!out) CheckError(out.error());
}

void RunExpression(const Value& expr) {
  base::Error valid = testcluster::ValidateExpression(expr);
  if (valid) CheckError(valid);
  for (const Document& d : Collection()) {
    base::Result<std::optional<Value>> v = testcluster::EvaluateExpression(expr, d);
    if (!v) CheckError(v.error());
  }
}

void CheckKeyStrings(const Value& values) {
  std::vector<const Value*> items = values.Items();
  if (items.size() > 16) items.resize(16);
  std::vector<std::string> keys;
  for (const Value* v : items) {
    base::Result<std::string> k = testcluster::KeyString(*v, nullptr);
    Check(k.has_value());
    keys.push_back(*k);
  }
  for (size_t i = 0; i < items.size(); ++i) {
    for (size_t j = 0; j < items.size(); ++j) {
      bool equal = testcluster::CompareValues(*items[i], *items[j]) == 0;
      Check((keys[i] == keys[j]) == equal);
      if (equal) {
        Check(testcluster::HashKeyString(keys[i]) == testcluster::HashKeyString(keys[j]));
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::Result<Document> input = testcluster::ParseDocument(std::span<const uint8_t>(data, size));
  if (!input) return 0;
  if (const Value* f = input->Get("filter");
      f != nullptr && f->type == testcluster::Type::kDocument) {
    RunFilter(f->doc);
  }
  if (const Value* p = input->Get("projection");
      p != nullptr && p->type == testcluster::Type::kDocument) {
    RunProjection(p->doc);
  }
  if (const Value* p = input->Get("pipeline");
      p != nullptr && p->type == testcluster::Type::kArray) {
    RunPipeline(*p);
  }
  if (const Value* e = input->Get("expr")) RunExpression(*e);
  if (const Value* v = input->Get("values"); v != nullptr && v->type == testcluster::Type::kArray) {
    CheckKeyStrings(*v);
  }
  return 0;
}
