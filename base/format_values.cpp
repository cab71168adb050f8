// How each kind of argument prints under each verb, and the "%!verb(type=value)" text of a verb
// it cannot take.

#include "base/format_printer.h"

#include "base/bytes.h"
#include "base/duration.h"

namespace base::format_internal {

// An error reports its own type name through err. Other kinds go through the type_name function,
// and an argument without one is named "<nil>".
std::string Printer::TypeNameOfArg(const FormatArg& arg) const {
  if (arg.kind == FormatArg::Kind::kError) {
    return arg.err->IsNil() ? "<nil>" : std::string(arg.err->TypeName());
  }
  if (arg.type_name == nullptr) return "<nil>";
  return arg.type_name();
}

// A null pointer and an empty optional do not count as nil here: they keep their type name and are
// dealt with in PrintPointer and the kOptional case.
bool Printer::IsNil(const FormatArg& arg) {
  return arg.kind == FormatArg::Kind::kNil ||
         (arg.kind == FormatArg::Kind::kError && arg.err->IsNil());
}

// "%!verb(type=value)": a verb the value cannot take. The value is printed as %v with the
// current flags.
void Printer::BadVerb(char32_t verb) {
  erroring_ = true;
  buf_ += "%!";
  AppendRune(buf_, verb);
  buf_ += '(';
  // Relies on arg_, which PrintArg keeps pointing at the value being printed. A nil value has no
  // type to show, so %d gives "%!d(<nil>)".
  if (arg_ == nullptr || IsNil(*arg_)) {
    buf_ += "<nil>";
  } else {
    buf_ += TypeNameOfArg(*arg_);
    buf_ += '=';
    // This cannot lead back into BadVerb: each kind accepts 'v', so the recursion ends once the
    // value is printed.
    PrintArg(*arg_, 'v', depth_);
  }
  buf_ += ')';
  erroring_ = false;
}

void Printer::PrintBool(bool v, char32_t verb) {
  if (verb == 't' || verb == 'v') {
    Pad(v ? "true" : "false");
  } else {
    BadVerb(verb);
  }
}

// Signed values arrive as their 64-bit two's complement pattern: -1 comes in as
// 0xFFFFFFFFFFFFFFFF, and is_signed tells FmtInteger how to read it.
void Printer::PrintInteger(uint64_t v, bool is_signed, char32_t verb) {
  switch (verb) {
    case 'v':
      if (f_.sharp_v && !is_signed) {
        Fmt0x64(v, true);
      } else {
        FmtInteger(v, 10, is_signed, verb, kLowerDigits);
      }
      return;
    case 'd':
      FmtInteger(v, 10, is_signed, verb, kLowerDigits);
      return;
    case 'b':
      FmtInteger(v, 2, is_signed, verb, kLowerDigits);
      return;
    case 'o':
    case 'O':
      FmtInteger(v, 8, is_signed, verb, kLowerDigits);
      return;
    case 'x':
      FmtInteger(v, 16, is_signed, verb, kLowerDigits);
      return;
    case 'X':
      FmtInteger(v, 16, is_signed, verb, kUpperDigits);
      return;
    case 'c':
      FmtC(v);
      return;
    case 'q':
      FmtQc(v);
      return;
    case 'U':
      FmtUnicode(v);
      return;
    default:
      BadVerb(verb);
      return;
  }
}

void Printer::PrintFloat(double v, int size, char32_t verb) {
  switch (verb) {
    case 'v':
      FmtFloat(v, size, 'g', -1);
      return;
    case 'g':
    case 'G':
      FmtFloat(v, size, static_cast<char>(verb), -1);
      return;
    case 'e':
    case 'E':
    case 'f':
      FmtFloat(v, size, static_cast<char>(verb), 6);
      return;
    case 'F':
      FmtFloat(v, size, 'f', 6);
      return;
    default:
      BadVerb(verb);
      return;
  }
}

// Also prints the text obtained from errors, durations and stringers. Stringable gates those
// calls, so a verb added here reaches them only if it is added there too.
void Printer::PrintString(std::string_view v, char32_t verb) {
  switch (verb) {
    case 'v':
      if (f_.sharp_v) {
        FmtQ(v);
      } else {
        FmtS(v);
      }
      return;
    case 's':
      FmtS(v);
      return;
    case 'x':
      FmtSbx(v, kLowerDigits);
      return;
    case 'X':
      FmtSbx(v, kUpperDigits);
      return;
    case 'q':
      FmtQ(v);
      return;
    default:
      BadVerb(verb);
      return;
  }
}

bool Printer::Stringable(char32_t verb) {
  return verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q';
}

// Under %v and %d the bytes print as numbers, "hi" giving [104 105], or []byte{0x68, 0x69} under
// %#v. No verb is refused for the sequence as a whole.
void Printer::PrintBytes(std::string_view v, char32_t verb) {
  switch (verb) {
    case 'v':
    case 'd':
      if (f_.sharp_v) {
        buf_ += "[]byte{";
        for (size_t i = 0; i < v.size(); ++i) {
          if (i > 0) buf_ += ", ";
          Fmt0x64(static_cast<uint8_t>(v[i]), true);
        }
        buf_ += '}';
      } else {
        buf_ += '[';
        for (size_t i = 0; i < v.size(); ++i) {
          if (i > 0) buf_ += ' ';
          // The cast to uint8_t comes first because char may be signed: byte 0xFF must print as
          // 255, not as a sign-extended 64-bit value.
          FmtInteger(static_cast<uint8_t>(v[i]), 10, false, verb, kLowerDigits);
        }
        buf_ += ']';
      }
      return;
    case 's':
      FmtS(v);
      return;
    case 'x':
      FmtSbx(v, kLowerDigits);
      return;
    case 'X':
      FmtSbx(v, kUpperDigits);
      return;
    case 'q':
      FmtQ(v);
      return;
    default:
      // Any other verb applies to each byte, as for other sequences.
      buf_ += '[';
      for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) buf_ += ' ';
        const FormatArg elem = MakeFormatArg(static_cast<uint8_t>(v[i]));
        // Going through PrintArg makes the byte the current argument, so a refused verb such as %t
        // is reported once per byte, with the byte's type.
        PrintArg(elem, verb, depth_ + 1);
      }
      buf_ += ']';
      return;
  }
}

