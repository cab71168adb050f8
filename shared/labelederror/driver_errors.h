// Finds the client library's own error kinds inside an error chain, so a labeled error can tell a
// client-library failure from the program's own. Stateless; call from any thread.

#pragma once

#include "base/error.h"

namespace shared::labelederror {

// The first client-library error of the chain, testing the kinds in this order: write command
// error, write error, write concern error and command error of the request layer, then the public
// API's bulk write error, write error, write concern error and list of write errors. Null when the
// chain holds none of them.
base::Error UnwrapDriverError(const base::Error& err);

}  // namespace shared::labelederror
