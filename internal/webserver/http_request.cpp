/*
 * Turns the bytes of a request head into an HttpRequest and decodes chunked bodies.
 * ParseRequestHead cuts the head into lines, gives the first to ParseRequestLine and gathers the
 * framing fields while it copies each header; only after the last field does it settle framing and
 * keep_alive, since these depend on several fields together. The helpers read views of the
 * caller's bytes and keep no state. ChunkedDecoder::Feed is a state machine whose place in the
 * body lasts between calls, so the caller must keep the input it leaves and append to it.
 */
#include "internal/webserver/http_request.h"

#include <algorithm>
#include <optional>

namespace tandry::webserver {
namespace {

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds an ASCII capital onto its small letter ('A' 0x41 becomes 0x61). With c
  // unsigned, bytes from 0x80 up stay above 'z' and match nothing here.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The empty text is no token, so a header line that starts with its colon is refused.
bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return IsTokenChar(static_cast<unsigned char>(c));
  });
}

// ASCII only and independent of the locale, so names compare the same in every environment.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

bool EqualsFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return Lower(x) == Lower(y); });
}

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The elements of a comma-separated field value, blanks around each removed; empty elements kept
// out, as the list syntax allows.
std::vector<std::string_view> ListElements(std::string_view value) {
  std::vector<std::string_view> out;
  while (true) {
    // Without a comma, substr(0, npos) takes the whole rest as the last element. ", 7,," yields
    // just "7", and a blank value yields no elements, which callers must check for.
    const size_t comma = value.find(',');
    std::string_view e = TrimOWS(value.substr(0, comma));
    if (!e.empty()) out.push_back(e);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return out;
}

FramingError Bad(std::string message) { return FramingError{400, std::move(message)}; }

// 1*DIGIT that fits in 63 bits; nothing else is a length.
std::optional<uint64_t> ParseLength(std::string_view s) {
  // 19 digits at most make 9999999999999999999, which is below 2^64, so v cannot wrap in the loop;
  // the check after it then brings the bound down to 63 bits.
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return v;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = Lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// "%70" becomes 7 * 16 + 0 = 112, 'p'. An escape that is cut short or not hexadecimal fails the
// whole text, and '+' stays as it is.
std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must lie inside s: for "%7" i + 2 equals the size, and reading on would pass its
    // end.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = HexValue(s[i + 1]);
    const int lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::expected<void, FramingError> ParseRequestLine(std::string_view line, HttpRequest* req) {
  const size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return std::unexpected(Bad("malformed request line"));
  const size_t sp2 = line.find(' ', sp1 + 1);
  // Exactly two blanks are allowed, so "GET  / HTTP/1.1" fails here on its third.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return std::unexpected(Bad("malformed request line"));
  }
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (!IsToken(method)) return std::unexpected(Bad("malformed method"));
  // Only a target that starts with '/' is taken, not an absolute URL. Control bytes such as a tab
  // survive the split at blanks and are refused here.
  if (target.empty() || target.front() != '/' ||
      std::any_of(target.begin(), target.end(),
                  [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; })) {
    return std::unexpected(Bad("malformed request target"));
  }
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' ||
      version[5] < '0' || version[5] > '9' || version[7] < '0' || version[7] > '9') {
    return std::unexpected(Bad("malformed HTTP version"));
  }
  // The version's form is checked first: "HTTP/2.0" is well formed and gets 505, while "HTTP/2"
  // has already failed with 400.
  if (version[5] != '1') return std::unexpected(FramingError{505, "HTTP version not supported"});
  req->method = std::string(method);
  req->target = std::string(target);
  req->minor_version = version[7] - '0';
  // The query is cut off before decoding, so an escaped "%3F" becomes a '?' inside the path and
  // does not start a query.
  std::optional<std::string> path = PercentDecode(target.substr(0, target.find('?')));
  if (!path) return std::unexpected(Bad("malformed escape in request target"));
  req->path = std::move(*path);
  return {};
}

}  // namespace

// A field that is present but empty gives the same result as a missing one.
std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualsFold(k, name)) return v;
  }
  return {};
}

