// Printf-style formatting with the verbs, flags and texts of Go's fmt package,
// which the system's messages are written in: "%v", "%q", "%#q", "%T", "%5.2f", "%w",
// "%!d(string=x)". Arguments are erased into small FormatArg views on the stack; the interpreter
// (format_printer.h) reads the format string in format.cpp, picks each argument's printing in
// format_values.cpp and pads numbers, texts and bytes in format_encoders.cpp. All functions are
// pure and may be called from any thread.
//
//   base::Sprintf("copied %d of %d (%.1f%%) in %v", 3, 4, 75.0, base::Duration(1500000))
//       == "copied 3 of 4 (75.0%) in 1.5ms"
//   base::Error err = base::Errorf("reading %q: %w", name, cause);   // base::Is(err, cause)
//
// Values print as follows: integers of every width, float and double, bool, std::string,
// std::string_view and C strings, base::Error (its Message(); a null error is "<nil>" for %v),
// base::Duration and other std::chrono durations (their compact text, "1m30s"), byte sequences
// (std::vector<uint8_t>, std::span<const uint8_t>: "[1 2 3]", or text for %s and hex for %x),
// random-access containers and spans of printable values ("[a b c]"), std::optional (the value or
// "<nil>"), pointers (an address; nullptr is "<nil>"), enums (their underlying integer), and types
// with a member `std::string String() const` (used for %v %s %q %x %X) or a free function
// `std::string GoString(const T&)` found by argument-dependent lookup (used for %#v).
//
// %T prints TypeNameOf<T>::Name(): "int", "int64", "uint8", "float64", "string", "bool", "[]int",
// the error's TypeName() for errors; other types give a static `kTypeName` member, specialise
// TypeNameOf, or fall back to their demangled C++ name.

#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "base/error.h"

namespace base {

// The demangled C++ name of a type, as TypeNameOf falls back to.
std::string DemangledTypeName(const std::type_info& info);

namespace internal_format {
// The names of the built-in kinds, in Go's spelling; null for every other type.
template <class T>
constexpr const char* BuiltinTypeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, char> || std::is_same_v<T, char8_t>) {
    return "uint8";  // bytes
  } else if constexpr (std::is_same_v<T, char32_t> || std::is_same_v<T, wchar_t>) {
    return "int32";  // code points
  } else if constexpr (std::is_same_v<T, int>) {
    return "int";
  } else if constexpr (std::is_same_v<T, unsigned>) {
    return "uint";
  } else if constexpr (std::is_integral_v<T>) {
    constexpr const char* kSigned[] = {"int8",  "int16", nullptr, "int32",
                                       nullptr, nullptr, nullptr, "int64"};
    constexpr const char* kUnsigned[] = {"uint8", "uint16", nullptr, "uint32",
                                         nullptr, nullptr,  nullptr, "uint64"};
    return std::is_signed_v<T> ? kSigned[sizeof(T) - 1] : kUnsigned[sizeof(T) - 1];
  } else if constexpr (std::is_same_v<T, float>) {
    return "float32";
  } else if constexpr (std::is_floating_point_v<T>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
                       std::is_same_v<T, const char*> || std::is_same_v<T, char*> ||
                       (std::is_array_v<T> && std::is_same_v<std::remove_extent_t<T>, char>)) {
    return "string";
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return "<nil>";
  } else if constexpr (std::is_same_v<T, Error>) {
    return "error";  // only for containers of errors; an error value prints its TypeName()
  } else {
    return nullptr;
  }
}
}  // namespace internal_format

// The name %T prints for a T. A type of your own declares it with a static member
// `static constexpr std::string_view kTypeName = "my.Id";` or a specialisation:
//   template <> struct base::TypeNameOf<my::Id> { static std::string Name() { return "my.Id"; } };
// Otherwise the demangled C++ name is used.
template <class T, class Enable = void>
struct TypeNameOf {
  static std::string Name() {
    if constexpr (internal_format::BuiltinTypeName<T>() != nullptr) {
      return internal_format::BuiltinTypeName<T>();
    } else if constexpr (requires { T::kTypeName; }) {
      return std::string(T::kTypeName);
    } else {
      return DemangledTypeName(typeid(T));
    }
  }
};

namespace internal_format {
template <class T>
inline constexpr bool kAlwaysFalse = false;
template <class T>
struct IsStdOptional : std::false_type {};
template <class T>
struct IsStdOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsChronoDuration : std::false_type {};
template <class R, class P>
struct IsChronoDuration<std::chrono::duration<R, P>> : std::true_type {};

// Text-like values: everything a std::string_view can be made from.
template <class T>
concept StringLike = std::is_convertible_v<const T&, std::string_view>;
}  // namespace internal_format

