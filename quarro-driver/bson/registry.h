// The codec registry: which encoder and decoder handle the values of each program type, found by
// exact type first, then by the value hooks the type implements (possibly only through a pointer
// to it), then by the type's kind; and the type map that tells the dynamic-value decoder which
// program type a BSON value of each type becomes. Also the codecs' shared vocabulary: the codec
// interfaces, the encode and decode contexts with their option flags, the hook interface types, the
// conditional-address codecs and the lookup errors.
//
// Thread safety: lookups may run from any number of threads at once, also concurrently with
// exact-type, kind and type-map registrations. Interface registrations must be finished before the
// registry is shared. A registry is used through shared_ptr and lives as long as its last user.
// A lookup of a type already seen takes no lock and writes no shared memory, so encoders and
// decoders on many threads do not slow one another down.
//
//   std::shared_ptr<Registry> r = NewRegistry();            // the default codecs
//   auto enc = r->LookupEncoder(reflect::TypeOf<Progress>());
//   if (!enc) return enc.error();
//   base::Error err = (*enc)->EncodeValue(EncodeContext{r.get()}, writer, reflect::Value::Of(p));

#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/reflect/type.h"
#include "base/reflect/value.h"
#include "base/thread_annotations.h"
#include "quarro-driver/bson/primitive.h"
#include "quarro-driver/bson/type_table.h"
#include "quarro-driver/bson/value_reader.h"
#include "quarro-driver/bson/value_writer.h"

namespace quarro::bson {

namespace reflect = base::reflect;

class Registry;

// How deep composite codecs may nest (records, lists, arrays, maps, documents, pointers and
// dynamic values inside one another) before encoding or decoding fails with ErrMaxNestingDepth, so
// that deep input can never exhaust the stack. A document decoded into a dynamic value uses two
// levels (the dynamic value and the document), so documents nest about 200 deep.
inline constexpr int kMaxNestingDepth = 400;
inline const base::Error& ErrMaxNestingDepth =
    base::Sentinel(base::New("maximum nesting depth of 400 exceeded"));

// Counts one more level in `depth` (a context's field, on the codec's own copy of the context);
// ErrMaxNestingDepth past the limit.
[[nodiscard]] inline base::Error EnterNested(int& depth) {
  return ++depth > kMaxNestingDepth ? ErrMaxNestingDepth : nullptr;
}

// Passed by value to every EncodeValue. Every flag is off by default; the Encoder's options turn
// them on for one encoder. `registry` is where nested codecs are looked up; it outlives the call.
struct EncodeContext {
  const Registry* registry = nullptr;
  bool min_size = false;  // an integer is written as int32 when it fits
  bool error_on_inline_duplicates = false;
  bool stringify_map_keys_with_fmt = false;
  bool nil_map_as_empty = false;
  bool nil_slice_as_empty = false;
  bool nil_byte_slice_as_empty = false;
  bool omit_zero_struct = false;
  bool omit_empty = false;
  bool use_json_struct_tags = false;
  int depth = 0;  // nesting level, see EnterNested

  [[nodiscard]] base::Result<std::shared_ptr<const class ValueEncoder>> LookupEncoder(
      const reflect::Type* t) const;
  // As Registry::FindEncoder: the registry's codec without taking a reference.
  [[nodiscard]] base::Result<const class ValueEncoder*> FindEncoder(const reflect::Type* t) const;
};

// Passed by value to every DecodeValue. `default_document_type` null means D.
struct DecodeContext {
  const Registry* registry = nullptr;
  bool truncate = false;
  const reflect::Type* default_document_type = nullptr;
  bool binary_as_slice = false;
  bool object_id_as_hex_string = false;
  bool use_json_struct_tags = false;
  bool use_local_time_zone = false;
  bool zero_maps = false;
  bool zero_structs = false;
  int depth = 0;  // nesting level, see EnterNested

