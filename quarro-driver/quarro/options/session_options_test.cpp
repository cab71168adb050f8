/*
 * Exercises option builders and what is resolved from them: server API versions, session start,
 * logger levels and collection handles. The session tests chain setters on a builder, pass its
 * address with the client's defaults to ResolveSessionSettings, and compare the resolved settings
 * or the error text. They share a fixture because the causal-consistency default is one value for
 * the whole process and must be put back after a test changes it.
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "quarro-driver/quarro/options/client_records.h"
#include "quarro-driver/quarro/options/collection_options.h"
#include "quarro-driver/quarro/options/session_options.h"

namespace quarro::options {
namespace session_options_test {

TEST(ServerAPIVersion, OnlyVersionOneIsValid) {
  struct Case {
    std::string version;
    std::string error;  // empty: valid
  };
  // The version is compared as text, so "1.0" is refused although it equals 1 as a number. The
  // last input holds a quote and a newline, which the message must show as backslash escapes.
  const Case cases[] = {
      {"1", ""},
      {"", R"(api version "" not supported; this driver version only supports API version "1")"},
      {"2", R"(api version "2" not supported; this driver version only supports API version "1")"},
      {"1.0",
       R"(api version "1.0" not supported; this driver version only supports API version "1")"},
      {"a\"b\n",
       R"(api version "a\"b\n" not supported; this driver version only supports API version "1")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    base::Error err = ServerAPIVersion(c.version).Validate();
    // An empty string stands for success, so one comparison covers accepted and refused versions.
    EXPECT_EQ(err ? err.Message() : "", c.error);
  }
  ServerAPIOptions api = ServerAPI(ServerAPIVersion1).SetStrict(true);
  EXPECT_EQ(api.ServerAPIVersion.String(), "1");
  EXPECT_EQ(api.Strict, true);
  // A flag that was not set must stay absent, which is different from being false.
  EXPECT_FALSE(api.DeprecationErrors.has_value());
}

// Restores the causal-consistency default that a test changes.
class SessionStartTest : public ::testing::Test {
 protected:
  // An ASSERT that fails in the "default changed" case leaves the loop while the default is false;
  // resetting here keeps that from reaching later tests.
  void TearDown() override { DefaultCausalConsistency = true; }

  // Held by shared pointer, so a test can tell by address whether a client value was kept or
  // replaced.
  SessionDefaults client_{
      .ReadConcern = std::make_shared<readconcern::ReadConcern>(readconcern::ReadConcern{"local"}),
      .WriteConcern = std::make_shared<writeconcern::WriteConcern>(),
      .ReadPreference = readpref::Primary(),
  };
};

TEST_F(SessionStartTest, CausalConsistencyDefault) {
  struct Case {
    const char* name;
    SessionOptionsBuilder builder;
    bool default_causal;
    std::optional<bool> want;
  };
  // With snapshot true the flag must stay absent, because taking the default of true would
  // contradict the snapshot. Snapshot false counts like unset, so the default applies, and an
  // explicit false wins over a default of true.
  const Case cases[] = {
      {"nothing set", Session(), true, true},
      {"default changed", Session(), false, false},
      {"snapshot only", Session().SetSnapshot(true), true, std::nullopt},
      {"snapshot false", Session().SetSnapshot(false), true, true},
      {"explicit false", Session().SetCausalConsistency(false), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The builders in the table already exist at this point, so the case with false also shows
    // that the default is read when the session starts.
    DefaultCausalConsistency = c.default_causal;
    base::Result<SessionSettings> s = ResolveSessionSettings({&c.builder}, client_);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->CausalConsistency, c.want);
  }
}

TEST_F(SessionStartTest, RefusesContradictorySettings) {
  auto both = Session().SetCausalConsistency(true).SetSnapshot(true);
  // Snapshot is left unset here; the refusal shows that unset counts as false once a snapshot time
  // is given.
  auto time_only = Session().SetSnapshotTime(bson::Timestamp{.T = 5, .I = 1});
  base::Result<SessionSettings> a = ResolveSessionSettings({&both}, client_);
  base::Result<SessionSettings> b = ResolveSessionSettings({&time_only}, client_);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().Message(),
            "causal consistency and snapshot cannot both be set for a session");
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().Message(), "snapshotTime cannot be set when snapshot is false");
}

TEST_F(SessionStartTest, OnlyTheLastTransactionBuilderApplies) {
  auto secondary = readpref::New(readpref::SecondaryMode);
  ASSERT_TRUE(secondary.has_value());
  auto majority = std::make_shared<readconcern::ReadConcern>(readconcern::ReadConcern{"majority"});
  auto first = std::make_shared<TransactionOptionsBuilder>(
      Transaction().SetReadPreference(*secondary).SetReadConcern(majority));
  auto w1 = std::make_shared<writeconcern::WriteConcern>(
      writeconcern::WriteConcern{.W = 1, .Journal = {}});
  auto second = std::make_shared<TransactionOptionsBuilder>(Transaction().SetWriteConcern(w1));
  // Each session builder carries a pointer to a whole transaction builder. Merging replaces the
  // first pointer with the second, so the read preference and read concern set in the first are
  // lost.
  auto s1 = Session().SetDefaultTransactionOptions(first);
  auto s2 = Session().SetDefaultTransactionOptions(second);

  base::Result<SessionSettings> s = ResolveSessionSettings({&s1, &s2}, client_);
  ASSERT_TRUE(s.has_value());
  // Shared pointers compare by address, so these checks ask for the same objects and not for equal
  // contents.
  EXPECT_EQ(s->DefaultWriteConcern, w1);
  EXPECT_EQ(s->DefaultReadPreference, client_.ReadPreference);  // the first builder's is not merged
  EXPECT_EQ(s->DefaultReadConcern, client_.ReadConcern);
}

TEST_F(SessionStartTest, SnapshotTimeIsCopied) {
  bson::Timestamp ts{.T = 7, .I = 2};
  auto builder = Session().SetSnapshot(true).SetSnapshotTime(ts);
  // Changed after the setter ran and before the settings are resolved: a builder that kept a
  // reference would yield 100 instead of 7.
  ts.T = 100;
  base::Result<SessionSettings> s = ResolveSessionSettings({&builder}, client_);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->SnapshotTime, (bson::Timestamp{.T = 7, .I = 2}));
}

TEST(LoggerOptions, ComponentLevelCreatesTheMapAndLastLevelWins) {
  LoggerOptions logger = Logger();
  EXPECT_FALSE(logger.ComponentLevels.has_value());
  // Both calls name the same component, so the map must end with one entry, and Info must have
  // overwritten Debug.
  logger.SetComponentLevel(LogComponentCommand, LogLevelDebug)
      .SetComponentLevel(LogComponentCommand, LogLevelInfo)
      .SetMaxDocumentLength(42);
  ASSERT_TRUE(logger.ComponentLevels.has_value());
  EXPECT_EQ(logger.ComponentLevels->size(), 1u);
  EXPECT_EQ(logger.ComponentLevels->at(LogComponentCommand), LogLevelInfo);
  EXPECT_EQ(logger.MaxDocumentLength, 42u);
}

TEST(HandleOptions, UnsetFieldsStayUnset) {
  auto rp = readpref::New(readpref::NearestMode);
  ASSERT_TRUE(rp.has_value());
  auto builder = Collection().SetReadPreference(*rp);
  base::Result<CollectionOptions> opts = NewOptions<CollectionOptions>({&builder});
  ASSERT_TRUE(opts.has_value());
  EXPECT_EQ(opts->ReadPreference, *rp);
  // One true operand is enough to fail, so this catches a merge that fills in a field the builder
  // never set.
  EXPECT_FALSE(opts->ReadConcern || opts->WriteConcern || opts->BSONOptions || opts->Registry);
}

}  // namespace session_options_test
}  // namespace quarro::options
