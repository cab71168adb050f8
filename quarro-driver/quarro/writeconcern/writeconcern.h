// WriteConcern: which acknowledgement a write waits for: `W` (a member count, "majority" or a
// tag-set name, or nothing) and whether the journal must hold the write. A plain value, not changed
// after it is built; share references between threads freely.
//
//   WriteConcern wc{.W = "majority", .Journal = true};
//   wc.Acknowledged();  // true

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace quarro::writeconcern {

// The `w` value. Besides no value, an integer and a text, a value of a kind the server cannot
// take (`Invalid`) can be carried, so that records built from dynamic input still report it.
struct Invalid {
  friend bool operator==(const Invalid&, const Invalid&) = default;
};
using WValue = std::variant<std::monostate, int64_t, std::string, Invalid>;

struct WriteConcern {
  WValue W;
  std::optional<bool> Journal;

  // False only for w = 0 without journal true: the server then sends no acknowledgement.
  bool Acknowledged() const;
  // False for a negative w, for w = 0 with journal true, and for a w of an invalid kind.
  bool IsValid() const;

  friend bool operator==(const WriteConcern&, const WriteConcern&) = default;
};

// The same rules for a reference that may be null: a null write concern is acknowledged and valid.
bool Acknowledged(const WriteConcern* wc);
bool IsValid(const WriteConcern* wc);
inline bool Acknowledged(const std::shared_ptr<const WriteConcern>& wc) {
  return Acknowledged(wc.get());
}
inline bool IsValid(const std::shared_ptr<const WriteConcern>& wc) { return IsValid(wc.get()); }

}  // namespace quarro::writeconcern
