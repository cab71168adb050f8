// Small helpers shared by every codec: making result values and the refusal errors a codec
// returns for a value it does not serve, and reading the values every scalar decoder accepts
// alike. Internal to the codecs; pure functions.

#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/reflect/describe.h"
#include "base/reflect/value.h"
#include "quarro-driver/bson/registry.h"
#include "quarro-driver/bson/value_reader.h"

namespace quarro::bson::codec_support {

// What a decode-to-type operation reports as received: a fresh zero value of the asked type.
inline reflect::Value ZeroOf(const reflect::Type* t) {
  return t == nullptr ? reflect::Value() : reflect::Value::Zero(t);
}

// A fresh, settable program value holding x.
template <class T>
reflect::Value Make(T x) {
  reflect::Value v = reflect::Value::New(reflect::TypeOf<T>());
  *v.As<T>() = std::move(x);
  return v;
}

inline base::Error DecoderError(std::string_view name, std::vector<const reflect::Type*> types,
                                std::vector<reflect::Kind> kinds, const reflect::Value& received) {
  return base::Error(std::make_shared<ValueDecoderError>(std::string(name), std::move(types),
                                                         std::move(kinds), received));
}

inline base::Error EncoderError(std::string_view name, std::vector<const reflect::Type*> types,
                                std::vector<reflect::Kind> kinds, const reflect::Value& received) {
  return base::Error(std::make_shared<ValueEncoderError>(std::string(name), std::move(types),
                                                         std::move(kinds), received));
}

// "cannot decode <BSON type name> into <what>"; nothing has been read.
base::Error Refuse(bsoncore::Type bt, std::string_view what);

// Reads an undefined or null value. True when the reader stood on one.
base::Result<bool> ReadNullish(ValueReader& vr);

// The reader's current value as a signed 64-bit integer, as the signed and unsigned integer
// decoders take it: 32- and 64-bit integers as they are, a double through DoubleToInt64 (with the
// context's truncation), a boolean as 1 or 0, undefined and null as 0; any other type is refused
// with "cannot decode <type> into an integer type" without being read.
base::Result<int64_t> ReadIntegerValue(DecodeContext dc, ValueReader& vr);

}  // namespace quarro::bson::codec_support
