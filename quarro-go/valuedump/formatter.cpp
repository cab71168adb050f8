#include "quarro-go/valuedump/formatter.h"

#include <array>
#include <string>

#include "base/bytes.h"
#include "base/format.h"
#include "base/strconv.h"
#include "quarro-go/valuedump/common.h"
#include "quarro-go/valuedump/valuedump.h"

namespace quarrogo::valuedump {
namespace {

namespace reflect = base::reflect;
using internal::AddressMap;
using reflect::Kind;

// Because the directive is rebuilt for one scalar at a time, width and flags apply to the elements
// and not to the list: "%04d" over 7 and 12 gives "[0007 0012]".
std::string PrintBare(const Directive& d, const base::FormatArg& arg) {
  const std::array<base::FormatArg, 1> args{arg};
  return base::VSprintf(d.Rebuild(), args);
}

// The standard rendering of a bare value under a directive other than "v": scalars, texts and
// byte lists go to base::Sprintf; containers are walked as the standard printer walks them
// ("[a b]", "map[k:v]", "{a b}", "&{...}" for a reference at the top), applying the directive to
// every scalar inside.
void AppendBare(std::string& out, const reflect::Value& v, const Directive& d, int depth) {
  if (d.verb == 'T') {
    out += v.IsValid() ? v.type()->name : std::string("<nil>");
    return;
  }
  if (!v.IsValid()) {
    out += depth == 0 ? PrintBare(d, base::MakeFormatArg(nullptr)) : std::string("<nil>");
    return;
  }
  if (internal::IsOpaque(v)) {
    std::string text;
    internal::AppendOpaque(text, v);
    out += PrintBare(d, base::MakeFormatArg(text));
    return;
  }
  switch (v.kind()) {
    case Kind::kBool:
      out += PrintBare(d, base::MakeFormatArg(v.Bool()));
      return;
    case Kind::kInt:
    case Kind::kInt8:
    case Kind::kInt16:
    case Kind::kInt32:
    case Kind::kInt64:
      out += PrintBare(d, base::MakeFormatArg(v.Int()));
      return;
    case Kind::kUint:
    case Kind::kUint8:
    case Kind::kUint16:
    case Kind::kUint32:
    case Kind::kUint64:
    case Kind::kUintptr:
      out += PrintBare(d, base::MakeFormatArg(v.Uint()));
      return;
    case Kind::kFloat32:
      out += PrintBare(d, base::MakeFormatArg(static_cast<float>(v.Float())));
      return;
    case Kind::kFloat64:
      out += PrintBare(d, base::MakeFormatArg(v.Float()));
      return;
    case Kind::kComplex64:
    case Kind::kComplex128:
      internal::AppendComplex(out, v);
      return;
    case Kind::kString:
      out += PrintBare(d, base::MakeFormatArg(v.String()));
      return;
    case Kind::kSlice:
    case Kind::kArray: {
      const reflect::Type* elem = v.type()->elem();
      // These four verbs treat bytes as one text; under others the list is walked, so bytes 1 and
      // 2 under "%d" give "[1 2]".
      if (elem != nullptr && elem->kind == Kind::kUint8 &&
          (d.verb == 's' || d.verb == 'q' || d.verb == 'x' || d.verb == 'X')) {
        std::vector<uint8_t> bytes = internal::BytesOf(v);
        out += PrintBare(d, base::MakeFormatArg(bytes));
        return;
      }
      out += '[';
      for (size_t i = 0; i < v.Len(); ++i) {
        if (i > 0) out += ' ';
        AppendBare(out, v.Index(i), d, depth + 1);
      }
      out += ']';
      return;
    }
    case Kind::kMap: {
      // A local configuration is used in place of the caller's, so entries come out in key order
      // even when the caller left SortKeys off.
      ConfigState sorted;
      sorted.SortKeys = true;
      sorted.DisableMethods = true;
      out += "map[";
      auto entries = internal::MapEntriesFor(sorted, v);
      for (size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) out += ' ';
        AppendBare(out, entries[i].first, d, depth + 1);
        out += ':';
        AppendBare(out, entries[i].second, d, depth + 1);
      }
      out += ']';
      return;
    }
    case Kind::kStruct:
      out += '{';
      for (size_t i = 0; i < v.type()->NumField(); ++i) {
        if (i > 0) out += ' ';
        AppendBare(out, v.Field(i), d, depth + 1);
      }
      out += '}';
      return;
    case Kind::kInterface:
      if (v.IsNil()) {
        out += "<nil>";
      } else {
        AppendBare(out, v.Elem(), d, depth + 1);
      }
      return;
    case Kind::kPointer: {
      reflect::Value elem = v.Elem();
      // Only a reference at the top is followed, and only to a container. Deeper ones print as an
      // address, so a node that points to itself ends after one level instead of recursing without
      // end.
      if (depth == 0 && elem.IsValid()) {
        Kind k = elem.kind();
        if (k == Kind::kStruct || k == Kind::kArray || k == Kind::kSlice || k == Kind::kMap) {
          out += '&';
          AppendBare(out, elem, d, depth + 1);
          return;
        }
      }
      base::FormatArg arg =
          base::MakeFormatArg(static_cast<const void*>(elem.IsValid() ? elem.ptr() : nullptr));
      out += PrintBare(d, arg);
      return;
    }
    case Kind::kChan:
    case Kind::kFunc:
    case Kind::kUnsafePointer:
      out += PrintBare(
          d, base::MakeFormatArg(reinterpret_cast<const void*>(internal::HeldAddress(v))));
      return;
    case Kind::kInvalid:
      return;
  }
}

// The "v" directive: the compact rendering with its per-argument state.
class FormatState {
 public:
  // Only "#" and "+" are carried over; width, precision and the other flags have no effect on the
  // "v" form.
  FormatState(const ConfigState& cs, const Directive& d, std::string& out)
      : cs_(cs), sharp_(d.sharp), plus_(d.plus), out_(out) {}

