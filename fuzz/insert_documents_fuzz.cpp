// Fuzzes the preparation of an insert's documents: the input is cut into documents (a length
// byte, then that many bytes, each piece given as a raw byte list), and the one-pass preparation
// must agree with its slow road, viewRawDocuments and then ensureIDView of each document in
// turn: refused exactly when that refuses, the same views and ids, an _id added exactly where
// one is, and a failed _id at the same document with the same error.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/reflect/value.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-driver/bson/objectid.h"
#include "quarro-driver/quarro/marshal.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// Two decoded values are the same when they encode to the same bytes: a NaN equals nothing, not
// even itself, and -0.0 equals 0.0, so == cannot say whether two decodings agree.
bool SameBytes(const quarro::bson::Value& a, const quarro::bson::Value& b) {
  auto x = quarro::bson::MarshalValue(a);
  auto y = quarro::bson::MarshalValue(b);
  return x.has_value() && y.has_value() && *x == *y;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::vector<uint8_t>> docs;
  for (size_t at = 0; at < size;) {
    const size_t n = std::min<size_t>(data[at], size - at - 1);
    docs.emplace_back(data + at + 1, data + at + 1 + n);
    at += 1 + n;
  }
  if (docs.empty()) return 0;
  std::vector<base::reflect::Value> vals;
  for (const std::vector<uint8_t>& d : docs) vals.push_back(base::reflect::Value::OfConst(d));
  const std::shared_ptr<const quarro::bson::Registry> registry;

  const std::optional<quarro::InsertDocuments> got =
      quarro::viewInsertDocuments(vals, nullptr, registry);
  Check(got.has_value() == quarro::viewRawDocuments(vals).has_value());
  if (!got) return 0;
  Check(got->documents.size() == got->ids.size());
  Check(got->documents.size() <= docs.size());
  for (size_t i = 0; i < got->documents.size(); ++i) {
    auto one = quarro::ensureIDView(docs[i], quarro::bson::NilObjectID, nullptr, registry, true);
    Check(one.has_value());
    if (one->added.empty()) {
      Check(got->documents[i].data() == docs[i].data());
      Check(got->documents[i].size() == docs[i].size());
      Check(SameBytes(one->id, got->ids[i]));
    } else {
      const auto* oid = got->ids[i].As<quarro::bson::ObjectID>();
      Check(oid != nullptr);
      auto same = quarro::ensureIDView(docs[i], *oid, nullptr, registry, true);
      Check(same.has_value() && std::ranges::equal(same->added, got->documents[i]));
    }
  }
  if (got->documents.size() < docs.size()) {
    Check(static_cast<bool>(got->err));
    auto failed = quarro::ensureIDView(docs[got->documents.size()], quarro::bson::NilObjectID,
                                       nullptr, registry, true);
    Check(!failed.has_value() && failed.error().Message() == got->err.Message());
  } else {
    Check(!got->err);
  }
  return 0;
}
