/*
 * Checks the head parser and the chunked decoder with tables of named inputs. Each test walks its
 * table, and SCOPED_TRACE puts the case's name into a failure message. The parser's tables use
 * status 0 for a head that must parse and otherwise the HTTP status of the refusal. The decoder's
 * table is run twice per case, with the input whole and byte by byte, to show that the cuts
 * between reads do not change the result.
 */
#include "internal/webserver/http_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tandry::webserver {
namespace http_request_test {

// Ends each line with CRLF and adds the blank line. Cases about bare line feeds, stray bytes or
// leading blank lines write out those bytes themselves.
std::string Head(const std::string& request_line, const std::vector<std::string>& fields) {
  std::string out = request_line + "\r\n";
  for (const std::string& f : fields) out += f + "\r\n";
  return out + "\r\n";
}

TEST(ParseRequestHead, FramingOfTheBody) {
  using F = HttpRequest::BodyFraming;
  struct Case {
    const char* name;
    std::vector<std::string> fields;
    int status;  // 0: parsed
    F framing = F::kNone;
    uint64_t length = 0;
  };
  // The length limits meet different checks: 9223372036854775808 has 19 digits and fails only the
  // 63-bit comparison, while twenty nines fail on their digit count. The transfer codings separate
  // 400, where chunked is not last and the body's end is unknown, from 501, where the framing is
  // clear but gzip is not decoded.
  const std::vector<Case> cases = {
      {"no body", {}, 0},
      {"a length", {"Content-Length: 2"}, 0, F::kLength, 2},
      {"zero", {"Content-Length: 0"}, 0, F::kNone, 0},
      {"the same length twice", {"Content-Length: 7", "content-length: 7"}, 0, F::kLength, 7},
      {"the same length as a list", {"Content-Length: 7, 7"}, 0, F::kLength, 7},
      {"the largest length",
       {"Content-Length: 9223372036854775807"},
       0,
       F::kLength,
       9223372036854775807ull},
      {"two different lengths", {"Content-Length: 2", "Content-Length: 3"}, 400},
      {"two different lengths in a list", {"Content-Length: 2, 3"}, 400},
      {"a negative length", {"Content-Length: -5"}, 400},
      {"a signed length", {"Content-Length: +5"}, 400},
      {"a length with a unit", {"Content-Length: 5x"}, 400},
      {"an empty length", {"Content-Length:"}, 400},
      {"a length past 63 bits", {"Content-Length: 9223372036854775808"}, 400},
      {"a length past 64 bits", {"Content-Length: 99999999999999999999"}, 400},
      {"chunked", {"Transfer-Encoding: chunked"}, 0, F::kChunked},
      {"chunked in capitals", {"Transfer-Encoding: CHUNKED"}, 0, F::kChunked},
      {"chunked and a length", {"Transfer-Encoding: chunked", "Content-Length: 2"}, 400},
      {"chunked not last", {"Transfer-Encoding: chunked, gzip"}, 400},
      {"another coding", {"Transfer-Encoding: gzip"}, 400},
      {"a coding before chunked", {"Transfer-Encoding: gzip, chunked"}, 501},
      {"a folded line", {"X-A: 1", " continued"}, 400},
      {"a blank before the colon", {"Content-Length : 2"}, 400},
      {"no colon", {"Content-Length 2"}, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = ParseRequestHead(Head("POST /api/v1/pause HTTP/1.1", c.fields));
    if (c.status != 0) {
      // ASSERT leaves the test at once, so error() is never called on a parsed request; the later
      // cases are then not run.
      ASSERT_FALSE(req.has_value());
      EXPECT_EQ(req.error().status, c.status);
      continue;
    }
    ASSERT_TRUE(req.has_value()) << req.error().message;
    EXPECT_EQ(req->framing, c.framing);
    // For chunked and empty bodies this expects the default of 0.
    EXPECT_EQ(req->content_length, c.length);
  }
}

TEST(ParseRequestHead, RequestLineTargetAndConnection) {
  struct Case {
    const char* name;
    std::string head;
    int status;  // 0: parsed
    std::string path = "";
    bool keep_alive = true;
  };
  // The NUL case passes its length of 26, because a string built from the bare literal would end
  // at the NUL. "HTTP/2.0" expects 505 since its form is valid, and the stray CR sits inside what
  // is then a single line. The HTTP/1.0 cases show the opposite default for keep_alive, and that
  // "Keep-Alive" matches in any letter case.
  const std::vector<Case> cases = {
      {"origin form with a query", Head("GET /api/v1/progress?x=1 HTTP/1.1", {}), 0,
       "/api/v1/progress"},
      {"escaped path", Head("GET /api/v1/%70rogress HTTP/1.1", {}), 0, "/api/v1/progress"},
      {"bad escape", Head("GET /api/%zz HTTP/1.1", {}), 400},
      {"cut escape", Head("GET /api/%7 HTTP/1.1", {}), 400},
      {"leading blank lines", "\r\n\r\n" + Head("GET / HTTP/1.1", {}), 0, "/"},
      {"bare LF lines", "GET / HTTP/1.1\nHost: x\n\n", 0, "/"},
      {"stray CR", "GET / HTTP/1.1\rHost: x\r\n\r\n", 400},
      {"NUL in a field", std::string("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 26), 400},
      {"absolute form", Head("GET http://h/ HTTP/1.1", {}), 400},
      {"two blanks", Head("GET  / HTTP/1.1", {}), 400},
      {"no version", Head("GET /", {}), 400},
      {"HTTP/2", Head("GET / HTTP/2.0", {}), 505},
      {"close", Head("GET / HTTP/1.1", {"Connection: close"}), 0, "/", false},
      {"1.0 closes", Head("GET / HTTP/1.0", {}), 0, "/", false},
      {"1.0 keep-alive", Head("GET / HTTP/1.0", {"Connection: Keep-Alive"}), 0, "/", true},
      {"chunked in 1.0", Head("POST / HTTP/1.0", {"Transfer-Encoding: chunked"}), 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = ParseRequestHead(c.head);
    if (c.status != 0) {
      ASSERT_FALSE(req.has_value());
      EXPECT_EQ(req.error().status, c.status);
      continue;
    }
    ASSERT_TRUE(req.has_value()) << req.error().message;
    EXPECT_EQ(req->path, c.path);
    EXPECT_EQ(req->keep_alive, c.keep_alive);
  }
  // The name is sent as "trace-ID" and looked up as "Trace-Id", and the blanks around "abc" must
  // be gone.
  auto req =
      ParseRequestHead(Head("POST /x HTTP/1.1", {"trace-ID:  abc ", "Expect: 100-continue"}));
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->Header("Trace-Id"), "abc");
  EXPECT_TRUE(req->expect_continue);
  EXPECT_EQ(req->Header("Missing"), "");
}

TEST(ChunkedDecoder, DecodesAsBytesArriveAndRefusesFaults) {
  using S = ChunkedDecoder::Status;
  struct Case {
    const char* name;
    std::string input;
    size_t max_body;
    S status;
    std::string body = "";
    std::string rest = "";
  };
  // The last two sizes sit on either side of the digit limit: 15 digits are read and found too
  // large, 16 are refused as malformed. "over the limit" fails on its size line, since 5 exceeds 4
  // before any data is taken. "cut short" must hand over the "ab" it has while asking for more.
  const std::vector<Case> cases = {
      {"two chunks and a trailer", "2;ext=1\r\n{}\r\n3\r\nabc\r\n0\r\nX-T: 1\r\n\r\nNEXT", 100,
       S::kDone, "{}abc", "NEXT"},
      {"hex sizes", "A\r\n0123456789\r\n0\r\n\r\n", 100, S::kDone, "0123456789"},
      {"bare LF", "1\na\n0\n\n", 100, S::kDone, "a"},
      {"cut short", "5\r\nab", 100, S::kNeedMore, "ab"},
      {"no size", "\r\n", 100, S::kError},
      {"not hex", "zz\r\n", 100, S::kError},
      {"no CRLF after data", "1\r\nab\r\n", 100, S::kError, "a"},
      {"over the limit", "5\r\nabcde\r\n0\r\n\r\n", 4, S::kTooLarge},
      {"size past the limit's reach", "fffffffffffffff\r\n", 100, S::kTooLarge},
      {"size too long", "1000000000000000\r\n", 100, S::kError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole, and one byte at a time: the result is the same.
    for (bool bytewise : {false, true}) {
      // A fresh decoder for each pass, since one keeps its place in the body between calls.
      ChunkedDecoder d(c.max_body);
      std::string body;
      std::string in;
      S status = S::kNeedMore;
      if (bytewise) {
        for (char ch : c.input) {
          in += ch;
          // Feed erases what it used, so in grows only while a line is incomplete; "2;ext=1\r\n"
          // is held until its line feed arrives.
          status = d.Feed(in, &body);
          // Stops at the first final status, as a decoder that is done or has failed must not be
          // fed again.
          if (status != S::kNeedMore) break;
        }
      } else {
        in = c.input;
        status = d.Feed(in, &body);
      }
      EXPECT_EQ(status, c.status) << bytewise;
      // After a refusal the body is not compared: it may hold data decoded before the fault.
      if (status == S::kDone || status == S::kNeedMore) {
        EXPECT_EQ(body, c.body) << bytewise;
      }
      // Byte by byte, the loop stops at the blank line's last byte, so "NEXT" is never fed and
      // only the whole pass can leave it in in.
      if (status == S::kDone && !bytewise) {
        EXPECT_EQ(in, c.rest);
      }
    }
  }
}

}  // namespace http_request_test
}  // namespace tandry::webserver
