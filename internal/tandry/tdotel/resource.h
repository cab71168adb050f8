// The resource the metrics describe the process with: service.name "tandry" and, when the host
// name can be read and is not empty, host.name, over what the standard resource environment
// variables describe (OTEL_RESOURCE_ATTRIBUTES, OTEL_SERVICE_NAME); our attributes win. Pure
// functions of their inputs; call them from any thread.

#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "internal/tandry/metricsdk/attribute.h"

namespace tandry::tdotel {

inline constexpr char kServiceName[] = "tandry";
inline constexpr char kSchemaURL[] = "https://opentelemetry.io/schemas/1.40.0";

struct Resource {
  metricsdk::AttributeSet attributes;
  std::string schema_url;
};

// What the environment describes: OTEL_RESOURCE_ATTRIBUTES ("k=v,k2=v2", keys and values trimmed
// of blanks, values percent-decoded) then OTEL_SERVICE_NAME as service.name. A pair without '='
// is left out and reported ("partial resource: missing value: [pair ...]"), a value that cannot
// be decoded is kept as given and reported; the other pairs are kept either way. getenv returns
// null for an unset variable.
struct EnvironmentResource {
  metricsdk::AttributeSet attributes;
  base::Error err;
};
EnvironmentResource ResourceFromEnvironment(const std::function<const char*(const char*)>& getenv);

// Our resource merged over the environment's, with the schema of the semantic conventions we use.
// hostname returns "" when it cannot read the name.
Resource BuildResource(const metricsdk::AttributeSet& environment,
                       const std::function<std::string()>& hostname);

// The host name of the machine, or "" when it cannot be read.
std::string Hostname();

}  // namespace tandry::tdotel
