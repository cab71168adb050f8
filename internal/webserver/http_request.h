// The HTTP/1.1 request framing of the REST server: the head parsed from its bytes, the framing of
// the body that follows it, and the chunked body decoder. Strict where a lenient reading would let
// two parties disagree on where a request ends (two Content-Length values, a sign or blanks in
// one, both Content-Length and Transfer-Encoding): such a request is an error that ends the
// connection. Pure functions and a decoder object; one decoder per body, any thread.

#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tandry::webserver {

// Heads longer than this (request line and header fields) are refused with 431.
inline constexpr size_t kMaxRequestHeadBytes = 64 << 10;

// An answer the server gives by itself before any handler runs; the connection then closes.
struct FramingError {
  int status = 400;
  std::string message;
};

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // percent-decoded, without the query
  int minor_version = 1;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent, in order

  enum class BodyFraming { kNone, kLength, kChunked };
  BodyFraming framing = BodyFraming::kNone;
  uint64_t content_length = 0;  // with kLength
  bool expect_continue = false;
  bool keep_alive = true;

  // Filled by the server.
  std::string body;
  // The server did not read the body (the connection closes after the answer).
  bool body_skipped = false;
  std::string remote_addr;
  int remote_port = 0;

  // The first field named name (any letter case), or the empty text.
  std::string Header(std::string_view name) const;
};

// Parses a request head: the request line and the header fields, up to the blank line that ends
// it (which may be included). Fills everything but the server's fields.
[[nodiscard]] std::expected<HttpRequest, FramingError> ParseRequestHead(std::string_view head);

// Decodes a chunked body as its bytes arrive. Chunk extensions are skipped; trailer fields are
// read and dropped.
class ChunkedDecoder {
 public:
  enum class Status { kNeedMore, kDone, kError, kTooLarge };

  explicit ChunkedDecoder(size_t max_body) : max_body_(max_body) {}

  // Consumes what it can of in from its front (erasing it), appending the data to *body. After
  // kDone, in holds whatever follows the body.
  Status Feed(std::string& in, std::string* body);

 private:
  enum class State { kSize, kData, kDataEnd, kTrailer };
  State state_ = State::kSize;
  uint64_t remaining_ = 0;
  size_t max_body_;
};

}  // namespace tandry::webserver
