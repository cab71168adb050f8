// A diagnostic renderer for test support: turns any described program value, recursively, into
// text. The dump form (Sdump, Fdump, Dump) is multi-line and indented and shows type names,
// lengths and capacities, the addresses of references followed, every field, and byte lists as hex
// dumps; the compact form (Sprintf and the print family, through the "v" directive with "+" and
// "#") fits on one line. Both detect reference cycles, honour a nesting limit, and can show values
// through their Error() or String() methods.
//
//   valuedump::Config.DisableMethods = true;
//   std::string text = valuedump::Sdump(client);        // client: any described value
//   std::string line = valuedump::Sprintf("got %+v", node);
//
// Values are seen through the run-time type descriptions of base/reflect: a handle is made from
// each argument (Arg) and every field, private ones too, is readable there. The dumper never
// changes a value; a method that needs a mutable receiver is called on a copy.
//
// Thread-safety: all per-call state is private to the call, so several threads may render at
// once. A ConfigState is only read while rendering; do not change one (or `Config`) while a
// rendering that uses it runs.

#pragma once

#include <array>
#include <cstddef>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "base/reflect/value.h"
#include "quarro-go/valuedump/formatter.h"

namespace quarrogo::valuedump {

// The handle the dumper reads for one argument. A reflect::Value is taken as it is; nullptr is the
// absent argument; any other argument is viewed read-only and must outlive the call it is passed
// to.
template <class T>
base::reflect::Value Arg(const T& v) {
  if constexpr (std::is_same_v<T, base::reflect::Value>) {
    return v;
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return base::reflect::Value();
  } else {
    return base::reflect::Value::OfConst(v);
  }
}

// A rendering configuration. A ConfigState built by a caller holds the empty text, 0 or false in
// every field it does not set; the shared `Config` starts with Indent " ".
class ConfigState {
 public:
  // Written once per nesting level before each line of the dump form.
  std::string Indent;
  // Nesting levels shown inside lists, arrays, maps and structs; 0 is no limit.
  int MaxDepth = 0;
  // When false, values are shown through their Error() or String() method where they have one.
  bool DisableMethods = false;
  // When false, methods declared for mutable receivers are found on read-only values too.
  bool DisablePointerMethods = false;
  // Dump form only: hides the address chain of references.
  bool DisablePointerAddresses = false;
  // Dump form only: hides "cap=".
  bool DisableCapacities = false;
  // The method's text is shown in parentheses and the normal rendering follows it.
  bool ContinueOnMethod = false;
  // Map entries in sorted key order (std::unordered_map iterates in no fixed order).
  bool SortKeys = false;
  // Keys with no natural order and no method text are sorted by their "%#v" rendering.
  bool SortKeysByText = false;

  // ---- The dump form: each value followed by a newline. ----
  void FdumpValues(std::ostream& w, std::span<const base::reflect::Value> values) const;
  std::string SdumpValues(std::span<const base::reflect::Value> values) const;

  template <class... Ts>
  void Fdump(std::ostream& w, const Ts&... vs) const {
    const std::array<base::reflect::Value, sizeof...(Ts)> a{Arg(vs)...};
    FdumpValues(w, a);
  }
  template <class... Ts>
  void Dump(const Ts&... vs) const {
    const std::array<base::reflect::Value, sizeof...(Ts)> a{Arg(vs)...};
    DumpValues(a);
  }
  template <class... Ts>
  std::string Sdump(const Ts&... vs) const {
    const std::array<base::reflect::Value, sizeof...(Ts)> a{Arg(vs)...};
    return SdumpValues(a);
  }
  void DumpValues(std::span<const base::reflect::Value> values) const;  // to standard output

  // ---- The compact form. ----
  // The formatter of one value under this configuration (which must outlive it).
  Formatter NewFormatter(base::reflect::Value v) const;

  // Formats like base::Sprintf, except that each "%v" (with "+" and "#") renders its value in the
  // compact form; every other directive is rebuilt and handed to base::Sprintf with the bare value.
  std::string SprintfValues(std::string_view format,
                            std::span<const base::reflect::Value> values) const;
  // The values' compact forms separated by single spaces; Sprintln adds a final newline.
  std::string SprintValues(std::span<const base::reflect::Value> values) const;
  std::string SprintlnValues(std::span<const base::reflect::Value> values) const;

  template <class... Ts>
  std::string Sprintf(std::string_view format, const Ts&... vs) const {
    const std::array<base::reflect::Value, sizeof...(Ts)> a{Arg(vs)...};
    return SprintfValues(format, a);
  }
  template <class... Ts>
  std::string Sprint(const Ts&... vs) const {
    const std::array<base::reflect::Value, sizeof...(Ts)> a{Arg(vs)...};
    return SprintValues(a);
  }
  template <class... Ts>
  std::string Sprintln(const Ts&... vs) const {
    const std::array<base::reflect::Value, sizeof...(Ts)> a{Arg(vs)...};
    return SprintlnValues(a);
  }
  // An error whose text is the formatted text.
  template <class... Ts>
  base::Error Errorf(std::string_view format, const Ts&... vs) const {
    return base::New(Sprintf(format, vs...));
  }

  // The same to a writer or to standard output: the number of bytes written, or the error of a
  // writer that failed.
  template <class... Ts>
  [[nodiscard]] base::Result<size_t> Fprintf(std::ostream& w, std::string_view format,
                                             const Ts&... vs) const {
    return Write(w, Sprintf(format, vs...));
  }
  template <class... Ts>
  [[nodiscard]] base::Result<size_t> Fprint(std::ostream& w, const Ts&... vs) const {
    return Write(w, Sprint(vs...));
  }
  template <class... Ts>
  [[nodiscard]] base::Result<size_t> Fprintln(std::ostream& w, const Ts&... vs) const {
    return Write(w, Sprintln(vs...));
  }
  template <class... Ts>
  [[nodiscard]] base::Result<size_t> Printf(std::string_view format, const Ts&... vs) const {
    return WriteStdout(Sprintf(format, vs...));
  }
  template <class... Ts>
  [[nodiscard]] base::Result<size_t> Print(const Ts&... vs) const {
    return WriteStdout(Sprint(vs...));
  }
  template <class... Ts>
  [[nodiscard]] base::Result<size_t> Println(const Ts&... vs) const {
    return WriteStdout(Sprintln(vs...));
  }

 private:
  static base::Result<size_t> Write(std::ostream& w, const std::string& text);
  static base::Result<size_t> WriteStdout(const std::string& text);
};

// The shared configuration: Indent " ", everything else off. It lives for the whole process and
// any caller may change it; a change affects every later call that uses it.
extern ConfigState Config;

template <class... Ts>
std::string Sdump(const Ts&... vs) {
  return Config.Sdump(vs...);
}
template <class... Ts>
std::string Sprintf(std::string_view format, const Ts&... vs) {
  return Config.Sprintf(format, vs...);
}

}  // namespace quarrogo::valuedump
