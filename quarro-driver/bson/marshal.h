// The front door of the BSON layer: Marshal turns a program value into a BSON document, Unmarshal
// fills one from a document, MarshalValue and UnmarshalValue do the same for a single value, and
// the RawValue operations decode a raw value into a program value. All use the default registry
// with every option off, and take their encoders, decoders, readers, writers and buffers from
// pools, giving them back on every path.
//
// Every function here may be called from any number of threads at once.
//
//   base::Result<std::vector<uint8_t>> doc = bson::Marshal(progress);
//   Progress back;
//   base::Error err = bson::Unmarshal(*doc, back);

#pragma once

#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/reflect/value.h"
#include "quarro-driver/bson/decoder.h"
#include "quarro-driver/bson/encoder.h"
#include "quarro-driver/bson/raw.h"
#include "quarro-driver/bson/registry.h"
#include "quarro-driver/bson/value_reader.h"

namespace quarro::bson {

// The RawValue decoding operations were given no registry, or no context.
inline const base::Error& ErrNilRegistry = base::Sentinel(base::New("Registry cannot be nil"));
inline const base::Error& ErrNilContext = base::Sentinel(base::New("DecodeContext cannot be nil"));

// The BSON document of val (a fresh list, empty only if the encoder wrote nothing). A value that
// is not written as a document (a number, a text, a null pointer) fails with the writer's
// TransitionError; on any error no bytes come back.
[[nodiscard]] base::Result<std::vector<uint8_t>> Marshal(const reflect::Value& val);
template <class T>
requires(!std::is_same_v<std::remove_cvref_t<T>, reflect::Value>)
    [[nodiscard]] base::Result<std::vector<uint8_t>> Marshal(const T& val) {
  return Marshal(reflect::Value::OfConst(val));
}

// One value: its BSON type and its value bytes (no type byte, no key).
[[nodiscard]] base::Result<std::pair<Type, std::vector<uint8_t>>> MarshalValue(
    const reflect::Value& val);
template <class T>
requires(!std::is_same_v<std::remove_cvref_t<T>, reflect::Value>)
    [[nodiscard]] base::Result<std::pair<Type, std::vector<uint8_t>>> MarshalValue(const T& val) {
  return MarshalValue(reflect::Value::OfConst(val));
}

// Decodes the document `data` (whose length prefix must equal its length: "invalid document
// length" otherwise) into the target (see Decoder::Decode). `data` is read in place; the decoded
// values keep copies of what they need.
[[nodiscard]] base::Error Unmarshal(std::span<const uint8_t> data, const reflect::Value& val);
template <class T>
requires(!std::is_same_v<std::remove_cvref_t<T>, reflect::Value>) [[nodiscard]] base::Error
    Unmarshal(std::span<const uint8_t> data, T& val) {
  return Unmarshal(data, reflect::Value::Of(val));
}

// Decodes one value of type t whose value bytes are `data`.
[[nodiscard]] base::Error UnmarshalValue(Type t, std::span<const uint8_t> data,
                                         const reflect::Value& val);
template <class T>
requires(!std::is_same_v<std::remove_cvref_t<T>, reflect::Value>) [[nodiscard]] base::Error
    UnmarshalValue(Type t, std::span<const uint8_t> data, T& val) {
  return UnmarshalValue(t, data, reflect::Value::Of(val));
}

// The shared end of the unmarshal operations: a pooled decoder with exactly the context dc
// (whose registry must outlive the call) reads from vr into val.
[[nodiscard]] base::Error UnmarshalFromReader(ValueReader& vr, const reflect::Value& val,
                                              const DecodeContext& dc);

// Decodes the raw value into the target through the default registry (a RawValue carries no
// registry of its own). The target must be settable (handed in by mutable reference):
// "argument to Unmarshal* must be a pointer to a type, but got <type>" otherwise.
[[nodiscard]] base::Error UnmarshalRawValue(const RawValue& rv, const reflect::Value& target);
// The same through `r`; a null registry gives ErrNilRegistry.
[[nodiscard]] base::Error UnmarshalRawValueWithRegistry(const RawValue& rv, const Registry* r,
                                                        const reflect::Value& target);
// The same with a copy of the whole context *dc (its options apply); a null context gives
// ErrNilContext, a context without a registry ErrNilRegistry.
[[nodiscard]] base::Error UnmarshalRawValueWithContext(const RawValue& rv, const DecodeContext* dc,
                                                       const reflect::Value& target);
template <class T>
requires(!std::is_same_v<std::remove_cvref_t<T>, reflect::Value>) [[nodiscard]] base::Error
    UnmarshalRawValue(const RawValue& rv, T& target) {
  return UnmarshalRawValue(rv, reflect::Value::Of(target));
}

// How many idle buffers the marshal pool holds now (tests of the keep-or-drop rule).
size_t IdleMarshalBuffersForTest();

}  // namespace quarro::bson
