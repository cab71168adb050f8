// The file storage bucket against the test cluster: round trips around the chunk size, the upload
// buffer's flushes, the index step, revisions by name, missing files, delete, rename, drop, and
// downloads of damaged chunk lists.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <sstream>
#include <thread>

#include "base/reflect/value.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/quarro/bucket.h"
#include "quarro-driver/quarro/client_for_test.h"
#include "quarro-driver/quarro/errors.h"
#include "quarro-driver/quarro/index_view.h"
#include "quarro-driver/quarro/marshal.h"

namespace quarro {
namespace bucket_test {

using Bytes = std::vector<uint8_t>;

// The bucket and collection calls take ids, filters and documents as a reflect Value. T decides
// what is stored: V(int32_t(1)) is a 32-bit id, while V(std::string("bad")) is a string id, and
// the two do not match each other.
template <class T>
base::reflect::Value V(const T& v) {
  return base::reflect::Value::OfConst(v);
}

// Byte i is (i * 31 + seed + i / 251) mod 256, so Pattern(10) starts 1, 32, 63. The i / 251 term
// matters: without it the bytes repeat after 256, and since 261120 is 1020 * 256, all full
// default-size chunks would be identical and a swapped chunk would go unnoticed.
Bytes Pattern(size_t n, uint8_t seed = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + seed + i / 251);
  return b;
}

// Bytes that came before a failure stay in `bytes`, so a test can check both the error and how
// much was delivered ahead of it.
struct Downloaded {
  Bytes bytes;
  base::Error err;  // null at the end of the file
};

// Reads in pieces of `step` bytes until the stream reports an error. ErrEndOfFile counts as
// success and leaves err null; another error is handed back with the bytes collected so far.
Downloaded ReadAll(FileStoreDownloadStream& ds, size_t step = 4096) {
  Downloaded d;
  Bytes buf(step);
  while (true) {
    StreamResult r = ds.Read(buf);
    // Appended before the error is looked at, because a Read may deliver bytes and an error in the
    // same result. Only the first r.n bytes of buf belong to this call; the rest may be left over
    // from the previous one.
    d.bytes.insert(d.bytes.end(), buf.begin(), buf.begin() + r.n);
    if (base::Is(r.err, ErrEndOfFile)) return d;
    if (r.err) {
      d.err = r.err;
      return d;
    }
  }
}

// The fixture has the same name as the class it tests, so inside it and its tests the bare name
// means the fixture. The bucket has to be written as quarro::FileStoreBucket.
class FileStoreBucket : public testing::ClientFixture {
 protected:
  void SetUp() override { Start(""); }

  // A chunk of 0 sets no size at all, which leaves the bucket at its 261120-byte default. Two
  // calls with the same db give two separate bucket objects over the same collections: the second
  // sees the files of the first but starts with its own first-upload state.
  quarro::FileStoreBucket Bucket(int32_t chunk = 0, std::string db = "files") {
    auto o = options::FileStoreBucket();
    if (chunk > 0) o.SetChunkSizeBytes(chunk);
    return quarro::FileStoreBucket(client_->Database(db), {&o});
  }

  // Returns void because the ASSERT macros need it. A failed ASSERT leaves only this helper, so
  // the calling test goes on after it.
  void Upload(quarro::FileStoreBucket& b, int32_t id, const std::string& name, const Bytes& data) {
    auto up = b.OpenUploadStreamWithID(ctx_, V(id), name);
    ASSERT_TRUE(up.has_value()) << up.error().Message();
    StreamResult w = (*up)->Write(data);
    ASSERT_FALSE(w.err) << w.err.Message();
    ASSERT_EQ(w.n, static_cast<int64_t>(data.size()));
    // The files document is written by Close, so until it succeeds the file cannot be opened for
    // download.
    base::Error err = (*up)->Close();
    ASSERT_FALSE(err) << err.Message();
  }

  // Chunk sizes of the file, in "n" order.
  std::vector<size_t> ChunkSizes(quarro::FileStoreBucket& b, int32_t id) {
    // Queries the chunks collection directly, not through a download stream, so the sizes are seen
    // as stored, without the stream's checks on number and size.
    auto sort = options::Find().SetSort(bson::D{{"n", int32_t(1)}});
    auto cur = b.GetChunksCollection().Find(ctx_, V(bson::D{{"files_id", id}}), {&sort});
    EXPECT_TRUE(cur.has_value());
    std::vector<size_t> sizes;
    // EXPECT does not stop the function, and ASSERT cannot be used where a value is returned, so a
    // failed query has to be turned away here before the cursor is dereferenced.
    if (!cur) return sizes;
    while ((*cur)->Next(ctx_)) {
      sizes.push_back(bsoncore::Document((*cur)->Current).Lookup("data").Binary().data.size());
    }
    return sizes;
  }

