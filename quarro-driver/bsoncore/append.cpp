/*
 * Encodes BSON by pushing bytes onto the end of the caller's vector and keeps no other state. The
 * typed Element functions write a header through AppendHeader and then reuse the value function
 * where the type has one, so each pair shares one value layout. Documents and arrays are framed in
 * two steps: ReserveLength leaves four zero bytes and returns their offset, and CloseDocument adds
 * the terminator and writes the final size there. Offsets are used because the vector may
 * reallocate as it grows. Broken preconditions end in base::Panic, while a bad index or an
 * oversized document at an End call comes back as an error.
 */
#include "quarro-driver/bsoncore/append.h"

#include <bit>
#include <limits>
#include <string>

#include "base/panic.h"
#include "quarro-driver/internal/binaryutil/binaryutil.h"

namespace quarro::bsoncore {
namespace {

// Held as size_t so that vector and string sizes compare with it without a signed conversion.
constexpr std::size_t kMaxInt32 = std::numeric_limits<int32_t>::max();

// Searches the whole view instead of stopping at a terminator; an empty text passes.
bool IsValidCString(std::string_view s) { return s.find('\0') == std::string_view::npos; }

// The bytes of s, then 0x00: a C string when s holds no 0x00 (the callers check that), or the
// text and terminator of a counted string, whose length field allows 0x00 inside.
void AppendCString(std::vector<uint8_t>& dst, std::string_view s) {
  dst.insert(dst.end(), s.begin(), s.end());
  dst.push_back(0x00);
}

// A regex is two C strings: a 0x00 inside either would end it early and misread what follows.
void CheckRegexTexts(std::string_view pattern, std::string_view options) {
  if (!IsValidCString(pattern) || !IsValidCString(options)) {
    base::Panic("BSON regex values cannot contain null bytes");
  }
}

// True when the 4-byte length slot at index lies within dst.
bool LengthSlotInRange(const std::vector<uint8_t>& dst, int32_t index) {
  // The size test must come before the subtraction, which would wrap to a huge value for a dst
  // shorter than 4 bytes. With 10 bytes, index 6 passes and 7 fails.
  return index >= 0 && dst.size() >= 4 && static_cast<std::size_t>(index) <= dst.size() - 4;
}

// Every BSON length is a signed 32-bit integer; a longer value cannot be encoded and a wrapped
// length would corrupt everything after it.
void AppendLength(std::vector<uint8_t>& dst, std::size_t length) {
  if (length > kMaxInt32) base::Panic("BSON length exceeds the int32 range");
  binaryutil::Append32(dst, static_cast<int32_t>(length));
}

// Counted string: int32 s.size() + 1, the bytes, 0x00.
void AppendCountedString(std::vector<uint8_t>& dst, std::string_view s) {
  // The length counts the terminator but not its own four bytes: "abc" becomes 04 00 00 00 61 62
  // 63 00, and an empty string has length 1.
  AppendLength(dst, s.size() + 1);
  AppendCString(dst, s);
}

// bytes must not view dst itself, because inserting a vector's own range into it is undefined.
void AppendBytes(std::vector<uint8_t>& dst, std::span<const uint8_t> bytes) {
  dst.insert(dst.end(), bytes.begin(), bytes.end());
}

// The length check shared by every *End: the placeholder must lie within dst.
base::Error CloseDocument(std::vector<uint8_t>& dst, int32_t index) {
  // Both failure checks run before the first change to dst, so a failed close leaves it as it was.
  if (!LengthSlotInRange(dst, index)) {
    return base::New("not enough bytes available after index to write length");
  }
  // Counts from the placeholder's first byte through the 0x00 that is not yet appended, hence the
  // + 1. An empty document at index 10 has dst.size() 14, so its length is 14 + 1 - 10 = 5.
  const std::size_t length = dst.size() + 1 - static_cast<std::size_t>(index);
  if (length > kMaxInt32) return base::New("document length exceeds the int32 range");
  dst.push_back(0x00);
  // Cannot panic here: the slot was checked above and dst has only grown since.
  UpdateLength(dst, index, static_cast<int32_t>(length));
  return nullptr;
}

// Closes a document this file opened itself; only an oversized document can fail.
void MustCloseDocument(std::vector<uint8_t>& dst, int32_t index) {
  if (base::Error err = CloseDocument(dst, index)) base::Panic(err.Message());
}

}  // namespace

// Writes no key, so a caller building an element with it must append the key and its 0x00
// separately.
void AppendType(std::vector<uint8_t>& dst, Type t) { dst.push_back(Byte(t)); }

void AppendHeader(std::vector<uint8_t>& dst, Type t, std::string_view key) {
  // A 0x00 inside the key would end it early, and a reader would take the rest of the key for the
  // start of the value.
  if (!IsValidCString(key)) base::Panic("BSON element keys cannot contain null bytes");
  dst.push_back(Byte(t));
  AppendCString(dst, key);
}

int32_t ReserveLength(std::vector<uint8_t>& dst) {
  // Offsets are handed out as int32_t, so a larger size could not be returned intact.
  if (dst.size() > kMaxInt32) base::Panic("BSON length placeholder beyond the int32 range");
  const auto index = static_cast<int32_t>(dst.size());
  dst.insert(dst.end(), 4, 0x00);
  return index;
}

void UpdateLength(std::vector<uint8_t>& dst, int32_t index, int32_t length) {
  if (!LengthSlotInRange(dst, index)) base::Panic("UpdateLength: index out of range");
  // Shifting the unsigned form and keeping the low byte each time gives little-endian order on
  // every host: 300 is 0x12c and is stored as 2c 01 00 00.
  const auto u = static_cast<uint32_t>(length);
  for (int i = 0; i < 4; ++i)
    dst[static_cast<std::size_t>(index) + i] = static_cast<uint8_t>(u >> (8 * i));
}

// A top-level document or array has no type byte or key, so the two starts are identical and
// nothing records which one was opened.
int32_t AppendDocumentStart(std::vector<uint8_t>& dst) { return ReserveLength(dst); }
int32_t AppendArrayStart(std::vector<uint8_t>& dst) { return ReserveLength(dst); }

// The returned offset lies past the header, since a document's length does not cover its own type
// and key. With key "a" and an empty dst the header takes 3 bytes and the result is 3.
int32_t AppendDocumentElementStart(std::vector<uint8_t>& dst, std::string_view key) {
  AppendHeader(dst, TypeEmbeddedDocument, key);
  return ReserveLength(dst);
}

// Array elements added after this need their decimal index keys from the caller; only BuildArray
// numbers them itself.
int32_t AppendArrayElementStart(std::vector<uint8_t>& dst, std::string_view key) {
  AppendHeader(dst, TypeArray, key);
  return ReserveLength(dst);
}

// The length runs to the current end of dst, so nested documents and arrays must be closed
// innermost first, before anything is added to the outer one.
base::Error AppendDocumentEnd(std::vector<uint8_t>& dst, int32_t index) {
  return CloseDocument(dst, index);
}

base::Error AppendArrayEnd(std::vector<uint8_t>& dst, int32_t index) {
  return CloseDocument(dst, index);
}

// Each element must already carry its type byte and key. The spans must not point into dst, which
// can reallocate at the first append. With no elements the result is 05 00 00 00 00.
void BuildDocument(std::vector<uint8_t>& dst, std::span<const std::span<const uint8_t>> elements) {
  const int32_t index = ReserveLength(dst);
  for (std::span<const uint8_t> element : elements) AppendBytes(dst, element);
  MustCloseDocument(dst, index);
}

void BuildDocument(std::vector<uint8_t>& dst,
                   std::initializer_list<std::span<const uint8_t>> elements) {
  // The span views the initializer list's own array, which lives until the call has returned.
  BuildDocument(dst, std::span<const std::span<const uint8_t>>(elements.begin(), elements.size()));
}

void BuildDocumentFromElements(std::vector<uint8_t>& dst,
                               std::span<const std::span<const uint8_t>> elements) {
  BuildDocument(dst, elements);
}

void BuildDocumentFromElements(std::vector<uint8_t>& dst,
                               std::initializer_list<std::span<const uint8_t>> elements) {
  BuildDocument(dst, elements);
}

// A single boolean true gives 09 00 00 00 08 30 00 01 00: four length bytes, type, key "0" with
// its terminator, the value and the closing 0x00.
void BuildArray(std::vector<uint8_t>& dst, std::span<const Value> values) {
  const int32_t index = ReserveLength(dst);
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The temporary string lives until the end of this statement, long enough for AppendHeader to
    // copy the key.
    AppendHeader(dst, values[i].type, std::to_string(i));
    AppendBytes(dst, values[i].data);
  }
  MustCloseDocument(dst, index);
}

