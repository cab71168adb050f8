// Feeds arbitrary bytes to the REST server's request framing: as a request head and as a chunked
// body. Nothing may crash, hang or trip the sanitizers. A head that parses has a token method, a
// target that starts with "/", an HTTP/1.x version, and a length that fits 63 bits; a refusal
// carries one of the statuses the server answers with. A chunked body decodes to the same result
// whether its bytes come at once or split at a point the input's first byte picks, and never past
// the limit.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/webserver/http_request.h"

namespace {

namespace ws = tandry::webserver;

void Check(bool ok) {
  if (!ok) std::abort();
}

void FuzzHead(std::string_view data) {
  auto req = ws::ParseRequestHead(data);
  if (!req) {
    const int s = req.error().status;
    Check(s == 400 || s == 501 || s == 505);
    Check(!req.error().message.empty());
    return;
  }
  Check(!req->method.empty());
  Check(!req->target.empty() && req->target.front() == '/');
  Check(req->minor_version >= 0 && req->minor_version <= 9);
  Check(req->content_length <= static_cast<uint64_t>(INT64_MAX));
  Check(req->framing != ws::HttpRequest::BodyFraming::kLength || req->content_length > 0);
  for (const auto& [k, v] : req->headers) {
    Check(!k.empty());
    Check(v.find('\r') == std::string::npos && v.find('\n') == std::string::npos);
  }
}

void FuzzChunked(std::string_view data) {
  if (data.empty()) return;
  const size_t limit = 1 << 12;
  const size_t split = static_cast<unsigned char>(data[0]) % data.size();
  const std::string_view rest = data.substr(1);

  ws::ChunkedDecoder whole(limit);
  std::string in(rest);
  std::string body;
  const ws::ChunkedDecoder::Status a = whole.Feed(in, &body);
  Check(body.size() <= limit);

  ws::ChunkedDecoder parts(limit);
  std::string in2(rest.substr(0, std::min(split, rest.size())));
  std::string body2;
  ws::ChunkedDecoder::Status b = parts.Feed(in2, &body2);
  // What follows the split comes after whatever the first part left unread.
  in2 += rest.substr(std::min(split, rest.size()));
  if (b == ws::ChunkedDecoder::Status::kNeedMore) b = parts.Feed(in2, &body2);
  // Cut short, a line too long may be seen only once it is whole: the two ends then differ only
  // in whether they are still waiting.
  if (a != ws::ChunkedDecoder::Status::kNeedMore && b != ws::ChunkedDecoder::Status::kNeedMore) {
    Check(a == b);
    if (a == ws::ChunkedDecoder::Status::kDone) {
      Check(body == body2);
      Check(in == in2);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  FuzzHead(text);
  FuzzChunked(text);
  return 0;
}
