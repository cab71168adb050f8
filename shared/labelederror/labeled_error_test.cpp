/*
 * Checks the builder, the New functions, Wrap and the handle semantics of labeled errors. Tables
 * pair an input error with the exact labels and text expected from it, and the later tests change
 * one handle and look at another to tell shared state from copied state. The helpers at the top
 * make the client-library errors that lead to the server, driver and timeout labels.
 */
#include "shared/labelederror/labeled_error.h"

#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/panic_for_test.h"
#include "quarro-driver/driver/errors.h"
#include "quarro-driver/quarro/errors.h"
#include "quarro-go/clienttype/client_type.h"
#include "shared/labelederror/builder.h"

namespace shared::labelederror {
namespace labeled_error_test {

// Has just the String() method that the Printable concept asks of a UUID.
struct FakeUUID {
  std::string String() const { return "0f4e3c2a-0000-4000-8000-000000000001"; }
};

// Sorted() orders by text, so the expected lists must be alphabetical: "driverError" before
// "invalidSourceMetadata" before "serverError".
std::vector<std::string> Texts(const LabelSet& set) {
  std::vector<std::string> out;
  for (const Label& l : set.Sorted()) out.push_back(l.String());
  return out;
}

// Stands for a failure the server reported. Its own text begins with a blank, which is why the
// expected messages have two blanks after the colon, as in "inserting:  bad value".
base::Error ServerReplyError() {
  quarro::CommandError ce;
  ce.code = 2;
  ce.message = "bad value";
  return base::MakeError<quarro::CommandError>(ce);
}

// A request-layer error with a timeout label. The table below expects it to count as a timeout
// without a server reply, hence driverTimeoutError.
base::Error NetworkTimeout() {
  quarro::driver::Error e;
  e.message = "connection timed out";
  e.labels = {"NetworkTimeoutError"};
  return base::MakeError<quarro::driver::Error>(e);
}

TEST(Builder, LabelsTextsAndMetadata) {
  // Used by the last case: its two labels must come up through the plain wrapper "ctx" and join
  // the label given to the outer builder.
  LabeledError inner =
      NewBuilder("inner failure").WithLabels(kInvalidUserInputError, kNonTransientError).Build();
  struct Case {
    const char* name;
    base::Error wrap;
    std::string message;
    std::vector<std::string> want_labels;
    std::string want_text;
  };
  // On a timeout the explanation goes in front of the builder's own message, which in turn
  // precedes the error's text.
  const std::string timeout_prefix = std::string(kTimeoutExplanation) + ": ";
  // The default-made WriteConcernError has an empty text, so its case expects "writing: " with
  // nothing after the separator.
  const Case cases[] = {
      {"message only", nullptr, "no collections", {"invalidSourceMetadata"}, "no collections"},
      {"plain error", base::New("eof"), "reading", {"invalidSourceMetadata"}, "reading: eof"},
      {"empty message keeps the error's text",
       base::New("eof"),
       "",
       {"invalidSourceMetadata"},
       "eof"},
      {"server reply",
       ServerReplyError(),
       "inserting",
       {"invalidSourceMetadata", "serverError"},
       "inserting:  bad value"},
      {"network timeout without reply",
       NetworkTimeout(),
       "reading",
       {"driverTimeoutError", "invalidSourceMetadata"},
       timeout_prefix + "reading:  connection timed out"},
      {"client-library error without reply",
       base::MakeError<quarro::driver::WriteConcernError>(),
       "writing",
       {"driverError", "invalidSourceMetadata"},
       "writing: "},
      {"labeled error below",
       base::Wrap(inner, "ctx"),
       "outer",
       {"invalidSourceMetadata", "invalidUserInputError", "nonTransientError"},
       "outer: ctx: inner failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LabeledErrorBuilder b = NewBuilder(c.message);
    // The case without an error must skip this call: passing null would make Build() return no
    // error, as the next test shows.
    if (c.wrap) b.WithWrappedError(c.wrap);
    LabeledError err = b.WithDatabase("db")
                           .WithCollectionUUID(FakeUUID())
                           .WithClientType(quarrogo::clienttype::Source)
                           .WithLabels(kInvalidSourceMetadata)
                           .Build();
    ASSERT_TRUE(err);
    EXPECT_EQ(Texts(err.Labels()), c.want_labels);
    EXPECT_EQ(err.Message(), c.want_text);
    EXPECT_EQ(err.Database(), "db");
    EXPECT_EQ(err.ClientType(), "source");
    EXPECT_EQ(err.CollectionUUID(), FakeUUID().String());
    // A text field that was not set reads as empty.
    EXPECT_EQ(err.Collection(), "");
    if (c.wrap) {
      // Adding messages and labels must leave the original error findable in the chain.
      EXPECT_TRUE(base::Is(err, c.wrap));
    }
  }
}

TEST(Builder, NullErrorBuildsNothingAndFormatsOnlyWithArguments) {
  // An explicit null error wins over the message, the metadata and the labels, so a builder chain
  // can end in "no error".
  LabeledError none = NewBuilder("lost")
                          .WithWrappedError(nullptr)
                          .WithDatabase("db")
                          .WithLabels(kVerifierError)
                          .Build();
  EXPECT_FALSE(none);

  // Without arguments the text is taken literally, so a percent sign in it is harmless; with the
  // argument 3 the verb is replaced.
  EXPECT_EQ(NewBuilder("100% %d").WithLabels(kVerifierError).Build().Message(), "100% %d");
  EXPECT_EQ(NewBuilder("%d shards", 3).WithLabels(kVerifierError).Build().Message(), "3 shards");
  EXPECT_EQ(
      NewBuilder("ns").WithNamespace("db", "coll").WithLabels(kVerifierError).Build().Collection(),
      "coll");
}

TEST(BuilderFatal, NoErrorAndNoMessageStops) {
  // An empty message is accepted when there is an error to wrap, as the table above shows; here
  // both are absent. The Optional matcher also fails if no panic message comes back.
  EXPECT_THAT(
      base::PanicMessageForTest([&] { (void)NewBuilder("").WithLabels(kVerifierError).Build(); }),
      testing::Optional(
          testing::HasSubstr("cannot build a LabeledError with no error to wrap and no message")));
}

TEST(NewFrom, LabelsAndTexts) {
  LabeledError a = NewFromErrorWithLabels(base::New("A failed"), {kInvalidUserInputError});
  // The database is set only so that the loop below can show that the New functions leave it
  // behind.
  a.WithDatabase("db_a");
  LabeledError b = NewFromErrorWithLabels(base::New("B failed"), {kVerifierError});
  // The join gives the chain two branches with different labels, which separates gathering from
  // all branches from stopping at the first labeled error.
  base::Error both = base::Join({a, b});

  struct Case {
    const char* name;
    LabeledError err;
    std::vector<std::string> want_labels;
    std::string want_text;
  };
  const Case cases[] = {
      {"from error",
       NewFromError(base::Wrap(a, "ctx")),
       {"invalidUserInputError"},
       "ctx: A failed"},
      {"with message",
       NewFromErrorWithMsg(a, "outer", {kNonTransientError}),
       {"invalidUserInputError", "nonTransientError"},
       "outer: A failed"},
      {"with formatted message",
       NewFromErrorWithMsgf(a, "step %d", 2),
       {"invalidUserInputError"},
       "step 2: A failed"},
      {"every branch of a join",
       NewFromError(both),
       {"invalidUserInputError", "verifierError"},
       "A failed\nB failed"},
      {"plain error", NewFromError(base::New("x")), {}, "x"},
      {"formatted", Newf("%d of %q", 1, "two"), {}, "1 of \"two\""},
      {"driver command, server reply",
       NewFromDriverCommandError(ServerReplyError()),
       {"serverError"},
       "failed to execute a command on the QuarroDB server:  bad value"},
      {"driver command, other error",
       NewFromDriverCommandError(base::New("dial failed")),
       {"driverError"},
       "failed to execute a command on the QuarroDB server: dial failed"},
      {"driver command, timeout",
       NewFromDriverCommandError(base::ErrDeadlineExceeded),
       {"driverTimeoutError"},
       std::string(kTimeoutExplanation) + ": context deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The accessors panic on a null handle, so the case must stop here if no error was made.
    ASSERT_TRUE(c.err);
    EXPECT_EQ(Texts(c.err.Labels()), c.want_labels);
    EXPECT_EQ(c.err.Message(), c.want_text);
    EXPECT_EQ(c.err.Database(), "");  // metadata below is not inherited
  }

  // Build takes only the first labeled error's labels.
  LabeledError built = NewBuilder("").WithWrappedError(both).WithLabels(kNonTransientError).Build();
  // The first branch is a, so b's verifierError is absent here, while NewFromError(both) in the
  // table has it.
  EXPECT_EQ(Texts(built.Labels()),
            (std::vector<std::string>{"invalidUserInputError", "nonTransientError"}));
}

// Giving a message or labels must not turn a null error into a failure, so callers can pass a
// result on without checking it first.
TEST(NewFrom, NullErrorsGiveNoError) {
  EXPECT_FALSE(NewFromError(nullptr));
  EXPECT_FALSE(NewFromErrorWithMsg(nullptr, "m", {kVerifierError}));
  EXPECT_FALSE(NewFromErrorWithLabels(nullptr, {kVerifierError}));
  EXPECT_FALSE(NewFromDriverCommandError(nullptr));
  EXPECT_FALSE(Wrap(nullptr, "m"));
}

TEST(Wrap, CopiesAreIndependent) {
  base::Error root = base::New("root cause");
  LabeledError b = NewBuilder("b")
                       .WithWrappedError(root)
                       .WithDatabase("db")
                       .WithCollectionUUID(FakeUUID())
                       .WithLabels(kInvalidUserInputError)
                       .Build();
  // These setters run after Build() and change the shared object, so the Wrap below must copy
  // their values as well.
  b.WithOperationDescription("copying").WithFailedRunCommand({1, 2, 3});

  LabeledError w = Wrapf(b, "attempt %d", 3);
  EXPECT_EQ(w.Message(), "attempt 3: b: root cause");
  EXPECT_EQ(w.Database(), "db");
  EXPECT_EQ(w.CollectionUUID(), FakeUUID().String());
  EXPECT_EQ(w.OperationDescription(), "copying");
  EXPECT_EQ(w.FailedRunCommand(), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(w.Unwrap().Cause(), b.ToError());  // the wrapper's inner error is b itself

  // Changes go in both directions: first the wrapper is changed and b checked, then b is changed
  // and the wrapper checked.
  w.WithLabels(kVerifierError).WithDatabase("other");
  EXPECT_EQ(Texts(b.Labels()), std::vector<std::string>{"invalidUserInputError"});
  EXPECT_EQ(b.Database(), "db");
  b.WithCollection("late");
  EXPECT_EQ(w.Collection(), "");

  // Cause follows the cause links through both labeled errors to the first failure.
  EXPECT_EQ(NewFromErrorWithMsg(Wrap(b, "again"), "outer").Cause(), root);
  EXPECT_EQ(w.Cause(), root);
}

TEST(LabeledError, SharedObjectAndLabelCopies) {
  LabeledError err = NewFromError(base::New("x"));
  LabeledError holder = err;
  // The setters go through the second handle, and the checks read through the first.
  holder.WithIndexName("a_1").WithLabels(kConflictingNamespaceError);
  EXPECT_EQ(err.IndexName(), "a_1");
  EXPECT_TRUE(err.Labels().Contains(kConflictingNamespaceError));

  LabelSet copy = err.Labels();
  copy.Add(kVerifierMismatch);
  EXPECT_FALSE(err.Labels().Contains(kVerifierMismatch));

  // Equality of handles is identity, so this proves that the very same object is found, not one
  // with equal text.
  EXPECT_EQ(LabeledError::FirstInChain(base::Wrap(err, "ctx")), err);
  EXPECT_FALSE(LabeledError::FirstInChain(base::New("plain")));

  // The replacement must show through the other handle, and the label added earlier must survive
  // it.
  err.WithError(base::New("replaced"));
  EXPECT_EQ(holder.Message(), "replaced");
  EXPECT_TRUE(holder.Labels().Contains(kConflictingNamespaceError));
}

TEST(LabeledError, ConcurrentLabelsAndMetadata) {
  LabeledError err = NewFromError(base::New("x"));
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    // Capturing err by value gives each thread its own handle to the one object, so the threads
    // contend for its two locks: one for the labels, one for the metadata.
    threads.emplace_back([err, t] {
      for (int i = 0; i < 200; ++i) {
        // Threads 1 and 3 add one label and threads 0 and 2 the other, so 800 calls leave two
        // distinct labels.
        err.WithLabels(t % 2 ? kVerifierError : kVerifierMismatch);
        err.WithDatabase("db" + std::to_string(t));
        (void)err.Labels().Sorted();
        (void)err.Database();
      }
    });
  }
  // Destroying a jthread joins it, so all writers have finished before the labels are counted.
  threads.clear();
  EXPECT_EQ(err.Labels().Size(), 2u);
}

}  // namespace labeled_error_test
}  // namespace shared::labelederror