std::expected<HttpRequest, FramingError> ParseRequestHead(std::string_view head) {
  HttpRequest req;
  // The blank line that ends the head may come along.
  while (!head.empty() && (head.back() == '\n' || head.back() == '\r')) head.remove_suffix(1);
  // These are views into head; whatever outlives the call is copied into req.
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    const size_t lf = head.find('\n');
    std::string_view line = head.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The CR of a CRLF is already gone, so one found here stands inside a line, where another
    // reader might take it for a line end.
    if (line.find('\r') != std::string_view::npos || line.find('\0') != std::string_view::npos) {
      return std::unexpected(Bad("stray CR or NUL in the request head"));
    }
    // Empty lines before the request line are skipped, as clients may send one after a body.
    if (!(line.empty() && lines.empty())) lines.push_back(line);
    if (lf == std::string_view::npos) break;
    head.remove_prefix(lf + 1);
  }
  if (lines.empty()) return std::unexpected(Bad("empty request"));
  if (auto ok = ParseRequestLine(lines[0], &req); !ok) return std::unexpected(ok.error());

  std::optional<uint64_t> length;
  bool has_length = false;
  std::string transfer_encoding;
  bool has_te = false;
  std::vector<std::string_view> connection;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    // Trailing line ends were stripped above, so an empty line here has more text after it.
    if (line.empty()) return std::unexpected(Bad("empty header line"));
    if (line.front() == ' ' || line.front() == '\t') {
      return std::unexpected(Bad("folded header line"));
    }
    const size_t colon = line.find(':');
    // No blank may stand between the name and the colon.
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) {
      return std::unexpected(Bad("malformed header field"));
    }
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = TrimOWS(line.substr(colon + 1));
    if (EqualsFold(name, "Content-Length")) {
      has_length = true;
      const std::vector<std::string_view> values = ListElements(value);
      // Guarantees that length is set whenever has_length is, which the dereference after the loop
      // relies on.
      if (values.empty()) return std::unexpected(Bad("invalid Content-Length"));
      for (std::string_view v : values) {
        std::optional<uint64_t> n = ParseLength(v);
        if (!n) return std::unexpected(Bad("invalid Content-Length"));
        // Repeats are folded across fields and list elements alike: "7, 7" is 7, "2, 3" is
        // refused.
        if (length && *length != *n) {
          return std::unexpected(Bad("conflicting Content-Length values"));
        }
        length = n;
      }
    } else if (EqualsFold(name, "Transfer-Encoding")) {
      has_te = true;
      // Several fields are joined into one list, so that the final coding is judged over all of
      // them.
      if (!transfer_encoding.empty()) transfer_encoding += ',';
      transfer_encoding += value;
    } else if (EqualsFold(name, "Connection")) {
      for (std::string_view e : ListElements(value)) connection.push_back(e);
    } else if (EqualsFold(name, "Expect")) {
      if (EqualsFold(value, "100-continue")) req.expect_continue = true;
    }
    req.headers.emplace_back(std::string(name), std::string(value));
  }

  if (has_te) {
    if (has_length) return std::unexpected(Bad("both Content-Length and Transfer-Encoding"));
    if (req.minor_version == 0) return std::unexpected(Bad("Transfer-Encoding in HTTP/1.0"));
    const std::vector<std::string_view> codings = ListElements(transfer_encoding);
    // Without chunked at the end, the body's end cannot be told, hence 400. "gzip, chunked" has a
    // known end but a coding that is not decoded, hence 501 below.
    if (codings.empty() || !EqualsFold(codings.back(), "chunked")) {
      return std::unexpected(Bad("chunked is not the final transfer coding"));
    }
    if (codings.size() != 1) {
      return std::unexpected(FramingError{501, "transfer coding not implemented"});
    }
    req.framing = HttpRequest::BodyFraming::kChunked;
  } else if (has_length) {
    req.content_length = *length;
    // A length of 0 is the same as no body, so kLength implies at least one byte to wait for.
    req.framing = *length > 0 ? HttpRequest::BodyFraming::kLength : HttpRequest::BodyFraming::kNone;
  }

  const auto has = [&](std::string_view token) {
    return std::any_of(connection.begin(), connection.end(),
                       [&](std::string_view e) { return EqualsFold(e, token); });
  };
  // HTTP/1.0 closes unless asked to keep the connection; later minor versions keep it unless told
  // to close.
  req.keep_alive = req.minor_version == 0 ? has("keep-alive") : !has("close");
  return req;
}

// Loops until the status changes or the input runs out. Sizes and trailers are taken a whole line
// at a time, while data is passed on as it comes. A partial line stays in in for the next call.
ChunkedDecoder::Status ChunkedDecoder::Feed(std::string& in, std::string* body) {
  size_t pos = 0;
  Status status = Status::kNeedMore;
  while (status == Status::kNeedMore) {
    if (state_ == State::kData) {
      // The minimum is taken in 64 bits before narrowing, so n never exceeds what in holds.
      const size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, in.size() - pos));
      body->append(in, pos, n);
      pos += n;
      remaining_ -= n;
      if (remaining_ > 0) break;
      state_ = State::kDataEnd;
      continue;
    }
    const size_t lf = in.find('\n', pos);
    if (lf == std::string::npos) {
      // A size or trailer line has no reason to be long.
      if (in.size() - pos > 4096) status = Status::kError;
      break;
    }
    std::string_view line(in.data() + pos, lf - pos);
    pos = lf + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A break in here leaves only the switch; the loop ends because its condition sees the changed
    // status.
    switch (state_) {
      case State::kSize: {
        const std::string_view digits = TrimOWS(line.substr(0, line.find(';')));
        // 15 hexadecimal digits are 60 bits, so size cannot overflow. Leading zeros count towards
        // the limit too.
        if (digits.empty() || digits.size() > 15) {
          status = Status::kError;
          break;
        }
        uint64_t size = 0;
        for (char c : digits) {
          const int v = HexValue(c);
          if (v < 0) {
            status = Status::kError;
            break;
          }
          size = size * 16 + static_cast<uint64_t>(v);
        }
        // The break in the digit loop left only that loop; this one leaves the case before a
        // half-read size is used.
        if (status != Status::kNeedMore) break;
        // Compares with the room left instead of adding, so a huge size cannot wrap. With a limit
        // of 100 and 60 bytes held, 40 passes and 41 is refused before its data arrives.
        if (size > max_body_ - std::min(max_body_, body->size())) {
          status = Status::kTooLarge;
          break;
        }
        remaining_ = size;
        state_ = size == 0 ? State::kTrailer : State::kData;
        break;
      }
      case State::kDataEnd:
        // The data must be followed at once by a line end: in "1\r\nab\r\n" the line left here is
        // "b".
        if (!line.empty()) {
          status = Status::kError;
          break;
        }
        state_ = State::kSize;
        break;
      case State::kTrailer:
        if (line.empty()) status = Status::kDone;
        break;
      // Not reached, as the data branch above continues or leaves the loop; it keeps the switch
      // complete over State.
      case State::kData:
        break;
    }
  }
  // Erased once, after the loop, because pos and line refer to the unshifted buffer.
  in.erase(0, pos);
  return status;
}

}  // namespace tandry::webserver
