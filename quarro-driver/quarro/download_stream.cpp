// FileStoreDownloadStream: one chunk buffered at a time, read through one cursor sorted by "n";
// every chunk's number and size is checked against the files document. Also the decoding of a
// files document into a FileStoreFile.

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/format.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/quarro/bucket.h"
#include "quarro-driver/quarro/errors.h"

namespace quarro {
namespace {

base::Error wrongType(std::string_view key, bsoncore::Type t) {
  return base::Errorf("files collection field %q has the wrong type %s", key, bsoncore::String(t));
}

}  // namespace

// Fills the file from its files document. Unknown keys are ignored, and a missing key leaves its
// member as it was. An error part way through leaves the fields read before it already changed.
base::Error FileStoreFile::UnmarshalBSON(std::span<const uint8_t> raw) {
  bsoncore::Document doc(raw);
  if (base::Error err = doc.Validate()) return err;
  auto elems = doc.Elements();
  if (!elems) return elems.error();
  for (const bsoncore::Element& e : *elems) {
    const std::string key = e.Key();
    const bsoncore::Value v = e.Value();
    if (key == "_id") {
      // The id may be of any BSON type, so it is kept raw, in a copy of its bytes that does not
      // depend on the input span.
      ID = bson::RawValue(v.type,
                          bson::SharedBytes(std::vector<uint8_t>(v.data.begin(), v.data.end())));
    } else if (key == "length") {
      auto n = v.AsInt64OK();
      if (!n) return wrongType(key, v.type);
      Length = *n;
    } else if (key == "chunkSize") {
      auto n = v.AsInt64OK();
      if (!n) return wrongType(key, v.type);
      // The number is read as 64 bits and checked before narrowing: 2147483648 is refused instead
      // of turning negative.
      if (*n < INT32_MIN || *n > INT32_MAX) {
        return base::Errorf("files collection field \"chunkSize\" %d is out of range", *n);
      }
      ChunkSize = static_cast<int32_t>(*n);
    } else if (key == "uploadDate") {
      auto t = v.TimeOK();
      if (!t) return wrongType(key, v.type);
      UploadDate = *t;
    } else if (key == "filename") {
      auto s = v.StringValueOK();
      if (!s) return wrongType(key, v.type);
      Name = std::move(*s);
    } else if (key == "metadata") {
      auto d = v.DocumentOK();
      if (!d) return wrongType(key, v.type);
      Metadata.assign(d->bytes().begin(), d->bytes().end());
    }
  }
  return nullptr;
}

FileStoreDownloadStream::~FileStoreDownloadStream() {
  if (cursor_) (void)cursor_->Close(base::Context());
  ctx_.cancel();
}

// Replaces the buffer with the next chunk. Read and Skip call it only once bufferStart_ has
// reached bufferEnd_, since unread bytes would be overwritten.
base::Error FileStoreDownloadStream::fillBuffer() {
  // A complete file is not read past: a stray chunk after the last one is never delivered.
  if (expectedChunk_ == numChunks_) {
    done_ = true;
    return ErrNoMoreChunks;
  }
  // Next() is false at the end and on failure alike; Err() tells them apart. An end at this point
  // comes before the last expected chunk.
  if (!cursor_->Next(ctx_.ctx)) {
    done_ = true;
    if (base::Error err = cursor_->Err()) {
      (void)cursor_->Close(ctx_.ctx);
      return err;
    }
    return expectedChunk_ == numChunks_ ? ErrNoMoreChunks : ErrMissingChunk;
  }
  bsoncore::Document chunk(cursor_->Current);
  auto nv = chunk.LookupErr("n");
  if (!nv) return nv.error();
  int32_t n = 0;
  if (nv->type == bsoncore::TypeInt64) {
    n = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(nv->AsInt64())));
  } else if (auto i = nv->Int32OK()) {
    n = *i;
  } else {
    return base::Errorf("chunk field \"n\" has the wrong type %s", bsoncore::String(nv->type));
  }
  // The cursor is sorted by "n", so a gap shows at once: with chunks 0, 1, 3 the third one has 3
  // where 2 is expected.
  if (n != expectedChunk_) return ErrMissingChunk;
  ++expectedChunk_;
  auto dv = chunk.LookupErr("data");
  if (!dv) return dv.error();
  auto bin = dv->BinaryOK();
  if (!bin)
    return base::Errorf("chunk field \"data\" has the wrong type %s", bsoncore::String(dv->type));
  // expectedChunk_ was already advanced, so it equals numChunks_ on the last chunk, which holds
  // the remainder. A 600-byte file in chunks of 255 has 3 chunks, the last of 600 - 255 * 2 = 90
  // bytes. The cast makes the product 64-bit.
  const int64_t want = expectedChunk_ == numChunks_
                           ? fileLen_ - static_cast<int64_t>(chunkSize_) * (numChunks_ - 1)
                           : chunkSize_;
  if (static_cast<int64_t>(bin->data.size()) != want) return ErrWrongSize;
  std::memcpy(buffer_.data(), bin->data.data(), bin->data.size());
  bufferStart_ = 0;
  bufferEnd_ = bin->data.size();
  return nullptr;
}

// Fills buf across chunk borders. With 10 bytes left and room for 16 it returns 10 and no error;
// the next call reports ErrEndOfFile.
StreamResult FileStoreDownloadStream::Read(std::span<uint8_t> buf) {
  if (closed_) return {0, ErrStreamClosed};
  if (done_) return {0, ErrEndOfFile};
  size_t copied = 0;
  while (copied < buf.size()) {
    if (bufferStart_ == bufferEnd_) {
      base::Error err = fillBuffer();
      if (base::Is(err, ErrNoMoreChunks)) {
        if (copied == 0) return {0, ErrEndOfFile};
        return {static_cast<int64_t>(copied), nullptr};
      }
      // Bytes copied before the failure are counted, so the caller can still use them.
      if (err) return {static_cast<int64_t>(copied), err};
    }
    const size_t n = std::min(buf.size() - copied, bufferEnd_ - bufferStart_);
    std::memcpy(buf.data() + copied, buffer_.data() + bufferStart_, n);
    bufferStart_ += n;
    copied += n;
  }
  return {static_cast<int64_t>(copied), nullptr};
}

// Skipped chunks are still fetched and checked. Reaching the end gives a short count and no error,
// unlike Read.
StreamResult FileStoreDownloadStream::Skip(int64_t count) {
  if (closed_) return {0, ErrStreamClosed};
  if (done_) return {0, nullptr};
  int64_t skipped = 0;
  while (skipped < count) {
    if (bufferStart_ == bufferEnd_) {
      base::Error err = fillBuffer();
      if (base::Is(err, ErrNoMoreChunks)) return {skipped, nullptr};
      if (err) return {skipped, err};
    }
    const int64_t n = std::min(count - skipped, static_cast<int64_t>(bufferEnd_ - bufferStart_));
    bufferStart_ += static_cast<size_t>(n);
    skipped += n;
  }
  return {skipped, nullptr};
}

base::Error FileStoreDownloadStream::Close() {
  if (closed_) return ErrStreamClosed;
  // Set before the cursor is closed, so even a failed Close is final.
  closed_ = true;
  base::Error err;
  if (cursor_) {
    err = cursor_->Close(base::Context());
    // Dropping the cursor keeps the destructor from closing it again.
    cursor_.reset();
  }
  ctx_.cancel();
  return err;
}

}  // namespace quarro
