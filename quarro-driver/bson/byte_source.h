// Where the binary value reader gets its bytes: ByteSrc, with one implementation over a complete
// input in memory (BufferedByteSrc, which reads in place) and one over a byte stream through a
// 4096-byte buffer (StreamingByteSrc). Also ByteStream, the one-operation stream interface the
// streaming source reads from, with an adapter for std::istream. A source serves one reader at a
// time and holds no shared state.

#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace quarro::bson {

// The end of the input: nothing more to read.
inline const base::Error& ErrEOF = base::Sentinel(base::NewSentinel("EOF"));
// The input ended in the middle of a value.
inline const base::Error& ErrUnexpectedEOF = base::Sentinel(base::New("unexpected EOF"));
// A look-ahead longer than the streaming source's buffer was asked for.
inline const base::Error& ErrBufferFull = base::Sentinel(base::New("buffer full"));

// A stream of bytes read front to back.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads between 1 and p.size() bytes into p and returns the count, or returns ErrEOF at the end
  // of the stream, or another error. REQUIRES: !p.empty().
  [[nodiscard]] virtual base::Result<size_t> Read(std::span<uint8_t> p) = 0;
};

// Reads a std::istream; a stream in the bad state reads as the error "stream read failed". The
// stream must outlive the adapter.
class IstreamByteStream final : public ByteStream {
 public:
  explicit IstreamByteStream(std::istream& in) : in_(in) {}
  [[nodiscard]] base::Result<size_t> Read(std::span<uint8_t> p) override;

 private:
  std::istream& in_;
};

// Serves bytes held in memory front to back, in reads of at most max_read bytes, then ErrEOF. The
// constructors read the caller's bytes in place (they must outlive the stream); Copy makes a
// stream that reads its own copy.
class MemoryByteStream final : public ByteStream {
 public:
  static constexpr size_t kNoReadLimit = SIZE_MAX;

  explicit MemoryByteStream(std::span<const uint8_t> bytes, size_t max_read = kNoReadLimit)
      : rest_(bytes), max_read_(max_read) {}
  explicit MemoryByteStream(std::string_view text, size_t max_read = kNoReadLimit)
      : MemoryByteStream(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                         max_read) {}
  MemoryByteStream(const MemoryByteStream&) = delete;
  MemoryByteStream& operator=(const MemoryByteStream&) = delete;

  static std::unique_ptr<MemoryByteStream> Copy(std::span<const uint8_t> bytes,
                                                size_t max_read = kNoReadLimit);
  static std::unique_ptr<MemoryByteStream> Copy(std::string_view text,
                                                size_t max_read = kNoReadLimit);

  [[nodiscard]] base::Result<size_t> Read(std::span<uint8_t> p) override;

  // For a reader that can work on the bytes where they lie: all the unread bytes at once, consumed
  // (the stream is at its end afterwards), or nullopt, consuming nothing, when the stream was made
  // to serve limited reads. The bytes live as long as the stream.
  [[nodiscard]] std::optional<std::span<const uint8_t>> TakeRest() {
    if (max_read_ != kNoReadLimit) return std::nullopt;
    return std::exchange(rest_, {});
  }

 private:
  std::vector<uint8_t> owned_;  // empty unless made by Copy; rest_ then points into it
  std::span<const uint8_t> rest_;
  size_t max_read_;
};

// A count together with the error that cut it short (null when it did not).
struct CountResult {
  int64_t n = 0;
  base::Error err;
};

// A view together with the error that cut it short. The view lives until the source's next call.
struct ViewResult {
  std::span<const uint8_t> bytes;
  base::Error err;
};

class ByteSrc {
 public:
  virtual ~ByteSrc() = default;

  // The next byte, or ErrEOF.
  [[nodiscard]] virtual base::Result<uint8_t> ReadByte() = 0;
  // Skips n bytes; when fewer remain, skips what there is and reports the end of input.
  virtual CountResult Discard(int64_t n) = 0;
  // The next n bytes without consuming them; when fewer remain, what remains with an error.
  virtual ViewResult Peek(int64_t n) = 0;
  // Bytes consumed since the start (or the last Reset).
  virtual int64_t Pos() const = 0;
  // Copies up to p.size() bytes into p (see each source for how much it insists on).
  virtual CountResult ReadExact(std::span<uint8_t> p) = 0;
  // The bytes up to and including the next delim byte; the view lives until the next call.
  [[nodiscard]] virtual base::Result<std::span<const uint8_t>> ReadSlice(uint8_t delim) = 0;
  // The length of the two 0x00-terminated texts at the position, both zero bytes included;
  // consumes nothing.
  [[nodiscard]] virtual base::Result<int64_t> RegexLength() = 0;
  virtual void Reset() = 0;
  virtual bool Streamable() const = 0;
};

