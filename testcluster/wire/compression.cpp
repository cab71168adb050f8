/*
 * Packs messages into OP_COMPRESSED and unpacks them again, with one compress and one inflate
 * routine per codec behind a switch on the compressor ID. Unpacking checks the stated size against
 * the message limit, writes the inner message's header, and then lets the codec append the body to
 * the same buffer. That buffer is limited to one byte more than the stated size, so a false size
 * shows up as too much or too little output without unbounded growth. Each inflater must yield
 * exactly the stated number of bytes or return an error.
 */
#include "testcluster/wire/compression.h"

#include <snappy-c.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "testcluster/wire/wire.h"

namespace testcluster {
namespace {

// The levels affect only speed and size when sending; the inflaters need not know them.
constexpr int kZlibLevel = 6;
constexpr int kZstdLevel = 1;

base::Result<std::vector<uint8_t>> SnappyCompress(std::span<const uint8_t> in) {
  // Sized for the worst case, as snappy requires, and cut down afterwards. n goes in as the
  // capacity and comes back as the bytes written.
  std::vector<uint8_t> out(snappy_max_compressed_length(in.size()));
  size_t n = out.size();
  if (snappy_compress(reinterpret_cast<const char*>(in.data()), in.size(),
                      reinterpret_cast<char*>(out.data()), &n) != SNAPPY_OK) {
    return base::Unexpected(base::New("snappy compression failed"));
  }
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
  // The result is either a length or an error code in the same size_t, so it must pass
  // ZSTD_isError before it is used as a size.
  size_t n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), kZstdLevel);
  if (ZSTD_isError(n)) {
    return base::Unexpected(
        base::New(fmt::format("zstd compression failed: {}", ZSTD_getErrorName(n))));
  }
  out.resize(n);
  return out;
}

// The texts below are the ones a real server answers and logs for these faults, followed by
// what this server found.
base::Error Corrupt(std::string_view codec, std::string_view detail) {
  return base::New(
      fmt::format("Compressed message was invalid or corrupted: {} {}", codec, detail));
}

base::Error ShortOutput(std::string_view codec, size_t stated, size_t got) {
  return base::New(fmt::format(
      "Decompressing message returned less data than expected: OP_COMPRESSED states {} bytes "
      "but the {} data inflates to {}",
      stated, codec, got));
}

// Every inflater appends to `out`, whose limit the caller set to the stated size plus one past
// what it holds: output grows only as the data really inflates, and a byte past the stated size
// proves the size wrong.
base::Error SnappyInflate(std::span<const uint8_t> in, size_t size, GrowingBuffer& out) {
  // The buffer may already hold a message header, so output is counted from here and not from
  // zero.
  const size_t base = out.size();
  const char* data = reinterpret_cast<const char*>(in.data());
  size_t stated = 0;
  if (snappy_uncompressed_length(data, in.size(), &stated) != SNAPPY_OK) {
    return Corrupt("snappy", "block length header");
  }
  // The block's own length header is compared before any decoding: a block that states 100 bytes
  // where the message states 120 is reported as short without touching the output.
  if (stated != size) {
    return stated < size ? ShortOutput("snappy", size, stated)
                         : Corrupt("snappy", fmt::format("block of {} bytes is larger than the "
                                                         "stated {}",
                                                         stated, size));
  }
  // Validation walks the block without writing it, so the output is reserved only once the
  // block is known to produce exactly that many bytes.
  if (snappy_validate_compressed_buffer(data, in.size()) != SNAPPY_OK) {
    return Corrupt("snappy", "block");
  }
  while (out.size() - base < size) out.Commit(out.Room(size - (out.size() - base)).size());
  // The loop above has already committed size bytes, so dst is taken from a buffer at its full
  // length. n carries the capacity in and the bytes written out.
  size_t n = size;
  char* dst = reinterpret_cast<char*>(out.mutable_bytes().data() + base);
  if (snappy_uncompress(data, in.size(), dst, &n) != SNAPPY_OK || n != size) {
    return Corrupt("snappy", "block");
  }
  return nullptr;
}

