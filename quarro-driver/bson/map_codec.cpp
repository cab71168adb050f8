#include "quarro-driver/bson/map_codec.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/strconv.h"
#include "quarro-driver/bson/codec_support.h"
#include "quarro-driver/bson/decode_error.h"

namespace quarro::bson {
namespace {

bool IsIntKind(reflect::Kind k) { return k >= reflect::Kind::kInt && k <= reflect::Kind::kInt64; }
bool IsUintKind(reflect::Kind k) {
  return k >= reflect::Kind::kUint && k <= reflect::Kind::kUintptr;
}
bool IsFloatKind(reflect::Kind k) {
  return k == reflect::Kind::kFloat32 || k == reflect::Kind::kFloat64;
}

// Bits of an integer kind's storage, for the fit check of decoded number keys.
int IntBits(reflect::Kind k) {
  switch (k) {
    case reflect::Kind::kInt8:
    case reflect::Kind::kUint8:
      return 8;
    case reflect::Kind::kInt16:
    case reflect::Kind::kUint16:
      return 16;
    case reflect::Kind::kInt32:
    case reflect::Kind::kUint32:
      return 32;
    default:
      return 64;
  }
}

base::Error UnsupportedKeyType(const reflect::Type* t) {
  return base::New(fmt::format("unsupported key type: {}", t->name));
}

base::Error NumberKeyError(std::string_view text) {
  return base::New(fmt::format("failed to unmarshal number key {}", text));
}

// Calls a MarshalKey or MarshalText hook bound on `key`.
base::Result<std::string> CallTextHook(const reflect::Value& key, reflect::Method m) {
  // A null pointer key has no value to ask; its text is empty.
  if (key.kind() == reflect::Kind::kPointer && key.IsNil()) return std::string();
  std::optional<reflect::Value::Bound> b = key.MethodOf(m, false);
  if (!b) return base::Unexpected(UnsupportedKeyType(key.type()));
  return reinterpret_cast<reflect::MarshalTextFn>(b->fn)(b->self);
}

// One entry ready to be written: its key text and the handles on key and value.
struct Entry {
  std::string text;
  reflect::Value key;
  reflect::Value value;
};

// The ascending order of two keys of one map: numeric for number keys, booleans false first,
// byte order of the key texts for every other key.
bool KeyLess(const Entry& a, const Entry& b) {
  reflect::Kind k = a.key.kind();
  if (IsIntKind(k)) return a.key.Int() < b.key.Int();
  if (IsUintKind(k)) return a.key.Uint() < b.key.Uint();
  if (IsFloatKind(k)) return a.key.Float() < b.key.Float();
  if (k == reflect::Kind::kBool) return !a.key.Bool() && b.key.Bool();
  return a.text < b.text;
}

}  // namespace

std::string FormatKeyForDisplay(const reflect::Value& key) {
  if (key.kind() == reflect::Kind::kPointer && key.IsNil()) return "<nil>";
  for (reflect::Method m : {reflect::Method::kError, reflect::Method::kString}) {
    if (std::optional<reflect::Value::Bound> b = key.MethodOf(m, false)) {
      return reinterpret_cast<reflect::StringFn>(b->fn)(b->self);
    }
  }
  reflect::Kind k = key.kind();
  if (IsIntKind(k)) return base::FormatInt(key.Int());
  if (IsUintKind(k)) return base::FormatUint(key.Uint());
  if (k == reflect::Kind::kBool) return base::FormatBool(key.Bool());
  if (k == reflect::Kind::kString) return key.String();
  if (k == reflect::Kind::kFloat32) return base::FormatFloat(key.Float(), 'g', -1, 32);
  if (k == reflect::Kind::kFloat64) return base::FormatFloat(key.Float(), 'g', -1, 64);
  // Records, lists and the like have no text of their own here; the type names them, so that
  // the rule never fails.
  return "<" + reflect::TypeName(key) + " Value>";
}

base::Result<std::string> MapCodec::EncodeKey(const reflect::Value& key, bool stringify) const {
  if (opts_.encode_keys_with_stringer || stringify) return FormatKeyForDisplay(key);
  reflect::Kind k = key.kind();
  if (k == reflect::Kind::kString) return key.String();
  const reflect::Type* t = key.type();
  if (t->Implements(KeyMarshalerType())) return CallTextHook(key, reflect::Method::kMarshalKey);
  if (t->Implements(TextMarshalerType())) return CallTextHook(key, reflect::Method::kMarshalText);
  if (IsIntKind(k)) return base::FormatInt(key.Int());
  if (IsUintKind(k)) return base::FormatUint(key.Uint());
  return base::Unexpected(UnsupportedKeyType(t));
}

base::Result<reflect::Value> MapCodec::DecodeKey(std::string_view text,
                                                 const reflect::Type* key_type) {
  for (reflect::Method m : {reflect::Method::kUnmarshalKey, reflect::Method::kUnmarshalText}) {
    const reflect::Type* iface =
        m == reflect::Method::kUnmarshalKey ? KeyUnmarshalerType() : TextUnmarshalerType();
    if (!key_type->PointerImplements(iface)) continue;
    reflect::Value key = reflect::Value::New(key_type);
    std::optional<reflect::Value::Bound> b = key.MethodOf(m, true);
    if (!b) continue;  // e.g. a pointer key type, whose fresh zero value points nowhere
    base::Error err = reinterpret_cast<reflect::UnmarshalTextFn>(b->fn)(b->self, text);
    if (err) return base::Unexpected(err);
    return key;
  }
  reflect::Kind k = key_type->kind;
  if (k == reflect::Kind::kString) {
    reflect::Value key = reflect::Value::New(key_type);
    key.SetString(std::string(text));
    return key;
  }
  if (IsIntKind(k)) {
    base::Result<int64_t> n = base::ParseInt(text, 10, IntBits(k));
    if (!n) return base::Unexpected(NumberKeyError(text));
    reflect::Value key = reflect::Value::New(key_type);
    key.SetInt(*n);
    return key;
  }
  if (IsUintKind(k)) {
    base::Result<uint64_t> n = base::ParseUint(text, 10, IntBits(k));
    if (!n) return base::Unexpected(NumberKeyError(text));
    reflect::Value key = reflect::Value::New(key_type);
    key.SetUint(*n);
    return key;
  }
  return base::Unexpected(UnsupportedKeyType(key_type));
}

base::Error MapCodec::EncodeValue(EncodeContext ec, ValueWriter& vw,
                                  const reflect::Value& v) const {
  if (!v.IsValid() || v.kind() != reflect::Kind::kMap) {
    return codec_support::EncoderError("MapEncodeValue", {}, {reflect::Kind::kMap}, v);
  }
  if (base::Error err = EnterNested(ec.depth)) return err;
  if (v.IsNil() && !opts_.encode_nil_as_empty && !ec.nil_map_as_empty) {
    // A writer that refuses the null (the top level takes only a document) gets an empty
    // document instead.
    if (!vw.WriteNull()) return nullptr;
  }
  base::Result<DocumentWriter*> dw = vw.WriteDocument();
  if (!dw) return dw.error();
  if (base::Error err = EncodeMapElements(ec, **dw, v, nullptr)) return err;
  return (*dw)->WriteDocumentEnd();
}

base::Error MapCodec::EncodeMapElements(
    EncodeContext ec, DocumentWriter& dw, const reflect::Value& map,
    const std::function<bool(std::string_view key)>& collides) const {
  const reflect::Type* elem_type = map.type()->elem();
  const ValueEncoder* elem_enc = nullptr;  // owned by the registry
  if (base::Result<const ValueEncoder*> enc = ec.FindEncoder(elem_type)) {
    elem_enc = *enc;
  } else if (elem_type->kind != reflect::Kind::kInterface) {
    return enc.error();
  }

  std::vector<Entry> entries;
  entries.reserve(map.Len());
  for (auto& [key, value] : map.MapEntries()) {
    base::Result<std::string> text = EncodeKey(key, ec.stringify_map_keys_with_fmt);
    if (!text) return text.error();
    entries.push_back(Entry{std::move(*text), key, value});
  }
  if (!std::is_sorted(entries.begin(), entries.end(), KeyLess)) {
    std::stable_sort(entries.begin(), entries.end(), KeyLess);
  }

  for (const Entry& e : entries) {
    if (collides && collides(e.text)) {
      return base::New(
          fmt::format("Key {} of inlined map conflicts with a struct field name", e.text));
    }
    // An element type without an encoder of its own is a dynamic-value slot: its content's type
    // decides, and a slot holding nothing is written as null.
    const ValueEncoder* enc = elem_enc;
    reflect::Value value = e.value;
    bool write_null = false;
    if (enc == nullptr) {
      value = e.value.Elem();
      if (!value.IsValid()) {
        write_null = true;
      } else {
        base::Result<const ValueEncoder*> found = ec.FindEncoder(value.type());
        if (!found) return found.error();
        enc = *found;
      }
    }
    base::Result<ValueWriter*> vw = dw.WriteDocumentElement(e.text);
    if (!vw) return vw.error();
    if (write_null) {
      if (base::Error err = (*vw)->WriteNull()) return err;
      continue;
    }
    if (base::Error err = enc->EncodeValue(ec, **vw, value)) return err;
  }
  return nullptr;
}

base::Error MapCodec::DecodeValue(DecodeContext dc, ValueReader& vr,
                                  const reflect::Value& v) const {
  auto refuse = [&v] {
    return codec_support::DecoderError("MapDecodeValue", {}, {reflect::Kind::kMap}, v);
  };
  if (v.kind() != reflect::Kind::kMap || (!v.CanSet() && v.IsNil())) return refuse();
  if (base::Error err = EnterNested(dc.depth)) return err;

  bsoncore::Type t = vr.Type();
  if (t == bsoncore::TypeNull || t == bsoncore::TypeUndefined) {
    // Null replaces the map with a null one, which needs a target that may be replaced.
    if (!v.CanSet()) return refuse();
    v.SetNil();
    return t == bsoncore::TypeNull ? vr.ReadNull() : vr.ReadUndefined();
  }
  if (t != bsoncore::TypeEmbeddedDocument && t != bsoncore::Type{0}) {
    return base::New(
        fmt::format("cannot decode {} into a {}", bsoncore::String(t), v.type()->name));
  }

  base::Result<DocumentReader*> dr = vr.ReadDocument();
  if (!dr) return dr.error();
  if (v.IsNil()) v.SetZero();
  if (v.Len() > 0 && (opts_.decode_zeros_map || dc.zero_maps)) v.MapClear();

  const reflect::Type* key_type = v.type()->key();
  const reflect::Type* elem_type = v.type()->elem();
  base::Result<const ValueDecoder*> dec = dc.FindDecoder(elem_type);
  if (!dec) return dec.error();
  const auto* type_dec = dynamic_cast<const TypeDecoder*>(*dec);  // once, not per entry

  for (;;) {
    base::Result<ReadElementResult> elem = (*dr)->ReadElement();
    if (!elem) return base::Is(elem.error(), ErrEOD) ? nullptr : elem.error();
    base::Result<reflect::Value> key = DecodeKey(elem->key, key_type);
    if (!key) return key.error();
    base::Result<reflect::Value> value =
        DecodeTypeOrValueWithInfo(**dec, type_dec, dc, *elem->value, elem_type);
    if (!value) return NewDecodeError(elem->key, value.error());
    v.SetMapIndex(*key, *value);
  }
}

}  // namespace quarro::bson
