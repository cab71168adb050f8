// One command through the whole execution engine over one connection (message building, the
// round trip, reply decoding and error extraction, the reply function) beside a bare wire
// client's round trip of the same prebuilt message to the same in-process test server. Prints
// one line per command: "roundtrip <command>: stack <x> us, raw <y> us, added <z> us". Then the
// same commands through the whole lower half of the client (a topology built from client
// options: server selection, pool checkout, the engine): "roundtrip full-stack <command>: ...".

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/driver/deployment.h"
#include "quarro-driver/driver/operation.h"
#include "quarro-driver/driver/operation/hello.h"
#include "quarro-driver/driver/qnet/connection.h"
#include "quarro-driver/driver/session/cluster_clock.h"
#include "quarro-driver/driver/topology/connection.h"
#include "quarro-driver/driver/topology/topology.h"
#include "quarro-driver/driver/topology/topology_options.h"
#include "quarro-driver/driver/wire_request.h"
#include "quarro-driver/driver/wiremessage/wiremessage.h"
#include "quarro-driver/quarro/options/client_options.h"
#include "testcluster/raw_client.h"
#include "testcluster/server.h"

namespace {

namespace bc = quarro::bsoncore;
namespace driver = quarro::driver;
using Bytes = std::vector<uint8_t>;

// The pooled connection's role: an open connection that stays open when an operation closes
// its handle.
class Kept final : public quarro::qnet::ReadWriteCloser, public quarro::qnet::Describer {
 public:
  explicit Kept(std::shared_ptr<quarro::topology::connection> c) : c_(std::move(c)) {}
  base::Result<Bytes> Read(const base::Context& ctx) override { return c_->readWireMessage(ctx); }
  base::Error Write(const base::Context& ctx, std::span<const uint8_t> m) override {
    return c_->writeWireMessage(ctx, m);
  }
  // Reporting success without touching c_ keeps the shared connection open, so the next Execute
  // over the same deployment can still use it.
  base::Error Close() override { return nullptr; }
  std::string Address() const override { return c_->addr().String(); }
  quarro::description::Server Description() const override { return desc_; }
  int64_t DriverConnectionID() const override { return 1; }
  std::string ID() const override { return c_->id(); }
  uint64_t OIDCTokenGenID() const override { return 0; }
  std::optional<int64_t> ServerConnectionID() const override { return std::nullopt; }
  // The generation is dropped and OIDCTokenGenID() keeps answering 0, so this adapter carries no
  // token state from one operation to the next.
  void SetOIDCTokenGenID(uint64_t) override {}
  bool Stale() const override { return false; }
  // Copies the description the connection holds at this moment; Description() returns that copy
  // and does not follow later changes. Until this runs it returns a default-constructed
  // description, so call it after connect() and before handing the object to a deployment.
  void Adopt() { desc_ = c_->desc(); }

 private:
  std::shared_ptr<quarro::topology::connection> c_;
  quarro::description::Server desc_;
};

// State shared by the benchmarks. conn and raw are two separate connections to one server, so
// neither path can read the other's replies. Members are destroyed in reverse order, so server
// must stay first to outlive the connections made to it.
struct Fixture {
  std::unique_ptr<testcluster::Server> server;
  std::shared_ptr<quarro::topology::connection> conn;
  std::shared_ptr<driver::SingleConnectionDeployment> deployment;
  std::unique_ptr<testcluster::RawClient> raw;

