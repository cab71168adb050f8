// Request bodies for signing: the reader, seeker, closer and length interfaces a body may offer,
// BytesReader (an in-memory body), ReaderSeekerCloser (a wrapper that reports what its reader can
// do), SeekerLen and IsReaderSeekable. A body belongs to one request and one thread at a time.
//
//   auto body = std::make_shared<aws::BytesReader>("Action=GetCallerIdentity&Version=2011-06-15");
//   base::Result<int64_t> n = aws::SeekerLen(*body);   // 43

#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"

namespace quarro::aws {

enum class Whence { kStart, kCurrent, kEnd };

class Reader {
 public:
  virtual ~Reader() = default;
  // Fills a prefix of buf; 0 at the end of the input.
  [[nodiscard]] virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
};
class Seeker {
 public:
  virtual ~Seeker() = default;
  // The new offset from the start.
  [[nodiscard]] virtual base::Result<int64_t> Seek(int64_t offset, Whence whence) = 0;
};
class Closer {
 public:
  virtual ~Closer() = default;
  virtual base::Error Close() = 0;
};
// A reader that knows how many bytes are left.
class lenner {
 public:
  virtual ~lenner() = default;
  virtual int64_t Len() const = 0;
};

// The unread part of a byte string; seekable, with a length.
class BytesReader final : public Reader, public Seeker, public lenner {
 public:
  explicit BytesReader(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  base::Result<int64_t> Seek(int64_t offset, Whence whence) override;
  int64_t Len() const override;

 private:
  std::string data_;
  int64_t at_ = 0;
};

// Wraps a reader; seeking goes to it when it can seek, closing does nothing unless it can close.
class ReaderSeekerCloser final : public Reader, public Seeker, public Closer {
 public:
  explicit ReaderSeekerCloser(std::shared_ptr<Reader> r) : r_(std::move(r)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return r_->Read(buf); }
  // Without a seekable reader: offset 0 and no error, as nothing moves.
  base::Result<int64_t> Seek(int64_t offset, Whence whence) override;
  base::Error Close() override;
  bool IsSeeker() const { return dynamic_cast<Seeker*>(r_.get()) != nullptr; }
  // r's own length when it has one, else the seekable length, else -1.
  [[nodiscard]] base::Result<int64_t> GetLen();
  const std::shared_ptr<Reader>& reader() const { return r_; }

 private:
  std::shared_ptr<Reader> r_;
};

// The bytes from the current position to the end. For a ReaderSeekerCloser its GetLen; otherwise
// seeks to the end and back, returning any seek error.
[[nodiscard]] base::Result<int64_t> SeekerLen(Seeker& s);
// True for a ReaderSeekerCloser over a seekable reader and for any other seekable reader.
bool IsReaderSeekable(Reader& r);

}  // namespace quarro::aws