void BuildArray(std::vector<uint8_t>& dst, std::initializer_list<Value> values) {
  BuildArray(dst, std::span<const Value>(values.begin(), values.size()));
}

void BuildArrayElement(std::vector<uint8_t>& dst, std::string_view key,
                       std::span<const Value> values) {
  // The header goes out first, so the length BuildArray computes leaves it out.
  AppendHeader(dst, TypeArray, key);
  BuildArray(dst, values);
}

void BuildArrayElement(std::vector<uint8_t>& dst, std::string_view key,
                       std::initializer_list<Value> values) {
  BuildArrayElement(dst, key, std::span<const Value>(values.begin(), values.size()));
}

void AppendDouble(std::vector<uint8_t>& dst, double f) {
  // Copies the bit pattern instead of converting the number, so -0.0 and NaN payloads survive. 1.0
  // becomes 00 00 00 00 00 00 f0 3f.
  binaryutil::Append64(dst, std::bit_cast<uint64_t>(f));
}
void AppendDoubleElement(std::vector<uint8_t>& dst, std::string_view key, double f) {
  AppendHeader(dst, TypeDouble, key);
  AppendDouble(dst, f);
}

void AppendString(std::vector<uint8_t>& dst, std::string_view s) { AppendCountedString(dst, s); }
void AppendStringElement(std::vector<uint8_t>& dst, std::string_view key, std::string_view s) {
  AppendHeader(dst, TypeString, key);
  AppendString(dst, s);
}

