// Canonical and debug text of raw BSON. A rendering call appends to a single growing string: a
// part that turns out malformed is removed again by shrinking the string back to where the part
// began, and a part that must be cut is cut in place.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/bytes.h"
#include "base/json_string.h"
#include "base/strconv.h"
#include "quarro-driver/bsoncore/array.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/bsoncore/element.h"
#include "quarro-driver/bsoncore/read.h"
#include "quarro-driver/bsoncore/text.h"
#include "quarro-driver/bsoncore/value.h"
#include "quarro-driver/internal/decimal128/decimal128.h"

namespace quarro::bsoncore {
namespace {

constexpr int64_t kNoLimit = -1;
constexpr std::string_view kMalformed = "<malformed>";

std::string_view AsText(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// How many of the first m bytes of t to keep so that no UTF-8 character is split: a lead byte at
// m - 1 is dropped, a continuation byte there drops everything from its lead byte on.
// REQUIRES: 1 <= m < t.size().
std::size_t BoundaryCut(std::string_view t, std::size_t m) {
  const auto last = static_cast<uint8_t>(t[m - 1]);
  if ((last & 0xC0) == 0xC0) return m - 1;
  if ((last & 0xC0) == 0x80) {
    for (std::size_t j = m - 1; j-- > 0;) {
      if ((static_cast<uint8_t>(t[j]) & 0xC0) == 0xC0) return j;
    }
  }
  return m;
}

// Cuts out[start, end) to at most budget bytes when it is longer; reports whether it cut.
// REQUIRES: budget >= 1 or budget < 0 (no limit).
bool CutTail(std::string& out, std::size_t start, int64_t budget) {
  const std::size_t written = out.size() - start;
  if (budget < 0 || written <= static_cast<std::size_t>(budget)) return false;
  const std::string_view tail = std::string_view(out).substr(start);
  out.resize(start + BoundaryCut(tail, static_cast<std::size_t>(budget)));
  return true;
}

// The bytes of a document or array value; empty when the value cannot be opened.
std::span<const uint8_t> OpenDocument(std::span<const uint8_t> data) {
  auto doc = ReadDocument(data);
  return doc.ok ? doc.value.bytes() : std::span<const uint8_t>();
}

// The declared length of a document, or -1 when fewer than 4 bytes are at hand.
int64_t DeclaredLength(std::span<const uint8_t> bytes) {
  auto length = ReadLength(bytes);
  return length.ok ? length.value : -1;
}

// {"<key>":"<text escaped>"} for a text that could be read; false (nothing appended) otherwise.
bool AppendWrappedString(std::string& out, std::string_view key,
                         const std::optional<std::string>& text) {
  if (!text) return false;
  fmt::format_to(std::back_inserter(out), R"({{"{}":)", key);
  AppendEscapedString(out, *text);
  out += '}';
  return true;
}

// {"<key>":"<number text>"} for a number that could be read; false (nothing appended) otherwise.
template <class T>
bool AppendQuotedNumber(std::string& out, std::string_view key, const std::optional<T>& number) {
  if (!number) return false;
  fmt::format_to(std::back_inserter(out), R"({{"{}":"{}"}})", key, *number);
  return true;
}

// The full canonical text of a value that is neither document, array nor code with scope; false
// (nothing appended) for an unknown type or unreadable bytes.
bool AppendScalar(std::string& out, const Value& v) {
  const auto appender = std::back_inserter(out);
  switch (v.type) {
    case TypeDouble:
      return AppendQuotedNumber(out, "$numberDouble", v.DoubleOK().transform(FormatDouble));
    case TypeString:
      if (auto s = v.StringValueOK()) {
        AppendEscapedString(out, *s);
        return true;
      }
      return false;
    case TypeBinary:
      if (auto b = v.BinaryOK()) {
        fmt::format_to(appender, R"({{"$binary":{{"base64":"{}","subType":"{:02x}"}}}})",
                       base::Base64Encode(b->data), b->subtype);
        return true;
      }
      return false;
    case TypeUndefined:
      out += R"({"$undefined":true})";
      return true;
    case TypeObjectID:
      if (auto oid = v.ObjectIDOK()) {
        fmt::format_to(appender, R"({{"$oid":"{}"}})", base::HexEncode(*oid));
        return true;
      }
      return false;
    case TypeBoolean:
      if (auto b = v.BooleanOK()) {
        out += *b ? "true" : "false";
        return true;
      }
      return false;
    case TypeDateTime:
      if (auto ms = v.DateTimeOK()) {
        fmt::format_to(appender, R"({{"$date":{{"$numberLong":"{}"}}}})", *ms);
        return true;
      }
      return false;
    case TypeNull:
      out += "null";
      return true;
    case TypeRegex:
      if (auto re = v.RegexOK()) {
        out += R"({"$regularExpression":{"pattern":)";
        AppendEscapedString(out, re->pattern);
        fmt::format_to(appender, R"(,"options":"{}"}}}})", SortedOptions(re->options));
        return true;
      }
      return false;
    case TypeDBPointer:
      if (auto p = v.DBPointerOK()) {
        out += R"({"$dbPointer":{"$ref":)";
        AppendEscapedString(out, p->ns);
        fmt::format_to(appender, R"(,"$id":{{"$oid":"{}"}}}}}})", base::HexEncode(p->oid));
        return true;
      }
      return false;
    case TypeJavaScript:
      return AppendWrappedString(out, "$code", v.JavaScriptOK());
    case TypeSymbol:
      return AppendWrappedString(out, "$symbol", v.SymbolOK());
    case TypeInt32:
      return AppendQuotedNumber(out, "$numberInt", v.Int32OK());
    case TypeTimestamp:
      if (auto ts = v.TimestampOK()) {
        fmt::format_to(appender, R"({{"$timestamp":{{"t":{},"i":{}}}}})", ts->t, ts->i);
        return true;
      }
      return false;
    case TypeInt64:
      return AppendQuotedNumber(out, "$numberLong", v.Int64OK());
    case TypeDecimal128:
      return AppendQuotedNumber(out, "$numberDecimal",
                                v.Decimal128OK().transform([](const Decimal128Parts& d) {
                                  return decimal128::String(d.high, d.low);
                                }));
    case TypeMaxKey:
      out += R"({"$maxKey":1})";
      return true;
    case TypeMinKey:
      out += R"({"$minKey":1})";
      return true;
    default:
      return false;
  }
}

// Appends the code of a code-with-scope value, {"$code":"<code>","$scope": (quoted) or
// {"$code":<code>,"$scope": (raw, for the debug form), and returns the scope's bytes; empty (and
// nothing appended) when the value cannot be read.
std::span<const uint8_t> AppendCodeHead(std::string& out, std::span<const uint8_t> data,
                                        bool quoted) {
  auto cws = Value{TypeCodeWithScope, data}.CodeWithScopeOK();
  if (!cws) return {};
  out += R"({"$code":)";
  if (quoted) {
    AppendEscapedString(out, cws->code);
  } else {
    out += cws->code;
  }
  out += R"(,"$scope":)";
  return cws->scope.bytes();
}

// Shortens a scalar's full text out[start, end) to the limit n and says whether it was cut.
bool LimitScalar(std::string& out, std::size_t start, int64_t n) {
  if (n == 0) {
    out.resize(start);
    return true;
  }
  return CutTail(out, start, n);
}

// The offset of the 0x00 that ends an element's key, or 0 when there is none.
std::size_t TextKeyEnd(std::span<const uint8_t> element) {
  if (element.size() < 2) return 0;
  const void* zero = std::memchr(element.data() + 1, 0, element.size() - 1);
  if (zero == nullptr) return 0;
  return static_cast<std::size_t>(static_cast<const uint8_t*>(zero) - element.data());
}

// The value bytes of an element that ReadElement split off (so they are known to be readable).
std::span<const uint8_t> ElementValueBytes(std::span<const uint8_t> element) {
  auto value = ReadValue(element.subspan(TextKeyEnd(element) + 1), static_cast<Type>(element[0]));
  return value.value.data;
}

// The element at the front of rest when it lies within the remaining declared length; empty when
// it cannot be read.
std::span<const uint8_t> ReadNextElement(std::span<const uint8_t> rest, int64_t remaining) {
  auto element = ReadElement(rest);
  if (!element.ok || remaining < static_cast<int64_t>(element.value.size())) return {};
  return element.value.bytes();
}

void AppendDocumentDebugHead(std::string& out, int64_t length, bool is_array) {
  fmt::format_to(std::back_inserter(out), "{}({}){}", is_array ? "Array" : "Document", length,
                 is_array ? '[' : '{');
}

void AppendMalformedCount(std::string& out, int64_t remaining) {
  fmt::format_to(std::back_inserter(out), "<malformed ({})>", remaining);
}

// What remains of an element after its key part: the value still to render, or `done` when the
// element is finished (cut within its key, or unreadable) with `truncated` its flag.
struct ElementHead {
  bool done = true;
  bool truncated = false;
  Type type{};
  std::span<const uint8_t> value;
  int64_t budget = kNoLimit;
};

// Appends the key part of an element cut at n: the opening quote, the key unescaped, then quote,
// colon and space, each as far as the limit allows; the value's budget is what n leaves.
ElementHead AppendElementHead(std::string& out, std::span<const uint8_t> element, int64_t n) {
  ElementHead head;
  if (element.empty()) return head;
  if (n == 0 || n == 1) {
    if (n == 1) out += '"';
    head.truncated = true;
    return head;
  }
  const std::size_t key_end = TextKeyEnd(element);
  if (key_end == 0) return head;
  const std::string_view key = AsText(element.subspan(1, key_end - 1));
  const auto k = static_cast<int64_t>(key.size());
  constexpr std::string_view kSuffix = "\": ";

  const std::size_t start = out.size();
  out += '"';
  if (n < 0 || k <= n - 4) {
    out += key;
    out += kSuffix;
    if (n > 0 && static_cast<int64_t>(out.size() - start) >= n) {
      head.truncated = true;
      return head;
    }
  } else {
    // The limit falls within the key or the quote, colon and space after it.
    if (k < n) {
      out += key;
      out += kSuffix.substr(0, static_cast<std::size_t>(n - k - 1));
    } else {
      out += key.substr(0, BoundaryCut(key, static_cast<std::size_t>(n - 1)));
    }
    head.truncated = true;
    return head;
  }
  head.type = static_cast<Type>(element[0]);
  auto value = ReadValue(element.subspan(key_end + 1), head.type);
  if (!value.ok) {
    out.resize(start);
    return head;
  }
  head.done = false;
  head.value = value.value.data;
  head.budget = n > 0 ? n - static_cast<int64_t>(out.size() - start) : kNoLimit;
  return head;
}

// Appends bson.Element{[<type>]"<key>": and returns the value still to render; or appends the
// whole malformed form and returns done.
ElementHead AppendElementDebugHead(std::string& out, std::span<const uint8_t> element) {
  ElementHead head;
  if (element.empty()) {
    out += kMalformed;
    return head;
  }
  head.type = static_cast<Type>(element[0]);
  const std::size_t key_end = TextKeyEnd(element);
  if (key_end == 0) {
    fmt::format_to(std::back_inserter(out), "bson.Element{{[{}]<malformed>}}", String(head.type));
    return head;
  }
  const std::string_view key = AsText(element.subspan(1, key_end - 1));
  fmt::format_to(std::back_inserter(out), "bson.Element{{[{}]\"{}\": ", String(head.type), key);
  auto value = ReadValue(element.subspan(key_end + 1), head.type);
  if (!value.ok) {
    out += "<malformed>}";
    return head;
  }
  head.done = false;
  head.value = value.value.data;
  return head;
}

// One rendering call, written as a loop over an explicit stack instead of recursion, so that the
// depth of the input costs heap, never thread stack. The stack holds the documents and arrays
// being rendered, innermost last, and between them the steps still due once the document above
// them finishes (close a code scope, cut a value to its budget). Nesting deeper than
// kMaxTextDepth spoils the call: it stops at once and the entry points return the malformed form.
//
// In the canonical form every part reports whether the limit cut it ("flag") and appends nothing
// when malformed; a part that finishes delivers its flag to what waits on it (Deliver).
class TextWriter {
 public:
  explicit TextWriter(std::string& out) : out_(out) {}

  bool too_deep() const { return too_deep_; }

  // The canonical text of a value, element, document or array cut at n; returns its flag.
  bool Value(Type t, std::span<const uint8_t> data, int64_t n) {
    return Run([&] { BeginValue(t, data, n); });
  }
  bool Element(std::span<const uint8_t> element, int64_t n) {
    return Run([&] { BeginElement(element, n); });
  }
  bool Document(std::span<const uint8_t> bytes, int64_t n, bool is_array) {
    return Run([&] { BeginDocument(bytes, n, is_array); });
  }

  // The debug forms.
  void ValueDebug(Type t, std::span<const uint8_t> data) {
    Run([&] { BeginValueDebug(t, data); });
  }
  void ElementDebug(std::span<const uint8_t> element) {
    Run([&] { AppendElementDebug(element); });
  }
  void DocumentDebug(std::span<const uint8_t> bytes, bool is_array) {
    Run([&] { BeginDocumentDebug(bytes, is_array); });
  }

 private:
  enum class Kind {
    kDocument,       // a canonical document or array being rendered
    kDebugDocument,  // a debug document or array being rendered
    kCloseScope,     // after a code scope: "}", then cut the code-with-scope text to `limit`
    kCutValue,       // after an element's value rendered whole: cut it to `limit`
    kCloseDebugScope,
  };
  struct Frame {
    Kind kind = Kind::kDocument;
    std::size_t start = 0;  // where this document's (or the value's) text began in out_
    int64_t limit = kNoLimit;
    int64_t remaining = 0;  // declared length not yet walked
    std::span<const uint8_t> rest{};
    bool is_array = false;
    bool first = true;
    bool truncated = false;
  };

  template <class Begin>
  bool Run(Begin begin) {
    begin();
    while (!too_deep_ && !stack_.empty()) {
      if (stack_.back().kind == Kind::kDocument) {
        StepDocument();
      } else {
        StepDebugDocument();
      }
    }
    return !too_deep_ && result_;
  }

  // Counts a new nesting level; false (and the call spoiled) past the limit.
  bool EnterLevel() {
    if (++depth_ > kMaxTextDepth) too_deep_ = true;
    return !too_deep_;
  }

  void Push(const Frame& frame) { stack_.push_back(frame); }

  // A part finished with the given flag: run the steps waiting on it, then hand the result to
  // the document that holds it (or to the caller when none is left).
  void Deliver(bool flag) {
    while (!stack_.empty()) {
      Frame& top = stack_.back();
      if (top.kind == Kind::kCloseScope) {
        out_ += '}';
        flag = LimitScalar(out_, top.start, top.limit);
      } else if (top.kind == Kind::kCutValue) {
        flag = CutTail(out_, top.start, top.limit);
      } else if (top.kind == Kind::kCloseDebugScope) {
        out_ += '}';
      } else {
        break;
      }
      stack_.pop_back();
    }
    if (stack_.empty()) {
      result_ = flag;
      return;
    }
    Frame& parent = stack_.back();
    if (parent.kind == Kind::kDocument) {
      parent.truncated = flag;
      parent.first = false;
    } else if (parent.is_array && parent.remaining != 1) {
      out_ += ',';  // debug arrays separate their values
    }
  }

  void BeginValue(Type t, std::span<const uint8_t> data, int64_t n) {
    if (t == TypeEmbeddedDocument || t == TypeArray) {
      const std::span<const uint8_t> bytes = OpenDocument(data);
      if (bytes.empty()) return Deliver(false);
      return BeginDocument(bytes, n, t == TypeArray);
    }
    const std::size_t start = out_.size();
    if (t == TypeCodeWithScope) {
      const std::span<const uint8_t> scope = AppendCodeHead(out_, data, /*quoted=*/true);
      if (scope.empty()) return Deliver(false);
      Push({.kind = Kind::kCloseScope, .start = start, .limit = n});
      return BeginDocument(scope, kNoLimit, /*is_array=*/false);
    }
    if (!AppendScalar(out_, bsoncore::Value{t, data})) return Deliver(false);
    Deliver(LimitScalar(out_, start, n));
  }

  // Only strings and arrays receive the budget; any other value is rendered whole and then cut.
  void BeginElement(std::span<const uint8_t> element, int64_t n) {
    const ElementHead head = AppendElementHead(out_, element, n);
    if (head.done) return Deliver(head.truncated);
    if (head.type == TypeString || head.type == TypeArray) {
      return BeginValue(head.type, head.value, head.budget);
    }
    Push({.kind = Kind::kCutValue, .start = out_.size(), .limit = head.budget});
    BeginValue(head.type, head.value, kNoLimit);
  }

  void BeginDocument(std::span<const uint8_t> bytes, int64_t n, bool is_array) {
    const int64_t length = DeclaredLength(bytes);
    if (length < EmptyDocumentLength) return Deliver(false);
    if (n == 0) return Deliver(true);
    if (!EnterLevel()) return;
    Push({.kind = Kind::kDocument,
          .start = out_.size(),
          .limit = n,
          .remaining = length - EmptyDocumentLength,
          .rest = bytes.subspan(4),
          .is_array = is_array});
    out_ += is_array ? '[' : '{';
  }

  // Renders the next element of the innermost document, or finishes it.
  void StepDocument() {
    Frame& doc = stack_.back();
    const auto written = [&] { return static_cast<int64_t>(out_.size() - doc.start); };
    if (doc.remaining <= 0 || doc.truncated) return FinishDocument();
    int64_t budget = kNoLimit;
    if (doc.limit > 0) {
      if (written() >= doc.limit) {
        doc.truncated = true;
        return FinishDocument();
      }
      budget = doc.limit - written();
    }
    if (!doc.first) {
      out_ += ',';
      if (budget == 1) {
        doc.truncated = true;
        return FinishDocument();
      }
      if (budget > 0) --budget;
    }
    const std::span<const uint8_t> element = ReadNextElement(doc.rest, doc.remaining);
    if (element.empty()) {
      out_.resize(doc.start);
      stack_.pop_back();
      --depth_;
      return Deliver(false);
    }
    doc.remaining -= static_cast<int64_t>(element.size());
    doc.rest = doc.rest.subspan(element.size());
    // The Begin calls may grow the stack: doc is not used past this point.
    if (doc.is_array) {
      BeginValue(static_cast<Type>(element[0]), ElementValueBytes(element), budget);
    } else {
      BeginElement(element, budget);
    }
  }

  void FinishDocument() {
    Frame& doc = stack_.back();
    const auto written = static_cast<int64_t>(out_.size() - doc.start);
    if (doc.limit <= 0 || (written < doc.limit && !doc.truncated)) {
      out_ += doc.is_array ? ']' : '}';
    } else {
      doc.truncated = true;
    }
    const bool flag = doc.truncated;
    stack_.pop_back();
    --depth_;
    Deliver(flag);
  }

  void BeginValueDebug(Type t, std::span<const uint8_t> data) {
    if (t == TypeEmbeddedDocument || t == TypeArray) {
      const std::span<const uint8_t> bytes = OpenDocument(data);
      if (!bytes.empty()) return BeginDocumentDebug(bytes, t == TypeArray);
      out_ += kMalformed;
      return Deliver(false);
    }
    if (t == TypeCodeWithScope) {
      const std::span<const uint8_t> scope = AppendCodeHead(out_, data, /*quoted=*/false);
      if (scope.empty()) return Deliver(false);
      Push({.kind = Kind::kCloseDebugScope});
      return BeginDocumentDebug(scope, /*is_array=*/false);
    }
    // A string's canonical text is the quoted text the debug form wants too.
    const std::size_t start = out_.size();
    AppendCanonicalWhole(t, data);
    if (out_.size() == start) out_ += kMalformed;
    Deliver(false);
  }

  // The element with its value in canonical form (not debug form).
  void AppendElementDebug(std::span<const uint8_t> element) {
    const ElementHead head = AppendElementDebugHead(out_, element);
    if (!head.done) {
      AppendCanonicalWhole(head.type, head.value);
      out_ += '}';
    }
  }

  // The full canonical text of a value, rendered by a nested writer that continues this call's
  // depth count.
  void AppendCanonicalWhole(Type t, std::span<const uint8_t> data) {
    TextWriter nested(out_);
    nested.depth_ = depth_;
    nested.Value(t, data, kNoLimit);
    if (nested.too_deep_) too_deep_ = true;
  }

  void BeginDocumentDebug(std::span<const uint8_t> bytes, bool is_array) {
    if (bytes.size() < 5) {
      out_ += kMalformed;
      return Deliver(false);
    }
    if (!EnterLevel()) return;
    const int64_t length = DeclaredLength(bytes);
    AppendDocumentDebugHead(out_, length, is_array);
    Push({.kind = Kind::kDebugDocument,
          .remaining = length - 4,
          .rest = bytes.subspan(4),
          .is_array = is_array});
  }

  void StepDebugDocument() {
    Frame& doc = stack_.back();
    const std::span<const uint8_t> element =
        doc.remaining > 1 ? ReadNextElement(doc.rest, std::numeric_limits<int64_t>::max())
                          : std::span<const uint8_t>();
    if (element.empty()) {
      if (doc.remaining > 1) AppendMalformedCount(out_, doc.remaining);
      out_ += doc.is_array ? ']' : '}';
      stack_.pop_back();
      --depth_;
      return Deliver(false);
    }
    doc.remaining -= static_cast<int64_t>(element.size());
    doc.rest = doc.rest.subspan(element.size());
    if (doc.is_array) {
      BeginValueDebug(static_cast<Type>(element[0]), ElementValueBytes(element));
    } else {
      AppendElementDebug(element);
    }
  }

  std::string& out_;
  std::vector<Frame> stack_;
  int depth_ = 0;
  bool too_deep_ = false;
  bool result_ = false;
};

// The entry points: a spoiled (too deep) rendering counts as malformed.
template <class Render>
TruncatedText RenderCanonical(Render render) {
  TruncatedText result;
  TextWriter writer(result.text);
  result.truncated = render(writer);
  if (writer.too_deep()) return {};
  return result;
}

template <class Render>
std::string RenderDebug(Render render) {
  std::string text;
  TextWriter writer(text);
  render(writer);
  if (writer.too_deep()) return std::string(kMalformed);
  return text;
}

}  // namespace

void AppendEscapedString(std::string& out, std::string_view text) {
  base::AppendJSONString(out, text, {.html = true, .line_separators = true});
}

std::string EscapeString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  AppendEscapedString(out, text);
  return out;
}

std::string SortedOptions(std::string_view options) {
  std::vector<char32_t> runes;
  while (!options.empty()) {
    const base::RuneResult r = base::DecodeRune(options);
    runes.push_back(r.rune);
    options.remove_prefix(static_cast<std::size_t>(r.size));
  }
  std::sort(runes.begin(), runes.end());
  std::string sorted;
  for (char32_t r : runes) base::AppendRune(sorted, r);
  return sorted;
}

// The shortest digits that read back as f come from to_chars in scientific form (d.ddde±x); they
// are then laid out plainly for decimal exponents -4..5 and in E notation otherwise.
std::size_t FormatDoubleInto(char* out, double f) {
  char* o = out;
  auto put = [&o](std::string_view text) {
    std::memcpy(o, text.data(), text.size());
    o += text.size();
  };
  if (std::isnan(f)) {
    put("NaN");
    return 3;
  }
  if (std::isinf(f)) {
    put(f > 0 ? "Infinity" : "-Infinity");
    return static_cast<std::size_t>(o - out);
  }
  char sci[40];
  const auto [end, ec] = std::to_chars(sci, sci + sizeof sci, f, std::chars_format::scientific);
  (void)ec;  // 40 bytes hold the longest shortest form
  const char* p = sci;
  if (*p == '-') {
    *o++ = '-';
    ++p;
  }
  // Digits without the point, and the exponent.
  char digits[20];
  std::size_t n = 0;
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  int x = 0;
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, x);
  const std::string_view all(digits, n);

