/*
 * Checks the JSON text that errors produce in a log event, along with the conflict summary, the id
 * texts and the shortening of function names. The fixture installs MarshalError and MarshalStack
 * as the event library's hooks, so Render goes through Event::Err as a real log line would. Tests
 * about key order or repeated keys compare the whole text from Render; the others look up single
 * fields through RenderJSON. User data is off at the start of each fixture test, and a test that
 * needs document contents turns it on itself.
 */
#include "shared/logger/error_render.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "eventlog/event.h"
#include "eventlog/settings.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/bsoncore/document_builder.h"
#include "quarro-driver/driver/errors.h"
#include "quarro-driver/quarro/errors.h"
#include "quarro-go/clienttype/client_type.h"
#include "quarro-go/sharederrors/message_error.h"
#include "shared/labelederror/labeled_error.h"
#include "shared/logger/document_conflicts.h"
#include "shared/logger/stack.h"
#include "shared/logger/user_data.h"

namespace shared::logger {
namespace error_render_test {

namespace bsoncore = quarro::bsoncore;
using labelederror::Label;
using labelederror::LabeledError;

// Installs the renderer as the logger set-up does, with user data off unless a test turns it on.
class ErrorRenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hooks and the user data flag outlive a single test, so the old values are saved before
    // being replaced and TearDown puts them back. Otherwise one test's settings would leak into
    // the next.
    saved_marshal_ = eventlog::ErrorMarshalFunc;
    saved_stack_ = eventlog::ErrorStackMarshaler;
    eventlog::ErrorMarshalFunc = MarshalError;
    eventlog::ErrorStackMarshaler = MarshalStack;
    saved_user_data_ = CanLogUserData();
    SetCanLogUserDataForTest(false);
  }
  void TearDown() override {
    eventlog::ErrorMarshalFunc = saved_marshal_;
    eventlog::ErrorStackMarshaler = saved_stack_;
    SetCanLogUserDataForTest(saved_user_data_);
  }

  // The fields an event gets from Err(err), as one JSON object text.
  static std::string Render(const base::Error& err, bool stack = false) {
    eventlog::Event e = eventlog::Dict();
    // The stack flag is set before Err is called, and the stack tests expect "stack" ahead of
    // "error" in the text.
    if (stack) e.Stack();
    e.Err(err);
    return e.TakeClosedBuffer();
  }

  // Just the object under "error".
  static nlohmann::json RenderJSON(const base::Error& err) {
    // Parsing loses the order of keys and keeps only one of two equal keys, so checks on either
    // must use Render instead.
    return nlohmann::json::parse(Render(err))["error"];
  }

 private:
  std::function<eventlog::Value(const base::Error&)> saved_marshal_;
  std::function<eventlog::Value(const base::Error&)> saved_stack_;
  bool saved_user_data_ = false;
};

// Builds a command error with only the fields most tests vary. Name and labels stay empty and so
// write nothing; raw matters only with code 359, the one code for which the reply is decoded.
base::Error Command(int32_t code, std::string message, std::vector<uint8_t> raw = {},
                    base::Error wrapped = nullptr) {
  quarro::CommandError c;
  c.code = code;
  c.message = std::move(message);
  c.raw = std::move(raw);
  c.wrapped = std::move(wrapped);
  return base::MakeError<quarro::CommandError>(std::move(c));
}

// {violations: [{ids: [0, 1, ...]}, ...]} with the given group sizes; ids count up across groups.
std::vector<uint8_t> ViolationsReply(const std::vector<int>& group_sizes) {
  std::vector<uint8_t> doc;
  // Each start call returns a position that the matching end call needs to fill in the length, so
  // the calls must nest and close from the innermost outwards.
  const int32_t top = bsoncore::AppendDocumentStart(doc);
  const int32_t list = bsoncore::AppendArrayElementStart(doc, "violations");
  int next_id = 0;
  for (std::size_t g = 0; g < group_sizes.size(); ++g) {
    // BSON arrays are documents whose keys are the decimal indexes "0", "1" and so on, hence the
    // index as key here and for the ids below.
    const int32_t group = bsoncore::AppendDocumentElementStart(doc, std::to_string(g));
    const int32_t ids = bsoncore::AppendArrayElementStart(doc, "ids");
    for (int i = 0; i < group_sizes[g]; ++i) {
      bsoncore::AppendInt32Element(doc, std::to_string(i), next_id++);
    }
    // The end calls return an error that is null on success, so EXPECT_FALSE means the element was
    // closed properly.
    EXPECT_FALSE(bsoncore::AppendArrayEnd(doc, ids));
    EXPECT_FALSE(bsoncore::AppendDocumentEnd(doc, group));
  }
  EXPECT_FALSE(bsoncore::AppendArrayEnd(doc, list));
  EXPECT_FALSE(bsoncore::AppendDocumentEnd(doc, top));
  return doc;
}

