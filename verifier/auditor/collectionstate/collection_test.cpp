// The collection state record: its stored form against bytes written out by hand, the forms it
// reads (both empty forms of the reasons, null and missing fields, unknown keys, wide counts),
// damaged records, and the validation order.

#include "verifier/auditor/collectionstate/collection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace verifier::auditor::collectionstate {
namespace collection_test {

// A byte writer for expected documents, independent of the library's appenders.
class Bytes {
 public:
  // A BSON string's length counts its closing zero byte: "db" is written as length 3, then the two
  // letters and a zero.
  Bytes& Str(const std::string& key, const std::string& v) {
    Head(0x02, key);
    Int32(static_cast<int32_t>(v.size() + 1));
    Text(v);
    return *this;
  }
  Bytes& I32(const std::string& key, int32_t v) {
    Head(0x10, key);
    Int32(v);
    return *this;
  }
  Bytes& I64(const std::string& key, int64_t v) {
    Head(0x12, key);
    // Writes the low byte first, as BSON requires. The cast to unsigned keeps the shift well
    // defined for negative values.
    for (int i = 0; i < 8; ++i)
      b_.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i)));
    return *this;
  }
  Bytes& Null(const std::string& key) {
    Head(0x0A, key);
    return *this;
  }
  // The length covers the data alone, not the subtype byte after it: a UUID gives 16, although 17
  // bytes follow.
  Bytes& Bin(const std::string& key, uint8_t subtype, const std::vector<uint8_t>& data) {
    Head(0x05, key);
    Int32(static_cast<int32_t>(data.size()));
    b_.push_back(subtype);
    b_.insert(b_.end(), data.begin(), data.end());
    return *this;
  }
  // Embeds a document that Done() has already finished, with its own length and closing zero.
  // Arrays have the same layout and differ just in the type byte, so callers pass 0x04 for them.
  Bytes& Doc(const std::string& key, const std::vector<uint8_t>& doc, uint8_t type = 0x03) {
    Head(type, key);
    b_.insert(b_.end(), doc.begin(), doc.end());
    return *this;
  }
  std::vector<uint8_t> Done() const {
    std::vector<uint8_t> out;
    // The total includes the four length bytes and the closing zero, hence the 5. An empty
    // document is 05 00 00 00 00.
    const auto n = static_cast<uint32_t>(b_.size() + 5);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
    out.insert(out.end(), b_.begin(), b_.end());
    out.push_back(0);
    return out;
  }

 private:
  void Head(uint8_t type, const std::string& key) {
    b_.push_back(type);
    Text(key);
  }
  // Serves keys and string values alike, since both end in a zero byte. The text itself must hold
  // no zero byte when it is used as a key.
  void Text(const std::string& s) {
    b_.insert(b_.end(), s.begin(), s.end());
    b_.push_back(0);
  }
  void Int32(int32_t v) {
    for (int i = 0; i < 4; ++i)
      b_.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
  }
  std::vector<uint8_t> b_;
};

// The fixed first byte makes the text form begin with "ab000000", which the damaged-record test
// searches for. The last byte tells the ids of different tests apart.
quarrogo::uuid::UUID Id(uint8_t n) {
  quarrogo::uuid::UUID::Bytes b{};
  b[0] = 0xAB;
  b[15] = n;
  return quarrogo::uuid::UUID(b);
}

std::vector<uint8_t> IdBytes(uint8_t n) {
  const quarrogo::uuid::UUID id = Id(n);
  return std::vector<uint8_t>(id.bytes().begin(), id.bytes().end());
}

// One ascending and one hashed field, the latter with a dotted name, so the round trip covers a
// number and a string as key values. The document is 28 bytes long: 7 for "a", 16 for "b.c" and 5
// for the frame.
std::vector<uint8_t> KeyDoc() { return Bytes().I32("a", 1).Str("b.c", "hashed").Done(); }

// A record with all fields set to something other than their defaults. That lets the tests notice
// a field that is lost in encoding or touched by a failed decode.
Collection Record() {
  Collection c;
  c.Phase = phase::Ignored;
  c.Namespace = {"db", "coll", Id(1)};
  c.SkipReasons = {ignorechecker::CappedCollectionType, ignorechecker::TTLIndexType};
  c.ShardKey = quarrogo::option::Some(*quarrogo::shardkeys::NewPattern(KeyDoc()));
  c.HashingAttemptsCount = 3;
  return c;
}

