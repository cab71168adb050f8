// Signs an HTTP request with AWS Signature Version 4 ("AWS4-HMAC-SHA256") using credentials from
// a Credentials cache: every header but Authorization, User-Agent and X-Amzn-Trace-Id is signed,
// "host" always. The request is changed in place (X-Amz-Date, X-Amz-Security-Token with a session
// token, Authorization, the host override without a default port, the sorted raw query, the body).
// A Signer holds no state of its own; it may sign from many threads, each on its own request.
//
//   v4::Signer signer(creds);
//   auto signed_headers = signer.Sign(req, body, "sts", "us-east-1", base::Time::Now());

#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "quarro-driver/internal/aws/credentials/credentials.h"
#include "quarro-driver/internal/aws/request.h"

namespace quarro::v4 {

using SignedHeaders = std::map<std::string, std::vector<std::string>>;

class Signer {
 public:
  explicit Signer(std::shared_ptr<credentials::Credentials> creds)
      : Credentials(std::move(creds)) {}

  // The signed headers (lower-case names to their values). A request that already carries an
  // Authorization header is signed at the current time of its context's clock instead.
  // Credentials failing: the error, the request unchanged.
  [[nodiscard]] base::Result<SignedHeaders> Sign(aws::Request& req,
                                                 std::shared_ptr<aws::Reader> body,
                                                 const std::string& service,
                                                 const std::string& region, base::Time sign_time);

  std::shared_ptr<credentials::Credentials> Credentials;
};

std::shared_ptr<Signer> NewSigner(std::shared_ptr<credentials::Credentials> creds);

// The path with every byte outside A-Z a-z 0-9 - . _ ~ written as %XX (upper-case hex); "/" is
// kept when encode_sep is false.
std::string EscapePath(std::string_view path, bool encode_sep);

}  // namespace quarro::v4
