#include "quarro-driver/quarro/address/hostport.h"

namespace quarro::address {
namespace {

base::Result<HostPort> Fail(std::string_view text, std::string_view reason) {
  return base::Unexpected(base::MakeError<AddrError>(std::string(reason), std::string(text)));
}

}  // namespace

base::Result<HostPort> SplitHostPort(std::string_view text) {
  // The port starts after the last colon.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return Fail(text, kMissingPort);

  size_t no_open_from = 0;   // no '[' may appear at or after this position
  size_t no_close_from = 0;  // no ']' may appear at or after this position
  std::string_view host;
  if (text[0] == '[') {
    // The first ']' must come right before the last ':'.
    const size_t end = text.find(']');
    if (end == std::string_view::npos) return Fail(text, kMissingBracket);
    if (end + 1 == text.size()) return Fail(text, kMissingPort);
    if (end + 1 != colon) {
      return Fail(text, text[end + 1] == ':' ? kTooManyColons : kMissingPort);
    }
    host = text.substr(1, end - 1);
    no_open_from = 1;
    no_close_from = end + 1;
  } else {
    host = text.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return Fail(text, kTooManyColons);
  }
  if (text.find('[', no_open_from) != std::string_view::npos) {
    return Fail(text, kUnexpectedOpenBracket);
  }
  if (text.find(']', no_close_from) != std::string_view::npos) {
    return Fail(text, kUnexpectedCloseBracket);
  }
  return HostPort{std::string(host), std::string(text.substr(colon + 1))};
}

bool IsMissingPort(const base::Error& err) {
  const auto* e = base::As<AddrError>(err);
  return e != nullptr && e->Reason() == kMissingPort;
}

}  // namespace quarro::address
