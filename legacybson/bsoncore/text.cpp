// The text forms of values, elements, documents and arrays. Nesting is followed by recursion
// bounded at kMaxDepth levels of documents and arrays: deeper input counts as malformed ("" for
// String, "<malformed>" for DebugString), so hostile depth cannot exhaust the stack.

#include <algorithm>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "base/bytes.h"
#include "base/json_string.h"
#include "base/strconv.h"
#include "legacybson/bsoncore/document.h"
#include "legacybson/bsoncore/read.h"
#include "legacybson/bsoncore/value.h"

namespace legacybson::bsoncore {

namespace {

using bsontype::Type;

// The outermost document or array is level 1, so 200 nested levels are rendered and the 201st is
// refused.
constexpr int kMaxDepth = 200;

// One instance is passed by reference through a whole rendering, so nested calls count against the
// same depth. too_deep stays set after the levels unwind, which lets TopLevel notice a refusal
// deep inside a text that looks finished.
struct TextState {
  int depth = 0;
  bool too_deep = false;
};

// Enters one level of nesting; false (and too_deep set) past the bound.
class Level {
 public:
  explicit Level(TextState& s) : s_(s) {
    // The count goes up even past the bound, so the destructor can lower it without a condition.
    if (++s_.depth > kMaxDepth) s_.too_deep = true;
  }
  ~Level() { --s_.depth; }
  bool ok() const { return s_.depth <= kMaxDepth; }

