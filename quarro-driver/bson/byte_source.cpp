/*
 * Serves bytes front to back from memory or from a stream, with look-ahead, skipping and delimiter
 * search. The in-memory source moves an index over the caller's bytes and hands out views of them.
 * The streaming source keeps its unread bytes between r_ and w_ in a fixed buffer, and its reads
 * call Fill when that range holds too little. Fill can move the buffered bytes, so earlier views
 * and pointers into the buffer must not be used after it.
 */
#include "quarro-driver/bson/byte_source.h"

#include <algorithm>
#include <cstring>

namespace quarro::bson {

base::Result<size_t> IstreamByteStream::Read(std::span<uint8_t> p) {
  in_.read(reinterpret_cast<char*>(p.data()), static_cast<std::streamsize>(p.size()));
  // A read that hits the end early sets the fail bit but may still have delivered bytes. Those are
  // returned first; the next call gets none and reports the end or the error.
  const auto got = static_cast<size_t>(in_.gcount());
  if (got > 0) return got;
  if (in_.bad()) return base::Unexpected(base::New("stream read failed"));
  return base::Unexpected(ErrEOF);
}

std::unique_ptr<MemoryByteStream> MemoryByteStream::Copy(std::span<const uint8_t> bytes,
                                                         size_t max_read) {
  std::vector<uint8_t> owned(bytes.begin(), bytes.end());
  auto stream = std::make_unique<MemoryByteStream>(std::span<const uint8_t>(owned), max_read);
  stream->owned_ = std::move(owned);  // the heap buffer, and so rest_, stays where it is
  return stream;
}

std::unique_ptr<MemoryByteStream> MemoryByteStream::Copy(std::string_view text, size_t max_read) {
  return Copy(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), max_read);
}

base::Result<size_t> MemoryByteStream::Read(std::span<uint8_t> p) {
  if (rest_.empty()) return base::Unexpected(ErrEOF);
  const size_t n = std::min({p.size(), rest_.size(), max_read_});
  std::memcpy(p.data(), rest_.data(), n);
  rest_ = rest_.subspan(n);
  return n;
}

// ---- In memory ----------------------------------------------------------------------------------

base::Result<uint8_t> BufferedByteSrc::ReadByte() {
  if (Remaining() <= 0) return base::Unexpected(ErrEOF);
  return buf_[static_cast<size_t>(offset_++)];
}

CountResult BufferedByteSrc::Discard(int64_t n) {
  const int64_t remaining = Remaining();
  if (n > remaining) {
    offset_ = static_cast<int64_t>(buf_.size());
    return {remaining, ErrEOF};
  }
  offset_ += n;
  return {n, nullptr};
}

ViewResult BufferedByteSrc::Peek(int64_t n) {
  const int64_t remaining = Remaining();
  if (n > remaining) return {buf_.subspan(static_cast<size_t>(offset_)), ErrEOF};
  return {buf_.subspan(static_cast<size_t>(offset_), static_cast<size_t>(n)), nullptr};
}

// A short copy is not an error here: with 3 bytes left and room for 8 the result is 3 and a null
// error, so the caller must compare the count.
CountResult BufferedByteSrc::ReadExact(std::span<uint8_t> p) {
  const int64_t remaining = Remaining();
  if (remaining <= 0) return {0, ErrEOF};
  const int64_t n = std::min<int64_t>(remaining, static_cast<int64_t>(p.size()));
  std::memcpy(p.data(), buf_.data() + offset_, static_cast<size_t>(n));
  offset_ += n;
  return {n, nullptr};
}

base::Result<std::span<const uint8_t>> BufferedByteSrc::ReadSlice(uint8_t delim) {
  const auto rest = buf_.subspan(static_cast<size_t>(std::min<int64_t>(offset_, buf_.size())));
  const auto it = std::find(rest.begin(), rest.end(), delim);
  if (it == rest.end()) return base::Unexpected(ErrEOF);
  const auto len = static_cast<size_t>(it - rest.begin()) + 1;
  offset_ += static_cast<int64_t>(len);
  return rest.first(len);
}

// Counts both terminators: 'a', 0, 'i', 'm', 0 gives 5. The offset stays put.
base::Result<int64_t> BufferedByteSrc::RegexLength() {
  const auto rest = buf_.subspan(static_cast<size_t>(std::min<int64_t>(offset_, buf_.size())));
  int zeros = 0;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == 0 && ++zeros == 2) return static_cast<int64_t>(i + 1);
  }
  return base::Unexpected(ErrEOF);
}

// ---- Stream -------------------------------------------------------------------------------------

