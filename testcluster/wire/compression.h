// OP_COMPRESSED for the test cluster: the snappy, zlib and zstd codecs and the wrapping and
// unwrapping of whole wire messages. Stateless functions; safe from any thread.

#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "testcluster/core/growing_buffer.h"

namespace testcluster {

enum class CompressorId : uint8_t { kNoop = 0, kSnappy = 1, kZlib = 2, kZstd = 3 };

// "snappy", "zlib", "zstd" (the names hello negotiates) and "noop".
std::string_view CompressorName(CompressorId id);
std::optional<CompressorId> CompressorFromName(std::string_view name);

// Compresses a payload: the snappy block format, a zlib stream at level 6, one zstd frame.
[[nodiscard]] base::Result<std::vector<uint8_t>> CompressPayload(CompressorId id,
                                                                 std::span<const uint8_t> in);

// The largest message a server takes by default (its maxMessageSizeBytes).
inline constexpr int32_t kDefaultMaxMessageSize = 48000000;

// Inflates a payload that must come to exactly `uncompressed_size` bytes, appending it to `out`.
// The output grows as the data inflates: a size the data does not bear out costs only what the
// data really produces (plus one byte, which proves the size wrong). A zstd frame may ask for a
// window up to `max_message_size` (the server's message size limit), whatever its own size.
[[nodiscard]] base::Error DecompressPayload(uint8_t id, std::span<const uint8_t> in,
                                            int32_t uncompressed_size, GrowingBuffer& out,
                                            int32_t max_message_size = kDefaultMaxMessageSize);
[[nodiscard]] base::Result<std::vector<uint8_t>> DecompressPayload(
    uint8_t id, std::span<const uint8_t> in, int32_t uncompressed_size,
    int32_t max_message_size = kDefaultMaxMessageSize);

// OP_COMPRESSED layout: a header with the wrapped message's requestID and responseTo and opCode
// 2012, int32 originalOpcode, int32 uncompressedSize (the wrapped message less its header),
// uint8 compressorId, then the compressed bytes. `message` is a whole wire message.
[[nodiscard]] base::Result<std::vector<uint8_t>> CompressMessage(CompressorId id,
                                                                 std::span<const uint8_t> message);

// The wrapped message of a whole OP_COMPRESSED message, with its own header restored (original
// opcode, the compressed message's requestID and responseTo, its true length), written over
// `out`. Wrapped messages larger than `max_size` bytes are refused before inflating. `*id`
// receives the compressor id. Error texts start with the words a real server uses.
[[nodiscard]] base::Error DecompressMessage(std::span<const uint8_t> message, int32_t max_size,
                                            CompressorId* id, GrowingBuffer& out);
[[nodiscard]] base::Result<std::vector<uint8_t>> DecompressMessage(std::span<const uint8_t> message,
                                                                   int32_t max_size,
                                                                   CompressorId* id);

}  // namespace testcluster
