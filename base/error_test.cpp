/*
 * Checks null, sentinel, wrapped, joined and several-cause errors, both by their text and by what
 * the chain searches find. The matches rest on identity: a separate New with the same text must
 * not be taken for the original. CodeError adds a kind with its own field, which As has to find by
 * type inside a join.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace error_test {

inline const Error ErrSentinel = New("sentinel");

class CodeError final : public ErrorImpl {
 public:
  explicit CodeError(int code) : code_(code) {}
  std::string Message() const override { return "code " + std::to_string(code_); }
  std::string_view TypeName() const override { return "base::CodeError"; }
  int code() const { return code_; }

 private:
  int code_;
};

TEST(Error, NullMeansNoError) {
  Error err;
  EXPECT_FALSE(err);
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ("<nil>", err.Message());
  EXPECT_FALSE(Wrap(err, "context"));
  EXPECT_FALSE(Join({Error(), Error()}));
}

// A sentinel is found by identity through wraps like any error, and its copies share no count:
// returning it from many threads touches no common counter.
TEST(Error, SentinelCopiesCarryNoCount) {
  static const Error kEnd = NewSentinel("end of it");
  Error copy = kEnd;
  EXPECT_TRUE(copy == kEnd);
  // Zero because the pointer has no control block; a copy of an error from New would report at
  // least 1.
  EXPECT_EQ(copy.impl().use_count(), 0);
  EXPECT_EQ(copy.Message(), "end of it");
  EXPECT_TRUE(Is(Wrap(copy, "reading"), kEnd));
  EXPECT_FALSE(Is(New("end of it"), kEnd));
}

TEST(Error, WrapKeepsTheChain) {
  Error wrapped = Wrap(Wrap(ErrSentinel, "inner"), "outer");
  EXPECT_EQ("outer: inner: sentinel", wrapped.Message());
  EXPECT_TRUE(Is(wrapped, ErrSentinel));
  EXPECT_FALSE(Is(wrapped, New("sentinel"))) << "identity, not text, decides";
  // Two Cause steps lead from "outer" through "inner" to the sentinel, which has no cause of its
  // own.
  EXPECT_EQ(ErrSentinel, RootCause(wrapped));
}

TEST(Error, JoinReachesEveryCause) {
  Error code = MakeError<CodeError>(7);
  Error joined = Join({New("first"), Error(), Wrap(code, "second")});
  EXPECT_EQ("first\nsecond: code 7", joined.Message());
  EXPECT_EQ("base::JoinError", joined.TypeName());
  // The walk visits the join, then "first", then the wrap, and finds the CodeError beneath it; the
  // null was dropped when joining.
  const CodeError* found = As<CodeError>(joined);
  ASSERT_NE(nullptr, found);
  EXPECT_EQ(7, found->code());
  EXPECT_EQ(nullptr, As<CodeError>(New("plain")));
}

TEST(Error, NewWrappedWithSeveralCauses) {
  Error a = New("a"), b = New("b");
  Error both = NewWrapped("a and b", {a, b});
  EXPECT_TRUE(Is(both, a));
  EXPECT_TRUE(Is(both, b));
  EXPECT_FALSE(both.Cause()) << "several causes name no single cause";
  EXPECT_EQ("base::WrapErrors", both.TypeName());
}

}  // namespace error_test
}  // namespace base