TEST(CollectionRecord, StoredFormIsExact) {
  const std::vector<uint8_t> reasons =
      Bytes().Str("0", "CappedCollectionType").Str("1", "TTLIndexType").Done();
  auto full = Record().MarshalBSON();
  ASSERT_TRUE(full) << full.error().Message();
  EXPECT_EQ(*full, Bytes()
                       .Bin("_id", 4, IdBytes(1))
                       .Str("dbName", "db")
                       .Str("collName", "coll")
                       .Str("phase", "ignored")
                       .Doc("skipReason", reasons, 0x04)
                       .Doc("shardKey", KeyDoc())
                       .I32("hashingAttemptsCount", 3)
                       .Done());

  // No reasons and no shard key are nulls; a count beyond 32 bits is a 64-bit integer.
  Collection bare;
  bare.Phase = phase::StreamHashing;
  bare.Namespace = {"db", "coll", Id(2)};
  // 2 to the power of 33 is 8589934592, which is past the int32 range and so forces the int64
  // branch of MarshalBSON.
  bare.HashingAttemptsCount = int64_t{1} << 33;
  auto plain = bare.MarshalBSON();
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, Bytes()
                        .Bin("_id", 4, IdBytes(2))
                        .Str("dbName", "db")
                        .Str("collName", "coll")
                        .Str("phase", "stream hashing")
                        .Null("skipReason")
                        .Null("shardKey")
                        .I64("hashingAttemptsCount", int64_t{1} << 33)
                        .Done());

  Collection back;
  ASSERT_FALSE(back.UnmarshalBSON(*full));
  EXPECT_EQ(back, Record());
  EXPECT_EQ(back.SkipReasonStrings(),
            (std::vector<std::string>{"CappedCollectionType", "TTLIndexType"}));
  EXPECT_EQ(back.PhaseDesc(), "ignored");
  EXPECT_EQ(back.UUID(), Id(1));
  // Decodes into the object that still holds the full record. Equality with bare shows that the
  // two nulls cleared the old reasons and shard key.
  ASSERT_FALSE(back.UnmarshalBSON(*plain));
  EXPECT_EQ(back, bare);
}

