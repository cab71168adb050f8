// Precompiled into every test binary (tandry_module): the test framework, {fmt} and the reflection
// layer, which nearly every test file includes and which are the bulk of what a test file parses.
// Keep it to headers that change rarely: editing one rebuilds every test.

#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/reflect/describe.h"