// doc must already be a complete document with its own length and closing 0x00; neither is added
// here.
void AppendDocument(std::vector<uint8_t>& dst, std::span<const uint8_t> doc) {
  AppendBytes(dst, doc);
}
void AppendDocumentElement(std::vector<uint8_t>& dst, std::string_view key,
                           std::span<const uint8_t> doc) {
  AppendHeader(dst, TypeEmbeddedDocument, key);
  AppendDocument(dst, doc);
}

void AppendArray(std::vector<uint8_t>& dst, std::span<const uint8_t> arr) { AppendBytes(dst, arr); }
void AppendArrayElement(std::vector<uint8_t>& dst, std::string_view key,
                        std::span<const uint8_t> arr) {
  AppendHeader(dst, TypeArray, key);
  AppendArray(dst, arr);
}

void AppendBinary(std::vector<uint8_t>& dst, uint8_t subtype, std::span<const uint8_t> data) {
  // For the data aa bb, the old subtype gives 06 00 00 00 02 02 00 00 00 aa bb, while another
  // subtype gives 02 00 00 00, the subtype byte, then aa bb.
  if (subtype == kBinarySubtypeBinaryOld) {
    // The old form repeats the data length inside the payload.
    AppendLength(dst, data.size() + 4);
    dst.push_back(subtype);
    AppendLength(dst, data.size());
  } else {
    AppendLength(dst, data.size());
    dst.push_back(subtype);
  }
  AppendBytes(dst, data);
}
void AppendBinaryElement(std::vector<uint8_t>& dst, std::string_view key, uint8_t subtype,
                         std::span<const uint8_t> data) {
  AppendHeader(dst, TypeBinary, key);
  AppendBinary(dst, subtype, data);
}

// The header alone is the complete element for this type and the three that follow.
void AppendUndefinedElement(std::vector<uint8_t>& dst, std::string_view key) {
  AppendHeader(dst, TypeUndefined, key);
}
void AppendNullElement(std::vector<uint8_t>& dst, std::string_view key) {
  AppendHeader(dst, TypeNull, key);
}
void AppendMinKeyElement(std::vector<uint8_t>& dst, std::string_view key) {
  AppendHeader(dst, TypeMinKey, key);
}
void AppendMaxKeyElement(std::vector<uint8_t>& dst, std::string_view key) {
  AppendHeader(dst, TypeMaxKey, key);
}

// The size is fixed, so no length is written.
void AppendObjectID(std::vector<uint8_t>& dst, const ObjectIDBytes& oid) {
  dst.insert(dst.end(), oid.begin(), oid.end());
}
void AppendObjectIDElement(std::vector<uint8_t>& dst, std::string_view key,
                           const ObjectIDBytes& oid) {
  AppendHeader(dst, TypeObjectID, key);
  AppendObjectID(dst, oid);
}

void AppendBoolean(std::vector<uint8_t>& dst, bool b) { dst.push_back(b ? 0x01 : 0x00); }
void AppendBooleanElement(std::vector<uint8_t>& dst, std::string_view key, bool b) {
  AppendHeader(dst, TypeBoolean, key);
  AppendBoolean(dst, b);
}

