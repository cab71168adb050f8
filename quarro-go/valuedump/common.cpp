#include "quarro-go/valuedump/common.h"

#include <algorithm>
#include <complex>
#include <cstring>
#include <exception>
#include <optional>

#include "base/strconv.h"
#include "quarro-go/valuedump/formatter.h"
#include "quarro-go/valuedump/valuedump.h"

namespace quarrogo::valuedump::internal {
namespace {

using reflect::Kind;
using reflect::Method;

// The width in bytes a scalar kind's storage must have for the value accessors to read it.
size_t ScalarWidth(Kind k) {
  switch (k) {
    case Kind::kBool:
    case Kind::kInt8:
    case Kind::kUint8:
      return 1;
    case Kind::kInt16:
    case Kind::kUint16:
      return 2;
    case Kind::kInt32:
    case Kind::kUint32:
    case Kind::kFloat32:
      return 4;
    case Kind::kInt:
    case Kind::kInt64:
    case Kind::kUint:
    case Kind::kUint64:
    case Kind::kUintptr:
    case Kind::kFloat64:
    case Kind::kComplex64:
      return 8;
    case Kind::kComplex128:
      return 16;
    default:
      return 0;
  }
}

// A method bound to storage it may be called on. `copy` keeps alive the private copy that a
// method for mutable receivers runs on.
struct BoundMethod {
  reflect::StringFn fn = nullptr;
  void* self = nullptr;
  reflect::Value copy;
};

std::optional<BoundMethod> FindMethod(const ConfigState& cs, const reflect::Value& v, Method m) {
  if (v.kind() == Kind::kPointer) {
    auto bound = v.MethodOf(m, true);
    if (!bound) return std::nullopt;
    return BoundMethod{reinterpret_cast<reflect::StringFn>(bound->fn), bound->self, {}};
  }
  const reflect::MethodSlot& slot = v.type()->method(m);
  if (slot.fn == nullptr) return std::nullopt;
  auto fn = reinterpret_cast<reflect::StringFn>(slot.fn);
  if (!slot.needs_addr) return BoundMethod{fn, v.ptr(), {}};
  // A method for mutable receivers: found on values that may be changed in place and, unless
  // DisablePointerMethods, on read-only ones too. It runs on a copy either way, so a dump never
  // changes what it shows.
  if (!v.CanAddr() && cs.DisablePointerMethods) return std::nullopt;
  if (v.type()->ops.copy_construct == nullptr) {
    if (!v.CanAddr()) return std::nullopt;
    return BoundMethod{fn, v.ptr(), {}};  // cannot be copied: the value allows changes in place
  }
  reflect::Value copy = v.Copy();
  void* self = copy.ptr();
  return BoundMethod{fn, self, std::move(copy)};
}

// Calls the method; on a thrown exception returns nullopt and sets `panic` to its text.
std::optional<std::string> CallMethod(const BoundMethod& m, std::string& panic) {
  try {
    return m.fn(m.self);
  } catch (const std::exception& e) {
    panic = e.what();
  } catch (...) {
    panic = "unknown exception";
  }
  return std::nullopt;
}

bool IsNumericKind(Kind k) { return k >= Kind::kBool && k <= Kind::kFloat64; }

// "less" and "equal" of two keys by value, as the key order needs them.
struct Order {
  bool less;
  bool equal;
};

Order CompareValues(const reflect::Value& a, const reflect::Value& b) {
  Kind k = a.kind();
  if (k != b.kind() || a.type() != b.type() || IsOpaque(a) || IsOpaque(b)) return {false, true};
  switch (k) {
    case Kind::kBool:
      return {!a.Bool() && b.Bool(), a.Bool() == b.Bool()};
    case Kind::kInt:
    case Kind::kInt8:
    case Kind::kInt16:
    case Kind::kInt32:
    case Kind::kInt64:
      return {a.Int() < b.Int(), a.Int() == b.Int()};
    case Kind::kUint:
    case Kind::kUint8:
    case Kind::kUint16:
    case Kind::kUint32:
    case Kind::kUint64:
    case Kind::kUintptr:
      return {a.Uint() < b.Uint(), a.Uint() == b.Uint()};
    case Kind::kFloat32:
    case Kind::kFloat64:
      return {a.Float() < b.Float(), a.Float() == b.Float()};
    case Kind::kString:
      return {a.String() < b.String(), a.String() == b.String()};
    case Kind::kArray: {
      size_t n = std::min(a.Len(), b.Len());
      for (size_t i = 0; i < n; ++i) {
        Order o = CompareValues(a.Index(i), b.Index(i));
        if (!o.equal) return o;
      }
      return {false, true};
    }
    default:
      // Other kinds compare by a description that names only the type: always equal.
      return {false, true};
  }
}

bool SortsByValue(Kind k) { return IsNumericKind(k) || k == Kind::kString || k == Kind::kArray; }

}  // namespace

reflect::Value Unwrap(const reflect::Value& v) {
  if (v.kind() == Kind::kInterface && !v.IsNil()) return v.Elem();
  return v;
}

bool IsOpaque(const reflect::Value& v) {
  const reflect::Type* t = v.type();
  if (t == nullptr) return false;
  const reflect::TypeOps& ops = t->ops;
  switch (t->kind) {
    case Kind::kString:
      return ops.str == nullptr;
    case Kind::kSlice:
      return ops.len == nullptr || ops.index == nullptr;
    case Kind::kArray:
      return ops.len == nullptr || ops.index == nullptr;
    case Kind::kMap:
      return ops.map_for_each == nullptr || ops.map_len == nullptr;
    case Kind::kPointer:
      return ops.deref == nullptr;
    case Kind::kStruct:
      // A struct whose contents are not listed but that can say what it holds (a time, a
      // decimal number): its text is all a reader can be shown.
      return t->fields.empty() && (t->Declares(Method::kString) || t->Declares(Method::kError));
    case Kind::kChan:
    case Kind::kFunc:
    case Kind::kUnsafePointer:
      return t->size != sizeof(void*);
    case Kind::kInterface:
    case Kind::kInvalid:
      return false;
    default:
      return t->size != ScalarWidth(t->kind);
  }
}

void AppendOpaque(std::string& out, const reflect::Value& v) {
  for (Method m : {Method::kError, Method::kString}) {
    const reflect::MethodSlot& slot = v.type()->method(m);
    if (slot.fn == nullptr || slot.needs_addr) continue;
    std::string panic;
    auto text = CallMethod({reinterpret_cast<reflect::StringFn>(slot.fn), v.ptr(), {}}, panic);
    if (text) {
      out += *text;
    } else {
      out += "(PANIC=" + panic + ")";
    }
    return;
  }
  out += "<opaque>";
}

bool HandleMethods(const ConfigState& cs, std::string& out, const reflect::Value& v) {
  std::optional<BoundMethod> m = FindMethod(cs, v, Method::kError);
  if (!m) m = FindMethod(cs, v, Method::kString);
  if (!m) return false;
  std::string panic;
  std::optional<std::string> text = CallMethod(*m, panic);
  if (!text) {
    out += "(PANIC=" + panic + ")";
    return false;
  }
  if (cs.ContinueOnMethod) {
    out += "(" + *text + ") ";
    return false;
  }
  out += *text;
  return true;
}

void AppendAddress(std::string& out, uintptr_t addr) {
  if (addr == 0) {
    out += "<nil>";
    return;
  }
  out += "0x";
  out += base::FormatUint(addr, 16);
}

uintptr_t HeldAddress(const reflect::Value& v) {
  uintptr_t addr = 0;
  if (v.type()->size == sizeof(addr)) std::memcpy(&addr, v.ptr(), sizeof(addr));
  return addr;
}

void AppendFloat(std::string& out, double f, int bits) {
  out += base::FormatFloat(f, 'g', -1, bits);
}

void AppendComplex(std::string& out, const reflect::Value& v) {
  double re = 0;
  double im = 0;
  int bits = 64;
  if (v.kind() == Kind::kComplex64) {
    std::complex<float> c;
    std::memcpy(&c, v.ptr(), sizeof(c));
    re = c.real();
    im = c.imag();
    bits = 32;
  } else {
    std::complex<double> c;
    std::memcpy(&c, v.ptr(), sizeof(c));
    re = c.real();
    im = c.imag();
  }
  out += '(';
  AppendFloat(out, re, bits);
  if (im >= 0) out += '+';
  AppendFloat(out, im, bits);
  out += "i)";
}

LenCap LenCapOf(const reflect::Value& v) {
  LenCap lc;
  if (IsOpaque(v)) return lc;
  const reflect::TypeOps& ops = v.type()->ops;
  switch (v.kind()) {
    case Kind::kArray:
      lc.len = v.Len();
      lc.cap = lc.len;
      break;
    case Kind::kSlice:
      lc.len = v.Len();
      lc.cap = ops.capacity != nullptr ? ops.capacity(v.ptr()) : lc.len;
      break;
    case Kind::kMap:
    case Kind::kString:
      lc.len = v.Len();
      break;
    default:
      break;
  }
  return lc;
}

void AppendHexDump(std::string& out, std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Column of the opening bar: offset (8), two spaces, 16 bytes of three characters, the extra
  // space after the eighth byte, and one more space.
  constexpr size_t kBarColumn = 8 + 2 + 16 * 3 + 1 + 1;
  for (size_t line = 0; line < bytes.size(); line += 16) {
    const size_t start = out.size();
    uint32_t offset = static_cast<uint32_t>(line);
    for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(offset >> shift) & 0xf];
    out += "  ";
    const size_t n = std::min<size_t>(16, bytes.size() - line);
    for (size_t i = 0; i < n; ++i) {
      uint8_t b = bytes[line + i];
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
      out += ' ';
      if (i == 7) out += ' ';
    }
    out.append(kBarColumn - (out.size() - start), ' ');
    out += '|';
    for (size_t i = 0; i < n; ++i) {
      uint8_t b = bytes[line + i];
      out += (b >= 32 && b <= 126) ? static_cast<char>(b) : '.';
    }
    out += "|\n";
  }
}

