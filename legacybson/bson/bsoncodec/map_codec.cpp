/*
 * Converts maps to BSON documents and back, with encodeKey turning each key into an element name
 * and decodeKey reversing it. EncodeValue settles null maps and opens the document, and
 * mapEncodeValue writes the members and closes it. DecodeValue adds to the map it is given unless
 * told to clear it first. The options are merged in NewMapCodec, and EncodeKeysWithStringer
 * changes both directions, so a document should be read with the same setting it was written with.
 */
#include "legacybson/bson/bsoncodec/map_codec.h"

#include <optional>
#include <utility>

#include "base/format.h"
#include "base/strconv.h"
#include "legacybson/bson/bsoncodec/decode_error.h"
#include "legacybson/bson/bsoncodec/registry.h"
#include "legacybson/bson/bsonrw/mode.h"

namespace legacybson::bsoncodec {
namespace {

using reflect::Kind;

// These range tests depend on the order of the Kind enumerators: a kind inserted between the two
// ends would count as an integer.
bool IsIntKind(Kind k) { return k >= Kind::kInt && k <= Kind::kInt64; }
bool IsUintKind(Kind k) { return k >= Kind::kUint && k <= Kind::kUintptr; }
bool IsFloatKind(Kind k) { return k == Kind::kFloat32 || k == Kind::kFloat64; }

// The width that limits key parsing, so that the text "300" is refused for an int8 key instead of
// wrapping round to 44. Machine-size and 64-bit kinds take the default.
int IntBits(Kind k) {
  switch (k) {
    case Kind::kInt8:
    case Kind::kUint8:
      return 8;
    case Kind::kInt16:
    case Kind::kUint16:
      return 16;
    case Kind::kInt32:
    case Kind::kUint32:
      return 32;
    default:
      return 64;
  }
}

base::Error UnsupportedKeyType(const reflect::Type* t) {
  return base::Errorf("unsupported key type: %v", t->name);
}

// The default text form of a key: its own String (or Error) text, integers in decimal, texts as
// they are; records, lists and the like are named by their type, so the rule never fails.
std::string KeyText(const reflect::Value& key) {
  // Tested before the methods are tried, because a null pointer has no object for them to run on.
  if (key.kind() == Kind::kPointer && key.IsNil()) return "<nil>";
  // Error is tried first and wins when a type has both. Passing false admits only methods that
  // need no address. As this comes before the number rules, an integer type with a String method
  // gives its name and not its digits.
  for (reflect::Method m : {reflect::Method::kError, reflect::Method::kString}) {
    if (std::optional<reflect::Value::Bound> b = key.MethodOf(m, false)) {
      return reinterpret_cast<reflect::StringFn>(b->fn)(b->self);
    }
  }
  const Kind k = key.kind();
  if (IsIntKind(k)) return base::FormatInt(key.Int());
  if (IsUintKind(k)) return base::FormatUint(key.Uint());
  if (k == Kind::kBool) return base::FormatBool(key.Bool());
  if (k == Kind::kString) return key.String();
  // Formatted at 32 bits to get the shortest text that reads back as the same float32: 0.1 stays
  // "0.1" and does not become "0.10000000149011612".
  if (k == Kind::kFloat32) return base::FormatFloat(key.Float(), 'g', -1, 32);
  if (k == Kind::kFloat64) return base::FormatFloat(key.Float(), 'g', -1, 64);
  return "<" + reflect::TypeName(key) + " Value>";
}

// MarshalKey or MarshalText on the key; a null pointer key has the empty text.
base::Result<std::string> CallTextHook(const reflect::Value& key, reflect::Method m) {
  if (key.kind() == Kind::kPointer && key.IsNil()) return std::string();
  std::optional<reflect::Value::Bound> b = key.MethodOf(m, false);
  if (!b) return base::Unexpected(UnsupportedKeyType(key.type()));
  return reinterpret_cast<reflect::MarshalTextFn>(b->fn)(b->self);
}

// UnmarshalKey or UnmarshalText into a fresh key; nullopt when the hook cannot be bound (a pointer
// key type, whose fresh zero value points nowhere).
std::optional<base::Result<reflect::Value>> CallUnmarshalHook(std::string_view text,
                                                              const reflect::Type* key_type,
                                                              reflect::Method m) {
  reflect::Value key = reflect::Value::New(key_type);
  // Passing true lets the method bind through the address of the new key, which it needs because
  // it fills the key in place.
  std::optional<reflect::Value::Bound> b = key.MethodOf(m, true);
  if (!b) return std::nullopt;
  if (base::Error err = reinterpret_cast<reflect::UnmarshalTextFn>(b->fn)(b->self, text)) {
    return base::Result<reflect::Value>(base::Unexpected(err));
  }
  return base::Result<reflect::Value>(key);
}

}  // namespace

// Merges the options from left to right: a later one wins, but only for the fields it sets. Null
// entries are skipped, and whatever nobody sets ends up false.
std::shared_ptr<MapCodec> NewMapCodec(
    std::initializer_list<const bsonoptions::MapCodecOptions*> opts) {
  bsonoptions::MapCodecOptions merged;
  for (const bsonoptions::MapCodecOptions* o : opts) {
    if (o == nullptr) continue;
    // Tests whether the option is present, not whether it is true, so an explicit false overrides
    // an earlier true.
    if (o->DecodeZerosMap) merged.DecodeZerosMap = o->DecodeZerosMap;
    if (o->EncodeNilAsEmpty) merged.EncodeNilAsEmpty = o->EncodeNilAsEmpty;
    if (o->EncodeKeysWithStringer) merged.EncodeKeysWithStringer = o->EncodeKeysWithStringer;
  }
  auto c = std::make_shared<MapCodec>();
  c->DecodeZerosMap = merged.DecodeZerosMap.value_or(false);
  c->EncodeNilAsEmpty = merged.EncodeNilAsEmpty.value_or(false);
  c->EncodeKeysWithStringer = merged.EncodeKeysWithStringer.value_or(false);
  return c;
}

void clearMap(const reflect::Value& m) { m.MapClear(); }

// One shared codec with all options off, built on the first call. It is never freed, so the
// reference stays usable even while other static objects are being destroyed at exit.
const std::shared_ptr<const MapCodec>& defaultMapCodec() {
  static const auto* const c = new std::shared_ptr<const MapCodec>(NewMapCodec());
  return *c;
}

// The order of the rules matters. A key of string kind is used as it is before any hook is
// considered, and a hook goes before the plain integer form. Floats, booleans and other kinds
// without a hook are refused unless keys are turned into text by KeyText.
base::Result<std::string> MapCodec::encodeKey(const reflect::Value& key, bool stringify) const {
  if (EncodeKeysWithStringer || stringify) return KeyText(key);
  const Kind k = key.kind();
  if (k == Kind::kString) return key.String();
  const reflect::Type* t = key.type();
  if (t->Implements(keyMarshalerType())) return CallTextHook(key, reflect::Method::kMarshalKey);
  if (t->Implements(textMarshalerType())) return CallTextHook(key, reflect::Method::kMarshalText);
  if (IsIntKind(k)) return base::FormatInt(key.Int());
  if (IsUintKind(k)) return base::FormatUint(key.Uint());
  return base::Unexpected(UnsupportedKeyType(t));
}

// Unlike encodeKey, this tries the hooks before the string rule, so a string type with an
// unmarshal method gets its call.
base::Result<reflect::Value> MapCodec::decodeKey(std::string_view text,
                                                 const reflect::Type* key_type) const {
  // With EncodeKeysWithStringer the names were not written by MarshalKey, so UnmarshalKey is
  // passed over; the text hook is still tried.
  if (!EncodeKeysWithStringer && key_type->PointerImplements(keyUnmarshalerType())) {
    // An empty optional means that the hook could not be bound, and the next rule gets its turn.
    // An error from the hook itself is returned.
    if (auto r = CallUnmarshalHook(text, key_type, reflect::Method::kUnmarshalKey)) return *r;
  }
  if (key_type->PointerImplements(textUnmarshalerType())) {
    if (auto r = CallUnmarshalHook(text, key_type, reflect::Method::kUnmarshalText)) return *r;
  }
  const Kind k = key_type->kind;
  reflect::Value key = reflect::Value::New(key_type);
  if (k == Kind::kString) {
    key.SetString(std::string(text));
    return key;
  }
  if (IsIntKind(k)) {
    base::Result<int64_t> n = base::ParseInt(text, 10, IntBits(k));
    if (!n) return base::Unexpected(base::Errorf("failed to unmarshal number key %v", text));
    key.SetInt(*n);
    return key;
  }
  if (IsUintKind(k)) {
    base::Result<uint64_t> n = base::ParseUint(text, 10, IntBits(k));
    if (!n) return base::Unexpected(base::Errorf("failed to unmarshal number key %v", text));
    key.SetUint(*n);
    return key;
  }
  // Without the option encodeKey refuses float keys, and so does this.
  if (IsFloatKind(k) && EncodeKeysWithStringer) {
    base::Result<double> f = base::ParseFloat(text, 64);
    if (!f) {
      return base::Unexpected(
          base::Errorf("Map key is defined to be a decimal type (%v) but got error %w",
                       reflect::KindName(k), f.error()));
    }
    key.SetFloat(*f);  // a float32 key keeps the nearest float32
    return key;
  }
  return base::Unexpected(UnsupportedKeyType(key_type));
}

base::Error MapCodec::EncodeValue(EncodeContext ec, bsonrw::ValueWriter& vw,
                                  const reflect::Value& val) const {
  if (!val.IsValid() || val.kind() != Kind::kMap) {
    return MakeArgError<ValueEncoderError>("MapEncodeValue", {}, {Kind::kMap}, val);
  }
  // Null is written only when neither the codec nor the context asks for an empty document. A null
  // map that gets past this block has no entries and comes out as an empty document.
  if (val.IsNil() && !EncodeNilAsEmpty && !ec.nilMapAsEmpty) {
    // A writer that refuses the null (the top level takes only a document) gets an empty
    // document instead.
    if (vw.WriteNull() == nullptr) return nullptr;
  }
  if (base::Error err = EnterNested(ec.depth)) return err;
  auto dw = vw.WriteDocument();
  if (!dw) return dw.error();
  return mapEncodeValue(ec, **dw, val, nullptr);
}

// Expects a document that is already open and closes it at the end. A caller that puts a map
// inline among its own fields must therefore write those fields first and must not close the
// document again. The nesting level is the caller's to count, as EncodeValue does.
base::Error MapCodec::mapEncodeValue(
    EncodeContext ec, bsonrw::DocumentWriter& dw, const reflect::Value& val,
    const std::function<bool(std::string_view key)>& collides) const {
  const reflect::Type* elem_type = val.type()->elem();
  EncoderPtr elem_enc;
  // A missing encoder is tolerated for interface elements only, since their encoder depends on the
  // value each member holds. elem_enc then stays null, and the lookup inside the loop works from
  // the member.
  if (auto enc = ec.LookupEncoder(elem_type)) {
    elem_enc = *std::move(enc);
  } else if (elem_type->kind != Kind::kInterface) {
    return enc.error();
  }

  for (const auto& [key, member] : val.MapEntries()) {
    base::Result<std::string> text = encodeKey(key, ec.stringifyMapKeysWithFmt);
    if (!text) return text.error();
    // Compares the encoded name, as that is what would clash in the document. An empty function,
    // as EncodeValue passes, turns the check off.
    if (collides && collides(*text)) {
      return base::Errorf("Key %s of inlined map conflicts with a struct field name", KeyText(key));
    }
    ElementEncoder e = lookupElementEncoder(ec, elem_enc, member);
    // Real failures return before the element name is written. errInvalidValue only means that
    // there is no value to encode, and such a member is written as null below.
    if (e.err != nullptr && !base::Is(e.err, errInvalidValue)) return e.err;
    auto ew = dw.WriteDocumentElement(*text);
    if (!ew) return ew.error();
    if (e.err != nullptr) {
      if (base::Error err = (*ew)->WriteNull()) return err;
      continue;
    }
    // Uses e.val and not member, because the lookup returns the encoder together with the value it
    // is meant for.
    if (base::Error err = e.enc->EncodeValue(ec, **ew, e.val)) return err;
  }
  return dw.WriteDocumentEnd();
}

base::Error MapCodec::DecodeValue(DecodeContext dc, bsonrw::ValueReader& vr,
                                  const reflect::Value& val) const {
  auto refuse = [&val] {
    return MakeArgError<ValueDecoderError>("MapDecodeValue", {}, {Kind::kMap}, val);
  };
  // A map that cannot be replaced is still accepted if it is not null, since entries can be added
  // to it in place.
  if (val.kind() != Kind::kMap || (!val.CanSet() && val.IsNil())) return refuse();

  const bsontype::Type t = vr.Type();
  if (t == bsontype::Null || t == bsontype::Undefined) {
    // Null replaces the map by a null one, which needs a target that may be replaced: a map
    // handed in directly is refused before anything is read.
    if (!val.CanSet()) return refuse();
    val.SetNil();
    return t == bsontype::Null ? vr.ReadNull() : vr.ReadUndefined();
  }
  if (t.code != 0 && t != bsontype::EmbeddedDocument) {
    return base::Errorf("cannot decode %v into a %s", std::string(t.String()), val.type()->name);
  }
  if (base::Error err = EnterNested(dc.depth)) return err;

  auto dr = vr.ReadDocument();
  if (!dr) return dr.error();
  // A null map that could not be replaced was refused at the top, so this one can be changed.
  if (val.IsNil()) val.SetZero();
  // Without clearing, old entries survive: {a: 1, b: 2} decoded from {b: 3} becomes {a: 1, b: 3},
  // and with clearing only {b: 3}. It comes after the type check and the opening of the document,
  // so a value refused there does not cost the map its entries.
  if (val.Len() > 0 && (DecodeZerosMap || dc.zeroMaps)) clearMap(val);

  const reflect::Type* key_type = val.type()->key();
  const reflect::Type* elem_type = val.type()->elem();
  auto dec = dc.LookupDecoder(elem_type);
  if (!dec) return dec.error();
  const auto* td = dynamic_cast<const typeDecoder*>(dec->get());  // once, not per member
  // For untyped members only: nested documents are then to take the type of this map.
  if (elem_type == tEmpty()) dc.Ancestor = val.type();

  for (;;) {
    auto elem = (*dr)->ReadElement();
    if (!elem) return base::Is(elem.error(), bsonrw::ErrEOD) ? nullptr : elem.error();
    base::Result<reflect::Value> key = decodeKey(elem->first, key_type);
    if (!key) return key.error();
    base::Result<reflect::Value> member =
        decodeTypeOrValueWithInfo(**dec, td, dc, *elem->second, elem_type, true);
    if (!member) return newDecodeError(elem->first, member.error());
    // Members go straight into the map, so those read before a failing element stay in it.
    val.SetMapIndex(*key, *member);
  }
}

}  // namespace legacybson::bsoncodec
