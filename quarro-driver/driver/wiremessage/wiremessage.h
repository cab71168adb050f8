// The byte layout of the wire protocol's messages: opcodes, the 16-byte header, the OP_MSG,
// OP_QUERY, OP_REPLY and OP_COMPRESSED fields, and the process-wide request identifier.
// Appenders write to the caller's buffer; readers take a span and return {value, rest, ok}, with
// rest the unread bytes (the input itself on failure). Values read from a span are views into it.
//
// Thread-safety: everything is stateless but NextRequestID, which is one atomic add.
//
// Layout (all integers little-endian):
//   header      int32 messageLength (header included), int32 requestID, int32 responseTo,
//               int32 opCode
//   OP_MSG      uint32 flagBits, then sections: kind 0 = byte 0 + one document; kind 1 = byte 1 +
//               int32 size (itself, the identifier and the documents) + cstring identifier +
//               documents back to back
//   OP_QUERY    int32 flags, cstring fullCollectionName, int32 numberToSkip, int32
//               numberToReturn, document query
//   OP_REPLY    int32 responseFlags, int64 cursorID, int32 startingFrom, int32 numberReturned,
//               documents back to back
//   OP_COMPRESSED  int32 originalOpcode, int32 uncompressedSize (wrapped message less its
//               header), uint8 compressorId, compressed bytes

#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarro-driver/internal/binaryutil/binaryutil.h"

namespace quarro::driver::wiremessage {

template <class T>
using ReadResult = binaryutil::ReadResult<T>;

inline constexpr size_t kHeaderSize = 16;

enum class OpCode : int32_t {
  OpReply = 1,
  OpUpdate = 2001,
  OpInsert = 2002,
  OpQuery = 2004,
  OpGetMore = 2005,
  OpDelete = 2006,
  OpKillCursors = 2007,
  OpCommand = 2010,
  OpCommandReply = 2011,
  OpCompressed = 2012,
  OpMsg = 2013,
};

// "OP_REPLY", "OP_MSG", ...; "<invalid opcode>" for a value outside the table.
std::string_view String(OpCode op);

// OP_MSG flag bits.
enum MsgFlag : uint32_t {
  ChecksumPresent = 1u << 0,
  MoreToCome = 1u << 1,
  ExhaustAllowed = 1u << 16,
};
static_assert(ExhaustAllowed == 65536);

// OP_MSG section kinds.
enum class SectionType : uint8_t { SingleDocument = 0, DocumentSequence = 1 };

// OP_QUERY flags; only SecondaryOK is ever written.
enum QueryFlag : int32_t {
  TailableCursor = 2,
  SecondaryOK = 4,
  OplogReplay = 8,
  NoCursorTimeout = 16,
  AwaitData = 32,
  Exhaust = 64,
  Partial = 128,
};

// OP_REPLY responseFlags.
enum ReplyFlag : int32_t {
  CursorNotFound = 1,
  QueryFailure = 2,
  ShardConfigStale = 4,
  AwaitCapable = 8,
};

enum class CompressorID : uint8_t {
  CompressorNoOp = 0,
  CompressorSnappy = 1,
  CompressorZLib = 2,
  CompressorZstd = 3,
};

// "CompressorNoOp", "CompressorSnappy", "CompressorZLib", "CompressorZstd", and
// "CompressorInvalid" for any other value.
std::string_view String(CompressorID id);

inline constexpr int DefaultZlibLevel = 6;
inline constexpr int DefaultZstdLevel = 6;

// The next process-wide request identifier: 1 first, then 2, ...; wraps like an int32 add.
int32_t NextRequestID();

struct Header {
  int32_t length = 0;
  int32_t request_id = 0;
  int32_t response_to = 0;
  OpCode opcode{};
};

// Appends a header with a zero messageLength; returns the header's offset in dst, which
// PatchLength later fills in.
int32_t AppendHeaderStart(std::vector<uint8_t>& dst, int32_t request_id, int32_t response_to,
                          OpCode opcode);
// Writes dst.size() - index as the messageLength of the header at index.
// REQUIRES: index + 4 <= dst.size().
void PatchLength(std::vector<uint8_t>& dst, int32_t index);

// The 16-byte header; fails with fewer bytes.
ReadResult<Header> ReadHeader(std::span<const uint8_t> src);

// True when message has at least 20 bytes, is OP_MSG, and has MoreToCome set.
bool IsMsgMoreToCome(std::span<const uint8_t> message);

ReadResult<uint32_t> ReadMsgFlags(std::span<const uint8_t> src);
ReadResult<SectionType> ReadMsgSectionType(std::span<const uint8_t> src);
// One length-prefixed document (a view of its bytes, length field included); fails when fewer
// than 4 bytes remain, the length is below 4, or it passes the bytes remaining. The document's
// contents are not checked.
ReadResult<std::span<const uint8_t>> ReadMsgSectionSingleDocument(std::span<const uint8_t> src);

struct RawSequence {
  std::string identifier;
  std::span<const uint8_t> data;  // the documents, back to back; a view into the input
};
// A kind-1 section after its kind byte: the size (4 <= size <= bytes available), the identifier
// (NUL-terminated within the size), and data up to the size.
ReadResult<RawSequence> ReadMsgSectionRawDocumentSequence(std::span<const uint8_t> src);

struct Sequence {
  std::string identifier;
  std::vector<std::span<const uint8_t>> documents;  // views into the input
};
// As the raw form, then splits data into documents, which must use it up exactly.
ReadResult<Sequence> ReadMsgSectionDocumentSequence(std::span<const uint8_t> src);

ReadResult<int32_t> ReadReplyFlags(std::span<const uint8_t> src);
ReadResult<int64_t> ReadReplyCursorID(std::span<const uint8_t> src);
ReadResult<int32_t> ReadReplyStartingFrom(std::span<const uint8_t> src);
ReadResult<int32_t> ReadReplyNumberReturned(std::span<const uint8_t> src);
// Length-prefixed documents until the next cannot be read; always succeeds, and unreadable
// trailing bytes stay in rest.
ReadResult<std::vector<std::span<const uint8_t>>> ReadReplyDocuments(std::span<const uint8_t> src);

ReadResult<OpCode> ReadCompressedOriginalOpCode(std::span<const uint8_t> src);
ReadResult<int32_t> ReadCompressedUncompressedSize(std::span<const uint8_t> src);
ReadResult<CompressorID> ReadCompressedCompressorID(std::span<const uint8_t> src);

void AppendMsgFlags(std::vector<uint8_t>& dst, uint32_t flags);
void AppendMsgSectionType(std::vector<uint8_t>& dst, SectionType type);
void AppendQueryFlags(std::vector<uint8_t>& dst, int32_t flags);
void AppendQueryFullCollectionName(std::vector<uint8_t>& dst, std::string_view name);
void AppendQueryNumberToSkip(std::vector<uint8_t>& dst, int32_t skip);
void AppendQueryNumberToReturn(std::vector<uint8_t>& dst, int32_t n);
void AppendCompressedOriginalOpCode(std::vector<uint8_t>& dst, OpCode opcode);
void AppendCompressedUncompressedSize(std::vector<uint8_t>& dst, int32_t size);
void AppendCompressedCompressorID(std::vector<uint8_t>& dst, CompressorID id);

}  // namespace quarro::driver::wiremessage
