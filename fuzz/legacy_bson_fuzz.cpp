// Holds the older BSON library's raw layer and primitive values to the current library, run in the
// same process as an independent reference. On any input: ReadElement agrees on success and
// length; Document::Validate gives the same error text (or none), except where the older rules
// differ; LookupErr of each top-level key gives the same bytes or error text; ParseDecimal128 of
// the input, the text of its first 16 bytes as a decimal, and ObjectIDFromHex agree. The text forms
// and listings of the older library run too and must not crash. The readers, writers and copiers
// are compared in legacy_bson_streams.cpp, the top-level decoding of arrays into lists in
// legacy_bson_values.cpp.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "legacybson/bson/primitive/decimal128.h"
#include "legacybson/bson/primitive/objectid.h"
#include "legacybson/bsoncore/document.h"
#include "legacybson/bsoncore/errors.h"
#include "legacybson/bsoncore/read.h"
#include "legacybson/bsoncore/value.h"
#include "quarro-driver/bson/decimal128.h"
#include "quarro-driver/bson/objectid.h"
#include "quarro-driver/bsoncore/bsoncore.h"

namespace legacy_bson_fuzz {
void CompareStreams(std::span<const uint8_t> bytes);
void CompareValues(std::span<const uint8_t> bytes);
}  // namespace legacy_bson_fuzz

namespace {

namespace old_core = legacybson::bsoncore;
namespace old_prim = legacybson::primitive;
namespace cur_core = quarro::bsoncore;
namespace cur_bson = quarro::bson;

void Check(bool condition) {
  if (!condition) std::abort();
}

std::string Text(const base::Error& err) { return err ? err.Message() : std::string(); }

void CompareReadElement(std::span<const uint8_t> bytes) {
  auto legacy = old_core::ReadElement(bytes);
  auto current = cur_core::ReadElement(bytes);
  Check(legacy.ok == current.ok);
  if (legacy.ok) Check(legacy.value.bytes().size() == current.value.bytes().size());
}

// Whether a top-level element's value is shorter than 4 bytes.
bool HasShortValue(std::span<const uint8_t> bytes) {
  if (bytes.size() < 4) return false;
  std::span<const uint8_t> rest = bytes.subspan(4);
  while (!rest.empty()) {
    auto [element, after, ok] = old_core::ReadElement(rest);
    if (!ok) return false;
    if (element.bytes().size() < 4 + 2 + element.KeyBytes().size()) return true;
    rest = after;
  }
  return false;
}

void CompareValidate(std::span<const uint8_t> bytes) {
  const base::Error legacy = old_core::Document(bytes).Validate();
  const base::Error current = cur_core::Document(bytes).Validate();
  // The older rules: no "length is invalid", so declared lengths 0 to 4 follow their own checks
  // (04 00 00 00 00 passes).
  if (bytes.size() >= 4) {
    const auto declared = static_cast<int32_t>(base::LoadLE32(bytes.data()));
    if (declared >= 0 && declared <= 4) return;
  }
  // The older rule checks each element's value on the element's own bytes: a value that declares
  // a length below its own 4-byte prefix is short there, where the current check goes on to the
  // terminator.
  if (base::As<old_core::InsufficientBytesError>(legacy) != nullptr && HasShortValue(bytes)) return;
  Check(Text(legacy) == Text(current));
}

void CompareLookups(std::span<const uint8_t> bytes) {
  const old_core::Document legacy_doc(bytes);
  const cur_core::Document current_doc(bytes);
  auto elements = legacy_doc.Elements();
  if (!elements) return;
  for (const old_core::Element& e : *elements) {
    const std::span<const uint8_t> key_bytes = e.KeyBytes();
    const std::string_view key(reinterpret_cast<const char*>(key_bytes.data()), key_bytes.size());
    const std::string_view path[] = {key};
    auto legacy = legacy_doc.LookupErr(std::span<const std::string_view>(path));
    auto current = current_doc.LookupErr(std::span<const std::string_view>(path));
    Check(legacy.has_value() == current.has_value());
    if (legacy) {
      Check(legacy->type.code == static_cast<uint8_t>(current->type));
      Check(std::ranges::equal(legacy->data, current->data));
    } else {
      Check(Text(legacy.error()) == Text(current.error()));
    }
  }
}

void CompareDecimals(std::span<const uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto legacy = old_prim::ParseDecimal128(text);
  auto current = cur_bson::ParseDecimal128(text);
  Check(legacy.has_value() == current.has_value());
  if (legacy) {
    Check(legacy->GetBytes() == current->GetBytes());
  } else {
    Check(Text(legacy.error()) == Text(current.error()));
  }
  if (bytes.size() >= 16) {
    const uint64_t low = base::LoadLE64(bytes.data());
    const uint64_t high = base::LoadLE64(bytes.data() + 8);
    Check(old_prim::Decimal128(high, low).String() == cur_bson::Decimal128(high, low).String());
  }
  auto legacy_id = old_prim::ObjectIDFromHex(text);
  auto current_id = cur_bson::ObjectIDFromHex(text);
  Check(legacy_id.has_value() == current_id.has_value());
  if (legacy_id) {
    Check(legacy_id->Hex() == current_id->Hex());
  } else {
    Check(Text(legacy_id.error()) == Text(current_id.error()));
  }
}

// Walks of the older library alone: none may crash or read out of bounds.
void Exercise(std::span<const uint8_t> bytes) {
  const old_core::Document doc(bytes);
  (void)doc.String();
  (void)doc.DebugString();
  (void)old_core::Array(bytes).String();
  (void)old_core::Array(bytes).DebugString();
  (void)old_core::Array(bytes).Validate();
  (void)old_core::Array(bytes).IndexErr(1);
  if (auto values = doc.Values()) {
    for (const old_core::Value& v : *values) {
      (void)v.String();
      (void)v.DebugString();
      (void)v.AsInt64OK();
    }
  }
  for (uint8_t t : {0x02, 0x03, 0x05, 0x0B, 0x0C, 0x0F}) {
    const old_core::Value v{legacybson::bsontype::Type{t}, bytes};
    (void)v.String();
    (void)v.DebugString();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  CompareReadElement(bytes);
  CompareValidate(bytes);
  CompareLookups(bytes);
  CompareDecimals(bytes);
  Exercise(bytes);
  legacy_bson_fuzz::CompareStreams(bytes);
  legacy_bson_fuzz::CompareValues(bytes);
  return 0;
}