  // Built once, on the first call, and kept for the whole process. The calls sit before the timing
  // loops, so setup is not measured; a failed server start or connection aborts the process.
  static Fixture& Get() {
    static Fixture f = [] {
      Fixture f;
      // ServerOptions(), not {}: g++ 12 warns falsely about a member-wise built temporary.
      auto server = testcluster::Server::Start(testcluster::ServerOptions());
      if (!server) std::abort();
      f.server = std::move(*server);
      auto hello = std::make_shared<quarro::operation::Hello>();
      f.conn = quarro::topology::connection::New(
          quarro::address::Address(f.server->address()),
          {quarro::topology::WithHandshaker(
              [hello](std::shared_ptr<quarro::topology::Handshaker>) { return hello; })});
      // The returned error converts to true on failure. This has to precede Adopt(), which
      // snapshots the connection's description.
      if (f.conn->connect(base::Context())) std::abort();
      auto kept = std::make_shared<Kept>(f.conn);
      kept->Adopt();
      f.deployment =
          std::make_shared<driver::SingleConnectionDeployment>(quarro::qnet::NewConnection(
              std::static_pointer_cast<quarro::qnet::ReadWriteCloser>(kept)));
      auto raw = testcluster::RawClient::Connect(f.server->port());
      if (!raw) std::abort();
      f.raw = std::make_unique<testcluster::RawClient>(std::move(*raw));
      // One document for the find.
      Bytes ins;
      // Each start call returns a position that the matching end call needs, so documents and
      // arrays are closed innermost first: d, then arr, then at.
      const int32_t at = bc::AppendDocumentStart(ins);
      bc::AppendStringElement(ins, "insert", "c");
      const int32_t arr = bc::AppendArrayElementStart(ins, "documents");
      const int32_t d = bc::AppendDocumentElementStart(ins, "0");
      bc::AppendInt32Element(ins, "_id", 1);
      (void)bc::AppendDocumentEnd(ins, d);
      (void)bc::AppendArrayEnd(ins, arr);
      // Added after the array is closed, so it lands at the top level of the command and not
      // inside "documents".
      bc::AppendStringElement(ins, "$db", "db");
      (void)bc::AppendDocumentEnd(ins, at);
      (void)f.raw->Write(Message(ins));
      (void)f.raw->Read();
      // The insert's reply has already been read from raw. Left unread, it would be taken for the
      // answer to the first command in BM_Raw, and every later reply would be off by one.
      return f;
    }();
    return f;
  }

