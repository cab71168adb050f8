// Framing of the database wire protocol as the test cluster reads and writes it: the 16-byte
// message header, OP_MSG (flag bits, a body section and document sequences, optional CRC-32C
// checksum), the legacy OP_QUERY handshake and its OP_REPLY answer. Stateless functions.

#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace testcluster {

inline constexpr int32_t kOpReply = 1;
inline constexpr int32_t kOpQuery = 2004;
inline constexpr int32_t kOpCompressed = 2012;
inline constexpr int32_t kOpMsg = 2013;

inline constexpr uint32_t kMsgChecksumPresent = 1;
inline constexpr uint32_t kMsgMoreToCome = 2;
inline constexpr uint32_t kMsgExhaustAllowed = 1u << 16;

inline constexpr size_t kHeaderSize = 16;
static_assert(kHeaderSize == 4 * sizeof(int32_t));

// Header layout (all integers little-endian): int32 messageLength (whole message, header
// included), int32 requestID, int32 responseTo, int32 opCode.
struct MessageHeader {
  int32_t length = 0;
  int32_t request_id = 0;
  int32_t response_to = 0;
  int32_t op_code = 0;
};

// REQUIRES: bytes.size() >= kHeaderSize.
MessageHeader ReadHeader(std::span<const uint8_t> bytes);
void AppendHeader(std::vector<uint8_t>& out, const MessageHeader& header);
// Writes the total length into the header that starts at out[at].
void PatchLength(std::vector<uint8_t>& out, size_t at);

// A kind-1 section: an identifier and the documents that follow it. The spans view the message
// buffer the OpMsg was parsed from and live as long as that buffer.
struct DocumentSequence {
  std::string identifier;
  std::vector<std::span<const uint8_t>> documents;
  size_t checked = 0;  // how many of the first documents are known to pass ValidateDocument
  // For those checked documents, the _id index's hash of their _id when it is their first
  // element and may be an _id (0 when not known): what an insert would compute for them.
  std::vector<uint64_t> id_hashes{};
};

// A kind-1 section's documents found before the message is parsed (while it arrived): they lie
// back to back from `first` on, and the first `checked` of them pass ValidateDocument.
struct KnownSequence {
  const uint8_t* first = nullptr;
  std::vector<std::span<const uint8_t>> documents;
  size_t checked = 0;
  std::vector<uint64_t> id_hashes{};  // as DocumentSequence's
};

// A parsed OP_MSG; the spans view the message buffer and live as long as it.
struct OpMsg {
  uint32_t flags = 0;
  std::span<const uint8_t> body;
  std::vector<DocumentSequence> sequences;
};

// Parses the bytes of an OP_MSG after its header. A set checksum flag means the last four bytes
// are a CRC-32C of everything before them (header included): `whole` is the entire message so the
// checksum can be verified. Exactly one kind-0 section is required.
// A section whose documents begin where one of `known` begins takes that one's documents (moved
// from) rather than walking them again, and walks on from the last of them.
[[nodiscard]] base::Result<OpMsg> ParseOpMsg(std::span<const uint8_t> whole,
                                             std::span<KnownSequence> known = {});

// A parsed OP_QUERY; `query` views the message buffer.
struct OpQuery {
  int32_t flags = 0;
  std::string full_collection_name;
  int32_t number_to_skip = 0;
  int32_t number_to_return = 0;
  std::span<const uint8_t> query;
};

[[nodiscard]] base::Result<OpQuery> ParseOpQuery(std::span<const uint8_t> whole);

// OP_MSG layout: header, uint32 flagBits, then sections. A kind-0 section is the byte 0 and one
// document; a kind-1 section is the byte 1, an int32 size (counting itself, the identifier and
// its NUL, and the documents), the NUL-terminated identifier and the documents back to back.
std::vector<uint8_t> BuildOpMsg(int32_t request_id, int32_t response_to, uint32_t flags,
                                std::span<const uint8_t> body,
                                const std::vector<DocumentSequence>& sequences = {});

// OP_REPLY layout: header, int32 responseFlags, int64 cursorID, int32 startingFrom, int32
// numberReturned, then the documents. The handshake answer has flags 0, cursor 0, one document.
std::vector<uint8_t> BuildOpReply(int32_t request_id, int32_t response_to,
                                  std::span<const uint8_t> document);

// OP_QUERY layout: header, int32 flags, NUL-terminated fullCollectionName, int32 numberToSkip,
// int32 numberToReturn, the query document. Used by tests and tools that play the client.
std::vector<uint8_t> BuildOpQuery(int32_t request_id, int32_t flags, std::string_view collection,
                                  int32_t skip, int32_t n_return, std::span<const uint8_t> query);

// CRC-32C (Castagnoli), as the OP_MSG checksum uses.
uint32_t Crc32c(std::span<const uint8_t> bytes);

}  // namespace testcluster