// Stands in for a partition: its one field is enough to show that the object is nested under
// "partition" and not written as a string.
class FakePartition final : public eventlog::LogObjectMarshaler {
 public:
  void MarshalEventObject(eventlog::Event& e) const override { e.Str("lower", "a"); }
};

TEST_F(ErrorRenderTest, AbsentAndPlainErrors) {
  // A null error still writes its key, with an empty object as value.
  EXPECT_EQ(Render(nullptr), R"({"error":{}})");
  EXPECT_EQ(Render(base::New("boom")),
            R"({"error":{"message":"boom","type":"base::StringError"}})");
  // Another key works the same way.
  eventlog::Event e = eventlog::Dict();
  e.AnErr("handledError", base::New("x"));
  EXPECT_EQ(e.TakeClosedBuffer(), R"({"handledError":{"message":"x","type":"base::StringError"}})");
}

TEST_F(ErrorRenderTest, LabeledErrorOverWrapperOverCommandError) {
  const base::Error c = Command(11000, "E11000 duplicate key");
  const base::Error w = quarrogo::sharederrors::WrapWithMessage(c, "inserting documents");
  const LabeledError l = labelederror::NewFromError(w);
  // The handle is const and the chained result is dropped, yet Render(l) shows the values: the
  // setters change the error behind the handle. The labels are given out of order to show that
  // they come out sorted.
  l.WithDatabase("db1").WithLabels(Label("serverError"), Label("nonTransientError"));
  // The wrapper has the same text as the labeled error, so its level writes neither message nor
  // type and only carries the next "wrapped". The command error at the bottom writes its message
  // and code as usual.
  EXPECT_EQ(Render(l),
            R"({"error":{"tdErrorLabels":["nonTransientError","serverError"],"database":"db1",)"
            R"x("message":"inserting documents:  E11000 duplicate key",)x"
            R"("type":"*labelederror.implLabeledError",)"
            R"("wrapped":{"wrapped":{"message":"E11000 duplicate key","code":11000,)"
            R"("type":"quarro.CommandError"}}}})");
}

