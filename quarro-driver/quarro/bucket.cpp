// FileStoreBucket: construction, index creation, opening streams, delete, find, rename, drop.

#include "quarro-driver/quarro/bucket.h"

#include <utility>

#include "base/format.h"
#include "base/reflect/value.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/encoder.h"
#include "quarro-driver/bson/objectid.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/internal/csot/csot.h"
#include "quarro-driver/quarro/call_values.h"
#include "quarro-driver/quarro/client.h"
#include "quarro-driver/quarro/errors.h"
#include "quarro-driver/quarro/index_view.h"
#include "quarro-driver/quarro/marshal.h"
#include "quarro-driver/quarro/option_value.h"
#include "quarro-driver/quarro/readpref/readpref.h"

namespace quarro {
namespace {

using Bytes = std::vector<uint8_t>;

// The one range rule for chunk sizes, applied to bucket options, upload options and files
// documents read back. The upper bound matters because an upload stream's buffer has
// kUploadBufferSize bytes, and a download stream allocates a buffer as large as the stored chunk
// size.
bool validChunkSize(int32_t n) { return n > 0 && n <= kUploadBufferSize; }

// {key: value}
Bytes oneKeyDoc(std::string_view key, const bson::RawValue& value) {
  // AppendDocumentStart returns the offset of the document's length field, and AppendDocumentEnd
  // needs that same offset to fill it in once the elements are written.
  Bytes b;
  const int32_t at = bsoncore::AppendDocumentStart(b);
  bsoncore::AppendValueElement(b, key, value.Core());
  (void)bsoncore::AppendDocumentEnd(b, at);
  return b;
}

// Builds {a: 1, b: 1}, an ascending index on a and then b. The argument order is part of the
// index's meaning, and fileStoreKeysEqual compares keys in order too.
Bytes twoKeyIndex(std::string_view a, std::string_view b) {
  Bytes d;
  const int32_t at = bsoncore::AppendDocumentStart(d);
  bsoncore::AppendInt32Element(d, a, 1);
  bsoncore::AppendInt32Element(d, b, 1);
  (void)bsoncore::AppendDocumentEnd(d, at);
  return d;
}

// The bucket's settings after folding. coll_opts holds a raw pointer to the builder that
// coll_builder owns, so a Folded must outlive the use of its coll_opts.
struct Folded {
  std::string name = "fs";
  int32_t chunk_size = kDefaultChunkSize;
  Collection::Builders coll_opts;
  std::shared_ptr<options::CollectionOptionsBuilder> coll_builder;
};

// Starts from the defaults and overrides only what the options set. Its caller is a constructor
// with no error to return, so a failed fold or a chunk size out of range leaves the default in
// place.
Folded foldBucket(const FileStoreBucket::Builders& opts) {
  Folded f;
  f.coll_builder = std::make_shared<options::CollectionOptionsBuilder>();
  auto o = options::NewOptions<options::BucketOptions>(
      std::span<const options::Lister<options::BucketOptions>* const>(opts));
  if (o) {
    if (o->Name) f.name = *o->Name;
    if (o->ChunkSizeBytes && validChunkSize(*o->ChunkSizeBytes)) f.chunk_size = *o->ChunkSizeBytes;
    if (o->WriteConcern) f.coll_builder->SetWriteConcern(o->WriteConcern);
    if (o->ReadConcern) f.coll_builder->SetReadConcern(o->ReadConcern);
    if (o->ReadPreference) f.coll_builder->SetReadPreference(o->ReadPreference);
  }
  f.coll_opts = {f.coll_builder.get()};
  return f;
}

// Both the index documents' keys and the wanted keys, as 64-bit integers: int32 and int64 as
// they are, a double cut toward zero by the guarded conversion (a NaN, an infinity or a value
// out of range from a server's reply reads as the minimum, never undefined behaviour); other
// types: none.
std::optional<int64_t> keyNumber(const bsoncore::Value& v) { return v.AsInt64OK(); }

// Creates the index on coll unless one with equal keys is listed.
base::Error ensureIndex(const base::Context& ctx, const Collection& coll, const Bytes& keys,
                        bool unique) {
  IndexView view = coll.Indexes();
  auto cur = view.List(ctx);
  if (!cur) return cur.error();
  base::Error found_err;
  bool found = false;
  while ((*cur)->Next(ctx)) {
    bsoncore::Document idx((*cur)->Current);
    auto key = idx.LookupErr("key");
    if (!key) {
      found_err = key.error();
      break;
    }
    auto key_doc = key->DocumentOK();
    if (!key_doc) {
      found_err =
          base::Errorf("index \"key\" is of type %s, not a document", bsoncore::String(key->type));
      break;
    }
    auto eq = fileStoreKeysEqual(key_doc->bytes(), keys);
    if (!eq) {
      found_err = eq.error();
      break;
    }
    if (*eq) {
      found = true;
      break;
    }
  }
  // Next returning false means either the end of the list or a failure, and Err tells them apart.
  // Without this check a broken listing would look like a missing index.
  if (!found_err && !found) found_err = (*cur)->Err();
  // The cursor is closed on every way out of the loop. A close error is dropped because the answer
  // is already known by then.
  base::Error close_err = (*cur)->Close(ctx);
  (void)close_err;
  if (found_err) return found_err;
  if (found) return nullptr;
  auto idx_opts = options::Index();
  if (unique) idx_opts.SetUnique(true);
  // The model points at idx_opts, which therefore has to stay alive through CreateOne.
  IndexModel model{.Keys = options::AnyValue(bson::Raw(keys)), .Options = &idx_opts};
  auto created = view.CreateOne(ctx, model);
  if (!created) return created.error();
  return nullptr;
}

}  // namespace

// Equal bytes answer at once, without parsing. Otherwise the elements are compared pairwise, with
// the same names in the same order and equal numbers, so {n: 1} stored as a double matches {n: 1}
// stored as an int32. On this path a value with no numeric reading, such as "text", makes the keys
// unequal, and a document that cannot be parsed gives an error.
base::Result<bool> fileStoreKeysEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin())) return true;
  auto ea = bsoncore::Document(a).Elements();
  if (!ea) return base::Unexpected(ea.error());
  auto eb = bsoncore::Document(b).Elements();
  if (!eb) return base::Unexpected(eb.error());
  if (ea->size() != eb->size()) return false;
  for (size_t i = 0; i < ea->size(); ++i) {
    if ((*ea)[i].Key() != (*eb)[i].Key()) return false;
    auto x = keyNumber((*ea)[i].Value());
    auto y = keyNumber((*eb)[i].Value());
    if (!x || !y || *x != *y) return false;
  }
  return true;
}

