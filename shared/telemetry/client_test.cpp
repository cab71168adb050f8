/*
 * Runs the telemetry clients against an HTTP server on loopback and checks both what arrives there
 * and what reaches the log. A Fixture ties a SegmentTelemetry to a LinesWriter, RecordingServer
 * plays the service, and ScopedTelemetryURL leads the client to it through the environment. A
 * typical test goes server, URL, fixture, Connect, Track, and then a bounded wait on the server or
 * the log, because Track only queues and delivery happens later. Both recorders guard their state
 * with a mutex and hand out copies, so a test can look at results while more still arrive.
 */
#include "shared/telemetry/client.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/manual_clock.h"
#include "base/reflect/describe.h"
#include "base/thread_annotations.h"
#include "eventlog/writer.h"
#include "shared/telemetry/batch_client.h"

namespace shared::telemetry {
namespace client_test {

using Json = nlohmann::json;
constexpr std::string_view kWriteKey = "test-write-key";

// The application log, one decoded line each.
class LinesWriter final : public eventlog::Writer {
 public:
  // Keeps each call as one element, and the readers below parse each element as a whole JSON
  // document, so a record must arrive in a single Write. Reporting the full size and no error
  // tells the logger the line was taken.
  eventlog::WriteResult Write(std::span<const char> p) override {
    base::MutexLock lock(mu_);
    lines_.push_back(std::string(p.begin(), p.end()));
    cv_.notify_all();
    return {p.size(), nullptr};
  }
  std::vector<Json> Lines() {
    base::MutexLock lock(mu_);
    std::vector<Json> out;
    // Parsing throws on text that is not JSON, so a malformed log line fails the test instead of
    // being skipped.
    for (const std::string& l : lines_) out.push_back(Json::parse(l));
    return out;
  }
  // The raw text joined without separators, for searching the whole log for a string that must not
  // be there and for failure messages.
  std::string Text() {
    base::MutexLock lock(mu_);
    std::string out;
    for (const std::string& l : lines_) out += l;
    return out;
  }
  // Waits (bounded) for a line whose message starts with prefix.
  std::optional<Json> WaitForMessage(const std::string& prefix) {
    base::MutexLock lock(mu_);
    std::optional<Json> found;
    // The predicate is tested before the first sleep, so a line written before the call is found
    // at once. Each wake scans all lines again, and if several match, the last one is returned.
    // After 20 seconds without a match the result is nullopt.
    cv_.wait_for(lock, std::chrono::seconds(20), [&]() REQUIRES(mu_) {
      for (const std::string& l : lines_) {
        Json j = Json::parse(l);
        // The default keeps a line without a message from throwing; it simply does not match.
        if (j.value("message", "").starts_with(prefix)) found = j;
      }
      return found.has_value();
    });
    return found;
  }

 private:
  base::Mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

// The analytics service on loopback: records each batch call, answers with the configured status,
// and holds every answer while stalled.
class RecordingServer {
 public:
  struct Request {
    std::string path;
    std::string authorization;
    Json body;
  };

