/*
 * Folds each setting into one document under a lock and hands out copies, so a reader keeps a
 * consistent set while later merges go on.
 */
#include "testcluster/commands/reported_values.h"

namespace testcluster {
namespace {

// Recurses only where both sides hold documents: {a: {x: 1}} merged into {a: {y: 2}} keeps y
// beside x.
void MergeInto(Document& into, const Document& values) {
  for (const Field& f : values.fields()) {
    Value* have = into.Get(f.key);
    if (f.value.type == Type::kNull) {
      into.Remove(f.key);
    } else if (have != nullptr && have->type == Type::kDocument &&
               f.value.type == Type::kDocument) {
      MergeInto(have->doc, f.value.doc);
    } else {
      into.Set(f.key, f.value);
    }
  }
}

}  // namespace

void ReportedValues::Merge(const Document& values) {
  base::MutexLock lock(mu_);
  MergeInto(values_, values);
}

Document ReportedValues::Get() const {
  base::MutexLock lock(mu_);
  return values_;
}

}  // namespace testcluster
