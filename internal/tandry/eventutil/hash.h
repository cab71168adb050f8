// The routing hash: which processor of a group an event goes to. 32-bit FNV-1a over the 16 bytes of
// the event's collection UUID and then (DocumentHash) the bytes of its `_msh` value as encoded in
// the event (the 64-bit hash of the document's `_id` that the reader's pipeline adds, least
// significant byte first), modulo the number of processors. Every event of one document therefore
// reaches the same processor, in stream order; CollectionHash sends a whole collection to one.
// Reads the event in place, allocates nothing on success. Stateless; call from any thread.
//
//   HashFunc h;
//   auto [processor, err] = h.DocumentHash(ctx, dispatch, num_processors);

#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <utility>

#include "internal/tandry/cea/payload/payload.h"
#include "internal/tandry/tdcontext/context.h"
#include "quarro-driver/bsoncore/value.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry::eventutil {

namespace payload = cea::payload;

using shared::labelederror::LabeledError;

inline constexpr uint32_t kFNVOffsetBasis32 = 2166136261u;
inline constexpr uint32_t kFNVPrime32 = 16777619u;

// h after the bytes, one by one: h = (h XOR byte) * prime, kept to 32 bits. At run time eight
// bytes are loaded at once and taken from the word in order, lowest address first, which gives
// the same value with one load per eight bytes.
// h after the eight bytes at p, in the order of their addresses, each loaded on its own: a load
// per byte is one instruction where taking the byte out of a loaded word is two or three.
// REQUIRES: 8 readable bytes at p.
inline uint32_t FNV1a32Of8(const uint8_t* p, uint32_t h) {
  for (int j = 0; j < 8; ++j) h = (h ^ p[j]) * kFNVPrime32;
  return h;
}

constexpr uint32_t FNV1a32(std::span<const uint8_t> bytes, uint32_t h = kFNVOffsetBasis32) {
  std::size_t i = 0;
  if (!std::is_constant_evaluated()) {
    for (; bytes.size() - i >= 8; i += 8) {
      uint64_t w;
      std::memcpy(&w, bytes.data() + i, 8);
      if constexpr (std::endian::native != std::endian::little) w = std::byteswap(w);
      for (int j = 0; j < 8; ++j, w >>= 8) h = (h ^ static_cast<uint8_t>(w)) * kFNVPrime32;
    }
  }
  for (; i < bytes.size(); ++i) h = (h ^ bytes[i]) * kFNVPrime32;
  return h;
}

// What the dispatcher routes with.
class Hasher {
 public:
  virtual ~Hasher() = default;
  // REQUIRES: n >= 1. The processor for every event of the payload's collection.
  virtual uint32_t CollectionHash(const payload::DispatchEvent& d, uint32_t n) const = 0;
  // REQUIRES: n >= 1. The processor for the payload's document. An event without `_msh`, or with
  // an empty value there, cannot be routed: an error labelled failedBSONOperationError and
  // nonTransientError that names the event's `_id`.
  [[nodiscard]] virtual std::pair<uint32_t, LabeledError> DocumentHash(
      const tdcontext::C& ctx, const payload::DispatchEvent& d, uint32_t n) const = 0;
  // DocumentHash for a caller that has read the event's `_msh` value already (RoutingFields of
  // event_fields.h), which spares a walk of the event; the same answers and errors. By default
  // DocumentHash itself.
  [[nodiscard]] virtual std::pair<uint32_t, LabeledError> DocumentHashOf(
      const tdcontext::C& ctx, const payload::DispatchEvent& d,
      const quarro::bsoncore::Value& hash_field, uint32_t n) const {
    (void)hash_field;
    return DocumentHash(ctx, d, n);
  }
};

// A payload without a collection UUID hashes as the zero UUID.
class HashFunc final : public Hasher {
 public:
  uint32_t CollectionHash(const payload::DispatchEvent& d, uint32_t n) const override;
  [[nodiscard]] std::pair<uint32_t, LabeledError> DocumentHash(const tdcontext::C& ctx,
                                                               const payload::DispatchEvent& d,
                                                               uint32_t n) const override;
  [[nodiscard]] std::pair<uint32_t, LabeledError> DocumentHashOf(
      const tdcontext::C& ctx, const payload::DispatchEvent& d,
      const quarro::bsoncore::Value& hash_field, uint32_t n) const override;
};

}  // namespace tandry::eventutil
