/*
 * Converts wire messages to and from OP_COMPRESSED form, using snappy, zlib, zstd or a plain copy.
 * The outer layer takes a whole message apart, passes its body to a dispatcher that picks the
 * algorithm by id, and puts a fresh header on the result. When unpacking, the size stated in the
 * message is checked at both layers: against the allowed maximum first, then against what the data
 * really yields. Nothing is shared between calls, and failures come back as error results.
 */
#include "testcluster/compression.h"

#include <snappy-c.h>
#include <zlib.h>
#include <zstd.h>

#include <cstring>

#include <fmt/format.h>

#include "testcluster/wire.h"

namespace testcluster {
namespace {

// The levels matter only when packing; the decompressors read streams made at other levels just as
// well.
constexpr int kZlibLevel = 6;
constexpr int kZstdLevel = 6;

base::Result<std::vector<uint8_t>> SnappyCompress(std::span<const uint8_t> in) {
  // Sized for the worst case, since snappy does not write to a buffer that might be too small.
  std::vector<uint8_t> out(snappy_max_compressed_length(in.size()));
  // Goes in as the capacity of the buffer and comes back as the number of bytes written.
  size_t n = out.size();
  if (snappy_compress(reinterpret_cast<const char*>(in.data()), in.size(),
                      reinterpret_cast<char*>(out.data()), &n) != SNAPPY_OK) {
    return base::Unexpected(base::New("snappy compression failed"));
  }
  // Cuts off the unused tail, which would otherwise travel as part of the payload.
  out.resize(n);
  return out;
}

base::Result<std::vector<uint8_t>> ZlibCompress(std::span<const uint8_t> in) {
  uLongf n = compressBound(static_cast<uLong>(in.size()));
  std::vector<uint8_t> out(n);
  if (compress2(out.data(), &n, in.data(), static_cast<uLong>(in.size()), kZlibLevel) != Z_OK) {
    return base::Unexpected(base::New("zlib compression failed"));
  }
  out.resize(n);
  return out;
}

base::Result<std::vector<uint8_t>> ZstdCompress(std::span<const uint8_t> in) {
  std::vector<uint8_t> out(ZSTD_compressBound(in.size()));
  size_t n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), kZstdLevel);
  // zstd reports failure through the same size_t as the length, so this test has to come before n
  // is used as a size.
  if (ZSTD_isError(n)) {
    return base::Unexpected(base::New(fmt::format("zstd compression failed: {}",
                                                  ZSTD_getErrorName(n))));
  }
  out.resize(n);
  return out;
}

base::Result<std::vector<uint8_t>> SnappyDecompress(std::span<const uint8_t> in, size_t size) {
  size_t stated = 0;
  if (snappy_uncompressed_length(reinterpret_cast<const char*>(in.data()), in.size(), &stated) !=
      SNAPPY_OK) {
    return base::Unexpected(base::New("snappy: invalid compressed length"));
  }
  // Snappy data begins with its own uncompressed length, so a mismatch is found before the output
  // is allocated. If the message states 100 and the data 120, the call fails here.
  if (stated != size) {
    return base::Unexpected(base::New(fmt::format(
        "unexpected decompression size, expected {} but got {}", size, stated)));
  }
  std::vector<uint8_t> out(size);
  size_t n = size;
  if (snappy_uncompress(reinterpret_cast<const char*>(in.data()), in.size(),
                        reinterpret_cast<char*>(out.data()), &n) != SNAPPY_OK) {
    return base::Unexpected(base::New("snappy: corrupt input"));
  }
  return out;
}

base::Result<std::vector<uint8_t>> ZlibDecompress(std::span<const uint8_t> in, size_t size) {
  std::vector<uint8_t> out(size);
  uLongf n = static_cast<uLongf>(size);
  uLong consumed = static_cast<uLong>(in.size());
  int rc = uncompress2(out.data(), &n, in.data(), &consumed);
  // A stream longer than size fails with a code other than Z_OK; a shorter one can return Z_OK,
  // and only the comparison of n catches it.
  if (rc != Z_OK || n != size) {
    return base::Unexpected(base::New(
        fmt::format("zlib: stream does not inflate to {} bytes (code {})", size, rc)));
  }
  return out;
}

base::Result<std::vector<uint8_t>> ZstdDecompress(std::span<const uint8_t> in, size_t size) {
  std::vector<uint8_t> out(size);
  size_t n = ZSTD_decompress(out.data(), out.size(), in.data(), in.size());
  if (ZSTD_isError(n)) {
    return base::Unexpected(base::New(fmt::format("zstd: {}", ZSTD_getErrorName(n))));
  }
  // Output too large for the buffer was already reported as an error above, so this catches data
  // that ends short of size.
  if (n != size) {
    return base::Unexpected(base::New(
        fmt::format("unexpected decompression size, expected {} but got {}", size, n)));
  }
  return out;
}

}  // namespace

std::string_view CompressorName(CompressorId id) {
  switch (id) {
    case CompressorId::kNoop:
      return "noop";
    case CompressorId::kSnappy:
      return "snappy";
    case CompressorId::kZlib:
      return "zlib";
    case CompressorId::kZstd:
      return "zstd";
  }
  return "";
}

// The match is exact and case-sensitive, and an unknown name gives nullopt. Names come from
// CompressorName, but a new id must also be added to this list to be found.
std::optional<CompressorId> CompressorFromName(std::string_view name) {
  for (CompressorId id : {CompressorId::kSnappy, CompressorId::kZlib, CompressorId::kZstd,
                          CompressorId::kNoop}) {
    if (CompressorName(id) == name) return id;
  }
  return std::nullopt;
}

