// Reads whole wire messages from a transport for one connection. The 16-byte header's length is
// checked against the size limit before anything is reserved, and the message buffer then grows
// only as the body's bytes arrive, so a peer that claims a large message and sends little holds
// little. One reader per connection thread.

#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "testcluster/growing_buffer.h"
#include "testcluster/transport.h"

namespace testcluster {

enum class ReadStatus {
  kMessage,    // message() holds one whole message, header included
  kClosed,     // the stream ended (between messages or inside one)
  kBadLength,  // the header states a length below 16 or above the limit; see error()
};

class MessageReader {
 public:
  // `gauge` (may be null) counts the bytes the buffer holds; it must outlive the reader.
  MessageReader(Transport& transport, int32_t max_message_size, BufferGauge* gauge)
      : transport_(transport), max_size_(max_message_size), buffer_(gauge) {}

  ReadStatus Next();

  // Valid after kMessage until the next call.
  std::span<const uint8_t> message() const { return buffer_.bytes(); }
  // After kBadLength: the reason in the words a real server logs.
  const std::string& error() const { return error_; }

 private:
  Transport& transport_;
  int32_t max_size_;
  GrowingBuffer buffer_;
  std::string error_;
};

}  // namespace testcluster
