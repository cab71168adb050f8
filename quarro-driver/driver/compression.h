// The wire compression codecs: CompressPayload and DecompressPayload turn the body of a wire
// message (everything after its 16-byte header) into the compressed bytes of an OP_COMPRESSED
// message and back. Snappy is the block format (no framing), zlib a zlib stream, zstd one frame.
//
// Encoder and decoder state is made once and pooled, so no codec state is built per message: zlib
// streams per level, zstd compression and decompression contexts (a ZSTD_CCtx is not thread-safe,
// so each call takes one of its level's contexts), and zstd output buffers.
//
// zstd encoder levels (from the configured level): 2 or less -> 1 (fastest), 3..5 -> 2 (default),
// 6..9 -> 3 (better), 10 or more -> 4 (best); encoder levels 1, 2, 3, 4 run libzstd at compression
// levels 1, 2, 3 and 11, each with an 8 MiB window (windowLog 23).
// zlib levels: -2 is Huffman-only coding (Z_HUFFMAN_ONLY), -1 zlib's default, 0..9 as they are;
// anything else is refused.
//
// Thread-safety: both functions may be called from any number of threads at once.

#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "quarro-driver/driver/wiremessage/wiremessage.h"

namespace quarro::driver {

struct CompressionOpts {
  wiremessage::CompressorID Compressor = wiremessage::CompressorID::CompressorNoOp;
  int ZlibLevel = wiremessage::DefaultZlibLevel;
  int ZstdLevel = wiremessage::DefaultZstdLevel;
  int32_t UncompressedSize = 0;  // the size an OP_COMPRESSED header states; inflating only
};

// The largest UncompressedSize DecompressPayload accepts: the default maximum message size.
inline constexpr int32_t kMaxUncompressedSize = 48000000;

// The bytes of `in` compressed with opts.Compressor. With CompressorNoOp the result is a copy of
// `in` (the caller appends the message unchanged without calling this).
[[nodiscard]] base::Result<std::vector<uint8_t>> CompressPayload(std::span<const uint8_t> in,
                                                                 const CompressionOpts& opts);

// The bytes of `in` inflated with opts.Compressor; the result has exactly opts.UncompressedSize
// bytes (with CompressorNoOp it is a copy of `in`, and the size is not looked at). The stated size
// is checked (0..kMaxUncompressedSize, and no more than `in` can inflate to at the format's
// largest ratio: 22 for snappy, 1032 for zlib, 32768 for zstd) before anything is allocated.
[[nodiscard]] base::Result<std::vector<uint8_t>> DecompressPayload(std::span<const uint8_t> in,
                                                                   const CompressionOpts& opts);

}  // namespace quarro::driver
