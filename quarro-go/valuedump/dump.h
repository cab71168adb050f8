// The dump form of one value: multi-line, indented, with type names, lengths, capacities,
// reference addresses and hex dumps of byte lists. Not part of this library's interface; callers
// use ConfigState::Sdump and friends (valuedump.h). Pure: any thread may call it.

#pragma once

#include <string>

#include "base/reflect/value.h"

namespace quarrogo::valuedump {
class ConfigState;
}

namespace quarrogo::valuedump::internal {

// Appends the dump of `v` (without the final newline) with a state of its own.
// REQUIRES: v is valid.
void AppendDump(const ConfigState& cs, std::string& out, const base::reflect::Value& v);

}  // namespace quarrogo::valuedump::internal
