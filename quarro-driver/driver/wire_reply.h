// Decoding a server's reply message: the header check, the inflating of OP_COMPRESSED, and the
// OP_MSG and OP_REPLY decoders with their error texts. The engine's reply reader runs these on
// the bytes one connection read; what the reply tells the session and clock is recorded by the
// caller from the document, which is kept even when decoding reports an error.
//
// Thread-safety: stateless; call from any thread.

#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace quarro::driver {

// Turns a valid reply document into the server error it reports (null when it reports none).
// REQUIRES: the document has passed validation.
using ServerErrorExtractor = base::Error (*)(std::span<const uint8_t> document);

// The reply document is a view into `buffer` (the message itself, or its inflated body), so
// decoding copies nothing.
struct DecodedReply {
  std::vector<uint8_t> buffer;
  size_t offset = 0;
  size_t length = 0;  // 0 when no document could be read
  base::Error error;

  std::span<const uint8_t> document() const { return {buffer.data() + offset, length}; }
};

// One whole wire message as read from a connection, decoded:
//   fewer than 16 bytes, or fewer than messageLength   "malformed wire message: insufficient bytes"
//   OP_COMPRESSED: inflated first (errors of DecompressPayload unchanged), then decoded as the
//                  wrapped opcode
//   OP_MSG: the last kind-0 section, validated; kind-1 sections skipped
//   OP_REPLY: the flags and counts checked, exactly one document, validated
//   other opcodes: "cannot decode result from <opcode name>"
// A valid document goes through `extract` (when not null) for the server error it reports.
DecodedReply DecodeReply(std::vector<uint8_t> message, ServerErrorExtractor extract);

}  // namespace quarro::driver
