/*
 * Turns a described record into JSON text by walking its reflected value. EncodeJSON runs one
 * Encoder, whose Value picks a writer, first by a few known types such as UUIDs, times and BSON
 * containers, then by reflected kind; nested values come back to it with a larger depth. For
 * records, Resolve decides which fields are written, flattening embedded records and settling
 * clashes between keys. BSON values have a walk of their own, which returns to Value for content
 * held as kAny. The writers append to one shared string, and an error ends the walk and discards
 * the partial text.
 */
#include "shared/telemetry/properties.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/format.h"
#include "base/json_string.h"
#include "base/reflect/describe.h"
#include "base/time.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-driver/bson/value.h"
#include "quarro-go/uuid/uuid.h"

namespace shared::telemetry {
namespace reflect = base::reflect;
namespace bson = quarro::bson;

namespace {

// Deeper values are refused: records do not nest this far, and a cycle through pointers would
// otherwise never end.
constexpr int kMaxDepth = 100;

base::Error TooDeep() { return base::New("json: value nests too deeply"); }

base::Error UnsupportedType(std::string_view name) {
  return base::Errorf("json: unsupported type: %s", std::string(name));
}

struct Tag {
  bool skip = false;  // "-"
  std::string name;
  bool omitempty = false;
  bool inline_ = false;
};

// Splits a tag of the form "name,option,option". "count,omitempty" gives the name count with
// omitempty set, and ",inline" gives an empty name with inline_ set. Unknown options are ignored.
// Only a bare "-" skips the field; "-," names it "-". A field with no json tag comes back with an
// empty name.
Tag ParseTag(const reflect::Field& f) {
  Tag t;
  std::optional<std::string> text = f.LookupTag("json");
  if (!text) return t;
  if (*text == "-") {
    t.skip = true;
    return t;
  }
  std::string_view rest = *text;
  size_t comma = rest.find(',');
  t.name = std::string(rest.substr(0, comma));
  while (comma != std::string_view::npos) {
    rest = rest.substr(comma + 1);
    comma = rest.find(',');
    std::string_view opt = rest.substr(0, comma);
    if (opt == "omitempty") t.omitempty = true;
    if (opt == "inline") t.inline_ = true;
  }
  return t;
}

// A written field of a record: its key, where it lies (field positions from the outer record,
// through embedded records) and how deep.
struct Resolved {
  std::string name;
  std::vector<size_t> path;
  size_t depth = 0;
  bool omitempty = false;
};

// The record type a field embeds (itself, or the pointee of an embedded pointer), or null when
// the field is not an embedding.
const reflect::Type* EmbeddedRecord(const reflect::Field& f, const Tag& tag) {
  // A name in the tag turns an embedded record into an ordinary nested object under that key.
  if (!tag.name.empty()) return nullptr;
  if (!f.embedded && !tag.inline_) return nullptr;
  const reflect::Type* t = f.type();
  // One level of pointer is followed; a pointer to a pointer is not treated as an embedding.
  if (t->kind == reflect::Kind::kPointer) t = t->elem();
  if (t == nullptr || t->kind != reflect::Kind::kStruct || t->fields.empty()) return nullptr;
  return t;
}

// Walks the type depth first and adds a candidate for each named field, clashes included; Resolve
// sorts those out. The path is shared by the whole walk, so each push needs its pop, and a
// candidate stores its own copy.
void Collect(const reflect::Type* t, std::vector<size_t>& path, size_t depth,
             std::vector<Resolved>& out) {
  // Ends the walk for a type that embeds itself through a pointer. This works on types, not
  // values, so a null pointer in the data would not stop it.
  if (depth > kMaxDepth) return;
  for (size_t i = 0; i < t->fields.size(); ++i) {
    const reflect::Field& f = t->fields[i];
    const Tag tag = ParseTag(f);
    if (tag.skip) continue;
    path.push_back(i);
    if (const reflect::Type* inner = EmbeddedRecord(f, tag)) {
      Collect(inner, path, depth + 1, out);
    } else if (f.exported && !tag.name.empty()) {
      // The key comes from the tag alone. A field without a tag name is left out, not written
      // under its member name.
      out.push_back({tag.name, path, depth, tag.omitempty});
    }
    path.pop_back();
  }
}

// The written fields of a record type: a key's shallowest field wins; a tie at that depth drops
// the key. In field order.
std::vector<Resolved> Resolve(const reflect::Type* t) {
  std::vector<Resolved> all;
  std::vector<size_t> path;
  Collect(t, path, 0, all);
  std::map<std::string, std::pair<size_t, int>> shallowest;  // key -> (depth, count there)
  for (const Resolved& r : all) {
    // The count starts at 0 because the last line of the loop adds each candidate, this one
    // included. For a key found at depths 1, 1 and 0, the entry goes (1,1), (1,2), then resets and
    // ends at (0,1), so the outermost field wins. Without the third, the count of 2 drops the key.
    auto [it, fresh] = shallowest.try_emplace(r.name, r.depth, 0);
    if (r.depth < it->second.first) it->second = {r.depth, 0};
    if (r.depth == it->second.first) ++it->second.second;
  }
  std::vector<Resolved> out;
  for (Resolved& r : all) {
    const auto& [depth, count] = shallowest.at(r.name);
    if (r.depth == depth && count == 1) out.push_back(std::move(r));
  }
  return out;
}

// The field at path, through embedded pointers; nullopt when one of them is null.
std::optional<reflect::Value> FieldAt(const reflect::Value& record,
                                      const std::vector<size_t>& path) {
  reflect::Value v = record;
  for (size_t i = 0; i < path.size(); ++i) {
    // Pointers are followed only on the way to the next field. A null pointer in the last position
    // is therefore returned as a value and written as null, while one met earlier hides the field
    // altogether.
    if (v.kind() == reflect::Kind::kPointer) {
      if (v.IsNil()) return std::nullopt;
      v = v.Elem();
    }
    v = v.Field(path[i]);
  }
  return v;
}

bool IsEmptyValue(const reflect::Value& v) {
  switch (v.kind()) {
    case reflect::Kind::kPointer:
    case reflect::Kind::kInterface:
      return v.IsNil();
    case reflect::Kind::kSlice:
    case reflect::Kind::kMap:
    case reflect::Kind::kString:
    case reflect::Kind::kArray:
      return v.Len() == 0;
    case reflect::Kind::kStruct:
      // An Option is empty when absent; other records never are.
      if (auto m = v.MethodOf(reflect::Method::kIsZero, false)) {
        return reinterpret_cast<reflect::IsZeroFn>(m->fn)(m->self);
      }
      return false;
    default:
      // A kind that cannot say whether it is zero counts as not empty, so its field is written.
      return v.IsZeroValue().value_or(false);
  }
}

template <class F>
base::Error AppendFloat(std::string& out, F f) {
  // JSON has no notation for NaN or the infinities, so they are errors and not text a parser would
  // reject.
  if (std::isnan(f)) return base::New("json: unsupported value: NaN");
  if (std::isinf(f))
    return base::New(f > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  // The shortest form of a double takes far fewer than 64 characters, so to_chars cannot run out
  // of room and ec needs no check.
  char buf[64];
  // The shortest text that reads back as the same value of its own width.
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), f);
  out.append(buf, end);
  return nullptr;
}

class Encoder {
 public:
  base::Error Value(const reflect::Value& v, int depth) {
    if (depth > kMaxDepth) return TooDeep();
    if (!v.IsValid()) {
      out_ += "null";
      return nullptr;
    }
    const reflect::Type* t = v.type();
    // These types are tested before the switch on kind, which would otherwise write them by their
    // underlying representation; a UUID, for one, is to appear as its text.
    if (const auto* u = v.As<quarrogo::uuid::UUID>()) return String(u->String());
    if (const auto* tm = v.As<base::Time>()) return String(tm->FormatRFC3339Nano());
    if (const auto* bv = v.As<bson::Value>()) return BSONValue(*bv, depth);
    if (const auto* d = v.As<bson::D>()) return BSOND(*d, depth);
    if (const auto* m = v.As<bson::M>()) return BSONM(*m, depth);
    if (const auto* a = v.As<bson::A>()) return BSONA(*a, depth);

    switch (t->kind) {
      case reflect::Kind::kBool:
        out_ += v.Bool() ? "true" : "false";
        return nullptr;
      case reflect::Kind::kInt:
      case reflect::Kind::kInt8:
      case reflect::Kind::kInt16:
      case reflect::Kind::kInt32:
      case reflect::Kind::kInt64:
        out_ += std::to_string(v.Int());
        return nullptr;
      case reflect::Kind::kUint:
      case reflect::Kind::kUint8:
      case reflect::Kind::kUint16:
      case reflect::Kind::kUint32:
      case reflect::Kind::kUint64:
      case reflect::Kind::kUintptr:
        out_ += std::to_string(v.Uint());
        return nullptr;
      case reflect::Kind::kFloat32:
        // Narrowed back to float so that the shortest text is chosen for that width: 0.1f gives
        // 0.1, where the widened double would give 0.10000000149011612.
        return AppendFloat(out_, static_cast<float>(v.Float()));
      case reflect::Kind::kFloat64:
        return AppendFloat(out_, v.Float());
      case reflect::Kind::kString:
        return String(v.String());
      case reflect::Kind::kPointer:
        if (v.IsNil()) {
          out_ += "null";
          return nullptr;
        }
        return Value(v.Elem(), depth + 1);
      case reflect::Kind::kInterface:
        return Value(v.Elem(), depth + 1);
      case reflect::Kind::kSlice:
      case reflect::Kind::kArray:
        return List(v, depth);
      case reflect::Kind::kMap:
        return Map(v, depth);
      case reflect::Kind::kStruct:
        // A struct with no described fields has nothing for Record to write, so its own BSON hook
        // is tried instead.
        if (!t->fields.empty()) return Record(v, depth);
        return ThroughBSON(v, depth);
      default:
        return UnsupportedType(t->name);
    }
  }