base::Error ZlibInflate(std::span<const uint8_t> in, size_t size, GrowingBuffer& out) {
  const size_t base = out.size();
  // Zeroed fields tell zlib to use its default allocators, and inflateInit expects them to be set
  // beforehand.
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return base::New("zlib: cannot start an inflater");
  // zlib declares next_in without const by default, but inflate does not write to its input.
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  // The spare byte in the limit matters for correct data too: with exactly size bytes out the
  // buffer is not yet full, so inflate gets another turn to read the trailer and report
  // Z_STREAM_END.
  while (rc == Z_OK && !out.full()) {
    std::span<uint8_t> room = out.Room(UINT32_MAX);
    zs.next_out = room.data();
    zs.avail_out = static_cast<uInt>(room.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    // avail_out is what inflate left unused: with room for 4096 bytes and 96 left, 4000 are
    // committed.
    out.Commit(room.size() - zs.avail_out);
  }
  // Released before the checks below, so that none of their returns leaks the inflater.
  inflateEnd(&zs);
  // Z_BUF_ERROR with input left over cannot happen here (there was room); without input it means
  // the stream stopped before its end.
  if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
    return Corrupt("zlib", fmt::format("stream (code {})", rc));
  }
  // For a stated size of 100, output stops at 101 bytes, which proves the data too long. Exactly
  // 100 without Z_STREAM_END means the end of the stream is missing.
  size_t produced = out.size() - base;
  if (produced > size) return Corrupt("zlib", fmt::format("stream inflates past {}", size));
  if (produced < size) return ShortOutput("zlib", size, produced);
  if (rc != Z_STREAM_END) return Corrupt("zlib", "stream is truncated");
  return nullptr;
}

// The window log the decoder may use: enough for a message at the size limit, never more. A
// frame's window descriptor need not fit its own data (a streaming encoder that was not told
// the size writes its level's window, 2 MiB at level 3, over a hello of a few hundred bytes), so
// the window is bounded by what any message may be; the output stays bounded by the stated
// uncompressed size.
int ZstdWindowLog(size_t max_message_size) {
  // Picks the smallest power of two that covers the limit: for 48000000 bytes, 2^25 is 33554432
  // and too small, so the result is 26. The loop stops at 31 whatever the limit.
  int log = 10;  // the format's smallest window
  while (log < 31 && (size_t{1} << log) < max_message_size) ++log;
  return log;
}

base::Error ZstdInflate(std::span<const uint8_t> in, size_t size, size_t max_message_size,
                        GrowingBuffer& out) {
  const size_t base = out.size();
  // A frame may omit its content size, in which case the decoding loop alone decides. A size above
  // the stated one is not rejected here; the loop runs into the limit and the check after it
  // reports the excess.
  unsigned long long content = ZSTD_getFrameContentSize(in.data(), in.size());
  if (content == ZSTD_CONTENTSIZE_ERROR) return Corrupt("zstd", "frame header");
  if (content != ZSTD_CONTENTSIZE_UNKNOWN && content < size) {
    return ShortOutput("zstd", size, static_cast<size_t>(content));
  }
  // Owned by a smart pointer because several error returns follow.
  std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (ctx == nullptr) return base::New("zstd: cannot start a decoder");
  // Taking the larger value keeps the window wide enough for this payload even when the message
  // limit passed in is 0.
  ZSTD_DCtx_setParameter(ctx.get(), ZSTD_d_windowLogMax,
                         ZstdWindowLog(std::max(size, max_message_size)));
  ZSTD_inBuffer src{in.data(), in.size(), 0};
  size_t rc = 1;  // 0 once a frame is complete
  while (!out.full()) {
    std::span<uint8_t> room = out.Room();
    ZSTD_outBuffer dst{room.data(), room.size(), 0};
    rc = ZSTD_decompressStream(ctx.get(), &dst, &src);
    out.Commit(dst.pos);
    if (ZSTD_isError(rc)) return Corrupt("zstd", ZSTD_getErrorName(rc));
    // Spent input alone does not end the loop, because the decoder may still hold output that did
    // not fit; it is called again until a pass yields nothing. Conversely, rc == 0 with input left
    // means that another frame follows.
    bool input_done = src.pos == src.size;
    if (input_done && (rc == 0 || dst.pos == 0)) break;  // every frame ended, or input ran out
  }
  size_t produced = out.size() - base;
  if (produced > size) return Corrupt("zstd", fmt::format("data inflates past {}", size));
  if (produced < size) return ShortOutput("zstd", size, produced);
  if (rc != 0) return Corrupt("zstd", "frame is truncated");
  return nullptr;
}

}  // namespace

// A value outside the enum, possible because IDs are cast from a wire byte, gives an empty name.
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