std::vector<uint8_t> BytesOf(const reflect::Value& v) {
  if (const auto* direct = v.As<std::vector<uint8_t>>()) return *direct;
  std::vector<uint8_t> bytes(v.Len());
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(v.Index(i).Uint());
  return bytes;
}

PointerWalk WalkPointers(const reflect::Value& v, int depth, AddressMap& seen) {
  // Only references held by enclosing levels count as cycles.
  for (auto it = seen.begin(); it != seen.end();) {
    it = it->second >= depth ? seen.erase(it) : std::next(it);
  }
  PointerWalk w;
  w.reached = v;
  while (w.reached.kind() == Kind::kPointer) {
    reflect::Value elem = IsOpaque(w.reached) ? reflect::Value() : w.reached.Elem();
    if (!elem.IsValid()) {
      w.nil_found = true;
      break;
    }
    auto addr = reinterpret_cast<uintptr_t>(elem.ptr());
    w.chain.push_back(addr);
    auto found = seen.find(addr);
    if (found != seen.end() && found->second < depth) {
      w.cycle_found = true;
      break;
    }
    seen[addr] = depth;
    ++w.indirects;
    w.reached = elem;
    if (w.reached.kind() == Kind::kInterface) {
      if (w.reached.IsNil()) {
        w.nil_found = true;
        break;
      }
      w.reached = w.reached.Elem();
    }
  }
  return w;
}