  RecordingServer() {
    // The pattern takes any path, so a request to a wrong one is recorded and shows up in the path
    // check instead of being lost as a 404.
    server_.Post(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      base::MutexLock lock(mu_);
      // With exceptions off, a body that is not JSON becomes a discarded value and the handler
      // still records the request.
      requests_.push_back(
          {req.path, req.get_header_value("Authorization"), Json::parse(req.body, nullptr, false)});
      cv_.notify_all();
      // The request is recorded and announced before this wait, so WaitForRequests can see one
      // that is still unanswered. Waiting releases the mutex, which lets tests read requests and
      // change settings meanwhile; the status is read afterwards, so the value at release time is
      // the one sent.
      cv_.wait(lock, [&]() REQUIRES(mu_) { return !stalled_ || stopping_; });
      res.status = status_;
      res.set_content("{}", "application/json");
    });
    // Binding happens before the thread starts so that port_ is final, and URL() usable, when the
    // constructor returns. The loop below then holds the constructor until the server runs, so the
    // destructor's stop() meets a running server.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~RecordingServer() {
    {
      base::MutexLock lock(mu_);
      // Stalled handlers must be let go before stop and join; otherwise the join would wait for a
      // handler that nobody wakes.
      stopping_ = true;
    }
    cv_.notify_all();
    server_.stop();
    thread_.join();
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void SetStatus(int status) {
    base::MutexLock lock(mu_);
    status_ = status;
  }
  void SetStalled(bool stalled) {
    {
      base::MutexLock lock(mu_);
      stalled_ = stalled;
    }
    // Wakes the held handlers to look at stalled_ again; without it, clearing the flag would not
    // release them.
    cv_.notify_all();
  }
  // Waits (bounded) until n requests have arrived; the requests so far.
  std::vector<Request> WaitForRequests(size_t n) {
    base::MutexLock lock(mu_);
    // A timeout is not reported: the caller gets whatever has arrived, possibly fewer than n, and
    // has to check the size. It can also be more than n.
    cv_.wait_for(lock, std::chrono::seconds(20),
                 [&]() REQUIRES(mu_) { return requests_.size() >= n; });
    return requests_;
  }
  // Does not wait, which makes it the right call for showing that something has already arrived,
  // or that nothing more has.
  std::vector<Request> Requests() {
    base::MutexLock lock(mu_);
    return requests_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  base::Mutex mu_;
  std::condition_variable_any cv_;
  std::vector<Request> requests_ GUARDED_BY(mu_);
  int status_ GUARDED_BY(mu_) = 200;
  bool stalled_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
};

// TANDRY_TELEMETRY_URL for the life of the object (unset for nullopt).
class ScopedTelemetryURL {
 public:
  explicit ScopedTelemetryURL(std::optional<std::string> value) {
    if (value) {
      setenv("TANDRY_TELEMETRY_URL", value->c_str(), 1);
    } else {
      unsetenv("TANDRY_TELEMETRY_URL");
    }
  }
  // Leaves the variable unset whatever it held before. The client reads it in Connect, so Connect
  // has to run while the object lives.
  ~ScopedTelemetryURL() { unsetenv("TANDRY_TELEMETRY_URL"); }
};

// A small event whose name can be changed per instance, so that tests can tell deliveries apart.
// Count and Mean give it an integer and a floating-point property, and Mean can also be set to a
// value JSON cannot hold.
struct SimpleEvent final : Event, MigrationProperties {
  std::string EventName = "Simple";
  int64_t Count = 0;
  double Mean = 0;