  std::string Take() { return std::move(out_); }

 private:
  void Quote(std::string_view s) {
    base::AppendJSONString(out_, s, {.html = true, .line_separators = true});
  }
  base::Error String(std::string_view s) {
    Quote(s);
    return nullptr;
  }

  base::Error Record(const reflect::Value& v, int depth) {
    out_ += '{';
    // A flag and not the loop index decides on the comma, because fields may be skipped, the first
    // one included.
    bool first = true;
    for (const Resolved& r : Resolve(v.type())) {
      std::optional<reflect::Value> f = FieldAt(v, r.path);
      // The field lies behind a null embedded pointer, so there is no value and its key is left
      // out.
      if (!f) continue;
      if (r.omitempty && IsEmptyValue(*f)) continue;
      if (!first) out_ += ',';
      first = false;
      Quote(r.name);
      out_ += ':';
      if (base::Error err = Value(*f, depth + 1)) return err;
    }
    out_ += '}';
    return nullptr;
  }

  base::Error List(const reflect::Value& v, int depth) {
    const reflect::Type* elem = v.type()->elem();
    // A slice of bytes is written as base64 text, while an array of bytes stays a list of numbers:
    // the bytes 1 and 2 give "AQI=" from a slice and [1,2] from an array.
    if (v.kind() == reflect::Kind::kSlice && elem != nullptr &&
        elem->kind == reflect::Kind::kUint8) {
      std::vector<uint8_t> bytes(v.Len());
      for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(v.Index(i).Uint());
      return String(base::Base64Encode(bytes));
    }
    out_ += '[';
    for (size_t i = 0; i < v.Len(); ++i) {
      if (i > 0) out_ += ',';
      if (base::Error err = Value(v.Index(i), depth + 1)) return err;
    }
    out_ += ']';
    return nullptr;
  }

