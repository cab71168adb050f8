// processInParallel: one routine per item in a routine group that runs at most `degree` of them
// at once. The first failure cancels the others' context and is returned. Call from the task
// that owns the work; fn runs on the group's threads and must be safe to call concurrently.
//
//   LabeledError err = processInParallel<std::string>(ctx, dbs, fn, 10, "Fetch Namespaces");

#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/format.h"
#include "internal/tandry/tdcontext/context.h"
#include "internal/tandry/tdroutinegroup/group.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry {

// Routines are named "<name> Routine #<i>", i counting the items from 0. fn gets the routine's
// context and a reference to the item, which lives until the call returns.
// REQUIRES: degree > 0.
template <class T>
[[nodiscard]] shared::labelederror::LabeledError processInParallel(
    const tdcontext::C& ctx, const std::vector<T>& items,
    const std::function<shared::labelederror::LabeledError(const tdcontext::C&, const T&)>& fn,
    int degree, const std::string& name) {
  tdroutinegroup::Group group = tdroutinegroup::New(ctx, name);
  group.SetLimit(degree);
  for (size_t i = 0; i < items.size(); ++i) {
    const T* item = &items[i];
    group.NewRoutine(base::Sprintf("%s Routine #%d", name, static_cast<int64_t>(i)),
                     [&fn, item](const tdcontext::C& c) { return fn(c, *item); });
  }
  return group.Wait();
}

}  // namespace tandry