// The two collections are first built with an empty name because the real names depend on the
// folded options; the body then replaces them. With the default name they become "fs.chunks" and
// "fs.files".
FileStoreBucket::FileStoreBucket(quarro::Database db, const Builders& opts)
    : db_(db), chunksColl_(newCollection(db, "", {})), filesColl_(newCollection(db, "", {})) {
  Folded f = foldBucket(opts);
  name_ = f.name;
  chunkSize_ = f.chunk_size;
  chunksColl_ = db.Collection(name_ + ".chunks", f.coll_opts);
  filesColl_ = db.Collection(name_ + ".files", f.coll_opts);
  // This one buffer belongs to the bucket and is reused by UploadFromStreamWithID, which reads the
  // source in pieces of the bucket's chunk size.
  readBuf_.resize(static_cast<size_t>(chunkSize_));
}

// Encodes a caller's id with the database's BSON options and registry. Upload, download, delete
// and rename all come through here, so the same id value is encoded by the same rules for "_id"
// and for "files_id".
base::Result<bson::RawValue> FileStoreBucket::encodeID(const base::reflect::Value& id) const {
  return marshalValue(id, db_.bsonOpts().get(), db_.registry());
}

// Creates the two indexes only when the files collection is empty. It looks for any one document,
// asking for just its "_id". A lookup failure other than "no documents" is returned as the error.
base::Error FileStoreBucket::createIndexes(const base::Context& ctx) {
  // The emptiness check goes to the primary, since a secondary that lags behind could still show
  // an empty collection after a file was stored.
  Collection primary_files =
      filesColl_.Clone({&options::Collection().SetReadPreference(readpref::Primary())});
  Bytes empty;
  {
    const int32_t at = bsoncore::AppendDocumentStart(empty);
    (void)bsoncore::AppendDocumentEnd(empty, at);
  }
  auto find_opts = options::FindOne().SetProjection(bson::D{{"_id", int32_t(1)}});
  SingleResult one = primary_files.FindOne(ctx, base::reflect::Value::OfConst(empty), {&find_opts});
  base::Error err = one.Err();
  if (!base::Is(err, ErrNoDocuments)) return err;  // null when a file exists: nothing to do
  if (base::Error e = ensureIndex(ctx, filesColl_, twoKeyIndex("filename", "uploadDate"), false)) {
    return e;
  }
  // The unique index on file id and chunk number makes the server refuse a second chunk with the
  // same number for one file.
  return ensureIndex(ctx, chunksColl_, twoKeyIndex("files_id", "n"), true);
}