// Null depends on the verb: %v gives <nil>, %#v gives (type)(nil), and %p and the integer verbs
// print the address 0. The type name comes from arg_, so callers must go through PrintArg.
void Printer::PrintPointer(const void* p, char32_t verb) {
  const auto u = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
  switch (verb) {
    case 'v':
      if (f_.sharp_v) {
        buf_ += '(';
        buf_ += TypeNameOfArg(*arg_);
        buf_ += ")(";
        if (u == 0) {
          buf_ += "nil";
        } else {
          Fmt0x64(u, true);
        }
        buf_ += ')';
      } else if (u == 0) {
        Pad("<nil>");
      } else {
        Fmt0x64(u, !f_.sharp);
      }
      return;
    case 'p':
      Fmt0x64(u, !f_.sharp);
      return;
    case 'b':
    case 'o':
    case 'd':
    case 'x':
    case 'X':
      PrintInteger(u, false, verb);
      return;
    default:
      BadVerb(verb);
      return;
  }
}

// Elements are fetched one at a time through the elem callback and take the list's verb, so %d on
// 1 and 2 gives [1 2]. An empty list still prints its brackets.
void Printer::PrintList(const FormatArg& arg, char32_t verb, int depth) {
  if (f_.sharp_v) {
    buf_ += TypeNameOfArg(arg);
    buf_ += '{';
    for (size_t i = 0; i < arg.list.size; ++i) {
      if (i > 0) buf_ += ", ";
      const FormatArg elem = arg.list.elem(arg.list.obj, i);
      PrintArg(elem, verb, depth + 1);
    }
    buf_ += '}';
    return;
  }
  buf_ += '[';
  for (size_t i = 0; i < arg.list.size; ++i) {
    if (i > 0) buf_ += ' ';
    const FormatArg elem = arg.list.elem(arg.list.obj, i);
    PrintArg(elem, verb, depth + 1);
  }
  buf_ += ']';
}

