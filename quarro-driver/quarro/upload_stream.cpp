// FileStoreUploadStream: chunks are cut from a 16 MiB buffer; all full chunks of a full buffer go
// in one insert, the rest and the files document at Close.

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/reflect/value.h"
#include "quarro-driver/bson/objectid.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/quarro/bucket.h"
#include "quarro-driver/quarro/errors.h"

namespace quarro {
namespace {

using Bytes = std::vector<uint8_t>;

void cancel(base::CancelableContext& c) { c.cancel(); }

}  // namespace

FileStoreUploadStream::~FileStoreUploadStream() { cancel(ctx_); }

base::Error FileStoreUploadStream::uploadChunks(bool partial) {
  const size_t size = static_cast<size_t>(chunkSize_);
  const size_t count = partial ? (bufferIndex_ + size - 1) / size : bufferIndex_ / size;
  if (count == 0) return nullptr;
  std::vector<Bytes> docs;
  docs.reserve(count);
  int32_t n = chunkIndex_;
  int64_t len = fileLen_;
  size_t off = 0;
  for (size_t i = 0; i < count; ++i, ++n) {
    const size_t piece = std::min(size, bufferIndex_ - off);
    Bytes d;
    d.reserve(piece + 96);
    const int32_t at = bsoncore::AppendDocumentStart(d);
    bsoncore::AppendObjectIDElement(d, "_id", bson::NewObjectID());
    bsoncore::AppendValueElement(d, "files_id", FileID.Core());
    bsoncore::AppendInt32Element(d, "n", n);
    bsoncore::AppendBinaryElement(d, "data", 0,
                                  std::span<const uint8_t>(buffer_.data() + off, piece));
    if (base::Error err = bsoncore::AppendDocumentEnd(d, at)) return err;
    docs.push_back(std::move(d));
    off += piece;
    len += static_cast<int64_t>(piece);
  }
  auto res = chunksColl_->InsertMany(ctx_.ctx, docs);
  if (res.err) return res.err;
  // Counted only once stored, so a retried Close sends these chunks again, under the same numbers.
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
    cancel(ctx_);
    return err;
  }
  Bytes files;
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
  cancel(ctx_);
  return err;
}

base::Error FileStoreUploadStream::Abort() {
  if (closed_) return ErrStreamClosed;
  Bytes filter;
  const int32_t at = bsoncore::AppendDocumentStart(filter);
  bsoncore::AppendValueElement(filter, "files_id", FileID.Core());
  base::Error err = bsoncore::AppendDocumentEnd(filter, at);
  if (!err) err = chunksColl_->DeleteMany(ctx_.ctx, base::reflect::Value::OfConst(filter)).err;
  if (!err) closed_ = true;
  cancel(ctx_);
  return err;
}

}  // namespace quarro
