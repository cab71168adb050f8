// Test helpers: BSON documents written as relaxed Extended JSON, and their canonical text.

#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarro-driver/bson/extjson.h"
#include "quarro-driver/bson/raw.h"

namespace quarro::driver::testing {

// The bytes of the document written as Extended JSON; a test failure when it does not parse.
inline std::vector<uint8_t> Doc(std::string_view extjson) {
  bson::Raw raw;
  base::Error err = bson::UnmarshalExtJSON(extjson, false, raw);
  EXPECT_EQ(err, nullptr) << extjson << ": " << (err ? err.Message() : "");
  return std::vector<uint8_t>(raw.bytes().begin(), raw.bytes().end());
}

// The compact canonical Extended JSON of a document.
inline std::string Text(std::span<const uint8_t> bytes) {
  return bson::Raw(std::vector<uint8_t>(bytes.begin(), bytes.end())).String();
}

}  // namespace quarro::driver::testing
