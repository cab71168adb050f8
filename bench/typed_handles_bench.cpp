// What the sync's typed database handle costs around the library's RunCommand. Both benchmarks send
// the same insert command of 1,000 documents of 1 KiB (sample_batch.h) to the in-process test
// server over one connected client, outside a session: BM_DestinationRunCommandInsert through
// DestinationDatabase::RunCommand with the collection's UUID (the handle encodes the caller's
// command once, appends collectionUUID and the write concern, and labels the result),
// BM_LibraryRunCommandInsert through the library's Database::RunCommand with the same elements
// written by the caller. The documents are shared bytes, so neither copies them into the command
// value; the handle's rewriting must not copy them either. Between iterations (not timed) the
// inserted documents are deleted, so each insert writes the same _ids into the same collection.
// Rates are inserted documents per second of wall-clock time.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/reflect/value.h"
#include "bench/rate_report.h"
#include "bench/sample_batch.h"
#include "eventlog/writer.h"
#include "internal/tandry/tdcontext/context.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "internal/tandry/versionflags/versionflags.h"
#include "quarro-driver/bson/raw.h"
#include "quarro-driver/quarro/client.h"
#include "quarro-driver/quarro/database.h"
#include "quarro-driver/quarro/options/client_options.h"
#include "quarro-driver/quarro/writeconcern/writeconcern.h"
#include "quarro-go/uuid/uuid.h"
#include "shared/logger/logger.h"
#include "testcluster/server.h"

namespace {

namespace dbtypes = tandry::util::dbtypes;
using quarro::bson::D;

constexpr int kDocuments = 1000;
constexpr const char* kDatabase = "bench";
constexpr const char* kCollection = "typed_handles";

class Discard final : public eventlog::Writer {
 public:
  eventlog::WriteResult Write(std::span<const char> p) override { return {p.size(), nullptr}; }
};

const tandry::tdcontext::C& Root() {
  static const auto* root = new tandry::tdcontext::C(tandry::tdcontext::New(
      base::Context(), {},
      shared::logger::NewLogger(std::make_shared<Discard>(), eventlog::InfoLevel),
      std::make_shared<const tandry::tdcontext::HiddenFlagValues>()));
  return *root;
}

testcluster::Server& TheServer() {
  static std::unique_ptr<testcluster::Server> server = [] {
    // ServerOptions(), not {}: g++ 12 warns falsely about a member-wise built temporary.
    auto s = testcluster::Server::Start(testcluster::ServerOptions());
    if (!s) std::abort();
    return std::move(*s);
  }();
  return *server;
}

void Check(const base::Error& err, const char* what) {
  if (err) {
    std::fprintf(stderr, "%s: %s\n", what, err.Message().c_str());
    std::abort();
  }
}

// The client both benchmarks share, with the sync's concerns (majority writes, journaled).
struct Fixture {
  std::shared_ptr<quarro::options::ClientOptions> options;
  std::shared_ptr<quarro::Client> client;
  std::unique_ptr<quarro::Database> library_db;
  std::shared_ptr<const dbtypes::DestinationClient> destination;
  std::unique_ptr<dbtypes::DestinationDatabase> destination_db;
  quarrogo::uuid::UUID uuid;
  quarro::bson::A documents;  // each a shared Raw: copying the array copies no document bytes

