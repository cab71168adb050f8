// The JSON text encoder behind every log line: stateless functions that append the JSON text of one
// key, one value or one homogeneous list to the end of a byte buffer. It is not a general
// serialiser; values of other kinds go through the logger's general encoding (eventlog/value.h).
// Every function only touches the buffer it is given, so any number of threads encode at once.
//
//   std::string buf = "{";
//   json::AppendKey(buf, "n");
//   json::AppendInt(buf, 42);        // buf == {"n":42
//
// What differs from a plain JSON writer: text is copied byte for byte except for a small escape
// set, invalid UTF-8 is replaced byte by byte with \ufffd instead of being rejected, non-finite
// floats are written as the quoted strings "NaN", "+Inf" and "-Inf", and the choice between plain
// and exponent notation follows fixed thresholds.

#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/time.h"

namespace eventlog::json {

// Time formats understood by AppendTime. The empty format writes Unix seconds; the three names
// write milliseconds, microseconds or nanoseconds since the epoch (truncated toward zero); any
// other text is a layout (time_layout.h) and writes a quoted string.
inline constexpr std::string_view kTimeFormatUnix = "";
inline constexpr std::string_view kTimeFormatUnixMs = "UNIXMS";
inline constexpr std::string_view kTimeFormatUnixMicro = "UNIXMICRO";
inline constexpr std::string_view kTimeFormatUnixNano = "UNIXNANO";

// --- Structure -------------------------------------------------------------------------------

// Appends "," unless the buffer ends with "{" (or is empty), then the key as a JSON string and
// ":". Object buffers always start with "{", so the first key of an object has no comma.
void AppendKey(std::string& dst, std::string_view key);

inline void AppendBeginMarker(std::string& dst) { dst.push_back('{'); }
inline void AppendEndMarker(std::string& dst) { dst.push_back('}'); }
inline void AppendArrayStart(std::string& dst) { dst.push_back('['); }
inline void AppendArrayEnd(std::string& dst) { dst.push_back(']'); }
// "," when the buffer is not empty.
inline void AppendArrayDelim(std::string& dst) {
  if (!dst.empty()) dst.push_back(',');
}
inline void AppendNil(std::string& dst) { dst.append("null"); }
inline void AppendLineBreak(std::string& dst) { dst.push_back('\n'); }

// Merges pre-encoded object fields ("{" then fields, no closing brace) into dst: a leading "{" of
// data is dropped, a "," is added when dst holds more than one byte, then the rest is copied.
void AppendObjectData(std::string& dst, std::string_view data);

// --- Single values ----------------------------------------------------------------------------

// The string rule: a double quote, the text with '"', '\\', control bytes and DEL escaped and
// every byte of an invalid or truncated UTF-8 sequence replaced by \ufffd, a double quote.
void AppendString(std::string& dst, std::string_view s);
void AppendBytes(std::string& dst, std::span<const uint8_t> b);

// A value with a text form (a `String()` method): its text by the string rule, null when v is null.
template <class T>
concept HasString = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string_view>;
};
template <HasString T>
void AppendStringer(std::string& dst, const T* v) {
  if (v == nullptr) {
    AppendNil(dst);
    return;
  }
  AppendString(dst, v->String());
}

inline void AppendBool(std::string& dst, bool v) { dst.append(v ? "true" : "false"); }
void AppendInt(std::string& dst, int64_t v);
void AppendUint(std::string& dst, uint64_t v);

// The float rule. bits is 32 or 64; precision -1 asks for the shortest text that reads back as the
// same value of that width, n >= 0 for exactly n digits after the point (always plain notation).
void AppendFloat(std::string& dst, double v, int bits, int precision);
inline void AppendFloat32(std::string& dst, float v, int precision) {
  AppendFloat(dst, v, 32, precision);
}
inline void AppendFloat64(std::string& dst, double v, int precision) {
  AppendFloat(dst, v, 64, precision);
}

// A quoted string of two lowercase hexadecimal digits per byte.
void AppendHex(std::string& dst, std::span<const uint8_t> b);

// The time in `format` (see the kTimeFormat constants).
void AppendTime(std::string& dst, base::Time t, std::string_view format);

// d divided by unit: truncated to an integer when use_int, else as a 64-bit float by the float
// rule. A zero unit always takes the float path ("+Inf", "-Inf" or "NaN", quoted).
void AppendDuration(std::string& dst, base::Duration d, base::Duration unit, bool use_int,
                    int precision);

// An IP address of 4 or 16 bytes in its standard text form as a quoted string: dotted decimal for
// IPv4 (also held in 16 bytes), RFC 5952 for IPv6, "<nil>" when empty, "?" and hex otherwise.
void AppendIPAddr(std::string& dst, std::span<const uint8_t> ip);
// "address/length" as a quoted string; a mask that is no prefix is written in hexadecimal.
void AppendIPPrefix(std::string& dst, std::span<const uint8_t> ip, std::span<const uint8_t> mask);
// Two lowercase hexadecimal digits per byte joined by ":", quoted.
void AppendMACAddr(std::string& dst, std::span<const uint8_t> mac);

// --- Lists: "[]" when empty, else the elements separated by "," --------------------------------

void AppendStrings(std::string& dst, std::span<const std::string> vals);
void AppendBools(std::string& dst, const std::vector<bool>& vals);
void AppendInts(std::string& dst, std::span<const int64_t> vals);
void AppendInts8(std::string& dst, std::span<const int8_t> vals);
void AppendInts16(std::string& dst, std::span<const int16_t> vals);
void AppendInts32(std::string& dst, std::span<const int32_t> vals);
inline void AppendInts64(std::string& dst, std::span<const int64_t> vals) { AppendInts(dst, vals); }
void AppendUints(std::string& dst, std::span<const uint64_t> vals);
// An array of numbers, not a string.
void AppendUints8(std::string& dst, std::span<const uint8_t> vals);
void AppendUints16(std::string& dst, std::span<const uint16_t> vals);
void AppendUints32(std::string& dst, std::span<const uint32_t> vals);
inline void AppendUints64(std::string& dst, std::span<const uint64_t> vals) {
  AppendUints(dst, vals);
}
void AppendFloats32(std::string& dst, std::span<const float> vals, int precision);
void AppendFloats64(std::string& dst, std::span<const double> vals, int precision);
void AppendTimes(std::string& dst, std::span<const base::Time> vals, std::string_view format);
void AppendDurations(std::string& dst, std::span<const base::Duration> vals, base::Duration unit,
                     bool use_int, int precision);

template <HasString T>
void AppendStringers(std::string& dst, std::span<const T* const> vals) {
  AppendArrayStart(dst);
  for (size_t i = 0; i < vals.size(); ++i) {
    if (i > 0) dst.push_back(',');
    AppendStringer(dst, vals[i]);
  }
  AppendArrayEnd(dst);
}

}  // namespace eventlog::json