  void Format(const reflect::Value& v);

 private:
  void FormatPointer(const reflect::Value& v);
  void FormatContents(const reflect::Value& v);
  bool DepthExceeded() const { return cs_.MaxDepth != 0 && depth_ > cs_.MaxDepth; }
  // Unwrapping here also shows the type of what a dynamic value holds under "#".
  reflect::Value Unpack(const reflect::Value& v) {
    if (v.kind() != Kind::kInterface) return v;
    // A container's type does not tell what a dynamic element holds, so the suppression set by the
    // list and map loops is lifted here.
    ignore_next_type_ = false;
    return internal::Unwrap(v);
  }

  const ConfigState& cs_;
  const bool sharp_;
  const bool plus_;
  std::string& out_;
  int depth_ = 0;
  AddressMap pointers_;
  bool ignore_next_type_ = false;
};

void FormatState::FormatPointer(const reflect::Value& v) {
  const bool show_types = sharp_;
  // Without "#", or where the enclosing container's type already covers it, a nil reference needs
  // no marker. Under "#" with types wanted it goes on, to be written with its type.
  if (v.IsNil() && (!show_types || ignore_next_type_)) {
    out_ += "<nil>";
    return;
  }
  internal::PointerWalk w = internal::WalkPointers(v, depth_, pointers_);
  const std::string type_name = reflect::TypeName(w.reached);
  if (show_types && !ignore_next_type_) {
    out_ += '(';
    out_.append(static_cast<size_t>(w.indirects), '*');
    out_ += type_name;
    out_ += ')';
  } else {
    int indirects = w.indirects;
    // When the walk stops at a nil or a cycle, the reached type can still be a reference, and its
    // stars belong in the marker: one step to a type named "*int" gives 1 + 1, so "<**>".
    if (w.nil_found || w.cycle_found) {
      for (char c : type_name) indirects += c == '*' ? 1 : 0;
    }
    out_ += '<';
    out_.append(static_cast<size_t>(indirects), '*');
    out_ += '>';
  }
  // The addresses depend on "+" alone; DisablePointerAddresses is not consulted in this form.
  if (plus_ && !w.chain.empty()) {
    out_ += '(';
    for (size_t i = 0; i < w.chain.size(); ++i) {
      if (i > 0) out_ += "->";
      internal::AppendAddress(out_, w.chain[i]);
    }
    out_ += ')';
  }
  if (w.nil_found) {
    out_ += "<nil>";
  } else if (w.cycle_found) {
    out_ += "<shown>";
  } else {
    ignore_next_type_ = true;
    Format(w.reached);
  }
}

void FormatState::Format(const reflect::Value& v) {
  const Kind kind = v.kind();
  if (kind == Kind::kInvalid) {
    out_ += "<invalid>";
    return;
  }
  if (kind == Kind::kPointer) {
    FormatPointer(v);
    return;
  }
  if (!ignore_next_type_ && sharp_) {
    out_ += '(';
    out_ += v.type()->name;
    out_ += ')';
  }
  ignore_next_type_ = false;
  if (!cs_.DisableMethods && kind != Kind::kInterface && internal::HandleMethods(cs_, out_, v)) {
    return;
  }
  if (internal::IsOpaque(v)) {
    internal::AppendOpaque(out_, v);
    return;
  }
  FormatContents(v);
}

void FormatState::FormatContents(const reflect::Value& v) {
  if (internal::AppendScalar(out_, v)) return;
  switch (v.kind()) {
    case Kind::kString:
      out_ += v.String();
      return;
    case Kind::kInterface:
      out_ += "<nil>";
      return;
    case Kind::kSlice:
      if (v.IsNil()) {
        out_ += "<nil>";
        return;
      }
      [[fallthrough]];
    case Kind::kArray: {
      out_ += '[';
      ++depth_;
      // depth_ already counts this container, so with MaxDepth 1 a list of two lists shows as
      // "[[<max>] [<max>]]".
      if (DepthExceeded()) {
        out_ += "<max>";
      } else {
        const size_t n = v.Len();
        for (size_t i = 0; i < n; ++i) {
          if (i > 0) out_ += ' ';
          // The list's type already tells the element type. Format may clear the flag, so it is
          // set anew for each element.
          ignore_next_type_ = true;
          Format(Unpack(v.Index(i)));
        }
      }
      --depth_;
      out_ += ']';
      return;
    }
    case Kind::kMap: {
      if (v.IsNil()) {
        out_ += "<nil>";
        return;
      }
      out_ += "map[";
      ++depth_;
      if (DepthExceeded()) {
        out_ += "<max>";
      } else {
        auto entries = internal::MapEntriesFor(cs_, v);
        for (size_t i = 0; i < entries.size(); ++i) {
          if (i > 0) out_ += ' ';
          ignore_next_type_ = true;
          Format(Unpack(entries[i].first));
          out_ += ':';
          ignore_next_type_ = true;
          Format(Unpack(entries[i].second));
        }
      }
      --depth_;
      out_ += ']';
      return;
    }
    case Kind::kStruct: {
      out_ += '{';
      ++depth_;
      if (DepthExceeded()) {
        out_ += "<max>";
      } else {
        const size_t n = v.type()->NumField();
        for (size_t i = 0; i < n; ++i) {
          if (i > 0) out_ += ' ';
          if (plus_ || sharp_) {
            out_ += v.type()->FieldAt(i).name;
            out_ += ':';
          }
          // No suppression here, unlike for elements and entries: a struct's type name does not
          // tell its field types, so "#" shows them.
          Format(Unpack(v.Field(i)));
        }
      }
      --depth_;
      out_ += '}';
      return;
    }
    case Kind::kChan:
    case Kind::kFunc:
    case Kind::kUnsafePointer:
      internal::AppendAddress(out_, internal::HeldAddress(v));
      return;
    case Kind::kPointer:
    case Kind::kInvalid:
      return;  // handled by Format
    default:
      return;  // the scalars, written by AppendScalar above
  }
}

}  // namespace

