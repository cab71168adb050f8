// The compact form: one value rendered on one line for one formatting directive. "%v" shows the
// value with its contents ("+" adds field names and addresses, "#" adds type names); any other
// directive is rebuilt and printed for the bare value by base::Sprintf. ConfigState's print family
// (valuedump.h) uses one Formatter per argument; tests and callers may use one directly.
//
// A Formatter holds a handle on its value and a pointer to its configuration, both of which must
// outlive it. Each Format call uses fresh state of its own, so one Formatter may be used from
// several threads.

#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/reflect/value.h"

namespace quarrogo::valuedump {

class ConfigState;

// One parsed formatting directive: "%", flags, width, precision and verb.
struct Directive {
  bool plus = false;
  bool minus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  bool wid_present = false;
  bool prec_present = false;
  int wid = 0;
  int prec = 0;
  char32_t verb = 'v';

  // "%", the set flags in the order "0-+# ", the width, "." and the precision, and the verb.
  std::string Rebuild() const;
};

// Parses one directive ("%+v", "%08.3f", "%x"); nullopt when the text is not exactly one.
std::optional<Directive> ParseDirective(std::string_view text);

class Formatter {
 public:
  // REQUIRES: cs is non-null and outlives the formatter; v's storage outlives it too.
  Formatter(const ConfigState* cs, base::reflect::Value v) : cs_(cs), value_(std::move(v)) {}

  // Renders the value for one directive such as "%+v"; a text that is not one directive is
  // rendered as "%!(BADDIRECTIVE)".
  std::string Format(std::string_view directive) const;
  // Appends the rendering for a parsed directive.
  void AppendTo(std::string& out, const Directive& d) const;

 private:
  const ConfigState* cs_;
  base::reflect::Value value_;
};

}  // namespace quarrogo::valuedump