  // A failed count gives -1, which no expected count can equal, so the caller's comparison fails
  // too.
  int64_t Count(const Collection& c) {
    auto n = c.CountDocuments(ctx_, V(bson::D{}));
    EXPECT_TRUE(n.has_value());
    return n ? *n : -1;
  }

  base::Context ctx_;
};

// Each size is uploaded, checked as stored chunks, then read back twice: by id through a stream
// and by name into an ostream.
TEST_F(FileStoreBucket, RoundTripsAroundTheChunkSize) {
  constexpr size_t C = kDefaultChunkSize;
  struct Case {
    size_t size;
    std::vector<size_t> chunks;
  };
  // The sizes sit on both sides of a chunk border. An empty file has no chunks at all, exactly C
  // bytes make one chunk with no empty one after it, and C + 1 bytes spill a single byte into a
  // second chunk.
  const std::vector<Case> cases = {
      {0, {}}, {1, {1}}, {C - 1, {C - 1}}, {C, {C}}, {C + 1, {C, 1}}, {3 * C + 7, {C, C, C, 7}},
  };
  auto b = Bucket();
  EXPECT_EQ(b.ChunkSize(), kDefaultChunkSize);
  int32_t id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // Seeded with the id before it is raised on the next line, so the first file has seed 0 and id
    // 1. Different seeds keep one file's bytes from passing for another's.
    const Bytes data = Pattern(c.size, static_cast<uint8_t>(id));
    Upload(b, ++id, "f" + std::to_string(c.size), data);
    EXPECT_EQ(ChunkSizes(b, id), c.chunks);
    auto ds = b.OpenDownloadStream(ctx_, V(id));
    ASSERT_TRUE(ds.has_value()) << ds.error().Message();
    EXPECT_EQ((*ds)->GetFile().Length, static_cast<int64_t>(c.size));
    EXPECT_EQ((*ds)->GetFile().ChunkSize, kDefaultChunkSize);
    // Odd read sizes cross chunk borders.
    Downloaded d = ReadAll(**ds, 100003);
    // With reads of 100003 bytes the third one covers offsets 200006 to 300008 and so spans the
    // border at 261120.
    EXPECT_FALSE(d.err) << d.err.Message();
    EXPECT_TRUE(d.bytes == data);
    EXPECT_FALSE((*ds)->Close());
    // An empty buffer asks for nothing, yet a closed stream still answers ErrStreamClosed, not
    // success or the end of the file.
    EXPECT_TRUE(base::Is((*ds)->Read(std::span<uint8_t>()).err, ErrStreamClosed));
    EXPECT_TRUE(base::Is((*ds)->Close(), ErrStreamClosed));

    std::ostringstream out;
    // The size is part of the name, so each name has a single revision and the newest one is the
    // file just uploaded.
    auto n = b.DownloadToStreamByName(ctx_, "f" + std::to_string(c.size), out);
    ASSERT_TRUE(n.has_value()) << n.error().Message();
    EXPECT_EQ(*n, static_cast<int64_t>(c.size));
    EXPECT_TRUE(out.str() == std::string(data.begin(), data.end()));
  }
}

// 17 MiB is 17825792 bytes, more than the 16 MiB buffer holds. The buffer fills once during Write,
// and Close sends what is left.
TEST_F(FileStoreBucket, FullBufferSendsItsWholeChunksAndKeepsTheRest) {
  auto b = Bucket();
  const Bytes data = Pattern(17 * 1024 * 1024);
  auto up = b.OpenUploadStreamWithID(ctx_, V(int32_t(1)), "big");
  ASSERT_TRUE(up.has_value());
  recorder_.Clear();
  ASSERT_FALSE((*up)->Write(data).err);
  // The full buffer goes out as one insert command, not one per chunk. 16777216 / 261120 is 64
  // whole chunks with 65536 bytes over.
  EXPECT_EQ(recorder_.Named("insert").size(), 1u);
  EXPECT_EQ(Count(b.GetChunksCollection()), 64);  // 16711680 bytes; 65536 stay buffered
  ASSERT_FALSE((*up)->Close());
  std::vector<size_t> sizes = ChunkSizes(b, 1);
  // After the flush 65536 + 1048576 = 1114112 bytes wait in the buffer. Close cuts them into 4
  // full chunks and one of 69632 bytes, which makes 64 + 5 = 69.
  ASSERT_EQ(sizes.size(), 69u);
  EXPECT_EQ(sizes.back(), data.size() - 68u * kDefaultChunkSize);
  // Only a Close that succeeded shuts the stream; after that both Close and Write are refused.
  EXPECT_TRUE(base::Is((*up)->Close(), ErrStreamClosed));
  EXPECT_TRUE(base::Is((*up)->Write(data).err, ErrStreamClosed));

  std::ostringstream out;
  auto n = b.DownloadToStream(ctx_, V(int32_t(1)), out);
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  EXPECT_TRUE(out.str() == std::string(data.begin(), data.end()));
}