base::Error StreamingByteSrc::Fill() {
  // After a failure the stream is not read again. Bytes already buffered can still be consumed,
  // since callers come here only when they need more.
  if (stream_err_) return stream_err_;
  // Closes the gap left by consumed bytes, so that all free space lies after w_ and can be filled
  // by one read.
  if (r_ > 0) {
    std::memmove(buf_.data(), buf_.data() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  if (w_ == buf_.size()) return ErrBufferFull;
  base::Result<size_t> got = stream_.Read(std::span<uint8_t>(buf_).subspan(w_));
  if (!got) {
    stream_err_ = got.error();
    return stream_err_;
  }
  // Keeps w_ inside the buffer even if a stream reports more bytes than it was given room for.
  w_ += std::min(*got, buf_.size() - w_);
  return nullptr;
}

base::Result<uint8_t> StreamingByteSrc::ReadByte() {
  while (Buffered() == 0) {
    if (base::Error err = Fill()) return base::Unexpected(err);
  }
  ++offset_;
  return buf_[r_++];
}

CountResult StreamingByteSrc::Discard(int64_t n) {
  int64_t skipped = 0;
  while (skipped < n) {
    if (Buffered() == 0) {
      if (base::Error err = Fill()) {
        // Unlike ReadRun, a skip cut short still counts the bytes it passed.
        offset_ += skipped;
        return {skipped, err};
      }
    }
    const int64_t step = std::min(Buffered(), n - skipped);
    r_ += static_cast<size_t>(step);
    skipped += step;
  }
  offset_ += skipped;
  return {skipped, nullptr};
}

ViewResult StreamingByteSrc::Peek(int64_t n) {
  // Any oversized request becomes 4097, which the buffer can never satisfy, so the loop below is
  // entered and fails without reading the stream.
  if (n > kBufferSize) n = kBufferSize + 1;  // reported below as ErrBufferFull
  while (Buffered() < n) {
    base::Error err = (n > kBufferSize) ? ErrBufferFull : Fill();
    if (err) return {std::span<const uint8_t>(buf_.data() + r_, w_ - r_), err};
  }
  return {std::span<const uint8_t>(buf_.data() + r_, static_cast<size_t>(n)), nullptr};
}

// Running dry before the first byte is a plain end; after it, the value was cut off, hence
// ErrUnexpectedEOF. On failure the runs already taken stay consumed in the buffer although offset_
// does not move.
template <class Take>
CountResult StreamingByteSrc::ReadRun(size_t want, Take take) {
  size_t got = 0;
  while (got < want) {
    if (Buffered() == 0) {
      if (base::Error err = Fill()) {
        if (got == 0) return {0, base::Is(err, ErrEOF) ? ErrEOF : err};
        return {static_cast<int64_t>(got), base::Is(err, ErrEOF) ? ErrUnexpectedEOF : err};
      }
    }
    const size_t step = std::min(w_ - r_, want - got);
    take(std::span<const uint8_t>(buf_.data() + r_, step), got);
    r_ += step;
    got += step;
  }
  offset_ += static_cast<int64_t>(got);
  return {static_cast<int64_t>(got), nullptr};
}

CountResult StreamingByteSrc::ReadExact(std::span<uint8_t> p) {
  return ReadRun(p.size(), [&](std::span<const uint8_t> run, size_t at) {
    std::memcpy(p.data() + at, run.data(), run.size());
  });
}

CountResult StreamingByteSrc::ReadAppend(std::vector<uint8_t>& dst, int64_t n) {
  const size_t final_size = dst.size() + static_cast<size_t>(n);
  return ReadRun(static_cast<size_t>(n), [&](std::span<const uint8_t> run, size_t) {
    if (dst.capacity() - dst.size() < run.size()) {
      // For an empty dst, n = 10000 and full runs of 4096, this asks for 4096, then 8192, then
      // 10000, where doubling alone would give 16384.
      dst.reserve(std::min(final_size, std::max(dst.size() + run.size(), 2 * dst.capacity())));
    }
    dst.insert(dst.end(), run.begin(), run.end());
  });
}

base::Result<std::span<const uint8_t>> StreamingByteSrc::ReadSlice(uint8_t delim) {
  gathered_.clear();
  bool spans_refill = false;
  while (true) {
    const uint8_t* begin = buf_.data() + r_;
    const uint8_t* end = buf_.data() + w_;
    const uint8_t* hit = std::find(begin, end, delim);
    if (hit != end) {
      const auto len = static_cast<size_t>(hit - begin) + 1;
      r_ += len;
      offset_ += static_cast<int64_t>(len);
      if (!spans_refill) return std::span<const uint8_t>(begin, len);
      gathered_.insert(gathered_.end(), begin, begin + len);
      return std::span<const uint8_t>(gathered_);
    }
    // No delimiter yet: keep what is buffered and read on.
    gathered_.insert(gathered_.end(), begin, end);
    // Everything buffered is consumed before the refill, so Fill finds the whole buffer free and
    // cannot report it full. If the stream then fails, these bytes stay consumed and counted in
    // Pos.
    offset_ += static_cast<int64_t>(end - begin);
    r_ = w_;
    spans_refill = true;
    if (base::Error err = Fill()) return base::Unexpected(err);
  }
}

// Looks one byte further each round, so the stream is read only when the next byte is missing. The
// view is taken afresh each time because a refill may move the bytes.
base::Result<int64_t> StreamingByteSrc::RegexLength() {
  int zeros = 0;
  for (int64_t n = 1;; ++n) {
    ViewResult peek = Peek(n);
    if (peek.err) return base::Unexpected(peek.err);
    if (peek.bytes[static_cast<size_t>(n - 1)] == 0 && ++zeros == 2) return n;
  }
}

}  // namespace quarro::bson
