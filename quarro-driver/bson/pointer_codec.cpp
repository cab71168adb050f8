/*
 * Encodes and decodes pointers by handing the pointed-to value to the codec of its own type. Both
 * directions find that codec through CachedCodec, each with its own cache and its own context for
 * the registry lookup. Nulls are settled before any cache is touched, so a pointer type that has
 * only carried nulls gets no entry.
 */
#include "quarro-driver/bson/pointer_codec.h"

#include <mutex>
#include <utility>

#include "quarro-driver/bson/codec_support.h"

namespace quarro::bson {
namespace {

using reflect::Kind;

// The codec recorded for pointer type `pt`, looking the pointed-to type up on first use. The
// first caller to record wins, so concurrent first uses all get one codec. The codec lives as
// long as the cache entry, which stays until ReleaseCaches.
template <class Codec, class Cache, class Lookup, class NoneError>
base::Result<const Codec*> CachedCodec(Cache& cache, const reflect::Type* pt, Lookup lookup,
                                       NoneError none) {
  using Entry = typename Cache::Entry;
  if (const auto* e = static_cast<const Entry*>(cache.table.Find(pt))) {
    if (e->codec == nullptr) return base::Unexpected(none());
    return e->codec.get();
  }
  // The lookup runs before the mutex is taken, so it never holds up another thread's insertion.
  // Two threads may therefore both look up the same type; the second Find, under the lock, makes
  // the later one drop its result.
  auto found = lookup(pt->elem());
  std::shared_ptr<const Codec> codec = found ? *found : nullptr;
  base::MutexLock lock(cache.mu);
  const auto* e = static_cast<const Entry*>(cache.table.Find(pt));
  const bool inserted = e == nullptr;
  if (inserted) {
    cache.entries.push_back(std::make_unique<const Entry>(Entry{std::move(codec)}));
    e = cache.entries.back().get();
    // The table gets a raw pointer, so the entry must already be owned and complete: a lock-free
    // reader may pick it up at once. Growth of the vector moves only the owning pointers, not the
    // entries.
    cache.table.Set(pt, e);
  }
  // A failed lookup is reported only by the caller that recorded it. One that failed but lost the
  // race follows the recorded entry and may still get a codec.
  if (inserted && !found) return base::Unexpected(found.error());
  if (e->codec == nullptr) return base::Unexpected(none());
  return e->codec.get();
}

// Forgets every pointer type, then destroys the entries. REQUIRES: no call uses the cache.
template <class Cache>
void ClearCache(Cache& cache) {
  base::MutexLock lock(cache.mu);
  // The table goes first because its pointers refer to the entries destroyed next.
  cache.table.Clear();
  cache.entries.clear();
}

}  // namespace

void PointerCodec::ReleaseCaches() const {
  ClearCache(ecache_);
  ClearCache(dcache_);
}

base::Error PointerCodec::EncodeValue(EncodeContext ec, ValueWriter& vw,
                                      const reflect::Value& v) const {
  if (v.kind() != Kind::kPointer) {
    // An invalid Value has no pointer kind, yet is written as null and not refused.
    if (!v.IsValid()) return vw.WriteNull();
    return codec_support::EncoderError("PointerCodec.EncodeValue", {}, {Kind::kPointer}, v);
  }
  if (v.IsNil()) return vw.WriteNull();
  const reflect::Type* pt = v.type();
  auto enc = CachedCodec<ValueEncoder>(
      ecache_, pt, [&ec](const reflect::Type* t) { return ec.LookupEncoder(t); },
      [pt] { return base::MakeError<ErrNoEncoder>(pt); });
  if (!enc) return enc.error();
  if (base::Error err = EnterNested(ec.depth)) return err;
  return (*enc)->EncodeValue(ec, vw, v.Elem());
}

base::Error PointerCodec::DecodeValue(DecodeContext dc, ValueReader& vr,
                                      const reflect::Value& v) const {
  if (!v.CanSet() || v.kind() != Kind::kPointer) {
    return codec_support::DecoderError("PointerCodec.DecodeValue", {}, {Kind::kPointer}, v);
  }
  if (vr.Type() == TypeNull) {
    v.SetNil();
    // Setting the pointer to null does not advance the reader; the null itself must still be
    // consumed.
    return vr.ReadNull();
  }
  if (vr.Type() == TypeUndefined) {
    v.SetNil();
    return vr.ReadUndefined();
  }
  // Needed before v.Elem() is used as the decoding target. It precedes the codec lookup, so the
  // pointer is already non-null if a later step fails.
  if (v.IsNil()) v.SetNew();
  const reflect::Type* pt = v.type();
  auto dec = CachedCodec<ValueDecoder>(
      dcache_, pt, [&dc](const reflect::Type* t) { return dc.LookupDecoder(t); },
      [pt] { return base::MakeError<ErrNoDecoder>(pt); });
  if (!dec) return dec.error();
  if (base::Error err = EnterNested(dc.depth)) return err;
  return (*dec)->DecodeValue(dc, vr, v.Elem());
}

}  // namespace quarro::bson
