/*
 * Table-driven checks that parsing splits a URL text into the expected parts, that writing those
 * parts out and parsing them again loses nothing, and that malformed text fails with an exact
 * message. The first test starts from text, the second from hand-built values whose paths would be
 * misread if written bare, the third from text that must be refused. The tests share no state, and
 * each loop traces its row so that a failure names it.
 */
#include "base/url/url.h"

#include <gtest/gtest.h>

namespace base {
namespace url_test {

TEST(URL, SplitsTheParts) {
  struct Case {
    std::string text;
    URL want;
  };
  const Case cases[] = {
      {"https://bob:pw@example.com:8443/a%20b/c?x=1&y=2#top",
       {.Scheme = "https",
        .User = "bob:pw",
        .Host = "example.com:8443",
        .Path = "/a%20b/c",
        .RawQuery = "x=1&y=2",
        .Fragment = "top"}},
      {"http://[::1]:80/", {.Scheme = "http", .Host = "[::1]:80", .Path = "/"}},
      {"mailto:bob@example.com", {.Scheme = "mailto", .Opaque = "bob@example.com"}},
      {"file:///etc/hosts", {.Scheme = "file", .Path = "/etc/hosts"}},
      {"//cdn.example.com/x", {.Host = "cdn.example.com", .Path = "/x"}},
      {"/just/a/path?", {.Path = "/just/a/path", .ForceQuery = true}},
      {"relative/path#frag", {.Path = "relative/path", .Fragment = "frag"}},
      {"quarro://h1:27017,h2:27018/db?replicaSet=rs",
       {.Scheme = "quarro",
        .Host = "h1:27017,h2:27018",
        .Path = "/db",
        .RawQuery = "replicaSet=rs"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = URL::Parse(c.text);
    ASSERT_TRUE(u.has_value()) << u.error().Message();
    // Compares the whole struct, so a part the row leaves out must come back empty or false.
    EXPECT_EQ(*u, c.want);
    // The recomposed text reads back as the same URL.
    auto again = URL::Parse(u->String());
    ASSERT_TRUE(again.has_value()) << u->String();
    EXPECT_EQ(*again, *u) << u->String();
  }
  EXPECT_EQ(URL::Parse("https://bob@example.com/a?b#c")->String(), "https://bob@example.com/a?b#c");
  EXPECT_EQ(URL::Parse("file:///etc/hosts")->String(), "file:///etc/hosts");
}

TEST(URL, StringKeepsAwkwardPathsReadable) {
  // A path starting with "//" and a relative path with a colon in its first segment must not
  // read back as an authority or a scheme.
  const URL cases[] = {
      {.Path = "//not-a-host/x"}, {.Path = "a:b/c"}, {.Scheme = "s", .Path = "//x"}};
  for (const URL& u : cases) {
    SCOPED_TRACE(u.String());
    auto back = URL::Parse(u.String());
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(back->Path, u.Path == "a:b/c" ? "./a:b/c" : u.Path);
    EXPECT_TRUE(back->Host.empty());
  }
}

TEST(URL, RefusesMalformedText) {
  struct Case {
    std::string text;
    std::string want;
  };
  // "1a:b" gets past the scheme scan because a leading digit means no scheme, so the colon is
  // refused in the path instead.
  const Case cases[] = {
      {":nothing", "parse \":nothing\": missing protocol scheme"},
      {"1a:b", "parse \"1a:b\": first path segment in URL cannot contain colon"},
      {"http://h/%zz", "parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"http://h/%4", "parse \"http://h/%4\": invalid URL escape \"%4\""},
      {"http://h/a\nb", "parse \"http://h/a\\nb\": invalid control character in URL"},
      {"http://h:8x/", "parse \"http://h:8x/\": invalid port \":8x\" after host"},
      {"http://a b/", "parse \"http://a b/\": invalid character \" \" in host name"},
      {"http://[::1/", "parse \"http://[::1/\": missing ']' in host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = URL::Parse(c.text);
    ASSERT_FALSE(u.has_value());
    EXPECT_EQ(u.error().Message(), c.want);
  }
}

}  // namespace url_test
}  // namespace base