TEST_F(FileStoreBucket, UploadFromStreamAndMetadata) {
  auto b = Bucket(1000);
  const Bytes data = Pattern(4500);
  // 4500 bytes at 1000 per chunk leave a last chunk of 500, so reading the source must also store
  // its short tail.
  std::istringstream in(std::string(data.begin(), data.end()));
  bson::RawValue id;
  auto meta = options::FileStoreUpload().SetMetadata(bson::D{{"k", "v"}});
  ASSERT_FALSE(b.UploadFromStream(ctx_, "s", in, &id, {&meta}));
  ASSERT_EQ(id.Type(), bsoncore::TypeObjectID);
  // The RawValue filled in by the upload is passed straight back as the id, so it must encode to
  // the same ObjectID that was stored.
  auto ds = b.OpenDownloadStream(ctx_, V(id));
  ASSERT_TRUE(ds.has_value()) << ds.error().Message();
  EXPECT_EQ((*ds)->GetFile().Name, "s");
  EXPECT_EQ((*ds)->GetFile().ChunkSize, 1000);
  EXPECT_EQ(bsoncore::Document((*ds)->GetFile().Metadata).Lookup("k").StringValue(), "v");
  EXPECT_TRUE(ReadAll(**ds).bytes == data);
}

// The upload's metadata is stored as the files document's last field and read back unchanged
// by the download stream and through Find; an upload without metadata stores no such field, and
// metadata that is not a document is refused when the stream opens, before anything is stored.
TEST_F(FileStoreBucket, UploadMetadataRoundTrip) {
  // Chunks of 4 bytes split the 10-byte file into 4, 4 and 2, so the metadata is tested beside a
  // file of several chunks.
  auto b = Bucket(4);
  const bson::D metadata{{"owner", "ana"},
                         {"n", int64_t{7}},
                         {"tags", bson::A{"x", "y"}},
                         {"inner", bson::D{{"z", true}}}};
  // The expected metadata as encoded bytes. Comparing bytes and not values also catches a changed
  // field order or number type, such as the int64 7 coming back as an int32.
  auto want = bson::Marshal(metadata);
  ASSERT_TRUE(want.has_value()) << want.error().Message();
  auto meta = options::FileStoreUpload().SetMetadata(metadata);
  auto up = b.OpenUploadStreamWithID(ctx_, V(int32_t(1)), "with", {&meta});
  ASSERT_TRUE(up.has_value()) << up.error().Message();
  ASSERT_FALSE((*up)->Write(Pattern(10)).err);
  ASSERT_FALSE((*up)->Close());
  Upload(b, 2, "without", Pattern(3));

  // The stored files documents, as the server holds them.
  auto stored = [&](int32_t id) {
    auto cur = b.GetFilesCollection().Find(ctx_, V(bson::D{{"_id", id}}));
    EXPECT_TRUE(cur.has_value());
    Bytes doc;
    // The bytes are copied out because the cursor is local to this lambda and ends with it.
    if (cur && (*cur)->Next(ctx_)) doc.assign((*cur)->Current.begin(), (*cur)->Current.end());
    return doc;
  };
  // Lists the keys in stored order, so the comparisons below check the order of the fields as well
  // as their presence.
  auto keys = [](const Bytes& doc) {
    std::vector<std::string> out;
    auto elements = bsoncore::Document(doc).Elements();
    EXPECT_TRUE(elements.has_value());
    if (elements) {
      for (const auto& e : *elements) out.push_back(e.Key());
    }
    return out;
  };
  const Bytes with = stored(1);
  EXPECT_EQ((std::vector<std::string>{"_id", "length", "chunkSize", "uploadDate", "filename",
                                      "metadata"}),
            keys(with));
  const std::span<const uint8_t> stored_metadata =
      bsoncore::Document(with).Lookup("metadata").Document().bytes();
  EXPECT_EQ(*want, Bytes(stored_metadata.begin(), stored_metadata.end()));
  EXPECT_EQ((std::vector<std::string>{"_id", "length", "chunkSize", "uploadDate", "filename"}),
            keys(stored(2)));

  // Read back by the download stream, and by Find's files documents.
  auto ds = b.OpenDownloadStream(ctx_, V(int32_t(1)));
  ASSERT_TRUE(ds.has_value()) << ds.error().Message();
  EXPECT_EQ(*want, (*ds)->GetFile().Metadata);
  EXPECT_EQ(Pattern(10), ReadAll(**ds).bytes);
  auto plain = b.OpenDownloadStream(ctx_, V(int32_t(2)));
  ASSERT_TRUE(plain.has_value()) << plain.error().Message();
  EXPECT_TRUE((*plain)->GetFile().Metadata.empty());
  // Sorted by _id so that found[0] is file 1 and found[1] is file 2, whatever order the server
  // would choose.
  auto sort = options::FileStoreFind().SetSort(bson::D{{"_id", int32_t(1)}});
  auto cur = b.Find(ctx_, V(bson::D{}), {&sort});
  ASSERT_TRUE(cur.has_value()) << cur.error().Message();
  std::vector<FileStoreFile> found;
  while ((*cur)->Next(ctx_)) {
    // A fresh object for each document, so metadata read for the first file cannot show up in the
    // second, which has none.
    FileStoreFile f;
    ASSERT_FALSE(f.UnmarshalBSON((*cur)->Current));
    found.push_back(std::move(f));
  }
  ASSERT_EQ(2u, found.size());
  EXPECT_EQ("with", found[0].Name);
  EXPECT_EQ(10, found[0].Length);
  EXPECT_EQ(*want, found[0].Metadata);
  EXPECT_TRUE(found[1].Metadata.empty());

  // The number 5 is a valid BSON value but not a document, so opening the stream fails with a
  // MarshalError and the files count stays at 2.
  auto not_a_doc = options::FileStoreUpload().SetMetadata(int32_t{5});
  auto refused = b.OpenUploadStreamWithID(ctx_, V(int32_t(3)), "bad", {&not_a_doc});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(nullptr, base::As<MarshalError>(refused.error())) << refused.error().Message();
  EXPECT_EQ(2, Count(b.GetFilesCollection()));
}

