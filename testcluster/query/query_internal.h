// Small helpers the query library's files share; not part of its interface.

#pragma once

#include "testcluster/core/value.h"

namespace testcluster::query_internal {

// A document whose first key starts with '$': a document of operators, not a value to equal.
inline bool IsOperatorDocument(const Value& v) {
  return v.type == Type::kDocument && !v.doc.empty() && !v.doc.fields()[0].key.empty() &&
         v.doc.fields()[0].key[0] == '$';
}

}  // namespace testcluster::query_internal
