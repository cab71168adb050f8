// Finds the client library's own error kinds inside an error chain, so a labeled error can report
// the details of a client-library failure. Stateless; call from any thread.

#pragma once

#include "base/error.h"

namespace quarrogo::quarroext {

// The first client-library error of err's chain, testing the kinds in this order (the order is by
// kind, not by depth): the request layer's write command error, write error and write concern
// error, then the public API's command error, bulk write error, write error, write concern error
// and list of write errors. Null when the chain holds none of them (or err is null).
base::Error UnwrapDriverError(const base::Error& err);

}  // namespace quarrogo::quarroext
