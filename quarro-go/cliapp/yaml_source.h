// The configuration file as an input source of the command line: a YAML mapping whose top-level
// keys are flag names, read from a file or fetched from an http or https address, and applied to
// every flag that the command line did not give. A loaded source is a plain value, safe to read
// from many threads; loading and applying run once, on the caller's thread.
//
//   base::Result<InputSource> src = LoadYAMLSource(ctx, ctx_flags.String("config"), {});
//   if (src) err = ApplyInputSource(*src, parsed);

#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "quarro-driver/internal/httputil/http.h"
#include "quarro-go/cliapp/context.h"

namespace quarrogo::cliapp {

// One value of the file as the YAML reader typed it. Only the top level and the entries of a
// top-level list are kept; deeper structure is only named by its type (a flag never takes it).
struct SourceValue {
  enum class Type : uint8_t { kNull, kBool, kInt, kFloat, kString, kList, kMap };
  Type type = Type::kNull;
  bool b = false;
  int64_t i = 0;
  double f = 0;
  std::string text;               // a scalar as written (a string's value)
  std::vector<SourceValue> list;  // kList at the top level: its entries

  // The type's name in the mismatch message: "<nil>", "bool", "int", "float64", "string",
  // "[]interface {}", "map[interface {}]interface {}".
  std::string_view TypeName() const;
};

class InputSource {
 public:
  // Reads YAML text; `name` is the file name or address the messages show. A text that is not
  // one mapping (or empty) fails with "Unable to load Yaml file '<name>': inner error: \n'<why>'".
  [[nodiscard]] static base::Result<InputSource> FromYAML(std::string_view text,
                                                          std::string_view name);

  // The value of that top-level key; null when the file has none.
  const SourceValue* Get(std::string_view key) const;
  size_t Len() const { return values_.size(); }
  // The top-level keys, each once, in the order the file first gives them.
  const std::vector<std::string>& Keys() const { return keys_; }

 private:
  std::map<std::string, SourceValue, std::less<>> values_;
  std::vector<std::string> keys_;
};

struct SourceOptions {
  // Roots trusted for an https address.
  quarro::httputil::Transport Transport{};
  // The longest a fetch may take, and the largest body accepted.
  base::Duration FetchTimeout = std::chrono::seconds(30);
  size_t MaxBytes = size_t{1} << 20;
};

// Reads the file at `path`, or fetches it with a plain GET when `path` is an http:// or https://
// address. Errors: "Cannot read from file: '<path>' because it does not exist.", "scheme of <url>
// is unsupported" for an address of another scheme, and the "Unable to load Yaml file" form for
// anything unreadable, unfetchable or ill-formed. Addresses in messages carry no credentials.
[[nodiscard]] base::Result<InputSource> LoadYAMLSource(const base::Context& ctx,
                                                       std::string_view path,
                                                       const SourceOptions& options);

// Fills every flag of ctx that the command line did not give from the source's key of the same
// name, except the flags named in `skip` (the config flag itself, the version flag). A value of
// the wrong type fails with "Mismatched type for flag '<name>'. Expected '<kind>' but actual is
// '<type>'"; a number outside the flag's range or a duration text that does not parse fails with
// "invalid value \"<text>\" for flag -<name>: <why>". A null value leaves the flag unset.
[[nodiscard]] base::Error ApplyInputSource(const InputSource& source, Context& ctx,
                                           const std::vector<std::string>& skip);

}  // namespace quarrogo::cliapp