template <class R, class P>
struct TypeNameOf<std::chrono::duration<R, P>> {
  static std::string Name() { return "base::Duration"; }
};
template <class T, class A>
struct TypeNameOf<std::vector<T, A>> {
  static std::string Name() { return "[]" + TypeNameOf<std::remove_cv_t<T>>::Name(); }
};
template <class T, size_t E>
struct TypeNameOf<std::span<T, E>> {
  static std::string Name() { return "[]" + TypeNameOf<std::remove_cv_t<T>>::Name(); }
};
template <class T, size_t N>
struct TypeNameOf<std::array<T, N>> {
  static std::string Name() {
    return "[" + std::to_string(N) + "]" + TypeNameOf<std::remove_cv_t<T>>::Name();
  }
};
template <class T>
struct TypeNameOf<std::optional<T>> {
  static std::string Name() { return "*" + TypeNameOf<std::remove_cv_t<T>>::Name(); }
};
template <class T>
struct TypeNameOf<T*> {
  static std::string Name() {
    if constexpr (std::is_same_v<std::remove_cv_t<T>, char>) {
      return "string";  // C strings print as text
    } else {
      return "*" + TypeNameOf<std::remove_cv_t<T>>::Name();
    }
  }
};

// One argument of a formatting call: a kind, the value or a view of it, and how to name its type.
// Views point into the caller's argument, which must outlive the call the FormatArg is passed to.
// Trivially copyable; build one with MakeFormatArg.
struct FormatArg {
  enum class Kind : uint8_t {
    kNil,  // nullptr, a null C string
    kBool,
    kInt,   // signed integers and enums over them
    kUint,  // unsigned integers and enums over them
    kFloat32,
    kFloat64,
    kString,
    kBytes,     // contiguous uint8_t sequences
    kError,     // base::Error, possibly null
    kDuration,  // nanoseconds, printed in the compact text form
    kPointer,
    kStringer,  // a value with String() and/or GoString()
    kList,      // random-access sequence of other values
    kOptional,  // a list of zero or one values that prints as its value or "<nil>"
  };
  using TextFn = void (*)(const void* obj, std::string& out);
  using ElemFn = FormatArg (*)(const void* obj, size_t index);
  struct Text {  // kString, kBytes
    const char* data;
    size_t size;
  };
  struct User {  // kStringer
    const void* obj;
    TextFn string_fn;     // String(), or null
    TextFn go_string_fn;  // GoString(), or null
  };
  struct List {  // kList, kOptional
    const void* obj;
    size_t size;
    ElemFn elem;
  };

  Kind kind = Kind::kNil;
  std::string (*type_name)() = nullptr;  // null for kNil and kError
  union {
    bool b;
    int64_t i;
    uint64_t u;
    double f;
    Text text;
    const Error* err;  // kError
    const void* ptr;   // kPointer
    User user;
    List list;
  };

  FormatArg() : u(0) {}
};

template <class T>
FormatArg MakeFormatArg(const T& v);

namespace internal_format {

template <class T>
std::string TypeName() {
  return TypeNameOf<std::remove_cv_t<T>>::Name();
}

template <class T>
void CallString(const void* obj, std::string& out) {
  out = static_cast<const T*>(obj)->String();
}
template <class T>
void CallGoString(const void* obj, std::string& out) {
  out = GoString(*static_cast<const T*>(obj));
}
template <class R>
FormatArg ListElem(const void* obj, size_t index) {
  const R& range = *static_cast<const R*>(obj);
  return MakeFormatArg(std::ranges::begin(range)[static_cast<std::ptrdiff_t>(index)]);
}
template <class O>
FormatArg OptionalElem(const void* obj, size_t) {
  return MakeFormatArg(**static_cast<const O*>(obj));
}

template <class T>
concept HasString = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};
template <class T>
concept HasGoString = requires(const T& v) {
  { GoString(v) } -> std::convertible_to<std::string>;
};
template <class T>
concept ByteSequence =
    std::ranges::contiguous_range<const T> && std::ranges::sized_range<const T> &&
    std::is_same_v<std::remove_cv_t<std::ranges::range_value_t<const T>>, uint8_t>;

}  // namespace internal_format

