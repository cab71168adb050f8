#include "internal/tandry/eventutil/hash.h"

#include <cstring>

#include "base/format.h"
#include "internal/tandry/invariant/invariant.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-go/truncate/truncate.h"
#include "shared/labelederror/builder.h"
#include "shared/labelederror/label.h"

namespace tandry::eventutil {

namespace {

namespace bc = quarro::bsoncore;
namespace le = shared::labelederror;

inline constexpr std::string_view kHashField = "_msh";

// The hash of the collection UUID is the start of every document hash, and a dispatcher sees one
// collection's events in runs: each thread keeps the last UUID it hashed with its hash, which a
// compare of the 16 bytes reuses (sixteen dependent multiplications are most of a routing pass).
[[gnu::always_inline]] inline uint32_t UUIDHash(const payload::DispatchEvent& d) {
  static constexpr quarrogo::uuid::UUID::Bytes kZero{};
  // Computed here, at compile time, so that the thread's copy starts as constant data and its
  // reads need no check that it has been made.
  static constexpr uint32_t kZeroHash = FNV1a32(kZero);
  struct Last {
    quarrogo::uuid::UUID::Bytes uuid{};
    uint32_t hash = kZeroHash;
  };
  constinit thread_local Last last;
  const quarrogo::uuid::UUID::Bytes& uuid = d.CollectionUUID ? d.CollectionUUID->bytes() : kZero;
  if (std::memcmp(uuid.data(), last.uuid.data(), uuid.size()) != 0) {
    last.uuid = uuid;
    last.hash = FNV1a32(uuid);
  }
  return last.hash;
}

// The error of an event without a routing hash, out of line: the routing of every other event
// builds no text and keeps a small frame.
[[gnu::cold]] [[gnu::noinline]] LabeledError EmptyHashFieldError(const payload::DispatchEvent& d) {
  // The reader's pipeline adds the field to every event it keeps, so the server sent an event
  // the pipeline did not shape: the sync cannot place it and stops.
  auto id = d.Event.Core().LookupErr("_id");
  const std::string id_text =
      id ? quarrogo::truncate::TruncateText(id->String()) : std::string("<no _id key!>");
  return le::NewBuilder(base::Sprintf("the '%s' field of document with _id = '%s' is empty "
                                      "so we cannot produce a DocumentHash",
                                      kHashField, id_text))
      .WithLabels(le::kFailedBSONOperationError, le::kNonTransientError)
      .Build();
}

// DocumentHashOf of no processors or an empty _msh, out of line: the routing of every other event
// saves no registers for the check and the error.
[[gnu::cold]] [[gnu::noinline]] std::pair<uint32_t, LabeledError> UnroutableDocumentHash(
    const tdcontext::C& ctx, const payload::DispatchEvent& d, const bc::Value& msh, uint32_t n) {
  if (n < 1) invariant::Assert(&ctx, false, "cannot hash an event among %d processors", n);
  if (msh.data.empty()) return {0, EmptyHashFieldError(d)};
  return {FNV1a32(msh.data, UUIDHash(d)) % n, nullptr};
}

// h % n, by a mask for the counts of processors that are powers of two. REQUIRES: n >= 1.
[[gnu::always_inline]] inline uint32_t ProcessorOf(uint32_t h, uint32_t n) {
  return (n & (n - 1)) == 0 ? h & (n - 1) : h % n;
}

}  // namespace

uint32_t HashFunc::CollectionHash(const payload::DispatchEvent& d, uint32_t n) const {
  return ProcessorOf(UUIDHash(d), n);
}

std::pair<uint32_t, LabeledError> HashFunc::DocumentHash(const tdcontext::C& ctx,
                                                         const payload::DispatchEvent& d,
                                                         uint32_t n) const {
  return DocumentHashOf(ctx, d, d.Event.Core().Lookup(kHashField), n);
}

std::pair<uint32_t, LabeledError> HashFunc::DocumentHashOf(const tdcontext::C& ctx,
                                                           const payload::DispatchEvent& d,
                                                           const bc::Value& msh, uint32_t n) const {
  if (n < 1 || msh.data.empty()) [[unlikely]]
    return UnroutableDocumentHash(ctx, d, msh, n);
  // _msh is an int64 in every event the reader's pipeline shapes: its eight bytes, without the
  // loop's steps.
  const uint32_t h = msh.data.size() == 8 ? FNV1a32Of8(msh.data.data(), UUIDHash(d))
                                          : FNV1a32(msh.data, UUIDHash(d));
  return {ProcessorOf(h, n), nullptr};
}

}  // namespace tandry::eventutil
