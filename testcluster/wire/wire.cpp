/*
 * Parses wire messages from raw bytes and builds them back into byte vectors. The parsers check
 * each length before moving a shrinking span past that part and return an error at the first one
 * that does not fit. Documents stay views into the caller's buffer, while identifiers and
 * collection names are copied. The builders append a header with length 0, then the rest, and fill
 * in the real length last, when the total is known. Integers are copied in host byte order, so the
 * little-endian layout needs a little-endian host. The CRC table is the only state kept between
 * calls.
 */
#include "testcluster/wire/wire.h"

#include <array>
#include <cstring>

#include <fmt/format.h>

namespace testcluster {
namespace {

// Copies through memcpy because fields follow variable-length data and may lie at any alignment.
int32_t LoadI32(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void PutI32(std::vector<uint8_t>& out, int32_t v) {
  uint8_t b[4];
  std::memcpy(b, &v, 4);
  out.insert(out.end(), b, b + 4);
}

// Length of the BSON document at the front of bytes, or 0 when none fits.
size_t DocumentLength(std::span<const uint8_t> bytes) {
  // Five bytes is the smallest document: an int32 length that counts itself, and the closing NUL.
  if (bytes.size() < 5) return 0;
  int32_t n = LoadI32(bytes.data());
  // Only the length is checked, not the contents. As every accepted length is at least 5, 0 can
  // stand for failure and a loop that advances by the result always ends.
  if (n < 5 || static_cast<size_t>(n) > bytes.size()) return 0;
  return static_cast<size_t>(n);
}

std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    // One step per bit, lowest bit first, with the Castagnoli polynomial in reflected form. For i
    // = 128, seven shifts leave 1 and the eighth gives 0x82F63B78.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    table[i] = c;
  }
  return table;
}

}  // namespace

MessageHeader ReadHeader(std::span<const uint8_t> bytes) {
  MessageHeader h;
  h.length = LoadI32(bytes.data());
  h.request_id = LoadI32(bytes.data() + 4);
  h.response_to = LoadI32(bytes.data() + 8);
  h.op_code = LoadI32(bytes.data() + 12);
  return h;
}

void AppendHeader(std::vector<uint8_t>& out, const MessageHeader& header) {
  PutI32(out, header.length);
  PutI32(out, header.request_id);
  PutI32(out, header.response_to);
  PutI32(out, header.op_code);
}

// Call after everything that belongs to the message has been appended: the length is the distance
// from at to the current end.
void PatchLength(std::vector<uint8_t>& out, size_t at) {
  int32_t n = static_cast<int32_t>(out.size() - at);
  std::memcpy(&out[at], &n, 4);
}

// The all-ones start value and the final inversion are part of CRC-32C; empty input gives 0.
uint32_t Crc32c(std::span<const uint8_t> bytes) {
  static const std::array<uint32_t, 256> table = MakeCrcTable();
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t b : bytes) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