// A registry in which booleans are written as the text "custom".
std::shared_ptr<const bson::Registry> BooleansAsText() {
  auto reg = bson::NewRegistry();
  // Only the bool encoder is replaced. The BSON type of a stored boolean therefore tells which
  // registry encoded it: string for this one, boolean for the default.
  reg->RegisterTypeEncoder(
      base::reflect::TypeOf<bool>(),
      bson::EncoderOf([](bson::EncodeContext, bson::ValueWriter& vw, const base::reflect::Value&) {
        return vw.WriteString("custom");
      }));
  return reg;
}

// Upload metadata is encoded with the upload's own registry, and without one with the package's
// default registry: the registry of the bucket's database is not used for it.
TEST_F(FileStoreBucket, UploadMetadataRegistry) {
  auto db_opts = options::Database();
  // The database gets the altered registry so that its use would show: in the first case the flag
  // would then be stored as a string and not as a boolean.
  db_opts.SetRegistry(BooleansAsText());
  auto bo = options::FileStoreBucket();
  quarro::FileStoreBucket b(client_->Database("files", {&db_opts}), {&bo});
  struct Case {
    const char* name;
    std::shared_ptr<const bson::Registry> registry;
    bsoncore::Type want;
  };
  const Case cases[] = {
      {"no registry: the package's default", nullptr, bsoncore::TypeBoolean},
      {"the upload's own registry", BooleansAsText(), bsoncore::TypeString},
  };
  int32_t id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto up_opts = options::FileStoreUpload().SetMetadata(bson::D{{"flag", true}});
    // Without a registry the option is left unset, not set to null, since the first case is about
    // an upload that names none.
    if (c.registry) up_opts.SetRegistry(c.registry);
    auto up = b.OpenUploadStreamWithID(ctx_, V(++id), "f", {&up_opts});
    ASSERT_TRUE(up.has_value()) << up.error().Message();
    // Nothing is written before Close. A file of no bytes still gets its files document, and the
    // metadata is in there.
    ASSERT_FALSE((*up)->Close());
    auto ds = b.OpenDownloadStream(ctx_, V(id));
    ASSERT_TRUE(ds.has_value()) << ds.error().Message();
    EXPECT_EQ(c.want, bsoncore::Document((*ds)->GetFile().Metadata).Lookup("flag").type);
  }
}

