/*
 * Delivers queued track messages over HTTP from one background thread. Enqueue stamps a message
 * and puts it in queue_; sendLoop moves up to BatchSize of them out, and deliver posts them and
 * reports the outcomes. The queue and the flags are guarded by mu_, and one condition variable
 * serves both the sender and Close. Close keeps a fixed order: refuse new messages, wait for the
 * queue to drain or the time limit, stop the sender, cancel its request, join the thread.
 */
#include "shared/telemetry/batch_client.h"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/format.h"
#include "base/url/url.h"
#include "quarro-driver/internal/httputil/http.h"
#include "quarro-go/uuid/uuid.h"

namespace shared::telemetry {

namespace {

// The body of the batch call:
//   {"batch":[{"type":"track","anonymousId":..,"event":..,"properties":{..},"messageId":..,
//              "timestamp":..}, ...],"sentAt":..}
std::string BatchBody(const std::deque<TrackMessage>& batch, const std::string& sent_at) {
  nlohmann::json body = nlohmann::json::object();
  nlohmann::json list = nlohmann::json::array();
  for (const TrackMessage& m : batch) {
    // Parsing without exceptions marks bad JSON as discarded; the message is then sent with empty
    // properties instead of being lost.
    nlohmann::json props = nlohmann::json::parse(m.PropertiesJSON, nullptr, false);
    if (props.is_discarded()) props = nlohmann::json::object();
    list.push_back({{"type", "track"},
                    {"anonymousId", m.AnonymousID},
                    {"event", m.Event},
                    {"properties", std::move(props)},
                    {"messageId", m.MessageID},
                    {"timestamp", m.Timestamp}});
  }
  body["batch"] = std::move(list);
  body["sentAt"] = sent_at;
  // The replace handler substitutes invalid UTF-8; the default one would throw, here on the sender
  // thread.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

base::Result<std::unique_ptr<BatchClient>> BatchClient::New(std::string write_key,
                                                            BatchClientConfig config) {
  base::Result<base::URL> parsed = base::URL::Parse(config.Endpoint);
  if (!parsed) {
    return base::Unexpected(base::Errorf("invalid endpoint: %w", parsed.error()));
  }
  if ((parsed->Scheme != "http" && parsed->Scheme != "https") || parsed->Host.empty()) {
    return base::Unexpected(base::Errorf(
        "invalid endpoint %q: only http and https URLs with a host are used", config.Endpoint));
  }
  // With 0, sendLoop would take nothing from a filled queue and loop forever; a queue bound of 0
  // would make Enqueue read the front of an empty queue.
  if (config.BatchSize == 0) return base::Unexpected(base::New("batch size must be at least 1"));
  if (config.MaxQueuedMessages == 0) {
    return base::Unexpected(base::New("queue bound must be at least 1"));
  }
  std::string url = config.Endpoint;
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += "/v1/batch";
  return std::unique_ptr<BatchClient>(
      new BatchClient(std::move(write_key), std::move(config), std::move(url)));
}

BatchClient::BatchClient(std::string write_key, BatchClientConfig config, std::string url)
    : config_(std::move(config)),
      url_(std::move(url)),
      authorization_([&] {
        // Basic credentials have the form "user:password"; the password is empty, but the colon
        // must stay.
        const std::string userinfo = write_key + ":";
        return "Basic " + base::Base64Encode(std::span<const uint8_t>(
                              reinterpret_cast<const uint8_t*>(userinfo.data()), userinfo.size()));
      }()),
      requests_(base::WithCancel(base::Context())) {
  // Started in the body, once the members that sendLoop uses are initialized.
  sender_ = std::thread([this] { sendLoop(); });
}

BatchClient::~BatchClient() { (void)Close(); }

base::Error BatchClient::Enqueue(TrackMessage message) {
  if (message.Event.empty()) return base::New("a track message needs an event name");
  if (message.AnonymousID.empty()) return base::New("a track message needs an anonymous id");
  message.MessageID = quarrogo::uuid::UUID::New().String();
  message.Timestamp = config_.Clock->Now().FormatRFC3339Nano();
  std::string dropped;
  {
    base::MutexLock lock(mu_);
    if (closing_) return base::New("the telemetry client is closed");
    // With 1000 messages queued and a bound of 1000, the front one goes and the new one is added.
    // The dropped message reaches no callback, only the log.
    if (queue_.size() >= config_.MaxQueuedMessages) {
      dropped = queue_.front().Event;
      queue_.pop_front();
    }
    queue_.push_back(std::move(message));
  }
  cv_.notify_all();
  // Event names were checked to be non-empty, so an empty dropped means nothing was removed.
  // Logging waits until the lock is released.
  if (!dropped.empty() && config_.Logger != nullptr) {
    config_.Logger->Logf("the queue holds %d events; dropped the oldest (%s)",
                         config_.MaxQueuedMessages, dropped);
  }
  return nullptr;
}

void BatchClient::sendLoop() {
  while (true) {
    std::deque<TrackMessage> batch;
    {
      base::MutexLock lock(mu_);
      cv_.wait(lock, [&]() REQUIRES(mu_) { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, nothing left
      while (!queue_.empty() && batch.size() < config_.BatchSize) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      // Set under the same lock that took the messages out; otherwise Close could see an empty
      // queue and no request while this batch is still unsent.
      inFlight_ = true;
    }
    deliver(std::move(batch));
    {
      base::MutexLock lock(mu_);
      inFlight_ = false;
    }
    cv_.notify_all();
  }
}

void BatchClient::deliver(std::deque<TrackMessage> batch) {
  quarro::httputil::Request req{
      .Method = "POST",
      .URL = url_,
      .Headers = {{"Content-Type", "application/json"}, {"Authorization", authorization_}},
      .Body = BatchBody(batch, config_.Clock->Now().FormatRFC3339Nano()),
  };
  base::Result<quarro::httputil::Response> resp = quarro::httputil::Do(requests_.ctx, req);
  base::Error err;
  if (!resp) {
    err = resp.error();
  } else if (resp->StatusCode < 200 || resp->StatusCode > 299) {
    std::string body = resp->Body.substr(0, 512);
    err = base::Errorf("the service answered %s: %s", resp->Status, body);
  }
  // One request carries the whole batch, so its messages share one outcome. Callbacks run on the
  // sender thread while inFlight_ is still set, so they must not call Close, which waits for that
  // flag and joins this thread.
  for (const TrackMessage& m : batch) {
    if (err) {
      if (config_.OnFailure) config_.OnFailure(m, err);
    } else if (config_.OnSuccess) {
      config_.OnSuccess(m);
    }
  }
}

base::Error BatchClient::Close() {
  {
    base::MutexLock lock(mu_);
    if (closed_) return nullptr;
    closed_ = true;
    // From here on Enqueue refuses messages, so the queue can only shrink while Close waits.
    closing_ = true;
  }
  base::TimerHandle timer =
      config_.Clock->Schedule(config_.Clock->Monotonic() + config_.CloseTimeout, [this] {
        // Notified under the lock: once Close sees the flag, this callback touches nothing.
        base::MutexLock lock(mu_);
        closeTimedOut_ = true;
        cv_.notify_all();
      });
  size_t dropped = 0;
  bool timed_out = false;
  {
    base::MutexLock lock(mu_);
    cv_.wait(lock,
             [&]() REQUIRES(mu_) { return closeTimedOut_ || (queue_.empty() && !inFlight_); });
    // Judged by what is left, not by the timer's flag, as the last delivery may finish just when
    // time runs out. A batch in flight counts as one: 3 queued and one in flight give 4.
    timed_out = !queue_.empty() || inFlight_;
    dropped = queue_.size() + (inFlight_ ? 1 : 0);
    queue_.clear();
    // With the queue empty and stop_ set, the sender returns at its next wait.
    stop_ = true;
  }
  timer.Stop();
  cv_.notify_all();
  // Ends the request in flight, if any: its messages are reported to the failure callback.
  requests_.cancel(base::New("the telemetry client is closing"));
  if (sender_.joinable()) sender_.join();
  if (timed_out && config_.Logger != nullptr) {
    config_.Logger->Logf("could not send every event within %v; dropped %d", config_.CloseTimeout,
                         dropped);
  }
  return nullptr;
}

}  // namespace shared::telemetry