  [[nodiscard]] base::Result<std::shared_ptr<const class ValueDecoder>> LookupDecoder(
      const reflect::Type* t) const;
  // As Registry::FindDecoder.
  [[nodiscard]] base::Result<const class ValueDecoder*> FindDecoder(const reflect::Type* t) const;
  [[nodiscard]] base::Result<const reflect::Type*> LookupTypeMapEntry(bsoncore::Type bt) const;
};

// Writes the value to the writer. Codecs hold no per-call state; any number of calls may run at
// once on different writers.
class ValueEncoder {
 public:
  virtual ~ValueEncoder() = default;
  [[nodiscard]] virtual base::Error EncodeValue(EncodeContext ec, ValueWriter& vw,
                                                const reflect::Value& v) const = 0;
  // Drops whatever codecs this codec keeps of its own (caches that may refer back to codecs of
  // the same registry, itself included). The registry calls it when it is destroyed, which
  // breaks those reference cycles; no other caller needs it.
  virtual void ReleaseCaches() const {}
};

// Reads the reader's current value into the settable value `v`.
class ValueDecoder {
 public:
  virtual ~ValueDecoder() = default;
  [[nodiscard]] virtual base::Error DecodeValue(DecodeContext dc, ValueReader& vr,
                                                const reflect::Value& v) const = 0;
  // As ValueEncoder::ReleaseCaches.
  virtual void ReleaseCaches() const {}
};

// Decodes the current value into a fresh value of type t and returns it. Decoders that can do so
// implement this beside ValueDecoder; DecodeTypeOrValueWithInfo asks for it with dynamic_cast.
class TypeDecoder {
 public:
  virtual ~TypeDecoder() = default;
  [[nodiscard]] virtual base::Result<reflect::Value> DecodeType(DecodeContext dc, ValueReader& vr,
                                                                const reflect::Type* t) const = 0;
};

using EncoderPtr = std::shared_ptr<const ValueEncoder>;
using DecoderPtr = std::shared_ptr<const ValueDecoder>;

using EncodeFn = base::Error (*)(EncodeContext, ValueWriter&, const reflect::Value&);
using DecodeFn = base::Error (*)(DecodeContext, ValueReader&, const reflect::Value&);
using DecodeTypeFn = base::Result<reflect::Value> (*)(DecodeContext, ValueReader&,
                                                      const reflect::Type*);

// A plain function serving as an encoder.
class ValueEncoderFunc final : public ValueEncoder {
 public:
  explicit ValueEncoderFunc(EncodeFn fn) : fn_(fn) {}
  base::Error EncodeValue(EncodeContext ec, ValueWriter& vw,
                          const reflect::Value& v) const override {
    return fn_(ec, vw, v);
  }

 private:
  EncodeFn fn_;
};

class ValueDecoderFunc final : public ValueDecoder {
 public:
  explicit ValueDecoderFunc(DecodeFn fn) : fn_(fn) {}
  base::Error DecodeValue(DecodeContext dc, ValueReader& vr,
                          const reflect::Value& v) const override {
    return fn_(dc, vr, v);
  }

 private:
  DecodeFn fn_;
};

// A value-decoding function and a type-decoding function as one decoder.
class DecodeAdapter final : public ValueDecoder, public TypeDecoder {
 public:
  DecodeAdapter(DecodeFn value_fn, DecodeTypeFn type_fn) : value_fn_(value_fn), type_fn_(type_fn) {}
  base::Error DecodeValue(DecodeContext dc, ValueReader& vr,
                          const reflect::Value& v) const override {
    return value_fn_(dc, vr, v);
  }
  base::Result<reflect::Value> DecodeType(DecodeContext dc, ValueReader& vr,
                                          const reflect::Type* t) const override {
    return type_fn_(dc, vr, t);
  }

