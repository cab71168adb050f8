// Server error codes found anywhere in an error chain, across every client-library error kind
// that carries one. The fatal-error analysis asks whether a code such as 133
// (FailedToSatisfyReadPreference) is among them; the analysis is its only user. Stateless; call
// from any thread.

#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "base/error.h"

namespace erroranalysis {

// Every non-zero server code of err's chain, in the order the chain is walked (depth first, a
// kind's own codes in its order): command errors and write-concern errors of both client layers,
// write command errors (their write errors, then their write-concern error), query failures (the
// reply's "code"), write, bulk write and client bulk write exceptions. Codes may repeat.
std::vector<int64_t> ErrorCodesFromError(const base::Error& err);

// True when any code of ErrorCodesFromError(err) is in codes. False for a null error.
bool ErrorHasAnyCode(const base::Error& err, std::initializer_list<int64_t> codes);

}  // namespace erroranalysis
