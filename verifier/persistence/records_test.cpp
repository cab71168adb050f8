// The stored forms of the checksum and partial records (element types as the other readers of
// the metadata database expect them) and the outcome names of flush transactions.

#include <gtest/gtest.h>

#include "quarro-driver/bson/marshal.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/quarro/errors.h"
#include "verifier/persistence/checksum_docs.h"
#include "verifier/persistence/metrics.h"

namespace verifier::persistence {
namespace records_test {

namespace bc = quarro::bsoncore;

// Key and BSON type of one top-level element; the value is left out because the layout checks do
// not need it.
struct Element {
  std::string key;
  bc::Type type;
};

// Lists the top-level elements in stored order. Bytes whose elements cannot be read give an empty
// list, which the callers' size assertions then reject.
std::vector<Element> Elements(const std::vector<uint8_t>& bytes) {
  std::vector<Element> out;
  const bc::Document doc(bytes);
  auto elems = doc.Elements();
  if (!elems) return out;
  for (const bc::Element& e : *elems) out.push_back({std::string(e.Key()), e.Value().type});
  return out;
}

TEST(CollectionChecksums, RecordsStoreTheirFieldsWithTheirTypes) {
  const auto uuid = quarrogo::uuid::UUID::New();
  // ~0ULL sets all 64 bits and so exceeds the signed maximum; the sum must still be stored as an
  // Int64.
  auto checksum = quarro::bson::Marshal(CollectionChecksumDoc{uuid, hashcomp::Sum(~0ULL), 3, "h"});
  ASSERT_TRUE(checksum) << checksum.error().Message();
  auto elems = Elements(*checksum);
  ASSERT_EQ(elems.size(), 4u);
  const std::pair<const char*, bc::Type> want_checksum[] = {
      {"_id", bc::TypeBinary},
      {"checksum", bc::TypeInt64},
      {"docCount", bc::TypeInt64},
      {"docHashCollectionName", bc::TypeString}};
  // Comparing by index pins the order of the fields as well as their names and types.
  for (size_t i = 0; i < elems.size(); ++i) {
    SCOPED_TRACE(want_checksum[i].first);
    EXPECT_EQ(elems[i].key, want_checksum[i].first);
    EXPECT_EQ(elems[i].type, want_checksum[i].second);
  }
  auto id = bc::Document(*checksum).Lookup("_id").BinaryOK();
  ASSERT_TRUE(id);
  // Subtype 4 is the BSON binary subtype for UUIDs.
  EXPECT_EQ(id->subtype, 4);

  PartialChecksumDoc p;
  p.ID = quarro::bson::NewObjectID();
  p.CollUUID = uuid;
  p.DocHashCollName = "h";
  p.WriterID = 7;
  p.Checksum = hashcomp::Sum(0x5);
  // A negative delta, so the round trip below also shows that the sign survives.
  p.DocCountDelta = -2;
  auto partial = quarro::bson::Marshal(p);
  ASSERT_TRUE(partial) << partial.error().Message();
  elems = Elements(*partial);
  const std::pair<const char*, bc::Type> want_partial[] = {
      {"_id", bc::TypeObjectID},           {"collectionUUID", bc::TypeBinary},
      {"docHashCollName", bc::TypeString}, {"writerID", bc::TypeInt32},
      {"checksum", bc::TypeInt64},         {"docCountDelta", bc::TypeInt64}};
  // Must hold before the loop, which uses the element index on want_partial too.
  ASSERT_EQ(elems.size(), 6u);
  for (size_t i = 0; i < elems.size(); ++i) {
    SCOPED_TRACE(want_partial[i].first);
    EXPECT_EQ(elems[i].key, want_partial[i].first);
    EXPECT_EQ(elems[i].type, want_partial[i].second);
  }

  PartialChecksumDoc back;
  // Unmarshal returns an error that is null on success, hence ASSERT_FALSE.
  ASSERT_FALSE(quarro::bson::Unmarshal(*partial, back));
  EXPECT_EQ(back.String(), p.String());
  EXPECT_EQ(back.Checksum, hashcomp::Sum(0x5));
  EXPECT_EQ(back.DocCountDelta, -2);
}

TEST(DocHashCollections, FlushOutcomes) {
  // Makes a command error in which only the labels vary. The code is the same each time, so a
  // differing outcome can come only from the labels.
  auto labelled = [](std::vector<std::string> labels) {
    quarro::CommandError e;
    e.code = 112;
    e.labels = std::move(labels);
    return base::MakeError<quarro::CommandError>(std::move(e));
  };
  struct Case {
    const char* name;
    base::Error err;
    const char* want;
  };
  // The wrapped case shows that labels are found below the outermost error. The two permanent
  // cases take different routes: one is a server error without a matching label, the other is no
  // server error at all.
  const Case cases[] = {
      {"no error", nullptr, "success"},
      {"transient transaction", labelled({"TransientTransactionError"}), "transient"},
      {"unknown commit, wrapped",
       base::Wrap(labelled({"UnknownTransactionCommitResult"}), "writing"), "transient"},
      {"other label", labelled({"RetryableWriteError"}), "permanent"},
      {"not a server error", base::New("boom"), "permanent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FlushOutcome(c.err), c.want);
  }
}

}  // namespace records_test
}  // namespace verifier::persistence
