/*
 * Appends Values as JSON text to a caller's buffer. AppendFieldList and AppendFieldMap write a key
 * and pass the value to AppendFieldValue, which picks the encoder by kind. Error values go on
 * through ErrorMarshalFunc to AppendMarshaledError, and object marshalers are built in a sub-event
 * by AppendObject. Number, time and duration formats come from shared settings read at the time of
 * the call, so a changed setting takes effect with the next value. Commas between fields are left
 * to json::AppendKey; the lists built by hand here place their own.
 */
#include "eventlog/fields.h"

#include "eventlog/event.h"
#include "eventlog/json/encoder.h"
#include "eventlog/settings.h"

namespace eventlog {
namespace {

// Used for single durations and for list elements, so both follow the same unit and precision
// settings.
void AppendDurationSetting(std::string& dst, base::Duration d) {
  json::AppendDuration(dst, d, DurationFieldUnit, DurationFieldInteger, FloatingPointPrecision);
}

// The "stack" field after an error value of a field list. Unlike Err of an event, a stack value
// that is an object marshaler goes through the general encoding here.
void AppendStackField(std::string& dst, const base::Error& err) {
  // Calls the marshaler without testing it; AppendFieldValue has already found it set.
  Value s = ErrorStackMarshaler(err);
  // Absence has two shapes: an empty Value, and an error Value holding a null error. Both must
  // return before the key is written, or the key would stand without a value.
  if (s.IsNull() || (s.kind() == Value::Kind::kError && !s.error())) return;
  json::AppendKey(dst, ErrorStackFieldName);
  if (s.kind() == Value::Kind::kString) {
    json::AppendString(dst, s.text());
  } else if (s.kind() == Value::Kind::kError) {
    json::AppendString(dst, s.error().Message());
  } else {
    AppendInterface(dst, s);
  }
}

}  // namespace

void AppendObject(std::string& dst, const LogObjectMarshaler& obj) {
  // Has no writer and serves purely as a buffer. Its text starts with its own "{", so the first
  // nested key gets no comma, whatever dst ends with.
  Event sub = Event::New(nullptr, DebugLevel);
  obj.MarshalEventObject(sub);
  dst.append(sub.TakeClosedBuffer());
}

void AppendMarshaledError(std::string& dst, const Value& r) {
  if (r.kind() == Value::Kind::kString) {
    json::AppendString(dst, r.text());
  } else if (const LogObjectMarshaler* obj = r.AsObjectMarshaler()) {
    // Tested before the error kind, so an error that is also an object marshaler is written as its
    // fields. The other order would reduce it to its message.
    AppendObject(dst, *obj);
  } else if (r.kind() == Value::Kind::kError) {
    if (r.error()) {
      json::AppendString(dst, r.error().Message());
    } else {
      // The caller has already written a key or opened a list slot, so a null error still needs a
      // value here.
      json::AppendNil(dst);
    }
  } else {
    AppendInterface(dst, r);
  }
}

void AppendFieldValue(std::string& dst, const Value& v, bool stack) {
  // Comes ahead of the switch, so an error that is also an object marshaler returns here:
  // ErrorMarshalFunc is not called for it and no stack field follows.
  if (const LogObjectMarshaler* obj = v.AsObjectMarshaler()) {
    AppendObject(dst, *obj);
    return;
  }
  const int prec = FloatingPointPrecision;
  // There is no default label, so a compiler that warns about unhandled enumerators can point out
  // a Value kind added without a case.
  switch (v.kind()) {
    case Value::Kind::kNull:
      json::AppendNil(dst);
      return;
    case Value::Kind::kString:
    // Bytes share the text path: {'h', 'i'} becomes "hi", not a list of numbers.
    case Value::Kind::kBytes:
      json::AppendString(dst, v.text());
      return;
    case Value::Kind::kBool:
      json::AppendBool(dst, v.boolean());
      return;
    case Value::Kind::kInt:
    case Value::Kind::kInt8:
    case Value::Kind::kInt16:
    case Value::Kind::kInt32:
    case Value::Kind::kInt64:
      json::AppendInt(dst, v.int_value());
      return;
    case Value::Kind::kUint:
    case Value::Kind::kUint8:
    case Value::Kind::kUint16:
    case Value::Kind::kUint32:
    case Value::Kind::kUint64:
      json::AppendUint(dst, v.uint_value());
      return;
    case Value::Kind::kFloat32:
      // The width lets the encoder find the shortest digits for a float: 0.1f gives 0.1, where 64
      // would show the widened 0.10000000149011612.
      json::AppendFloat(dst, v.float_value(), 32, prec);
      return;
    case Value::Kind::kFloat64:
      json::AppendFloat(dst, v.float_value(), 64, prec);
      return;
    case Value::Kind::kTime:
      json::AppendTime(dst, v.time(), TimeFieldFormat);
      return;
    case Value::Kind::kDuration:
      AppendDurationSetting(dst, v.duration());
      return;
    case Value::Kind::kStrings:
      json::AppendStrings(dst, v.strings());
      return;
    case Value::Kind::kBools:
      json::AppendBools(dst, v.bools());
      return;
    case Value::Kind::kInts:
    case Value::Kind::kInts8:
    case Value::Kind::kInts16:
    case Value::Kind::kInts32:
    case Value::Kind::kInts64:
      json::AppendInts(dst, v.ints());
      return;
    // No 8-bit kind appears in this group, because a std::vector<uint8_t> is written as a string
    // above.
    case Value::Kind::kUints:
    case Value::Kind::kUints16:
    case Value::Kind::kUints32:
    case Value::Kind::kUints64:
      json::AppendUints(dst, v.uints());
      return;
    case Value::Kind::kFloats32:
    case Value::Kind::kFloats64: {
      // Both list kinds are read through floats(), so the width must be taken from the kind.
      const int bits = v.kind() == Value::Kind::kFloats32 ? 32 : 64;
      json::AppendArrayStart(dst);
      const auto& fs = v.floats();
      for (size_t i = 0; i < fs.size(); ++i) {
        // Put before an element rather than after it, so no comma trails and an empty list gives
        // "[]".
        if (i > 0) dst.push_back(',');
        json::AppendFloat(dst, fs[i], bits, prec);
      }
      json::AppendArrayEnd(dst);
      return;
    }
    case Value::Kind::kTimes:
      json::AppendTimes(dst, v.times(), TimeFieldFormat);
      return;
    case Value::Kind::kDurations: {
      json::AppendArrayStart(dst);
      const auto& ds = v.durations();
      for (size_t i = 0; i < ds.size(); ++i) {
        if (i > 0) dst.push_back(',');
        AppendDurationSetting(dst, ds[i]);
      }
      json::AppendArrayEnd(dst);
      return;
    }
    case Value::Kind::kErrors: {
      // No stack fields for the elements of a list.
      json::AppendArrayStart(dst);
      const auto& errs = v.errors();
      for (size_t i = 0; i < errs.size(); ++i) {
        if (i > 0) dst.push_back(',');
        // Null elements reach ErrorMarshalFunc here, while a single null error is caught below
        // before the call. A marshal function must therefore accept a null error.
        AppendMarshaledError(dst, ErrorMarshalFunc(errs[i]));
      }
      json::AppendArrayEnd(dst);
      return;
    }
    case Value::Kind::kError:
      // A null error is the absent value of a list, written before any marshal function sees it.
      if (!v.error()) {
        json::AppendNil(dst);
        return;
      }
      AppendMarshaledError(dst, ErrorMarshalFunc(v.error()));
      // Runs after the error value is complete, because it appends a further key to the enclosing
      // object.
      if (stack && ErrorStackMarshaler) AppendStackField(dst, v.error());
      return;
    case Value::Kind::kIPAddr:
      json::AppendIPAddr(dst, v.address());
      return;
    case Value::Kind::kIPPrefix:
      json::AppendIPPrefix(dst, v.network().ip, v.network().mask);
      return;
    case Value::Kind::kMACAddr:
      json::AppendMACAddr(dst, v.address());
      return;
    case Value::Kind::kRawJSON:
      // Copied unchanged, with no quoting or escaping, so the text has to be one complete JSON
      // value for the line to stay valid.
      dst.append(v.text());
      return;
    case Value::Kind::kObject:
    case Value::Kind::kArray:
    case Value::Kind::kList:
    case Value::Kind::kMap:
    case Value::Kind::kOther:
      AppendInterface(dst, v);
      return;
  }
}

void AppendFieldList(std::string& dst, std::span<const Value> list, bool stack) {
  // Clearing the lowest bit rounds down to an even count, 5 to 4 and 1 to 0, which keeps list[i +
  // 1] in range below.
  const size_t n = list.size() & ~size_t{1};
  for (size_t i = 0; i < n; i += 2) {
    // Skips the value along with the key, as the step is two: {1, "x", "k", "v"} gives just
    // "k":"v".
    if (list[i].kind() != Value::Kind::kString) continue;
    json::AppendKey(dst, list[i].text());
    AppendFieldValue(dst, list[i + 1], stack);
  }
}

void AppendFieldMap(std::string& dst, const std::map<std::string, Value>& fields, bool stack) {
  // std::map supplies the sorted order, so no sorting is done here.
  for (const auto& [key, value] : fields) {
    json::AppendKey(dst, key);
    AppendFieldValue(dst, value, stack);
  }
}

}  // namespace eventlog
