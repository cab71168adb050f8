#include "internal/tandry/redact_conn_string.h"

#include <gtest/gtest.h>

namespace tandry {
namespace redact_conn_string_test {

TEST(RedactConnString, HostLists) {
  struct Case {
    std::string name, in, want;
  };
  const Case cases[] = {
      {"user, password, two hosts and a query",
       "quarrodb://alice:pw@h1:27017,h2:27018/admin?replicaSet=rs", "h1:27017,h2:27018"},
      {"seed list", "quarrodb+srv://bob:pw@cluster0.example.net/?tls=true", "cluster0.example.net"},
      {"neither @ nor /", "quarrodb://h1:27017", "h1:27017"},
      {"no scheme", "h1,h2", "h1,h2"},
      {"query without a path", "quarrodb://h1,h2?proxyPassword=s", "h1,h2"},
      {"escaped password", "quarrodb://u:p%40%2F%3F@h1/", "h1"},
      {"@ in the password before the hosts", "quarrodb://u:p@ss@h1/db", "h1"},
      {"empty", "", ""},
      {"@ in an option value", "quarrodb://u:pw@h1/?appName=a@b", "h1"},
      {"@ in an option value, no user", "quarrodb://h1/?proxyPassword=se@cret",
       std::string(kUnparsableConnString)},
      {"unescaped / in the password", "quarrodb://u:se/cret@h1/db",
       std::string(kUnparsableConnString)},
      {"unescaped ? in the password", "quarrodb://u:se?cret@h1/db",
       std::string(kUnparsableConnString)},
      {"unescaped @ and / in the password", "quarrodb://u:a@b/c@h1/",
       std::string(kUnparsableConnString)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RedactConnString(c.in), c.want);
  }
}

// No password and no option value ever comes out, whatever the string's shape: each text below
// carries "SECRET" (or a piece of it) where a secret goes.
TEST(RedactConnString, NeverShowsASecret) {
  const std::string_view secrets[] = {
      "quarrodb://u:SECRET@h1/",
      "quarrodb://u:SE@CRET@h1/",
      "quarrodb://u:SE/CRET@h1/",
      "quarrodb://u:SE?CRET@h1/",
      "quarrodb://u:SE/C@RET@h1/?w=1",
      "quarrodb://u:SE?C@RET@h1",
      "quarrodb://h1/?proxyPassword=SE@CRET",
      "quarrodb://h1?proxyPassword=SE@CRET",
      "quarrodb://h1,h2?tlsCertificateKeyFilePassword=SECRET",
      "quarrodb://u:SECRET@h1/?authMechanismProperties=AWS_SESSION_TOKEN:SE@CRET",
      "quarrodb://u:SECRET@h1/db?appName=x@SECRET/y",
      "quarrodb+srv://u:SECRET@seed.example.net/?proxyPassword=SE@CR/ET",
      "quarrodb+srv://seed.example.net?PROXYPASSWORD=SE@CRET",
  };
  for (std::string_view s : secrets) {
    SCOPED_TRACE(s);
    const std::string out = RedactConnString(s);
    EXPECT_EQ(out.find("SE"), std::string::npos) << out;
    EXPECT_EQ(out.find("ET"), std::string::npos) << out;
  }
}

}  // namespace redact_conn_string_test
}  // namespace tandry
