/*
 * Checks the predicates and text helpers of shared::tderror against errors built by hand, without
 * a server. Make allocates an error of a chosen type, Reply and Named encode the BSON reply for
 * its raw field, and Mismatch, WE and WriteException combine these into database failures. Several
 * tests wrap such errors to show that the chain is searched. Logged sends texts through a real
 * logger and reads the JSON line back, because key values are cut only while marshaling.
 */
#include "shared/tderror/tderror.h"

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "eventlog/array.h"
#include "eventlog/logger.h"
#include "eventlog/writer.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/driver/errors.h"
#include "quarro-driver/driver/topology/errors.h"
#include "quarro-driver/driver/topology/net.h"
#include "quarro-driver/quarro/errors.h"
#include "shared/labelederror/labeled_error.h"
#include "shared/logger/user_data.h"

namespace shared::tderror {
namespace tderror_test {

namespace driver = quarro::driver;
namespace bc = quarro::bsoncore;
using labelederror::LabeledError;

// Callers name T, since it cannot be deduced from a lambda; the named T then also fixes the type
// of the lambda's auto& parameter.
template <class T>
base::Error Make(std::function<void(T&)> fill) {
  auto e = std::make_shared<T>();
  fill(*e);
  return base::Error(e);
}

// A reply {"actualCollection": <value>} (or without the field).
std::vector<uint8_t> Reply(std::function<void(std::vector<uint8_t>&)> fields) {
  std::vector<uint8_t> reply;
  // AppendDocumentEnd needs this position to complete the length that opens a BSON document, so
  // every field has to be appended between the two calls.
  auto start = bc::AppendDocumentStart(reply);
  bc::AppendInt32Element(reply, "code", 361);
  fields(reply);
  (void)bc::AppendDocumentEnd(reply, start);
  return reply;
}
std::vector<uint8_t> Named(std::string_view name) {
  return Reply([&](auto& r) { bc::AppendStringElement(r, "actualCollection", name); });
}

// The code sits on the error and the name only in raw, so a test can spoil the name (missing,
// null, a number, no reply) and keep the mismatch itself.
base::Error Mismatch(std::vector<uint8_t> raw) {
  return Make<quarro::CommandError>([&](auto& e) {
    e.code = 361;
    e.message = "Collection UUID does not match";
    e.raw = std::move(raw);
  });
}

quarro::WriteError WE(int64_t code, std::string message = "failed", std::vector<uint8_t> raw = {}) {
  quarro::WriteError we;
  we.code = code;
  we.message = std::move(message);
  we.raw = std::move(raw);
  return we;
}

base::Error WriteException(std::vector<quarro::WriteError> errors, bool with_wce = false) {
  return Make<quarro::WriteException>([&](auto& e) {
    e.write_errors.errors = std::move(errors);
    if (with_wce) e.write_concern_error = quarro::WriteConcernError{};
  });
}

TEST(GetActualCollectionName, EveryKindAndValue) {
  struct Case {
    const char* name;
    base::Error err;
    std::string actual;
    bool mismatch;
    std::string err_text;  // empty: no error
  };
  // The mismatch comes second, after a duplicate key, so a lookup that read only the first write
  // error would miss it.
  base::Error bulk = Make<quarro::BulkWriteException>([](auto& e) {
    quarro::BulkWriteError first, second;
    first.write_error = WE(11000);
    second.write_error = WE(361, "mismatch", Named("renamed_bulk"));
    e.write_errors = {first, second};
  });
  base::Error write_command = Make<driver::WriteCommandError>([](auto& e) {
    driver::WriteError we;
    we.code = 361;
    we.raw = Named("renamed_wc");
    e.write_errors.errors = {we};
  });
  base::Error request_layer = Make<driver::Error>([](auto& e) {
    e.code = 361;
    e.raw = Named("renamed_request");
  });
  const Case cases[] = {
      {"not a mismatch", base::New("boom"), "", false, ""},
      {"null", nullptr, "", false, ""},
      {"a renamed collection", Mismatch(Named("renamed")), "renamed", true, ""},
      {"under a labeled error",
       labelederror::NewFromErrorWithMsg(Mismatch(Named("renamed")), "finding"), "renamed", true,
       ""},
      {"a dropped collection",
       Mismatch(Reply([](auto& r) { bc::AppendNullElement(r, "actualCollection"); })), "", true,
       ""},
      {"a number there",
       Mismatch(Reply([](auto& r) { bc::AppendInt32Element(r, "actualCollection", 3); })), "", true,
       "actualCollection must be a string, received 32-bit integer"},
      {"the second write error of a bulk write", bulk, "renamed_bulk", true, ""},
      {"a write exception's entry", WriteException({WE(11000), WE(361, "m", Named("renamed_we"))}),
       "renamed_we", true, ""},
      {"a write exception without one", WriteException({WE(11000)}), "", false, ""},
      {"a request-layer write command error", write_command, "renamed_wc", true, ""},
      {"the request layer's command error", request_layer, "renamed_request", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [actual, mismatch, err] = GetActualCollectionNameAndIsCollectionUUIDMismatchError(c.err);
    EXPECT_EQ(actual, c.actual);
    EXPECT_EQ(mismatch, c.mismatch);
    // No error is mapped to the empty text, so one comparison covers both kinds of case. The
    // number case expects an error and still mismatch == true.
    EXPECT_EQ(err ? err.Message() : "", c.err_text);
    if (!c.err_text.empty()) {
      EXPECT_TRUE(err.Labels().Contains(labelederror::kFailedBSONOperationError));
    }
  }
  // Without the field (or without a reply at all) the lookup's own error comes back.
  auto [a1, m1, missing] =
      GetActualCollectionNameAndIsCollectionUUIDMismatchError(Mismatch(Reply([](auto&) {})));
  // The code alone makes a mismatch: both errors carry 361, so the flag is true even though the
  // name lookup fails.
  EXPECT_TRUE(m1);
  EXPECT_TRUE(missing);
  auto [a2, m2, no_reply] = GetActualCollectionNameAndIsCollectionUUIDMismatchError(Mismatch({}));
  EXPECT_TRUE(m2);
  EXPECT_TRUE(no_reply);
}

TEST(IsSimpleDuplicateKeyError, OnlyDuplicateKeysWithoutWriteConcern) {
  const std::string dup =
      "E11000 duplicate key error collection: db.c index: _id_ dup key: { _id: 1 }";
  // The labeled wrapper shows that the write exception is found through the chain; the two entries
  // show that several duplicate keys still count as a plain failure.
  EXPECT_TRUE(IsSimpleDuplicateKeyError(
      labelederror::NewFromError(WriteException({WE(11000, dup), WE(11000, dup)}))));
  EXPECT_FALSE(IsSimpleDuplicateKeyError(WriteException({WE(11000, dup), WE(121)})));
  EXPECT_FALSE(IsSimpleDuplicateKeyError(WriteException({WE(11000, dup)}, true)));
  // Code 11000 alone does not suffice: a command error is neither a write exception nor a bulk
  // write exception.
  EXPECT_FALSE(
      IsSimpleDuplicateKeyError(Make<quarro::CommandError>([](auto& e) { e.code = 11000; })));
  base::Error bulk = Make<quarro::BulkWriteException>([&](auto& e) {
    quarro::BulkWriteError b;
    b.write_error = WE(11000, dup);
    e.write_errors = {b, b};
  });
  EXPECT_TRUE(IsSimpleDuplicateKeyError(bulk));
  EXPECT_FALSE(IsSimpleDuplicateKeyError(nullptr));
}

// Returns the texts as a reader of the log would see them. The sink keeps only the last write, so
// one event is logged per call; line must outlive the logger, as the sink holds a raw pointer to
// it.
std::vector<std::string> Logged(const SanitizedDuplicateKeyErrorStrings& keys) {
  std::string line;
  struct Sink final : eventlog::Writer {
    std::string* out;
    eventlog::WriteResult Write(std::span<const char> p) override {
      out->assign(p.data(), p.size());
      return {p.size(), nullptr};
    }
  };
  auto sink = std::make_shared<Sink>();
  sink->out = &line;
  eventlog::New(sink).Info().Array("k", keys).Msg("");
  std::vector<std::string> texts;
  auto json = nlohmann::json::parse(line);
  for (const auto& t : json["k"]) texts.push_back(t.get<std::string>());
  return texts;
}

TEST(NewSanitizedDuplicateKeyErrorStrings, CutsPrefixesAndCountsTheRest) {
  std::vector<quarro::WriteError> errors;
  // Twelve entries exceed maxNumDuplicateKeyErrorStrings (10): texts 0 to 9 hold keys 0 to 9, and
  // text 10 counts the remaining 12 - 10 = 2, which makes 11 texts.
  for (int i = 0; i < 12; ++i) {
    errors.push_back(WE(11000,
                        "E11000 duplicate key error collection: db.c index: _id_ dup key: "
                        "{ _id: " +
                            std::to_string(i) + " }"));
  }
  auto keys = NewSanitizedDuplicateKeyErrorStrings(WriteException(errors));
  ASSERT_TRUE(keys.IsSome());
  const std::vector<std::string>& texts = keys.MustGet().texts();
  ASSERT_EQ(texts.size(), 11u);
  EXPECT_EQ(texts[0], "collection: db.c index: _id_ dup key: { _id: 0 }");
  EXPECT_EQ(texts[10], "...and 2 more");

  // The key values reach a log line only where user data may be logged.
  logger::SetCanLogUserDataForTest(false);
  // The cut starts at "dup key:", so the space before it stays. The stored texts are untouched,
  // which is why the same object logs in full once the setting changes.
  EXPECT_EQ(Logged(keys.MustGet())[0], "collection: db.c index: _id_ ");
  logger::SetCanLogUserDataForTest(true);
  EXPECT_EQ(Logged(keys.MustGet())[0], "collection: db.c index: _id_ dup key: { _id: 0 }");
  // The setting outlives this test, so it goes back to false before others run in the same
  // process.
  logger::SetCanLogUserDataForTest(false);

  // A duplicate-key entry without the expected prefix gives no text, and without texts the result
  // is none rather than an empty list.
  EXPECT_FALSE(
      NewSanitizedDuplicateKeyErrorStrings(WriteException({WE(11000, "no prefix")})).IsSome());
  base::Error bulk = Make<quarro::BulkWriteException>([&](auto& e) {
    quarro::BulkWriteError b;
    b.write_error = errors[0];
    e.write_errors = {b};
  });
  // None, although the entry has the proper prefix: texts are taken from a write exception, not
  // from a bulk write exception.
  EXPECT_FALSE(NewSanitizedDuplicateKeyErrorStrings(bulk).IsSome());
}

TEST(IsServerAvailabilityError, SelectionKindThenNetworkTimeout) {
  auto selection = [](quarro::description::TopologyKind kind, base::Error wrapped) {
    return Make<quarro::topology::ServerSelectionError>([&](auto& e) {
      e.Desc.Kind = kind;
      e.Wrapped = wrapped;
    });
  };
  auto net = [](bool timeout) {
    return Make<quarro::topology::NetError>([&](auto& e) { e.timeout = timeout; });
  };
  using quarro::description::TopologyKind;
  EXPECT_TRUE(IsServerAvailabilityError(selection(TopologyKind::ReplicaSetNoPrimary, nullptr)));
  // The wrapped network error did time out, yet the answer is false: once a server selection error
  // is found, only its topology kind decides.
  EXPECT_FALSE(IsServerAvailabilityError(selection(TopologyKind::Sharded, net(true))));
  EXPECT_TRUE(IsServerAvailabilityError(base::Wrap(net(true), "reading")));
  EXPECT_FALSE(IsServerAvailabilityError(net(false)));
  EXPECT_TRUE(IsServerAvailabilityError(base::Wrap(base::ErrDeadlineExceeded, "find")));
  EXPECT_FALSE(IsServerAvailabilityError(base::New("boom")));
}

TEST(ErrorPredicates, CodesAndKinds) {
  auto code = [](int32_t c) { return Make<quarro::CommandError>([&](auto& e) { e.code = c; }); };
  for (int32_t c : {10334, 8, 22, 7182500, 16493}) {
    EXPECT_TRUE(IsPossiblyRelatedToBSONSizeLimit(code(c))) << c;
  }
  EXPECT_TRUE(IsPossiblyRelatedToBSONSizeLimit(base::MakeError<quarro::MarshalError>()));
  // The two connection errors differ only in their cause: the end of the stream counts, a reset
  // does not.
  EXPECT_TRUE(IsPossiblyRelatedToBSONSizeLimit(
      quarro::topology::NewConnectionError("c", quarro::topology::ErrEOF, false, "")));
  EXPECT_FALSE(IsPossiblyRelatedToBSONSizeLimit(
      quarro::topology::NewConnectionError("c", base::New("reset"), false, "")));
  EXPECT_FALSE(IsPossiblyRelatedToBSONSizeLimit(code(11000)));

  std::vector<int64_t> constraint;
  for (auto c : DocumentConstraintErrorCodes()) constraint.push_back(c.Int64());
  EXPECT_EQ(constraint, (std::vector<int64_t>{16746, 16804, 16766, 510, 16755, 61}));
  EXPECT_TRUE(IsDocumentConstraintError(code(510)));
  EXPECT_FALSE(IsDocumentConstraintError(code(11000)));
  EXPECT_TRUE(IsIndexConflictError(code(85)));
  EXPECT_TRUE(IsIndexConflictError(code(86)));
  EXPECT_FALSE(IsIndexConflictError(code(27)));
  // A CommandError qualifies even through a wrapper, while the request layer's driver::Error is
  // not a server error of the client library.
  EXPECT_TRUE(IsServerError(base::Wrap(code(2), "x")));
  EXPECT_FALSE(IsServerError(base::MakeError<driver::Error>()));
  EXPECT_TRUE(IsTestExitedError(labelederror::NewFromErrorWithMsg(ErrTestExited(), "stopping")));
  EXPECT_EQ(ErrTestExited().Message(), "stopping tandry in test");
  EXPECT_FALSE(IsTestExitedError(nullptr));
}

}  // namespace tderror_test
}  // namespace shared::tderror
