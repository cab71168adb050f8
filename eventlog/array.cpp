/*
 * Encodes each element as JSON text at the moment it is added, so an Array holds one string of
 * finished elements and none of the original values. An adder first has the delimiter put into
 * buf_, then appends its encoding and returns the Array for chaining. The brackets never enter
 * buf_; Write puts them around a copy in dst. Global format settings are read during the add, so
 * changing them later leaves earlier elements as they were.
 */
#include "eventlog/array.h"

#include "eventlog/event.h"
#include "eventlog/fields.h"
#include "eventlog/json/encoder.h"
#include "eventlog/settings.h"

namespace eventlog {

Array Arr() {
  Array a;
  a.buf_.reserve(500);
  return a;
}

// After Str("a").Int(3), buf_ holds "a",3 and dst gains ["a",3]; with nothing added, dst gains [].
void Array::Write(std::string& dst) const {
  json::AppendArrayStart(dst);
  dst.append(buf_);
  json::AppendArrayEnd(dst);
}

Array& Array::Str(std::string_view val) {
  json::AppendArrayDelim(buf_);
  json::AppendString(buf_, val);
  return *this;
}

Array& Array::Bytes(std::span<const uint8_t> val) {
  json::AppendArrayDelim(buf_);
  json::AppendBytes(buf_, val);
  return *this;
}

Array& Array::Hex(std::span<const uint8_t> val) {
  json::AppendArrayDelim(buf_);
  json::AppendHex(buf_, val);
  return *this;
}

// raw is copied unchecked, so an empty or malformed value would spoil the whole array.
Array& Array::RawJSON(std::string_view raw) {
  json::AppendArrayDelim(buf_);
  buf_.append(raw);
  return *this;
}

Array& Array::Bool(bool val) {
  json::AppendArrayDelim(buf_);
  json::AppendBool(buf_, val);
  return *this;
}

Array& Array::Int(int64_t val) {
  json::AppendArrayDelim(buf_);
  json::AppendInt(buf_, val);
  return *this;
}

Array& Array::Uint(uint64_t val) {
  json::AppendArrayDelim(buf_);
  json::AppendUint(buf_, val);
  return *this;
}

Array& Array::Float32(float val) {
  json::AppendArrayDelim(buf_);
  json::AppendFloat32(buf_, val, FloatingPointPrecision);
  return *this;
}

Array& Array::Float64(double val) {
  json::AppendArrayDelim(buf_);
  json::AppendFloat64(buf_, val, FloatingPointPrecision);
  return *this;
}

Array& Array::Time(base::Time t) {
  json::AppendArrayDelim(buf_);
  json::AppendTime(buf_, t, TimeFieldFormat);
  return *this;
}

Array& Array::Dur(base::Duration d) {
  json::AppendArrayDelim(buf_);
  json::AppendDuration(buf_, d, DurationFieldUnit, DurationFieldInteger, FloatingPointPrecision);
  return *this;
}

Array& Array::IPAddr(std::span<const uint8_t> ip) {
  json::AppendArrayDelim(buf_);
  json::AppendIPAddr(buf_, ip);
  return *this;
}

Array& Array::IPPrefix(std::span<const uint8_t> ip, std::span<const uint8_t> mask) {
  json::AppendArrayDelim(buf_);
  json::AppendIPPrefix(buf_, ip, mask);
  return *this;
}

Array& Array::MACAddr(std::span<const uint8_t> mac) {
  json::AppendArrayDelim(buf_);
  json::AppendMACAddr(buf_, mac);
  return *this;
}

Array& Array::Object(const LogObjectMarshaler& obj) {
  json::AppendArrayDelim(buf_);
  AppendObject(buf_, obj);
  return *this;
}

Array& Array::Dict(Event& dict) {
  json::AppendArrayDelim(buf_);
  // The delimiter is already in buf_, so an absent event must still give a value; null fills its
  // place.
  if (dict.IsAbsent()) {
    json::AppendNil(buf_);
  } else {
    buf_.append(dict.TakeClosedBuffer());
  }
  return *this;
}

Array& Array::Interface(const Value& val) {
  // Tested before the delimiter because Object adds its own; a second one would leave an empty
  // element.
  if (const LogObjectMarshaler* obj = val.AsObjectMarshaler()) return Object(*obj);
  json::AppendArrayDelim(buf_);
  AppendInterface(buf_, val);
  return *this;
}

Array& Array::Err(const base::Error& err) {
  json::AppendArrayDelim(buf_);
  AppendMarshaledError(buf_, ErrorMarshalFunc(err));
  return *this;
}

}  // namespace eventlog
