/*
 * Checks the helpers that drop, rename, look up and validate collections of a destination
 * database. The tests built on the fixture set up a catalog on a test cluster, call one helper,
 * and then compare its result with the names and UUIDs the server reports, and in places with the
 * commands or log lines recorded. Because a rename or drop changes what a name refers to, a test
 * reads the UUID it wants to follow beforehand. The zone tag and validation tests work on values
 * built in place and need no cluster.
 */
#include "internal/tandry/util/collectionutils/collectionutils.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/tandry/globalstate/uuid_entry.h"
#include "internal/tandry/util/collectionutils/catalog_fixture_for_test.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/marshal.h"

namespace tandry::util::collectionutils {
namespace collectionutils_test {

namespace bson = quarro::bson;
namespace le = shared::labelederror;
using testing::CatalogFixture;

// Marshals d into the raw form that the option validators take.
bson::Raw RawOf(const bson::D& d) {
  auto bytes = bson::Marshal(d);
  EXPECT_TRUE(bytes.has_value());
  return bson::Raw(bson::SharedBytes(*bytes));
}

class DestinationCollections : public CatalogFixture {
 protected:
  void SetUp() override { StartCluster(); }

  // The names of db's collections and views, in the server's order.
  std::vector<std::string> Names(const std::string& db) {
    // The empty filter matches everything, so views are listed along with collections.
    auto [names, err] =
        dst_->Database(db).ListCollectionNames(ctx_, base::reflect::Value::OfConst(bson::D{}));
    EXPECT_FALSE(err);
    // Sorted by bytes, so the expected lists must be written in that order too, whatever order the
    // server replies in.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Builds the request to rename d.from to d.to. The UUID is looked up here, so d.from must
  // already exist. UuidMap is a plain pointer into uuid_map_: a test that replaces the map must do
  // so before it calls Fields.
  RenameFields Fields(const std::string& from, const std::string& to) {
    RenameFields f;
    f.DstClient = dst_;
    f.SrcDBName = "d";
    f.DstDBName = "d";
    f.DstCollName = from;
    f.NewCollName = to;
    f.DstCollUUID = UUIDOf("d", from);
    f.UuidMap = uuid_map_.get();
    return f;
  }

  // Built from settings_, a member of the base class, which is initialized before this one.
  std::unique_ptr<globalstate::GlobalUUIDMap> uuid_map_ =
      std::make_unique<globalstate::GlobalUUIDMap>(settings_);
};

TEST_F(DestinationCollections, DropByName) {
  Create("d", "c");
  Create("d", "v", bson::D{{"viewOn", "c"}});
  // The collection goes first, so the second pass drops a view whose source no longer exists.
  for (const char* name : {"c", "v"}) {
    SCOPED_TRACE(name);
    auto [dropped, err] = DropNamespaceByName(ctx_, *dst_, "d", name, retry::New(settings_));
    EXPECT_FALSE(err) << err.Message();
    EXPECT_TRUE(dropped);
  }
  // A name that holds nothing is not a failure: the call reports no error and dropped == false,
  // and leaves one log line.
  auto [dropped, err] = DropNamespaceByName(ctx_, *dst_, "d", "missing", retry::New(settings_));
  EXPECT_FALSE(err);
  EXPECT_FALSE(dropped);
  EXPECT_EQ(writer_->WithMessage("Destination collection or view not found.").size(), 1u);
}

TEST_F(DestinationCollections, DropByUUIDFollowsARenameAndPassesOverADrop) {
  Create("d", "c");
  // Taken before the rename, while the name c still leads to this collection.
  const quarrogo::uuid::UUID uuid = UUIDOf("d", "c");
  Run("admin", bson::D{{"renameCollection", "d.c"}, {"to", "d.moved"}});
  Create("d", "c");  // another collection under the old name stays
  // The name passed is c, but the UUID belongs to what is now d.moved. The UUID decides: d.moved
  // disappears and the new d.c stays, as the name list below shows.
  auto [dropped, err] = DropCollectionWithDstUUID(ctx_, settings_, *dst_, "d", "c", uuid);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(dropped);
  EXPECT_EQ(Names("d"), (std::vector<std::string>{"c"}));
  // The collection with this UUID is already gone, so a repeated drop succeeds and reports that it
  // dropped nothing.
  auto [again, err2] = DropCollectionWithDstUUID(ctx_, settings_, *dst_, "d", "moved", uuid);
  EXPECT_FALSE(err2) << err2.Message();
  EXPECT_FALSE(again);
}

TEST_F(DestinationCollections, RenameAndItsShortCut) {
  Create("d", "tmp");
  RenameFields f = Fields("tmp", "final");
  // A LabeledError is false when there is no error, so EXPECT_FALSE means the rename succeeded.
  EXPECT_FALSE(RenameCollection(ctx_, settings_, f));
  EXPECT_EQ(Names("d"), (std::vector<std::string>{"final"}));
  // The same rename again with the old name: the server names the collection's present name
  // (361), which is the target, so nothing more is sent.
  recorder_.Clear();
  EXPECT_FALSE(RenameCollection(ctx_, settings_, f));
  EXPECT_EQ(recorder_.Named("renameCollection").size(), 1u);
  EXPECT_EQ(Names("d"), (std::vector<std::string>{"final"}));
  // A collection that already carries the new name: no command at all.
  recorder_.Clear();
  // With the old and new names equal, the helper can return before it contacts the server; the
  // recorder, just cleared, must stay empty.
  f.DstCollName = "final";
  EXPECT_FALSE(RenameCollection(ctx_, settings_, f));
  EXPECT_TRUE(recorder_.Named("renameCollection").empty());
}

// Renames d.src to d.target while something already holds the target name. What happens depends on
// whether that is a view or a collection, on IgnorePreExistingData, and on whether the UUID map
// knows the collection.
TEST_F(DestinationCollections, RenameConflicts) {
  struct Case {
    std::string name;
    // A callback, because it has to run inside the loop, after the database and the map have been
    // reset.
    std::function<void()> setup;  // puts something under d.target
    bool ignore_pre_existing;
    std::string want_err;  // empty: renamed
    // Compared when an error is wanted; a refused rename must leave both src and target in place.
    std::vector<std::string> want_names;
  } cases[] = {
      {"a view is dropped",
       [&] {
         // The source x is never created; a view can be defined without it.
         Create("d", "target", bson::D{{"viewOn", "x"}});
       },
       false,
       "",
       {"target"}},
      {"a pre-existing view is refused",
       [&] {
         Create("d", "target", bson::D{{"viewOn", "x"}});
       },
       true,
       "view target is pre-existing on the destination; renaming is not allowed: namespace "
       "conflict detected",
       {"src", "target"}},
      {"a pre-existing collection is refused",
       [&] { Create("d", "target"); },
       false,
       "collection target is pre-existing on the destination; renaming is not allowed: namespace "
       "conflict detected",
       {"src", "target"}},
      {"a migrated collection is moved aside",
       [&] {
         Create("d", "target");
         // This entry ties the target's UUID to a source collection, and that is what makes it a
         // migrated one. The case before has the same catalog without the entry, and there the
         // rename is refused.
         auto entry = std::make_shared<globalstate::UUIDEntry>();
         entry->SrcUUID = quarrogo::uuid::UUID::New();
         entry->DstUUID = UUIDOf("d", "target");
         entry->DbName = "d";
         entry->SrcCollName = "target";
         entry->DstCollName = "target";
         ASSERT_TRUE(uuid_map_->InsertCachedEntry(ctx_, entry));
       },
       false,
       "",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with an empty database and an empty map, so nothing set up by an earlier
    // case can count as a conflict or as migrated.
    Run("d", bson::D{{"dropDatabase", int32_t{1}}});
    uuid_map_ = std::make_unique<globalstate::GlobalUUIDMap>(settings_);
    Create("d", "src");
    c.setup();
    // Read before the rename, since afterwards the name target belongs to the former src. The
    // lookup is tied to the text of the case name, so the two must change together. For the other
    // cases the UUID stays empty, which skips the last check in the loop.
    const quarrogo::uuid::UUID target_uuid = c.name == "a migrated collection is moved aside"
                                                 ? UUIDOf("d", "target")
                                                 : quarrogo::uuid::UUID();
    RenameFields f = Fields("src", "target");
    f.IgnorePreExistingData = c.ignore_pre_existing;
    LabeledError err = RenameCollection(ctx_, settings_, f);
    if (c.want_err.empty()) {
      EXPECT_FALSE(err) << err.Message();
      // The same UUID under the new name proves that src itself was renamed, not copied or
      // recreated.
      EXPECT_EQ(UUIDOf("d", "target"), f.DstCollUUID);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), c.want_err);
      // Callers tell a conflict by its labels, so these are checked as well as the text.
      EXPECT_TRUE(err.Labels().Contains(le::kConflictingNamespaceError));
      EXPECT_TRUE(err.Labels().Contains(le::kNonTransientError));
      EXPECT_EQ(Names("d"), c.want_names);
    }
    if (!target_uuid.IsEmpty()) {
      // The displaced collection keeps its UUID and its name is built from it. In the sorted list
      // it comes before target, because "tan" sorts before "tar".
      const std::string temp = "tandry.tmp." + target_uuid.String();
      EXPECT_EQ(Names("d"), (std::vector<std::string>{temp, "target"}));
      EXPECT_EQ(UUIDOf("d", temp), target_uuid);
    }
  }
}

// Two server wordings, "associated tags" and "associated zones/tags", must both be recognized,
// while another rename failure must not be.
TEST(ZoneTags, ErrorAndRecognition) {
  EXPECT_TRUE(isZoneTagsRenameError(base::New("target ns must not have associated tags")));
  EXPECT_TRUE(isZoneTagsRenameError(base::New("x must not have associated zones/tags")));
  EXPECT_FALSE(isZoneTagsRenameError(base::New("namespace exists")));
  LabeledError err = NewErrDestinationNamespaceHasZoneTags(base::New("server says no"));
  // The long message is pinned at its start and its end; the server's own text must come last,
  // after a colon.
  EXPECT_TRUE(err.Message().starts_with(
      "destination namespace has preconfigured shard zone ranges (shard tags); tandry cannot "
      "migrate into namespaces"));
  EXPECT_TRUE(err.Message().ends_with("after the migration is COMMITTED.: server says no"));
  EXPECT_TRUE(err.Labels().Contains(le::kConflictingNamespaceError));
  EXPECT_TRUE(err.Labels().Contains(le::kNonTransientError));
}

// The validators run while the table is being built, and the loop then inspects their results.
// Some cases mark the edges of a rule: a clustered index and a TTL each pass alone but not
// together, and system.buckets.w is refused while system.bucketsw passes, so the dot is part of
// the match.
TEST(Validation, TypesOptionsAndViewSources) {
  struct Case {
    std::string name;
    LabeledError err;
    std::string want;  // empty: passes
  } cases[] = {
      {"collection", ValidateCollectionType("d", "c", "collection"), ""},
      {"view", ValidateCollectionType("d", "c", "view"), ""},
      {"timeseries", ValidateCollectionType("d", "c", "timeseries"),
       "`d.c` is a timeseries collection, which tandry forbids: unsupported collection"},
      {"unknown", ValidateCollectionType("d", "c", "odd"),
       "namespace `d.c` is of unknown type (odd): unsupported collection"},
      {"encrypted",
       ValidateCollectionOptions("d", "c", RawOf(bson::D{{"encryptedFields", bson::D{}}})),
       "`d.c` uses veilcrypt, which tandry forbids: unsupported collection"},
      {"clustered with a TTL",
       ValidateCollectionOptions(
           "d", "c", RawOf(bson::D{{"clusteredIndex", true}, {"expireAfterSeconds", int32_t{5}}})),
       "`d.c` is clustered and defines a TTL, which tandry forbids: unsupported collection"},
      {"clustered alone",
       ValidateCollectionOptions("d", "c", RawOf(bson::D{{"clusteredIndex", true}})), ""},
      {"TTL alone",
       ValidateCollectionOptions("d", "c", RawOf(bson::D{{"expireAfterSeconds", int32_t{5}}})), ""},
      {"no options", ValidateCollectionOptions("d", "c", bson::Raw()), ""},
      {"view on buckets",
       ValidateViewOnOptions("d", "v", RawOf(bson::D{{"v", "system.buckets.w"}}).Lookup("v")),
       "`d.v` is a view on a timeseries bucket collection system.buckets.w, which tandry forbids: "
       "unsupported collection"},
      {"view on a name without the dot",
       ValidateViewOnOptions("d", "v", RawOf(bson::D{{"v", "system.bucketsw"}}).Lookup("v")), ""},
      {"viewOn not a text",
       ValidateViewOnOptions("d", "v", RawOf(bson::D{{"v", int32_t{3}}}).Lookup("v")),
       "failed to convert viewOn raw value `{\"$numberInt\":\"3\"}` to a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.want.empty()) {
      EXPECT_FALSE(c.err) << c.err.Message();
      continue;
    }
    ASSERT_TRUE(c.err);
    EXPECT_EQ(c.err.Message(), c.want);
    // A viewOn of the wrong type is a conversion failure, not an unsupported collection, so it is
    // left out of the label and namespace checks.
    if (c.name != "viewOn not a text") {
      EXPECT_TRUE(c.err.Labels().Contains(le::kUnsupportedCollectionTypeError));
      EXPECT_EQ(c.err.Database(), "d");
      EXPECT_FALSE(c.err.Collection().empty());
    }
  }
}

TEST_F(DestinationCollections, SpecByUUID) {
  Create("d", "c");
  const quarrogo::uuid::UUID uuid = UUIDOf("d", "c");
  auto db = dst_->UnsafeDatabase("d");
  auto [spec, err] = GetSpecFromCollectionUUIDWithRetryer(ctx_, settings_, *db, uuid);
  EXPECT_FALSE(err);
  ASSERT_TRUE(spec.has_value());
  EXPECT_EQ(spec->Name, "c");
  // A freshly generated UUID matches no collection. That gives an empty optional without an error,
  // so callers must test both.
  auto [none, err2] =
      GetSpecFromCollectionUUIDWithRetryer(ctx_, settings_, *db, quarrogo::uuid::UUID::New());
  EXPECT_FALSE(err2);
  EXPECT_FALSE(none.has_value());
}

}  // namespace collectionutils_test
}  // namespace tandry::util::collectionutils