  std::string Name() const override { return EventName; }
  std::shared_ptr<const Event> UpdateMigrationProperties(MigrationProperties p) const override {
    return WithMigrationProperties(*this, std::move(p));
  }
  base::reflect::Value Record() const override { return base::reflect::Value::OfConst(*this); }
};
// The empty tag on the embedded record lifts its fields to the same level as count and mean.
// EventName is not listed, so it travels as the event's name and not as a property.
TANDRY_RECORD(SimpleEvent, "telemetry.SimpleEvent",
              TANDRY_EMBED(MigrationProperties, "MigrationProperties", ""),
              TANDRY_FIELD(Count, "json:\"count\""), TANDRY_FIELD(Mean, "json:\"mean\""));

const quarrogo::uuid::UUID kProcess =
    *quarrogo::uuid::UUID::Parse("11111111-2222-4333-8444-555555555555");

// The usual client under test with its log captured at debug level, the level at which delivery
// failures are written. The default endpoint is a loopback port where no test server listens, so a
// test that does not set a URL stays on this machine.
struct Fixture {
  explicit Fixture(std::string default_endpoint = "http://127.0.0.1:1",
                   base::Clock* clock = &base::RealClock())
      : out(std::make_shared<LinesWriter>()),
        log(logger::NewLogger(out, eventlog::DebugLevel).WithComponent("coordinator")),
        client(std::string(kWriteKey), kProcess, log,
               MigrationProperties{.TdID = "td1", .TdVersion = "1.22.0", .Orchestrator = "o"},
               SegmentTelemetry::Settings{.DefaultEndpoint = std::move(default_endpoint),
                                          .Clock = clock}) {}
  // Members are initialized in this order, and each needs the one before: the logger writes to out
  // and the client takes the logger.
  std::shared_ptr<LinesWriter> out;
  logger::Logger log;
  SegmentTelemetry client;
};

// Maps success to a fixed text, so one EXPECT_EQ covers both outcomes and a failure prints the
// actual message.
std::string ErrText(const base::Error& err) { return err ? err.Message() : "<no error>"; }

// Takes Track through the client's states: never connected, connection failed, connected, and
// closed, each with its own answer.
TEST(SegmentTelemetry, TrackErrors) {
  RecordingServer server;
  SimpleEvent simple;
  SimpleEvent nan_event;
  nan_event.EventName = "NaN Event";
  nan_event.Mean = std::nan("");

  // Before Connect, for an event and for none.
  {
    Fixture f(server.URL());
    EXPECT_EQ(ErrText(f.client.Track(&simple)), "telemetry client must be initialized first");
    // A null event gets the same answer as a real one here, so the check for a connection comes
    // before the check for null.
    EXPECT_EQ(ErrText(f.client.Track(nullptr)), "telemetry client must be initialized first");
    EXPECT_EQ(ErrText(f.client.Close()), "<no error>");  // never connected
  }
  // After a failed Connect: the handle stays absent.
  {
    // This URL parses but has a scheme the client does not accept. Connect then fails and does not
    // fall back to the default endpoint, unlike with a URL that cannot be parsed at all.
    ScopedTelemetryURL url("ftp://127.0.0.1:1/");
    Fixture f(server.URL());
    base::Error err = f.client.Connect();
    ASSERT_TRUE(err);
    EXPECT_TRUE(
        ErrText(err).starts_with("could not instantiate telemetry client: invalid endpoint"))
        << ErrText(err);
    EXPECT_EQ(ErrText(f.client.Track(&simple)), "telemetry client must be initialized first");
  }
  // Connected.
  {
    ScopedTelemetryURL url(server.URL());
    Fixture f;
    ASSERT_EQ(ErrText(f.client.Connect()), "<no error>");
    EXPECT_EQ(ErrText(f.client.Track(nullptr)), "telemetry event cannot be nil");
    // The event is converted inside Track, so a value JSON cannot express is reported to the
    // caller and nothing is queued.
    EXPECT_EQ(ErrText(f.client.Track(&nan_event)),
              "could not convert `NaN Event` telemetry event to map: json: unsupported value: NaN");
    EXPECT_EQ(ErrText(f.client.Track(&simple)), "<no error>");
    // A failed second Connect keeps the client that works.
    {
      ScopedTelemetryURL bad("ftp://127.0.0.1:1/");
      EXPECT_TRUE(
          ErrText(f.client.Connect()).starts_with("could not instantiate telemetry client"));
    }
    EXPECT_EQ(ErrText(f.client.Track(&simple)), "<no error>");
    // The two requests are the two accepted events, one from before and one from after the failed
    // Connect; the null and NaN events sent nothing.
    EXPECT_EQ(server.WaitForRequests(2).size(), 2u);
    EXPECT_EQ(ErrText(f.client.Close()), "<no error>");
    // A closed client answers differently from one that never connected: the handle is still there
    // but refuses the event.
    EXPECT_EQ(ErrText(f.client.Track(&simple)),
              "Segment could not prepare `Simple` telemetry event: the telemetry client is closed");
  }
}

TEST(SegmentTelemetry, OneRequestPerEventWithTheKeyAsAuthorization) {
  RecordingServer server;
  ScopedTelemetryURL url(server.URL());
  Fixture f;
  ASSERT_EQ(ErrText(f.client.Connect()), "<no error>");
  f.client.UpdateMigrationProperties(
      *quarrogo::uuid::UUID::Parse("0f4e3c2a-9b1d-4e2f-8a3b-1c2d3e4f5a6b"),
      "aaaaaaaaaaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbbbbbbbbbb");

  SimpleEvent first;
  first.Count = 3;
  first.SessionUUID = "stale";  // replaced by the client's
  SimpleEvent second;
  second.EventName = "Second";
  ASSERT_EQ(ErrText(f.client.Track(&first)), "<no error>");
  ASSERT_EQ(ErrText(f.client.Track(&second)), "<no error>");
  // The checks below rely on arrival order, with the first tracked event at index 0.
  std::vector<RecordingServer::Request> got = server.WaitForRequests(2);
  ASSERT_EQ(got.size(), 2u);

  // Basic authentication encodes "user:password". The key is the user and the password is empty,
  // hence the trailing colon.
  const std::string userinfo = std::string(kWriteKey) + ":";
  const std::string auth =
      "Basic " + base::Base64Encode(std::span<const uint8_t>(
                     reinterpret_cast<const uint8_t*>(userinfo.data()), userinfo.size()));
  for (const auto& r : got) {
    EXPECT_EQ(r.path, "/v1/batch");
    EXPECT_EQ(r.authorization, auth);
    ASSERT_TRUE(r.body.contains("batch")) << r.body.dump();
    ASSERT_EQ(r.body["batch"].size(), 1u);
    const Json& m = r.body["batch"][0];
    EXPECT_EQ(m["type"], "track");
    EXPECT_EQ(m["anonymousId"], kProcess.String());
    EXPECT_TRUE(m["messageId"].is_string() && !m["messageId"].get<std::string>().empty());
    EXPECT_TRUE(m["timestamp"].is_string());
    // The key belongs in the header only; the last check of this test asks the same of the log.
    EXPECT_EQ(r.body.dump().find(kWriteKey), std::string::npos);
  }
  const Json& m0 = got[0].body["batch"][0];
  EXPECT_EQ(m0["event"], "Simple");
  // Compares the whole object, so an extra or missing property fails as well as a wrong one. Key
  // order does not matter, and a count sent as 3 equals 3.0 because the JSON library compares
  // numbers by value across types.
  EXPECT_EQ(m0["properties"], (Json{{"td_id", "td1"},
                                    {"td_version", "1.22.0"},
                                    {"session_uuid", "0f4e3c2a-9b1d-4e2f-8a3b-1c2d3e4f5a6b"},
                                    {"src_cluster_id", "aaaaaaaaaaaaaaaaaaaaaaaa"},
                                    {"dst_cluster_id", "bbbbbbbbbbbbbbbbbbbbbbbb"},
                                    {"vantor_live_migrate_id", ""},
                                    {"orchestrator", "o"},
                                    {"count", 3.0},
                                    {"mean", 0.0}}));
  EXPECT_EQ(got[1].body["batch"][0]["event"], "Second");
  EXPECT_EQ(ErrText(f.client.Close()), "<no error>");
  EXPECT_EQ(f.out->Text().find(kWriteKey), std::string::npos);
}

TEST(SegmentTelemetry, EachEventCarriesOneWholeSetOfMigrationProperties) {
  RecordingServer server;
  ScopedTelemetryURL url(server.URL());
  Fixture f;
  ASSERT_EQ(ErrText(f.client.Connect()), "<no error>");
  const quarrogo::uuid::UUID a =
      *quarrogo::uuid::UUID::Parse("aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa");
  const quarrogo::uuid::UUID b =
      *quarrogo::uuid::UUID::Parse("bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb");
  constexpr int kEvents = 40;
  // Races updates against Track. Each update sets the session and both clusters to one letter, so
  // an event carrying src-a with dst-b would show that Track read a half-made update.
  std::thread updater([&] {
    for (int i = 0; i < 2000; ++i) {
      if (i % 2 == 0) {
        f.client.UpdateMigrationProperties(a, "src-a", "dst-a");
      } else {
        f.client.UpdateMigrationProperties(b, "src-b", "dst-b");
      }
    }
  });
  SimpleEvent event;
  for (int i = 0; i < kEvents; ++i) ASSERT_EQ(ErrText(f.client.Track(&event)), "<no error>");
  updater.join();
  std::vector<RecordingServer::Request> got = server.WaitForRequests(kEvents);
  ASSERT_EQ(got.size(), static_cast<size_t>(kEvents));
  for (const auto& r : got) {
    const Json& p = r.body["batch"][0]["properties"];
    const std::string session = p["session_uuid"];
    // An empty session is valid, since Track may run before the first update; the clusters must
    // then be empty too. With session a, side is "a" and the expected pair is src-a and dst-a.
    const std::string side = session.empty() ? "" : session == a.String() ? "a" : "b";
    if (side.empty()) {
      EXPECT_EQ(p["src_cluster_id"], "");
      EXPECT_EQ(p["dst_cluster_id"], "");
    } else {
      EXPECT_EQ(p["src_cluster_id"], "src-" + side);
      EXPECT_EQ(p["dst_cluster_id"], "dst-" + side);
    }
    EXPECT_EQ(p["td_id"], "td1");  // never touched by the update
  }
}

TEST(SegmentTelemetry, AnUnparsableURLIsLoggedAndTheDefaultUsed) {
  RecordingServer server;
  ScopedTelemetryURL url("://no-scheme");
  Fixture f(server.URL());
  ASSERT_EQ(ErrText(f.client.Connect()), "<no error>");

  // Read without waiting, because the fallback is logged during Connect itself. It must be the
  // only line so far.
  std::vector<Json> lines = f.out->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "debug");
  EXPECT_EQ(lines[0]["message"],
            "Failed to collect telemetry. This will not affect sync functionality. Telemetry log: "
            "could not parse telemetry endpoint URL parse \"://no-scheme\": missing protocol "
            "scheme; falling back to default");
  // Two plain strings make a JSON array here, not an object, with the outer component first.
  EXPECT_EQ(lines[0]["componentNames"], (Json{"coordinator", "Telemetry Client"}));

