/*
 * Measures, reads and repositions request bodies, finding out by dynamic_cast what each reader can
 * do. The wrapper forwards a call when its reader supports it and otherwise returns a neutral
 * answer. The free functions look inside the wrapper before they trust its interfaces.
 */
#include "quarro-driver/internal/aws/body.h"

#include <algorithm>
#include <cstring>

namespace quarro::aws {
namespace {

base::Result<int64_t> computeSeekerLength(Seeker& s) {
  base::Result<int64_t> cur = s.Seek(0, Whence::kCurrent);
  if (!cur) return cur;
  base::Result<int64_t> end = s.Seek(0, Whence::kEnd);
  if (!end) return end;
  // Restores the position so that measuring consumes nothing: 43 bytes with 10 already read give
  // 43 - 10 = 33.
  base::Result<int64_t> back = s.Seek(*cur, Whence::kStart);
  if (!back) return back;
  return *end - *cur;
}

}  // namespace

base::Result<size_t> BytesReader::Read(std::span<uint8_t> buf) {
  // Seek may go past the end, so this test also keeps the unsigned subtraction below from
  // wrapping.
  if (at_ >= static_cast<int64_t>(data_.size())) return size_t{0};
  size_t n = std::min(buf.size(), data_.size() - static_cast<size_t>(at_));
  std::memcpy(buf.data(), data_.data() + at_, n);
  at_ += static_cast<int64_t>(n);
  return n;
}

base::Result<int64_t> BytesReader::Seek(int64_t offset, Whence whence) {
  int64_t base_at = whence == Whence::kStart     ? 0
                    : whence == Whence::kCurrent ? at_
                                                 : static_cast<int64_t>(data_.size());
  int64_t to = base_at + offset;
  // Refused before at_ changes, so a failed seek keeps the old position.
  if (to < 0) return std::unexpected(base::New("BytesReader.Seek: negative position"));
  at_ = to;
  return at_;
}

int64_t BytesReader::Len() const {
  return std::max<int64_t>(0, static_cast<int64_t>(data_.size()) - at_);
}

base::Result<int64_t> ReaderSeekerCloser::Seek(int64_t offset, Whence whence) {
  if (auto* s = dynamic_cast<Seeker*>(r_.get())) return s->Seek(offset, whence);
  return int64_t{0};
}

base::Error ReaderSeekerCloser::Close() {
  if (auto* c = dynamic_cast<Closer*>(r_.get())) return c->Close();
  return nullptr;
}

base::Result<int64_t> ReaderSeekerCloser::GetLen() {
  // Asked first because Len needs no seeking.
  if (auto* l = dynamic_cast<lenner*>(r_.get())) return l->Len();
  if (auto* s = dynamic_cast<Seeker*>(r_.get())) return computeSeekerLength(*s);
  return int64_t{-1};
}

base::Result<int64_t> SeekerLen(Seeker& s) {
  // The wrapper is itself a Seeker that answers 0 over an unseekable reader, so measuring it by
  // seeks would give 0 instead of -1.
  if (auto* rsc = dynamic_cast<ReaderSeekerCloser*>(&s)) return rsc->GetLen();
  return computeSeekerLength(s);
}

bool IsReaderSeekable(Reader& r) {
  if (auto* rsc = dynamic_cast<ReaderSeekerCloser*>(&r)) return rsc->IsSeeker();
  return dynamic_cast<Seeker*>(&r) != nullptr;
}

}  // namespace quarro::aws