 private:
  DecodeFn value_fn_;
  DecodeTypeFn type_fn_;
};

inline EncoderPtr EncoderOf(EncodeFn fn) { return std::make_shared<ValueEncoderFunc>(fn); }
inline DecoderPtr DecoderOf(DecodeFn fn) { return std::make_shared<ValueDecoderFunc>(fn); }
inline DecoderPtr DecoderOf(DecodeFn value_fn, DecodeTypeFn type_fn) {
  return std::make_shared<DecodeAdapter>(value_fn, type_fn);
}

// The hook interface types (kind interface), and the dynamic-value type every type implements.
// Program types implement a hook by declaring the method (base/reflect/type.h, Method): declared
// const, the type implements it; declared non-const, only a pointer to it does (addressable
// values).
const reflect::Type* ValueMarshalerType();    // MarshalBSONValue
const reflect::Type* MarshalerType();         // MarshalBSON
const reflect::Type* ValueUnmarshalerType();  // UnmarshalBSONValue
const reflect::Type* UnmarshalerType();       // UnmarshalBSON
const reflect::Type* ZeroerType();            // IsZero
const reflect::Type* KeyMarshalerType();      // MarshalKey
const reflect::Type* KeyUnmarshalerType();    // UnmarshalKey
const reflect::Type* TextMarshalerType();     // MarshalText
const reflect::Type* TextUnmarshalerType();   // UnmarshalText
const reflect::Type* EmptyInterfaceType();    // bson::Value

// "no encoder found for " and the type's display name ("<nil>" for an absent type).
class ErrNoEncoder final : public base::ErrorImpl {
 public:
  explicit ErrNoEncoder(const reflect::Type* t) : type_(t) {}
  std::string Message() const override;
  std::string_view TypeName() const override { return "quarro::bson::ErrNoEncoder"; }
  const reflect::Type* Type() const { return type_; }

 private:
  const reflect::Type* type_;
};

// "no decoder found for " and the type's display name.
class ErrNoDecoder final : public base::ErrorImpl {
 public:
  explicit ErrNoDecoder(const reflect::Type* t) : type_(t) {}
  std::string Message() const override;
  std::string_view TypeName() const override { return "quarro::bson::ErrNoDecoder"; }
  const reflect::Type* Type() const { return type_; }

 private:
  const reflect::Type* type_;
};

// "no type map entry found for " and the BSON type's name.
class ErrNoTypeMapEntry final : public base::ErrorImpl {
 public:
  explicit ErrNoTypeMapEntry(bsoncore::Type t) : type_(t) {}
  std::string Message() const override;
  std::string_view TypeName() const override { return "quarro::bson::ErrNoTypeMapEntry"; }
  bsoncore::Type Type() const { return type_; }

 private:
  bsoncore::Type type_;
};

// What a refusing codec received: the handle's type (null for the invalid handle) and whether it
// was settable. The handle itself is not kept, since the storage it designates may not outlive
// the error.
struct ReceivedValue {
  const reflect::Type* type = nullptr;
  bool settable = false;

  static ReceivedValue Of(const reflect::Value& v) { return {v.type(), v.CanSet()}; }
};

// What ValueEncoderError and ValueDecoderError share: the refusing codec's name, the types and
// kinds it accepts, and what it received.
class CodecRefusalError : public base::ErrorImpl {
 public:
  CodecRefusalError(std::string name, std::vector<const reflect::Type*> types,
                    std::vector<reflect::Kind> kinds, const reflect::Value& received)
      : name_(std::move(name)),
        types_(std::move(types)),
        kinds_(std::move(kinds)),
        received_(ReceivedValue::Of(received)) {}

  const std::string& Name() const { return name_; }
  const std::vector<const reflect::Type*>& Types() const { return types_; }
  const std::vector<reflect::Kind>& Kinds() const { return kinds_; }
  const ReceivedValue& Received() const { return received_; }

 protected:
  // The accepted names joined with ", " (the map kind shows as "map[string]*").
  std::string ExpectedText() const;
  // The received type's display name, "invalid" for the invalid handle.
  std::string ReceivedText() const;

