// Hand-written change events for the tests of this directory and of internal/tandry/eventutil:
// a builder over the raw appenders, so each test shows the bytes it feeds in. Test-only.

#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "quarro-driver/bson/raw.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-go/uuid/uuid.h"

namespace tandry::cea::types::testing {

// Elements land in one open BSON document in call order, and each appender returns the builder so
// calls can be chained. The builder does not check for repeated keys, so a test can write the same
// key twice.
class DocBuilder {
 public:
  // start_ keeps the position of the length field reserved here; Bytes needs it to fill in the
  // final length.
  DocBuilder() { start_ = quarro::bsoncore::AppendDocumentStart(b_); }

  DocBuilder& Str(std::string_view k, std::string_view v) {
    quarro::bsoncore::AppendStringElement(b_, k, v);
    return *this;
  }
  DocBuilder& I32(std::string_view k, int32_t v) {
    quarro::bsoncore::AppendInt32Element(b_, k, v);
    return *this;
  }
  DocBuilder& I64(std::string_view k, int64_t v) {
    quarro::bsoncore::AppendInt64Element(b_, k, v);
    return *this;
  }
  DocBuilder& Bool(std::string_view k, bool v) {
    quarro::bsoncore::AppendBooleanElement(b_, k, v);
    return *this;
  }
  DocBuilder& Null(std::string_view k) {
    quarro::bsoncore::AppendNullElement(b_, k);
    return *this;
  }
  DocBuilder& Ts(std::string_view k, uint32_t t, uint32_t i) {
    quarro::bsoncore::AppendTimestampElement(b_, k, t, i);
    return *this;
  }
  // Binary subtype 4 is the BSON subtype for UUIDs.
  DocBuilder& UUID(std::string_view k, const quarrogo::uuid::UUID& u) {
    quarro::bsoncore::AppendBinaryElement(b_, k, 4, u.bytes());
    return *this;
  }
  DocBuilder& Doc(std::string_view k, const std::vector<uint8_t>& d) {
    quarro::bsoncore::AppendDocumentElement(b_, k, d);
    return *this;
  }
  // Only the copy is terminated, b_ stays open. A test can therefore call Bytes, append more
  // elements and call it again.
  std::vector<uint8_t> Bytes() {
    std::vector<uint8_t> out = b_;
    EXPECT_FALSE(quarro::bsoncore::AppendDocumentEnd(out, start_));
    return out;
  }
  quarro::bson::Raw Raw() { return quarro::bson::Raw(quarro::bson::SharedBytes(Bytes())); }

 private:
  std::vector<uint8_t> b_;
  int32_t start_ = 0;
};

// The UUID 00 01 02 ... 0f.
inline quarrogo::uuid::UUID FixedUUID() {
  quarrogo::uuid::UUID::Bytes b{};
  for (int i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(i);
  return quarrogo::uuid::UUID(b);
}

// Has the shape of a resume token: Token("ab") gives {_data: "ab"}.
inline std::vector<uint8_t> Token(std::string_view data) {
  return DocBuilder().Str("_data", data).Bytes();
}

}  // namespace tandry::cea::types::testing
