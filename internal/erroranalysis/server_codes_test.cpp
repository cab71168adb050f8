/*
 * Builds one error of several client-library kinds, places them alone, under a wrap or side by
 * side, and compares the collected codes including their order. The membership query is then
 * checked on the same errors. No server is involved: the query failure's reply is assembled by
 * hand as a BSON document.
 */
#include "internal/erroranalysis/server_codes.h"

#include <gtest/gtest.h>

#include "quarro-driver/bsoncore/bsoncore.h"
#include "quarro-driver/driver/errors.h"
#include "quarro-driver/quarro/errors.h"

namespace erroranalysis {
namespace {

// Fills the object while its concrete type is still known, then hands it over as a base::Error,
// which is how the code under test receives it.
template <class T>
base::Error Make(std::function<void(T&)> fill) {
  auto e = std::make_shared<T>();
  fill(*e);
  return base::Error(e);
}

TEST(ErrorCodesFromError, EveryKindAlongTheChain) {
  namespace driver = quarro::driver;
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
    quarro::WriteConcernError wce;
    wce.code = 91;
    e.write_concern_error = wce;
  });
  std::vector<uint8_t> reply;
  {
    using namespace quarro::bsoncore;
    // The start call returns a position that the end call needs to complete the document, so the
    // element must be appended between the two.
    auto start = AppendDocumentStart(reply);
    AppendInt32Element(reply, "code", 13);
    (void)AppendDocumentEnd(reply, start);
  }
  base::Error query_failure = Make<driver::QueryFailureError>([&](auto& e) {
    e.message = "query failed";
    e.response = reply;
  });
  base::Error malformed_query_failure = Make<driver::QueryFailureError>([](auto& e) {
    // A BSON document opens with a four-byte length, so these two bytes cannot even hold the
    // header.
    e.response = {0x05, 0x00};  // cut short: no code is read from it
  });
  base::Error zero = Make<driver::Error>([](auto& e) { e.code = 0; });

  struct Case {
    const char* name;
    base::Error err;
    std::vector<int64_t> want;
  };
  // Order matters in the comparison: the write error's 11000 precedes the write concern's 64, and
  // the first wrapped error's 50 precedes the second's 91.
  const Case cases[] = {
      {"null", nullptr, {}},
      {"plain error", base::New("boom"), {}},
      {"command error under a wrap", base::Wrap(command, "copying"), {133}},
      {"write command error", write_command, {11000, 64}},
      {"public kinds", base::NewWrapped("two", {public_command, write_exception}), {50, 91}},
      {"query failure reply", query_failure, {13}},
      {"malformed reply", malformed_query_failure, {}},
      {"code 0 ignored", zero, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorCodesFromError(c.err), c.want);
  }
  // Only 64 matches, and it is the second code found beneath a wrap, so one hit anywhere is
  // enough.
  EXPECT_TRUE(ErrorHasAnyCode(base::Wrap(write_command, "x"), {1, 64}));
  EXPECT_FALSE(ErrorHasAnyCode(write_command, {133}));
  // A null error yields no codes, so even asking for 0 finds nothing.
  EXPECT_FALSE(ErrorHasAnyCode(nullptr, {0}));
}

}  // namespace
}  // namespace erroranalysis