// Searches through CompressorName, so the two directions cannot drift apart. The match is exact
// and case-sensitive, and an unknown or empty name gives nullopt.
std::optional<CompressorId> CompressorFromName(std::string_view name) {
  for (CompressorId id :
       {CompressorId::kSnappy, CompressorId::kZlib, CompressorId::kZstd, CompressorId::kNoop}) {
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

base::Error DecompressPayload(uint8_t id, std::span<const uint8_t> in, int32_t uncompressed_size,
                              GrowingBuffer& out, int32_t max_message_size) {
  // Must precede the cast: -1 as a size_t would be a huge number and the limit computed from it
  // meaningless.
  if (uncompressed_size < 0) {
    return base::New(
        fmt::format("OP_COMPRESSED states a negative uncompressed size {}", uncompressed_size));
  }
  size_t size = static_cast<size_t>(uncompressed_size);
  // Counts what the buffer already holds: with a 16-byte header in place and 100 bytes stated, the
  // limit is 117.
  out.SetLimit(out.size() + size + 1);
  switch (static_cast<CompressorId>(id)) {
    case CompressorId::kNoop:
      // Uncompressed data has a known length, so a mismatch is found before anything is copied.
      if (in.size() != size) {
        return in.size() < size
                   ? ShortOutput("noop", size, in.size())
                   : Corrupt("noop", fmt::format("data is longer than the stated {}", size));
      }
      out.Append(in);
      return nullptr;
    case CompressorId::kSnappy:
      return SnappyInflate(in, size, out);
    case CompressorId::kZlib:
      return ZlibInflate(in, size, out);
    case CompressorId::kZstd:
      return ZstdInflate(in, size, static_cast<size_t>(std::max(max_message_size, 0)), out);
  }
  // An ID byte with no matching case leaves the switch and ends here.
  return base::New(fmt::format("Cannot find compressor for message: compressor ID {}", id));
}

base::Result<std::vector<uint8_t>> DecompressPayload(uint8_t id, std::span<const uint8_t> in,
                                                     int32_t uncompressed_size,
                                                     int32_t max_message_size) {
  GrowingBuffer out;
  out.Reset(0);
  if (base::Error err = DecompressPayload(id, in, uncompressed_size, out, max_message_size)) {
    return base::Unexpected(err);
  }
  return out.Take();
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
  // The 9 bytes are the original opcode (4), the uncompressed size (4) and the compressor ID (1).
  out.reserve(kHeaderSize + 9 + packed->size());
  // The length is written as 0 because PatchLength fills it in once the whole message exists.
  // Keeping the request and response IDs lets a reply still be matched to its request.
  AppendHeader(out, MessageHeader{0, h.request_id, h.response_to, kOpCompressed});
  // The size counts the body without its header, which is what DecompressMessage expects when it
  // adds the header length back.
  int32_t fields[2] = {h.op_code, static_cast<int32_t>(body.size())};
  const uint8_t* p = reinterpret_cast<const uint8_t*>(fields);
  out.insert(out.end(), p, p + 8);
  out.push_back(static_cast<uint8_t>(id));
  out.insert(out.end(), packed->begin(), packed->end());
  PatchLength(out, 0);
  return out;
}

base::Error DecompressMessage(std::span<const uint8_t> message, int32_t max_size, CompressorId* id,
                              GrowingBuffer& out) {
  // This check keeps the reads of the three fields below in range; an empty payload passes and is
  // left to the codec.
  if (message.size() < kHeaderSize + 9) return base::New("OP_COMPRESSED is truncated");
  MessageHeader h = ReadHeader(message);
  int32_t original_op = 0, size = 0;
  std::memcpy(&original_op, message.data() + kHeaderSize, 4);
  std::memcpy(&size, message.data() + kHeaderSize + 4, 4);
  uint8_t compressor = message[kHeaderSize + 8];
  // The header is subtracted from the limit, not added to size, since a size near the int32
  // maximum would overflow. With a limit of 48000000 and a 16-byte header, the largest body
  // accepted is 47999984.
  if (size < 0 || size > max_size - static_cast<int32_t>(kHeaderSize)) {
    return base::New(
        fmt::format("Decompressed message would be larger than maximum allowed message size: "
                    "uncompressedSize {} with a limit of {}",
                    size, max_size));
  }
  if (original_op == kOpCompressed) {
    return base::New("OP_COMPRESSED may not wrap another OP_COMPRESSED");
  }
  // The wrapped message's own header comes first: its true length, the compressed message's
  // requestID and responseTo, and the original opcode.
  std::vector<uint8_t> header;
  AppendHeader(header, MessageHeader{static_cast<int32_t>(kHeaderSize) + size, h.request_id,
                                     h.response_to, original_op});
  out.Reset(kHeaderSize);
  out.Append(header);
  // The body goes straight after the header, which spares a second copy. On failure the buffer may
  // hold the header and part of the body, and *id keeps its old value.
  if (base::Error err =
          DecompressPayload(compressor, message.subspan(kHeaderSize + 9), size, out, max_size)) {
    return err;
  }
  *id = static_cast<CompressorId>(compressor);
  return nullptr;
}

base::Result<std::vector<uint8_t>> DecompressMessage(std::span<const uint8_t> message,
                                                     int32_t max_size, CompressorId* id) {
  GrowingBuffer out;
  if (base::Error err = DecompressMessage(message, max_size, id, out)) {
    return base::Unexpected(err);
  }
  return out.Take();
}

}  // namespace testcluster