void Printer::PrintArg(const FormatArg& arg, char32_t verb, int depth) {
  // BadVerb and PrintPointer read arg_, and elements are locals of the loops that print them.
  // Without putting the outer argument back, arg_ would point at a dead element.
  const FormatArg* saved_arg = arg_;
  const int saved_depth = depth_;
  arg_ = &arg;
  depth_ = depth;
  PrintArgInner(arg, verb, depth);
  arg_ = saved_arg;
  depth_ = saved_depth;
}

void Printer::PrintArgInner(const FormatArg& arg, char32_t verb, int depth) {
  using Kind = FormatArg::Kind;
  if (IsNil(arg)) {
    if (arg.kind == Kind::kError && depth > 0) {
      buf_ += "<nil>";  // a null error inside a sequence prints plainly, whatever the verb
    } else if (verb == 'T' || verb == 'v') {
      Pad("<nil>");
    } else {
      BadVerb(verb);
    }
    return;
  }
  // Answered before the switch, so that a list or optional names its own type instead of handing
  // %T to its elements.
  if (verb == 'T') {
    FmtS(TypeNameOfArg(arg));
    return;
  }
  // Refused for the value as a whole; past this point a list would pass 'p' on and report it for
  // each element.
  if (verb == 'p' && arg.kind != Kind::kPointer) {
    BadVerb(verb);
    return;
  }
  if (verb == 'w') {
    // %w takes an error, and only in Errorf; there it prints as %v.
    if (arg.kind != Kind::kError || !wrap_errs_) {
      BadVerb(verb);
      return;
    }
    verb = 'v';
  }
  switch (arg.kind) {
    case Kind::kBool:
      PrintBool(arg.b, verb);
      return;
    case Kind::kInt:
      PrintInteger(static_cast<uint64_t>(arg.i), true, verb);
      return;
    case Kind::kUint:
      PrintInteger(arg.u, false, verb);
      return;
    case Kind::kFloat32:
      PrintFloat(arg.f, 32, verb);
      return;
    case Kind::kFloat64:
      PrintFloat(arg.f, 64, verb);
      return;
    case Kind::kString:
      PrintString(std::string_view(arg.text.data, arg.text.size), verb);
      return;
    case Kind::kBytes:
      PrintBytes(std::string_view(arg.text.data, arg.text.size), verb);
      return;
    case Kind::kError:
      if (f_.sharp_v) {
        // The message is written bare under %#v; PrintString would quote it.
        FmtS(arg.err->Message());
      } else if (Stringable(verb)) {
        PrintString(arg.err->Message(), verb);
      } else {
        BadVerb(verb);
      }
      return;
    case Kind::kDuration:
      // A duration reads as text under the text verbs; %#v and the integer verbs show its raw
      // count as a signed number.
      if (!f_.sharp_v && Stringable(verb)) {
        PrintString(FormatDuration(Duration(arg.i)), verb);
      } else {
        PrintInteger(static_cast<uint64_t>(arg.i), true, verb);
      }
      return;
    case Kind::kStringer: {
      std::string text;
      if (f_.sharp_v && arg.user.go_string_fn != nullptr) {
        arg.user.go_string_fn(arg.user.obj, text);
        FmtS(text);
        return;
      }
      // At least one of the two functions must be set: go_string_fn is called unchecked when
      // string_fn is null.
      if (arg.user.string_fn != nullptr) {
        arg.user.string_fn(arg.user.obj, text);
      } else {
        arg.user.go_string_fn(arg.user.obj, text);
      }
      if (f_.sharp_v) {
        FmtS(text);
      } else if (Stringable(verb)) {
        PrintString(text, verb);
      } else {
        BadVerb(verb);
      }
      return;
    }
    case Kind::kPointer:
      PrintPointer(arg.ptr, verb);
      return;
    case Kind::kOptional:
      if (arg.list.size == 0) {
        if (verb == 'v') {
          Pad("<nil>");
        } else {
          BadVerb(verb);
        }
      } else {
        const FormatArg elem = arg.list.elem(arg.list.obj, 0);
        // The optional adds no level: its content prints at the same depth, so a null error in a
        // top-level optional still follows the top-level rule.
        PrintArg(elem, verb, depth);
      }
      return;
    case Kind::kList:
      PrintList(arg, verb, depth);
      return;
    case Kind::kNil:
      return;  // handled above
  }
}

}  // namespace base::format_internal
