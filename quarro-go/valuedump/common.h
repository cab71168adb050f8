// Pieces shared by the dump form (dump.h) and the compact form (formatter.h): unwrapping dynamic
// values, method handling, the chain walk over references, addresses, numbers, hex dumps and the
// key order of maps. Not part of this library's interface. Every function only reads the values
// it is given; any thread may call them.

#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/reflect/value.h"

namespace quarrogo::valuedump {
class ConfigState;
}

namespace quarrogo::valuedump::internal {

namespace reflect = base::reflect;

// Storage address of a referenced value -> depth at which a walk entered it.
using AddressMap = std::unordered_map<uintptr_t, int>;

// A dynamic value that holds something becomes what it holds; any other value is returned as is.
reflect::Value Unwrap(const reflect::Value& v);

// Whether the type's description lacks the accessors its kind needs (a library type whose
// storage only exact-type codecs open), so the generic walk cannot look inside it.
bool IsOpaque(const reflect::Value& v);
// The rendering of an opaque value: the text of its error or string method when it declares one
// callable on a read-only value, else "<opaque>". A throwing method shows "(PANIC=...)".
void AppendOpaque(std::string& out, const reflect::Value& v);

// Method handling: when the value (or, unless DisablePointerMethods, a reference to it) has an
// error-message or string method, writes its text (in parentheses and a space under
// ContinueOnMethod) and returns true when the value is fully shown. A method that throws writes
// "(PANIC=" what() ")" and returns false. REQUIRES: v is valid and not an interface.
bool HandleMethods(const ConfigState& cs, std::string& out, const reflect::Value& v);

// Addresses: "0x" and lower-case hex digits, or "<nil>" for 0.
void AppendAddress(std::string& out, uintptr_t addr);
// The address a channel, function or raw-address value holds: its one pointer-sized word.
uintptr_t HeldAddress(const reflect::Value& v);

// Shortest digits that read back at the given width, exponent form outside [1e-4, 1e6).
void AppendFloat(std::string& out, double f, int bits);
// "(re+imi)" with both parts at half the number's width. REQUIRES: a complex kind.
void AppendComplex(std::string& out, const reflect::Value& v);
// Booleans, integers, addresses held in integers, floats and complex numbers, written the same in
// both forms. False, writing nothing, for any other kind.
bool AppendScalar(std::string& out, const reflect::Value& v);

// Length and capacity as the dump shows them; 0 where the kind has none.
struct LenCap {
  size_t len = 0;
  size_t cap = 0;
};
LenCap LenCapOf(const reflect::Value& v);

// The canonical hex dump of the bytes: one line per 16 bytes,
//   "00000000  68 69 ... (padded) |hi|\n"
// the offset in 8 hex digits, two spaces, each byte as two hex digits and a space (one more
// space after the eighth), a space, and the printable characters (32..126, others '.') between
// bars.
void AppendHexDump(std::string& out, std::span<const uint8_t> bytes);

// The bytes of a list or array whose elements are 8-bit unsigned integers.
std::vector<uint8_t> BytesOf(const reflect::Value& v);

// The result of following a chain of references from `v` (dump and compact forms alike).
struct PointerWalk {
  reflect::Value reached;  // where the walk ended: a null or cycling reference, or the value
  int indirects = 0;
  std::vector<uintptr_t> chain;
  bool nil_found = false;
  bool cycle_found = false;
};
// Prunes `seen` of every address entered at `depth` or deeper, then walks. REQUIRES: v is a
// reference.
PointerWalk WalkPointers(const reflect::Value& v, int depth, AddressMap& seen);

// The entries of a map, in key order when SortKeys is set, else in the map's own order.
// REQUIRES: v is a non-null map.
std::vector<std::pair<reflect::Value, reflect::Value>> MapEntriesFor(const ConfigState& cs,
                                                                     const reflect::Value& v);

}  // namespace quarrogo::valuedump::internal