TEST(CollectionRecord, ReadsEveryAcceptedForm) {
  struct Case {
    const char* name;
    std::vector<uint8_t> doc;
    Collection want;
  };
  Collection base;
  base.Phase = phase::NotStarted;
  base.Namespace = {"d", "c", Id(3)};
  Collection missing;  // only the _id is there
  missing.Namespace.UUID = Id(3);
  // Returns a new builder by value: a lambda without a declared return type drops the reference
  // that the chained calls yield. Each case can thus append to its own copy of the common start.
  auto head = [] {
    return Bytes()
        .Bin("_id", 4, IdBytes(3))
        .Str("dbName", "d")
        .Str("collName", "c")
        .Str("phase", "not started");
  };
  Collection wide = base;
  wide.HashingAttemptsCount = 7;
  const Case cases[] = {
      {"empty reasons array, null shard key",
       head()
           .Doc("skipReason", Bytes().Done(), 0x04)
           .Null("shardKey")
           .I32("hashingAttemptsCount", 0)
           .Done(),
       base},
      {"null reasons, missing shard key and count", head().Null("skipReason").Done(), base},
      {"unknown keys are ignored", head().Str("extra", "x").I32("other", 1).Done(), base},
      {"a 64-bit count that fits", head().I64("hashingAttemptsCount", 7).Done(), wide},
      {"only an _id", Bytes().Bin("_id", 4, IdBytes(3)).Done(), missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Collection got;
    // None of the cases expects 99, so a count left over from before the call would show up, above
    // all where the document has no count.
    got.HashingAttemptsCount = 99;  // decoding replaces the whole record
    ASSERT_FALSE(got.UnmarshalBSON(c.doc));
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(got.SkipReasons.empty());
    EXPECT_TRUE(got.ShardKey.IsNone());
  }
}

TEST(CollectionRecord, DamagedRecordsFailAndChangeNothing) {
  std::vector<uint8_t> lying = Bytes().Bin("_id", 4, IdBytes(4)).Str("dbName", "d").Done();
  // Byte 0 is the low byte of the total length. The document has 45 bytes (26 for _id, 14 for
  // dbName, 5 for the frame), so it now claims 54.
  lying[0] += 9;  // the length claims more bytes than there are
  std::vector<uint8_t> short_string = Bytes().Bin("_id", 4, IdBytes(4)).Str("dbName", "d").Done();
  // The sum walks over the document length, then type, key, length, subtype and data of _id, then
  // type and key of dbName. It ends at index 38, the low byte of the string length. That was 2 for
  // "d" and its zero, and becomes 127 in a 45-byte document.
  short_string[4 + 1 + 4 + 4 + 1 + 16 + 1 + 7] = 0x7F;  // dbName's length runs past the end
  struct Case {
    const char* name;
    std::vector<uint8_t> doc;
    // An empty text is found in any message, so those cases check just that decoding fails. The
    // "5" of the non-binary _id comes from the fallback that prints the value itself.
    const char* names;  // a text the error must hold
  };
  const Case cases[] = {
      {"phase of another type", Bytes().Bin("_id", 4, IdBytes(4)).I32("phase", 1).Done(), "phase"},
      {"reasons not an array", Bytes().Bin("_id", 4, IdBytes(4)).Str("skipReason", "x").Done(),
       "skipReason"},
      {"a reason not a string",
       Bytes().Bin("_id", 4, IdBytes(4)).Doc("skipReason", Bytes().I32("0", 1).Done(), 0x04).Done(),
       "skipReason"},
      {"count of another type",
       Bytes().Bin("_id", 4, IdBytes(4)).Str("hashingAttemptsCount", "1").Done(),
       "hashingAttemptsCount"},
      {"shard key not a document", Bytes().Bin("_id", 4, IdBytes(4)).Str("shardKey", "x").Done(),
       "shardKey"},
      {"_id of the wrong length", Bytes().Bin("_id", 4, {1, 2, 3}).Done(), "_id"},
      {"_id not binary", Bytes().I32("_id", 5).Done(), "5"},
      {"a lying document length", lying, "document"},
      {"a string running past the end", short_string, ""},
      {"no bytes", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from a filled record, so a decoder that wrote its fields one at a time would be
    // caught by the last comparison.
    Collection rec = Record();
    base::Error err = rec.UnmarshalBSON(c.doc);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(err.Message().find(c.names), std::string::npos) << err.Message();
    EXPECT_EQ(rec, Record());
  }
  // A failure after the _id names the record.
  Collection rec;
  base::Error err = rec.UnmarshalBSON(Bytes().Bin("_id", 4, IdBytes(4)).I32("phase", 1).Done());
  ASSERT_NE(err, nullptr);
  EXPECT_NE(err.Message().find("ab000000"), std::string::npos) << err.Message();
}

TEST(CollectionRecord, ValidationOrder) {
  struct Case {
    const char* name;
    shared::ns::UUIDNamespace ns;
    // The whole message is compared, which pins both the order of the checks and whether the UUID
    // or the namespace identifies the record. With both names empty the namespace reads as a
    // single dot.
    std::string want;  // empty: valid
  };
  const std::string id = Id(5).String();
  const Case cases[] = {
      {"everything missing",
       {"", "", {}},
       "cannot persist a collection state for namespace `.` without a UUID"},
      {"no UUID",
       {"db", "c", {}},
       "cannot persist a collection state for namespace `db.c` without a UUID"},
      {"no names",
       {"", "", Id(5)},
       "cannot persist a collection state for UUID `" + id + "` without a database name"},
      {"no collection name",
       {"db", "", Id(5)},
       "cannot persist a collection state for UUID `" + id + "` without a collection name"},
      {"complete", {"db", "c", Id(5)}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Collection rec;
    rec.Namespace = c.ns;
    base::Error err = rec.validate();
    if (c.want.empty()) {
      EXPECT_EQ(err, nullptr);
    } else {
      // Has to be an ASSERT, because the next line calls Message() on the error and must not run
      // when there is none.
      ASSERT_NE(err, nullptr);
      EXPECT_EQ(err.Message(), c.want);
    }
  }
}

}  // namespace collection_test
}  // namespace verifier::auditor::collectionstate
