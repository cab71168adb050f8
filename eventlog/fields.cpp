#include "eventlog/fields.h"

#include "eventlog/event.h"
#include "eventlog/json/encoder.h"
#include "eventlog/settings.h"

namespace eventlog {
namespace {

using Kind = Value::Kind;

void AppendDurationSetting(std::string& dst, base::Duration d) {
  json::AppendDuration(dst, d, DurationFieldUnit, DurationFieldInteger, FloatingPointPrecision);
}

// The "stack" field after an error value of a field list. Unlike Err of an event, a stack value
// that is an object marshaler goes through the general encoding here.
void AppendStackField(std::string& dst, const base::Error& err) {
  Value s = ErrorStackMarshaler(err);
  if (s.IsNull() || (s.kind() == Kind::kError && !s.error())) return;
  json::AppendKey(dst, ErrorStackFieldName);
  if (s.kind() == Kind::kString) {
    json::AppendString(dst, s.text());
  } else if (s.kind() == Kind::kError) {
    json::AppendString(dst, s.error().Message());
  } else {
    AppendInterface(dst, s);
  }
}

}  // namespace

void AppendObject(std::string& dst, const LogObjectMarshaler& obj) {
  Event sub = Event::New(nullptr, DebugLevel);
  obj.MarshalEventObject(sub);
  dst.append(sub.TakeClosedBuffer());
}

void AppendMarshaledError(std::string& dst, const Value& r) {
  if (r.kind() == Kind::kString) {
    json::AppendString(dst, r.text());
  } else if (const LogObjectMarshaler* obj = r.AsObjectMarshaler()) {
    AppendObject(dst, *obj);
  } else if (r.kind() == Kind::kError) {
    if (r.error()) {
      json::AppendString(dst, r.error().Message());
    } else {
      json::AppendNil(dst);
    }
  } else {
    AppendInterface(dst, r);
  }
}

void AppendFieldValue(std::string& dst, const Value& v, bool stack) {
  if (const LogObjectMarshaler* obj = v.AsObjectMarshaler()) {
    AppendObject(dst, *obj);
    return;
  }
  const int prec = FloatingPointPrecision;
  switch (v.kind()) {
    case Kind::kNull:
      json::AppendNil(dst);
      return;
    case Kind::kString:
    case Kind::kBytes:
      json::AppendString(dst, v.text());
      return;
    case Kind::kBool:
      json::AppendBool(dst, v.boolean());
      return;
    case Kind::kInt:
    case Kind::kInt8:
    case Kind::kInt16:
    case Kind::kInt32:
    case Kind::kInt64:
      json::AppendInt(dst, v.int_value());
      return;
    case Kind::kUint:
    case Kind::kUint8:
    case Kind::kUint16:
    case Kind::kUint32:
    case Kind::kUint64:
      json::AppendUint(dst, v.uint_value());
      return;
    case Kind::kFloat32:
      json::AppendFloat(dst, v.float_value(), 32, prec);
      return;
    case Kind::kFloat64:
      json::AppendFloat(dst, v.float_value(), 64, prec);
      return;
    case Kind::kTime:
      json::AppendTime(dst, v.time(), TimeFieldFormat);
      return;
    case Kind::kDuration:
      AppendDurationSetting(dst, v.duration());
      return;
    case Kind::kStrings:
      json::AppendStrings(dst, v.strings());
      return;
    case Kind::kBools:
      json::AppendBools(dst, v.bools());
      return;
    case Kind::kInts:
    case Kind::kInts8:
    case Kind::kInts16:
    case Kind::kInts32:
    case Kind::kInts64:
      json::AppendInts(dst, v.ints());
      return;
    case Kind::kUints:
    case Kind::kUints16:
    case Kind::kUints32:
    case Kind::kUints64:
      json::AppendUints(dst, v.uints());
      return;
    case Kind::kFloats32:
    case Kind::kFloats64: {
      const int bits = v.kind() == Kind::kFloats32 ? 32 : 64;
      json::AppendArrayStart(dst);
      const auto& fs = v.floats();
      for (size_t i = 0; i < fs.size(); ++i) {
        if (i > 0) dst.push_back(',');
        json::AppendFloat(dst, fs[i], bits, prec);
      }
      json::AppendArrayEnd(dst);
      return;
    }
    case Kind::kTimes:
      json::AppendTimes(dst, v.times(), TimeFieldFormat);
      return;
    case Kind::kDurations: {
      json::AppendArrayStart(dst);
      const auto& ds = v.durations();
      for (size_t i = 0; i < ds.size(); ++i) {
        if (i > 0) dst.push_back(',');
        AppendDurationSetting(dst, ds[i]);
      }
      json::AppendArrayEnd(dst);
      return;
    }
    case Kind::kErrors: {
      // No stack fields for the elements of a list.
      json::AppendArrayStart(dst);
      const auto& errs = v.errors();
      for (size_t i = 0; i < errs.size(); ++i) {
        if (i > 0) dst.push_back(',');
        AppendMarshaledError(dst, ErrorMarshalFunc(errs[i]));
      }
      json::AppendArrayEnd(dst);
      return;
    }
    case Kind::kError:
      // A null error is the absent value of a list, written before any marshal function sees it.
      if (!v.error()) {
        json::AppendNil(dst);
        return;
      }
      AppendMarshaledError(dst, ErrorMarshalFunc(v.error()));
      if (stack && ErrorStackMarshaler) AppendStackField(dst, v.error());
      return;
    case Kind::kIPAddr:
      json::AppendIPAddr(dst, v.address());
      return;
    case Kind::kIPPrefix:
      json::AppendIPPrefix(dst, v.network().ip, v.network().mask);
      return;
    case Kind::kMACAddr:
      json::AppendMACAddr(dst, v.address());
      return;
    case Kind::kRawJSON:
      dst.append(v.text());
      return;
    case Kind::kObject:
    case Kind::kArray:
    case Kind::kList:
    case Kind::kMap:
    case Kind::kOther:
      AppendInterface(dst, v);
      return;
  }
}

void AppendFieldList(std::string& dst, std::span<const Value> list, bool stack) {
  const size_t n = list.size() & ~size_t{1};
  for (size_t i = 0; i < n; i += 2) {
    if (list[i].kind() != Kind::kString) continue;
    json::AppendKey(dst, list[i].text());
    AppendFieldValue(dst, list[i + 1], stack);
  }
}

void AppendFieldMap(std::string& dst, const std::map<std::string, Value>& fields, bool stack) {
  for (const auto& [key, value] : fields) {
    json::AppendKey(dst, key);
    AppendFieldValue(dst, value, stack);
  }
}

}  // namespace eventlog