  base::Error Map(const reflect::Value& v, int depth) {
    if (v.IsNil()) {
      out_ += "null";
      return nullptr;
    }
    const reflect::Type* key = v.type()->key();
    // JSON keys are strings, so other key types are refused, even for an empty map. A nil map has
    // already been written as null by then, whatever its key type.
    if (key == nullptr || key->kind != reflect::Kind::kString) {
      return UnsupportedType(v.type()->name);
    }
    std::vector<std::pair<reflect::Value, reflect::Value>> entries = v.MapEntries();
    // Sorting makes the text depend only on the content of the map, not on the order in which
    // MapEntries lists it.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.first.String() < b.first.String(); });
    out_ += '{';
    for (size_t i = 0; i < entries.size(); ++i) {
      if (i > 0) out_ += ',';
      Quote(entries[i].first.String());
      out_ += ':';
      if (base::Error err = Value(entries[i].second, depth + 1)) return err;
    }
    out_ += '}';
    return nullptr;
  }

  // Types only their own BSON hooks open (an Option): their BSON value, written as plain JSON.
  base::Error ThroughBSON(const reflect::Value& v, int depth) {
    std::optional<reflect::Value::Bound> m = v.MethodOf(reflect::Method::kMarshalBSONValue, false);
    if (!m) return UnsupportedType(v.type()->name);
    // The hook yields a type and encoded bytes. They are decoded again into a bson::Value because
    // that is the form BSONValue can walk.
    auto encoded = reinterpret_cast<reflect::MarshalBSONValueFn>(m->fn)(m->self);
    if (!encoded) return encoded.error();
    bson::Value decoded;
    if (base::Error err = bson::UnmarshalValue(static_cast<bson::Type>(encoded->first),
                                               encoded->second, decoded)) {
      return err;
    }
    return BSONValue(decoded, depth + 1);
  }