  if (x < -4 || x >= 6) {
    *o++ = digits[0];
    if (n > 1) {
      *o++ = '.';
      put(all.substr(1));
    }
    *o++ = 'E';
    *o++ = x < 0 ? '-' : '+';
    const unsigned ax = static_cast<unsigned>(x < 0 ? -x : x);
    if (ax < 10) *o++ = '0';
    o = std::to_chars(o, out + kMaxDoubleTextLength, ax).ptr;
  } else if (x < 0) {
    put("0.");
    std::memset(o, '0', static_cast<std::size_t>(-x - 1));
    o += -x - 1;
    put(all);
  } else if (const auto int_digits = static_cast<std::size_t>(x) + 1; n <= int_digits) {
    put(all);
    std::memset(o, '0', int_digits - n);
    o += int_digits - n;
    put(".0");  // a plain integer
  } else {
    put(all.substr(0, int_digits));
    *o++ = '.';
    put(all.substr(int_digits));
  }
  return static_cast<std::size_t>(o - out);
}

std::string FormatDouble(double f) {
  char text[kMaxDoubleTextLength];
  return std::string(text, FormatDoubleInto(text, f));
}

TruncatedText Value::StringN(int64_t n) const {
  return RenderCanonical([&](TextWriter& w) { return w.Value(type, data, n); });
}
std::string Value::String() const { return StringN(kNoLimit).text; }
std::string Value::DebugString() const {
  return RenderDebug([&](TextWriter& w) { w.ValueDebug(type, data); });
}

TruncatedText Element::StringN(int64_t n) const {
  return RenderCanonical([&](TextWriter& w) { return w.Element(bytes_, n); });
}
std::string Element::String() const { return StringN(kNoLimit).text; }
std::string Element::DebugString() const {
  return RenderDebug([&](TextWriter& w) { w.ElementDebug(bytes_); });
}

TruncatedText Document::StringN(int64_t n) const {
  return RenderCanonical([&](TextWriter& w) { return w.Document(bytes_, n, /*is_array=*/false); });
}
std::string Document::String() const { return StringN(kNoLimit).text; }
std::string Document::DebugString() const {
  return RenderDebug([&](TextWriter& w) { w.DocumentDebug(bytes_, /*is_array=*/false); });
}

TruncatedText Array::StringN(int64_t n) const {
  return RenderCanonical([&](TextWriter& w) { return w.Document(bytes_, n, /*is_array=*/true); });
}
std::string Array::String() const { return StringN(kNoLimit).text; }
std::string Array::DebugString() const {
  return RenderDebug([&](TextWriter& w) { w.DocumentDebug(bytes_, /*is_array=*/true); });
}

}  // namespace quarro::bsoncore
