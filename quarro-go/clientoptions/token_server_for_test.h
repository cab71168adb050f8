// A stand-in of the Azure token endpoint on 127.0.0.1 for the tests: it records each token
// request's form fields and answers with a fixed token, or with a refusal.

#pragma once

#include <httplib.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace quarrogo::clientoptions::testing {

// Requests are handled on the server's threads while the test reads from its own, so mu_ guards
// refuse_ and the recorded fields. Only the latest request is kept.
class TokenServer {
 public:
  TokenServer() {
    // The tenant must be exactly one path segment; the pattern captures it as matches[1].
    server_.Post(R"(/([^/]+)/oauth2/v2\.0/token)", [this](const httplib::Request& req,
                                                          httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      tenant_ = req.matches[1];
      form_.clear();
      // params holds the decoded form fields; if a key repeats, the last value stays.
      for (const auto& [k, v] : req.params) form_[k] = v;
      content_type_ = req.get_header_value("Content-Type");
      if (refuse_) {
        res.status = 401;
        // Echoing the assertion lets a test notice an error message that quotes the body.
        res.set_content(
            R"({"error":"invalid_client","assertion":")" + form_["client_assertion"] + "\"}",
            "application/json");
        return;
      }
      res.set_content(R"({"token_type":"Bearer","expires_in":3599,"access_token":"the-token"})",
                      "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~TokenServer() {
    // The thread must end before the members are destroyed, since a handler may still use mu_ and
    // form_.
    server_.stop();
    thread_.join();
  }

  std::string Host() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  void Refuse() {
    std::lock_guard<std::mutex> lock(mu_);
    refuse_ = true;
  }
  // Returns a copy made under the lock, so the caller's map does not change with a later request.
  std::map<std::string, std::string> Form() {
    std::lock_guard<std::mutex> lock(mu_);
    return form_;
  }
  std::string Tenant() {
    std::lock_guard<std::mutex> lock(mu_);
    return tenant_;
  }
  std::string ContentType() {
    std::lock_guard<std::mutex> lock(mu_);
    return content_type_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  bool refuse_ = false;
  std::string tenant_, content_type_;
  std::map<std::string, std::string> form_;
};

}  // namespace quarrogo::clientoptions::testing