TEST_F(ErrorRenderTest, LabelsAndMetadata) {
  struct Case {
    std::string name;
    std::vector<Label> labels;
    std::string database;
    std::string want_prefix;
  };
  // Each expected prefix runs up to the "message" key, so it also proves that no other metadata
  // field slipped in before it. A database of "" or "[]" must leave no "database" key.
  const Case cases[] = {
      {"no labels", {}, "", R"({"tdErrorLabels":["unclassifiedError"],"message")"},
      {"sorted labels", {Label("b"), Label("a")}, "", R"({"tdErrorLabels":["a","b"],"message")"},
      {"database [] is left out", {}, "[]", R"({"tdErrorLabels":["unclassifiedError"],"message")"},
      {"database", {}, "d", R"({"tdErrorLabels":["unclassifiedError"],"database":"d","message")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LabeledError l = labelederror::NewFromErrorWithLabels(base::New("boom"), c.labels);
    l.WithDatabase(c.database);
    const std::string got = Render(l);
    // The offset 9 is the length of {"error": which opens the text, so the comparison starts at
    // the brace of the error object.
    EXPECT_EQ(got.substr(9, c.want_prefix.size()), c.want_prefix) << got;
  }

  // Every metadata field, in the fixed order, before "message", "type" and "wrapped".
  const LabeledError l = labelederror::NewFromErrorWithMsg(base::New("inner"), "outer");
  l.WithClientType(quarrogo::clienttype::Source)
      .WithDatabase("db")
      .WithCollection("coll")
      .WithIndexName("idx")
      .WithPartition(std::make_shared<FakePartition>())
      .WithOperationDescription("copying")
      .WithFailedCommand("insert")
      .WithTransactionIdentifier("txn1");
  // The outer message belongs to the labeled error and to the wrapper inside it, so the first
  // "wrapped" holds nothing but the second one, where "inner" appears.
  EXPECT_EQ(Render(l),
            R"({"error":{"tdErrorLabels":["unclassifiedError"],"clientType":"source",)"
            R"("database":"db","collection":"coll","indexName":"idx","partition":{"lower":"a"},)"
            R"("operationDescription":"copying","failedCommand":"insert",)"
            R"("transactionIdentifier":"txn1","message":"outer: inner",)"
            R"("type":"*labelederror.implLabeledError","wrapped":{"wrapped":{"message":"inner",)"
            R"("type":"base::StringError"}}}})");
}

TEST_F(ErrorRenderTest, FailedCommandIsCutAtTheThreshold) {
  // Tests both sides of the limit: 1024 characters pass unchanged, while 1025 are cut to 1024 and
  // followed by "...", giving 1027.
  for (std::size_t size : {std::size_t{1024}, std::size_t{1025}}) {
    SCOPED_TRACE(size);
    const LabeledError l = labelederror::NewFromError(base::New("x"));
    l.WithFailedCommand(std::string(size, 'c'));
    const std::string want = size <= 1024 ? std::string(size, 'c') : std::string(1024, 'c') + "...";
    EXPECT_EQ(RenderJSON(l)["failedCommand"], want);
  }
}

TEST_F(ErrorRenderTest, LabeledErrorDoesNotRepeatTheTextOfWhatItWraps) {
  // Same text one level down: the plain error writes nothing, so there is no "wrapped".
  EXPECT_EQ(Render(labelederror::NewFromError(base::New("boom"))),
            R"({"error":{"tdErrorLabels":["unclassifiedError"],"message":"boom",)"
            R"("type":"*labelederror.implLabeledError"}})");
  // A wrapper whose own text differs keeps its message.
  const base::Error w = base::Wrap(base::New("inner"), "outer");
  // None of these errors is labeled, so the skip does not apply and each level writes its full
  // text, although each contains the text of the level below.
  nlohmann::json got = RenderJSON(base::Wrap(w, "top"));
  EXPECT_EQ(got["message"], "top: outer: inner");
  EXPECT_EQ(got["wrapped"]["message"], "outer: inner");
  EXPECT_EQ(got["wrapped"]["wrapped"]["message"], "inner");
}

TEST_F(ErrorRenderTest, JoinedErrorsBecomeAnArray) {
  // The array keeps the order of the joined errors, and the join still writes its own message, the
  // two texts separated by a line break.
  EXPECT_EQ(Render(base::Join({base::New("a"), base::New("b")})),
            R"({"error":{"message":"a\nb","type":"base::JoinError","wrapped":[)"
            R"({"message":"a","type":"base::StringError"},)"
            R"({"message":"b","type":"base::StringError"}]}})");
  // A message over no causes wraps nothing.
  EXPECT_EQ(RenderJSON(base::NewWrapped("m", {})).count("wrapped"), 0u);
}

TEST_F(ErrorRenderTest, CommandErrorFields) {
  quarro::CommandError c;
  c.code = 50;
  c.message = "operation exceeded time limit";
  c.name = "MaxTimeMSExpired";
  c.labels = {"RetryableWriteError"};
  // This puts the key "wrapped" into the object twice, which a parsed object could not show, so
  // the test compares the raw text.
  c.wrapped = base::New("context deadline exceeded");
  // The wrapped error appears among the command error's fields and again from the chain walk.
  EXPECT_EQ(Render(base::MakeError<quarro::CommandError>(c)),
            R"({"error":{"message":"operation exceeded time limit","code":50,)"
            R"("name":"MaxTimeMSExpired","labels":["RetryableWriteError"],)"
            R"("wrapped":{"message":"context deadline exceeded","type":"base::StringError"},)"
            R"("type":"quarro.CommandError",)"
            R"("wrapped":{"message":"context deadline exceeded","type":"base::StringError"}}})");
}

TEST_F(ErrorRenderTest, WriteErrorKinds) {
  quarro::WriteError we;
  we.code = 11000;
  we.message = "dup";
  quarro::WriteException ex;
  // A write exception has no "message" of its own in the output: the server's texts appear inside
  // "writeErrors", where each entry has its own type.
  ex.write_errors.errors = {we};
  EXPECT_EQ(
      Render(base::MakeError<quarro::WriteException>(ex)),
      R"({"error":{"writeErrors":[{"message":"dup","code":11000,"type":"quarro.WriteError"}],)"
      R"("type":"quarro.WriteException"}})");

  quarro::driver::WriteConcernError wce;
  wce.code = 64;
  wce.message = "waiting for replication timed out";
  wce.name = "WriteConcernFailed";
  quarro::driver::WriteCommandError wc;
  wc.labels = {"l"};
  // The nested error is the driver layer's kind, which also writes "name"; its "type" shows that
  // the dispatch followed the struct's real type.
  wc.write_concern_error = wce;
  EXPECT_EQ(Render(base::MakeError<quarro::driver::WriteCommandError>(wc)),
            R"({"error":{"labels":["l"],"writeConcernError":{)"
            R"("message":"waiting for replication timed out","code":64,)"
            R"("name":"WriteConcernFailed","type":"driver.WriteConcernError"},)"
            R"("type":"driver.WriteCommandError"}})");

  quarro::BulkWriteError bwe;
  // The code is left unset, so the expected object has no "code" field.
  bwe.write_error.message = "bad";
  EXPECT_EQ(Render(base::MakeError<quarro::BulkWriteError>(bwe)),
            R"({"error":{"message":"bad","type":"quarro.BulkWriteError"}})");
}

TEST_F(ErrorRenderTest, ConflictSummaries) {
  // Makes count groups of size ids each, numbered without a break from 0 across groups, so an id
  // in the output tells which group it came from.
  auto groups_of = [](int count, int size) {
    std::vector<ConflictGroup> groups(count);
    int next = 0;
    for (ConflictGroup& g : groups) {
      for (int i = 0; i < size; ++i) g.ids.push_back(std::to_string(next++));
    }
    return groups;
  };
  EXPECT_EQ(ConflictSummary(groups_of(2, 2), true),
            "There are 2 total groups of conflicts. The first 10 conflicts in each group are: "
            "[[0, 1], [2, 3]]");

  // Twelve groups of three pass the group limit only. The tenth group holds 27 to 29 and is the
  // last one shown, which leaves 2 groups for the tail.
  const std::string twelve_groups = ConflictSummary(groups_of(12, 3), true);
  EXPECT_TRUE(twelve_groups.starts_with(
      "There are 12 total groups of conflicts. The first 10 conflicts in each of the first 10 "
      "groups are: [[0, 1, 2], "))
      << twelve_groups;
  EXPECT_TRUE(twelve_groups.ends_with("[27, 28, 29], ... and 2 more conflicting groups]"))
      << twelve_groups;

  // Nine groups of twelve pass the id limit only. The first group shows 0 to 9 and reports 2 more,
  // and the second starts at 12, so the ids left out are 10 and 11.
  const std::string long_groups = ConflictSummary(groups_of(9, 12), true);
  EXPECT_TRUE(long_groups.starts_with(
      "There are 9 total groups of conflicts. The first 10 conflicts in each group are: "
      "[[0, 1, 2, 3, 4, 5, 6, 7, 8, 9, ... and 2 more _id values], [12, "))
      << long_groups;

  // Without ids the text ends after the count, although this input would otherwise be cut at 10
  // groups.
  EXPECT_EQ(ConflictSummary(groups_of(12, 3), false), "There are 12 total groups of conflicts.");
}

TEST_F(ErrorRenderTest, IdTexts) {
  std::vector<uint8_t> doc;
  const int32_t top = bsoncore::AppendDocumentStart(doc);
  bsoncore::ObjectIDBytes oid{};
  // Only the last of the 12 bytes is set, so the hex text must be 22 zeros followed by "ab", which
  // fixes both the byte order and the padding.
  oid[11] = 0xab;
  bsoncore::AppendObjectIDElement(doc, "o", oid);
  bsoncore::AppendStringElement(doc, "s", "text");
  bsoncore::AppendInt64Element(doc, "l", -7);
  bsoncore::AppendDoubleElement(doc, "d", 1.5);
  ASSERT_FALSE(bsoncore::AppendDocumentEnd(doc, top));
  const bsoncore::Document d(doc);
  EXPECT_EQ(IdText(d.Lookup("o")), "ObjectID(\"0000000000000000000000ab\")");
  EXPECT_EQ(IdText(d.Lookup("s")), "text");
  EXPECT_EQ(IdText(d.Lookup("l")), "-7");
  EXPECT_EQ(IdText(d.Lookup("d")), "1.5");
}

TEST_F(ErrorRenderTest, ConflictingDocumentsOfCode359) {
  // Needed to see the ids; with the fixture's default only the sentence with the count would be
  // written.
  SetCanLogUserDataForTest(true);
  nlohmann::json got = RenderJSON(Command(359, "cannot convert", ViolationsReply({2, 1})));
  EXPECT_EQ(got["conflictingDocuments"],
            "There are 2 total groups of conflicts. The first 10 conflicts in each group are: "
            "[[0, 1], [2]]");
  EXPECT_EQ(got["type"], "quarro.CommandError");

  // Another code never reads the reply.
  got = RenderJSON(Command(11000, "dup", ViolationsReply({2})));
  // Absence is tested with count because operator[] on a non-const JSON object would insert the
  // missing key as null.
  EXPECT_EQ(got.count("conflictingDocuments"), 0u);

  // A reply without a readable list is summarised by the fixed text, with the reason beside it.
  const std::vector<uint8_t> no_violations =
      bsoncore::NewDocumentBuilder().AppendInt32("ok", 0).Build();
  const std::vector<uint8_t> not_a_list =
      bsoncore::NewDocumentBuilder().AppendString("violations", "x").Build();
  // The three replies fail in different ways: the key is missing, the key holds a string, and
  // there are no bytes at all. The result must be the same fixed text each time.
  for (const auto& raw : {no_violations, not_a_list, std::vector<uint8_t>{}}) {
    got = RenderJSON(Command(359, "cannot convert", raw));
    EXPECT_EQ(got["conflictingDocuments"],
              "the conflicting documents could not be parsed due to an unmarshaling error");
    // Only the presence of a reason is checked, not its wording, which differs between the three
    // failures.
    EXPECT_TRUE(got["violationsUnmarshalingErr"].contains("message"));
  }
}

TEST_F(ErrorRenderTest, DocumentContentsOnlyWithUserData) {
  const std::vector<uint8_t> command = bsoncore::NewDocumentBuilder()
                                           .AppendString("insert", "coll")
                                           .AppendString("secretKey", "s3cr3t")
                                           .Build();
  // The labeled error and the command error share their text, but a client-library error writes
  // its fields even when the message is to be skipped, so the conflict summary appears one level
  // down.
  const LabeledError l =
      labelederror::NewFromError(Command(359, "cannot convert", ViolationsReply({2})));
  l.WithFailedCommand("insert").WithFailedRunCommand(command);
  quarro::driver::WriteError we;
  we.code = 121;
  we.message = "Document failed validation";
  we.details = bsoncore::NewDocumentBuilder().AppendString("failingValue", "s3cr3t").Build();
  // The join puts both errors into one line, as entries 0 and 1 of the "wrapped" array: the
  // labeled error first, then the write error.
  const base::Error both = base::Join({l, base::MakeError<quarro::driver::WriteError>(we)});

  SetCanLogUserDataForTest(false);
  std::string line = Render(both);
  // The marker value sits in both the failed command document and the write error details, so this
  // one search covers the two places.
  EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
  EXPECT_EQ(line.find("secretKey"), std::string::npos) << line;
  EXPECT_EQ(line.find("failedRunCommand"), std::string::npos) << line;
  EXPECT_EQ(line.find("details"), std::string::npos) << line;
  // The closing quote right after the full stop proves that no ids follow the count.
  EXPECT_NE(line.find(R"("conflictingDocuments":"There are 1 total groups of conflicts.")"),
            std::string::npos)
      << line;
  // The command's name is not document contents and must remain when its document is withheld.
  EXPECT_NE(line.find(R"("failedCommand":"insert")"), std::string::npos) << line;

  SetCanLogUserDataForTest(true);
  line = Render(both);
  nlohmann::json got = nlohmann::json::parse(line)["error"]["wrapped"];
  // The command document is written as a string holding its Extended JSON text, unlike the details
  // below, and this one is short enough not to be cut.
  EXPECT_EQ(got[0]["failedRunCommand"], bsoncore::Document(command).String());
  EXPECT_EQ(got[0]["wrapped"]["conflictingDocuments"],
            "There are 1 total groups of conflicts. The first 10 conflicts in each group are: "
            "[[0, 1]]");
  // Details are a nested object, not a string.
  EXPECT_EQ(got[1]["details"], nlohmann::json::parse(R"({"failingValue":"s3cr3t"})"));
  EXPECT_EQ(got[1]["type"], "driver.WriteError");
}

TEST_F(ErrorRenderTest, DetailsThatAreNotJSONStayAString) {
  SetCanLogUserDataForTest(true);
  quarro::driver::WriteError we;
  we.message = "m";
  // The quote inside the key makes the document's text invalid JSON, which forces the string form.
  // Written raw, it would spoil the whole line, and the parse below would throw.
  we.details = bsoncore::NewDocumentBuilder().AppendInt32("a\"b", 1).Build();
  const std::string line = Render(base::MakeError<quarro::driver::WriteError>(we));
  nlohmann::json got = nlohmann::json::parse(line)["error"];  // the line stays valid JSON
  EXPECT_TRUE(got["details"].is_string()) << line;
}

TEST_F(ErrorRenderTest, StackOnlyWhenRecorded) {
  // The stack comes from the inner message error; base::Wrap is put around it to show that a
  // recorded stack is found through a wrapper.
  const base::Error recorded =
      base::Wrap(quarrogo::sharederrors::NewMessageError("first"), "outer");
  const std::string line = Render(recorded, /*stack=*/true);
  // Uses the raw text because RenderJSON returns only the "error" object and would lose the stack
  // beside it.
  ASSERT_TRUE(line.starts_with(R"({"stack":[{"func":)")) << line;
  nlohmann::json got = nlohmann::json::parse(line);
  ASSERT_FALSE(got["stack"].empty());
  for (const auto& frame : got["stack"]) {
    EXPECT_TRUE(frame["line"].is_string());
    EXPECT_TRUE(frame["source"].is_string());
    EXPECT_TRUE(frame["func"].is_string());
  }
  EXPECT_EQ(got["error"]["message"], "outer: first");

  // With the flag set but no stack recorded, the "stack" key is left out rather than written
  // empty. The same holds for a null error.
  EXPECT_EQ(Render(base::New("plain"), /*stack=*/true),
            R"({"error":{"message":"plain","type":"base::StringError"}})");
  EXPECT_EQ(Render(nullptr, /*stack=*/true), R"({"error":{}})");
  // Without the event's stack flag a recorded stack is not written.
  EXPECT_FALSE(Render(recorded).starts_with(R"({"stack")"));
}

// A plain TEST without the fixture, since ShortFunctionName is called directly here and no event
// is rendered.
TEST(ShortFunctionNameTest, DropsQualifiersAndParameters) {
  struct Case {
    std::string_view in, want;
  };
  // The harder inputs are those where a simple cut goes wrong: the parentheses of "(anonymous
  // namespace)" are not a parameter list, and the "::" in a::b lies inside template arguments. A
  // bare name or an address must come back unchanged.
  const Case cases[] = {
      {"quarrogo::sharederrors::NewMessageError(std::string)", "NewMessageError"},
      {"quarrogo::linuxdetect::(anonymous namespace)::ReadLine(_IO_FILE*, std::string&)",
       "ReadLine"},
      {"ns::Box<std::pair<int, a::b>>::Get() const", "Get"},
      {"main", "main"},
      {"0x4f2a10", "0x4f2a10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ShortFunctionName(c.in), c.want);
  }
}

}  // namespace error_render_test
}  // namespace shared::logger
