/*
 * Table tests for the canonical address text and for the host and port splitter beneath it. Each
 * address case checks String, Canonicalize and Network together; each splitter case gives either
 * the two parts or the exact error message. The closing checks cover the predicate that decides
 * whether a default port is added.
 */
#include "quarro-driver/quarro/address/address.h"

#include <gtest/gtest.h>

#include "quarro-driver/quarro/address/hostport.h"

namespace quarro::address {
namespace address_test {

TEST(Address, CanonicalForm) {
  struct Case {
    const char* in;
    const char* want;
    const char* network;
  };
  // "/tmp/x.SOCK" counts as tcp, so it is lower-cased and, having no colon, gains the default
  // port. "host:" already has its colon and stays as it is.
  const Case cases[] = {
      {"Host1.Example.COM", "host1.example.com:27017", "tcp"},
      {"host:27018", "host:27018", "tcp"},
      {"HOST:27018", "host:27018", "tcp"},
      {"[::1]", "[::1]:27017", "tcp"},
      {"[::1]:27018", "[::1]:27018", "tcp"},
      {"::1", "::1", "tcp"},  // unbracketed literal: cannot split, only lower-cased
      {"host:", "host:", "tcp"},
      {"/tmp/quarrodb-27017.sock", "/tmp/quarrodb-27017.sock", "unix"},
      {"/tmp/Quarro.sock", "/tmp/Quarro.sock", "unix"},  // socket paths keep their case
      {"/tmp/x.SOCK", "/tmp/x.sock:27017", "tcp"},       // the suffix is case sensitive
      {"", "", "tcp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Address a(c.in);
    EXPECT_EQ(a.String(), c.want);
    EXPECT_EQ(a.Canonicalize(), c.want);
    EXPECT_EQ(a.Network(), c.network);
  }
}

TEST(SplitHostPort, StandardRules) {
  struct Case {
    const char* in;
    const char* host;  // null: must fail
    const char* port;
    const char* error;
  };
  // The bracket cases follow the position of the first ']'. In "[::1]x:2" it is at 4 and the last
  // colon at 6, and the character between is not a colon, so the port counts as missing. In
  // "[::1]:2:3" a colon does follow, so there are too many. In "[a]:1]" the host part is well
  // formed and the search from position 3 finds the stray ']'.
  const Case cases[] = {
      {"h:1", "h", "1", ""},
      {"h:", "h", "", ""},
      {":1", "", "1", ""},
      {"[::1]:27017", "::1", "27017", ""},
      {"[fe80::1%25en0]:1", "fe80::1%25en0", "1", ""},
      {"h", nullptr, nullptr, "address h: missing port in address"},
      {"", nullptr, nullptr, "address : missing port in address"},
      {"[::1]", nullptr, nullptr, "address [::1]: missing port in address"},
      {"::1", nullptr, nullptr, "address ::1: too many colons in address"},
      {"[::1]:2:3", nullptr, nullptr, "address [::1]:2:3: too many colons in address"},
      {"[::1]x:2", nullptr, nullptr, "address [::1]x:2: missing port in address"},
      {"[::1:2", nullptr, nullptr, "address [::1:2: missing ']' in address"},
      {"a[b:1", nullptr, nullptr, "address a[b:1: unexpected '[' in address"},
      {"ab]:1", nullptr, nullptr, "address ab]:1: unexpected ']' in address"},
      {"[a]:1]", nullptr, nullptr, "address [a]:1]: unexpected ']' in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = SplitHostPort(c.in);
    if (c.host != nullptr) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(got->host, c.host);
      EXPECT_EQ(got->port, c.port);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
  EXPECT_TRUE(IsMissingPort(SplitHostPort("h").error()));
  EXPECT_FALSE(IsMissingPort(SplitHostPort("::1").error()));
  // A null error holds no AddrError, so the answer is false.
  EXPECT_FALSE(IsMissingPort(nullptr));
}

}  // namespace address_test
}  // namespace quarro::address
