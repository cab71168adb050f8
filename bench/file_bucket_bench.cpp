// The file storage bucket against the in-process test server: BM_FileUpload writes a 64 MiB file
// through an upload stream (16 MiB buffers, one insert of 64 chunks per buffer), BM_FileDownload
// reads it back through a download stream in 1 MiB reads. Rates are file bytes per second of wall
// time, since the server's work happens on its own threads. Each upload goes into a fresh bucket
// of its own database (the old one is dropped with the clock stopped).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/reflect/value.h"
#include "quarro-driver/quarro/bucket.h"
#include "quarro-driver/quarro/client.h"
#include "quarro-driver/quarro/database.h"
#include "quarro-driver/quarro/errors.h"
#include "testcluster/server.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace tc = testcluster;

constexpr size_t kFileBytes = 64u << 20;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "file_bucket_bench: %s\n", what.c_str());
  std::abort();
}

struct Setup {
  std::unique_ptr<tc::Server> server;
  std::shared_ptr<quarro::Client> client;
  Bytes file;
  int64_t next = 0;

  static Setup& Get() {
    static Setup s = [] {
      Setup s;
      // ServerOptions(), not {}: g++ 12 warns falsely about a member-wise built temporary.
      auto server = tc::Server::Start(tc::ServerOptions());
      if (!server) Fail("server: " + server.error().Message());
      s.server = std::move(*server);
      auto co = quarro::options::Client();
      co->ApplyURI("quarrodb://" + s.server->address() + "/");
      auto c = quarro::Client::Connect({co});
      if (!c) Fail("client: " + c.error().Message());
      s.client = std::move(*c);
      s.file.resize(kFileBytes);
      for (size_t i = 0; i < s.file.size(); ++i) s.file[i] = static_cast<uint8_t>(i * 131 + i / 7);
      return s;
    }();
    return s;
  }

  // Uploads the file as id 1 into a new database and returns the bucket.
  quarro::FileStoreBucket Upload(const std::string& db) {
    quarro::FileStoreBucket b(client->Database(db));
    auto up = b.OpenUploadStreamWithID(base::Context(), base::reflect::Value::OfConst(int32_t(1)),
                                       "bench");
    if (!up) Fail("open upload: " + up.error().Message());
    if (auto w = (*up)->Write(file); w.err) Fail("write: " + w.err.Message());
    if (base::Error err = (*up)->Close()) Fail("close: " + err.Message());
    return b;
  }
};

void BM_FileUpload(benchmark::State& state) {
  Setup& s = Setup::Get();
  for (auto _ : state) {
    const std::string db = "up" + std::to_string(s.next++);
    quarro::FileStoreBucket b = s.Upload(db);
    state.PauseTiming();
    if (base::Error err = b.Drop(base::Context())) Fail("drop: " + err.Message());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kFileBytes));
}
BENCHMARK(BM_FileUpload)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FileDownload(benchmark::State& state) {
  Setup& s = Setup::Get();
  quarro::FileStoreBucket b = s.Upload("down" + std::to_string(s.next++));
  Bytes buf(1u << 20);
  for (auto _ : state) {
    auto ds = b.OpenDownloadStream(base::Context(), base::reflect::Value::OfConst(int32_t(1)));
    if (!ds) Fail("open download: " + ds.error().Message());
    size_t total = 0;
    while (true) {
      quarro::StreamResult r = (*ds)->Read(buf);
      total += static_cast<size_t>(r.n);
      if (base::Is(r.err, quarro::ErrEndOfFile)) break;
      if (r.err) Fail("read: " + r.err.Message());
    }
    if (total != kFileBytes) Fail("short download");
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kFileBytes));
}
BENCHMARK(BM_FileDownload)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
