/*
 * Runs GetFaasEnvName over a table of environments and compares the name it returns. For each row
 * a ScopedEnvironment clears the six variables in kVariables and sets the row's own, so the result
 * does not depend on the machine running the test. The environment belongs to the whole process,
 * so rows run one after another, and no other thread may touch it meanwhile.
 */
#include "quarro-driver/internal/driverutil/faas.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <optional>
#include <string>

namespace quarro::driverutil {
namespace faas_test {

// A variable the tests set must be listed here, or its old value is neither cleared beforehand nor
// restored afterwards.
constexpr const char* kVariables[] = {
    "AWS_EXECUTION_ENV", "AWS_LAMBDA_RUNTIME_API", "FUNCTIONS_WORKER_RUNTIME",
    "K_SERVICE",         "FUNCTION_NAME",          "VERCEL"};

// Sets exactly the given variables of the six for the test's lifetime, restoring them after.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(const std::map<std::string, std::string>& set) {
    for (const char* name : kVariables) {
      const char* old = getenv(name);
      // The text is copied before unsetenv, which may invalidate getenv's pointer; nullopt keeps
      // "was unset" apart from "was set to an empty text".
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      unsetenv(name);
    }
    for (const auto& [name, value] : set) setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(GetFaasEnvName, OneRecognisedEnvironmentOrNone) {
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    std::string want;
  } cases[] = {
      {"nothing set", {}, ""},
      {"lambda runtime", {{"AWS_LAMBDA_RUNTIME_API", "x"}}, "aws.lambda"},
      {"lambda execution env", {{"AWS_EXECUTION_ENV", "AWS_Lambda_java8"}}, "aws.lambda"},
      {"execution env of another service", {{"AWS_EXECUTION_ENV", "EC2"}}, ""},
      {"both lambda variables agree",
       {{"AWS_EXECUTION_ENV", "AWS_Lambda_go"}, {"AWS_LAMBDA_RUNTIME_API", "x"}},
       "aws.lambda"},
      {"azure", {{"FUNCTIONS_WORKER_RUNTIME", "node"}}, "azure.func"},
      {"gcp by service", {{"K_SERVICE", "svc"}}, "gcp.func"},
      {"gcp by both names", {{"K_SERVICE", "svc"}, {"FUNCTION_NAME", "f"}}, "gcp.func"},
      {"vercel", {{"VERCEL", "1"}}, "vercel"},
      {"vercel runs on lambda", {{"AWS_LAMBDA_RUNTIME_API", "x"}, {"VERCEL", "1"}}, "vercel"},
      {"two disagree", {{"FUNCTIONS_WORKER_RUNTIME", "node"}, {"K_SERVICE", "svc"}}, ""},
      {"lambda and azure disagree",
       {{"AWS_LAMBDA_RUNTIME_API", "x"}, {"FUNCTIONS_WORKER_RUNTIME", "node"}},
       ""},
      {"an empty value is unset", {{"K_SERVICE", ""}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Destroyed at the end of each pass, so the next row starts from the process's own values.
    ScopedEnvironment env(c.env);
    EXPECT_EQ(GetFaasEnvName(), c.want);
  }
}

}  // namespace faas_test
}  // namespace quarro::driverutil