base::Result<std::unique_ptr<FileStoreUploadStream>> FileStoreBucket::OpenUploadStream(
    const base::Context& ctx, const std::string& filename, UploadBuilders opts) {
  // The generated id reaches the caller as the FileID of the returned stream.
  const bson::ObjectID oid = bson::NewObjectID();
  return OpenUploadStreamWithID(ctx, base::reflect::Value::OfConst(oid), filename, std::move(opts));
}

// Encodes the id, folds the options, checks the chunk size and marshals the metadata before
// anything is sent, so a bad argument fails without touching the server. Index creation follows on
// the bucket's first upload, and only then is the stream built.
base::Result<std::unique_ptr<FileStoreUploadStream>> FileStoreBucket::OpenUploadStreamWithID(
    const base::Context& ctx, const base::reflect::Value& id, const std::string& filename,
    UploadBuilders opts) {
  auto fid = encodeID(id);
  if (!fid) return base::Unexpected(fid.error());
  auto folded = options::NewOptions<options::FileStoreUploadOptions>(
      std::span<const options::Lister<options::FileStoreUploadOptions>* const>(opts));
  if (!folded) return base::Unexpected(callvalues::foldError(folded.error()));
  int32_t chunk_size = chunkSize_;
  if (folded->ChunkSizeBytes) chunk_size = *folded->ChunkSizeBytes;
  if (!validChunkSize(chunk_size)) {
    return base::Unexpected(base::Errorf("chunk size %d is out of range: it must be 1 to %d bytes",
                                         chunk_size, kUploadBufferSize));
  }
  Bytes metadata;
  if (!folded->Metadata.IsEmpty()) {
    auto handle = optionValue(folded->Metadata);
    if (!handle) return base::Unexpected(handle.error());
    // Without a registry of the upload's own, the package's default one (not the database's).
    const std::shared_ptr<const bson::Registry>& reg =
        folded->Registry ? folded->Registry : bson::DefaultRegistry();
    auto m = marshal(*handle, nullptr, reg);
    if (!m) return base::Unexpected(m.error());
    metadata = std::move(*m);
  }

  // The timed context has one owner at a time: this method cancels it if index creation fails, and
  // otherwise it moves into the stream, whose later work needs it still alive.
  base::CancelableContext timed = csot::WithTimeout(ctx, db_.client()->timeout());
  if (!firstWriteDone_) {
    if (base::Error err = createIndexes(timed.ctx)) {
      timed.cancel();
      return base::Unexpected(err);
    }
    // Set only after success, so a failed attempt is repeated by the next upload.
    firstWriteDone_ = true;
  }
  std::unique_ptr<FileStoreUploadStream> s(new FileStoreUploadStream());
  s->FileID = std::move(*fid);
  s->chunkSize_ = chunk_size;
  s->metadata_ = std::move(metadata);
  s->chunksColl_ = chunksColl_;
  s->filesColl_ = filesColl_;
  s->filename_ = filename;
  // Sized to the largest allowed chunk, whatever chunk size this upload uses.
  s->buffer_.resize(kUploadBufferSize);
  s->ctx_ = std::move(timed);
  return s;
}

base::Error FileStoreBucket::UploadFromStream(const base::Context& ctx, const std::string& filename,
                                              std::istream& source, bson::RawValue* id_out,
                                              UploadBuilders opts) {
  const bson::ObjectID oid = bson::NewObjectID();
  // The id is handed out before the upload begins, so the caller has it even when the upload
  // fails.
  if (id_out != nullptr) {
    *id_out =
        bson::RawValue(bsoncore::TypeObjectID, bson::SharedBytes(Bytes(oid.begin(), oid.end())));
  }
  return UploadFromStreamWithID(ctx, base::reflect::Value::OfConst(oid), filename, source,
                                std::move(opts));
}