 private:
  std::string name_;
  std::vector<const reflect::Type*> types_;
  std::vector<reflect::Kind> kinds_;
  ReceivedValue received_;
};

// "<Name> can only encode valid <types and kinds>, but got <received type>".
class ValueEncoderError final : public CodecRefusalError {
 public:
  using CodecRefusalError::CodecRefusalError;
  std::string Message() const override;
  std::string_view TypeName() const override { return "quarro::bson::ValueEncoderError"; }
};

// "<Name> can only decode valid and settable <...>, but got [unsettable ]<received type>".
class ValueDecoderError final : public CodecRefusalError {
 public:
  using CodecRefusalError::CodecRefusalError;
  std::string Message() const override;
  std::string_view TypeName() const override { return "quarro::bson::ValueDecoderError"; }
};

// Made by the lookup for a type whose pointer, but not the type itself, implements a hook: an
// addressable value goes to `can_addr`, any other to `otherwise` (which may be null).
class CondAddrEncoder final : public ValueEncoder {
 public:
  CondAddrEncoder(EncoderPtr can_addr, EncoderPtr otherwise)
      : can_addr_(std::move(can_addr)), otherwise_(std::move(otherwise)) {}
  base::Error EncodeValue(EncodeContext ec, ValueWriter& vw,
                          const reflect::Value& v) const override;
  const EncoderPtr& can_addr() const { return can_addr_; }
  const EncoderPtr& otherwise() const { return otherwise_; }

 private:
  EncoderPtr can_addr_;
  EncoderPtr otherwise_;
};

class CondAddrDecoder final : public ValueDecoder {
 public:
  CondAddrDecoder(DecoderPtr can_addr, DecoderPtr otherwise)
      : can_addr_(std::move(can_addr)), otherwise_(std::move(otherwise)) {}
  base::Error DecodeValue(DecodeContext dc, ValueReader& vr,
                          const reflect::Value& v) const override;
  const DecoderPtr& can_addr() const { return can_addr_; }
  const DecoderPtr& otherwise() const { return otherwise_; }

 private:
  DecoderPtr can_addr_;
  DecoderPtr otherwise_;
};

class Registry {
 public:
  // An empty registry (no codecs at all). NewRegistry gives one with the default codecs.
  Registry();
  // Lets every codec it holds drop its caches first (ReleaseCaches), then destroys them.
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Sets the exact-type entry, replacing any earlier one, memoised ones included.
  void RegisterTypeEncoder(const reflect::Type* t, EncoderPtr enc);
  void RegisterTypeDecoder(const reflect::Type* t, DecoderPtr dec);
  // Fills a kind slot. A null encoder is ignored; a null decoder empties the slot.
  void RegisterKindEncoder(reflect::Kind k, EncoderPtr enc);
  void RegisterKindDecoder(reflect::Kind k, DecoderPtr dec);
  // Replaces the codec of an existing entry for `iface` in place, else appends one. `iface` must
  // be of kind interface (a misuse stops the process). Not thread-safe: call while building.
  void RegisterInterfaceEncoder(const reflect::Type* iface, EncoderPtr enc);
  void RegisterInterfaceDecoder(const reflect::Type* iface, DecoderPtr dec);
  // Sets the program type that a BSON value of type `bt` becomes in a dynamic value; null makes
  // later lookups of `bt` fail.
  void RegisterTypeMapEntry(bsoncore::Type bt, const reflect::Type* t);

  // By exact type, then interface hooks (conditional on addressability where only a pointer
  // implements one), then kind. A success is memoised for the type; a failure is not.
  [[nodiscard]] base::Result<EncoderPtr> LookupEncoder(const reflect::Type* t) const;
  [[nodiscard]] base::Result<DecoderPtr> LookupDecoder(const reflect::Type* t) const;
  // The same lookups, giving the codec without taking a reference to it (a shared_ptr copy
  // would make every thread write the codec's reference count). The codec is owned by the
  // registry and lives as long as it, even when a later registration replaces it; every encode
  // and decode runs within its registry's lifetime, so codecs use these for nested values.
  [[nodiscard]] base::Result<const ValueEncoder*> FindEncoder(const reflect::Type* t) const;
  [[nodiscard]] base::Result<const ValueDecoder*> FindDecoder(const reflect::Type* t) const;
  [[nodiscard]] base::Result<const reflect::Type*> LookupTypeMapEntry(bsoncore::Type bt) const;

