// Address names one server: "host", "host:port", "[v6]", "[v6]:port", or the path of a local
// socket file (ending in "sock"). `String()` gives the canonical form used to compare and key
// servers. A plain value; share it freely.

#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace quarro::address {

inline constexpr std::string_view kDefaultPort = "27017";

class Address {
 public:
  Address() = default;
  explicit Address(std::string text) : text_(std::move(text)) {}

  // "unix" when the text ends in "sock" (case matters), else "tcp".
  std::string Network() const;

  // The canonical form: a socket path unchanged; anything else lower-cased with ":27017" added
  // when it names no port. Texts that cannot be split (an unbracketed IPv6 literal) are only
  // lower-cased; the empty text stays empty.
  std::string String() const;
  std::string Canonicalize() const { return String(); }

  // The text as given.
  const std::string& Raw() const { return text_; }

  friend bool operator==(const Address&, const Address&) = default;

 private:
  std::string text_;
};

}  // namespace quarro::address
