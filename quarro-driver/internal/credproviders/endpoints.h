// Where the credential providers send their requests: the Security Token Service (web identity),
// the container credentials service and the instance metadata service. The real addresses are
// the defaults; tests replace them with loopback addresses before any provider runs. Reads and
// replacements are safe from any thread.

#pragma once

#include <string>

namespace quarro::credproviders {

struct Endpoints {
  std::string STS = "https://sts.amazonaws.com";  // web identity: POST <STS>/?Action=...
  std::string ECS = "http://169.254.170.2";       // GET <ECS>/<relative URI>
  std::string EC2 = "http://169.254.169.254";     // PUT/GET <EC2>/latest/...
};

// The addresses in force.
Endpoints CurrentEndpoints();

// Replaces the addresses for every provider that retrieves afterwards.
void SetEndpointsForTest(Endpoints endpoints);

}  // namespace quarro::credproviders
