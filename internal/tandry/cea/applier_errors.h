// The error values the change event appliers and their dispatcher share. A failure carries one of
// them in its chain; callers test for it with base::Is(err, NsFilterRenamingOutOfFilterError).

#pragma once

#include "base/error.h"

namespace tandry::cea {

// A rename whose source is migrated under the namespace filter and whose target is not.
extern const base::Error NsFilterRenamingOutOfFilterError;
// A rename whose target is migrated under the namespace filter and whose source is not.
extern const base::Error NsFilterRenamingIntoFilterError;

}  // namespace tandry::cea