// The header's length field is not consulted, so whole must be cut to exactly one message; extra
// bytes would be read as sections.
base::Result<OpMsg> ParseOpMsg(std::span<const uint8_t> whole, std::span<KnownSequence> known) {
  if (whole.size() < kHeaderSize + 4) {
    return base::Unexpected(base::New("OP_MSG is missing its flag bits"));
  }
  OpMsg msg;
  std::memcpy(&msg.flags, whole.data() + kHeaderSize, 4);
  std::span<const uint8_t> rest = whole.subspan(kHeaderSize + 4);
  if (msg.flags & kMsgChecksumPresent) {
    if (rest.size() < 4) return base::Unexpected(base::New("OP_MSG checksum is missing"));
    uint32_t stated;
    std::memcpy(&stated, rest.data() + rest.size() - 4, 4);
    uint32_t actual = Crc32c(whole.first(whole.size() - 4));
    if (stated != actual) return base::Unexpected(base::New("OP_MSG checksum does not match"));
    // Drops the checksum so that the section loop does not take its first byte for a section kind.
    rest = rest.first(rest.size() - 4);
  }
  // Bits 0, 1 and 16 are the only ones defined; the low 16 bits are "required" bits that a
  // receiver must reject when it does not know them.
  if (msg.flags & 0xFFFCu) {
    return base::Unexpected(
        base::New(fmt::format("OP_MSG has unknown required flag bits 0x{:x}", msg.flags)));
  }
  bool have_body = false;
  while (!rest.empty()) {
    uint8_t kind = rest[0];
    rest = rest.subspan(1);
    if (kind == 0) {
      size_t n = DocumentLength(rest);
      if (n == 0) return base::Unexpected(base::New("OP_MSG body section is truncated"));
      if (have_body) return base::Unexpected(base::New("OP_MSG has more than one body section"));
      msg.body = rest.first(n);
      have_body = true;
      rest = rest.subspan(n);
    } else if (kind == 1) {
      if (rest.size() < 4) return base::Unexpected(base::New("OP_MSG sequence is truncated"));
      int32_t size = LoadI32(rest.data());
      // The size counts its own four bytes, so 5 is an empty identifier's NUL and no documents. An
      // identifier of 9 characters with one 5-byte document gives 4 + 9 + 1 + 5 = 19.
      if (size < 5 || static_cast<size_t>(size) > rest.size()) {
        return base::Unexpected(base::New("OP_MSG sequence size is invalid"));
      }
      // Confining seq to this section keeps the search for the NUL and the document walk out of
      // the next one.
      std::span<const uint8_t> seq = rest.subspan(4, static_cast<size_t>(size) - 4);
      rest = rest.subspan(static_cast<size_t>(size));
      const void* nul = std::memchr(seq.data(), 0, seq.size());
      if (nul == nullptr) {
        return base::Unexpected(base::New("OP_MSG sequence identifier is not terminated"));
      }
      size_t id_len = static_cast<const uint8_t*>(nul) - seq.data();
      DocumentSequence ds;
      ds.identifier.assign(reinterpret_cast<const char*>(seq.data()), id_len);
      seq = seq.subspan(id_len + 1);
      for (KnownSequence& k : known) {
        // The match is by address, not content, so known must view the same buffer as whole.
        if (k.first != seq.data() || seq.empty() || k.documents.empty() ||
            k.documents.front().data() != seq.data()) {
          continue;
        }
        auto walked =
            static_cast<size_t>(k.documents.back().data() + k.documents.back().size() - seq.data());
        // Documents that run past this section's stated end are not taken over; the section is
        // then walked from its start.
        if (walked > seq.size()) continue;
        ds.documents = std::move(k.documents);
        // Still correct if the loop below appends more documents, since it counts from the front.
        ds.checked = k.checked;
        ds.id_hashes = std::move(k.id_hashes);
        k = KnownSequence{};
        seq = seq.subspan(walked);
        break;
      }
      while (!seq.empty()) {
        // Each length is found only by reading the one before it: fetch a few kilobytes ahead
        // so a long sequence does not wait on memory once per document.
        __builtin_prefetch(seq.data() + 4096);
        size_t n = DocumentLength(seq);
        if (n == 0) {
          return base::Unexpected(base::New(
              fmt::format("OP_MSG sequence {} holds a truncated document", ds.identifier)));
        }
        ds.documents.push_back(seq.first(n));
        seq = seq.subspan(n);
      }
      msg.sequences.push_back(std::move(ds));
    } else {
      return base::Unexpected(base::New(fmt::format("OP_MSG has unknown section kind {}", kind)));
    }
  }
  // Checked only after the loop because sequences may come before the body.
  if (!have_body) return base::Unexpected(base::New("OP_MSG has no body section"));
  return msg;
}