std::vector<std::pair<reflect::Value, reflect::Value>> MapEntriesFor(const ConfigState& cs,
                                                                     const reflect::Value& v) {
  std::vector<std::pair<reflect::Value, reflect::Value>> entries = v.MapEntries();
  if (!cs.SortKeys || entries.empty()) return entries;
  auto by_value = [](const auto& a, const auto& b) { return CompareValues(a.first, b.first).less; };
  const Kind first = entries.front().first.kind();
  if (!SortsByValue(first)) {
    // Keys that have no natural order: by their method texts, then by their "%#v" renderings.
    std::vector<std::string> texts;
    if (!cs.DisableMethods) {
      texts.reserve(entries.size());
      for (const auto& [key, val] : entries) {
        std::string text;
        if (key.kind() == Kind::kInterface || !HandleMethods(cs, text, key)) {
          texts.clear();
          break;
        }
        texts.push_back(std::move(text));
      }
    }
    if (texts.empty() && cs.SortKeysByText) {
      Directive d;
      d.sharp = true;
      for (const auto& [key, val] : entries) {
        std::string text;
        Formatter(&Config, key).AppendTo(text, d);
        texts.push_back(std::move(text));
      }
    }
    if (!texts.empty()) {
      std::vector<size_t> order(entries.size());
      for (size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::stable_sort(order.begin(), order.end(),
                       [&](size_t a, size_t b) { return texts[a] < texts[b]; });
      std::vector<std::pair<reflect::Value, reflect::Value>> sorted;
      sorted.reserve(entries.size());
      for (size_t i : order) sorted.push_back(std::move(entries[i]));
      return sorted;
    }
  }
  // A comparison that is not a strict order (NaN keys) must not break the sort: a merge sort
  // never walks past the ends on such input.
  std::stable_sort(entries.begin(), entries.end(), by_value);
  return entries;
}

bool AppendScalar(std::string& out, const reflect::Value& v) {
  switch (v.kind()) {
    case Kind::kBool:
      out += v.Bool() ? "true" : "false";
      return true;
    case Kind::kInt:
    case Kind::kInt8:
    case Kind::kInt16:
    case Kind::kInt32:
    case Kind::kInt64:
      out += std::to_string(v.Int());
      return true;
    case Kind::kUint:
    case Kind::kUint8:
    case Kind::kUint16:
    case Kind::kUint32:
    case Kind::kUint64:
      out += std::to_string(v.Uint());
      return true;
    case Kind::kUintptr:
      AppendAddress(out, static_cast<uintptr_t>(v.Uint()));
      return true;
    case Kind::kFloat32:
      AppendFloat(out, v.Float(), 32);
      return true;
    case Kind::kFloat64:
      AppendFloat(out, v.Float(), 64);
      return true;
    case Kind::kComplex64:
    case Kind::kComplex128:
      AppendComplex(out, v);
      return true;
    default:
      return false;
  }
}

}  // namespace quarrogo::valuedump::internal
