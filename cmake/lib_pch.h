// Precompiled into every library (tandry_module): {fmt} and the standard headers that nearly every
// file includes. Only outside headers here, so no library sees a project header it did not ask for.

#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
