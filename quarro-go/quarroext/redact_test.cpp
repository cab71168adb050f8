#include "quarro-go/quarroext/redact.h"

#include <gtest/gtest.h>

#include "quarro-go/quarroext/connstring.h"

namespace quarrogo::quarroext {
namespace redact_test {

TEST(ParseConnStringURL, SchemeTest) {
  auto plain = ParseConnStringURL("quarrodb://u:p@h1:27017,h2:27018/db?replicaSet=rs");
  ASSERT_TRUE(plain.has_value()) << plain.error().Message();
  EXPECT_EQ(plain->Scheme, "quarrodb");
  EXPECT_EQ(plain->Host, "h1:27017,h2:27018");
  EXPECT_EQ(plain->RawQuery, "replicaSet=rs");
  auto srv = ParseConnStringURL("quarrodb+srv://cluster0.example.net/");
  ASSERT_TRUE(srv.has_value());
  EXPECT_EQ(srv->Host, "cluster0.example.net");

  for (std::string_view text : {"http://h1/", "QUARRODB://h1", "", "quarrodb:/h1"}) {
    SCOPED_TRACE(text);
    auto got = ParseConnStringURL(text);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), ErrNotQuarroURLScheme));
    EXPECT_EQ(got.error().Message(), "connection string does not have a quarrodb scheme");
  }
  auto bad = ParseConnStringURL("quarrodb://h1/%zz");
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(base::Is(bad.error(), ErrNotQuarroURLScheme));
}

TEST(RedactPasswordsInText, EveryConnectionStringInATextIsRedacted) {
  struct Case {
    std::string name, in, want;
  };
  const Case cases[] = {
      {"in a JSON body", R"({"source":"quarrodb://eve:pw@127.0.0.1:1/","n":1})",
       R"({"source":"quarrodb://eve:<REDACTED>@127.0.0.1:1/","n":1})"},
      {"two, one a seed list", "a quarrodb://u:p1@h/ and quarrodb+srv://v:p2@c.example.net/?x=1 b",
       "a quarrodb://u:<REDACTED>@h/ and quarrodb+srv://v:<REDACTED>@c.example.net/?x=1 b"},
      {"an option secret", "'quarrodb://h/?tlsCertificateKeyFilePassword=kp&w=1'",
       "'quarrodb://h/?tlsCertificateKeyFilePassword=<REDACTED>&w=1'"},
      {"the scheme in capitals", "QUARRODB://u:pw@h/", "quarrodb://u:<REDACTED>@h/"},
      {"an escaped quote inside the password", R"("quarrodb://u:p\"w@h/")",
       R"("quarrodb://u:<REDACTED>@h/")"},
      {"not a connection string", "quarrodb:/u:pw@h and quarrodb", "quarrodb:/u:pw@h and quarrodb"},
      {"unparsable", "x quarrodb://u:pw@h:port/ y", "x <unparsable URI> y"},
      {"nothing to do", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RedactPasswordsInText(c.in), c.want);
  }
}

TEST(RedactPasswordsInURI, Results) {
  struct Case {
    std::string name, in, want;
  };
  const Case cases[] = {
      {"password and proxy password",
       "quarrodb://alice:s3cret@h1:27017,h2:27018/db?proxyPassword=pp&replicaSet=rs",
       "quarrodb://alice:<REDACTED>@h1:27017,h2:27018/db?proxyPassword=<REDACTED>&replicaSet=rs"},
      {"no password", "quarrodb://alice@h1/?appName=x", "quarrodb://alice@h1/?appName=x"},
      {"empty password", "quarrodb://alice:@h1/", "quarrodb://alice:<REDACTED>@h1/"},
      {"no user information", "quarrodb://h1,h2/?w=1", "quarrodb://h1,h2/?w=1"},
      {"escaped user name stays", "quarrodb://a%40b:pw@h1/", "quarrodb://a%40b:<REDACTED>@h1/"},
      {"session token element",
       "quarrodb://h1/?authMechanism=X&authMechanismProperties=SERVICE_NAME:q,AWS_SESSION_TOKEN:"
       "tok,CANONICALIZE_HOST_NAME:true",
       "quarrodb://h1/?authMechanism=X&authMechanismProperties=SERVICE_NAME:q,AWS_SESSION_TOKEN:"
       "<REDACTED>,CANONICALIZE_HOST_NAME:true"},
      {"session token with escaped colon",
       "quarrodb://h1/?authMechanismProperties=AWS_SESSION_TOKEN%3Atok",
       "quarrodb://h1/?authMechanismProperties=AWS_SESSION_TOKEN:<REDACTED>"},
      {"mixed case and two occurrences",
       "quarrodb://h1/?PROXYPASSWORD=one;tlscertificatekeyfilepassword=two&proxyPassword=three",
       "quarrodb://h1/?PROXYPASSWORD=<REDACTED>;tlscertificatekeyfilepassword=<REDACTED>&"
       "proxyPassword=<REDACTED>"},
      {"option at the end without a value", "quarrodb://h1/?proxyPassword",
       "quarrodb://h1/?proxyPassword<REDACTED>"},
      {"seed list", "quarrodb+srv://bob:pw@cluster0.example.net/?tls=true",
       "quarrodb+srv://bob:<REDACTED>@cluster0.example.net/?tls=true"},
      {"other scheme", "http://bob:pw@h1/", "<unparsable URI>"},
      {"bad escape", "quarrodb://bob:pw@h1/%zz", "<unparsable URI>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RedactPasswordsInURI(c.in), c.want);
  }
}

// Connection strings that carry a secret ("SECRET" in one of its spellings); the redacted form
// never shows it, whatever the string's shape.
TEST(RedactPasswordsInURI, NeverShowsASecret) {
  const std::string_view secrets[] = {
      "quarrodb://u:SECRET@h1/",
      "quarrodb://u:SEC%40RET@h1/",
      "quarrodb://u:SEC%2FRET@h1,h2/?w=1",
      "quarrodb://u:SEC%3FRET@h1/",
      "quarrodb://u:SEC/RET@h1/",
      "quarrodb://u:SEC?RET@h1/",
      "quarrodb://u:SEC@RET@h1/",
      "quarrodb://h1/?proxyPassword=SECRET",
      "quarrodb://h1/?proxypassword=SECRET&w=1",
      "quarrodb://h1/?tlsCertificateKeyFilePassword=SECRET",
      "quarrodb://h1/?TLSCERTIFICATEKEYFILEPASSWORD=SE@CRET",
      "quarrodb://h1/?authMechanismProperties=AWS_SESSION_TOKEN:SECRET",
      "quarrodb://h1/?authmechanismproperties=aws_session_token:SECRET",
      "quarrodb://h1/?authMechanismProperties=X:1,AWS_SESSION_TOKEN%3aSECRET",
      "quarrodb+srv://u:SECRET@seed.example.net/?proxyPassword=SECRET",
  };
  for (std::string_view s : secrets) {
    SCOPED_TRACE(s);
    const std::string out = RedactPasswordsInURI(s);
    EXPECT_EQ(out.find("SEC"), std::string::npos) << out;
  }
}

}  // namespace redact_test
}  // namespace quarrogo::quarroext
