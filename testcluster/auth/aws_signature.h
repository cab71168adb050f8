// Checks the AWS Signature Version 4 of the GetCallerIdentity request an AWS-mechanism client
// signs but never sends: the server rebuilds the canonical request from the values it knows
// (its STS host, the nonce it issued, the date and token the client reports) and recomputes the
// signature with the configured secret key. Pure functions; any thread may call them.

#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace testcluster::auth {

// The parts of "AWS4-HMAC-SHA256 Credential=<key id>/<date>/<region>/<service>/aws4_request,
// SignedHeaders=<a;b;...>, Signature=<64 hex digits>".
struct AwsAuthorization {
  std::string access_key_id;
  std::string date;  // eight digits
  std::string region;
  std::string service;
  std::vector<std::string> signed_headers;  // as listed: lower case, sorted, no duplicates
  std::string signature;                    // lower-case hex
};

// Errors are ProtocolError texts that do not quote the header.
[[nodiscard]] base::Result<AwsAuthorization> ParseAwsAuthorization(std::string_view header);

// The region a client derives from the STS host: "us-east-1" for the global host
// "sts.amazonaws.com" and for a host without a dot, else the second dot-separated label. Fails
// for an empty host, one over 255 bytes, or an empty label.
[[nodiscard]] base::Result<std::string> AwsRegionOfHost(std::string_view host);

struct AwsSignedRequest {
  std::string host;
  std::string amz_date;        // YYYYMMDDTHHMMSSZ
  std::string security_token;  // empty: no X-Amz-Security-Token header
  std::string server_nonce_b64;
  std::string gs2_cb_flag;  // "n" or "y"
};

// The lower-case hex signature of the POST to "/" with the body
// "Action=GetCallerIdentity&Version=2011-06-15" over the given signed headers. Fails when a
// signed header is one whose value the server cannot know (only content-length, content-type,
// host, x-amz-date, x-amz-security-token, x-quarrodb-gs2-cb-flag and x-quarrodb-server-nonce are).
[[nodiscard]] base::Result<std::string> AwsSignature(const AwsSignedRequest& request,
                                                     const std::vector<std::string>& signed_headers,
                                                     std::string_view secret_access_key,
                                                     std::string_view region);

}  // namespace testcluster::auth