 private:
  // The exact-type entries and memoised lookups of one direction. Reads take no lock: the
  // table maps a type to an Entry, and entries are immutable and kept until the cache is
  // destroyed, so a reader may use the entry (and its codec) it found even after a writer
  // replaced it. Writers (registrations and first lookups) are serialised by mu_.
  template <class Codec>
  class TypeCache {
   public:
    // The codec held for t, or null. Lock-free; the codec lives as long as the cache.
    const Codec* Find(const reflect::Type* t) const;
    // The same as an owning pointer.
    std::shared_ptr<const Codec> Load(const reflect::Type* t) const;
    // Stores `c` unless a non-null entry is present; returns the entry now held.
    std::shared_ptr<const Codec> LoadOrStore(const reflect::Type* t, std::shared_ptr<const Codec> c)
        EXCLUDES(mu_);
    void Store(const reflect::Type* t, std::shared_ptr<const Codec> c) EXCLUDES(mu_);
    void ReleaseAll() const EXCLUDES(mu_);  // ReleaseCaches on every codec held

   private:
    struct Entry {
      std::shared_ptr<const Codec> codec;  // null: registered as null, reads as absent
    };
    const Entry* NewEntry(std::shared_ptr<const Codec> c) REQUIRES(mu_);

    mutable base::Mutex mu_;  // serialises writers
    TypeTable table_;         // type -> const Entry*; read lock-free, written under mu_
    std::vector<std::unique_ptr<const Entry>> entries_ GUARDED_BY(mu_);  // every entry made
  };

  template <class Codec>
  using KindSlots = std::array<std::atomic<std::shared_ptr<const Codec>>, reflect::kNumKinds>;

  EncoderPtr LookupInterfaceEncoder(const reflect::Type* t, bool allow_addr) const;
  DecoderPtr LookupInterfaceDecoder(const reflect::Type* t, bool allow_addr) const;
  EncoderPtr KindEncoder(const reflect::Type* t) const;
  DecoderPtr KindDecoder(const reflect::Type* t) const;

  std::vector<std::pair<const reflect::Type*, EncoderPtr>> interface_encoders_;
  std::vector<std::pair<const reflect::Type*, DecoderPtr>> interface_decoders_;
  TypeCache<ValueEncoder> type_encoders_;
  TypeCache<ValueDecoder> type_decoders_;
  // Kind slots are read only by first lookups of a type (later ones find the memoised codec), so
  // the lock inside atomic<shared_ptr> is off the hot path.
  KindSlots<ValueEncoder> kind_encoders_;
  KindSlots<ValueDecoder> kind_decoders_;
  // The type map, indexed by the BSON type byte; null means no entry. Each slot is one pointer
  // stored and loaded atomically, so registrations and lookups need no lock.
  std::array<std::atomic<const reflect::Type*>, 256> type_map_{};
};

// A registry with the default codecs and type map; every call builds a new one.
std::shared_ptr<Registry> NewRegistry();

// Decodes one value of type t with decoder `vd`: through DecodeType when vd offers it (converting
// a result of another type to t, as a named type over the same underlying type), else by decoding
// into a fresh settable zero value of t.
[[nodiscard]] base::Result<reflect::Value> DecodeTypeOrValueWithInfo(const ValueDecoder& vd,
                                                                     DecodeContext dc,
                                                                     ValueReader& vr,
                                                                     const reflect::Type* t);
// The same with vd's type-decoding side already found (`td`: dynamic_cast of &vd, null when vd
// has none), for loops that decode many values with one decoder.
[[nodiscard]] base::Result<reflect::Value> DecodeTypeOrValueWithInfo(const ValueDecoder& vd,
                                                                     const TypeDecoder* td,
                                                                     DecodeContext dc,
                                                                     ValueReader& vr,
                                                                     const reflect::Type* t);

}  // namespace quarro::bson
