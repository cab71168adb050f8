/*
 * Answers questions about finished type descriptions: a kind's name, a value inside a field's tag,
 * and whether a type or a pointer to it satisfies a hook interface. The lookups only read the
 * description they are given. The hook checks rest on the method slots, where needs_addr marks a
 * hook that cannot be called on every value. NewInterfaceType builds the interface descriptions
 * those checks take as their argument.
 */
#include "base/reflect/type.h"

#include <array>

#include "base/strconv.h"

namespace base::reflect {

std::string_view KindName(Kind k) {
  // Indexed by the numeric value of Kind, so the order must follow the enum; for example, kPointer
  // is 22 and entry 22 is "ptr".
  static constexpr std::array<std::string_view, kNumKinds> kNames = {
      "invalid", "bool",      "int",        "int8",   "int16",  "int32",         "int64",
      "uint",    "uint8",     "uint16",     "uint32", "uint64", "uintptr",       "float32",
      "float64", "complex64", "complex128", "array",  "chan",   "func",          "interface",
      "map",     "ptr",       "slice",      "string", "struct", "unsafe.Pointer"};
  auto i = static_cast<size_t>(k);
  return i < kNames.size() ? kNames[i] : std::string_view("invalid");
}

// The conventional tag form: optional spaces, a key of printable non-space characters other than
// ':' and '"', a ':', then a double-quoted string literal; pairs repeat.
std::optional<std::string> Field::LookupTag(std::string_view key) const {
  std::string_view t = tag;
  while (!t.empty()) {
    size_t i = 0;
    while (i < t.size() && t[i] == ' ') ++i;
    t.remove_prefix(i);
    if (t.empty()) break;
    i = 0;
    while (i < t.size() && t[i] > ' ' && t[i] != ':' && t[i] != '"' && t[i] != 0x7f) ++i;
    // Stops at an empty key or when no :" follows it. The size test comes first, so both reads
    // stay in bounds; for bson:"st", i is 4.
    if (i == 0 || i + 1 >= t.size() || t[i] != ':' || t[i + 1] != '"') break;
    std::string_view name = t.substr(0, i);
    t.remove_prefix(i + 1);
    // Scan the quoted value, honouring backslash escapes.
    i = 1;
    while (i < t.size() && t[i] != '"') {
      // Skips the escaped character, so \" does not end the value. A backslash at the very end
      // pushes i past the size, which the check after the loop catches.
      if (t[i] == '\\') ++i;
      ++i;
    }
    if (i >= t.size()) break;
    std::string_view quoted = t.substr(0, i + 1);
    t.remove_prefix(i + 1);
    // The first matching pair wins. Other pairs are skipped without being unquoted, so a bad
    // escape in one of them does not stop the search.
    if (name == key) {
      auto value = Unquote(quoted);
      if (!value) break;
      return *std::move(value);
    }
  }
  return std::nullopt;
}

bool Type::Implements(const Type* iface) const {
  if (iface == nullptr || iface->kind != Kind::kInterface) return false;
  // Must return before the slot lookup below: kNone equals the size of the methods array, so using
  // it as an index would read past the end.
  if (iface->iface_method == Method::kNone) return true;
  if (kind == Kind::kInterface && this == iface) return true;
  if (kind == Kind::kPointer) {
    const Type* e = elem();
    // Either form of the method will do, because the pointee has an address to call it on.
    return e != nullptr && e->Declares(iface->iface_method);
  }
  const MethodSlot& slot = method(iface->iface_method);
  return slot.fn != nullptr && !slot.needs_addr;
}

bool Type::PointerImplements(const Type* iface) const {
  if (iface == nullptr || iface->kind != Kind::kInterface) return false;
  if (iface->iface_method == Method::kNone) return true;
  return Declares(iface->iface_method);
}

// Each call creates a new identity, and an interface type matches itself by address, so callers
// should keep and reuse one result.
std::unique_ptr<Type> NewInterfaceType(std::string name, Method m) {
  auto t = std::make_unique<Type>();
  t->kind = Kind::kInterface;
  t->name = std::move(name);
  t->iface_method = m;
  return t;
}

}  // namespace base::reflect