// Covers three cases: a new database, a database that already has files, and one that has equal
// indexes but no files.
TEST_F(FileStoreBucket, IndexesAreCheckedOnceAndEqualKeysAreKept) {
  auto b = Bucket();
  recorder_.Clear();
  Upload(b, 1, "a", Pattern(10));
  Upload(b, 2, "a", Pattern(10));
  // Two of each for two uploads: the first one lists and creates an index on each of the two
  // collections, and the second one on the same bucket repeats neither step.
  EXPECT_EQ(recorder_.Named("createIndexes").size(), 2u);
  EXPECT_EQ(recorder_.Named("listIndexes").size(), 2u);
  auto files = b.GetFilesCollection().Indexes().ListSpecifications(ctx_);
  auto chunks = b.GetChunksCollection().Indexes().ListSpecifications(ctx_);
  ASSERT_TRUE(files.has_value() && chunks.has_value());
  auto named = [](const std::vector<IndexSpecification>& l,
                  const std::string& n) -> const IndexSpecification* {
    for (const auto& s : l) {
      if (s.Name == n) return &s;
    }
    return nullptr;
  };
  ASSERT_NE(named(*files, "filename_1_uploadDate_1"), nullptr);
  const IndexSpecification* c = named(*chunks, "files_id_1_n_1");
  ASSERT_NE(c, nullptr);
  // Uniqueness keeps a file from holding two chunks with the same number.
  EXPECT_EQ(c->Unique, std::optional<bool>(true));

  // A new bucket over a database that has files does not look at the indexes.
  auto again = Bucket();
  recorder_.Clear();
  Upload(again, 3, "b", Pattern(10));
  EXPECT_TRUE(recorder_.Named("listIndexes").empty());

  // Existing indexes with double-valued keys count as the wanted ones.
  auto other = Bucket(0, "other");
  // The names differ from those the bucket would give its own indexes, so only the keys can make
  // them count as the wanted ones.
  auto fname = options::Index().SetName("by_name");
  auto cname = options::Index().SetName("by_file").SetUnique(true);
  IndexModel fm{.Keys = bson::D{{"filename", 1.0}, {"uploadDate", 1.0}}, .Options = &fname};
  IndexModel cm{.Keys = bson::D{{"files_id", 1.0}, {"n", 1.0}}, .Options = &cname};
  ASSERT_TRUE(other.GetFilesCollection().Indexes().CreateOne(ctx_, fm).has_value());
  ASSERT_TRUE(other.GetChunksCollection().Indexes().CreateOne(ctx_, cm).has_value());
  recorder_.Clear();
  Upload(other, 1, "c", Pattern(10));
  // The collections hold no files, so the bucket does look at the indexes. It finds keys of 1.0
  // equal to its integer 1 and creates nothing.
  EXPECT_TRUE(recorder_.Named("createIndexes").empty());
}