  SimpleEvent event;
  ASSERT_EQ(ErrText(f.client.Track(&event)), "<no error>");
  // The arrival shows that the default endpoint is really in use, since only the fixture was given
  // this server's address.
  EXPECT_EQ(server.WaitForRequests(1).size(), 1u);
}

TEST(SegmentTelemetry, AFailedDeliveryIsLogged) {
  const std::string prefix =
      "Failed to collect telemetry. This will not affect sync functionality. Telemetry log: "
      "Segment failed to process telemetry event (error: ";
  const std::string suffix =
      "). If you wish to stop sending telemetry events, please use the --disableTelemetry flag";
  struct Case {
    std::string name;
    bool refuse;
  };
  for (const Case& c :
       std::vector<Case>{{"an error answer", false}, {"a refused connection", true}}) {
    SCOPED_TRACE(c.name);
    // Optional so that the server can be destroyed in the middle of a case: its URL is taken
    // first, and then the port is closed.
    std::optional<RecordingServer> server(std::in_place);
    server->SetStatus(500);
    ScopedTelemetryURL url(server->URL());
    if (c.refuse) server.reset();  // nothing listens on the port any more
    Fixture f;
    ASSERT_EQ(ErrText(f.client.Connect()), "<no error>");
    SimpleEvent event;
    ASSERT_EQ(ErrText(f.client.Track(&event)), "<no error>");
    std::optional<Json> line = f.out->WaitForMessage(prefix);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ((*line)["level"], "debug");
    const std::string message = (*line)["message"];
    EXPECT_TRUE(message.ends_with(suffix)) << message;
    if (!c.refuse) {
      // Only an answered request has a status to report. For a refused connection just the fixed
      // text around the error is checked.
      EXPECT_NE(message.find("500"), std::string::npos) << message;
    }
    EXPECT_EQ(ErrText(f.client.Close()), "<no error>");
  }
}

TEST(SegmentTelemetry, ASecondConnectFlushesTheFirstClient) {
  RecordingServer server;
  ScopedTelemetryURL url(server.URL());
  Fixture f;
  ASSERT_EQ(ErrText(f.client.Connect()), "<no error>");
  // Holding the first answer keeps that event in flight, so the next one has to stay in the queue.
  server.SetStalled(true);
  SimpleEvent first;
  SimpleEvent queued;
  queued.EventName = "Queued";
  ASSERT_EQ(ErrText(f.client.Track(&first)), "<no error>");
  server.WaitForRequests(1);  // in flight
  ASSERT_EQ(ErrText(f.client.Track(&queued)), "<no error>");

  // The second Connect closes the first client, which sends what it still holds first.
  base::Error connect_err = base::New("not returned");
  // Connect may block until the old client has sent its queue, so it runs on its own thread while
  // this one releases the server.
  std::thread reconnect([&] { connect_err = f.client.Connect(); });
  server.SetStalled(false);
  reconnect.join();
  EXPECT_EQ(ErrText(connect_err), "<no error>");
  // No waiting here: both events must already have arrived by the time Connect returned. That is
  // what shows the flush.
  std::vector<RecordingServer::Request> got = server.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].body["batch"][0]["event"], "Queued");

