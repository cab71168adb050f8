// Not part of the query library's interface: what each update operator does at the one value its
// path reaches, and the check of its operand, shared by the plain and the array-filter walks of
// update.cpp. Pure functions over their arguments.

#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "testcluster/core/value.h"

namespace testcluster::update_internal {

// Where a leaf is, for messages, and the one clock reading of the whole update.
struct LeafContext {
  const Value* doc_id = nullptr;  // the document's _id (null when it has none)
  std::string_view field;         // the last part of the path
  std::string_view path;          // the path as the update wrote it
  int64_t now_ms = 0;             // what $currentDate writes
};

// The operators applied at a leaf (every one but $unset and $rename, which update.cpp does).
bool IsLeafOperator(std::string_view op);

// False for the operators that leave a missing field missing ($unset, $pop, $pull, $pullAll);
// the others create it, and the leaf then starts from null with `exists` false.
bool CreatesMissing(std::string_view op);

// Checks one field of an operator's document before any document is touched: the operand's type
// and, for $push, $addToSet, $bit and $currentDate, its clauses. Errors are CommandErrors with
// the server's codes and texts.
[[nodiscard]] base::Error ValidateOperand(std::string_view op, const Field& f);

// Applies op with its operand to slot. `exists` is false when the path was missing and the slot
// was made for this update (it then holds null). REQUIRES: ValidateOperand(op, ...) passed.
[[nodiscard]] base::Error ApplyLeaf(std::string_view op, const Value& operand, Value& slot,
                                    bool exists, const LeafContext& ctx);

}  // namespace testcluster::update_internal
