/*
 * Resolves a program type to the codec that encodes or decodes it, and a BSON type to the program
 * type it becomes. A lookup reads the per-type cache first; on a miss it walks the hook list in
 * registration order, then reads the slot of the type's kind, and stores what it found back in the
 * cache. Explicit exact-type registrations live in that same cache, so they override memoised
 * results. Hooks that only a pointer implements are wrapped in a codec that decides for each value
 * by its addressability. The encode and decode contexts forward to the registry, and the refusal
 * and lookup errors build their texts here.
 */
#include "quarro-driver/bson/registry.h"

#include <mutex>

#include "base/format.h"
#include "base/panic.h"
#include "base/reflect/describe.h"
#include "quarro-driver/bson/value.h"

namespace quarro::bson {

// The kind slots size themselves by kNumKinds and a kind's number is their index. This check makes
// a change in the number of kinds stop the build, so that the new kind's codecs get considered.
static_assert(reflect::kNumKinds == 27,
              "The capacity of kindEncoderCache is too small.\n"
              "This is due to a new type being added to the kind enumeration.");

namespace {

// Accepts null because the lookup errors are also made for an absent type.
std::string TypeText(const reflect::Type* t) { return t == nullptr ? "<nil>" : t->name; }

// The accepted names of a refusing codec, then the received type's text.
std::string ExpectedNames(const std::vector<const reflect::Type*>& types,
                          const std::vector<reflect::Kind>& kinds) {
  std::string out;
  // The separator goes in only once there is text, so no accepted types and kinds give an empty
  // string. One type named A plus the map kind gives "A, map[string]*".
  auto add = [&out](std::string_view name) {
    if (!out.empty()) out += ", ";
    out += name;
  };
  for (const reflect::Type* t : types) add(TypeText(t));
  for (reflect::Kind k : kinds)
    add(k == reflect::Kind::kMap ? "map[string]*" : reflect::KindName(k));
  return out;
}

// A null type means the invalid handle, which has no name to read, so the name of the invalid kind
// stands in; TypeText would print "<nil>" instead.
std::string ReceivedText(const ReceivedValue& r) {
  return r.type == nullptr ? std::string(reflect::KindName(reflect::Kind::kInvalid)) : r.type->name;
}

// Each call makes a distinct type, even for the same name and method. The accessors below
// therefore call it once and keep the pointer.
const reflect::Type* MakeInterface(std::string name, reflect::Method m) {
  return reflect::NewInterfaceType(std::move(name), m).release();  // lives for the process
}

}  // namespace

// The function-local static is initialised once, even when several threads make the first call, so
// callers share one pointer. RegisterInterface recognises an existing entry by comparing that
// pointer, which a second instance of the type would defeat. The other hook accessors work the
// same way.
const reflect::Type* ValueMarshalerType() {
  static const reflect::Type* t =
      MakeInterface("bson.ValueMarshaler", reflect::Method::kMarshalBSONValue);
  return t;
}
const reflect::Type* MarshalerType() {
  static const reflect::Type* t = MakeInterface("bson.Marshaler", reflect::Method::kMarshalBSON);
  return t;
}
const reflect::Type* ValueUnmarshalerType() {
  static const reflect::Type* t =
      MakeInterface("bson.ValueUnmarshaler", reflect::Method::kUnmarshalBSONValue);
  return t;
}
const reflect::Type* UnmarshalerType() {
  static const reflect::Type* t =
      MakeInterface("bson.Unmarshaler", reflect::Method::kUnmarshalBSON);
  return t;
}
const reflect::Type* ZeroerType() {
  static const reflect::Type* t = MakeInterface("bson.Zeroer", reflect::Method::kIsZero);
  return t;
}
const reflect::Type* KeyMarshalerType() {
  static const reflect::Type* t = MakeInterface("bson.KeyMarshaler", reflect::Method::kMarshalKey);
  return t;
}
const reflect::Type* KeyUnmarshalerType() {
  static const reflect::Type* t =
      MakeInterface("bson.KeyUnmarshaler", reflect::Method::kUnmarshalKey);
  return t;
}
const reflect::Type* TextMarshalerType() {
  static const reflect::Type* t =
      MakeInterface("encoding.TextMarshaler", reflect::Method::kMarshalText);
  return t;
}
const reflect::Type* TextUnmarshalerType() {
  static const reflect::Type* t =
      MakeInterface("encoding.TextUnmarshaler", reflect::Method::kUnmarshalText);
  return t;
}
// Not made by MakeInterface: this is the type of Value itself, so a codec registered under it by
// exact type is the one found when a Value is looked up.
const reflect::Type* EmptyInterfaceType() { return reflect::TypeOf<Value>(); }

std::string ErrNoEncoder::Message() const { return "no encoder found for " + TypeText(type_); }
std::string ErrNoDecoder::Message() const { return "no decoder found for " + TypeText(type_); }
std::string ErrNoTypeMapEntry::Message() const {
  return "no type map entry found for " + std::string(bsoncore::String(type_));
}

std::string CodecRefusalError::ExpectedText() const { return ExpectedNames(types_, kinds_); }
// The qualified name is needed, as the unqualified one would find this member, which takes no
// argument.
std::string CodecRefusalError::ReceivedText() const {
  return quarro::bson::ReceivedText(received_);
}

std::string ValueEncoderError::Message() const {
  return base::Sprintf("%s can only encode valid %s, but got %s", Name(), ExpectedText(),
                       ReceivedText());
}

std::string ValueDecoderError::Message() const {
  std::string received = ReceivedText();
  // A received type named A thus reads "unsettable A" when the handle could not be set, which
  // tells a wrong type apart from a right type passed without write access.
  if (!Received().settable) received = "unsettable " + received;
  return base::Sprintf("%s can only decode valid and settable %s, but got %s", Name(),
                       ExpectedText(), received);
}

// The choice falls here and not in the lookup because the memoised codec serves a whole type,
// while addressability differs from value to value.
base::Error CondAddrEncoder::EncodeValue(EncodeContext ec, ValueWriter& vw,
                                         const reflect::Value& v) const {
  if (v.CanAddr()) return can_addr_->EncodeValue(ec, vw, v);
  if (otherwise_ != nullptr) return otherwise_->EncodeValue(ec, vw, v);
  // The lookup of this type succeeded, so a value that is not addressable and has no fallback gets
  // its missing-encoder error only now.
  return base::Error(std::make_shared<ErrNoEncoder>(v.type()));
}

// This class has no TypeDecoder side, even if the decoders it wraps do. DecodeTypeOrValueWithInfo
// therefore makes the value first and comes through here, where the addressability test can be
// applied.
base::Error CondAddrDecoder::DecodeValue(DecodeContext dc, ValueReader& vr,
                                         const reflect::Value& v) const {
  if (v.CanAddr()) return can_addr_->DecodeValue(dc, vr, v);
  if (otherwise_ != nullptr) return otherwise_->DecodeValue(dc, vr, v);
  return base::Error(std::make_shared<ErrNoDecoder>(v.type()));
}

// Locking notes for TypeCache. Writers hold mu_; they make a new immutable Entry for every change
// and publish it through the table (which orders the entry's construction before its
// publication, see type_table.cpp). Readers find the entry without a lock. An entry, and the
// codec it owns, is destroyed only with the cache, so a codec a reader found stays valid while
// the registry lives even if it was replaced meanwhile. A reader that misses an entry published
// concurrently takes the slow path, whose LoadOrStore re-checks under mu_.

template <class Codec>
const typename Registry::TypeCache<Codec>::Entry* Registry::TypeCache<Codec>::NewEntry(
    std::shared_ptr<const Codec> c) {
  // The vector holds pointers, so its growth moves those and not the entries; the addresses
  // already published in the table stay valid.
  entries_.push_back(std::make_unique<const Entry>(Entry{std::move(c)}));
  return entries_.back().get();
}

// Null covers two cases, no entry for t and an entry registered with a null codec. Callers treat
// both as a miss.
template <class Codec>
const Codec* Registry::TypeCache<Codec>::Find(const reflect::Type* t) const {
  const auto* e = static_cast<const Entry*>(table_.Find(t));
  return e == nullptr ? nullptr : e->codec.get();
}

// Copying the shared_ptr writes the codec's reference count, which is what Find avoids for nested
// values.
template <class Codec>
std::shared_ptr<const Codec> Registry::TypeCache<Codec>::Load(const reflect::Type* t) const {
  const auto* e = static_cast<const Entry*>(table_.Find(t));
  return e == nullptr ? nullptr : e->codec;
}

// Two threads may miss t together and each work out a codec. The first to get the lock stores its
// own; the second finds that entry, returns its codec and drops the one it brought. An exact-type
// registration that slipped in between is kept in the same way.
template <class Codec>
std::shared_ptr<const Codec> Registry::TypeCache<Codec>::LoadOrStore(
    const reflect::Type* t, std::shared_ptr<const Codec> c) {
  base::MutexLock lock(mu_);
  const auto* e = static_cast<const Entry*>(table_.Find(t));
  if (e != nullptr && e->codec != nullptr) return e->codec;  // a null entry reads as absent
  e = NewEntry(std::move(c));
  table_.Set(t, e);
  // Read from the entry, because c was moved from.
  return e->codec;
}

// Replaces unconditionally, unlike LoadOrStore. Storing null makes t read as absent, so its next
// lookup goes through hooks and kind again.
template <class Codec>
void Registry::TypeCache<Codec>::Store(const reflect::Type* t, std::shared_ptr<const Codec> c) {
  base::MutexLock lock(mu_);
  table_.Set(t, NewEntry(std::move(c)));
}

// The lock is held while the codecs run their ReleaseCaches, so an override must not call back
// into a locking method of this cache.
template <class Codec>
void Registry::TypeCache<Codec>::ReleaseAll() const {
  base::MutexLock lock(mu_);
  // Only the codecs the cache holds now, as replaced codecs were let go when they were replaced.
  table_.ForEach([](const reflect::Type*, const void* v) {
    const auto* e = static_cast<const Entry*>(v);
    if (e != nullptr && e->codec != nullptr) e->codec->ReleaseCaches();
  });
}

Registry::Registry() = default;

// One codec can be reached repeatedly, for example a kind codec memoised under several types and
// still in its slot, so ReleaseCaches has to tolerate being called again. The members are
// destroyed after this body, so the codecs are still alive while it runs.
Registry::~Registry() {
  for (const auto& [i, c] : interface_encoders_) {
    // Interface registration checks the interface type but not the codec, so an entry can hold
    // null.
    if (c != nullptr) c->ReleaseCaches();
  }
  for (const auto& [i, c] : interface_decoders_) {
    if (c != nullptr) c->ReleaseCaches();
  }
  type_encoders_.ReleaseAll();
  type_decoders_.ReleaseAll();
  for (const auto& slot : kind_encoders_) {
    if (auto c = slot.load()) c->ReleaseCaches();
  }
  for (const auto& slot : kind_decoders_) {
    if (auto c = slot.load()) c->ReleaseCaches();
  }
}

void Registry::RegisterTypeEncoder(const reflect::Type* t, EncoderPtr enc) {
  type_encoders_.Store(t, std::move(enc));
}

void Registry::RegisterTypeDecoder(const reflect::Type* t, DecoderPtr dec) {
  type_decoders_.Store(t, std::move(dec));
}

// Changes only what later first lookups see. A type of this kind that was already looked up keeps
// its memoised encoder until an exact-type registration replaces it.
void Registry::RegisterKindEncoder(reflect::Kind k, EncoderPtr enc) {
  auto i = static_cast<size_t>(k);
  if (enc == nullptr || i >= kind_encoders_.size()) return;
  kind_encoders_[i].store(std::move(enc));
}

void Registry::RegisterKindDecoder(reflect::Kind k, DecoderPtr dec) {
  auto i = static_cast<size_t>(k);
  // Null passes on purpose of the contract, unlike in the encoder case; a type of this kind with
  // no exact entry and no hook then fails with ErrNoDecoder.
  if (i >= kind_decoders_.size()) return;
  kind_decoders_[i].store(std::move(dec));
}

namespace {

// Shared by both directions, whose lists differ only in codec type. The position in the list is
// the priority: lookups take the first entry that matches.
template <class Entries, class Codec>
void RegisterInterface(std::string_view op, Entries& entries, const reflect::Type* iface,
                       Codec codec) {
  // The null test must come first, as the kind is read through the pointer; the message below
  // repeats the same care.
  if (iface == nullptr || iface->kind != reflect::Kind::kInterface) {
    base::Panic(
        base::Sprintf("%s expects a type with kind %s, got type %s with kind %s", op,
                      reflect::KindName(reflect::Kind::kInterface), TypeText(iface),
                      reflect::KindName(iface == nullptr ? reflect::Kind::kInvalid : iface->kind)));
  }
  for (auto& [i, c] : entries) {
    if (i == iface) {
      // Overwriting in place keeps the entry's priority. With hooks A and B registered in that
      // order, registering A again leaves it ahead of B.
      c = std::move(codec);
      return;
    }
  }
  entries.emplace_back(iface, std::move(codec));
}

}  // namespace

void Registry::RegisterInterfaceEncoder(const reflect::Type* iface, EncoderPtr enc) {
  RegisterInterface("RegisterInterfaceEncoder", interface_encoders_, iface, std::move(enc));
}

void Registry::RegisterInterfaceDecoder(const reflect::Type* iface, DecoderPtr dec) {
  RegisterInterface("RegisterInterfaceDecoder", interface_decoders_, iface, std::move(dec));
}

void Registry::RegisterTypeMapEntry(bsoncore::Type bt, const reflect::Type* t) {
  // Types live for the process, so a reader needs nothing beyond the pointer itself.
  type_map_[bsoncore::Byte(bt)].store(t, std::memory_order_release);
}

// Needs a non-null t, which the callers have checked. An empty slot and a kind beyond the slots
// both give null.
EncoderPtr Registry::KindEncoder(const reflect::Type* t) const {
  auto i = static_cast<size_t>(t->kind);
  return i < kind_encoders_.size() ? kind_encoders_[i].load() : nullptr;
}

DecoderPtr Registry::KindDecoder(const reflect::Type* t) const {
  auto i = static_cast<size_t>(t->kind);
  return i < kind_decoders_.size() ? kind_decoders_[i].load() : nullptr;
}

// For each hook, the type's own methods are tested before those of its pointer. Suppose hook A
// comes before hook B, only the pointer to t implements A, and t itself implements B: the walk
// stops at A and returns a conditional encoder that uses A for addressable values and B for the
// rest.
EncoderPtr Registry::LookupInterfaceEncoder(const reflect::Type* t, bool allow_addr) const {
  if (t == nullptr) return nullptr;
  for (const auto& [iface, enc] : interface_encoders_) {
    if (t->Implements(iface)) return enc;
    if (allow_addr && t->kind != reflect::Kind::kPointer && t->PointerImplements(iface)) {
      // Passing false looks only for hooks t itself implements, so the recursion ends after one
      // level and the fallback is never another conditional encoder. Without such a hook the
      // kind's encoder is the fallback.
      EncoderPtr otherwise = LookupInterfaceEncoder(t, false);
      if (otherwise == nullptr) otherwise = KindEncoder(t);
      return std::make_shared<CondAddrEncoder>(enc, std::move(otherwise));
    }
  }
  return nullptr;
}

// Same walk as for encoders. With a non-const unmarshal method on t and no other hook, addressable
// values go to the hook and others to the kind's decoder.
DecoderPtr Registry::LookupInterfaceDecoder(const reflect::Type* t, bool allow_addr) const {
  if (t == nullptr) return nullptr;
  for (const auto& [iface, dec] : interface_decoders_) {
    if (t->Implements(iface)) return dec;
    if (allow_addr && t->kind != reflect::Kind::kPointer && t->PointerImplements(iface)) {
      DecoderPtr otherwise = LookupInterfaceDecoder(t, false);
      if (otherwise == nullptr) otherwise = KindDecoder(t);
      return std::make_shared<CondAddrDecoder>(dec, std::move(otherwise));
    }
  }
  return nullptr;
}

base::Result<EncoderPtr> Registry::LookupEncoder(const reflect::Type* t) const {
  if (t == nullptr) return std::unexpected(base::Error(std::make_shared<ErrNoEncoder>(nullptr)));
  if (EncoderPtr enc = type_encoders_.Load(t)) return enc;
  // First lookup of t: work the codec out and memoise it (the first one stored wins).
  auto& cache = const_cast<TypeCache<ValueEncoder>&>(type_encoders_);
  // Hooks come before the kind, so a record type with its own marshal method is not written field
  // by field.
  if (EncoderPtr enc = LookupInterfaceEncoder(t, true)) return cache.LoadOrStore(t, std::move(enc));
  if (EncoderPtr enc = KindEncoder(t)) return cache.LoadOrStore(t, std::move(enc));
  // Nothing is stored on failure, so a codec registered later is found by the next lookup.
  return std::unexpected(base::Error(std::make_shared<ErrNoEncoder>(t)));
}

base::Result<DecoderPtr> Registry::LookupDecoder(const reflect::Type* t) const {
  // A plain error, not an ErrNoDecoder, so a caller that tests for that type will not match this
  // case.
  if (t == nullptr) return std::unexpected(base::New("cannot perform a decoder lookup on <nil>"));
  if (DecoderPtr dec = type_decoders_.Load(t)) return dec;
  // Memoising changes the cache inside a const lookup; LoadOrStore takes the cache's lock, so
  // concurrent first lookups are serialised there.
  auto& cache = const_cast<TypeCache<ValueDecoder>&>(type_decoders_);
  if (DecoderPtr dec = LookupInterfaceDecoder(t, true)) return cache.LoadOrStore(t, std::move(dec));
  if (DecoderPtr dec = KindDecoder(t)) return cache.LoadOrStore(t, std::move(dec));
  return std::unexpected(base::Error(std::make_shared<ErrNoDecoder>(t)));
}

base::Result<const ValueEncoder*> Registry::FindEncoder(const reflect::Type* t) const {
  if (const ValueEncoder* enc = type_encoders_.Find(t)) return enc;
  // The slow path memoises; the cache keeps what it returns alive as long as the registry.
  base::Result<EncoderPtr> found = LookupEncoder(t);
  if (!found) return std::unexpected(found.error());
  return found->get();
}

base::Result<const ValueDecoder*> Registry::FindDecoder(const reflect::Type* t) const {
  if (const ValueDecoder* dec = type_decoders_.Find(t)) return dec;
  base::Result<DecoderPtr> found = LookupDecoder(t);
  if (!found) return std::unexpected(found.error());
  // The shared_ptr in found goes away on return. The pointer outlives it because LookupDecoder
  // hands out only codecs that a cache entry owns.
  return found->get();
}

base::Result<const reflect::Type*> Registry::LookupTypeMapEntry(bsoncore::Type bt) const {
  // The acquire load pairs with the release store in RegisterTypeMapEntry, so a reader that sees
  // the pointer also sees the type built before it was registered.
  const reflect::Type* t = type_map_[bsoncore::Byte(bt)].load(std::memory_order_acquire);
  if (t == nullptr) return std::unexpected(base::Error(std::make_shared<ErrNoTypeMapEntry>(bt)));
  return t;
}

// The context's registry defaults to null and is dereferenced unchecked here and in the forwarders
// below, so it must be set before a codec looks anything up.
base::Result<EncoderPtr> EncodeContext::LookupEncoder(const reflect::Type* t) const {
  return registry->LookupEncoder(t);
}

base::Result<DecoderPtr> DecodeContext::LookupDecoder(const reflect::Type* t) const {
  return registry->LookupDecoder(t);
}

base::Result<const ValueEncoder*> EncodeContext::FindEncoder(const reflect::Type* t) const {
  return registry->FindEncoder(t);
}

base::Result<const ValueDecoder*> DecodeContext::FindDecoder(const reflect::Type* t) const {
  return registry->FindDecoder(t);
}

base::Result<const reflect::Type*> DecodeContext::LookupTypeMapEntry(bsoncore::Type bt) const {
  return registry->LookupTypeMapEntry(bt);
}

// Does the dynamic_cast on every call; a loop over many elements should find td once and use the
// other overload.
base::Result<reflect::Value> DecodeTypeOrValueWithInfo(const ValueDecoder& vd, DecodeContext dc,
                                                       ValueReader& vr, const reflect::Type* t) {
  return DecodeTypeOrValueWithInfo(vd, dynamic_cast<const TypeDecoder*>(&vd), dc, vr, t);
}

// td must be the type-decoding side of vd itself, since only one of the two is used: td when
// present, vd otherwise.
base::Result<reflect::Value> DecodeTypeOrValueWithInfo(const ValueDecoder& vd,
                                                       const TypeDecoder* td, DecodeContext dc,
                                                       ValueReader& vr, const reflect::Type* t) {
  if (td != nullptr) {
    auto v = td->DecodeType(dc, vr, t);
    if (!v) return v;
    if (v->type() != t) {
      // Asked before Convert so that an unsuitable result becomes an error for the caller. For
      // example, when t is a named type over string and the decoder returns a plain string, the
      // types differ but the conversion is possible.
      if (!v->CanConvert(t)) {
        return std::unexpected(
            base::Errorf("cannot convert a decoded %s to %s", TypeText(v->type()), TypeText(t)));
      }
      // A fresh, settable value of t, as the caller stores or appends it.
      reflect::Value out = reflect::Value::New(t);
      out.Set(v->Convert(t));
      return out;
    }
    return v;
  }
  reflect::Value v = reflect::Value::New(t);
  // On failure the partly filled value is dropped and only the error leaves the function.
  if (base::Error err = vd.DecodeValue(dc, vr, v)) return std::unexpected(err);
  return v;
}

}  // namespace quarro::bson