base::Result<std::vector<uint8_t>> CompressPayload(CompressorId id, std::span<const uint8_t> in) {
  switch (id) {
    case CompressorId::kNoop:
      return std::vector<uint8_t>(in.begin(), in.end());
    case CompressorId::kSnappy:
      return SnappyCompress(in);
    case CompressorId::kZlib:
      return ZlibCompress(in);
    case CompressorId::kZstd:
      return ZstdCompress(in);
  }
  return base::Unexpected(base::New("unknown compressor"));
}

// Takes the id as the raw byte from the message. On success the result holds exactly
// uncompressed_size bytes, whichever algorithm ran.
base::Result<std::vector<uint8_t>> DecompressPayload(uint8_t id, std::span<const uint8_t> in,
                                                     int32_t uncompressed_size) {
  // Must precede the cast: -1 would turn into the largest size_t value and be used as an
  // allocation size.
  if (uncompressed_size < 0) {
    return base::Unexpected(base::New("OP_COMPRESSED states a negative uncompressed size"));
  }
  size_t size = static_cast<size_t>(uncompressed_size);
  // A byte that matches no case leaves the switch and reaches the error at the end.
  switch (static_cast<CompressorId>(id)) {
    case CompressorId::kNoop:
      if (in.size() != size) {
        return base::Unexpected(base::New(fmt::format(
            "unexpected decompression size, expected {} but got {}", size, in.size())));
      }
      return std::vector<uint8_t>(in.begin(), in.end());
    case CompressorId::kSnappy:
      return SnappyDecompress(in, size);
    case CompressorId::kZlib:
      return ZlibDecompress(in, size);
    case CompressorId::kZstd:
      return ZstdDecompress(in, size);
  }
  return base::Unexpected(base::New(fmt::format("unknown compressor ID {}", id)));
}

base::Result<std::vector<uint8_t>> CompressMessage(CompressorId id,
                                                   std::span<const uint8_t> message) {
  if (message.size() < kHeaderSize) {
    return base::Unexpected(base::New("message is too short to compress"));
  }
  MessageHeader h = ReadHeader(message);
  std::span<const uint8_t> body = message.subspan(kHeaderSize);
  base::Result<std::vector<uint8_t>> packed = CompressPayload(id, body);
  if (!packed) return packed;
  std::vector<uint8_t> out;
  // The 9 bytes are the original opcode (4), the uncompressed size (4) and the compressor id (1).
  out.reserve(kHeaderSize + 9 + packed->size());
  // The length starts as 0 and is patched at the end, once the packed size is in place. Keeping
  // the request ids lets the receiver pair replies as if nothing had been wrapped.
  AppendHeader(out, MessageHeader{0, h.request_id, h.response_to, kOpCompressed});
  // The stated size counts the body alone, without the header; DecompressMessage relies on the
  // same convention.
  int32_t fields[2] = {h.op_code, static_cast<int32_t>(body.size())};
  const uint8_t* p = reinterpret_cast<const uint8_t*>(fields);
  out.insert(out.end(), p, p + 8);
  out.push_back(static_cast<uint8_t>(id));
  out.insert(out.end(), packed->begin(), packed->end());
  PatchLength(out, 0);
  return out;
}

// Writes *id only after the body has unpacked, so on failure it keeps the caller's value.
base::Result<std::vector<uint8_t>> DecompressMessage(std::span<const uint8_t> message,
                                                     int32_t max_size, CompressorId* id) {
  // Covers every fixed-offset read below; a message of exactly this length passes with an empty
  // payload.
  if (message.size() < kHeaderSize + 9) {
    return base::Unexpected(base::New("OP_COMPRESSED is truncated"));
  }
  MessageHeader h = ReadHeader(message);
  int32_t original_op = 0, size = 0;
  // Copied bytewise because the message may start at an address not aligned for int32_t.
  std::memcpy(&original_op, message.data() + kHeaderSize, 4);
  std::memcpy(&size, message.data() + kHeaderSize + 4, 4);
  uint8_t compressor = message[kHeaderSize + 8];
  // The header is taken off the limit because size excludes it, so the rebuilt message can reach
  // max_size but not pass it. Subtracting there, rather than adding to size, avoids overflow for a
  // size near the int32_t maximum. The test runs before the payload buffer is allocated.
  if (size < 0 || size > max_size - static_cast<int32_t>(kHeaderSize)) {
    return base::Unexpected(base::New(
        fmt::format("OP_COMPRESSED uncompressed size {} is out of range", size)));
  }
  // Guarantees that one unwrapping is enough: the caller can dispatch on the restored opcode
  // without looping.
  if (original_op == kOpCompressed) {
    return base::Unexpected(base::New("OP_COMPRESSED may not wrap another OP_COMPRESSED"));
  }
  base::Result<std::vector<uint8_t>> body =
      DecompressPayload(compressor, message.subspan(kHeaderSize + 9), size);
  if (!body) return base::Unexpected(body.error());
  *id = static_cast<CompressorId>(compressor);
  std::vector<uint8_t> out;
  out.reserve(kHeaderSize + body->size());
  AppendHeader(out, MessageHeader{0, h.request_id, h.response_to, original_op});
  out.insert(out.end(), body->begin(), body->end());
  PatchLength(out, 0);
  return out;
}

}  // namespace testcluster