// Fields are read in wire order, each after its own bounds check. Bytes after the query document
// are ignored.
base::Result<OpQuery> ParseOpQuery(std::span<const uint8_t> whole) {
  if (whole.size() < kHeaderSize) return base::Unexpected(base::New("OP_QUERY is truncated"));
  std::span<const uint8_t> rest = whole.subspan(kHeaderSize);
  OpQuery q;
  if (rest.size() < 4) return base::Unexpected(base::New("OP_QUERY is missing its flags"));
  q.flags = LoadI32(rest.data());
  rest = rest.subspan(4);
  const void* nul = std::memchr(rest.data(), 0, rest.size());
  if (nul == nullptr) {
    return base::Unexpected(base::New("OP_QUERY collection name is not terminated"));
  }
  size_t n = static_cast<const uint8_t*>(nul) - rest.data();
  q.full_collection_name.assign(reinterpret_cast<const char*>(rest.data()), n);
  rest = rest.subspan(n + 1);
  if (rest.size() < 8) return base::Unexpected(base::New("OP_QUERY is truncated"));
  q.number_to_skip = LoadI32(rest.data());
  q.number_to_return = LoadI32(rest.data() + 4);
  rest = rest.subspan(8);
  size_t len = DocumentLength(rest);
  if (len == 0) return base::Unexpected(base::New("OP_QUERY query document is truncated"));
  q.query = rest.first(len);
  return q;
}

// The flags are written as given and no checksum is appended, so they must not include
// kMsgChecksumPresent.
std::vector<uint8_t> BuildOpMsg(int32_t request_id, int32_t response_to, uint32_t flags,
                                std::span<const uint8_t> body,
                                const std::vector<DocumentSequence>& sequences) {
  std::vector<uint8_t> out;
  // Room for the header, four flag bytes, the kind byte and the body; sequences may make the
  // vector grow.
  out.reserve(kHeaderSize + 5 + body.size());
  AppendHeader(out, MessageHeader{0, request_id, response_to, kOpMsg});
  uint8_t f[4];
  std::memcpy(f, &flags, 4);
  out.insert(out.end(), f, f + 4);
  out.push_back(0);
  out.insert(out.end(), body.begin(), body.end());
  for (const DocumentSequence& seq : sequences) {
    out.push_back(1);
    // Remembers an offset rather than a pointer, as later inserts may reallocate the vector.
    size_t at = out.size();
    PutI32(out, 0);
    out.insert(out.end(), seq.identifier.begin(), seq.identifier.end());
    out.push_back(0);
    for (std::span<const uint8_t> d : seq.documents) out.insert(out.end(), d.begin(), d.end());
    int32_t size = static_cast<int32_t>(out.size() - at);
    std::memcpy(&out[at], &size, 4);
  }
  PatchLength(out, 0);
  return out;
}

// The fixed fields take 20 bytes after the header, so a 5-byte document makes a message of 41
// bytes.
std::vector<uint8_t> BuildOpReply(int32_t request_id, int32_t response_to,
                                  std::span<const uint8_t> document) {
  std::vector<uint8_t> out;
  AppendHeader(out, MessageHeader{0, request_id, response_to, kOpReply});
  PutI32(out, 0);               // responseFlags
  out.insert(out.end(), 8, 0);  // cursorID
  PutI32(out, 0);               // startingFrom
  PutI32(out, 1);               // numberReturned
  out.insert(out.end(), document.begin(), document.end());
  PatchLength(out, 0);
  return out;
}

// The collection name must not contain a NUL, because ParseOpQuery ends the name at the first one.
std::vector<uint8_t> BuildOpQuery(int32_t request_id, int32_t flags, std::string_view collection,
                                  int32_t skip, int32_t n_return, std::span<const uint8_t> query) {
  std::vector<uint8_t> out;
  AppendHeader(out, MessageHeader{0, request_id, 0, kOpQuery});
  PutI32(out, flags);
  out.insert(out.end(), collection.begin(), collection.end());
  out.push_back(0);
  PutI32(out, skip);
  PutI32(out, n_return);
  out.insert(out.end(), query.begin(), query.end());
  PatchLength(out, 0);
  return out;
}

}  // namespace testcluster
