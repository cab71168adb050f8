/*
 * Defines the two rename errors, one object each, so that base::Is can find them in a wrapped
 * chain.
 */
#include "internal/tandry/cea/applier_errors.h"

namespace tandry::cea {

const base::Error NsFilterRenamingOutOfFilterError =
    base::New("a collection cannot be renamed out of the included namespaces filter");
const base::Error NsFilterRenamingIntoFilterError =
    base::New("a collection cannot be renamed into the included namespaces filter");

}  // namespace tandry::cea
