// The rewriting of commands as it reaches the wire: each concern kind in and out of a session,
// commands that name their own concern, the collection UUID present, all zero or absent, an old
// source, the invariant failures, and the command kept on a failure.

#include "internal/tandry/util/dbtypes/modify_cmd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/tandry/invariant/invariant.h"
#include "internal/tandry/util/dbtypes/concerns.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "internal/tandry/util/dbtypes/test_support_test.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-go/quarroext/error_codes.h"
#include "quarro-go/quarroext/options_from_builders.h"

namespace tandry::util::dbtypes {
namespace modify_cmd_test {

using quarro::bson::A;
using quarro::bson::D;
using testing::Json;
using UUID = quarrogo::uuid::UUID;

// All sixteen bytes differ, so a swapped or shifted byte would show in a comparison.
const UUID kUUID(UUID::Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});

// Puts the UUID through the same encoding and JSON conversion as a recorded command, so that
// expected and sent values have the same shape. Subtype 4 is BSON's UUID subtype.
Json UUIDJson(const UUID& u) {
  std::vector<uint8_t> doc = quarro::testing::Doc([&](std::vector<uint8_t>& b) {
    quarro::bsoncore::AppendBinaryElement(b, "u", 4, std::span<const uint8_t>(u.bytes()));
  });
  return testing::ToJson(doc)["u"];
}

TEST(CommandToConcernMap, HoldsExactlyTheCommandsOfEachKind) {
  // The whole table, by kind: a command missing here or there, or filed under the wrong kind,
  // shows up by name.
  const std::map<ConcernType, std::set<std::string>> want = {
      {ConcernType::kRead, {"aggregate", "find", "listCollections"}},
      {ConcernType::kWrite,
       {"appendOplogNote",
        "collMod",
        "convertToCapped",
        "create",
        "createIndexes",
        "createRole",
        "createUser",
        "delete",
        "drop",
        "dropIndexes",
        "dropRole",
        "dropUser",
        "enableSharding",
        "findAndModify",
        "grantRolesToUser",
        "insert",
        "moveChunk",
        "movePrimary",
        "moveRange",
        "renameCollection",
        "revokeRolesFromUser",
        "setAllowMigrations",
        "shardCollection",
        "update",
        "updateUser"}},
      {ConcernType::kNo,
       {"addShard",
        "addShardToZone",
        "balancerStart",
        "balancerStatus",
        "balancerStop",
        "buildInfo",
        "collStats",
        "configureFailPoint",
        "connectionStatus",
        "dbStats",
        "explain",
        "flushRouterConfig",
        "fsync",
        "fsyncUnlock",
        "getDefaultRWConcern",
        "getParameter",
        "getReplSetStatus",
        "getShardMap",
        "hello",
        "hostInfo",
        "listDatabases",
        "listShards",
        "mapReduce",
        "moveCollection",
        "removeShardFromZone",
        "replSetGetConfig",
        "replSetGetStatus",
        "replSetResizeOplog",
        "reshardCollection",
        "rolesInfo",
        "serverStatus",
        "setUserWriteBlockMode",
        "split",
        "unshardCollection",
        "updateZoneKeyRange",
        "usersInfo",
        "vantorVersion"}},
  };
  // Turns the name-to-kind table round into kind-to-names, the shape of want. Sets keep their
  // names sorted, which std::set_difference below requires of both inputs.
  std::map<ConcernType, std::set<std::string>> got;
  for (const auto& [name, c] : commandToConcernMap()) got[c].insert(name);
  for (const auto& [kind, names] : want) {
    SCOPED_TRACE(ConcernTypeText(kind));
    std::vector<std::string> missing, extra;
    // For a kind the table does not use at all, got[kind] creates an empty set, and all of its
    // wanted names are then listed as missing instead of the test breaking off.
    std::set_difference(names.begin(), names.end(), got[kind].begin(), got[kind].end(),
                        std::back_inserter(missing));
    std::set_difference(got[kind].begin(), got[kind].end(), names.begin(), names.end(),
                        std::back_inserter(extra));
    EXPECT_EQ(missing, std::vector<std::string>{}) << "missing from the table";
    EXPECT_EQ(extra, std::vector<std::string>{}) << "in the table but not wanted";
  }
  // By now the loop has made an entry in got for each wanted kind, so a different size means that
  // the table uses a kind which want does not list.
  EXPECT_EQ(got.size(), want.size());
  // LookupConcern has to agree with the map it stands for, both in finding the name and in the
  // kind it returns.
  for (const auto& [name, c] : commandToConcernMap()) {
    ASSERT_NE(LookupConcern(name), nullptr) << name;
    EXPECT_EQ(*LookupConcern(name), c) << name;
  }
  // Names match exactly, case included; commands the table leaves out are not found.
  EXPECT_EQ(LookupConcern("Find"), nullptr);
  EXPECT_EQ(LookupConcern("listshards"), nullptr);
  EXPECT_EQ(LookupConcern("count"), nullptr);
  EXPECT_EQ(LookupConcern("getMore"), nullptr);
}

// The handles src_ and dst_, the context and the recorder come from HandlesFixture and are used by
// the tests after StartHandles has run.
class MaybeModifyCmdOnTheWire : public testing::HandlesFixture {
 protected:
  void SetUp() override { StartHandles(); }
};

// Each case runs one command through a real handle and compares what the recorder saw with want.
// The source is expected to read with "majority" and the destination with "linearizable", so a
// mix-up of the two handles fails the read cases.
TEST_F(MaybeModifyCmdOnTheWire, Table) {
  const Json uuid = UUIDJson(kUUID);
  const Json zero = UUIDJson(UUID());
  const Json majority = {{"level", "majority"}};
  const Json linearizable = {{"level", "linearizable"}};
  const Json wc = {{"w", "majority"}, {"j", true}};
  const Json one = {{"$numberInt", "1"}};  // canonical Extended JSON of int32 1
  const D docs{{"documents", A{D{{"_id", int32_t{1}}}}}};

  struct Case {
    std::string name;
    bool destination;
    bool in_session;
    D cmd;
    std::optional<UUID> uuid;
    Json want;  // the command as sent, without the library's own fields
  };
  // Builds an insert of one document, with extra placed after it. The extra elements belong to the
  // caller, so they must come out ahead of anything the rewriting adds.
  auto insert = [&](std::vector<quarro::bson::E> extra = {}) {
    D d{{"insert", "c"}, docs[0]};
    for (auto& e : extra) d.push_back(e);
    return d;
  };
  const Case cases[] = {
      {"find gets the UUID, then the read concern",
       false,
       false,
       D{{"find", "c"}, {"filter", D{}}},
       kUUID,
       {{"find", "c"},
        {"filter", Json::object()},
        {"collectionUUID", uuid},
        {"readConcern", majority}}},
      {"the destination reads linearizable",
       true,
       false,
       D{{"find", "c"}},
       std::nullopt,
       {{"find", "c"}, {"readConcern", linearizable}}},
      {"insert gets w majority with journal and no wtimeout",
       true,
       false,
       insert(),
       kUUID,
       {{"insert", "c"},
        {"documents", {{{"_id", one}}}},
        {"collectionUUID", uuid},
        {"writeConcern", wc}}},
      {"the all-zero UUID is still sent",
       true,
       false,
       insert(),
       UUID(),
       {{"insert", "c"},
        {"documents", {{{"_id", one}}}},
        {"collectionUUID", zero},
        {"writeConcern", wc}}},
      {"inside a session only the UUID is added",
       true,
       true,
       insert(),
       kUUID,
       {{"insert", "c"}, {"documents", {{{"_id", one}}}}, {"collectionUUID", uuid}}},
      {"inside a session nothing at all without a UUID",
       false,
       true,
       D{{"find", "c"}},
       std::nullopt,
       {{"find", "c"}}},
      {"a command naming its read concern gets no write concern either",
       true,
       false,
       insert({{"readConcern", D{{"level", "local"}}}}),
       std::nullopt,
       {{"insert", "c"}, {"documents", {{{"_id", one}}}}, {"readConcern", {{"level", "local"}}}}},
      {"a command naming its write concern keeps it alone",
       true,
       false,
       insert({{"writeConcern", D{{"w", int32_t{1}}}}}),
       kUUID,
       {{"insert", "c"},
        {"documents", {{{"_id", one}}}},
        {"writeConcern", {{"w", one}}},
        {"collectionUUID", uuid}}},
      {"a status command gets no concern",
       false,
       false,
       D{{"serverStatus", int32_t{1}}},
       std::nullopt,
       {{"serverStatus", one}}},
      {"listShards outside a session gets no concern",
       false,
       false,
       D{{"listShards", int32_t{1}}},
       std::nullopt,
       {{"listShards", one}}},
      {"count runs inside a session",
       false,
       true,
       D{{"count", "c"}},
       std::nullopt,
       {{"count", "c"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the earlier cases' commands, so that LastSent below cannot pick up an insert or find
    // of a previous case.
    recorder_.Clear();
    UnsafeDatabasePtr db = c.destination ? dst_->UnsafeDatabase("db") : src_->UnsafeDatabase("db");
    const std::string name = c.cmd.front().Key;
    // First rewrites the command both as a tree and as bytes without sending either, then sends
    // it. The context is a parameter because the session is found through it: the same lambda
    // gives different results for ctx_ and a session's context.
    auto run = [&](const C& ctx) -> base::Error {
      // The caller's command given as bytes is rewritten into the same bytes.
      auto encoded = quarro::bson::Marshal(c.cmd);
      EXPECT_TRUE(encoded.has_value());
      if (encoded) {
        auto [tree, terr] = MaybeModifyCmd(ctx, *db, c.cmd, c.uuid, {});
        auto [bytes, berr] = MaybeModifyEncodedCmd(ctx, *db, *encoded, c.uuid, {});
        EXPECT_FALSE(terr);
        EXPECT_FALSE(berr);
        if (!terr && !berr) {
          // The tree is encoded by the handle's database and the bytes by a plain Marshal, so this
          // also checks that both encoders agree on these commands.
          EXPECT_EQ(*bytes.command, *tree.command);
          EXPECT_EQ(bytes.caller_length, tree.caller_length);
          EXPECT_EQ(bytes.opts.size(), tree.opts.size());
        }
      }
      // Leaving out the UUID is a method of its own, so an absent one cannot be passed to
      // RunCommand here.
      if (c.uuid) return db->RunCommand(ctx, c.cmd, *c.uuid).Err();
      return db->RunCommandWithoutCollectionUUID(ctx, c.cmd).Err();
    };
    if (c.in_session) {
      // sctx has to be passed on: with ctx_ the rewriting would see no session and would add a
      // concern. The command's own result is dropped and no error returned, so a refusal by the
      // server does not fail UseSession; the subject here is what was sent.
      ASSERT_FALSE(src_->UseSession(ctx_, [&](const C& sctx) {
        (void)run(sctx);
        return base::Error();
      }));
    } else {
      (void)run(ctx_);
    }
    EXPECT_EQ(LastSent(name), c.want);
  }
}

// Both handles are given the same old version, 5.0, so a difference in what they send comes from
// the side they stand for. The results are ignored, as only the recorded command matters.
TEST_F(MaybeModifyCmdOnTheWire, AnOldSourceDropsTheUUIDTheDestinationNever) {
  const quarrogo::versions::ServerVersion old(5, 0);
  auto old_src = NewSourceClient(
      {client_, testing::SyncOptions(uri_, "majority"), old, CreatePerClientVersionFlags(old), {}});
  auto old_dst = NewDestinationClient({client_,
                                       testing::SyncOptions(uri_, "linearizable"),
                                       old,
                                       CreatePerClientVersionFlags(old),
                                       {}});
  (void)old_src->Database("db").RunCommand(ctx_, D{{"find", "c"}}, kUUID).Err();
  EXPECT_FALSE(LastSent("find").contains("collectionUUID"));
  // The cursor call is checked separately, since the source has to leave the UUID out there too.
  auto [cur, err] = old_src->Database("db").RunCommandCursor(ctx_, D{{"find", "c"}}, kUUID);
  EXPECT_FALSE(LastSent("find").contains("collectionUUID"));
  (void)old_dst->Database("db").RunCommand(ctx_, D{{"find", "c"}}, kUUID).Err();
  // The destination sends the UUID even at this version.
  EXPECT_TRUE(LastSent("find").contains("collectionUUID"));
}

// The server checks the UUID the handle adds: the collection's own passes, another one is refused
// with CollectionUUIDMismatch, and a refused insert writes nothing.
TEST_F(MaybeModifyCmdOnTheWire, TheServerChecksTheUUIDItIsGiven) {
  // The collection has no UUID before it exists, so it is created through the call that takes
  // none.
  ASSERT_FALSE(
      dst_->Database("db").RunCommandWithoutCollectionUUID(ctx_, D{{"create", "c"}}).Err());
  // The UUID is asked for through the plain client, not through the handles under test.
  auto specs = client_->Database("db").ListCollectionSpecifications(
      base::Context(), base::reflect::Value::OfConst(D{{"name", "c"}}));
  // All three conditions guard the reads below: the list came back, it holds exactly the one
  // collection, and its specification carries a UUID.
  ASSERT_TRUE(specs && specs->size() == 1 && (*specs)[0].UUID);
  UUID::Bytes b{};
  std::copy_n((*specs)[0].UUID->Data.begin(), 16, b.begin());
  const UUID own(b);

  const D insert{{"insert", "c"}, {"documents", A{D{{"_id", int32_t{1}}}}}};
  EXPECT_FALSE(dst_->Database("db").RunCommand(ctx_, insert, own).Err());
  EXPECT_FALSE(src_->Database("db").RunCommand(ctx_, D{{"find", "c"}}, own).Err());

  // A new _id rules out a duplicate-key failure: the wrong UUID is what should stop this insert,
  // and had it been written the count at the end would be 2.
  const D other_insert{{"insert", "c"}, {"documents", A{D{{"_id", int32_t{2}}}}}};
  // kUUID stands in for a UUID that is not the collection's own.
  LabeledError err = dst_->Database("db").RunCommand(ctx_, other_insert, kUUID).Err();
  ASSERT_TRUE(err);
  EXPECT_TRUE(quarrogo::quarroext::ErrorCodesFromError(err.ToError())
                  .contains(quarrogo::quarroext::CollectionUUIDMismatch))
      << err.Message();
  LabeledError ferr = src_->Database("db").RunCommand(ctx_, D{{"find", "c"}}, kUUID).Err();
  ASSERT_TRUE(ferr);
  EXPECT_TRUE(quarrogo::quarroext::ErrorCodesFromError(ferr.ToError())
                  .contains(quarrogo::quarroext::CollectionUUIDMismatch))
      << ferr.Message();
  EXPECT_EQ(ferr.ClientType(), "source");

  // Counted through the plain client: one document from the accepted insert, none from the refused
  // one.
  auto count = client_->Database("db").Collection("c").CountDocuments(
      base::Context(), base::reflect::Value::OfConst(D{}));
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 1);
}

// Follows a failure from the server back to the caller. The command sent had a collectionUUID and
// a write concern added, yet the error must carry the command without them, which is what cutting
// at caller_length gives.
TEST_F(MaybeModifyCmdOnTheWire, AFailureKeepsTheCallersCommand) {
  FailCommandWithCode("insert", 2);
  const D cmd{{"insert", "c"}, {"documents", A{D{{"_id", int32_t{7}}}}}};
  SingleResultWithLabeledError res = dst_->Database("db").RunCommand(ctx_, cmd, kUUID);
  LabeledError err = res.Err();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.ClientType(), "destination");
  EXPECT_EQ(err.Database(), "db");
  EXPECT_EQ(err.Collection(), "");
  EXPECT_EQ(err.FailedCommand(), "RunCommand");
  auto want = quarro::bson::Marshal(cmd);
  ASSERT_TRUE(want.has_value());
  // A comparison of bytes, so a wrong length field or a lost terminator in the cut-out command
  // would fail it as well.
  EXPECT_EQ(err.FailedRunCommand(), *want);
  // Decode and Raw label the same failure.
  D out;
  LabeledError derr = res.Decode(base::reflect::Value::Of(out));
  ASSERT_TRUE(derr);
  EXPECT_EQ(derr.FailedRunCommand(), *want);
  // The labelled error comes back from this accessor too, next to the raw document.
  auto [raw, rerr] = res.Raw();
  ASSERT_TRUE(rerr);
  EXPECT_EQ(rerr.FailedCommand(), "RunCommand");

  // The same command given as bytes fails with the same labels and the same caller's command.
  FailCommandWithCode("insert", 2);
  // Wraps the bytes that Marshal made of cmd, so that both runs start from the same command and
  // their errors can be compared.
  const quarro::bson::Raw encoded{quarro::bson::SharedBytes(*want)};
  LabeledError eerr = dst_->Database("db").RunEncodedCommand(ctx_, encoded, kUUID).Err();
  ASSERT_TRUE(eerr);
  EXPECT_EQ(eerr.ClientType(), "destination");
  EXPECT_EQ(eerr.Database(), "db");
  EXPECT_EQ(eerr.FailedCommand(), "RunCommand");
  // Holds for the byte path as well, where the command was copied and not encoded again.
  EXPECT_EQ(eerr.FailedRunCommand(), *want);
  EXPECT_EQ(eerr.Message(), err.Message());
}

// Calls maybeAddReadPref directly, without sending a command, and looks at the options it returns.
// The preference is set on the database handle, so a value found in the merged options can have
// come from there alone.
TEST_F(MaybeModifyCmdOnTheWire, ReadsFollowTheHandlesReadPreference) {
  auto secondary = quarro::readpref::New(quarro::readpref::SecondaryPreferredMode);
  ASSERT_TRUE(secondary.has_value());
  auto dbo = quarro::options::Database();
  dbo.SetReadPreference(*secondary);
  SourceDatabase db = src_->Database("db", {&dbo});
  struct Case {
    std::string name;
    bool preset;  // the caller's options already set one
    std::shared_ptr<const quarro::readpref::ReadPref> want;
  };
  // Has to outlive the options made from it, because they hold bare pointers. Each pass of the
  // loop replaces the builder, which is fine since that pass's opts is already gone.
  std::shared_ptr<const quarro::options::RunCmdOptionsBuilder> holder;
  for (const std::string name : {"find", "aggregate", "listCollections"}) {
    SCOPED_TRACE(name);
    auto opts = maybeAddReadPref(ctx_, name, db, {}, &holder);
    // Merges the builders the way maybeAddReadPref itself does, so the check is on the value that
    // results and not on the number of builders.
    auto [built, err] =
        quarrogo::quarroext::OptionsFromBuilders<quarro::options::RunCmdOptions>(opts);
    ASSERT_FALSE(err);
    EXPECT_EQ(built.ReadPreference, *secondary);
  }
  auto mine = quarro::options::RunCmd();
  mine.SetReadPreference(quarro::readpref::Primary());
  auto kept = maybeAddReadPref(ctx_, "find", db, {&mine}, &holder);
  // One builder, the caller's own, means that nothing was appended that could override Primary.
  EXPECT_EQ(kept.size(), 1u);
  // Three ways to be left alone: insert takes a write concern, serverStatus takes none, and count
  // is not in the table. For count this must be no failure here, unlike in FinishCommand.
  for (const std::string name : {"insert", "serverStatus", "count"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(maybeAddReadPref(ctx_, name, db, {}, &holder).empty());
  }
}

// Invariant failures: the fatal action is replaced, so the check returns and the call fails.
class MaybeModifyCmdInvariants : public testing::HandlesFixture {
 protected:
  // The replacement records the message and returns, where the normal action would stop the
  // process. That lets the tests see the error returned after a failed check.
  void SetUp() override {
    StartHandles();
    invariant::SetFatalFuncForTest([this](std::string_view msg) { fatal_ = std::string(msg); });
  }
  void TearDown() override {
    // Taken back before the base class tears down: the replacement captures this and must not be
    // called once the fixture is gone.
    invariant::SetFatalFuncForTest(nullptr);
    HandlesFixture::TearDown();
  }
  // Holds the latest message only, so a test that makes several calls has to clear it between
  // them.
  std::string fatal_;
};

// The collectionUUID cases run both with and without a UUID argument, because the key itself is
// refused whichever way the command is called. The count case gets past the key check and fails at
// the table lookup, as ctx_ carries no session.
TEST_F(MaybeModifyCmdInvariants, Table) {
  struct Case {
    std::string name;
    D cmd;
    bool with_uuid;
    std::string fatal;
  };
  const Case cases[] = {
      {"a collectionUUID key with a UUID passed", D{{"find", "c"}, {"collectionUUID", int32_t{1}}},
       true,
       "A collectionUUID value has been found in the command 'find'. Specify it only as a "
       "parameter to RunCommand/RunCommandCursor."},
      {"a collectionUUID key without one", D{{"insert", "c"}, {"collectionUUID", "x"}}, false,
       "A collectionUUID value has been found in the command 'insert'. Specify it only as a "
       "parameter to RunCommand/RunCommandCursor."},
      {"count outside a session", D{{"count", "c"}}, false,
       "did not find the 'count' command in the commandToConcernMap"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fatal_.clear();
    recorder_.Clear();
    // Called without going through RunCommand, so the error and the message are those of the
    // rewriting alone.
    auto [mod, err] = MaybeModifyCmd(ctx_, *src_->UnsafeDatabase("db"), c.cmd,
                                     c.with_uuid ? std::optional<UUID>(kUUID) : std::nullopt, {});
    EXPECT_TRUE(err);
    EXPECT_EQ(fatal_, c.fatal);
    // Without this, the message left by the first call would satisfy the check on the encoded one.
    fatal_.clear();
    auto encoded = quarro::bson::Marshal(c.cmd);
    ASSERT_TRUE(encoded.has_value());
    auto [bytes, berr] =
        MaybeModifyEncodedCmd(ctx_, *src_->UnsafeDatabase("db"), *encoded,
                              c.with_uuid ? std::optional<UUID>(kUUID) : std::nullopt, {});
    EXPECT_TRUE(berr);
    EXPECT_EQ(fatal_, c.fatal);
    // Nothing reaches the server through the handle either.
    (void)src_->Database("db").RunCommandWithoutCollectionUUID(ctx_, c.cmd).Err();
    // The recorder was cleared at the start of the case and looked up by the command's name, so an
    // entry here could only come from the handle's call above.
    EXPECT_TRUE(recorder_.Named(c.cmd.front().Key).empty());
  }
}

// A find outside a session that names no concern goes to the read branch of FinishCommand, where
// the handle's level is checked. The error is returned because the replaced fatal action lets the
// code carry on.
TEST_F(MaybeModifyCmdInvariants, AReadNeedsAReadConcernLevel) {
  auto opts = testing::SyncOptions(uri_, "");
  auto bare = NewSourceClient({client_, opts, {8, 0}, std::nullopt, {}});
  auto [mod, err] =
      MaybeModifyCmd(ctx_, *bare->UnsafeDatabase("db"), D{{"find", "c"}}, std::nullopt, {});
  EXPECT_TRUE(err);
  EXPECT_EQ(fatal_, "database handle must have a non-empty read concern");
}

TEST(MaybeModifyCmd, LeavesTheCallersCommandAndKeepsItAsAPrefix) {
  // No server: the rewriting alone, on a handle over an unconnected library database.
  auto co = quarro::options::Client();
  co->ApplyURI("quarrodb://127.0.0.1:1/");
  auto client = quarro::Client::Connect({co});
  ASSERT_TRUE(client.has_value());
  auto dst = NewDestinationClient({*client,
                                   testing::SyncOptions("quarrodb://127.0.0.1:1/", "linearizable"),
                                   {8, 0},
                                   std::nullopt,
                                   {}});
  // With no fixture here, the context is put together by hand. It carries no session, so the write
  // concern is expected to be added.
  auto logger = shared::logger::NewLogger(nullptr, eventlog::DebugLevel);
  C ctx = tdcontext::New(base::Context(), {}, logger,
                         std::make_shared<const tdcontext::HiddenFlagValues>());
  const D cmd{{"update", "c"}, {"updates", A{D{{"q", D{}}, {"u", D{{"$set", D{{"a", 1}}}}}}}}};
  // A separate copy, taken before the call, to show afterwards that the caller's value has not
  // changed.
  const D before = cmd;
  auto [mod, err] = MaybeModifyCmd(ctx, *dst->UnsafeDatabase("db"), cmd, kUUID, {});
  ASSERT_FALSE(err);
  EXPECT_EQ(cmd, before);
  auto want = quarro::bson::Marshal(cmd);
  ASSERT_TRUE(want.has_value());
  // The cut-out command must equal a fresh encoding of cmd byte for byte, although mod.command
  // continues with two more elements.
  EXPECT_EQ(mod.Caller().Document(), *want);
  Json sent = testing::ToJson(*mod.command);
  std::vector<std::string> keys;
  for (auto& [k, v] : sent.items()) keys.push_back(k);
  // The order matters as much as the names: the caller's keys first, then the UUID, then the
  // concern of a write command.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"update", "updates", "collectionUUID", "writeConcern"}));

  // Given as bytes: the bytes are the prefix, and a buffer longer than the document's declared
  // length adds nothing.
  std::vector<uint8_t> padded = *want;
  // One byte past the declared length. Had the code gone by the buffer's size, the added elements
  // would start one byte too late and the result would differ from the tree's.
  padded.push_back(0xEE);
  auto [from_bytes, berr] =
      MaybeModifyEncodedCmd(ctx, *dst->UnsafeDatabase("db"), padded, kUUID, {});
  ASSERT_FALSE(berr);
  EXPECT_EQ(from_bytes.Caller().Document(), *want);
  // The same document is expected from the tree and from the padded bytes, additions included.
  EXPECT_EQ(*from_bytes.command, *mod.command);
  // Bytes that are no document are refused before anything is built.
  const std::vector<uint8_t> broken{9, 0, 0, 0, 2, 'a', 0};
  // The first four bytes declare 9 bytes but only 7 are present, so reading the elements fails.
  // That returns before FinishCommand is reached, which is why command is still null.
  auto [none, bad] = MaybeModifyEncodedCmd(ctx, *dst->UnsafeDatabase("db"), broken, kUUID, {});
  EXPECT_TRUE(bad);
  EXPECT_EQ(none.command, nullptr);
  (void)(*client)->Disconnect(base::Context());
}

}  // namespace modify_cmd_test
}  // namespace tandry::util::dbtypes
