// The codec caches' lock-free type table lives in the shared type layer
// (base/reflect/type_table.h), used by both BSON libraries; this name keeps the current library's
// spelling.

#pragma once

#include "base/reflect/type_table.h"

namespace quarro::bson {

using TypeTable = base::reflect::TypeTable;

}  // namespace quarro::bson