base::Error FileStoreBucket::UploadFromStreamWithID(const base::Context& ctx,
                                                    const base::reflect::Value& id,
                                                    const std::string& filename,
                                                    std::istream& source, UploadBuilders opts) {
  base::CancelableContext timed = csot::WithTimeout(ctx, db_.client()->timeout());
  // Cancels the context on every return. It is declared before the stream, so the stream is
  // destroyed first and the context is cancelled after it.
  struct Cancel {
    base::CancelableContext& c;
    ~Cancel() { c.cancel(); }
  } cancel{timed};
  auto us = OpenUploadStreamWithID(timed.ctx, id, filename, std::move(opts));
  if (!us) return us.error();
  while (true) {
    source.read(reinterpret_cast<char*>(readBuf_.data()),
                static_cast<std::streamsize>(readBuf_.size()));
    // At the end of the source, read sets the fail and eof bits but may still have delivered
    // bytes. The count is therefore used before eof is tested, and only bad() is treated as a read
    // error. With a 4-byte buffer, a 10-byte source gives 4, 4 and 2, and an 8-byte source gives
    // 4, 4 and 0.
    const std::streamsize got = source.gcount();
    if (source.bad()) {
      (void)(*us)->Abort();
      return base::New("reading the upload source failed");
    }
    if (got > 0) {
      StreamResult w =
          (*us)->Write(std::span<const uint8_t>(readBuf_.data(), static_cast<size_t>(got)));
      if (w.err) return w.err;
    }
    // The zero test also ends the loop for a stream whose fail bit was set beforehand: it delivers
    // nothing and never reports eof.
    if (got == 0 || source.eof()) break;
  }
  return (*us)->Close();
}

// Finds the files document, validates it, and opens a cursor over its chunks. The document comes
// from the server, so its length and chunk size are checked before they are used for division or
// allocation. Skip is applied only together with a sort; a lookup by id passes neither.
base::Result<std::unique_ptr<FileStoreDownloadStream>> FileStoreBucket::openDownload(
    const base::Context& ctx, std::span<const uint8_t> filter, int64_t skip,
    std::optional<int32_t> sort) {
  base::CancelableContext timed = csot::WithTimeout(ctx, db_.client()->timeout());
  // Every failure after this point goes through here so that the context is cancelled. It must not
  // be used once timed has moved into the stream, which is why that move is the last step.
  auto fail = [&](base::Error err) -> base::Result<std::unique_ptr<FileStoreDownloadStream>> {
    timed.cancel();
    return base::Unexpected(std::move(err));
  };
  auto find_opts = options::FindOne();
  if (sort) find_opts.SetSkip(skip).SetSort(bson::D{{"uploadDate", *sort}});
  const Bytes filter_doc(filter.begin(), filter.end());
  SingleResult res =
      filesColl_.FindOne(timed.ctx, base::reflect::Value::OfConst(filter_doc), {&find_opts});
  auto [raw, err] = res.Raw();
  // An empty result becomes the bucket's own "file not found" error; other errors are wrapped.
  if (base::Is(err, ErrNoDocuments)) return fail(ErrFileNotFound);
  if (err) return fail(base::Errorf("error decoding files collection document: %w", err));
  std::unique_ptr<FileStoreDownloadStream> s(new FileStoreDownloadStream());
  if (base::Error e = s->file_.UnmarshalBSON(raw)) {
    return fail(base::Errorf("error decoding files collection document: %w", e));
  }
  const FileStoreFile& f = s->file_;
  if (f.Length < 0) {
    return fail(base::Errorf("files collection document has a negative length %d", f.Length));
  }
  if (f.Length > 0) {
    // A zero chunk size has its own error and must be caught before the division below. An empty
    // file skips these checks, since it has no chunks to read.
    if (f.ChunkSize == 0) return fail(ErrMissingFileStoreChunkSize);
    if (!validChunkSize(f.ChunkSize)) {
      return fail(
          base::Errorf("files collection document has an invalid chunk size %d", f.ChunkSize));
    }
    // Rounds up so that a partial last chunk counts: length 10 with chunk size 4 gives 13 / 4 = 3
    // chunks. The count has to fit the stream's 32-bit numChunks_.
    const int64_t chunks = (f.Length + f.ChunkSize - 1) / f.ChunkSize;
    if (chunks > INT32_MAX) {
      return fail(
          base::Errorf("files collection document has a length %d too large for its "
                       "chunk size %d",
                       f.Length, f.ChunkSize));
    }
    // The chunks must arrive in ascending "n" for the file's bytes to come out in order.
    auto chunk_opts = options::Find().SetSort(bson::D{{"n", int32_t(1)}});
    const Bytes chunk_filter = oneKeyDoc("files_id", f.ID);
    auto cur =
        chunksColl_.Find(timed.ctx, base::reflect::Value::OfConst(chunk_filter), {&chunk_opts});
    if (!cur) return fail(cur.error());
    s->cursor_ = std::move(*cur);
    s->numChunks_ = static_cast<int32_t>(chunks);
    s->chunkSize_ = f.ChunkSize;
    s->buffer_.resize(static_cast<size_t>(f.ChunkSize));
  } else {
    // An empty file starts out finished and gets no cursor, so no chunk query is sent.
    s->done_ = true;
    s->chunkSize_ = f.ChunkSize;
  }
  s->fileLen_ = f.Length;
  s->ctx_ = std::move(timed);
  return s;
}