  Fixture() {
    options = quarro::options::Client();
    options->ApplyURI("quarrodb://" + TheServer().address() + "/");
    options->SetWriteConcern(std::make_shared<const quarro::writeconcern::WriteConcern>(
        quarro::writeconcern::WriteConcern{.W = std::string("majority"), .Journal = true}));
    auto c = quarro::Client::Connect({options});
    if (!c) std::abort();
    client = std::move(*c);
    Check(client->Ping(base::Context()), "ping");  // the first selection waits for a heartbeat
    library_db = std::make_unique<quarro::Database>(client->Database(kDatabase));
    Check(library_db->CreateCollection(base::Context(), kCollection), "create");
    const D no_filter;
    auto specs = library_db->ListCollectionSpecifications(base::Context(),
                                                          base::reflect::Value::OfConst(no_filter));
    if (!specs) std::abort();
    for (const quarro::CollectionSpecification& s : *specs) {
      if (s.Name != kCollection || !s.UUID || s.UUID->Data.size() != 16) continue;
      quarrogo::uuid::UUID::Bytes b{};
      std::copy(s.UUID->Data.begin(), s.UUID->Data.end(), b.begin());
      uuid = quarrogo::uuid::UUID(b);
    }
    if (uuid.IsEmpty()) std::abort();
    const quarrogo::versions::ServerVersion version{8, 0};
    destination = dbtypes::NewDestinationClient(
        {client, options, version, dbtypes::CreatePerClientVersionFlags(version), {}});
    destination_db =
        std::make_unique<dbtypes::DestinationDatabase>(destination->Database(kDatabase));

    tandry_bench::Lcg rng;
    for (int i = 0; i < kDocuments; ++i) {
      std::vector<uint8_t> doc;
      tandry_bench::AppendSampleDocument(doc, rng, i);
      documents.push_back(
          quarro::bson::Value::Of(quarro::bson::Raw(quarro::bson::SharedBytes(std::move(doc)))));
    }
  }

  // The insert as the caller writes it for the typed handle (which adds the concern).
  D Insert() const { return D{{"insert", kCollection}, {"documents", documents}}; }

  // Empties the collection again; not timed.
  void Clear() const {
    const D del{{"delete", kCollection},
                {"deletes", quarro::bson::A{D{{"q", D{}}, {"limit", int32_t{0}}}}}};
    Check(library_db->RunCommand(base::Context(), base::reflect::Value::OfConst(del)).Err(),
          "delete");
  }
};

Fixture& TheFixture() {
  static Fixture* f = new Fixture();
  return *f;
}

void BM_DestinationRunCommandInsert(benchmark::State& state) {
  Fixture& f = TheFixture();
  for (auto _ : state) {
    const D cmd = f.Insert();
    dbtypes::SingleResultWithLabeledError res = f.destination_db->RunCommand(Root(), cmd, f.uuid);
    if (auto err = res.Err()) {
      std::fprintf(stderr, "insert: %s\n", err.Message().c_str());
      std::abort();
    }
    state.PauseTiming();
    f.Clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kDocuments);
}
BENCHMARK(BM_DestinationRunCommandInsert)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LibraryRunCommandInsert(benchmark::State& state) {
  Fixture& f = TheFixture();
  for (auto _ : state) {
    // The same elements the handle sends: the caller's, the collection UUID, the concern.
    D cmd = f.Insert();
    const quarrogo::uuid::UUID::Bytes& b = f.uuid.bytes();
    cmd.push_back(
        {"collectionUUID", quarro::bson::Binary{.Subtype = 4, .Data = {b.begin(), b.end()}}});
    cmd.push_back({"writeConcern", D{{"w", "majority"}, {"j", true}}});
    quarro::SingleResult res = f.library_db->RunCommand(Root(), base::reflect::Value::Of(cmd));
    Check(res.Err(), "insert");
    state.PauseTiming();
    f.Clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kDocuments);
}
BENCHMARK(BM_LibraryRunCommandInsert)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Both paths allocate a command of about 1 MB per call. With glibc's defaults the freed buffer's
  // pages go back to the kernel (the heap top is trimmed, or the block was mapped on its own) and
  // fault in again on the next call, which on a virtual machine costs more than the insert's own
  // work and swamps what the handle adds. A process that moves batches this size keeps them.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  (void)Root();
  Fixture& f = TheFixture();
  const int rc = tandry_bench::RunWithRateReport(
      argc, argv, {{"BM_DestinationRunCommandInsert", "BM_LibraryRunCommandInsert"}},
      tandry_bench::RateUnit::kItemsPerSecond);
  // The client's monitors stop before the server they watch goes with the process's statics.
  Check(f.client->Disconnect(base::Context()), "disconnect");
  return rc;
}
