// BatchClient is the analytics service's event client: it queues track messages and one
// background sender posts them to the service's HTTP batch call ("<endpoint>/v1/batch"), each
// request authenticated by the write key (HTTP Basic, the key as the user name), and reports each
// message's outcome to the delivery callbacks. Queueing never waits on the network: the queue is
// bounded, and when it is full the oldest message is dropped with a debug line. Close flushes what
// is queued for at most CloseTimeout of the given clock, then drops the rest (with a debug line)
// and ends the request in flight, so a stalled endpoint cannot hold up the process's exit.
// Requests go only to http and https endpoints; the write key appears in no URL and no log line.
// Enqueue and Close may be called from any thread.

#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "shared/telemetry/segment_logger.h"

namespace shared::telemetry {

// One track message as queued; the client fills MessageID and Timestamp.
struct TrackMessage {
  std::string AnonymousID;
  std::string Event;
  std::string PropertiesJSON = "{}";  // a JSON object
  std::string MessageID;
  std::string Timestamp;  // RFC 3339
};

struct BatchClientConfig {
  // "http(s)://host[:port][/prefix]"; the batch call is "<Endpoint>/v1/batch".
  std::string Endpoint;
  // Messages per request; every queued message is sent at once, without a flush interval.
  size_t BatchSize = 1;
  std::function<void(const TrackMessage&)> OnSuccess = nullptr;
  std::function<void(const TrackMessage&, const base::Error&)> OnFailure = nullptr;
  // Debug lines of the client itself; must outlive the client. Null writes none.
  const SegmentLogger* Logger = nullptr;
  // Timestamps and the bound of Close; must outlive the client.
  base::Clock* Clock = &base::RealClock();
  size_t MaxQueuedMessages = 1000;
  base::Duration CloseTimeout = std::chrono::seconds(10);
};

class BatchClient {
 public:
  // Fails for an endpoint that is not an http or https URL with a host, a batch size of 0 or a
  // queue bound of 0.
  [[nodiscard]] static base::Result<std::unique_ptr<BatchClient>> New(std::string write_key,
                                                                      BatchClientConfig config);
  ~BatchClient();  // Close, if not yet done
  BatchClient(const BatchClient&) = delete;
  BatchClient& operator=(const BatchClient&) = delete;

  // Queues one message. Fails for a message without an event name or anonymous identifier, and
  // after Close.
  [[nodiscard]] base::Error Enqueue(TrackMessage message);

  // Sends what is queued (within the bound) and stops the sender. Later calls do nothing.
  [[nodiscard]] base::Error Close();

  // The batch call's URL.
  const std::string& URLForTest() const { return url_; }

 private:
  BatchClient(std::string write_key, BatchClientConfig config, std::string url);
  void sendLoop();
  void deliver(std::deque<TrackMessage> batch);

  // Constant after construction.
  const BatchClientConfig config_;
  const std::string url_;
  const std::string authorization_;
  const base::CancelableContext requests_;  // ended by Close past its bound

  base::Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<TrackMessage> queue_ GUARDED_BY(mu_);
  bool inFlight_ GUARDED_BY(mu_) = false;
  bool closing_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  bool stop_ GUARDED_BY(mu_) = false;
  bool closeTimedOut_ GUARDED_BY(mu_) = false;

  std::thread sender_;
};

}  // namespace shared::telemetry
