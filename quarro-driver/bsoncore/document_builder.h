// DocumentBuilder: assembles one document element by element in a byte list it owns, for code that
// prefers chained calls to the free appenders:
//
//   std::vector<uint8_t> doc = bsoncore::NewDocumentBuilder()
//                                  .AppendString("hello", "world")
//                                  .AppendInt32("n", 1)
//                                  .Build();
//
// A builder is used by one thread at a time.

#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "quarro-driver/bsoncore/value.h"

namespace quarro::bsoncore {

class DocumentBuilder {
 public:
  // A builder with one open document.
  DocumentBuilder();

  // Append one element to the open document and return the builder.
  DocumentBuilder& AppendValue(std::string_view key, const Value& value);
  DocumentBuilder& AppendString(std::string_view key, std::string_view text);
  DocumentBuilder& AppendInt32(std::string_view key, int32_t i);

  // Closes the open document and returns a copy of its bytes; the builder keeps its own.
  // REQUIRES: a document is open (one Build per builder); otherwise the process ends.
  std::vector<uint8_t> Build();

 private:
  void StartDocument();

  std::vector<uint8_t> doc_;
  std::vector<int32_t> indexes_;  // start offsets of the documents still open, innermost last
};

DocumentBuilder NewDocumentBuilder();

}  // namespace quarro::bsoncore
