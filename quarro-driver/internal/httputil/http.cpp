#include "quarro-driver/internal/httputil/http.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <mutex>

#include "base/format.h"

namespace quarro::httputil {
namespace {

// libcurl's global state must be set up once, before any thread makes a handle.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  static_cast<Response*>(user)->Body.append(data, size * n);
  return size * n;
}

// Header lines arrive one per call, including each response's status line; a new status line
// (after a redirect or a 100 Continue) starts the header list again.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* resp = static_cast<Response*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    resp->Headers.clear();
    // "HTTP/1.1 403 Forbidden" -> "403 Forbidden"
    size_t blank = line.find(' ');
    resp->Status = blank == std::string_view::npos ? "" : std::string(line.substr(blank + 1));
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    resp->Headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

// "POST" -> "Post", the form the client library's transport errors use.
std::string MethodWord(const std::string& method) {
  std::string out = method;
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(out[i]))
                                      : std::tolower(static_cast<unsigned char>(out[i])));
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string Response::HeaderValue(std::string_view name) const {
  for (const auto& [key, value] : Headers) {
    if (EqualFold(key, name)) return value;
  }
  return {};
}

base::Result<Response> Do(const base::Context& ctx, const Request& req,
                          const Transport& transport) {
  GlobalInit();
  const std::string method_word = MethodWord(req.Method);
  auto fail = [&](const std::string& reason) {
    return std::unexpected(base::Errorf("%s %q: %s", method_word, req.URL, reason));
  };
  if (base::Error err = ctx.Err()) {
    return std::unexpected(base::Errorf("%s %q: %w", method_word, req.URL, err));
  }

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (easy == nullptr || multi == nullptr) return fail("cannot create a transfer");
  CURL* h = easy.get();
  Response resp;

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  bool has_content_type = false;
  for (const auto& [key, value] : req.Headers) {
    std::string line = key + ": " + value;
    if (value.empty()) line = key + ";";  // libcurl's form for a header with an empty value
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
    has_content_type = has_content_type || EqualFold(key, "Content-Type");
  }
  // libcurl would label a request body as a form; without a type of the caller's, send none.
  if (!has_content_type) headers.reset(curl_slist_append(headers.release(), "Content-Type:"));

  // The URL comes from outside: only the two web schemes, before and after redirects, so a
  // certificate can never make the client open file://, ldap://, gopher:// or the like.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_URL, req.URL.c_str());
  if (!transport.CAFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, transport.CAFile.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  if (!req.Body.empty() || req.Method == "POST" || req.Method == "PUT") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.Body.data());
  }
  if (req.Method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Loopback is never sent through a proxy named in the environment.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &resp);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &resp);

  if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) return fail("cannot start a transfer");
  CURLcode result = CURLE_OK;
  {
    // The context's end (cancellation or deadline) wakes the poll below at once. The
    // registration is released before the multi handle it uses.
    CURLM* m = multi.get();
    base::DoneRegistration wake = base::AfterFunc(ctx, [m] { curl_multi_wakeup(m); });
    int running = 1;
    while (running > 0) {
      if (curl_multi_perform(m, &running) != CURLM_OK) break;
      if (running == 0) break;
      if (ctx.Done()) break;
      if (curl_multi_poll(m, nullptr, 0, 1000, nullptr) != CURLM_OK) break;
    }
    int queued = 0;
    bool finished = false;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        finished = true;
      }
    }
    wake.Stop();
    curl_multi_remove_handle(m, h);
    if (!finished) {
      if (base::Error err = ctx.Err()) {
        return std::unexpected(base::Errorf("%s %q: %w", method_word, req.URL, err));
      }
      return fail("transfer did not finish");
    }
  }
  if (result != CURLE_OK) return fail(curl_easy_strerror(result));
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  resp.StatusCode = static_cast<int>(status);
  return resp;
}

}  // namespace quarro::httputil
