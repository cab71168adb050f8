/*
 * Normalises header names so that every spelling of a name reaches the same map entry, for both
 * SetHeader and GetHeader.
 */
#include "quarro-driver/internal/aws/request.h"

namespace quarro::aws {
namespace {

bool IsTokenByte(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  for (char c : name) {
    // One bad byte, such as a blank, leaves the whole name untouched.
    if (!IsTokenByte(static_cast<unsigned char>(c))) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Only "-" starts a new word: "x-amz-date" becomes "X-Amz-Date".
    upper = c == '-';
  }
  return out;
}

void Request::SetHeader(std::string_view name, std::string value) {
  Header[CanonicalHeaderKey(name)] = {std::move(value)};
}

std::string Request::GetHeader(std::string_view name) const {
  auto it = Header.find(CanonicalHeaderKey(name));
  // A name may be present with an empty list, where front() would be undefined.
  if (it == Header.end() || it->second.empty()) return {};
  return it->second.front();
}

}  // namespace quarro::aws
