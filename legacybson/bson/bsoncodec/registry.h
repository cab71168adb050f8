// Registry: which encoder writes and which decoder fills a value of each program type, found by
// exact type, then by the hooks the type provides (an earlier hook before a later one; for each,
// the type itself before its pointer), then by kind; found answers are memoised under the exact
// type, misses never. Also the type map for empty-interface targets. RegistryBuilder holds a
// registry while it is filled; Build gives an independent copy sharing the codec instances.
//
// Thread safety: lookups and the type, kind and type-map registrations may run from any thread at
// once; a lookup of a type seen before is one lock-free table read. Interface registrations and
// Build must not run while the same registry is used elsewhere.

#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/reflect/type.h"
#include "base/reflect/type_table.h"
#include "base/thread_annotations.h"
#include "legacybson/bson/bsoncodec/codec.h"
#include "legacybson/bson/bsontype/bsontype.h"

namespace legacybson::bsoncodec {

// "no encoder found for " and the type's display name ("<nil>" for none).
class ErrNoEncoder final : public base::ErrorImpl {
 public:
  explicit ErrNoEncoder(const reflect::Type* t) : Type(t) {}
  std::string Message() const override;
  std::string_view TypeName() const override { return "bsoncodec.ErrNoEncoder"; }
  const reflect::Type* Type;
};

class ErrNoDecoder final : public base::ErrorImpl {
 public:
  explicit ErrNoDecoder(const reflect::Type* t) : Type(t) {}
  std::string Message() const override;
  std::string_view TypeName() const override { return "bsoncodec.ErrNoDecoder"; }
  const reflect::Type* Type;
};

class ErrNoTypeMapEntry final : public base::ErrorImpl {
 public:
  explicit ErrNoTypeMapEntry(bsontype::Type t) : Type(t) {}
  std::string Message() const override;
  std::string_view TypeName() const override { return "bsoncodec.ErrNoTypeMapEntry"; }
  bsontype::Type Type;
};

inline const base::Error ErrNilType = base::New("cannot perform a decoder lookup on <nil>");
inline const base::Error errInvalidValue = base::New("cannot encode invalid element");
inline const base::Error errCannotTruncate =
    base::New("float64 can only be truncated to a lower precision type when truncation is enabled");

// The hook interface types of this library (kind interface). The value hooks are the ones whose
// type code is bsontype::Type; the current library's never match here.
const reflect::Type* tValueMarshaler();      // MarshalBSONValue with a bsontype::Type code
const reflect::Type* tValueUnmarshaler();    // UnmarshalBSONValue with a bsontype::Type code
const reflect::Type* tMarshaler();           // MarshalBSON
const reflect::Type* tUnmarshaler();         // UnmarshalBSON
const reflect::Type* tProxy();               // ProxyBSON
const reflect::Type* tZeroer();              // IsZero
const reflect::Type* keyUnmarshalerType();   // UnmarshalKey
const reflect::Type* keyMarshalerType();     // MarshalKey
const reflect::Type* textUnmarshalerType();  // UnmarshalText
const reflect::Type* textMarshalerType();    // MarshalText
const reflect::Type* tEmpty();               // the empty interface: reflect::Any

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  void RegisterTypeEncoder(const reflect::Type* t, EncoderPtr enc);
  void RegisterTypeDecoder(const reflect::Type* t, DecoderPtr dec);
  // Ignored for a none encoder or a kind past the last.
  void RegisterKindEncoder(reflect::Kind k, EncoderPtr enc);
  // Ignored for a kind past the last; a none decoder clears the kind.
  void RegisterKindDecoder(reflect::Kind k, DecoderPtr dec);
  // REQUIRES: iface of kind interface (else the fatal path). Replaces in place, else appends.
  void RegisterInterfaceEncoder(const reflect::Type* iface, EncoderPtr enc);
  void RegisterInterfaceDecoder(const reflect::Type* iface, DecoderPtr dec);
  void RegisterTypeMapEntry(bsontype::Type bt, const reflect::Type* t);

  [[nodiscard]] base::Result<EncoderPtr> LookupEncoder(const reflect::Type* t) const;
  [[nodiscard]] base::Result<DecoderPtr> LookupDecoder(const reflect::Type* t) const;
  [[nodiscard]] base::Result<const reflect::Type*> LookupTypeMapEntry(bsontype::Type bt) const;

 private:
  friend class RegistryBuilder;

  // Keeps a codec held by this registry (CodecHolds) while the entry lives.
  template <class Codec>
  struct Held {
    explicit Held(std::shared_ptr<const Codec> c) : codec(std::move(c)) {
      if (codec != nullptr) codec->Hold();
    }
    ~Held() {
      if (codec != nullptr) codec->Unhold();
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    const std::shared_ptr<const Codec> codec;
  };

  // Exact type to codec; reads lock-free, writers serialised by mu_. Entries are kept until the
  // cache dies, so a codec a reader found stays valid.
  template <class Codec>
  class TypeCache {
   public:
    std::shared_ptr<const Codec> Load(const reflect::Type* t) const;
    std::shared_ptr<const Codec> LoadOrStore(const reflect::Type* t,
                                             std::shared_ptr<const Codec> c) const EXCLUDES(mu_);
    void Store(const reflect::Type* t, std::shared_ptr<const Codec> c) const EXCLUDES(mu_);
    // Every entry holding a codec, into `into`. Lock order: this cache's lock, then into's (a
    // cache is only cloned into a fresh one that nothing else locks yet).
    void CloneInto(const TypeCache& into) const EXCLUDES(mu_);

   private:
    const Held<Codec>* NewEntry(std::shared_ptr<const Codec> c) const REQUIRES(mu_);
    mutable base::Mutex mu_;
    mutable reflect::TypeTable table_;  // type -> const Held<Codec>*; written under mu_
    mutable std::vector<std::unique_ptr<const Held<Codec>>> entries_ GUARDED_BY(mu_);
  };

  template <class Codec>
  using KindSlots = std::array<std::atomic<std::shared_ptr<const Held<Codec>>>, reflect::kNumKinds>;

  EncoderPtr lookupInterfaceEncoder(const reflect::Type* t, bool allow_addr) const;
  DecoderPtr lookupInterfaceDecoder(const reflect::Type* t, bool allow_addr) const;
  EncoderPtr kindEncoder(const reflect::Type* t) const;
  DecoderPtr kindDecoder(const reflect::Type* t) const;

  std::vector<std::pair<const reflect::Type*, std::shared_ptr<const Held<ValueEncoder>>>>
      interfaceEncoders;
  std::vector<std::pair<const reflect::Type*, std::shared_ptr<const Held<ValueDecoder>>>>
      interfaceDecoders;
  TypeCache<ValueEncoder> typeEncoders;
  TypeCache<ValueDecoder> typeDecoders;
  KindSlots<ValueEncoder> kindEncoders;
  KindSlots<ValueDecoder> kindDecoders;
  std::array<std::atomic<const reflect::Type*>, 256> typeMap{};
};

// Fills a registry; Build copies it. Not thread-safe.
class RegistryBuilder {
 public:
  RegistryBuilder() : registry(std::make_unique<Registry>()) {}
  RegistryBuilder& RegisterDefaultDecoder(reflect::Kind k, DecoderPtr dec) {
    registry->RegisterKindDecoder(k, std::move(dec));
    return *this;
  }
  // A new registry with the builder's entries, memoised ones included; the codec instances are
  // shared, the tables are not: later registrations on either side stay unseen by the other.
  std::shared_ptr<Registry> Build() const;

  std::unique_ptr<Registry> registry;  // being filled
};

}  // namespace legacybson::bsoncodec
