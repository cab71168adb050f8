// Recognises the function-as-a-service environment the process runs in from its environment
// variables; the heartbeat monitor uses it to choose between streaming and polling. Reads the
// process environment on every call; callable from any thread that does not change it meanwhile.

#pragma once

#include <string>

namespace quarro::driverutil {

// "aws.lambda", "azure.func", "gcp.func" or "vercel" when exactly one environment is recognised
// ("vercel" wins over "aws.lambda"); the empty text for none or for two that disagree.
std::string GetFaasEnvName();

}  // namespace quarro::driverutil