base::Result<std::unique_ptr<FileStoreDownloadStream>> FileStoreBucket::OpenDownloadStream(
    const base::Context& ctx, const base::reflect::Value& id) {
  auto fid = encodeID(id);
  if (!fid) return base::Unexpected(fid.error());
  return openDownload(ctx, oneKeyDoc("_id", *fid), 0, std::nullopt);
}

// Several files may share a name, and the revision picks one by upload date. Zero and up count
// from the oldest, negative values from the newest.
base::Result<std::unique_ptr<FileStoreDownloadStream>> FileStoreBucket::OpenDownloadStreamByName(
    const base::Context& ctx, const std::string& filename, NameBuilders opts) {
  auto folded = options::NewOptions<options::FileStoreNameOptions>(
      std::span<const options::Lister<options::FileStoreNameOptions>* const>(opts));
  if (!folded) return base::Unexpected(callvalues::foldError(folded.error()));
  const int32_t r = folded->Revision.value_or(options::DefaultRevision.load());
  Bytes filter;
  const int32_t at = bsoncore::AppendDocumentStart(filter);
  bsoncore::AppendStringElement(filter, "filename", filename);
  (void)bsoncore::AppendDocumentEnd(filter, at);
  if (r >= 0) return openDownload(ctx, filter, r, 1);
  // Revision -1 gives skip 0 and -2 gives skip 1, both newest first. Widening before the negation
  // matters, because the smallest int32 has no positive counterpart in 32 bits.
  return openDownload(ctx, filter, -static_cast<int64_t>(r) - 1, -1);
}

namespace {
// Copies the stream to out and returns the byte count. The download stream is closed on each way
// out, and the count is returned only if that close succeeds.
base::Result<int64_t> copyOut(FileStoreDownloadStream& ds, std::ostream& out) {
  std::vector<uint8_t> buf(64 * 1024);
  int64_t total = 0;
  while (true) {
    StreamResult r = ds.Read(buf);
    // Bytes are written before the error is examined, because a read may return data together with
    // an error or the end of the file.
    if (r.n > 0) {
      out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(r.n));
      if (!out) {
        (void)ds.Close();
        return base::Unexpected(base::New("writing the download target failed"));
      }
      total += r.n;
    }
    if (base::Is(r.err, ErrEndOfFile)) break;
    if (r.err) {
      (void)ds.Close();
      return base::Unexpected(r.err);
    }
  }
  if (base::Error err = ds.Close()) return base::Unexpected(err);
  return total;
}
}  // namespace

base::Result<int64_t> FileStoreBucket::DownloadToStream(const base::Context& ctx,
                                                        const base::reflect::Value& id,
                                                        std::ostream& out) {
  auto ds = OpenDownloadStream(ctx, id);
  if (!ds) return base::Unexpected(ds.error());
  return copyOut(**ds, out);
}

base::Result<int64_t> FileStoreBucket::DownloadToStreamByName(const base::Context& ctx,
                                                              const std::string& filename,
                                                              std::ostream& out,
                                                              NameBuilders opts) {
  auto ds = OpenDownloadStreamByName(ctx, filename, std::move(opts));
  if (!ds) return base::Unexpected(ds.error());
  return copyOut(**ds, out);
}

