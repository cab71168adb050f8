/*
 * Works out which function platform the process runs on by collecting distinct platform names from
 * set environment variables, and answers with a name only when exactly one remains, so no match
 * and a conflict both give an empty string.
 */
#include "quarro-driver/internal/driverutil/faas.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace quarro::driverutil {

std::string GetFaasEnvName() {
  static constexpr std::string_view kAwsLambda = "aws.lambda";
  struct Variable {
    const char* name;
    std::string_view env;
  };
  static constexpr Variable kVariables[] = {
      {"AWS_EXECUTION_ENV", kAwsLambda},
      {"AWS_LAMBDA_RUNTIME_API", kAwsLambda},
      {"FUNCTIONS_WORKER_RUNTIME", "azure.func"},
      {"K_SERVICE", "gcp.func"},
      {"FUNCTION_NAME", "gcp.func"},
      {"VERCEL", "vercel"},
  };

  std::vector<std::string_view> found;  // a set: no name twice
  for (const Variable& v : kVariables) {
    const char* raw = std::getenv(v.name);
    // A variable that is set but empty counts as unset.
    if (raw == nullptr || *raw == '\0') continue;
    const std::string_view value(raw);
    if (v.name == std::string_view("AWS_EXECUTION_ENV") && !value.starts_with("AWS_Lambda_")) {
      continue;
    }
    // Needs the VERCEL row to stay after the Lambda rows, or a later one would add the name again.
    if (v.env == "vercel") std::erase(found, kAwsLambda);  // Vercel runs on Lambda
    if (std::find(found.begin(), found.end(), v.env) == found.end()) found.push_back(v.env);
    // Stopping early is sound: a later VERCEL could only replace the Lambda name, never bring two
    // down to one.
    if (found.size() >= 2) return "";
  }
  return found.empty() ? "" : std::string(found.front());
}

}  // namespace quarro::driverutil
