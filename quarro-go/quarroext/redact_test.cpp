#include "quarro-go/quarroext/redact.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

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
      {"slashes escaped as JSON writes them", R"({"source":"quarrodb:\/\/eve:pw@127.0.0.1:1\/"})",
       R"({"source":"quarrodb://eve:<REDACTED>@127.0.0.1:1/"})"},
      {"a blank in the password, quoted in a note",
       "the identifier 'quarrodb://eve:pre PW@127.0.0.1:1/' is neither cluster0 nor cluster1",
       "the identifier 'quarrodb://eve:<REDACTED>@127.0.0.1:1/' is neither cluster0 nor cluster1"},
      {"a password that ends its line", "to quarrodb://eve:p w@h/ refused\nmail bob@example.com",
       "to quarrodb://eve:<REDACTED>@h/ refused\nmail bob@example.com"},
      {"no password, an @ later", "quarrodb://h1/ for bob:x@example.com",
       "quarrodb://h1/ for bob:x@example.com"},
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
      "quarrodb://u:SEC RET@h1/",
      "quarrodb://u:SEC#RET@h1/",
      "quarrodb://u:1234/SECRET@h1/",
      "quarrodb://u:12?SECRET@h1/?w=1",
      "quarrodb://u:pw@h1/?appName=me@corp/x&proxyPassword=SECRET",
      "quarrodb://u:pw@h1/?appName=a@b&authMechanismProperties=AWS_SESSION_TOKEN:SECRET",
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

// A name is judged by what it holds, whatever list of names a client's configuration uses.
TEST(IsSecretKey, NamesLikeSecretsInAnyCaseAndSpelling) {
  for (std::string_view key :
       {"password",     "Password",      "PASSWD",      "pwd",         "dbPassword",
        "api_key",      "apiKey",        "X-Api-Key",   "APIKEY",      "secret",
        "clientSecret", "token",         "accessToken", "credentials", "private_key",
        "passphrase",   "Authorization", "db_pass",     "pass",        "pw",
        "PW",           "db_pw",         "dbPW",        "passcode",    "accessKey",
        "ACCESS_KEY",   "sasl_pass",     "auth",        "session_key", "sessionId",
        "key",          "keys",          "key1",        "signingKeys", "shardKey",
        "keyPattern"}) {
    EXPECT_TRUE(IsSecretKey(key)) << key;
  }
  for (std::string_view key :
       {"source", "destination", "database", "api", "shardCollection", "verification",
        "collections", "pattern", "options", "snapWindow", "stopwatch", "keystone", "monitor",
        "skipDiskSpaceCheck", "detectRandomId", ""}) {
    EXPECT_FALSE(IsSecretKey(key)) << key;
  }
}

// Bodies that carry the secret "Secret1" in the ways a client may send it: the redacted form
// never shows it, and a body with nothing to hide comes back as it is.
TEST(RedactSecretsInJSON, ReadsTheDecodedValues) {
  struct Case {
    std::string name, in;
    std::optional<std::string> want;  // nothing: the same text
  };
  const Case cases[] = {
      {"a plain connection string",
       R"({"source":"quarrodb://eve:Secret1@127.0.0.1:1/","destination":"cluster1"})",
       R"({"source":"quarrodb://eve:<REDACTED>@127.0.0.1:1/","destination":"cluster1"})"},
      {"slashes escaped", R"({"source":"quarrodb:\/\/eve:Secret1@127.0.0.1:1\/"})",
       R"({"source":"quarrodb://eve:<REDACTED>@127.0.0.1:1/"})"},
      {"every character escaped",
       R"({"source":"\u0071uarrodb:\u002f\u002feve:Secret1\u0040h\u002f"})",
       R"({"source":"quarrodb://eve:<REDACTED>@h/"})"},
      {"a blank in the password", R"({"source":"quarrodb://eve:2 Secret1@h/"})",
       R"({"source":"quarrodb://eve:<REDACTED>@h/"})"},
      {"an unparsable connection string", R"({"source":"quarrodb://eve:Secret1@h:port/"})",
       R"({"source":"<unparsable URI>"})"},
      {"quoted inside a message", R"({"error":"bad 'quarrodb://eve:Secret1@h/' given"})",
       R"({"error":"bad 'quarrodb://eve:<REDACTED>@h/' given"})"},
      {"a URL-encoded password", R"({"source":"quarrodb://eve:Secret1%21%40@h/?w=1"})",
       R"({"source":"quarrodb://eve:<REDACTED>@h/?w=1"})"},
      {"a secret option", R"({"s":"QUARRODB+SRV://c.example.net/?proxyPassword=Secret1"})",
       R"({"s":"quarrodb+srv://c.example.net/?proxyPassword=<REDACTED>"})"},
      {"an unknown password key", R"({"source":"cluster0","password":"Secret1","n":1})",
       R"({"source":"cluster0","password":"<REDACTED>","n":1})"},
      {"a secret key spelt with escapes", R"({"pass\u0077ord":"Secret1"})",
       R"({"password":"<REDACTED>"})"},
      {"a secret key over a container",
       R"({"a":[1,{"apiKey":{"x":["Secret1",{"y":"Secret1"}],"z":2}},true],"b":null})",
       R"({"a":[1,{"apiKey":"<REDACTED>"},true],"b":null})"},
      {"nested in arrays and objects",
       R"([{"sharding":{"shardingEntries":[{"database":"quarrodb://u:Secret1@h/"}]}},-2.50e+3])",
       R"([{"sharding":{"shardingEntries":[{"database":"quarrodb://u:<REDACTED>@h/"}]}},-2.50e+3])"},
      {"a duplicate key hides nothing",
       R"({"source":"quarrodb://eve:Secret1@h/","source":"cluster0"})",
       R"({"source":"quarrodb://eve:<REDACTED>@h/","source":"cluster0"})"},
      {"a connection string as a key", R"({"quarrodb://eve:hunter2@h/":1})",
       R"({"quarrodb://eve:<REDACTED>@h/":1})"},
      {"nothing to hide, blanks kept", R"( {"source" : "cluster0", "n": [1, 2.0]} )", std::nullopt},
      {"an extended JSON number", R"({"n":{"$numberLong":"7"}})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> got = RedactSecretsInJSON(c.in);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want.value_or(c.in));
    EXPECT_EQ(got->find("Secret1"), std::string::npos) << *got;
  }
}

// Passwords that hold what could end a connection string early, in the texts that may quote
// them: no part of the password ("PW" in each) stays in view.
TEST(RedactPasswordsInText, NoPartOfAPasswordShowsWhateverItHolds) {
  const std::string_view passwords[] = {"pre PW", "PW post", "P W",  "P'W",     "P\"W",
                                        "P`W",    "P<W>",    "P@W",  "P/W",     "P?W",
                                        "P#W",    "P:W",     "P\tW", "P W@x y", "P\\W"};
  for (std::string_view pw : passwords) {
    const std::string uri = "quarrodb://eve:" + std::string(pw) + "@127.0.0.1:1/?w=1";
    for (const std::string& text :
         {uri, "'" + uri + "'", "\"" + uri + "\"", "the identifier '" + uri + "' is unknown",
          "to " + uri + " and quarrodb://bob:PW2@h2/ both", "[" + uri + "]: refused"}) {
      SCOPED_TRACE(text);
      const std::string out = RedactPasswordsInText(text);
      EXPECT_EQ(out.find('W'), std::string::npos) << out;
      EXPECT_NE(out.find("<REDACTED>"), std::string::npos) << out;
    }
  }
}

// A document whose keys are known: its own keys are shown as they are, whatever they are named,
// while an unknown key, at the top or inside a known record, is still judged by its name.
TEST(RedactSecretsInJSON, KnownKeysAreShownAsTheyAre) {
  const KnownKeys known(
      {"source", "sharding.entries.key.*", "sharding.entries.database", "filter.collections"});
  struct Case {
    std::string name, in;
    std::optional<std::string> want;  // nothing: the same text
  };
  const Case cases[] = {
      {"a shard key whose fields are named like secrets",
       R"({"sharding":{"entries":[{"database":"db","key":[{"authToken":"hashed"},{"pw":1}]}]}})",
       std::nullopt},
      {"known keys in any letter case", R"({"SHARDING":{"Entries":[{"KEY":{"token":1}}]}})",
       std::nullopt},
      {"an unknown key inside a known record",
       R"({"sharding":{"entries":[{"database":"db","db_pass":"Secret1"}]}})",
       R"({"sharding":{"entries":[{"database":"db","db_pass":"<REDACTED>"}]}})"},
      {"an unknown key at the top", R"({"source":"cluster0","accessKey":"Secret1"})",
       R"({"source":"cluster0","accessKey":"<REDACTED>"})"},
      {"a known name in an unknown place", R"({"other":{"key":"Secret1"}})",
       R"({"other":{"key":"<REDACTED>"}})"},
      {"connection strings in known values",
       R"({"sharding":{"entries":[{"key":[{"a":"quarrodb://u:Secret1@h/"}]}]}})",
       R"({"sharding":{"entries":[{"key":[{"a":"quarrodb://u:<REDACTED>@h/"}]}]}})"},
      {"a top-level array of known records", R"([{"source":"c","key":"Secret1"}])",
       R"([{"source":"c","key":"<REDACTED>"}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> got = RedactSecretsInJSON(c.in, &known);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want.value_or(c.in));
    EXPECT_EQ(got->find("Secret1"), std::string::npos) << *got;
  }
  // Without the known keys the shard key's fields are taken for secrets.
  EXPECT_EQ(RedactSecretsInJSON(R"({"sharding":{"entries":[{"key":[{"authToken":1}]}]}})"),
            R"({"sharding":{"entries":[{"key":"<REDACTED>"}]}})");
}

TEST(RedactSecretsInTarget, TheQueryAndThePathAreRedactedFromTheirDecodedParts) {
  struct Case {
    std::string name, in, want;
  };
  const Case cases[] = {
      {"a password parameter", "/api/v1/start?password=PW", "/api/v1/start?password=<REDACTED>"},
      {"a token and a connection string", "/api/v1/progress?token=PW&u=quarrodb://u:PW@h/",
       "/api/v1/progress?token=<REDACTED>&u=quarrodb://u:<REDACTED>@h/"},
      {"names judged by what they hold", "/p?db_pass=PW;accessKey=PW&n=1&session_key=PW",
       "/p?db_pass=<REDACTED>;accessKey=<REDACTED>&n=1&session_key=<REDACTED>"},
      {"an encoded name", "/p?pass%77ord=PW", "/p?pass%77ord=<REDACTED>"},
      {"an encoded connection string", "/p?u=quarrodb%3A%2F%2Fu%3APW%40h%2F%3Fw%3D1",
       "/p?u=quarrodb://u:<REDACTED>@h/?w=1"},
      {"a blank in the password", "/p?u=quarrodb://u:pre%20PW@h/",
       "/p?u=quarrodb://u:<REDACTED>@h/"},
      {"a seed list scheme", "/p?u=quarrodb+srv://u:PW@c.example.net/",
       "/p?u=quarrodb+srv://u:<REDACTED>@c.example.net/"},
      {"a connection string in the path", "/x/quarrodb:%2F%2Fu:PW@h%2F",
       "/x/quarrodb://u:<REDACTED>@h/"},
      {"a parameter without a value", "/p?quarrodb://u:PW@h/&x", "/p?quarrodb://u:<REDACTED>@h/&x"},
      {"a secret without a value", "/p?password&x=1", "/p?password&x=1"},
      {"nothing to hide", "/api/v1/progress?x=a%20b&y=&&z", "/api/v1/progress?x=a%20b&y=&&z"},
      {"a malformed escape", "/p%zz?a=%z1&b=%", "/p%zz?a=%z1&b=%"},
      {"no query", "/api/v1/pause", "/api/v1/pause"},
      {"an empty query", "/p?", "/p?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = RedactSecretsInTarget(c.in);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(got.find("PW"), std::string::npos) << got;
  }
}

TEST(CutForLog, CutsOnACharacterBoundaryAndSaysSo) {
  struct Case {
    std::string name, in;
    size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"short", "abc", 4, "abc"},
      {"at the limit", "abcd", 4, "abcd"},
      {"one byte over", "abcde", 4, "abcd..."},
      {"inside a two-byte character", "abc\xc3\xa9", 4, "abc..."},
      {"after a two-byte character", "ab\xc3\xa9x", 4, "ab\xc3\xa9..."},
      {"inside a four-byte character",
       "a\xf0\x9f\x98\x80"
       "b",
       3, "a..."},
      {"after a four-byte character",
       "a\xf0\x9f\x98\x80"
       "b",
       5, "a\xf0\x9f\x98\x80..."},
      {"nothing fits", "\xf0\x9f\x98\x80", 2, "..."},
      {"empty", "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CutForLog(c.in, c.max), c.want);
  }
  EXPECT_EQ(CutForLog(std::string(kMaxLoggedTextBytes + 1, 'a')).size(), kMaxLoggedTextBytes + 3);
}

TEST(RedactSecretsInBody, ABodyThatIsNotJSONShowsOnlyItsLength) {
  struct Case {
    std::string name, in, want;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"JSON", R"({"password":"Secret1"})", R"({"password":"<REDACTED>"})"},
      {"form-encoded", "source=cluster0&password=Secret1", "<32 bytes, not JSON>"},
      {"JSON cut short", R"({"source":"quarrodb:\/\/eve:Secret1@h/")", "<39 bytes, not JSON>"},
      {"two documents", "{} {}", "<5 bytes, not JSON>"},
      {"a NUL after the document", std::string("{}\0x", 4), "<4 bytes, not JSON>"},
      {"a NUL before a secret", std::string("{}\0{\"password\":\"Secret1\"}", 26),
       "<26 bytes, not JSON>"},
      {"invalid UTF-8 in a string", "{\"a\":\"\xff\"}", "<9 bytes, not JSON>"},
      {"deeply nested", std::string(100000, '['), "<100000 bytes, not JSON>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RedactSecretsInBody(c.in), c.want);
  }
}

}  // namespace redact_test
}  // namespace quarrogo::quarroext
