/*
 * Turns the statistics documents' BSON values into plain C++ values and encodes the key they
 * share. Each decoder writes into an out parameter and returns an error, with nullptr meaning
 * success. DecodeInt32 and DecodeUint64 run DecodeInt64 first and then narrow its result, so the
 * three accept the same BSON types. ValidateAndList turns raw bytes into a list of keys and
 * values, which ForEachElement in the header walks and DecodeStatsKey uses for the nested key.
 */
#include "internal/tandry/statistics/stats_bson.h"

#include <limits>

#include "base/format.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/bsoncore/type.h"

namespace tandry::statistics::internal_statistics {
namespace bc = quarro::bsoncore;

namespace {

base::Error TypeError(std::string_view key, bc::Type got, std::string_view into) {
  return base::Errorf("cannot decode %s of BSON type %s into %s", std::string(key),
                      std::string(bc::String(got)), std::string(into));
}

}  // namespace

void AppendStatsKeyElement(std::vector<uint8_t>& dst, std::string_view key, const StatsKey& k) {
  // start ties this opening to AppendDocumentEnd below, so the key's fields must be appended
  // between the two calls.
  const int32_t start = bc::AppendDocumentElementStart(dst, key);
  bc::AppendStringElement(dst, "id", k.TandryID);
  bc::AppendBinaryElement(dst, "uuid", quarrogo::uuid::kUUIDSubtype, k.UUID.bytes());
  bc::AppendStringElement(dst, "fieldName", k.FieldName);
  (void)bc::AppendDocumentEnd(dst, start);
}

base::Error ValidateAndList(std::span<const uint8_t> doc,
                            std::vector<std::pair<std::string, bc::Value>>& out) {
  bc::Document d(doc);
  // Both checks come before the first write to out, so malformed bytes leave the list as it was.
  if (base::Error err = d.Validate()) return err;
  auto elements = d.Elements();
  if (!elements) return elements.error();
  out.reserve(elements->size());
  for (const bc::Element& el : *elements) out.emplace_back(el.Key(), el.Value());
  return nullptr;
}

base::Error DecodeStatsKey(const bc::Value& v, StatsKey& out) {
  // A null key counts as success and leaves out as the caller passed it.
  if (v.type == bc::TypeNull) return nullptr;
  if (v.type != bc::TypeEmbeddedDocument) return TypeError("_id", v.type, "a StatsKey");
  return ForEachElement(v.data, [&](const std::string& key, const bc::Value& f) -> base::Error {
    if (key == "id" || key == "fieldName") {
      std::string& target = key == "id" ? out.TandryID : out.FieldName;
      if (f.type == bc::TypeNull) return nullptr;
      std::optional<std::string> s = f.StringValueOK();
      // The nested path goes into the message, so a number stored under id is reported as "_id.id"
      // rather than "id".
      if (!s) return TypeError("_id." + key, f.type, "a string");
      target = std::move(*s);
    } else if (key == "uuid") {
      if (f.type == bc::TypeNull) return nullptr;
      if (base::Error err = out.UUID.UnmarshalBSONValue(f.type, f.data)) return err;
    }
    return nullptr;
  });
}

base::Error DecodeInt64(std::string_view key, const bc::Value& v, int64_t& out) {
  switch (v.type) {
    case bc::TypeNull:
    case bc::TypeUndefined:
      // Null overwrites out with 0, whereas a key missing from the document never reaches this
      // function.
      out = 0;
      return nullptr;
    case bc::TypeInt32:
    case bc::TypeInt64:
      out = v.AsInt64();
      return nullptr;
    case bc::TypeDouble: {
      // NaN and the range are tested before the cast, because casting an out-of-range double to
      // int64_t is undefined. 3.0 decodes to 3, while 3.5 casts to 3, differs from it and is
      // refused.
      const double d = *v.DoubleOK();
      // Within int64's range and whole: the exclusive upper bound is 2^63.
      if (d != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0 ||
          static_cast<double>(static_cast<int64_t>(d)) != d) {
        return base::Errorf("%s: cannot decode the double %v into an integer without truncation",
                            std::string(key), d);
      }
      out = static_cast<int64_t>(d);
      return nullptr;
    }
    default:
      return TypeError(key, v.type, "an integer");
  }
}

base::Error DecodeInt32(std::string_view key, const bc::Value& v, int32_t& out) {
  int64_t wide = 0;
  if (base::Error err = DecodeInt64(key, v, wide)) return err;
  if (wide < std::numeric_limits<int32_t>::min() || wide > std::numeric_limits<int32_t>::max()) {
    return base::Errorf("%s: %d overflows int32", std::string(key), wide);
  }
  out = static_cast<int32_t>(wide);
  return nullptr;
}

base::Error DecodeUint64(std::string_view key, const bc::Value& v, uint64_t& out) {
  int64_t wide = 0;
  if (base::Error err = DecodeInt64(key, v, wide)) return err;
  // Without this test the cast would turn -1 into 18446744073709551615.
  if (wide < 0) return base::Errorf("%s: %d overflows uint64", std::string(key), wide);
  out = static_cast<uint64_t>(wide);
  return nullptr;
}

base::Error DecodeOptionalTimestamp(std::string_view key, const bc::Value& v,
                                    std::optional<quarro::bson::Timestamp>& out) {
  if (v.type == bc::TypeNull || v.type == bc::TypeUndefined) {
    out.reset();
    return nullptr;
  }
  std::optional<bc::TimestampParts> ts = v.TimestampOK();
  if (!ts) return TypeError(key, v.type, "a timestamp");
  out = quarro::bson::Timestamp{ts->t, ts->i};
  return nullptr;
}

base::Error CheckFitsInt64(uint64_t n) {
  // The limit is cast so that both sides compare as unsigned: 9223372036854775807 passes and
  // 9223372036854775808 is refused.
  if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return base::Errorf("%d overflows int64", n);
  }
  return nullptr;
}

}  // namespace tandry::statistics::internal_statistics