// A complete input held in memory. The bytes are referenced, never copied: they must outlive the
// source's use, and views it hands out point into them.
class BufferedByteSrc final : public ByteSrc {
 public:
  BufferedByteSrc() = default;
  explicit BufferedByteSrc(std::span<const uint8_t> buf) : buf_(buf) {}

  [[nodiscard]] base::Result<uint8_t> ReadByte() override;
  CountResult Discard(int64_t n) override;
  ViewResult Peek(int64_t n) override;
  int64_t Pos() const override { return offset_; }
  // Copies as many bytes as fit and remain; ErrEOF only when nothing remains.
  CountResult ReadExact(std::span<uint8_t> p) override;
  // ErrEOF and nothing consumed when no delim byte follows.
  [[nodiscard]] base::Result<std::span<const uint8_t>> ReadSlice(uint8_t delim) override;
  [[nodiscard]] base::Result<int64_t> RegexLength() override;
  // Drops the input.
  void Reset() override {
    buf_ = {};
    offset_ = 0;
  }
  bool Streamable() const override { return false; }

 private:
  int64_t Remaining() const { return static_cast<int64_t>(buf_.size()) - offset_; }

  std::span<const uint8_t> buf_;
  int64_t offset_ = 0;  // index of the next unread byte
};

// A byte stream read through a 4096-byte buffer. The stream must outlive the source. Pos counts
// the bytes consumed since the last Reset, which only sets it back to 0.
class StreamingByteSrc final : public ByteSrc {
 public:
  static constexpr int64_t kBufferSize = 4096;

  explicit StreamingByteSrc(ByteStream& stream) : stream_(stream) {}

  [[nodiscard]] base::Result<uint8_t> ReadByte() override;
  CountResult Discard(int64_t n) override;
  // ErrBufferFull when n exceeds the buffer; the stream's error when it ends first.
  ViewResult Peek(int64_t n) override;
  int64_t Pos() const override { return offset_; }
  // Fills p completely or fails: ErrEOF when nothing was read, ErrUnexpectedEOF when only a part
  // was. Pos grows only on success.
  CountResult ReadExact(std::span<uint8_t> p) override;
  // Appends the next n bytes to dst and fails as ReadExact does. dst grows only as bytes arrive,
  // its capacity doubling but never passing the size it needs, so a length taken from the input
  // costs memory for the bytes that came, not for the bytes it claims. On failure dst keeps what
  // arrived. REQUIRES: n >= 0.
  CountResult ReadAppend(std::vector<uint8_t>& dst, int64_t n);
  // A run longer than the buffer is gathered into one list of the source's own.
  [[nodiscard]] base::Result<std::span<const uint8_t>> ReadSlice(uint8_t delim) override;
  // The two texts may span at most the buffer's 4096 bytes (else ErrBufferFull).
  [[nodiscard]] base::Result<int64_t> RegexLength() override;
  void Reset() override { offset_ = 0; }
  bool Streamable() const override { return true; }

 private:
  int64_t Buffered() const { return static_cast<int64_t>(w_ - r_); }
  // Reads more from the stream into the buffer, moving unread bytes to the front first.
  base::Error Fill();
  // Consumes `want` bytes, handing each buffered run to take(run, bytes taken before it); fails
  // as ReadExact does. Defined in byte_source.cpp, its only user.
  template <class Take>
  CountResult ReadRun(size_t want, Take take);

  ByteStream& stream_;
  std::array<uint8_t, kBufferSize> buf_{};
  size_t r_ = 0;                   // next unread byte in buf_
  size_t w_ = 0;                   // end of the buffered bytes
  base::Error stream_err_;         // sticky: the stream's error once it has reported one
  std::vector<uint8_t> gathered_;  // ReadSlice's result when the run spans refills
  int64_t offset_ = 0;
};

}  // namespace quarro::bson