 private:
  TextState& s_;
};

std::string ValueString(const Value& v, TextState& s);
std::string ValueDebug(const Value& v, TextState& s);

// A view of the same bytes, neither copied nor checked for encoding; it is valid only as long as
// they are.
std::string_view AsText(std::span<const uint8_t> b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

// The bytes after the length prefix up to the declared end (or the input's end), and the
// remaining count of the walk. REQUIRES: bytes.size() >= 5.
std::span<const uint8_t> WalkBytes(std::span<const uint8_t> bytes, int64_t length) {
  // A declared length of 100 over 20 bytes is cut to 20 and walks 16 bytes. A length of 4 or less,
  // negative ones included, gives an empty span.
  const int64_t end = std::min<int64_t>(length, static_cast<int64_t>(bytes.size()));
  return end > 4 ? bytes.subspan(4, static_cast<size_t>(end - 4)) : bytes.subspan(4, 0);
}

// The cast keeps the sign, so a negative length makes the callers' remaining count start below
// zero and their loops do not run. REQUIRES: at least 4 bytes.
int64_t DeclaredLength(std::span<const uint8_t> bytes) {
  return static_cast<int32_t>(base::LoadLE32(bytes.data()));
}

std::string ElementString(const Element& e, TextState& s) {
  auto key = e.KeyBytesErr();
  if (!key) return "";
  auto value = e.ValueErr();
  if (!value) return "";
  std::string out = "\"";
  out.append(AsText(*key)).append("\": ").append(ValueString(*value, s));
  return out;
}

std::string ElementDebug(const Element& e, TextState& s) {
  if (e.bytes().empty()) return "<malformed>";
  // The type byte is taken directly, so it can still be named when the key after it cannot be
  // read.
  const Type type{e.bytes()[0]};
  auto key = e.KeyBytesErr();
  if (!key) return fmt::format("bson.Element{{[{}]<malformed>}}", type.String());
  auto value = e.ValueErr();
  if (!value)
    return fmt::format("bson.Element{{[{}]\"{}\": <malformed>}}", type.String(), AsText(*key));
  // The value goes through ValueString, so a document held by an element prints in its plain form,
  // without the Document(n) prefix.
  return fmt::format("bson.Element{{[{}]\"{}\": {}}}", type.String(), AsText(*key),
                     ValueString(*value, s));
}

std::string DocumentString(std::span<const uint8_t> bytes, TextState& s) {
  if (bytes.size() < 5) return "";
  Level level(s);
  if (!level.ok()) return "";
  const int64_t length = DeclaredLength(bytes);
  // Counts down from the declared length, not from the bytes present, and the loop stops at 1, the
  // closing byte. With a length of 12 it starts at 8, and one element of 7 bytes brings it to 1.
  int64_t remaining = length - 4;
  std::span<const uint8_t> rest = WalkBytes(bytes, length);
  std::string out = "{";
  for (bool first = true; remaining > 1; first = false) {
    auto [element, after, ok] = ReadElement(rest);
    // One unreadable element drops the whole text, including the elements already written.
    if (!ok) return "";
    if (!first) out.push_back(',');
    out.append(ElementString(element, s));
    remaining -= static_cast<int64_t>(element.bytes().size());
    rest = after;
  }
  out.push_back('}');
  return out;
}

std::string ArrayString(std::span<const uint8_t> bytes, TextState& s) {
  if (bytes.size() < 5) return "";
  Level level(s);
  if (!level.ok()) return "";
  const int64_t length = DeclaredLength(bytes);
  int64_t remaining = length - 4;
  std::span<const uint8_t> rest = WalkBytes(bytes, length);
  std::string out = "[";
  while (remaining > 1) {
    auto [element, after, ok] = ReadElement(rest);
    if (!ok) return "";
    // Array elements are stored with keys like those of a document, but only the values are
    // written.
    out.append(ValueString(element.Value(), s));
    remaining -= static_cast<int64_t>(element.bytes().size());
    rest = after;
    if (remaining > 1) out.push_back(',');
  }
  // Exactly the closing byte must be left. A remaining of 0 means the last element took that byte
  // too, and a declared length under 5 starts below 1.
  if (remaining != 1) return "";
  out.push_back(']');
  return out;
}

// Unlike DocumentString, keeps what was read before a fault and marks the spot. A declared length
// of 12 whose first element is unreadable gives Document(12){<malformed (8)>}, where 8 is the
// count still outstanding.
std::string DocumentDebug(std::span<const uint8_t> bytes, TextState& s) {
  if (bytes.size() < 5) return "<malformed>";
  Level level(s);
  if (!level.ok()) return "<malformed>";
  const int64_t length = DeclaredLength(bytes);
  int64_t remaining = length - 4;
  std::span<const uint8_t> rest = WalkBytes(bytes, length);
  // Prints the declared length, which may differ from the number of bytes held.
  std::string out = fmt::format("Document({}){{", length);
  while (remaining > 1) {
    auto [element, after, ok] = ReadElement(rest);
    if (!ok) {
      out.append(fmt::format("<malformed ({})>", remaining));
      break;
    }
    out.append(ElementDebug(element, s));
    remaining -= static_cast<int64_t>(element.bytes().size());
    rest = after;
  }
  out.push_back('}');
  return out;
}

// Follows the walk of DocumentDebug and likewise keeps the part before a fault.
std::string ArrayDebug(std::span<const uint8_t> bytes, TextState& s) {
  if (bytes.size() < 5) return "<malformed>";
  Level level(s);
  if (!level.ok()) return "<malformed>";
  const int64_t length = DeclaredLength(bytes);
  int64_t remaining = length - 4;
  std::span<const uint8_t> rest = WalkBytes(bytes, length);
  std::string out = fmt::format("Array({})[", length);
  while (remaining > 1) {
    auto [element, after, ok] = ReadElement(rest);
    if (!ok) {
      out.append(fmt::format("<malformed ({})>", remaining));
      break;
    }
    // Values go through ValueDebug here, so a document directly inside an array does show its
    // Document(n) prefix.
    out.append(ValueDebug(element.Value(), s));
    remaining -= static_cast<int64_t>(element.bytes().size());
    rest = after;
    if (remaining != 1) out.push_back(',');
  }
  out.push_back(']');
  return out;
}

// Chooses the text by type byte and reads through the OK accessors, which give nullopt where the
// raising forms would end the process. Unreadable bytes and unknown types therefore come out as an
// empty text. Documents, arrays and the scope of code recurse, and pass s on so that the depth is
// counted across all of them.
std::string ValueString(const Value& v, TextState& s) {
  using internal::EscapeString;
  switch (v.type.code) {
    case 0x01: {
      auto d = v.DoubleOK();
      if (!d) return "";
      // The number is quoted, which leaves room for Infinity and NaN, for which JSON has no number
      // form.
      return "{\"$numberDouble\":\"" + internal::FormatDouble(*d) + "\"}";
    }
    case 0x02: {
      auto t = v.StringValueOK();
      return t ? EscapeString(*t) : "";
    }
    case 0x03: {
      auto d = v.DocumentOK();
      return d ? DocumentString(d->bytes(), s) : "";
    }
    case 0x04: {
      auto a = v.ArrayOK();
      return a ? ArrayString(a->bytes(), s) : "";
    }
    case 0x05: {
      auto b = v.BinaryOK();
      if (!b) return "";
      // The subtype takes two hex digits, so 0 prints as 00 and 128 as 80. Doubled braces are how
      // fmt writes one literal brace.
      return fmt::format("{{\"$binary\":{{\"base64\":\"{}\",\"subType\":\"{:02x}\"}}}}",
                         base::Base64Encode(b->data), b->subtype);
    }
    case 0x06:
      // Types without a payload are written from the type alone, and the value's bytes are not
      // looked at.
      return "{\"$undefined\":true}";
    case 0x07: {
      auto id = v.ObjectIDOK();
      return id ? "{\"$oid\":\"" + id->Hex() + "\"}" : "";
    }
    case 0x08: {
      auto b = v.BooleanOK();
      if (!b) return "";
      return *b ? "true" : "false";
    }
    case 0x09: {
      auto ms = v.DateTimeOK();
      // The count is signed milliseconds since 1970, so earlier times print as negative numbers.
      return ms ? fmt::format("{{\"$date\":{{\"$numberLong\":\"{}\"}}}}", *ms) : "";
    }
    case 0x0A:
      return "null";
    case 0x0B: {
      auto r = v.RegexOK();
      if (!r) return "";
      // The options are put in code point order, so xi prints as ix.
      return fmt::format("{{\"$regularExpression\":{{\"pattern\":{},\"options\":\"{}\"}}}}",
                         EscapeString(r->pattern), internal::SortedCodePoints(r->options));
    }
    case 0x0C: {
      auto p = v.DBPointerOK();
      if (!p) return "";
      return fmt::format("{{\"$dbPointer\":{{\"$ref\":{},\"$id\":{{\"$oid\":\"{}\"}}}}}}",
                         EscapeString(p->ns), p->oid.Hex());
    }
    case 0x0D: {
      auto c = v.JavaScriptOK();
      return c ? "{\"$code\":" + EscapeString(*c) + "}" : "";
    }
    case 0x0E: {
      auto c = v.SymbolOK();
      return c ? "{\"$symbol\":" + EscapeString(*c) + "}" : "";
    }
    case 0x0F: {
      auto c = v.CodeWithScopeOK();
      if (!c) return "";
      // The code goes in as it is: neither quoted nor escaped.
      return "{\"$code\":" + c->code + ",\"$scope\":" + DocumentString(c->scope.bytes(), s) + "}";
    }
    case 0x10: {
      auto i = v.Int32OK();
      return i ? fmt::format("{{\"$numberInt\":\"{}\"}}", *i) : "";
    }
    case 0x11: {
      auto t = v.TimestampOK();
      return t ? fmt::format("{{\"$timestamp\":{{\"t\":{},\"i\":{}}}}}", t->t, t->i) : "";
    }
    case 0x12: {
      auto i = v.Int64OK();
      return i ? fmt::format("{{\"$numberLong\":\"{}\"}}", *i) : "";
    }
    case 0x13: {
      auto d = v.Decimal128OK();
      return d ? "{\"$numberDecimal\":\"" + d->String() + "\"}" : "";
    }
    case 0x7F:
      return "{\"$maxKey\":1}";
    case 0xFF:
      return "{\"$minKey\":1}";
    default:
      return "";
  }
}

// Sends documents, arrays and scopes to the debug walkers, which show declared lengths and mark
// faults in place, and leaves the remaining types to ValueString.
std::string ValueDebug(const Value& v, TextState& s) {
  if (v.type == bsontype::String) {
    auto t = v.StringValueOK();
    return t ? internal::EscapeString(*t) : "<malformed>";
  }
  if (v.type == bsontype::EmbeddedDocument) {
    auto d = v.DocumentOK();
    return d ? DocumentDebug(d->bytes(), s) : "<malformed>";
  }
  if (v.type == bsontype::Array) {
    auto a = v.ArrayOK();
    return a ? ArrayDebug(a->bytes(), s) : "<malformed>";
  }
  if (v.type == bsontype::CodeWithScope) {
    auto c = v.CodeWithScopeOK();
    if (!c) return "";
    return "{\"$code\":" + c->code + ",\"$scope\":" + DocumentDebug(c->scope.bytes(), s) + "}";
  }
  std::string text = ValueString(v, s);
  // Documents, arrays and scopes have returned above, so an empty text here means an unknown type
  // or unreadable bytes.
  return text.empty() ? "<malformed>" : text;
}

// Gives a String call a fresh state and discards its text if the bound was passed at any level. A
// refused inner document yields only an empty piece, so without this check the outer text would
// come back with a key and no value.
template <class F>
std::string TopLevel(F f) {
  TextState s;
  std::string out = f(s);
  return s.too_deep ? std::string() : out;
}

}  // namespace

std::string Value::String() const {
  return TopLevel([&](TextState& s) { return ValueString(*this, s); });
}
std::string Value::DebugString() const {
  // A debug text is returned without TopLevel's check, so whatever was rendered around a refused
  // level is kept.
  TextState s;
  return ValueDebug(*this, s);
}
std::string Document::String() const {
  return TopLevel([&](TextState& s) { return DocumentString(bytes_, s); });
}
std::string Document::DebugString() const {
  TextState s;
  return DocumentDebug(bytes_, s);
}
std::string Array::String() const {
  return TopLevel([&](TextState& s) { return ArrayString(bytes_, s); });
}
std::string Array::DebugString() const {
  TextState s;
  return ArrayDebug(bytes_, s);
}
std::string Element::String() const {
  return TopLevel([&](TextState& s) { return ElementString(*this, s); });
}
std::string Element::DebugString() const {
  TextState s;
  return ElementDebug(*this, s);
}

namespace internal {

std::string EscapeString(std::string_view text) {
  std::string out;
  // Room for the text and its two quotes; escapes can still make it grow.
  out.reserve(text.size() + 2);
  base::AppendJSONString(out, text, {.html = true, .line_separators = true});
  return out;
}

std::string FormatDouble(double f) {
  // Infinity and NaN are named before the test for a point below, which would otherwise append .0
  // to them.
  if (std::isinf(f)) return f > 0 ? "Infinity" : "-Infinity";
  if (std::isnan(f)) return "NaN";
  std::string out = base::FormatFloat(f, 'G', -1, 64);
  // Keeps a whole number recognisable as a double: 1 becomes 1.0.
  if (out.find('.') == std::string::npos) out.append(".0");
  return out;
}

// Sorts decoded code points, since sorting the bytes would tear multi-byte characters apart.
// Duplicates stay, so mim becomes imm.
std::string SortedCodePoints(std::string_view text) {
  std::u32string runes;
  for (size_t i = 0; i < text.size();) {
    const base::RuneResult r = base::DecodeRune(text.substr(i));
    runes.push_back(r.rune);
    // Progress depends on the decoded size, and the loop condition keeps the decoder from being
    // given an empty text.
    i += static_cast<size_t>(r.size);
  }
  std::sort(runes.begin(), runes.end());
  std::string out;
  for (char32_t r : runes) base::AppendRune(out, r);
  return out;
}

}  // namespace internal

}  // namespace legacybson::bsoncore
