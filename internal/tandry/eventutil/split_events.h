// The reassembly of a change event that the server split into fragments (each fragment carries
// its own `_id` and a `splitEvent` {fragment, of}, and the event's top-level fields are spread over
// the fragments in order). The reader keeps the fragments of the current event in arrival order and
// asks after each one whether the event is complete. Pure functions; call from any thread.
//
//   auto [has, err] = HasSplitEvent(ctx, event);
//   if (has) {
//     fragments.push_back(event);
//     auto [whole, err] = MaybeAssembleSplitEvents(ctx, fragments);
//     if (whole) { dispatch(*whole); fragments.clear(); }
//   }

#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "internal/tandry/tdcontext/context.h"
#include "quarro-driver/bson/raw.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry::eventutil {

using shared::labelederror::LabeledError;

// `splitEvent` of one fragment.
struct SplitEvent {
  int64_t Fragment = 0;  // 1-based position of the fragment
  int64_t Of = 0;        // number of fragments
};

// Whether the event has a top-level `splitEvent`. Bytes that cannot be read give "cannot check
// splitEvent field" (failedBSONOperationError, nonTransientError).
[[nodiscard]] std::pair<bool, LabeledError> HasSplitEvent(const tdcontext::C& ctx,
                                                          const quarro::bson::Raw& event);

// The whole event once every fragment is in (its `_id` the last fragment's, then every other
// element of the fragments but `splitEvent`, in order), nothing while fragments are missing. A list
// that breaks the protocol (fragments out of order, `of` values that disagree, a fragment without
// `_id` or with unreadable elements, a whole event past the BSON length limit) is an error labelled
// failedBSONOperationError and nonTransientError naming the last fragment's resume token: it came
// from the server, and the sync cannot go on past it. REQUIRES: fragments is not empty.
[[nodiscard]] std::pair<std::optional<quarro::bson::Raw>, LabeledError> MaybeAssembleSplitEvents(
    const tdcontext::C& ctx, std::span<const quarro::bson::Raw> fragments);

}  // namespace tandry::eventutil
