/*
 * Renders one value as indented multi-line text by recursive descent. AppendDump starts a fresh
 * DumpState, whose Dump writes the type, length and capacity, then lets a method text or an opaque
 * rendering end the value before DumpContents descends into it. References go through DumpPointer,
 * which follows the chain and re-enters Dump for what it reaches. The two ignore flags are
 * one-shot messages from a caller to the next Dump or Indent, so each must be set directly before
 * the call it is meant for.
 */
#include "quarro-go/valuedump/dump.h"

#include <string>

#include "base/strconv.h"
#include "quarro-go/valuedump/common.h"
#include "quarro-go/valuedump/valuedump.h"

namespace quarrogo::valuedump::internal {
namespace {

using reflect::Kind;

class DumpState {
 public:
  DumpState(const ConfigState& cs, std::string& out) : cs_(cs), out_(out) {}

  void Dump(const reflect::Value& v);

 private:
  void Indent();
  void DumpPointer(const reflect::Value& v);
  void DumpElements(const reflect::Value& v);
  void DumpContents(const reflect::Value& v);
  bool DepthExceeded() const { return cs_.MaxDepth != 0 && depth_ > cs_.MaxDepth; }

  const ConfigState& cs_;
  std::string& out_;
  int depth_ = 0;
  // Handed with depth_ to WalkPointers at every reference and kept for the whole dump, which is
  // how a reference back to an enclosing value is recognised.
  AddressMap pointers_;
  bool ignore_next_type_ = false;
  bool ignore_next_indent_ = false;
};

void DumpState::Indent() {
  // Set when a map key or field name already stands on the line; it cancels one indent, then
  // clears itself so that the following lines are indented again.
  if (ignore_next_indent_) {
    ignore_next_indent_ = false;
    return;
  }
  for (int i = 0; i < depth_; ++i) out_ += cs_.Indent;
}

// "(**T)(0xaddr1->0xaddr2)(contents)", where the contents are "<nil>" at a null reference,
// "<already shown>" at a reference to a value an enclosing level is showing, and otherwise the
// value reached without its type.
void DumpState::DumpPointer(const reflect::Value& v) {
  PointerWalk w = WalkPointers(v, depth_, pointers_);
  out_ += '(';
  out_.append(static_cast<size_t>(w.indirects), '*');
  out_ += reflect::TypeName(w.reached);
  out_ += ')';
  if (!cs_.DisablePointerAddresses && !w.chain.empty()) {
    out_ += '(';
    for (size_t i = 0; i < w.chain.size(); ++i) {
      if (i > 0) out_ += "->";
      AppendAddress(out_, w.chain[i]);
    }
    out_ += ')';
  }
  out_ += '(';
  if (w.nil_found) {
    out_ += "<nil>";
  } else if (w.cycle_found) {
    out_ += "<already shown>";
  } else {
    // The type and opening parenthesis are already out, so the nested Dump must add neither a type
    // nor an indent; its output continues on this line.
    ignore_next_type_ = true;
    Dump(w.reached);
  }
  out_ += ')';
}

void DumpState::DumpElements(const reflect::Value& v) {
  const size_t n = v.Len();
  if (n == 0) return;
  const reflect::Type* elem = v.type()->elem();
  if (elem != nullptr && elem->kind == Kind::kUint8) {
    // Byte lists are shown as a hex dump, each line indented to the current depth; the indent
    // that would follow the last newline is trimmed so that the closing brace lines up.
    std::string indent;
    for (int i = 0; i < depth_; ++i) indent += cs_.Indent;
    std::string dump;
    AppendHexDump(dump, BytesOf(v));
    // With depth 1 and Indent " ", a dump "A\nB\n" becomes " A\n B\n " and the trim below drops
    // the last space.
    std::string text = indent;
    for (char c : dump) {
      text += c;
      if (c == '\n') text += indent;
    }
    if (!cs_.Indent.empty()) {
      size_t end = text.find_last_not_of(cs_.Indent);
      text.resize(end == std::string::npos ? 0 : end + 1);
    }
    out_ += text;
    return;
  }
  for (size_t i = 0; i < n; ++i) {
    Dump(Unwrap(v.Index(i)));
    out_ += i + 1 < n ? ",\n" : "\n";
  }
}

void DumpState::Dump(const reflect::Value& v) {
  const Kind kind = v.kind();
  if (kind == Kind::kInvalid) {
    out_ += "<invalid>";
    return;
  }
  if (kind == Kind::kPointer) {
    Indent();
    DumpPointer(v);
    return;
  }
  if (!ignore_next_type_) {
    Indent();
    out_ += '(';
    out_ += v.type()->name;
    out_ += ") ";
  }
  // Cleared before the contents are written, since values nested in this one must show their own
  // types.
  ignore_next_type_ = false;

  const LenCap lc = LenCapOf(v);
  // A length of 3 with capacity 4 gives "(len=3 cap=4) ", length 0 with capacity 4 gives "(cap=4)
  // ", and two zeros leave the parentheses out.
  const bool show_cap = !cs_.DisableCapacities && lc.cap != 0;
  if (lc.len != 0 || show_cap) {
    out_ += '(';
    if (lc.len != 0) out_ += "len=" + std::to_string(lc.len);
    if (show_cap) {
      if (lc.len != 0) out_ += ' ';
      out_ += "cap=" + std::to_string(lc.cap);
    }
    out_ += ") ";
  }

  if (!cs_.DisableMethods && kind != Kind::kInterface && HandleMethods(cs_, out_, v)) return;
  if (IsOpaque(v)) {
    AppendOpaque(out_, v);
    return;
  }
  DumpContents(v);
}

void DumpState::DumpContents(const reflect::Value& v) {
  if (AppendScalar(out_, v)) return;
  switch (v.kind()) {
    case Kind::kString:
      out_ += base::Quote(v.String());
      return;
    case Kind::kInterface:
      out_ += "<nil>";  // a dynamic value that holds something was unwrapped before
      return;
    case Kind::kSlice:
      // A nil slice shows "<nil>", while an empty one falls through and shows a pair of braces, so
      // the two stay distinguishable.
      if (v.IsNil()) {
        out_ += "<nil>";
        return;
      }
      [[fallthrough]];
    case Kind::kArray:
      out_ += "{\n";
      // Raised before the check, so with MaxDepth 1 the outermost container sits at depth 1 and is
      // shown, while one inside it reaches 2 and gets the marker.
      ++depth_;
      if (DepthExceeded()) {
        Indent();
        out_ += "<max depth reached>\n";
      } else {
        DumpElements(v);
      }
      --depth_;
      Indent();
      out_ += '}';
      return;
    case Kind::kMap: {
      if (v.IsNil()) {
        out_ += "<nil>";
        return;
      }
      out_ += "{\n";
      ++depth_;
      if (DepthExceeded()) {
        Indent();
        out_ += "<max depth reached>\n";
      } else {
        auto entries = MapEntriesFor(cs_, v);
        for (size_t i = 0; i < entries.size(); ++i) {
          Dump(Unwrap(entries[i].first));
          out_ += ": ";
          ignore_next_indent_ = true;
          Dump(Unwrap(entries[i].second));
          out_ += i + 1 < entries.size() ? ",\n" : "\n";
        }
      }
      --depth_;
      Indent();
      out_ += '}';
      return;
    }
    case Kind::kStruct: {
      out_ += "{\n";
      ++depth_;
      if (DepthExceeded()) {
        Indent();
        out_ += "<max depth reached>\n";
      } else {
        const size_t n = v.type()->NumField();
        for (size_t i = 0; i < n; ++i) {
          Indent();
          out_ += v.type()->FieldAt(i).name;
          out_ += ": ";
          // The field name took this line's indent, so the value must not add a second.
          ignore_next_indent_ = true;
          Dump(Unwrap(v.Field(i)));
          out_ += i + 1 < n ? ",\n" : "\n";
        }
      }
      --depth_;
      Indent();
      out_ += '}';
      return;
    }
    case Kind::kChan:
    case Kind::kFunc:
    case Kind::kUnsafePointer:
      AppendAddress(out_, HeldAddress(v));
      return;
    case Kind::kPointer:
    case Kind::kInvalid:
      return;  // handled by Dump
    default:
      return;  // the scalars, written by AppendScalar above
  }
}

}  // namespace

void AppendDump(const ConfigState& cs, std::string& out, const reflect::Value& v) {
  DumpState(cs, out).Dump(v);
}

}  // namespace quarrogo::valuedump::internal
