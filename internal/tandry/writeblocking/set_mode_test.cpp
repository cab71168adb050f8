// SetUserWriteBlockMode against the in-process test cluster: the command as sent, user writes
// refused while blocked and allowed again, repeated calls, the Unauthorized and other failures,
// and the failpoint that only unblocking the destination fires.

#include "internal/tandry/writeblocking/set_mode.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "internal/tandry/util/dbtypes/collection.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "internal/tandry/util/dbtypes/test_support_test.h"
#include "internal/tandry/writeblocking/missing_privileges_error.h"
#include "quarro-go/quarroext/error_codes.h"

namespace tandry::writeblocking {
namespace set_mode_test {

namespace tc = testcluster;
using shared::labelederror::LabeledError;
using util::dbtypes::testing::Json;

// Supplies a retryer with short limits and a plain user insert, which serves as the probe for
// whether the destination is blocked.
class SetUserWriteBlockModeTest : public util::dbtypes::testing::HandlesFixture {
 protected:
  void SetUp() override { StartHandles("rs"); }

  // A fresh retryer for each call, tuned so that a run that keeps failing gives up soon.
  retry::Retryer<> Quick() const {
    retry::Settings s;
    // Both limits are set, so the two-second cap holds whichever of them a run uses.
    s.RetryDurationLimit = s.LongRetryDurationLimit = std::chrono::seconds(2);
    s.useQuickRetryingForTest = true;
    return retry::New<>(s);
  }

  // The error of one user insert on the destination.
  LabeledError UserInsert() {
    const quarro::bson::D doc{{"x", int32_t{1}}};
    return dst_->Database("app")
        .Collection("c")
        .InsertOne(ctx_, base::reflect::Value::OfConst(doc))
        .second;
  }
};

// Walks the destination through open, blocked and open again, calling each switch twice to show
// that repeating a mode is no error.
TEST_F(SetUserWriteBlockModeTest, BlocksAndAllowsUserWritesAndMayBeRepeated) {
  // Proves that the insert works beforehand; otherwise its refusal further down would say nothing
  // about the block.
  ASSERT_FALSE(UserInsert());
  for (int i = 0; i < 2; ++i) {
    LabeledError err = SetUserWriteBlockMode(ctx_, dst_, true, Quick());
    ASSERT_FALSE(err) << err.Message();
  }
  // Compares the command as extended JSON, which also pins the number's type: a 32-bit integer,
  // not a double or a 64-bit one.
  EXPECT_EQ(Json::parse(R"({"setUserWriteBlockMode": {"$numberInt": "1"}, "global": true})"),
            LastSent("setUserWriteBlockMode"));
  // The same insert that succeeded above must now fail, and with code 371, so that some unrelated
  // failure does not pass for the block.
  LabeledError blocked = UserInsert();
  ASSERT_TRUE(blocked);
  EXPECT_TRUE(
      quarrogo::quarroext::ErrorHasCode(blocked.ToError(), quarrogo::quarroext::ErrorCode{371}))
      << blocked.Message();
  ASSERT_FALSE(SetUserWriteBlockMode(ctx_, dst_, false, Quick()));
  ASSERT_FALSE(SetUserWriteBlockMode(ctx_, dst_, false, Quick()));
  EXPECT_EQ(Json::parse(R"({"setUserWriteBlockMode": {"$numberInt": "1"}, "global": false})"),
            LastSent("setUserWriteBlockMode"));
  EXPECT_FALSE(UserInsert());
  // Two blocking and two unblocking calls log one entry each, 2 + 2 = 4, so the repeated calls
  // count as full successes too.
  EXPECT_EQ(4u,
            writer_->WithMessage("Successfully set user write block mode to true.").size() +
                writer_->WithMessage("Successfully set user write block mode to false.").size());
}

// Makes the command fail with a chosen code and checks which kind of error comes back and which
// cluster its text names.
TEST_F(SetUserWriteBlockModeTest, FailuresNameTheSide) {
  struct Case {
    std::string name;
    bool source;
    int code;
    bool missing_privileges;
    std::string message;
  };
  // Code 13 appears once per side because the side's name is part of the text; code 2 stands for
  // the failures that are only wrapped.
  const Case cases[] = {
      {"unauthorized on the destination", false, 13, true,
       "missing privileges to enable user write blocking on destination, please run tandry with "
       "a destination URI that includes a role that is authorized with the setUserWriteBlockMode "
       "and bypassWriteBlockingMode ActionTypes."},
      {"unauthorized on the source", true, 13, true,
       "missing privileges to enable user write blocking on source, please run tandry with a "
       "source URI that includes a role that is authorized with the setUserWriteBlockMode and "
       "bypassWriteBlockingMode ActionTypes."},
      {"another failure", false, 2, false, "setUserWriteBlockMode failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FailCommandWithCode("setUserWriteBlockMode", c.code);
    // Converting src_ explicitly gives the conditional expression its type, to which dst_ then
    // converts.
    std::shared_ptr<const util::dbtypes::UnsafeClient> client =
        c.source ? std::shared_ptr<const util::dbtypes::UnsafeClient>(src_) : dst_;
    LabeledError err = SetUserWriteBlockMode(ctx_, client, true, Quick());
    ASSERT_TRUE(err);
    // Null unless the error carries a MissingPrivilegesError, which is how the two kinds of
    // failure are told apart.
    const MissingPrivilegesError* kind = base::As<MissingPrivilegesError>(err.ToError());
    EXPECT_EQ(c.missing_privileges, kind != nullptr);
    if (c.missing_privileges) {
      // The privilege text is compared whole, so it must arrive without any prefix from wrapping.
      EXPECT_EQ(c.message, err.Message());
      EXPECT_TRUE(kind->Fatal());
    } else {
      // Only the prefix is fixed here, since the cause's own text follows it.
      EXPECT_TRUE(err.Message().starts_with(c.message)) << err.Message();
    }
  }
}

// Runs all four pairings of side and mode with the failpoint armed; just one of them may return
// its error.
TEST_F(SetUserWriteBlockModeTest, OnlyUnblockingTheDestinationFiresTheFailpoint) {
  struct Case {
    std::string name;
    bool source;
    bool block;
    bool fires;
  };
  const Case cases[] = {
      {"unblock destination", false, false, true},
      {"block destination", false, true, false},
      {"unblock source", true, false, false},
      {"block source", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a context with failpoints of its own, so arming one here does not touch ctx_
    // or the next case.
    tdcontext::C ctx = ctx_.WithNewFailpointsAndTestCh();
    ctx.EnableFailpoint("DisableDestinationWriteBlocking", nullptr, false,
                        base::New("failpoint fired"));
    std::shared_ptr<const util::dbtypes::UnsafeClient> client =
        c.source ? std::shared_ptr<const util::dbtypes::UnsafeClient>(src_) : dst_;
    LabeledError err = SetUserWriteBlockMode(ctx, client, c.block, Quick());
    // The message is read only when there is an error, since a successful call returns an empty
    // one.
    EXPECT_EQ(c.fires, static_cast<bool>(err)) << (err ? err.Message() : "");
    if (err) {
      // Shows that the error came from the failpoint and not from the command itself.
      EXPECT_NE(std::string::npos, err.Message().find("failpoint fired"));
    }
  }
  // Leave the shared deployment unblocked.
  ASSERT_FALSE(SetUserWriteBlockMode(ctx_, dst_, false, Quick()));
}

}  // namespace set_mode_test
}  // namespace tandry::writeblocking