// Removes the files document, then the chunks. When no files document matched, the chunks are
// still deleted, which clears any left without one, and the caller gets ErrFileNotFound.
base::Error FileStoreBucket::Delete(const base::Context& ctx, const base::reflect::Value& id) {
  auto fid = encodeID(id);
  if (!fid) return fid.error();
  base::CancelableContext timed = csot::WithTimeout(ctx, db_.client()->timeout());
  const Bytes files_filter = oneKeyDoc("_id", *fid);
  auto del = filesColl_.DeleteOne(timed.ctx, base::reflect::Value::OfConst(files_filter));
  base::Error err = del.err;
  if (!err && del.result && del.result->DeletedCount == 0) err = ErrFileNotFound;
  // The chunks go only once the files document is gone (or was never there), so a failed files
  // delete never leaves a files document without its bytes.
  if (!err || base::Is(err, ErrFileNotFound)) {
    const Bytes chunks_filter = oneKeyDoc("files_id", *fid);
    auto chunks = chunksColl_.DeleteMany(timed.ctx, base::reflect::Value::OfConst(chunks_filter));
    // The earlier error wins: a chunk delete failure is reported only if the files document was
    // really deleted.
    if (!err) err = chunks.err;
  }
  timed.cancel();
  return err;
}

// Queries the files collection. Only the options the caller set are passed on, so the rest keep
// the defaults of an ordinary find.
base::Result<std::unique_ptr<Cursor>> FileStoreBucket::Find(const base::Context& ctx,
                                                            const base::reflect::Value& filter,
                                                            FindBuilders opts) {
  auto folded = options::NewOptions<options::FileStoreFindOptions>(
      std::span<const options::Lister<options::FileStoreFindOptions>* const>(opts));
  if (!folded) return base::Unexpected(callvalues::foldError(folded.error()));
  auto find = options::Find();
  if (folded->AllowDiskUse) find.SetAllowDiskUse(*folded->AllowDiskUse);
  if (folded->BatchSize) find.SetBatchSize(*folded->BatchSize);
  if (folded->Limit) find.SetLimit(static_cast<int64_t>(*folded->Limit));
  if (folded->NoCursorTimeout) find.SetNoCursorTimeout(*folded->NoCursorTimeout);
  if (folded->Skip) find.SetSkip(static_cast<int64_t>(*folded->Skip));
  if (!folded->Sort.IsEmpty()) find.SetSort(folded->Sort);
  return filesColl_.Find(ctx, filter, {&find});
}

base::Error FileStoreBucket::Rename(const base::Context& ctx, const base::reflect::Value& id,
                                    const std::string& new_filename) {
  auto fid = encodeID(id);
  if (!fid) return fid.error();
  const Bytes filter = oneKeyDoc("_id", *fid);
  Bytes update;
  const int32_t at = bsoncore::AppendDocumentStart(update);
  // The update is {"$set": {"filename": new_filename}}. The inner document has to be ended before
  // the outer one, because the outer length covers it.
  const int32_t set = bsoncore::AppendDocumentElementStart(update, "$set");
  bsoncore::AppendStringElement(update, "filename", new_filename);
  (void)bsoncore::AppendDocumentEnd(update, set);
  (void)bsoncore::AppendDocumentEnd(update, at);
  auto res = filesColl_.UpdateOne(ctx, base::reflect::Value::OfConst(filter),
                                  base::reflect::Value::OfConst(update));
  if (res.err) return res.err;
  // The matched count is tested rather than a modified count, so renaming a file to the name it
  // already has succeeds.
  if (res.result && res.result->MatchedCount == 0) return ErrFileNotFound;
  return nullptr;
}

// Drops the files collection first and the chunks only if that worked, so a failed first drop does
// not leave files documents without their bytes.
base::Error FileStoreBucket::Drop(const base::Context& ctx) {
  base::CancelableContext timed = csot::WithTimeout(ctx, db_.client()->timeout());
  base::Error err = filesColl_.Drop(timed.ctx);
  if (!err) err = chunksColl_.Drop(timed.ctx);
  timed.cancel();
  return err;
}

}  // namespace quarro
