// FileStoreBucket: files of any size kept in one database as two collections, "<name>.files"
// (one document per file: _id, length, chunkSize, uploadDate, filename, metadata) and
// "<name>.chunks" (one document per fixed-size piece: _id, files_id, n, data). Uploads go through
// a buffering FileStoreUploadStream (upload_stream.cpp), downloads through a
// FileStoreDownloadStream that checks every chunk's number and size (download_stream.cpp).
//
//   quarro::FileStoreBucket bucket(client->Database("app"));
//   auto up = bucket.OpenUploadStream(ctx, "report.pdf");
//   if (!up) ...; (*up)->Write(bytes); base::Error err = (*up)->Close();
//   auto down = bucket.OpenDownloadStreamByName(ctx, "report.pdf");   // the newest revision
//   while (true) { auto r = (*down)->Read(buf); if (r.err) break; use(buf, r.n); }
//
// The bucket creates its two indexes before its first upload (checked against the listed indexes
// first). Chunk sizes of 0 or less, or above 16 MiB, are refused; a files document whose length
// or chunk size cannot describe its chunks fails the download.
//
// Thread-safety: none. A bucket and each stream are used by one task at a time.

#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "quarro-driver/bson/raw.h"
#include "quarro-driver/quarro/collection.h"
#include "quarro-driver/quarro/cursor.h"
#include "quarro-driver/quarro/database.h"
#include "quarro-driver/quarro/options/index_options.h"

namespace base::reflect {
class Value;
}

namespace quarro {
namespace options {

TANDRY_OPTIONS_BUILDER(BucketOptions, TANDRY_BUCKET_OPTIONS)
inline BucketOptionsBuilder FileStoreBucket() { return {}; }
TANDRY_OPTIONS_BUILDER(FileStoreUploadOptions, TANDRY_FILE_STORE_UPLOAD_OPTIONS)
inline FileStoreUploadOptionsBuilder FileStoreUpload() { return {}; }
TANDRY_OPTIONS_BUILDER(FileStoreFindOptions, TANDRY_FILE_STORE_FIND_OPTIONS)
inline FileStoreFindOptionsBuilder FileStoreFind() { return {}; }
TANDRY_OPTIONS_BUILDER(FileStoreNameOptions, TANDRY_FILE_STORE_NAME_OPTIONS)
inline FileStoreNameOptionsBuilder FileStoreName() { return {}; }

}  // namespace options

inline constexpr int32_t kDefaultChunkSize = 261120;
// The upload buffer; also the largest chunk size a bucket or an upload takes.
inline constexpr int32_t kUploadBufferSize = 16 * 1024 * 1024;

// The end of a download stream's bytes (its Read gives no more).
inline const base::Error& ErrEndOfFile = base::Sentinel(base::New("EOF"));

// One stored file, as its files document describes it.
struct FileStoreFile {
  bson::RawValue ID;
  int64_t Length = 0;
  int32_t ChunkSize = 0;
  base::Time UploadDate;
  std::string Name;
  std::vector<uint8_t> Metadata;  // the raw "metadata" document; empty when there is none

  // Reads a files document ("_id", "length", "chunkSize", "uploadDate", "filename", "metadata").
  [[nodiscard]] base::Error UnmarshalBSON(std::span<const uint8_t> doc);
};

// What a stream's Read, Write or Skip did: the bytes moved, and the error that stopped it.
struct StreamResult {
  int64_t n = 0;
  base::Error err;
};

class FileStoreUploadStream {
 public:
  ~FileStoreUploadStream();
  FileStoreUploadStream(const FileStoreUploadStream&) = delete;
  FileStoreUploadStream& operator=(const FileStoreUploadStream&) = delete;

  // The identifier of the file this stream writes.
  bson::RawValue FileID;

  // Buffers bytes; each time 16 MiB are waiting, their full chunks are inserted at once. An insert
  // error comes back with n 0.
  StreamResult Write(std::span<const uint8_t> bytes);
  // Inserts the waiting chunks (the last one possibly short), then the files document. On an
  // error the stream stays open and a second Close retries what was not stored.
  [[nodiscard]] base::Error Close();
  // Deletes the chunks written so far and closes the stream.
  [[nodiscard]] base::Error Abort();

 private:
  friend class FileStoreBucket;
  FileStoreUploadStream() = default;
  base::Error uploadChunks(bool partial);
  // Which of the `count` chunks from chunkIndex_ on, cut from the buffer at `size` bytes, the
  // chunks collection already holds with the same bytes.
  base::Result<std::vector<bool>> storedChunks(size_t count, size_t size);

  int32_t chunkSize_ = 0;
  std::vector<uint8_t> metadata_;  // empty: none
  int32_t chunkIndex_ = 0;
  std::optional<Collection> chunksColl_;
  std::optional<Collection> filesColl_;
  std::string filename_;
  bool closed_ = false;
  std::vector<uint8_t> buffer_;
  size_t bufferIndex_ = 0;
  int64_t fileLen_ = 0;
  // Set when an insert of chunks failed: it may have stored some of them before failing.
  bool insertFailed_ = false;
  base::CancelableContext ctx_;
};

class FileStoreDownloadStream {
 public:
  ~FileStoreDownloadStream();
  FileStoreDownloadStream(const FileStoreDownloadStream&) = delete;
  FileStoreDownloadStream& operator=(const FileStoreDownloadStream&) = delete;

