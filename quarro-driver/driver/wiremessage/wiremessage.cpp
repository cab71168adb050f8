/*
 * Writes and parses wire messages field by field over byte buffers that belong to the caller. A
 * writer calls AppendHeaderStart, appends the fields in layout order, and finishes with
 * PatchLength on the returned offset, because the length is known only at the end. Readers chain
 * by passing the rest of one as the input of the next. Documents and sequence data come back as
 * views, so the input bytes must outlive them. The request counter is the only state shared
 * between calls.
 */
#include "quarro-driver/driver/wiremessage/wiremessage.h"

#include <atomic>
#include <cstring>

namespace quarro::driver::wiremessage {

namespace bu = quarro::binaryutil;

namespace {

// Holds the last identifier handed out, not the next one, so a start at 0 makes the first
// identifier 1.
std::atomic<int32_t> global_request_id{0};

// Reads a length-prefixed document at the front of src: 4 <= length <= src.size().
ReadResult<std::span<const uint8_t>> ReadDocument(std::span<const uint8_t> src) {
  auto length = bu::ReadI32(src);
  // The minimum of 4 also guarantees progress: every successful read consumes at least the length
  // field, so the loops that call this function end. A length of 0, if accepted, would repeat
  // forever on the same bytes.
  if (!length.ok || length.value < 4 || static_cast<size_t>(length.value) > src.size()) {
    return {{}, src, false};
  }
  const auto n = static_cast<size_t>(length.value);
  // The length counts its own four bytes, so the view starts at the length field. With documents
  // of 5 and 7 bytes back to back, the first read returns 5 bytes and leaves 7.
  return {src.first(n), src.subspan(n), true};
}

}  // namespace

// An OpCode may hold any int32, since ReadHeader casts whatever it read; a value that matches no
// case, such as 2003, falls through to the final return.
std::string_view String(OpCode op) {
  switch (op) {
    case OpCode::OpReply:
      return "OP_REPLY";
    case OpCode::OpUpdate:
      return "OP_UPDATE";
    case OpCode::OpInsert:
      return "OP_INSERT";
    case OpCode::OpQuery:
      return "OP_QUERY";
    case OpCode::OpGetMore:
      return "OP_GET_MORE";
    case OpCode::OpDelete:
      return "OP_DELETE";
    case OpCode::OpKillCursors:
      return "OP_KILL_CURSORS";
    case OpCode::OpCommand:
      return "OP_COMMAND";
    case OpCode::OpCommandReply:
      return "OP_COMMANDREPLY";
    case OpCode::OpCompressed:
      return "OP_COMPRESSED";
    case OpCode::OpMsg:
      return "OP_MSG";
  }
  return "<invalid opcode>";
}

std::string_view String(CompressorID id) {
  switch (id) {
    case CompressorID::CompressorNoOp:
      return "CompressorNoOp";
    case CompressorID::CompressorSnappy:
      return "CompressorSnappy";
    case CompressorID::CompressorZLib:
      return "CompressorZLib";
    case CompressorID::CompressorZstd:
      return "CompressorZstd";
  }
  // Reached for ids above 3, which ReadCompressedCompressorID passes on unchecked.
  return "CompressorInvalid";
}

// Relaxed order is enough because callers need distinct numbers, not ordering of other memory; the
// atomic add never gives two callers the same step of the counter.
int32_t NextRequestID() {
  // Atomic adds on signed integers wrap (two's complement); the new value is old + 1, computed
  // unsigned so the wrap at INT32_MAX is defined here too.
  const int32_t old = global_request_id.fetch_add(1, std::memory_order_relaxed);
  // With old at 2147483647 the unsigned sum is 2147483648, which converts to -2147483648.
  return static_cast<int32_t>(static_cast<uint32_t>(old) + 1u);
}

int32_t AppendHeaderStart(std::vector<uint8_t>& dst, int32_t request_id, int32_t response_to,
                          OpCode opcode) {
  // An offset stays usable when later appends reallocate dst, where a pointer or iterator would
  // not.
  const auto index = static_cast<int32_t>(dst.size());
  bu::Append32(dst, int32_t{0});
  bu::Append32(dst, request_id);
  bu::Append32(dst, response_to);
  bu::Append32(dst, static_cast<int32_t>(opcode));
  return index;
}

// Call it after the last byte of the message and before anything else is appended, since the
// length runs to the end of dst. With index 2 and 22 bytes in dst, it writes 20.
void PatchLength(std::vector<uint8_t>& dst, int32_t index) {
  const auto at = static_cast<size_t>(index);
  const auto length = static_cast<uint32_t>(dst.size() - at);
  // Shifting out the low byte first gives little-endian output whatever the byte order of the
  // host.
  for (int i = 0; i < 4; ++i) dst[at + i] = static_cast<uint8_t>(length >> (8 * i));
}

ReadResult<Header> ReadHeader(std::span<const uint8_t> src) {
  // This one check covers the four reads below, which is why their ok flags are not consulted. The
  // length field itself is returned as read, without comparison to src.size().
  if (src.size() < kHeaderSize) return {{}, src, false};
  Header h;
  h.length = bu::ReadI32(src).value;
  h.request_id = bu::ReadI32(src.subspan(4)).value;
  h.response_to = bu::ReadI32(src.subspan(8)).value;
  h.opcode = static_cast<OpCode>(bu::ReadI32(src.subspan(12)).value);
  return {h, src.subspan(kHeaderSize), true};
}

bool IsMsgMoreToCome(std::span<const uint8_t> message) {
  // 20 is the 16-byte header plus the 4-byte flag word, so both reads below have their bytes.
  if (message.size() < 20) return false;
  auto header = ReadHeader(message);
  if (header.value.opcode != OpCode::OpMsg) return false;
  return (bu::ReadU32(header.rest).value & MoreToCome) != 0;
}

ReadResult<uint32_t> ReadMsgFlags(std::span<const uint8_t> src) { return bu::ReadU32(src); }

ReadResult<SectionType> ReadMsgSectionType(std::span<const uint8_t> src) {
  if (src.empty()) return {{}, src, false};
  // Kinds other than 0 and 1 also succeed here; telling them apart is left to the caller.
  return {static_cast<SectionType>(src[0]), src.subspan(1), true};
}

ReadResult<std::span<const uint8_t>> ReadMsgSectionSingleDocument(std::span<const uint8_t> src) {
  return ReadDocument(src);
}

ReadResult<RawSequence> ReadMsgSectionRawDocumentSequence(std::span<const uint8_t> src) {
  auto size = bu::ReadI32(src);
  if (!size.ok || size.value < 4 || static_cast<size_t>(size.value) > src.size()) {
    return {{}, src, false};
  }
  // The size counts itself; what follows it within the size is the identifier and the data.
  std::span<const uint8_t> body = src.subspan(4, static_cast<size_t>(size.value) - 4);
  // Searching body rather than src keeps an identifier without a NUL from running into the next
  // section. A size of 4 leaves body empty and fails here.
  auto identifier = bu::ReadCString(body);
  if (!identifier.ok) return {{}, src, false};
  // The rest is measured from the declared size, so the next section is found without splitting
  // the documents.
  return {RawSequence{std::move(identifier.value), identifier.rest},
          src.subspan(static_cast<size_t>(size.value)), true};
}

ReadResult<Sequence> ReadMsgSectionDocumentSequence(std::span<const uint8_t> src) {
  auto raw = ReadMsgSectionRawDocumentSequence(src);
  if (!raw.ok) return {{}, src, false};
  Sequence seq{std::move(raw.value.identifier), {}};
  std::span<const uint8_t> data = raw.value.data;
  // Empty data skips the loop and yields a sequence with no documents, which is a success.
  while (!data.empty()) {
    auto doc = ReadDocument(data);
    // One bad document discards those already split, and the caller gets the whole section back as
    // rest.
    if (!doc.ok) return {{}, src, false};
    seq.documents.push_back(doc.value);
    data = doc.rest;
  }
  return {std::move(seq), raw.rest, true};
}

ReadResult<int32_t> ReadReplyFlags(std::span<const uint8_t> src) { return bu::ReadI32(src); }
ReadResult<int64_t> ReadReplyCursorID(std::span<const uint8_t> src) { return bu::ReadI64(src); }
ReadResult<int32_t> ReadReplyStartingFrom(std::span<const uint8_t> src) { return bu::ReadI32(src); }
ReadResult<int32_t> ReadReplyNumberReturned(std::span<const uint8_t> src) {
  return bu::ReadI32(src);
}

ReadResult<std::vector<std::span<const uint8_t>>> ReadReplyDocuments(std::span<const uint8_t> src) {
  std::vector<std::span<const uint8_t>> docs;
  for (;;) {
    auto doc = ReadDocument(src);
    if (!doc.ok) break;
    docs.push_back(doc.value);
    src = doc.rest;
  }
  // Since ok is true even when bytes are left over, a caller that must notice a cut document has
  // to look at rest or the document count.
  return {std::move(docs), src, true};
}

ReadResult<OpCode> ReadCompressedOriginalOpCode(std::span<const uint8_t> src) {
  auto v = bu::ReadI32(src);
  return {static_cast<OpCode>(v.value), v.rest, v.ok};
}

ReadResult<int32_t> ReadCompressedUncompressedSize(std::span<const uint8_t> src) {
  return bu::ReadI32(src);
}

ReadResult<CompressorID> ReadCompressedCompressorID(std::span<const uint8_t> src) {
  if (src.empty()) return {{}, src, false};
  return {static_cast<CompressorID>(src[0]), src.subspan(1), true};
}

void AppendMsgFlags(std::vector<uint8_t>& dst, uint32_t flags) { bu::Append32(dst, flags); }
void AppendMsgSectionType(std::vector<uint8_t>& dst, SectionType type) {
  dst.push_back(static_cast<uint8_t>(type));
}
void AppendQueryFlags(std::vector<uint8_t>& dst, int32_t flags) { bu::Append32(dst, flags); }
void AppendQueryFullCollectionName(std::vector<uint8_t>& dst, std::string_view name) {
  dst.insert(dst.end(), name.begin(), name.end());
  // The terminator is added here, so "admin.$cmd" takes 11 bytes.
  dst.push_back(0);
}
void AppendQueryNumberToSkip(std::vector<uint8_t>& dst, int32_t skip) { bu::Append32(dst, skip); }
void AppendQueryNumberToReturn(std::vector<uint8_t>& dst, int32_t n) { bu::Append32(dst, n); }
void AppendCompressedOriginalOpCode(std::vector<uint8_t>& dst, OpCode opcode) {
  bu::Append32(dst, static_cast<int32_t>(opcode));
}
void AppendCompressedUncompressedSize(std::vector<uint8_t>& dst, int32_t size) {
  bu::Append32(dst, size);
}
void AppendCompressedCompressorID(std::vector<uint8_t>& dst, CompressorID id) {
  dst.push_back(static_cast<uint8_t>(id));
}

}  // namespace quarro::driver::wiremessage
