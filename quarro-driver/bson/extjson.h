// The Extended JSON doors of the BSON layer: MarshalExtJSON turns a program value into Extended
// JSON text and UnmarshalExtJSON fills one from such text, through the default registry with every
// option off, exactly as Marshal and Unmarshal do with BSON bytes. Log lines, messages and the
// text forms of D and M are built on them.
//
// Every function here may be called from any number of threads at once: each call takes its own
// encoder and writer from pools (and gives them back on every path) or makes its own reader.
//
//   base::Result<std::string> text = bson::MarshalExtJSON(bson::D{{"a", int32_t{1}}}, false);
//   // *text == R"({"a":1})"
//   bson::D back;
//   base::Error err = bson::UnmarshalExtJSON(*text, /*canonical_only=*/false, back);

#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "base/reflect/value.h"

namespace quarro::bson {

namespace reflect = base::reflect;

// The compact Extended JSON text of val: canonical (every number and date wrapped, as in
// {"$numberInt":"1"}) or relaxed (finite numbers plain, dates of the years 1970..9999 as RFC 3339
// texts); with escape_html the characters & < > in texts are written as \u0026 \u003c \u003e.
// Only values written as documents have a text: anything else (a number, a text, a null pointer,
// an absent D) fails with the writer's TransitionError. The writer's, registry's and codecs'
// errors come back unchanged, and no text comes back with them.
[[nodiscard]] base::Result<std::string> MarshalExtJSON(const reflect::Value& val, bool canonical,
                                                       bool escape_html);
template <class T>
requires(!std::is_same_v<std::remove_cvref_t<T>, reflect::Value>)
    [[nodiscard]] base::Result<std::string> MarshalExtJSON(const T& val, bool canonical,
                                                           bool escape_html) {
  return MarshalExtJSON(reflect::Value::OfConst(val), canonical, escape_html);
}

// Decodes the first complete top-level value of `data` (canonical or relaxed Extended JSON; with
// canonical_only the relaxed date forms are refused) into the target, as Unmarshal does with a
// document. Text after that value is not examined. The target must be settable (handed in by
// mutable reference). Text that cannot start a value gives ErrInvalidJSON; the reader's and
// codecs' errors come back unchanged. `data` is read during the call only.
[[nodiscard]] base::Error UnmarshalExtJSON(std::string_view data, bool canonical_only,
                                           const reflect::Value& val);
template <class T>
requires(!std::is_same_v<std::remove_cvref_t<T>, reflect::Value>) [[nodiscard]] base::Error
    UnmarshalExtJSON(std::string_view data, bool canonical_only, T& val) {
  return UnmarshalExtJSON(data, canonical_only, reflect::Value::Of(val));
}

// How many idle Extended JSON writers the pool holds now (tests of the give-back rule).
size_t IdleExtJSONWritersForTest();

}  // namespace quarro::bson