  // Keeps the document's own order and any repeated keys, since a D is a list of pairs. A nil
  // document becomes null, an empty one {}.
  base::Error BSOND(const bson::D& d, int depth) {
    if (d.IsNil()) {
      out_ += "null";
      return nullptr;
    }
    out_ += '{';
    for (size_t i = 0; i < d.size(); ++i) {
      if (i > 0) out_ += ',';
      Quote(d[i].Key);
      out_ += ':';
      if (base::Error err = BSONValue(d[i].Value, depth + 1)) return err;
    }
    out_ += '}';
    return nullptr;
  }

  base::Error BSONM(const bson::M& m, int depth) {
    out_ += '{';
    bool first = true;
    // Keys come out in the map's own iteration order; unlike Map, nothing is sorted here.
    for (const auto& [k, val] : m) {
      if (!first) out_ += ',';
      first = false;
      Quote(k);
      out_ += ':';
      if (base::Error err = BSONValue(val, depth + 1)) return err;
    }
    out_ += '}';
    return nullptr;
  }

  base::Error BSONA(const bson::A& a, int depth) {
    out_ += '[';
    for (size_t i = 0; i < a.size(); ++i) {
      if (i > 0) out_ += ',';
      if (base::Error err = BSONValue(a[i], depth + 1)) return err;
    }
    out_ += ']';
    return nullptr;
  }

  base::Error BSONValue(const bson::Value& v, int depth) {
    // Nested BSON documents and arrays recurse through here without passing Value, so the depth
    // limit has to be checked in this walk too.
    if (depth > kMaxDepth) return TooDeep();
    using K = bson::Value::Kind;
    switch (v.kind()) {
      case K::kEmpty:
      case K::kNull:
      case K::kUndefined:
        out_ += "null";
        return nullptr;
      case K::kDouble:
        return AppendFloat(out_, *v.As<double>());
      case K::kString:
        return String(*v.As<std::string>());
      case K::kBoolean:
        out_ += *v.As<bool>() ? "true" : "false";
        return nullptr;
      case K::kInt32:
        out_ += std::to_string(*v.As<int32_t>());
        return nullptr;
      case K::kInt64:
        out_ += std::to_string(*v.As<int64_t>());
        return nullptr;
      case K::kD:
        return BSOND(*v.As<bson::D>(), depth);
      case K::kM:
        return BSONM(*v.As<bson::M>(), depth);
      case K::kA:
        return BSONA(*v.As<bson::A>(), depth);
      case K::kObjectID:
        return String(v.As<bson::ObjectID>()->Hex());
      case K::kDateTime:
        return String(v.As<bson::DateTime>()->Time().FormatRFC3339Nano());
      case K::kDecimal128:
        return String(v.As<bson::Decimal128>()->String());
      case K::kBinary: {
        const bson::Binary& b = *v.As<bson::Binary>();
        // Binary data marked as a UUID is written as UUID text. If it does not parse as one, it
        // falls through to base64 like other binary data and is not an error.
        if (b.Subtype == quarrogo::uuid::kUUIDSubtype) {
          if (auto u = quarrogo::uuid::ParseBinary(b.Data)) return String(u->String());
        }
        return String(base::Base64Encode(b.Data));
      }
      case K::kAny:
        // Goes back to the reflective walk with the depth carried on, so alternating between the
        // two walks does not restart the limit.
        return Value(v.As<reflect::Any>()->value(), depth + 1);
      // Kinds without a case are an error, so the caller learns of them instead of losing the
      // value silently.
      default:
        return UnsupportedType(reflect::TypeOf<bson::Value>()->name);
    }
  }

  std::string out_;
};

}  // namespace

// Counting starts at 0 and the check is for more than kMaxDepth, so a value at depth 100 is still
// written and one at 101 fails the whole call. The result is either complete text or an error.
base::Result<std::string> EncodeJSON(const reflect::Value& v) {
  Encoder e;
  if (base::Error err = e.Value(v, 0)) return base::Unexpected(err);
  return e.Take();
}

}  // namespace shared::telemetry