// Times before 1970 are negative and keep their two's complement bits.
void AppendDateTime(std::vector<uint8_t>& dst, int64_t ms) { binaryutil::Append64(dst, ms); }
void AppendDateTimeElement(std::vector<uint8_t>& dst, std::string_view key, int64_t ms) {
  AppendHeader(dst, TypeDateTime, key);
  AppendDateTime(dst, ms);
}

// Each text gets its own terminator even when empty, so empty options still add one 0x00.
void AppendRegex(std::vector<uint8_t>& dst, std::string_view pattern, std::string_view options) {
  CheckRegexTexts(pattern, options);
  AppendCString(dst, pattern);
  AppendCString(dst, options);
}
void AppendRegexElement(std::vector<uint8_t>& dst, std::string_view key, std::string_view pattern,
                        std::string_view options) {
  // Check the texts before the header goes out, so a violation appends nothing.
  CheckRegexTexts(pattern, options);
  AppendHeader(dst, TypeRegex, key);
  // AppendRegex repeats the check because it can also be called directly.
  AppendRegex(dst, pattern, options);
}

// The namespace carries its length, so a reader can find where the fixed-size identifier starts.
// For "a.b" the value takes 4 + 4 + 12 = 20 bytes.
void AppendDBPointer(std::vector<uint8_t>& dst, std::string_view ns, const ObjectIDBytes& oid) {
  AppendCountedString(dst, ns);
  AppendObjectID(dst, oid);
}
void AppendDBPointerElement(std::vector<uint8_t>& dst, std::string_view key, std::string_view ns,
                            const ObjectIDBytes& oid) {
  AppendHeader(dst, TypeDBPointer, key);
  AppendDBPointer(dst, ns, oid);
}

// Same bytes as a string value; only the type byte in the header tells code, symbols and strings
// apart.
void AppendJavaScript(std::vector<uint8_t>& dst, std::string_view code) {
  AppendCountedString(dst, code);
}
void AppendJavaScriptElement(std::vector<uint8_t>& dst, std::string_view key,
                             std::string_view code) {
  AppendHeader(dst, TypeJavaScript, key);
  AppendJavaScript(dst, code);
}

void AppendSymbol(std::vector<uint8_t>& dst, std::string_view s) { AppendCountedString(dst, s); }
void AppendSymbolElement(std::vector<uint8_t>& dst, std::string_view key, std::string_view s) {
  AppendHeader(dst, TypeSymbol, key);
  AppendSymbol(dst, s);
}

void AppendInt32(std::vector<uint8_t>& dst, int32_t i) { binaryutil::Append32(dst, i); }
void AppendInt32Element(std::vector<uint8_t>& dst, std::string_view key, int32_t i) {
  AppendHeader(dst, TypeInt32, key);
  AppendInt32(dst, i);
}

// Writing i first makes the eight bytes read as one little-endian uint64 with t in the upper half.
// t = 1 and i = 2 give 02 00 00 00 01 00 00 00.
void AppendTimestamp(std::vector<uint8_t>& dst, uint32_t t, uint32_t i) {
  binaryutil::Append32(dst, i);
  binaryutil::Append32(dst, t);
}
void AppendTimestampElement(std::vector<uint8_t>& dst, std::string_view key, uint32_t t,
                            uint32_t i) {
  AppendHeader(dst, TypeTimestamp, key);
  AppendTimestamp(dst, t, i);
}

void AppendInt64(std::vector<uint8_t>& dst, int64_t i) { binaryutil::Append64(dst, i); }
void AppendInt64Element(std::vector<uint8_t>& dst, std::string_view key, int64_t i) {
  AppendHeader(dst, TypeInt64, key);
  AppendInt64(dst, i);
}

// The low word goes first, so the 16 bytes form one little-endian 128-bit number, although high is
// the first argument. Swapping the two 64-bit arguments would compile without complaint.
void AppendDecimal128(std::vector<uint8_t>& dst, uint64_t high, uint64_t low) {
  binaryutil::Append64(dst, low);
  binaryutil::Append64(dst, high);
}
void AppendDecimal128Element(std::vector<uint8_t>& dst, std::string_view key, uint64_t high,
                             uint64_t low) {
  AppendHeader(dst, TypeDecimal128, key);
  AppendDecimal128(dst, high, low);
}

// value.data must match the layout of value.type, including any length that layout needs. For a
// type without value bytes, such as null, it must be empty, or the extra bytes would be read as
// the next element.
void AppendValueElement(std::vector<uint8_t>& dst, std::string_view key, const Value& value) {
  AppendHeader(dst, value.type, key);
  AppendBytes(dst, value.data);
}

}  // namespace quarro::bsoncore
