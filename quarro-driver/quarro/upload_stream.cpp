// FileStoreUploadStream: chunks are cut from a 16 MiB buffer; all full chunks of a full buffer go
// in one insert, the rest and the files document at Close. A batch sent again after a failed
// insert leaves out the chunks that insert stored.

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/reflect/value.h"
#include "quarro-driver/bson/objectid.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/quarro/bucket.h"
#include "quarro-driver/quarro/errors.h"

namespace quarro {

FileStoreUploadStream::~FileStoreUploadStream() { ctx_.cancel(); }

// An insert that failed may have stored some of its chunks (an ordered insert stops at the first
// failure; a reply lost after the write leaves them all stored), and the chunks index refuses a
// second (files_id, n). So before sending a batch again, the chunks already stored are read back:
// one whose bytes are ours counts as stored and is not sent; one whose bytes differ is sent and
// meets the index's refusal.
base::Result<std::vector<bool>> FileStoreUploadStream::storedChunks(size_t count, size_t size) {
  std::vector<bool> stored(count, false);
  std::vector<uint8_t> filter;
  const int32_t at = bsoncore::AppendDocumentStart(filter);
  bsoncore::AppendValueElement(filter, "files_id", FileID.Core());
  const int32_t range = bsoncore::AppendDocumentElementStart(filter, "n");
  bsoncore::AppendInt32Element(filter, "$gte", chunkIndex_);
  bsoncore::AppendInt32Element(filter, "$lt", chunkIndex_ + static_cast<int32_t>(count));
  if (base::Error err = bsoncore::AppendDocumentEnd(filter, range)) return base::Unexpected(err);
  if (base::Error err = bsoncore::AppendDocumentEnd(filter, at)) return base::Unexpected(err);
  auto cur = chunksColl_->Find(ctx_.ctx, base::reflect::Value::OfConst(filter));
  if (!cur) return base::Unexpected(cur.error());
  while ((*cur)->Next(ctx_.ctx)) {
    const bsoncore::Document chunk((*cur)->Current);
    const bsoncore::Value number = chunk.Lookup("n");
    if (number.type != bsoncore::TypeInt32) continue;
    const std::optional<int32_t> n = number.AsInt32OK();
    const std::optional<bsoncore::BinaryParts> data = chunk.Lookup("data").BinaryOK();
    if (!n || !data || *n < chunkIndex_) continue;
    const size_t i = static_cast<size_t>(*n - chunkIndex_);
    if (i >= count) continue;
    const size_t off = i * size;
    const std::span<const uint8_t> ours(buffer_.data() + off, std::min(size, bufferIndex_ - off));
    const std::span<const uint8_t> theirs = data->data;
    stored[i] = std::equal(ours.begin(), ours.end(), theirs.begin(), theirs.end());
  }
  base::Error err = (*cur)->Err();
  base::Error close_err = (*cur)->Close(ctx_.ctx);
  if (err || close_err) return base::Unexpected(err ? err : close_err);
  return stored;
}

base::Error FileStoreUploadStream::uploadChunks(bool partial) {
  const size_t size = static_cast<size_t>(chunkSize_);
  const size_t count = partial ? (bufferIndex_ + size - 1) / size : bufferIndex_ / size;
  if (count == 0) return nullptr;
  std::vector<bool> stored(count, false);
  if (insertFailed_) {
    auto found = storedChunks(count, size);
    if (!found) return found.error();
    stored = std::move(*found);
  }
  std::vector<std::vector<uint8_t>> docs;
  docs.reserve(count);
  int32_t n = chunkIndex_;
  int64_t len = fileLen_;
  size_t off = 0;
  for (size_t i = 0; i < count; ++i, ++n) {
    const size_t piece = std::min(size, bufferIndex_ - off);
    if (!stored[i]) {
      std::vector<uint8_t> d;
      d.reserve(piece + 96);
      const int32_t at = bsoncore::AppendDocumentStart(d);
      bsoncore::AppendObjectIDElement(d, "_id", bson::NewObjectID());
      bsoncore::AppendValueElement(d, "files_id", FileID.Core());
      bsoncore::AppendInt32Element(d, "n", n);
      bsoncore::AppendBinaryElement(d, "data", 0,
                                    std::span<const uint8_t>(buffer_.data() + off, piece));
      if (base::Error err = bsoncore::AppendDocumentEnd(d, at)) return err;
      docs.push_back(std::move(d));
    }
    off += piece;
    len += static_cast<int64_t>(piece);
  }
  if (!docs.empty()) {
    auto res = chunksColl_->InsertMany(ctx_.ctx, docs);
    if (res.err) {
      insertFailed_ = true;
      return res.err;
    }
  }
  insertFailed_ = false;
  // Counted only once stored, so a retried Close sends what is missing under the same numbers.
  chunkIndex_ = n;
  fileLen_ = len;
  if (off < bufferIndex_) std::memmove(buffer_.data(), buffer_.data() + off, bufferIndex_ - off);
  bufferIndex_ -= off;
  return nullptr;
}

StreamResult FileStoreUploadStream::Write(std::span<const uint8_t> bytes) {
  if (closed_) return {0, ErrStreamClosed};
  size_t done = 0;
  while (done < bytes.size()) {
    const size_t n = std::min(bytes.size() - done, buffer_.size() - bufferIndex_);
    std::memcpy(buffer_.data() + bufferIndex_, bytes.data() + done, n);
    bufferIndex_ += n;
    done += n;
    if (bufferIndex_ == buffer_.size()) {
      if (base::Error err = uploadChunks(false)) return {0, err};
    }
  }
  return {static_cast<int64_t>(bytes.size()), nullptr};
}

base::Error FileStoreUploadStream::Close() {
  if (closed_) return ErrStreamClosed;
  if (base::Error err = uploadChunks(true)) {
    ctx_.cancel();
    return err;
  }
  std::vector<uint8_t> files;
  const int32_t at = bsoncore::AppendDocumentStart(files);
  bsoncore::AppendValueElement(files, "_id", FileID.Core());
  bsoncore::AppendInt64Element(files, "length", fileLen_);
  bsoncore::AppendInt32Element(files, "chunkSize", chunkSize_);
  bsoncore::AppendDateTimeElement(files, "uploadDate", base::Time::Now().UnixMilli());
  bsoncore::AppendStringElement(files, "filename", filename_);
  if (!metadata_.empty()) bsoncore::AppendDocumentElement(files, "metadata", metadata_);
  base::Error err = bsoncore::AppendDocumentEnd(files, at);
  if (!err) err = filesColl_->InsertOne(ctx_.ctx, base::reflect::Value::OfConst(files)).err;
  if (!err) closed_ = true;
  ctx_.cancel();
  return err;
}

base::Error FileStoreUploadStream::Abort() {
  if (closed_) return ErrStreamClosed;
  std::vector<uint8_t> filter;
  const int32_t at = bsoncore::AppendDocumentStart(filter);
  bsoncore::AppendValueElement(filter, "files_id", FileID.Core());
  base::Error err = bsoncore::AppendDocumentEnd(filter, at);
  if (!err) err = chunksColl_->DeleteMany(ctx_.ctx, base::reflect::Value::OfConst(filter)).err;
  if (!err) closed_ = true;
  ctx_.cancel();
  return err;
}

}  // namespace quarro