template <class T>
FormatArg MakeFormatArg(const T& v) {
  using U = std::remove_cv_t<T>;
  namespace fi = internal_format;
  FormatArg a;
  a.type_name = &fi::TypeName<U>;
  if constexpr (std::is_same_v<U, bool>) {
    a.kind = FormatArg::Kind::kBool;
    a.b = v;
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    a.kind = FormatArg::Kind::kNil;
    a.type_name = nullptr;
  } else if constexpr (std::is_same_v<U, Error>) {
    a.kind = FormatArg::Kind::kError;
    a.type_name = nullptr;
    a.err = &v;
  } else if constexpr (std::is_same_v<std::decay_t<U>, const char*> ||
                       std::is_same_v<std::decay_t<U>, char*>) {
    const char* p = v;
    if (p == nullptr) {
      a.kind = FormatArg::Kind::kNil;
      a.type_name = nullptr;
    } else {
      std::string_view s(p);
      a.kind = FormatArg::Kind::kString;
      a.text = {s.data(), s.size()};
    }
  } else if constexpr (fi::StringLike<U>) {
    std::string_view s(v);
    a.kind = FormatArg::Kind::kString;
    a.text = {s.data(), s.size()};
  } else if constexpr (fi::IsChronoDuration<U>::value) {
    a.kind = FormatArg::Kind::kDuration;
    a.i = static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(v).count());
  } else if constexpr (std::is_same_v<U, char>) {
    a.kind = FormatArg::Kind::kUint;  // a byte, as Go's uint8
    a.u = static_cast<unsigned char>(v);
  } else if constexpr (std::is_same_v<U, char32_t>) {
    a.kind = FormatArg::Kind::kInt;  // a code point, as Go's int32 rune
    a.i = static_cast<int64_t>(v);
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    a.kind = FormatArg::Kind::kInt;
    a.i = static_cast<int64_t>(v);
  } else if constexpr (std::is_integral_v<U>) {
    a.kind = FormatArg::Kind::kUint;
    a.u = static_cast<uint64_t>(v);
  } else if constexpr (std::is_enum_v<U>) {
    using Under = std::underlying_type_t<U>;
    if constexpr (std::is_signed_v<Under>) {
      a.kind = FormatArg::Kind::kInt;
      a.i = static_cast<int64_t>(v);
    } else {
      a.kind = FormatArg::Kind::kUint;
      a.u = static_cast<uint64_t>(v);
    }
  } else if constexpr (std::is_same_v<U, float>) {
    a.kind = FormatArg::Kind::kFloat32;
    a.f = static_cast<double>(v);
  } else if constexpr (std::is_floating_point_v<U>) {
    a.kind = FormatArg::Kind::kFloat64;
    a.f = static_cast<double>(v);
  } else if constexpr (fi::HasString<U> || fi::HasGoString<U>) {
    a.kind = FormatArg::Kind::kStringer;
    a.user.obj = &v;
    a.user.string_fn = nullptr;
    a.user.go_string_fn = nullptr;
    if constexpr (fi::HasString<U>) a.user.string_fn = &fi::CallString<U>;
    if constexpr (fi::HasGoString<U>) a.user.go_string_fn = &fi::CallGoString<U>;
  } else if constexpr (fi::ByteSequence<U>) {
    a.kind = FormatArg::Kind::kBytes;
    a.text = {reinterpret_cast<const char*>(std::ranges::data(v)),
              static_cast<size_t>(std::ranges::size(v))};
  } else if constexpr (fi::IsStdOptional<U>::value) {
    a.kind = FormatArg::Kind::kOptional;
    a.list = {&v, v.has_value() ? size_t{1} : size_t{0}, &fi::OptionalElem<U>};
  } else if constexpr (std::is_pointer_v<U>) {
    a.kind = FormatArg::Kind::kPointer;
    a.ptr = static_cast<const void*>(v);
  } else if constexpr (std::ranges::random_access_range<const U> &&
                       std::ranges::sized_range<const U>) {
    // Elements are viewed one at a time while printing; one made on the fly (a transforming
    // view) would be gone before its text is read, unless it is a plain number held by value.
    using Ref = std::ranges::range_reference_t<const U>;
    static_assert(std::is_reference_v<Ref> || std::is_arithmetic_v<std::remove_cvref_t<Ref>> ||
                      std::is_enum_v<std::remove_cvref_t<Ref>>,
                  "base::Sprintf cannot print a range whose elements are temporaries");
    a.kind = FormatArg::Kind::kList;
    a.list = {&v, static_cast<size_t>(std::ranges::size(v)), &fi::ListElem<U>};
  } else {
    static_assert(fi::kAlwaysFalse<U>,
                  "base::Sprintf cannot print this type: give it `std::string String() const`");
  }
  return a;
}

// The interpreter behind Sprintf and Errorf, for wrappers that build their own argument arrays.
// The views in args must stay valid for the call.
std::string VSprintf(std::string_view format, std::span<const FormatArg> args);
Error VErrorf(std::string_view format, std::span<const FormatArg> args);

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  const std::array<FormatArg, sizeof...(Args)> erased{MakeFormatArg(args)...};
  return VSprintf(format, erased);
}

// Formats like Sprintf and returns an error with that text. Each %w takes an error argument,
// prints its message and keeps it reachable: one %w gives an error whose Unwrap is that error,
// several give an error with several causes. A %w whose argument is not a non-null error prints
// "%!w(...)" and wraps nothing. Without %w the result is a plain error.
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  const std::array<FormatArg, sizeof...(Args)> erased{MakeFormatArg(args)...};
  return VErrorf(format, erased);
}

}  // namespace base
