// Option records for the older library's configurable codecs: each switch is unset or set to true
// or false, and a codec merges several records in order, the last one that sets a switch winning.
// Plain values.

#pragma once

#include <optional>

namespace legacybson::bsonoptions {

struct MapCodecOptions {
  std::optional<bool> DecodeZerosMap;    // empty a non-empty target map before decoding into it
  std::optional<bool> EncodeNilAsEmpty;  // write a null map as an empty document
  std::optional<bool> EncodeKeysWithStringer;  // keys as their text form; float keys decode

  MapCodecOptions& SetDecodeZerosMap(bool b) {
    DecodeZerosMap = b;
    return *this;
  }
  MapCodecOptions& SetEncodeNilAsEmpty(bool b) {
    EncodeNilAsEmpty = b;
    return *this;
  }
  MapCodecOptions& SetEncodeKeysWithStringer(bool b) {
    EncodeKeysWithStringer = b;
    return *this;
  }
};

struct StructCodecOptions {
  std::optional<bool> DecodeZeroStruct;
  std::optional<bool> DecodeDeepZeroInline;
  std::optional<bool> EncodeOmitDefaultStruct;
  std::optional<bool> AllowUnexportedFields;
  std::optional<bool> OverwriteDuplicatedInlinedFields;

  StructCodecOptions& SetDecodeZeroStruct(bool b) {
    DecodeZeroStruct = b;
    return *this;
  }
  StructCodecOptions& SetDecodeDeepZeroInline(bool b) {
    DecodeDeepZeroInline = b;
    return *this;
  }
  StructCodecOptions& SetEncodeOmitDefaultStruct(bool b) {
    EncodeOmitDefaultStruct = b;
    return *this;
  }
  StructCodecOptions& SetAllowUnexportedFields(bool b) {
    AllowUnexportedFields = b;
    return *this;
  }
  StructCodecOptions& SetOverwriteDuplicatedInlinedFields(bool b) {
    OverwriteDuplicatedInlinedFields = b;
    return *this;
  }
};

// The package default for OverwriteDuplicatedInlinedFields.
inline constexpr bool kDefaultOverwriteDuplicatedInlinedFields = true;

}  // namespace legacybson::bsonoptions
