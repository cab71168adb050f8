/*
 * Finds the encoder or decoder for a run-time type and keeps the tables the answer is drawn from.
 * A lookup tries the type table, then the interface list in registration order, then the slot for
 * the type's kind, and stores what the last two give in the type table. Registered codecs and
 * cached results therefore share one table, and interface or kind registrations made later do not
 * reach a type already cached there. Build copies all of it into a new registry.
 */
#include "legacybson/bson/bsoncodec/registry.h"

#include "base/format.h"
#include "base/panic.h"
#include "base/reflect/any.h"
#include "base/reflect/describe.h"
#include "legacybson/bson/bsoncodec/codec_internal.h"

namespace legacybson::bsoncodec {

// The kind tables have one slot per kind; a kind added to the type layer must grow them.
static_assert(reflect::kNumKinds == 27,
              "The capacity of kindEncoderCache is too small.\n"
              "This is due to a new type being added to the run-time type layer's kind "
              "enumeration.");

namespace {

const reflect::Type* MakeInterface(std::string name, reflect::Method m) {
  return reflect::NewInterfaceType(std::move(name), m).release();  // lives for the process
}

}  // namespace

// Each accessor builds its type once, on first use, and then returns the same pointer. That
// identity matters, because RegisterInterface recognises an interface already in its list by
// comparing addresses.
#define LEGACY_BSONCODEC_IFACE_(FN, NAME, METHOD)                                       \
  const reflect::Type* FN() {                                                           \
    static const reflect::Type* const t = MakeInterface(NAME, reflect::Method::METHOD); \
    return t;                                                                           \
  }
LEGACY_BSONCODEC_IFACE_(tValueMarshaler, "bsoncodec.ValueMarshaler", kLegacyMarshalBSONValue)
LEGACY_BSONCODEC_IFACE_(tValueUnmarshaler, "bsoncodec.ValueUnmarshaler", kLegacyUnmarshalBSONValue)
LEGACY_BSONCODEC_IFACE_(tMarshaler, "bsoncodec.Marshaler", kMarshalBSON)
LEGACY_BSONCODEC_IFACE_(tUnmarshaler, "bsoncodec.Unmarshaler", kUnmarshalBSON)
LEGACY_BSONCODEC_IFACE_(tProxy, "bsoncodec.Proxy", kProxyBSON)
LEGACY_BSONCODEC_IFACE_(tZeroer, "bsoncodec.Zeroer", kIsZero)
LEGACY_BSONCODEC_IFACE_(keyUnmarshalerType, "bsoncodec.KeyUnmarshaler", kUnmarshalKey)
LEGACY_BSONCODEC_IFACE_(keyMarshalerType, "bsoncodec.KeyMarshaler", kMarshalKey)
LEGACY_BSONCODEC_IFACE_(textUnmarshalerType, "encoding.TextUnmarshaler", kUnmarshalText)
LEGACY_BSONCODEC_IFACE_(textMarshalerType, "encoding.TextMarshaler", kMarshalText)
#undef LEGACY_BSONCODEC_IFACE_

const reflect::Type* tEmpty() { return reflect::TypeOf<reflect::Any>(); }

std::string ErrNoEncoder::Message() const {
  return "no encoder found for " + internal_codec::TypeText(Type);
}
std::string ErrNoDecoder::Message() const {
  return "no decoder found for " + internal_codec::TypeText(Type);
}
std::string ErrNoTypeMapEntry::Message() const {
  return "no type map entry found for " + std::string(Type.String());
}

// Locking notes: writers hold mu_ and publish a new immutable entry through the table (which
// orders its construction before its publication); readers find entries without a lock. Entries
// die with the cache, so a codec found stays valid while the registry lives.
template <class Codec>
const Registry::Held<Codec>* Registry::TypeCache<Codec>::NewEntry(
    std::shared_ptr<const Codec> c) const {
  // Replaced entries stay in the list, because a reader without the lock may still be using one.
  // Each is allocated on its own, so its address stays put when the list grows.
  entries_.push_back(std::make_unique<const Held<Codec>>(std::move(c)));
  return entries_.back().get();
}

template <class Codec>
std::shared_ptr<const Codec> Registry::TypeCache<Codec>::Load(const reflect::Type* t) const {
  // Null means either no entry or an entry holding a null codec; the lookups treat both alike and
  // go on to interfaces and kinds.
  const auto* e = static_cast<const Held<Codec>*>(table_.Find(t));
  return e == nullptr ? nullptr : e->codec;
}

template <class Codec>
std::shared_ptr<const Codec> Registry::TypeCache<Codec>::LoadOrStore(
    const reflect::Type* t, std::shared_ptr<const Codec> c) const {
  base::MutexLock lock(mu_);
  // Looked up again under the lock, since another thread may have stored a codec after the
  // caller's Load found none. The first one stored wins; an entry with a null codec counts as
  // absent and is replaced.
  const auto* e = static_cast<const Held<Codec>*>(table_.Find(t));
  if (e != nullptr && e->codec != nullptr) return e->codec;
  e = NewEntry(std::move(c));
  table_.Set(t, e);
  return e->codec;
}

// Replaces whatever is there, a registered codec or a cached one. Storing null hides the earlier
// codec, so the next lookup falls back to interfaces and kinds.
template <class Codec>
void Registry::TypeCache<Codec>::Store(const reflect::Type* t,
                                       std::shared_ptr<const Codec> c) const {
  base::MutexLock lock(mu_);
  table_.Set(t, NewEntry(std::move(c)));
}

template <class Codec>
void Registry::TypeCache<Codec>::CloneInto(const TypeCache& into) const {
  // Store takes the lock of the target while this one is held, so the target must be another
  // cache. The codecs are shared, but the target gets entries of its own and does not depend on
  // this cache's lifetime.
  base::MutexLock lock(mu_);
  table_.ForEach([&into](const reflect::Type* t, const void* v) {
    const auto* e = static_cast<const Held<Codec>*>(v);
    if (e != nullptr && e->codec != nullptr) into.Store(t, e->codec);
  });
}

Registry::Registry() = default;
Registry::~Registry() = default;

void Registry::RegisterTypeEncoder(const reflect::Type* t, EncoderPtr enc) {
  if (t != nullptr) typeEncoders.Store(t, std::move(enc));
}
void Registry::RegisterTypeDecoder(const reflect::Type* t, DecoderPtr dec) {
  if (t != nullptr) typeDecoders.Store(t, std::move(dec));
}

void Registry::RegisterKindEncoder(reflect::Kind k, EncoderPtr enc) {
  auto i = static_cast<size_t>(k);
  if (enc == nullptr || i >= kindEncoders.size()) return;
  kindEncoders[i].store(std::make_shared<const Held<ValueEncoder>>(std::move(enc)));
}

// A null decoder is stored in a holder, after which kindDecoder finds none for this kind.
void Registry::RegisterKindDecoder(reflect::Kind k, DecoderPtr dec) {
  auto i = static_cast<size_t>(k);
  if (i >= kindDecoders.size()) return;
  kindDecoders[i].store(std::make_shared<const Held<ValueDecoder>>(std::move(dec)));
}

namespace {
template <class Entries, class Codec>
void RegisterInterface(std::string_view op, Entries& entries, const reflect::Type* iface,
                       Codec codec) {
  if (iface == nullptr || iface->kind != reflect::Kind::kInterface) {
    base::Panic(
        base::Sprintf("%s expects a type with kind %s, got type %s with kind %s", op,
                      reflect::KindName(reflect::Kind::kInterface), internal_codec::TypeText(iface),
                      reflect::KindName(iface == nullptr ? reflect::Kind::kInvalid : iface->kind)));
  }
  using HeldT = typename Entries::value_type::second_type::element_type;
  auto held = std::make_shared<HeldT>(std::move(codec));
  // Registering an interface again swaps the codec in place and keeps its position; a new one goes
  // to the end. Position is priority, as the lookups stop at the first interface that matches.
  for (auto& [i, c] : entries) {
    if (i == iface) {
      c = std::move(held);
      return;
    }
  }
  entries.emplace_back(iface, std::move(held));
}
}  // namespace

void Registry::RegisterInterfaceEncoder(const reflect::Type* iface, EncoderPtr enc) {
  RegisterInterface("RegisterInterfaceEncoder", interfaceEncoders, iface, std::move(enc));
}
void Registry::RegisterInterfaceDecoder(const reflect::Type* iface, DecoderPtr dec) {
  RegisterInterface("RegisterInterfaceDecoder", interfaceDecoders, iface, std::move(dec));
}

void Registry::RegisterTypeMapEntry(bsontype::Type bt, const reflect::Type* t) {
  // Release pairs with the acquire in LookupTypeMapEntry, so a thread that sees the pointer also
  // sees the type behind it. Storing null takes the entry away.
  typeMap[bt.code].store(t, std::memory_order_release);
}

EncoderPtr Registry::kindEncoder(const reflect::Type* t) const {
  auto i = static_cast<size_t>(t->kind);
  if (i >= kindEncoders.size()) return nullptr;
  auto e = kindEncoders[i].load();
  return e == nullptr ? nullptr : e->codec;
}

DecoderPtr Registry::kindDecoder(const reflect::Type* t) const {
  auto i = static_cast<size_t>(t->kind);
  if (i >= kindDecoders.size()) return nullptr;
  auto e = kindDecoders[i].load();
  return e == nullptr ? nullptr : e->codec;
}

// The first interface that t or, with allow_addr, a pointer to t implements decides. Say A is
// registered before B, only the pointer implements A, and t itself implements B: the result pairs
// the codec of A with that of B as the alternative. Without B the alternative is the kind encoder,
// which may be null.
EncoderPtr Registry::lookupInterfaceEncoder(const reflect::Type* t, bool allow_addr) const {
  if (t == nullptr) return nullptr;
  for (const auto& [iface, held] : interfaceEncoders) {
    if (t->Implements(iface)) return held->codec;
    if (allow_addr && t->kind != reflect::Kind::kPointer && t->PointerImplements(iface)) {
      // The search for the alternative passes false: with true it would match the same interface
      // again and never end.
      EncoderPtr otherwise = lookupInterfaceEncoder(t, false);
      if (otherwise == nullptr) otherwise = kindEncoder(t);
      return std::make_shared<condAddrEncoder>(held->codec, std::move(otherwise));
    }
  }
  return nullptr;
}

// Mirrors lookupInterfaceEncoder, with the kind decoder as the last alternative.
DecoderPtr Registry::lookupInterfaceDecoder(const reflect::Type* t, bool allow_addr) const {
  if (t == nullptr) return nullptr;
  for (const auto& [iface, held] : interfaceDecoders) {
    if (t->Implements(iface)) return held->codec;
    if (allow_addr && t->kind != reflect::Kind::kPointer && t->PointerImplements(iface)) {
      DecoderPtr otherwise = lookupInterfaceDecoder(t, false);
      if (otherwise == nullptr) otherwise = kindDecoder(t);
      return std::make_shared<condAddrDecoder>(held->codec, std::move(otherwise));
    }
  }
  return nullptr;
}

base::Result<EncoderPtr> Registry::LookupEncoder(const reflect::Type* t) const {
  if (t == nullptr) return std::unexpected(base::Error(std::make_shared<ErrNoEncoder>(nullptr)));
  if (EncoderPtr enc = typeEncoders.Load(t)) return enc;
  if (EncoderPtr enc = lookupInterfaceEncoder(t, true)) {
    // The codec held by the table is returned, not the local one, so threads that race here agree
    // on one.
    return typeEncoders.LoadOrStore(t, std::move(enc));
  }
  if (EncoderPtr enc = kindEncoder(t)) return typeEncoders.LoadOrStore(t, std::move(enc));
  // Failures are not cached, so a later registration can still satisfy the same type.
  return std::unexpected(base::Error(std::make_shared<ErrNoEncoder>(t)));
}

base::Result<DecoderPtr> Registry::LookupDecoder(const reflect::Type* t) const {
  if (t == nullptr) return std::unexpected(ErrNilType);
  if (DecoderPtr dec = typeDecoders.Load(t)) return dec;
  if (DecoderPtr dec = lookupInterfaceDecoder(t, true)) {
    return typeDecoders.LoadOrStore(t, std::move(dec));
  }
  if (DecoderPtr dec = kindDecoder(t)) return typeDecoders.LoadOrStore(t, std::move(dec));
  return std::unexpected(base::Error(std::make_shared<ErrNoDecoder>(t)));
}

base::Result<const reflect::Type*> Registry::LookupTypeMapEntry(bsontype::Type bt) const {
  const reflect::Type* t = typeMap[bt.code].load(std::memory_order_acquire);
  if (t == nullptr) return std::unexpected(base::Error(std::make_shared<ErrNoTypeMapEntry>(bt)));
  return t;
}

std::shared_ptr<Registry> RegistryBuilder::Build() const {
  auto out = std::make_shared<Registry>();
  const Registry& in = *registry;
  // The copied lists share holders with the source, but registering replaces a holder rather than
  // changing it, so later registrations on either side stay apart.
  out->interfaceEncoders = in.interfaceEncoders;
  out->interfaceDecoders = in.interfaceDecoders;
  in.typeEncoders.CloneInto(out->typeEncoders);
  in.typeDecoders.CloneInto(out->typeDecoders);
  for (size_t i = 0; i < in.kindEncoders.size(); ++i) {
    out->kindEncoders[i].store(in.kindEncoders[i].load());
    out->kindDecoders[i].store(in.kindDecoders[i].load());
  }
  for (size_t i = 0; i < in.typeMap.size(); ++i) {
    out->typeMap[i].store(in.typeMap[i].load(std::memory_order_acquire), std::memory_order_release);
  }
  return out;
}

}  // namespace legacybson::bsoncodec
