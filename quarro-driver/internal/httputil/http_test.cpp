/*
 * Runs Do against an HTTP server on a loopback port in the same process, so answers, redirects and
 * cancellation pass through libcurl end to end. Tests that need the server build their own
 * LoopbackServer, whose constructor returns once it is running, and get their addresses from its
 * URL method. The refused-port test needs no server. The last test checks CloseIdleHTTPConnections
 * with two small client classes and no network.
 */
#include "quarro-driver/internal/httputil/http.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/thread_annotations.h"

namespace quarro::httputil {
namespace http_test {

// A loopback server with a few fixed routes; a slow route holds its answer until released.
class LoopbackServer {
 public:
  // The system picks the port at bind, so servers can exist side by side. port_ is set before the
  // thread starts and does not change afterwards, which is why URL reads it without the lock. The
  // closing wait keeps requests, and the destructor's stop(), from arriving before the listen loop
  // runs.
  LoopbackServer() {
    server_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 201;
      // Tells the test, through the answer, whether libcurl put a type on the request by itself.
      res.set_header("X-Content-Type-Seen", req.has_header("Content-Type") ? "yes" : "no");
      res.set_content(req.body + "|" + req.get_header_value("X-Test"), "text/plain");
    });
    server_.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("nothing here", "text/plain");
    });
    server_.Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
      // A redirect that was followed would succeed on a Unix machine and return the file's text as
      // the body, so the test would notice it.
      res.set_redirect("file:///etc/passwd");
    });
    // Leads to /missing, so both paths in the redirect test end in the same 404.
    server_.Get("/to-echo", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/missing");
    });
    server_.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      base::MutexLock lock(mu_);
      // Waiting gives up mu_, so the destructor can take it to set released_. The ten seconds
      // bound the wait if no release comes.
      cv_.wait_for(lock, std::chrono::seconds(10), [&]() REQUIRES(mu_) { return released_; });
      res.set_content("late", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The release has to come before stop() and join(): a /slow handler still waiting would
  // otherwise hold up the shutdown until its ten seconds were over.
  ~LoopbackServer() {
    {
      base::MutexLock lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    server_.stop();
    thread_.join();
  }
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  base::Mutex mu_;
  std::condition_variable_any cv_;
  bool released_ GUARDED_BY(mu_) = false;
};

TEST(HttpDo, PostsTheBodyAndHeadersAndReadsTheAnswer) {
  LoopbackServer server;
  // The explicit length 3 keeps the zero byte in the body; a plain literal would end at "a". The
  // echo then has six bytes: three of body, the bar and "v1".
  base::Result<Response> resp = Do(base::Context(), Request{.Method = "POST",
                                                            .URL = server.URL("/echo"),
                                                            .Headers = {{"X-Test", "v1"}},
                                                            .Body = std::string("a\0b", 3)});
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->StatusCode, 201);
  EXPECT_EQ(resp->Body, std::string("a\0b|v1", 6));
  // No type is invented for a body the caller did not label.
  EXPECT_EQ(resp->HeaderValue("x-content-type-seen"), "no");
  EXPECT_EQ(resp->HeaderValue("Content-Type"), "text/plain");
}

TEST(HttpDo, AnErrorStatusIsAnAnswerAndRedirectsAreFollowed) {
  LoopbackServer server;
  for (const char* path : {"/missing", "/to-echo"}) {
    SCOPED_TRACE(path);
    base::Result<Response> resp =
        Do(base::Context(),
           Request{.Method = "GET", .URL = server.URL(path), .Headers = {}, .Body = ""});
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    EXPECT_EQ(resp->StatusCode, 404);
    // OnHeader replaces the status at each status line, so nothing of the redirect's own 302 is
    // left here.
    EXPECT_EQ(resp->Status, "404 Not Found");  // of the last response
    EXPECT_EQ(resp->Body, "nothing here");
  }
}

TEST(HttpDo, OpensOnlyWebURLsAlsoAfterARedirect) {
  LoopbackServer server;
  const std::string redirect = server.URL("/to-file");
  struct Case {
    std::string url;
  } cases[] = {{"file:///etc/passwd"},
               {"ftp://127.0.0.1/x"},
               {"gopher://127.0.0.1/"},
               {"dict://127.0.0.1:1/"},
               {redirect}};
  // The first four URLs fail on their own scheme. The last one starts as http and fails only at
  // the redirect's target, yet its error still names the URL that was asked for.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    base::Result<Response> resp =
        Do(base::Context(), Request{.Method = "GET", .URL = c.url, .Headers = {}, .Body = ""});
    ASSERT_FALSE(resp.has_value()) << resp->Body;
    EXPECT_TRUE(resp.error().Message().starts_with("Get \"" + c.url + "\": "))
        << resp.error().Message();
  }
}

TEST(HttpDo, TheContextEndsAWaitingRequest) {
  LoopbackServer server;
  for (bool by_deadline : {false, true}) {
    SCOPED_TRACE(by_deadline);
    base::CancelableContext ctx =
        by_deadline ? base::WithTimeout(base::Context(), std::chrono::milliseconds(100))
                    : base::WithCancel(base::Context());
    // Declared after ctx, so it is joined before ctx, which its lambda holds by reference, is
    // destroyed.
    std::jthread canceller;
    if (!by_deadline) {
      canceller = std::jthread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ctx.cancel();
      });
    }
    auto start = std::chrono::steady_clock::now();
    base::Result<Response> resp = Do(
        ctx.ctx, Request{.Method = "GET", .URL = server.URL("/slow"), .Headers = {}, .Body = ""});
    // Far below the ten seconds /slow would wait, so the context must have ended the request, not
    // the answer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    ASSERT_FALSE(resp.has_value());
    // Works because Do wraps the context's error with %w instead of copying its text.
    EXPECT_TRUE(base::Is(resp.error(), by_deadline ? base::ErrDeadlineExceeded : base::ErrCanceled))
        << resp.error().Message();
  }
}

TEST(HttpDo, ARefusedConnectionIsATransportError) {
  // Port 1 on loopback has no listener.
  base::Result<Response> resp =
      Do(base::Context(),
         Request{.Method = "GET", .URL = "http://127.0.0.1:1/", .Headers = {}, .Body = ""});
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(resp.error().Message().starts_with("Get \"http://127.0.0.1:1/\": "));
}

}  // namespace http_test
}  // namespace quarro::httputil

namespace quarro::httputil {
namespace http_test {

// The virtual destructor makes the type polymorphic, which dynamic_cast requires of its source.
class PlainClient {
 public:
  virtual ~PlainClient() = default;
};
class KeepingClient final : public PlainClient, public IdleConnectionCloser {
 public:
  void CloseIdleConnections() override { ++closed; }
  int closed = 0;
};

TEST(CloseIdleHTTPConnections, ClosesOnlyWhenTheTransportCan) {
  KeepingClient keeping;
  // Through this pointer the closer is not visible at compile time; the dynamic_cast has to cross
  // from one base to the other at run time.
  PlainClient* as_plain = &keeping;
  CloseIdleHTTPConnections(as_plain);
  EXPECT_EQ(keeping.closed, 1);
  PlainClient plain;
  CloseIdleHTTPConnections(&plain);  // nothing to do, nothing happens
  // The cast gives the null pointer a type from which the template can deduce Client.
  CloseIdleHTTPConnections(static_cast<PlainClient*>(nullptr));
}

}  // namespace http_test
}  // namespace quarro::httputil