TEST_F(FileStoreBucket, KeyComparison) {
  auto doc = [](std::initializer_list<bson::E> e) {
    auto r = marshal(bson::D(e), nullptr, nullptr);
    return *r;
  };
  // The reference keys, {a: 1, b: 1}, with which each `have` below is compared.
  const Bytes want = doc({{"a", int32_t(1)}, {"b", int32_t(1)}});
  struct Case {
    Bytes have;
    bool equal;
  };
  // A double is cut toward zero before comparing: 1.9 and 1.5 become 1 and match, while -0.5
  // becomes 0 and does not. The same keys in another order are not equal, since order matters in
  // an index, and text never equals a number.
  const std::vector<Case> cases = {
      {want, true},
      {doc({{"a", int64_t(1)}, {"b", 1.9}}), true},
      {doc({{"a", int32_t(1)}}), false},
      {doc({{"b", int32_t(1)}, {"a", int32_t(1)}}), false},
      {doc({{"a", int32_t(1)}, {"b", int32_t(-1)}}), false},
      {doc({{"a", int32_t(1)}, {"b", "text"}}), false},
      // Doubles no integer holds (from a server's reply) read as the minimum, without undefined
      // behaviour, and so differ from 1.
      {doc({{"a", int32_t(1)}, {"b", std::nan("")}}), false},
      {doc({{"a", int32_t(1)}, {"b", std::numeric_limits<double>::infinity()}}), false},
      {doc({{"a", int32_t(1)}, {"b", 1e19}}), false},
      {doc({{"a", int32_t(1)}, {"b", -0.5}}), false},
      {doc({{"a", int32_t(1)}, {"b", 1.5}}), true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto eq = fileStoreKeysEqual(cases[i].have, want);
    ASSERT_TRUE(eq.has_value()) << i;
    EXPECT_EQ(*eq, cases[i].equal) << i;
  }
  Bytes broken = want;
  // Byte 0 is the low byte of the document's little-endian length. It was 19 and now claims 127,
  // more than the bytes present, so the comparison must return an error and not simply "not
  // equal".
  broken[0] = 0x7f;
  EXPECT_FALSE(fileStoreKeysEqual(broken, doc({{"a", int32_t(2)}})).has_value());
}

// Three uploads share one name and hold "0", "1" and "2" from oldest to newest, so the content
// read back tells which revision was opened.
TEST_F(FileStoreBucket, RevisionsByName) {
  auto b = Bucket();
  for (int32_t i = 0; i < 3; ++i) {
    Upload(b, i + 1, "a", Bytes{static_cast<uint8_t>('0' + i)});
    // BSON dates count whole milliseconds. The pause gives each upload its own date; with equal
    // dates the order of the revisions would not be defined.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  // Revisions count from 0 at the oldest and from -1 at the newest, so 0 and -3 are the same
  // upload here. 3 and -4 lie one step past either end and must give ErrFileNotFound.
  const std::vector<std::pair<int32_t, std::string>> cases = {
      {0, "0"}, {1, "1"}, {2, "2"}, {-1, "2"}, {-2, "1"}, {-3, "0"}, {3, ""}, {-4, ""}};
  for (const auto& [rev, want] : cases) {
    auto o = options::FileStoreName().SetRevision(rev);
    auto ds = b.OpenDownloadStreamByName(ctx_, "a", {&o});
    if (want.empty()) {
      ASSERT_FALSE(ds.has_value()) << rev;
      EXPECT_TRUE(base::Is(ds.error(), ErrFileNotFound)) << rev;
      continue;
    }
    ASSERT_TRUE(ds.has_value()) << rev;
    Downloaded d = ReadAll(**ds);
    EXPECT_EQ(std::string(d.bytes.begin(), d.bytes.end()), want) << rev;
  }
  // With no revision given the newest upload is opened, the same as revision -1.
  auto ds = b.OpenDownloadStreamByName(ctx_, "a");
  ASSERT_TRUE(ds.has_value());
  EXPECT_EQ(ReadAll(**ds).bytes, Bytes{'2'});
}

TEST_F(FileStoreBucket, DeleteRenameFindAndDrop) {
  auto b = Bucket(4);
  Upload(b, 1, "one", Pattern(10));
  Upload(b, 2, "two", Pattern(10));
  // Each 10-byte file is stored as chunks of 4, 4 and 2, so two files make 6.
  EXPECT_EQ(Count(b.GetChunksCollection()), 6);

  ASSERT_FALSE(b.Delete(ctx_, V(int32_t(1))));
  EXPECT_EQ(ChunkSizes(b, 1).size(), 0u);
  EXPECT_EQ(ChunkSizes(b, 2).size(), 3u);
  auto gone = b.OpenDownloadStream(ctx_, V(int32_t(1)));
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(base::Is(gone.error(), ErrFileNotFound));

  // Orphaned chunks go even though their files document is missing.
  Bytes orphan;
  // Built by hand because no upload would leave a chunk without its files document. `at` marks
  // where the document starts, so that AppendDocumentEnd can fill in its length.
  const int32_t at = bsoncore::AppendDocumentStart(orphan);
  bsoncore::AppendInt32Element(orphan, "files_id", 9);
  bsoncore::AppendInt32Element(orphan, "n", 0);
  ASSERT_FALSE(bsoncore::AppendDocumentEnd(orphan, at));
  ASSERT_FALSE(b.GetChunksCollection().InsertOne(ctx_, V(orphan)).err);
  // The missing files document is still reported, but only after the chunks with this files_id are
  // removed.
  EXPECT_TRUE(base::Is(b.Delete(ctx_, V(int32_t(9))), ErrFileNotFound));
  EXPECT_EQ(ChunkSizes(b, 9).size(), 0u);

  // Chunks are tied to the file's id and not to its name, so a rename leaves them alone and the
  // content still reads back under the new name.
  ASSERT_FALSE(b.Rename(ctx_, V(int32_t(2)), "deux"));
  EXPECT_TRUE(base::Is(b.Rename(ctx_, V(int32_t(7)), "x"), ErrFileNotFound));
  auto byname = b.OpenDownloadStreamByName(ctx_, "deux");
  ASSERT_TRUE(byname.has_value());
  EXPECT_EQ(ReadAll(**byname).bytes, Pattern(10));
  EXPECT_FALSE(b.OpenDownloadStreamByName(ctx_, "two").has_value());

  auto limit = options::FileStoreFind().SetLimit(5);
  auto cur = b.Find(ctx_, V(bson::D{{"filename", "deux"}}), {&limit});
  ASSERT_TRUE(cur.has_value());
  ASSERT_TRUE((*cur)->Next(ctx_));
  EXPECT_EQ(bsoncore::Document((*cur)->Current).Lookup("_id").Int32(), 2);
  EXPECT_FALSE((*cur)->Next(ctx_));

  ASSERT_FALSE(b.Drop(ctx_));
  // The list is empty only if both the files and the chunks collection were dropped, since this
  // test creates no others in this database.
  auto names = client_->Database("files").ListCollectionNames(ctx_, V(bson::D{}));
  ASSERT_TRUE(names.has_value());
  EXPECT_TRUE(names->empty());
}

// A Close retried after a chunks insert that failed part-way: the chunks that insert stored (here
// chunk 1, stored beside the stream as the failed insert might have) are not sent again, and the
// unique (files_id, n) index does not stop the retry.
TEST_F(FileStoreBucket, RetriedCloseSendsOnlyTheChunksNotStored) {
  auto b = Bucket(4);
  const Bytes data = Pattern(10);
  auto up = b.OpenUploadStreamWithID(ctx_, V(int32_t(7)), "r");
  ASSERT_TRUE(up.has_value()) << up.error().Message();
  ASSERT_FALSE((*up)->Write(data).err);
  namespace tc = testcluster;
  // Makes the server fail the next insert command and then switches itself off, so the Close below
  // fails and the later inserts go through.
  Admin(tc::D({{"configureFailPoint", tc::S("failCommand")},
               {"mode", tc::Obj({{"times", tc::I(1)}})},
               {"data", tc::Obj({{"failCommands", tc::Arr({tc::S("insert")})},
                                 {"errorCode", tc::I(2)}})}}));
  ASSERT_TRUE((*up)->Close());
  // The failed command stored nothing, so the partly stored state has to be set up by hand.
  EXPECT_TRUE(ChunkSizes(b, 7).empty());
  // Bytes 4 to 7 are exactly what the stream holds for chunk 1. The data must be the same, because
  // a chunk counts as stored only when its bytes match.
  const bson::D stored{{"files_id", int32_t(7)},
                       {"n", int32_t(1)},
                       {"data", bson::Binary{0, Bytes(data.begin() + 4, data.begin() + 8)}}};
  ASSERT_FALSE(b.GetChunksCollection().InsertOne(ctx_, V(stored)).err);
  // Cleared after the insert made by hand, so that only the commands of the retried Close are
  // counted.
  recorder_.Clear();
  base::Error err = (*up)->Close();
  ASSERT_FALSE(err) << err.Message();
  auto inserts = recorder_.Named("insert");
  ASSERT_EQ(2u, inserts.size());  // the two missing chunks, then the files document
  EXPECT_EQ((std::vector<size_t>{4, 4, 2}), ChunkSizes(b, 7));
  auto ds = b.OpenDownloadStream(ctx_, V(int32_t(7)));
  ASSERT_TRUE(ds.has_value()) << ds.error().Message();
  EXPECT_TRUE(ReadAll(**ds).bytes == data);
}

TEST_F(FileStoreBucket, FailedFilesDeleteKeepsTheChunks) {
  auto b = Bucket(4);
  Upload(b, 1, "f", Pattern(10));
  namespace tc = testcluster;
  // Fails the first delete command only. Delete starts with the files document, so it is that step
  // which fails.
  Admin(tc::D({{"configureFailPoint", tc::S("failCommand")},
               {"mode", tc::Obj({{"times", tc::I(1)}})},
               {"data", tc::Obj({{"failCommands", tc::Arr({tc::S("delete")})},
                                 {"errorCode", tc::I(2)}})}}));
  EXPECT_TRUE(b.Delete(ctx_, V(int32_t(1))));
  // Had the chunks gone first, the files document would now describe a file that cannot be read.
  // With this order the file stays whole, and Delete can be called again.
  EXPECT_EQ(ChunkSizes(b, 1).size(), 3u);
  auto ds = b.OpenDownloadStream(ctx_, V(int32_t(1)));
  ASSERT_TRUE(ds.has_value());
  EXPECT_TRUE(ReadAll(**ds).bytes == Pattern(10));
}

// Each case uploads a fresh file, damages one of its chunks directly in the collection and reads
// it back.
TEST_F(FileStoreBucket, DamagedChunksFailTheRead) {
  // Chunks of 4 bytes: 10 bytes are stored as 4, 4, 2.
  struct Case {
    std::string name;
    bson::D filter;  // the chunk changed
    bson::D update;  // empty: the chunk is deleted
    // The bytes of the whole chunks before the damaged one: 4 when chunk 1 is bad, 8 when chunk 2
    // is.
    size_t delivered;
    base::Error want;  // null: any error but the chunk errors
  };
  auto bin = [](size_t n) { return bson::Binary{.Subtype = 0, .Data = Bytes(n, 7)}; };
  // With chunk 1 gone, the stream gets number 2 where it expects 1. With chunk 2 gone, the chunks
  // run out before the 3 that the file's length calls for. The last chunk must hold exactly 10 - 8
  // = 2 bytes, so both 1 and 3 are wrong.
  const std::vector<Case> cases = {
      {"missing middle chunk", {{"n", int32_t(1)}}, {}, 4, ErrMissingChunk},
      {"missing last chunk", {{"n", int32_t(2)}}, {}, 8, ErrMissingChunk},
      {"short last chunk",
       {{"n", int32_t(2)}},
       {{"$set", bson::D{{"data", bin(1)}}}},
       8,
       ErrWrongSize},
      {"long last chunk",
       {{"n", int32_t(2)}},
       {{"$set", bson::D{{"data", bin(3)}}}},
       8,
       ErrWrongSize},
      {"long middle chunk",
       {{"n", int32_t(1)}},
       {{"$set", bson::D{{"data", bin(5)}}}},
       4,
       ErrWrongSize},
      {"chunk without n", {{"n", int32_t(0)}}, {{"$unset", bson::D{{"n", ""}}}}, 0, nullptr},
  };
  int32_t id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = Bucket(4);
    Upload(b, ++id, "f", Pattern(10));
    bson::D filter = c.filter;
    // Files of earlier cases stay in the same collection, so the chunk number alone could match a
    // chunk of another file.
    filter.push_back({"files_id", id});
    if (c.update.empty()) {
      // Checking that one chunk was really changed keeps a case from going on with an undamaged
      // file.
      ASSERT_EQ(b.GetChunksCollection().DeleteOne(ctx_, V(filter)).result->DeletedCount, 1);
    } else {
      ASSERT_EQ(
          b.GetChunksCollection().UpdateOne(ctx_, V(filter), V(c.update)).result->ModifiedCount, 1);
    }
    auto ds = b.OpenDownloadStream(ctx_, V(id));
    // Opening succeeds in spite of the damage, which comes to light only when the chunks are read.
    ASSERT_TRUE(ds.has_value());
    // The buffer is larger than the file, so a single Read runs into the damage and must return
    // the good bytes beside the error.
    Downloaded d = ReadAll(**ds, 64);
    ASSERT_TRUE(d.err);
    if (c.want) {
      EXPECT_TRUE(base::Is(d.err, c.want)) << d.err.Message();
    } else {
      EXPECT_FALSE(base::Is(d.err, ErrMissingChunk) || base::Is(d.err, ErrWrongSize));
    }
    EXPECT_EQ(d.bytes.size(), c.delivered);
    Bytes want = Pattern(10);
    want.resize(c.delivered);
    EXPECT_TRUE(d.bytes == want);
  }
}

TEST_F(FileStoreBucket, SkipAndEmptyFile) {
  auto b = Bucket(4);
  Upload(b, 1, "f", Pattern(10));
  Upload(b, 2, "empty", {});
  auto ds = b.OpenDownloadStream(ctx_, V(int32_t(1)));
  ASSERT_TRUE(ds.has_value());
  // Passes over chunk 0 and half of chunk 1, so the next Read has to start inside a chunk, at
  // offset 6.
  StreamResult s = (*ds)->Skip(6);
  EXPECT_EQ(s.n, 6);
  EXPECT_FALSE(s.err);
  Bytes buf(2);
  EXPECT_EQ((*ds)->Read(buf).n, 2);
  const Bytes p = Pattern(10);
  EXPECT_EQ(buf, Bytes(p.begin() + 6, p.begin() + 8));
  // After 6 bytes skipped and 2 read, 2 of the 10 remain. Skip reports those 2 without an error,
  // and only the next Read gives ErrEndOfFile.
  s = (*ds)->Skip(100);
  EXPECT_EQ(s.n, 2);
  EXPECT_FALSE(s.err);
  EXPECT_TRUE(base::Is((*ds)->Read(buf).err, ErrEndOfFile));

  auto empty = b.OpenDownloadStream(ctx_, V(int32_t(2)));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ((*empty)->GetFile().Length, 0);
  // A file of length 0 has no chunks, so the very first Read is already at the end and must not
  // report a missing chunk.
  StreamResult r = (*empty)->Read(buf);
  EXPECT_EQ(r.n, 0);
  EXPECT_TRUE(base::Is(r.err, ErrEndOfFile));
}

TEST_F(FileStoreBucket, ChunkSizesOutOfRangeAreRefused) {
  auto b = Bucket();
  // 0 and -1 lie below the allowed range, and the last value is one byte above the largest allowed
  // size, 16 MiB.
  for (int32_t size : {0, -1, kUploadBufferSize + 1}) {
    auto o = options::FileStoreUpload().SetChunkSizeBytes(size);
    recorder_.Clear();
    auto up = b.OpenUploadStream(ctx_, "x", {&o});
    EXPECT_FALSE(up.has_value()) << size;
    // No find command was sent, so the size is refused before the collections are queried.
    EXPECT_TRUE(recorder_.Named("find").empty()) << size;
  }
  // A files document that cannot describe its chunks fails the download.
  struct Bad {
    int64_t length;
    int32_t chunk;
    // Null when the kind of error does not matter.
    base::Error want;
  };
  for (const Bad& bad : std::vector<Bad>{{-1, 4, nullptr},
                                         {10, 0, ErrMissingFileStoreChunkSize},
                                         {10, -4, nullptr},
                                         {10, kUploadBufferSize + 1, nullptr}}) {
    bson::D files{{"_id", "bad"}, {"length", bad.length}, {"chunkSize", bad.chunk}};
    // All cases use the _id "bad", so the previous document must go first or the insert would fail
    // as a duplicate.
    ASSERT_FALSE(b.GetFilesCollection().DeleteMany(ctx_, V(bson::D{})).err);
    // Written straight into the collection, because an upload refuses such chunk sizes and could
    // not produce these documents.
    ASSERT_FALSE(b.GetFilesCollection().InsertOne(ctx_, V(files)).err);
    auto ds = b.OpenDownloadStream(ctx_, V(std::string("bad")));
    // The failure comes when the stream is opened, before a Read could use the bad length or chunk
    // size.
    ASSERT_FALSE(ds.has_value()) << bad.length << " " << bad.chunk;
    if (bad.want) {
      EXPECT_TRUE(base::Is(ds.error(), bad.want));
    }
  }
}

}  // namespace bucket_test
}  // namespace quarro
