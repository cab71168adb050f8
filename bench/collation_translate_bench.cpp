// What CollationTranslation::Translate costs around the aggregate it sends. Both benchmarks turn a
// batch of document ids (100 or 1,000 strings, half of them with a collation) into key strings on
// the in-process test server: BM_CollationTranslate through the translation (the typed handle, the
// retry run, the read of each result's key), BM_RawKeyStringAggregate with the same aggregate
// written by hand and sent over a testcluster::RawClient, its reply parsed by the test server's
// own parser. Rates are ids per second of wall-clock time: the table, then interleaved rounds of
// each pair (--rounds=N), which share the machine's load of the moment.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/rate_report.h"
#include "eventlog/writer.h"
#include "internal/tandry/collation/collation.h"
#include "internal/tandry/tdcontext/context.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/quarro/client.h"
#include "quarro-driver/quarro/options/client_options.h"
#include "shared/logger/logger.h"
#include "testcluster/core/value.h"
#include "testcluster/raw_client.h"
#include "testcluster/server.h"

namespace {

namespace bson = quarro::bson;
namespace tc = testcluster;
using tandry::collation::IndexKeyStringSpec;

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

// Never destroyed: the fixture's client keeps connections to it until the process ends.
tc::Server& TheServer() {
  static tc::Server* server = [] {
    // ServerOptions(), not {}: g++ 12 warns falsely about a member-wise built temporary.
    auto s = tc::Server::Start(tc::ServerOptions());
    if (!s) std::abort();
    return s->release();
  }();
  return *server;
}

std::string Id(int i) { return "order-" + std::to_string(i * 7919); }

struct Fixture {
  std::shared_ptr<quarro::Client> client;
  std::unique_ptr<tandry::collation::CollationTranslation> translation;
  std::unique_ptr<tc::RawClient> raw;

  Fixture() {
    auto options = quarro::options::Client();
    options->ApplyURI("quarrodb://" + TheServer().address() + "/");
    auto c = quarro::Client::Connect({options});
    if (!c) std::abort();
    client = std::move(*c);
    if (client->Ping(base::Context())) std::abort();
    const quarrogo::versions::ServerVersion version{8, 0};
    auto dst = tandry::util::dbtypes::NewDestinationClient(
        {client,
         options,
         version,
         tandry::util::dbtypes::CreatePerClientVersionFlags(version),
         {}});
    translation =
        std::make_unique<tandry::collation::CollationTranslation>(tandry::retry::Settings{}, dst);
    auto r = tc::RawClient::Connect(TheServer().port());
    if (!r) std::abort();
    raw = std::make_unique<tc::RawClient>(std::move(*r));
  }

  static std::vector<IndexKeyStringSpec> Inputs(int n) {
    const bson::D collation{{"locale", "en"}, {"strength", int32_t{2}}};
    std::vector<IndexKeyStringSpec> out;
    for (int i = 0; i < n; ++i) {
      out.push_back({bson::Value(Id(i)),
                     i % 2 == 0 ? std::optional<bson::D>(collation) : std::optional<bson::D>()});
    }
    return out;
  }

  // The translation's aggregate, built as the test server's own document.
  static tc::Document RawCommand(int n) {
    std::vector<tc::Value> literal;
    for (int i = 0; i < n; ++i) {
      tc::Document in;
      in.Append("input", tc::Value::String(Id(i)));
      if (i % 2 == 0) {
        tc::Document coll;
        coll.Append("locale", tc::Value::String("en")).Append("strength", tc::Value::Int32(2));
        in.Append("collation", tc::Value::Doc(std::move(coll)));
      }
      literal.push_back(tc::Value::Doc(std::move(in)));
    }
    tc::Document lit;
    lit.Append("$literal", tc::Value::Array(std::move(literal)));
    tc::Document documents;
    documents.Append("$documents", tc::Value::Doc(std::move(lit)));
    tc::Document simple;
    simple.Append("locale", tc::Value::String("simple"));
    tc::Document cond;
    cond.Append("if", tc::Value::String("$collation"))
        .Append("then", tc::Value::String("$collation"))
        .Append("else", tc::Value::Doc(std::move(simple)));
    tc::Document cond_op;
    cond_op.Append("$cond", tc::Value::Doc(std::move(cond)));
    tc::Document ks;
    ks.Append("input", tc::Value::String("$input"))
        .Append("collation", tc::Value::Doc(std::move(cond_op)));
    tc::Document ks_op;
    ks_op.Append("$_internalKeyStringValue", tc::Value::Doc(std::move(ks)));
    tc::Document key;
    key.Append("key", tc::Value::Doc(std::move(ks_op)));
    tc::Document replace;
    replace.Append("$replaceWith", tc::Value::Doc(std::move(key)));
    tc::Document cmd;
    cmd.Append("aggregate", tc::Value::Int32(1))
        .Append("pipeline", tc::Value::Array({tc::Value::Doc(std::move(documents)),
                                              tc::Value::Doc(std::move(replace))}))
        .Append("cursor", tc::Value::Doc(tc::Document().Append("batchSize", tc::Value::Int32(n))))
        .Append("readConcern",
                tc::Value::Doc(tc::Document().Append("level", tc::Value::String("available"))));
    return cmd;
  }
};

Fixture& TheFixture() {
  static Fixture* f = new Fixture();
  return *f;
}

// One translation of n ids.
std::function<void()> TranslatePass(int n) {
  auto inputs = std::make_shared<const std::vector<IndexKeyStringSpec>>(Fixture::Inputs(n));
  return [inputs] {
    auto [keys, err] = TheFixture().translation->Translate(Root(), *inputs);
    if (err || keys.size() != inputs->size()) {
      std::fprintf(stderr, "translate: %s\n", err ? err.Message().c_str() : "count");
      std::abort();
    }
    benchmark::DoNotOptimize(keys.data());
  };
}

// The same aggregate of n ids over the raw client.
std::function<void()> RawPass(int n) {
  auto cmd = std::make_shared<const tc::Document>(Fixture::RawCommand(n));
  return [cmd, n] {
    auto reply = TheFixture().raw->Command("__qdb_internal_tandry", *cmd);
    const tc::Value* cursor = reply ? reply->Get("cursor") : nullptr;
    const tc::Value* batch = cursor ? cursor->doc.Get("firstBatch") : nullptr;
    if (batch == nullptr || batch->Items().size() != static_cast<size_t>(n)) std::abort();
    benchmark::DoNotOptimize(batch);
  };
}

}  // namespace

int main(int argc, char** argv) {
  (void)Root();
  (void)TheFixture();
  return tandry_bench::RunWithRoundReport(
      argc, argv,
      {{"BM_CollationTranslate/100", TranslatePass(100), 100},
       {"BM_CollationTranslate/1000", TranslatePass(1000), 1000},
       {"BM_RawKeyStringAggregate/100", RawPass(100), 100},
       {"BM_RawKeyStringAggregate/1000", RawPass(1000), 1000}},
      {{"BM_CollationTranslate/100", "BM_RawKeyStringAggregate/100"},
       {"BM_CollationTranslate/1000", "BM_RawKeyStringAggregate/1000"}},
      tandry_bench::RateUnit::kItemsPerSecond, tandry_bench::RoundClock::kWall);
}
