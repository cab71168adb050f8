/*
 * Turns the bytes of one reply into its document, an error, or both. DecodeReply checks the
 * header, inflates a compressed body if there is one, and passes the body to the decoder for its
 * opcode. The decoders work on views and return a Found that points into the bytes they were
 * given. Keep then turns that pointer into an offset and moves the bytes into the result, so the
 * buffer given to Keep must be the one that was decoded.
 */
#include "quarro-driver/driver/wire_reply.h"

#include "base/format.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/driver/compression.h"
#include "quarro-driver/driver/errors.h"
#include "quarro-driver/driver/wiremessage/wiremessage.h"

namespace quarro::driver {

namespace {

namespace wm = wiremessage;

// What the decoders return: the document's place in the buffer being decoded, or an error.
struct Found {
  // Empty whenever decoding fails. When the extractor finds a server error, both this and the
  // error are set.
  std::span<const uint8_t> document;
  base::Error error;
};

Found Fail(std::string text) { return {{}, base::New(std::move(text))}; }

// Used where a cause can be attached, so that callers can find the failure by type and still reach
// the underlying error. Fail makes a plain text error instead.
base::Error Malformed(std::string message, base::Error wrapped) {
  auto err = std::make_shared<ResponseError>();
  err->message = std::move(message);
  err->wrapped = std::move(wrapped);
  return base::Error(std::move(err));
}

// Validates the chosen document and asks it for its server error.
Found Finish(std::span<const uint8_t> doc, const char* malformed, ServerErrorExtractor extract) {
  // Validation has to come before the extractor, which requires a valid document.
  if (base::Error err = bsoncore::Document(doc).Validate()) {
    return {{}, Malformed(malformed, std::move(err))};
  }
  return {doc, extract != nullptr ? extract(doc) : nullptr};
}

Found DecodeMsg(std::span<const uint8_t> src, ServerErrorExtractor extract) {
  // The flags only have to be present; their value does not affect decoding.
  auto flags = wm::ReadMsgFlags(src);
  if (!flags.ok) return Fail("malformed wire message: missing OP_MSG flags");
  src = flags.rest;
  std::span<const uint8_t> doc;
  while (!src.empty()) {
    // The loop condition guarantees a byte here, so the result needs no check. Each pass consumes
    // at least this byte, which is why the loop ends.
    auto kind = wm::ReadMsgSectionType(src);
    src = kind.rest;
    switch (kind.value) {
      case wm::SectionType::SingleDocument: {
        auto single = wm::ReadMsgSectionSingleDocument(src);
        if (!single.ok) {
          return Fail("malformed wire message: insufficient bytes to read single document");
        }
        doc = single.value;  // a later kind-0 section replaces an earlier one
        src = single.rest;
        break;
      }
      case wm::SectionType::DocumentSequence: {
        // Read only to find where the section ends. The documents in it are neither validated nor
        // returned.
        auto seq = wm::ReadMsgSectionRawDocumentSequence(src);
        if (!seq.ok) {
          return Fail("malformed wire message: insufficient bytes to read document sequence");
        }
        src = seq.rest;
        break;
      }
      default:
        return {{},
                base::Errorf("malformed wire message: unknown section type %v",
                             static_cast<int>(kind.value))};
    }
  }
  // Without a kind-0 section the empty document fails validation.
  return Finish(doc, "malformed OP_MSG: invalid document", extract);
}

Found DecodeOpReply(std::span<const uint8_t> src, ServerErrorExtractor extract) {
  auto flags = wm::ReadReplyFlags(src);
  if (!flags.ok) return Fail("malformed OP_REPLY: missing flags");
  auto cursor = wm::ReadReplyCursorID(flags.rest);
  if (!cursor.ok) return Fail("malformed OP_REPLY: missing cursorID");
  auto from = wm::ReadReplyStartingFrom(cursor.rest);
  if (!from.ok) return Fail("malformed OP_REPLY: missing startingFrom");
  auto returned = wm::ReadReplyNumberReturned(from.rest);
  if (!returned.ok) return Fail("malformed OP_REPLY: missing numberReturned");
  auto docs = wm::ReadReplyDocuments(returned.rest).value;

  // Tested before the cursor flag and the count, so a reply with flags 3, which sets both bits, is
  // reported as a query failure.
  if ((flags.value & wm::QueryFailure) != 0) {
    // A failure flag with no document to explain it is a malformed reply, not a query failure
    // with an empty response.
    if (docs.empty()) {
      return {{},
              Malformed("malformed OP_REPLY: query failure without a document",
                        base::New("no documents"))};
    }
    auto err = std::make_shared<QueryFailureError>();
    err->message = "command failure";
    // Copied because no document is returned with this error, and Keep then lets the buffer go.
    err->response.assign(docs[0].begin(), docs[0].end());
    return {{}, base::Error(std::move(err))};
  }
  if ((flags.value & wm::CursorNotFound) != 0) return {{}, ErrCursorNotFound};
  // The count must match the documents actually read. A negative count becomes a huge size_t in
  // the cast and cannot match either.
  if (static_cast<size_t>(returned.value) != docs.size() || returned.value < 0) {
    return {{}, ErrReplyDocumentMismatch};
  }
  if (returned.value == 0) return {{}, ErrNoDocCommandResponse};
  if (returned.value > 1) return {{}, ErrMultiDocCommandResponse};
  // The count is 1 here and equals docs.size(), so docs[0] exists.
  return Finish(docs[0], "malformed OP_REPLY: invalid document", extract);
}

Found DecodeBody(wm::OpCode opcode, std::span<const uint8_t> body, ServerErrorExtractor extract) {
  switch (opcode) {
    case wm::OpCode::OpMsg:
      return DecodeMsg(body, extract);
    case wm::OpCode::OpReply:
      return DecodeOpReply(body, extract);
    // OP_COMPRESSED also lands here, so a compressed message inside another is refused and
    // inflating happens at most once.
    default:
      return {{}, base::Errorf("cannot decode result from %s", wm::String(opcode))};
  }
}

}  // namespace

// Keeps the buffer the document was found in.
DecodedReply Keep(std::vector<uint8_t> buffer, Found found) {
  DecodedReply reply;
  if (!found.document.empty()) {
    // Worked out before the buffer is moved. Moving a vector hands over its storage unchanged, so
    // the offset finds the same bytes in reply.buffer.
    reply.offset = static_cast<size_t>(found.document.data() - buffer.data());
    reply.length = found.document.size();
    reply.buffer = std::move(buffer);
  }
  reply.error = std::move(found.error);
  return reply;
}

DecodedReply DecodeReply(std::vector<uint8_t> message, ServerErrorExtractor extract) {
  auto header = wm::ReadHeader(message);
  // A length below 16, negative ones included, is refused before the cast and the subtraction
  // below, where it would wrap to a huge size. Bytes beyond the stated length are ignored.
  if (!header.ok || header.value.length < static_cast<int32_t>(wm::kHeaderSize) ||
      static_cast<size_t>(header.value.length) > message.size()) {
    return Keep({}, Fail("malformed wire message: insufficient bytes"));
  }
  std::span<const uint8_t> body = std::span<const uint8_t>(message).subspan(
      wm::kHeaderSize, static_cast<size_t>(header.value.length) - wm::kHeaderSize);
  if (header.value.opcode != wm::OpCode::OpCompressed) {
    Found found = DecodeBody(header.value.opcode, body, extract);
    return Keep(std::move(message), std::move(found));
  }
  auto original = wm::ReadCompressedOriginalOpCode(body);
  if (!original.ok) return Keep({}, Fail("malformed OP_COMPRESSED: missing original opcode"));
  auto size = wm::ReadCompressedUncompressedSize(original.rest);
  if (!size.ok) return Keep({}, Fail("malformed OP_COMPRESSED: missing uncompressed size"));
  auto id = wm::ReadCompressedCompressorID(size.rest);
  if (!id.ok) return Keep({}, Fail("malformed OP_COMPRESSED: missing compressor ID"));
  CompressionOpts opts;
  opts.Compressor = id.value;
  // The size is the sender's claim. The codec checks it against the data, and a mismatch comes
  // back as an error from DecompressPayload.
  opts.UncompressedSize = size.value;
  auto inflated = DecompressPayload(id.rest, opts);
  if (!inflated) return Keep({}, {{}, inflated.error()});
  // Only the part after the header is compressed, so the inflated bytes begin directly with the
  // wrapped opcode's body.
  Found found = DecodeBody(original.value, *inflated, extract);
  // The document lies in the inflated bytes, so those are kept and the compressed message is
  // released on return.
  return Keep(std::move(*inflated), std::move(found));
}

}  // namespace quarro::driver