  // Fills buf from the file's chunks. The end of the file is ErrEndOfFile (with n 0); a missing
  // or out-of-order chunk is ErrMissingChunk, a chunk of the wrong size ErrWrongSize, each beside
  // the bytes delivered before it.
  StreamResult Read(std::span<uint8_t> buf);
  // Passes over up to count bytes; the end of the file ends it without error.
  StreamResult Skip(int64_t count);
  [[nodiscard]] base::Error Close();
  const FileStoreFile& GetFile() const { return file_; }

 private:
  friend class FileStoreBucket;
  FileStoreDownloadStream() = default;
  base::Error fillBuffer();

  int32_t numChunks_ = 0;
  int32_t chunkSize_ = 0;
  std::unique_ptr<Cursor> cursor_;
  bool done_ = false;
  bool closed_ = false;
  std::vector<uint8_t> buffer_;
  size_t bufferStart_ = 0;
  size_t bufferEnd_ = 0;
  int32_t expectedChunk_ = 0;
  int64_t fileLen_ = 0;
  base::CancelableContext ctx_;
  FileStoreFile file_;
};

class FileStoreBucket {
 public:
  using Builders = std::vector<const options::Lister<options::BucketOptions>*>;
  using UploadBuilders = std::vector<const options::Lister<options::FileStoreUploadOptions>*>;
  using FindBuilders = std::vector<const options::Lister<options::FileStoreFindOptions>*>;
  using NameBuilders = std::vector<const options::Lister<options::FileStoreNameOptions>*>;

  // The bucket "fs" with chunks of 261120 bytes unless opts say otherwise. Options that fail to
  // fold, or a chunk size of 0 or less or above 16 MiB, leave the defaults in place (see
  // ChunkSize()).
  explicit FileStoreBucket(quarro::Database db, const Builders& opts = {});

  int32_t ChunkSize() const { return chunkSize_; }
  const std::string& Name() const { return name_; }

  // An upload under a new ObjectID.
  [[nodiscard]] base::Result<std::unique_ptr<FileStoreUploadStream>> OpenUploadStream(
      const base::Context& ctx, const std::string& filename, UploadBuilders opts = {});
  // id: any value that encodes as one BSON value. The stream keeps the context, bounded by the
  // client's timeout, for its whole life.
  [[nodiscard]] base::Result<std::unique_ptr<FileStoreUploadStream>> OpenUploadStreamWithID(
      const base::Context& ctx, const base::reflect::Value& id, const std::string& filename,
      UploadBuilders opts = {});
  // Reads `source` to its end into a file under a new ObjectID, which is set even on failure.
  [[nodiscard]] base::Error UploadFromStream(const base::Context& ctx, const std::string& filename,
                                             std::istream& source, bson::RawValue* id_out,
                                             UploadBuilders opts = {});
  [[nodiscard]] base::Error UploadFromStreamWithID(const base::Context& ctx,
                                                   const base::reflect::Value& id,
                                                   const std::string& filename,
                                                   std::istream& source, UploadBuilders opts = {});

  // ErrFileNotFound when no files document has the id.
  [[nodiscard]] base::Result<std::unique_ptr<FileStoreDownloadStream>> OpenDownloadStream(
      const base::Context& ctx, const base::reflect::Value& id);
  [[nodiscard]] base::Result<int64_t> DownloadToStream(const base::Context& ctx,
                                                       const base::reflect::Value& id,
                                                       std::ostream& out);
  // Revision r >= 0: the (r+1)-th oldest upload of the name; r < 0: the (-r)-th newest.
  [[nodiscard]] base::Result<std::unique_ptr<FileStoreDownloadStream>> OpenDownloadStreamByName(
      const base::Context& ctx, const std::string& filename, NameBuilders opts = {});
  [[nodiscard]] base::Result<int64_t> DownloadToStreamByName(const base::Context& ctx,
                                                             const std::string& filename,
                                                             std::ostream& out,
                                                             NameBuilders opts = {});

  // Removes the files document, then the chunks (also when the files document was missing:
  // ErrFileNotFound after removing orphaned chunks). Any other failure keeps the chunks.
  [[nodiscard]] base::Error Delete(const base::Context& ctx, const base::reflect::Value& id);
  // The files documents matching filter.
  [[nodiscard]] base::Result<std::unique_ptr<Cursor>> Find(const base::Context& ctx,
                                                           const base::reflect::Value& filter,
                                                           FindBuilders opts = {});
  [[nodiscard]] base::Error Rename(const base::Context& ctx, const base::reflect::Value& id,
                                   const std::string& new_filename);
  // Drops the files collection, then the chunks collection.
  [[nodiscard]] base::Error Drop(const base::Context& ctx);

  const Collection& GetFilesCollection() const { return filesColl_; }
  const Collection& GetChunksCollection() const { return chunksColl_; }

 private:
  base::Error createIndexes(const base::Context& ctx);
  base::Result<bson::RawValue> encodeID(const base::reflect::Value& id) const;
  base::Result<std::unique_ptr<FileStoreDownloadStream>> openDownload(
      const base::Context& ctx, std::span<const uint8_t> filter, int64_t skip,
      std::optional<int32_t> sort);

  quarro::Database db_;
  Collection chunksColl_;
  Collection filesColl_;
  std::string name_ = "fs";
  int32_t chunkSize_ = kDefaultChunkSize;
  bool firstWriteDone_ = false;
  std::vector<uint8_t> readBuf_;
};

// Index keys compare equal when byte-equal, or when they hold the same keys in the same order
// with numerically equal values (integers, doubles cut toward zero). A malformed document is an
// error.
[[nodiscard]] base::Result<bool> fileStoreKeysEqual(std::span<const uint8_t> a,
                                                    std::span<const uint8_t> b);

}  // namespace quarro