  SimpleEvent after;
  after.EventName = "After";
  ASSERT_EQ(ErrText(f.client.Track(&after)), "<no error>");
  got = server.WaitForRequests(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].body["batch"][0]["event"], "After");
}

TEST(SegmentTelemetry, CloseWithAStalledEndpointEndsWithinItsBound) {
  RecordingServer server;
  server.SetStalled(true);
  ScopedTelemetryURL url(server.URL());
  // Time moves only when the test advances it, so the ten-second bound passes without a real wait.
  base::ManualClock clock;
  Fixture f("http://127.0.0.1:1", &clock);
  ASSERT_EQ(ErrText(f.client.Connect()), "<no error>");

  // Track returns while the endpoint holds its answer: it only queues.
  SimpleEvent first;
  SimpleEvent second;
  second.EventName = "Second";
  ASSERT_EQ(ErrText(f.client.Track(&first)), "<no error>");
  ASSERT_EQ(server.WaitForRequests(1).size(), 1u);
  ASSERT_EQ(ErrText(f.client.Track(&second)), "<no error>");

  base::Error close_err = base::New("not returned");
  std::thread closer([&] { close_err = f.client.Close(); });
  // Close must have set its timer before the clock moves; otherwise its ten seconds would start
  // after the advance and never run out.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(std::chrono::seconds(10));
  closer.join();
  EXPECT_EQ(ErrText(close_err), "<no error>");
  // The two dropped events are the one still waiting for its answer and the one queued behind it.
  std::optional<Json> line =
      f.out->WaitForMessage("Telemetry log: could not send every event within 10s; dropped 2");
  EXPECT_TRUE(line.has_value()) << f.out->Text();
  // The queued event was never sent, so the server has seen just the first.
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(BatchClient, AFullQueueDropsTheOldestEvent) {
  RecordingServer server;
  server.SetStalled(true);
  auto out = std::make_shared<LinesWriter>();
  // Handed to the client by pointer, so it is declared before the client and destroyed after it.
  SegmentLogger log(logger::NewLogger(out, eventlog::DebugLevel));
  base::Result<std::unique_ptr<BatchClient>> client = BatchClient::New(
      "k", BatchClientConfig{.Endpoint = server.URL(), .Logger = &log, .MaxQueuedMessages = 2});
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  auto enqueue = [&](const std::string& name) {
    TrackMessage m;
    m.AnonymousID = "a";
    m.Event = name;
    return (*client)->Enqueue(std::move(m));
  };
  ASSERT_EQ(ErrText(enqueue("e1")), "<no error>");
  server.WaitForRequests(1);  // e1 is in flight, the queue is empty
  // With room for two, e2 and e3 fill the queue and e4 pushes out e2. The event in flight does not
  // count towards the limit.
  for (const char* name : {"e2", "e3", "e4"}) ASSERT_EQ(ErrText(enqueue(name)), "<no error>");
  EXPECT_TRUE(
      out->WaitForMessage("Telemetry log: the queue holds 2 events; dropped the oldest (e2)")
          .has_value())
      << out->Text();
  // Released before Close so that the two queued events can still be delivered.
  server.SetStalled(false);
  EXPECT_EQ(ErrText((*client)->Close()), "<no error>");
  std::vector<std::string> events;
  for (const auto& r : server.Requests()) events.push_back(r.body["batch"][0]["event"]);
  EXPECT_EQ(events, (std::vector<std::string>{"e1", "e3", "e4"}));
}

TEST(BatchClient, RefusesEndpointsOtherThanHTTP) {
  for (const char* endpoint : {"file:///etc/passwd", "ftp://127.0.0.1/", "http://", ""}) {
    SCOPED_TRACE(endpoint);
    EXPECT_FALSE(BatchClient::New("k", BatchClientConfig{.Endpoint = endpoint}).has_value());
  }
}

TEST(NoOperationTelemetry, SucceedsAtEverything) {
  NoOperationTelemetry client;
  SimpleEvent event;
  EXPECT_TRUE(client.IsNoOp());
  EXPECT_EQ(ErrText(client.Connect()), "<no error>");
  EXPECT_EQ(ErrText(client.Track(&event)), "<no error>");
  // A null event is accepted here, whereas a connected SegmentTelemetry reports it as an error.
  EXPECT_EQ(ErrText(client.Track(nullptr)), "<no error>");
  client.UpdateMigrationProperties(quarrogo::uuid::UUID::New(), "a", "b");
  EXPECT_EQ(ErrText(client.Close()), "<no error>");
}

}  // namespace client_test
}  // namespace shared::telemetry
