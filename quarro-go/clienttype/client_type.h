// ClientType names the side of the sync that a client, an error, a log line or a counter belongs
// to: "source" or "destination". It is a text, so any other text passes through unchanged (and
// counts as neither side). An immutable value; share and copy it freely.
//
//   clienttype::ClientType side = clienttype::Source;
//   side.ShortString();          // "src"
//   side.OppositeClientType();   // "destination"

#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace quarrogo::clienttype {

class ClientType {
 public:
  ClientType() = default;
  explicit ClientType(std::string text) : text_(std::move(text)) {}

  bool IsSource() const { return text_ == "source"; }
  bool IsDestination() const { return text_ == "destination"; }
  bool empty() const { return text_.empty(); }

  // "destination" for "source"; "source" for any other text, the empty text included.
  ClientType OppositeClientType() const;

  // The text itself.
  const std::string& String() const { return text_; }
  // "src" for "source", "dst" for "destination", the text itself otherwise.
  std::string ShortString() const;

  friend bool operator==(const ClientType&, const ClientType&) = default;

 private:
  std::string text_;
};

inline const ClientType Source{"source"};
inline const ClientType Destination{"destination"};

}  // namespace quarrogo::clienttype
