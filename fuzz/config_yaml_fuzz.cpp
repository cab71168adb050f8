// Feeds arbitrary text to the configuration reader as a YAML file, applies it to the program's
// whole flag list and runs every flag check and the option builder: none may crash, and whatever
// the file sets must read back as set.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/tandry/tdoptions/tdoptions.h"
#include "quarro-go/cliapp/app.h"
#include "quarro-go/cliapp/yaml_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarrogo::cliapp;
  static const std::vector<Flag> flags = tandry::tdoptions::GetFlags();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  base::Result<InputSource> source = InputSource::FromYAML(text, "fuzz.yaml");
  if (!source) return 0;
  Context ctx(flags);
  if (ApplyInputSource(*source, ctx, {"config", "version"})) return 0;
  for (const Flag& f : flags) {
    const SourceValue* v = source->Get(f.Name);
    bool expect_set = v != nullptr && v->type != SourceValue::Type::kNull && f.Name != "config" &&
                      f.Name != "version";
    if (ctx.IsSet(f.Name) != expect_set) std::abort();
  }
  if (App::RunChecks(ctx)) return 0;
  base::Result<tandry::tdoptions::ParsedOptions> parsed = tandry::tdoptions::NewFromCLIContext(ctx);
  (void)parsed;
  return 0;
}