std::string Directive::Rebuild() const {
  std::string s = "%";
  if (zero) s += '0';
  if (minus) s += '-';
  if (plus) s += '+';
  if (sharp) s += '#';
  if (space) s += ' ';
  // Presence is tested, not the value, so an explicit zero survives: "%.f" parses to precision 0
  // and is rebuilt as "%.0f".
  if (wid_present) s += std::to_string(wid);
  if (prec_present) s += "." + std::to_string(prec);
  base::AppendRune(s, verb);
  return s;
}

std::optional<Directive> ParseDirective(std::string_view text) {
  if (text.size() < 2 || text[0] != '%') return std::nullopt;
  Directive d;
  size_t i = 1;
  for (; i < text.size(); ++i) {
    char c = text[i];
    // Left alignment wins over zero padding in either order: "%-08d" and "%0-8d" both end with
    // minus set, zero clear and width 8.
    if (c == '0')
      d.zero = !d.minus;
    else if (c == '-') {
      d.minus = true;
      d.zero = false;
    } else if (c == '+')
      d.plus = true;
    else if (c == '#')
      d.sharp = true;
    else if (c == ' ')
      d.space = true;
    else
      break;
  }
  auto digits = [&](int& out) {
    bool any = false;
    out = 0;
    // The bound keeps the number from overflowing, as the largest result is 999999 * 10 + 9. In
    // "%12345678d" reading stops after the 7, the 8 is then taken as the verb, and the size test
    // below rejects the text.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && out < 1000000) {
      out = out * 10 + (text[i++] - '0');
      any = true;
    }
    return any;
  };
  d.wid_present = digits(d.wid);
  if (i < text.size() && text[i] == '.') {
    ++i;
    digits(d.prec);
    d.prec_present = true;
  }
  if (i >= text.size()) return std::nullopt;
  base::RuneResult r = base::DecodeRune(text.substr(i));
  // The verb must be the final rune, so "%dx" fails, and so does "%*d", where "*" is taken as the
  // verb. "%%" consumes no value and fails too.
  if (i + static_cast<size_t>(r.size) != text.size() || r.rune == '%') return std::nullopt;
  d.verb = r.rune;
  return d;
}

std::string Formatter::Format(std::string_view directive) const {
  std::optional<Directive> d = ParseDirective(directive);
  if (!d) return "%!(BADDIRECTIVE)";
  std::string out;
  AppendTo(out, *d);
  return out;
}

void Formatter::AppendTo(std::string& out, const Directive& d) const {
  // An argument handed in as a dynamic value is seen as what it holds, as any argument would be.
  reflect::Value v = internal::Unwrap(value_);
  // A value that is still an interface after unwrapping holds nothing, so it is treated like an
  // absent argument.
  if (v.kind() == Kind::kInterface) v = reflect::Value();
  if (d.verb != 'v') {
    AppendBare(out, v, d, 0);
    return;
  }
  if (!v.IsValid()) {
    if (d.sharp) out += "(interface {})";
    out += "<nil>";
    return;
  }
  // A temporary state per call starts with an empty address map, so a value shown by an earlier
  // call is rendered in full again.
  FormatState(*cs_, d, out).Format(v);
}

}  // namespace quarrogo::valuedump