  // Wraps a finished command document in a message. Each call draws a new request ID, but a caller
  // that keeps the result resends the same ID.
  static Bytes Message(const Bytes& body) {
    Bytes m;
    const int32_t at = driver::wiremessage::AppendHeaderStart(
        m, driver::wiremessage::NextRequestID(), 0, driver::wiremessage::OpCode::OpMsg);
    driver::AppendMsgFlagsAndBody(m, 0, body);
    // The total length is known only once the body is in place, so it is filled in last, at the
    // position where the header began.
    driver::wiremessage::PatchLength(m, at);
    return m;
  }
};

// Appends only the command's own elements: the caller opens and closes the document, and "$db" is
// not added here. Any name other than "ping" produces the find.
void AppendCommand(Bytes& dst, const std::string& name) {
  if (name == "ping") {
    bc::AppendInt32Element(dst, "ping", 1);
  } else {
    bc::AppendStringElement(dst, "find", "c");
    // The collection name and limit fit the fixture's insert, which puts one document in "c", so
    // the reply stays small.
    bc::AppendInt32Element(dst, "limit", 1);
  }
}

void BM_Stack(benchmark::State& state, std::string name) {
  Fixture& f = Fixture::Get();
  driver::Operation op;
  op.CommandFn = [name](Bytes& dst, const quarro::description::SelectedServer&) {
    AppendCommand(dst, name);
    return base::Error(nullptr);
  };
  // The find must run against "db", where the fixture inserted its document. BM_Raw makes the same
  // choice, so both send to the same database.
  op.Database = name == "ping" ? "admin" : "db";
  op.Deployment = f.deployment;
  size_t seen = 0;
  // Adding up reply sizes gives the reply function a visible result, which DoNotOptimize consumes
  // after the loop.
  op.ProcessResponseFn = [&seen](const base::Context&, std::span<const uint8_t> reply,
                                 const driver::ResponseInfo&) {
    seen += reply.size();
    return base::Error(nullptr);
  };
  const base::Context ctx;
  for (auto _ : state) {
    // One Operation is reused for all iterations, so its setup is not timed. After SkipWithError
    // the loop has to be left explicitly, hence the break.
    if (base::Error err = op.Execute(ctx)) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
  benchmark::DoNotOptimize(seen);
}

// The topology of a client made from a connection string naming the fixture's server.
std::shared_ptr<quarro::topology::Topology> FullStackTopology() {
  // Held in a static so that repeated runs of the benchmark function share one connected topology
  // and its pool, instead of starting anew.
  static std::shared_ptr<quarro::topology::Topology> topo = [] {
    // Finishing the fixture before topo is initialised also means topo is destroyed first, while
    // the server still exists.
    Fixture& f = Fixture::Get();
    auto co = quarro::options::Client();
    co->ApplyURI("quarrodb://" + f.server->address() + "/");
    auto cfg = quarro::topology::NewConfig(co, std::make_shared<quarro::session::ClusterClock>());
    if (!cfg) std::abort();
    auto t = quarro::topology::Topology::New(std::move(*cfg));
    // Connect() is reached only if New succeeded, and its error converts to true on failure.
    if (!t || (*t)->Connect()) std::abort();
    return *t;
  }();
  return topo;
}

void BM_FullStack(benchmark::State& state, std::string name) {
  auto topo = FullStackTopology();
  driver::Operation op;
  op.CommandFn = [name](Bytes& dst, const quarro::description::SelectedServer&) {
    AppendCommand(dst, name);
    return base::Error(nullptr);
  };
  op.Database = name == "ping" ? "admin" : "db";
  op.Deployment = topo;
  size_t seen = 0;
  op.ProcessResponseFn = [&seen](const base::Context&, std::span<const uint8_t> reply,
                                 const driver::ResponseInfo&) {
    seen += reply.size();
    return base::Error(nullptr);
  };
  // The first selection waits for the first heartbeat; it is not timed.
  if (base::Error err = op.Execute(base::Context())) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  const base::Context ctx;
  for (auto _ : state) {
    if (base::Error err = op.Execute(ctx)) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
  benchmark::DoNotOptimize(seen);
}

void BM_Raw(benchmark::State& state, std::string name) {
  Fixture& f = Fixture::Get();
  Bytes body;
  const int32_t at = bc::AppendDocumentStart(body);
  AppendCommand(body, name);
  bc::AppendStringElement(body, "$db", name == "ping" ? "admin" : "db");
  (void)bc::AppendDocumentEnd(body, at);
  // Built once outside the loop, so the raw timing covers only the write and the read, not
  // encoding.
  const Bytes message = Fixture::Message(body);
  for (auto _ : state) {
    // The two checks read in opposite senses: Write returns an error, true on failure, while Read
    // returns a result, false on failure.
    if (f.raw->Write(message)) {
      state.SkipWithError("write");
      break;
    }
    auto reply = f.raw->Read();
    if (!reply) {
      state.SkipWithError("read");
      break;
    }
    benchmark::DoNotOptimize(reply->data());
  }
}

class Report : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      // Failed runs have no usable time, and aggregates such as the mean over repetitions would
      // overwrite the measured value under the same name. With repetitions, the last one is kept.
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      // Wall time per iteration, since waiting for the server counts. For example, 85000 ns is
      // stored as 85.0 under "BM_Stack/ping".
      us_[r.run_name.str()] = r.GetAdjustedRealTime() / 1000.0;  // times are in ns
    }
  }
  void Summary() const {
    for (const char* cmd : {"ping", "find"}) {
      auto s = us_.find(std::string("BM_Stack/") + cmd);
      auto r = us_.find(std::string("BM_Raw/") + cmd);
      // A command is reported only if both of its runs were recorded, so a filter or an error
      // drops the line. With stack 120 and raw 85, added is 35.
      if (s == us_.end() || r == us_.end()) continue;
      std::printf("roundtrip %s: stack %.2f us, raw %.2f us, added %.2f us\n", cmd, s->second,
                  r->second, s->second - r->second);
    }
    for (const char* cmd : {"ping", "find"}) {
      auto s = us_.find(std::string("BM_FullStack/") + cmd);
      // The full-stack figures are set against the same raw baseline as the engine-only ones.
      auto r = us_.find(std::string("BM_Raw/") + cmd);
      if (s == us_.end() || r == us_.end()) continue;
      std::printf("roundtrip full-stack %s: stack %.2f us, raw %.2f us, added %.2f us\n", cmd,
                  s->second, r->second, s->second - r->second);
    }
  }

 private:
  std::map<std::string, double> us_;
};

}  // namespace

int main(int argc, char** argv) {
  for (const char* cmd : {"ping", "find"}) {
    // These names are the keys Summary() looks up, so the prefixes and commands must match there.
    // Options that append a suffix to the run name would break the match.
    benchmark::RegisterBenchmark((std::string("BM_Stack/") + cmd).c_str(), BM_Stack, cmd);
    benchmark::RegisterBenchmark((std::string("BM_Raw/") + cmd).c_str(), BM_Raw, cmd);
    benchmark::RegisterBenchmark((std::string("BM_FullStack/") + cmd).c_str(), BM_FullStack, cmd);
  }
  benchmark::Initialize(&argc, argv);
  Report report;
  benchmark::RunSpecifiedBenchmarks(&report);
  // Must follow the run, because ReportRuns fills the map this reads.
  report.Summary();
  benchmark::Shutdown();
  return 0;
}
