// One HTTP exchange over libcurl: the transport under the client library's HTTP client
// (options::HTTPClient), used for certificate-status responders and cloud credential endpoints.
// Only http:// and https:// URLs are ever opened, also after a redirect, because the URLs come
// from outside (a server's certificate, an environment variable). Do is safe from any thread.
//
//   httputil::Request req{.Method = "POST", .URL = url, .Body = der};
//   base::Result<httputil::Response> resp = httputil::Do(ctx, req);

#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quarro::httputil {

using Header = std::pair<std::string, std::string>;

struct Request {
  std::string Method = "GET";
  std::string URL;
  // Sent as given, in this order; nothing else is added but what the transport itself needs.
  std::vector<Header> Headers;
  std::string Body;  // sent when not empty, or always for POST and PUT
};

struct Response {
  int StatusCode = 0;
  // The status line's code and reason as the server wrote them ("403 Forbidden"); the code alone
  // when it gave no reason.
  std::string Status;
  // Of the last response when redirects were followed; names as the server wrote them.
  std::vector<Header> Headers;
  std::string Body;

  // The first header of that name, compared without regard to case; empty when absent.
  std::string HeaderValue(std::string_view name) const;
};

// How the transport connects: the roots it trusts for https.
struct Transport {
  std::string CAFile;  // a PEM file of trusted roots in place of the system's; empty: the system's
};

// Performs req and reads the whole response body. Ends early with an error wrapping ctx.Err()
// when ctx ends (its deadline included). Follows up to 10 redirects. Transport failures read
// "<Method> \"<URL>\": <reason>". A status other than 2xx is not an error.
[[nodiscard]] base::Result<Response> Do(const base::Context& ctx, const Request& req,
                                        const Transport& transport = {});

// An HTTP client whose transport keeps idle connections and can close them.
class IdleConnectionCloser {
 public:
  virtual ~IdleConnectionCloser() = default;
  virtual void CloseIdleConnections() = 0;
};

// Closes the client's idle connections when its transport can; otherwise does nothing. Client
// is any polymorphic HTTP client type (null does nothing).
template <class Client>
void CloseIdleHTTPConnections(Client* client) {
  if (auto* closer = dynamic_cast<IdleConnectionCloser*>(client)) closer->CloseIdleConnections();
}

}  // namespace quarro::httputil
