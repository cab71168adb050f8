/*
 * Checks naming, the extraction of codes from error chains, and UnwrapDriverError from
 * driver_errors.h. Small builders come first: Make creates a filled-in error of a given type,
 * ReplyWith creates a BSON reply, and Codes creates an expected set. The extraction test combines
 * them into a table of cases and runs each through ErrorCodesFromError, then tries the yes/no
 * predicates on some of the same errors.
 */
#include "quarro-go/quarroext/error_codes.h"

#include <gtest/gtest.h>

#include <functional>

#include "quarro-driver/bsoncore/bsoncore.h"
#include "quarro-driver/driver/errors.h"
#include "quarro-driver/quarro/errors.h"
#include "quarro-go/quarroext/driver_errors.h"

namespace quarrogo::quarroext {
namespace error_codes_test {

namespace driver = quarro::driver;

// T has to be named at the call, since it cannot be deduced from a lambda passed as a
// std::function. Naming it is also what lets callers write the parameter as auto&.
template <class T>
base::Error Make(std::function<void(T&)> fill) {
  auto e = std::make_shared<T>();
  fill(*e);
  return base::Error(e);
}

// The offset returned by AppendDocumentStart must go back to AppendDocumentEnd, which closes the
// document, so fields may only append between those two calls.
std::vector<uint8_t> ReplyWith(std::function<void(std::vector<uint8_t>&)> fields) {
  using namespace quarro::bsoncore;
  std::vector<uint8_t> reply;
  auto start = AppendDocumentStart(reply);
  fields(reply);
  (void)AppendDocumentEnd(reply, start);
  return reply;
}

// Inserts directly, without the zero filter of the code under test, so an expected set holds
// exactly what the case lists.
ErrorCodeSet Codes(std::initializer_list<int64_t> codes) {
  ErrorCodeSet out;
  for (int64_t c : codes) out.insert(ErrorCode(c));
  return out;
}

TEST(ErrorCodes, Names) {
  EXPECT_EQ(ErrorCode(361).String(), "CollectionUUIDMismatch");
  EXPECT_EQ(CollectionUUIDMismatch.Int64(), 361);
  EXPECT_EQ(ErrorCode(99999).String(), "ErrorCode(99999)");
  EXPECT_EQ(OBSOLETE_StaleShardVersion.String(), "OBSOLETE_StaleShardVersion");
  EXPECT_EQ(InterruptedDueToFCVChange.Int32(), 10045600);
  EXPECT_TRUE(ErrorCodeIs(int32_t{11601}, Interrupted));
  EXPECT_TRUE(ErrorCodeIs(int64_t{11601}, Interrupted));
  EXPECT_FALSE(ErrorCodeIs(11600, Interrupted));
  // rfind with position 0 can match only at the start, so this is a prefix test: a code with a
  // table entry must not print in the numeric fallback form.
  for (ErrorCode c : {HostUnreachable, DuplicateKey, SocketException, KeyStringFormatError}) {
    EXPECT_NE(c.String().rfind("ErrorCode(", 0), 0u) << c.Int64();
  }
}

TEST(ErrorCodes, FromEveryKindAlongTheChain) {
  base::Error command = Make<driver::Error>([](auto& e) { e.code = 133; });
  base::Error write_command = Make<driver::WriteCommandError>([](auto& e) {
    driver::WriteError we;
    we.code = 11000;
    e.write_errors.errors.push_back(we);
    driver::WriteConcernError wce;
    wce.code = 64;
    e.write_concern_error = wce;
  });
  base::Error public_command = Make<quarro::CommandError>([](auto& e) { e.code = 50; });
  base::Error write_exception = Make<quarro::WriteException>([](auto& e) {
    quarro::WriteError we;
    we.code = 11000;
    // The same write error twice: the expected set holds 11000 once.
    e.write_errors.errors = {we, we};
    quarro::WriteConcernError wce;
    wce.code = 91;
    e.write_concern_error = wce;
  });
  base::Error bulk_exception = Make<quarro::BulkWriteException>([](auto& e) {
    quarro::BulkWriteError first, second;
    // 121 has no entry in the name table, so this case also shows that unnamed codes are collected
    // like named ones.
    first.write_error.code = 121;
    second.write_error.code = 361;
    e.write_errors = {first, second};
  });
  base::Error client_bulk = Make<quarro::ClientBulkWriteException>([](auto& e) {
    quarro::WriteError top;
    top.code = 8;
    e.write_error = top;
    quarro::WriteConcernError wce;
    wce.code = 64;
    e.write_concern_errors = {wce};
    quarro::WriteError entry;
    entry.code = 11000;
    e.write_errors[3] = entry;
  });
  base::Error public_wce = Make<quarro::WriteConcernError>([](auto& e) { e.code = 100; });
  // Capturing reply by reference is enough here, because Make runs the fill function before it
  // returns.
  auto query_failure = [](std::vector<uint8_t> reply) {
    return Make<driver::QueryFailureError>([&](auto& e) {
      e.message = "query failed";
      e.response = reply;
    });
  };
  using namespace quarro::bsoncore;

  struct Case {
    const char* name;
    base::Error err;
    ErrorCodeSet want;
  };
  // Each row is a label, an error and the exact set expected, so an extra code fails a row just as
  // a missing one does. The malformed reply has two bytes, fewer than the four of a BSON length
  // prefix, so validation must reject it before any lookup.
  const Case cases[] = {
      {"null", nullptr, {}},
      {"plain error", base::New("boom"), {}},
      {"request-layer command error under a wrap", base::Wrap(command, "copying"), Codes({133})},
      {"write command error: write errors then write concern", write_command, Codes({11000, 64})},
      {"public command error", public_command, Codes({50})},
      {"write exception: a set, with its write concern code", write_exception, Codes({11000, 91})},
      {"bulk write exception", bulk_exception, Codes({121, 361})},
      {"client bulk write exception", client_bulk, Codes({8, 64, 11000})},
      {"public write concern error", base::Wrap(public_wce, "w"), Codes({100})},
      // Only the first server error of the chain lists its codes; the others add theirs through
      // their own extractors.
      {"joined kinds", base::Join({public_command, write_exception, command}), Codes({50, 133})},
      {"query failure reply",
       query_failure(ReplyWith([](auto& r) { AppendInt32Element(r, "code", 13); })), Codes({13})},
      {"query failure with a 64-bit code",
       query_failure(ReplyWith([](auto& r) { AppendInt64Element(r, "code", 13); })),
       {}},
      {"query failure with a text code",
       query_failure(ReplyWith([](auto& r) { AppendStringElement(r, "code", "13"); })),
       {}},
      {"malformed query failure reply", query_failure({0x05, 0x00}), {}},
      {"code 0 removed", Make<driver::Error>([](auto& e) { e.code = 0; }), {}},
  };
  for (const Case& c : cases) {
    // Adds the label to a failure message, since all rows share one EXPECT line.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorCodesFromError(c.err), c.want);
  }
  // One match is enough: code 1 is not on the chain, but 64 comes from the write concern error,
  // and the wrap does not hide it.
  EXPECT_TRUE(ErrorHasAnyCode(base::Wrap(write_command, "x"), {ErrorCode(1), WriteConcernFailed}));
  EXPECT_FALSE(ErrorHasAnyCode(write_command, {FailedToSatisfyReadPreference}));
  EXPECT_FALSE(ErrorHasAnyCode(nullptr, {ErrorCode(0)}));
  // 361 belongs to the second entry of the bulk exception, so this fails if only the first write
  // error is read.
  EXPECT_TRUE(ErrorHasCode(bulk_exception, CollectionUUIDMismatch));
  EXPECT_TRUE(IsLockTimeoutError(Make<driver::Error>([](auto& e) { e.code = 24; })));
  EXPECT_FALSE(IsLockTimeoutError(command));
}

// Pins down which error is returned when several are present: the kind decides, not the position
// in the chain.
TEST(UnwrapDriverError, KindsInOrderNotByDepth) {
  base::Error wce = base::MakeError<driver::WriteCommandError>();
  base::Error request_cmd = base::MakeError<driver::Error>();
  base::Error public_cmd = Make<quarro::CommandError>([](auto& e) { e.code = 2; });
  base::Error public_we = base::MakeError<quarro::WriteError>();
  base::Error write_errors = base::MakeError<quarro::WriteErrors>();
  // The result is the inner error itself, without the "ctx" wrapper.
  EXPECT_EQ(UnwrapDriverError(base::Wrap(wce, "ctx")), wce);
  // The public command error comes first in the join, yet the write command error is returned.
  EXPECT_EQ(UnwrapDriverError(base::Join({public_cmd, wce})), wce);
  // The public API's command error is found; the request layer's is not one of the kinds.
  EXPECT_EQ(UnwrapDriverError(base::Wrap(public_cmd, "running")), public_cmd);
  EXPECT_EQ(UnwrapDriverError(request_cmd), nullptr);
  EXPECT_EQ(UnwrapDriverError(base::Join({write_errors, public_we})), public_we);
  // Found when it is alone, so the line above shows a preference for the single write error and
  // not a failure to recognise this kind.
  EXPECT_EQ(UnwrapDriverError(write_errors), write_errors);
  EXPECT_EQ(UnwrapDriverError(base::New("x")), nullptr);
  EXPECT_EQ(UnwrapDriverError(nullptr), nullptr);
}

}  // namespace error_codes_test
}  // namespace quarrogo::quarroext
