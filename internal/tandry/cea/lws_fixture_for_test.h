// Test support for the last-write states and the create-event handler: a destination test
// cluster (CatalogFixture), change events built by hand, transactions on the destination, the
// metric points of one applier's group attribute, and the failCommand fail point. Test-only.

#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/tandry/cea/types/parsed_event.h"
#include "internal/tandry/cea/writeop/writeop.h"
#include "internal/tandry/metricsdk/meter_provider.h"
#include "internal/tandry/util/collectionutils/catalog_fixture_for_test.h"
#include "internal/tandry/util/dbtypes/collection.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "internal/tandry/util/dbtypes/session.h"
#include "quarro-driver/bson/marshal.h"

namespace tandry::cea::testing {

namespace bson = quarro::bson;
namespace tc = testcluster;
using quarrogo::uuid::UUID;

// v as a raw value with its own buffer.
inline bson::RawValue RawOf(const bson::Value& v) {
  auto bytes = bson::Marshal(bson::D{{"v", v}});
  EXPECT_TRUE(bytes.has_value());
  return bson::Raw(bson::SharedBytes(*bytes)).Lookup("v");
}

inline bson::Raw DocOf(const bson::D& d) {
  auto bytes = bson::Marshal(d);
  EXPECT_TRUE(bytes.has_value());
  return bson::Raw(bson::SharedBytes(*bytes));
}

inline UUID NewUUID(uint8_t seed) {
  UUID::Bytes b{};
  for (int i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(seed * 16 + i);
  b[6] = 0x40 | (b[6] & 0x0f);
  b[8] = 0x80 | (b[8] & 0x3f);
  return UUID(b);
}

// An insert of the document with the given _id into db's collection `c`.
inline std::shared_ptr<writeop::WriteOp> InsertOp(const std::string& db, const UUID& coll,
                                                  const bson::Value& id) {
  auto ev = std::make_shared<types::ParsedEvent>();
  ev->OpType = "insert";
  ev->Ns = collmetadata::Namespace{
      .DB = db, .Coll = "c", .SourceUUID = nullptr, .DestinationUUID = nullptr};
  ev->CollUUID = coll;
  ev->DocKey = DocOf(bson::D{{"_id", id}});
  return writeop::ParsedEventToWriteOp(ev);
}

// The histogram points of name whose attributes hold every one of parts, counted.
inline uint64_t HistogramCount(const metricsdk::ResourceMetrics& rm, const std::string& name,
                               const std::vector<std::string>& parts) {
  uint64_t n = 0;
  for (const auto& scope : rm.scopes) {
    for (const auto& m : scope.metrics) {
      if (m.name != name) continue;
      for (const auto& p : m.histogram_points) {
        const std::string attrs = p.attributes.ToString();
        bool all = true;
        for (const std::string& part : parts) all = all && attrs.find(part) != std::string::npos;
        if (all) n += p.count;
      }
    }
  }
  return n;
}

class DestinationFixture : public util::collectionutils::testing::CatalogFixture {
 protected:
  // CatalogFixture::StartCluster with the wire version of the server version (8.0 answers the
  // client-level bulkWrite command, 7.0 does not).
  void StartCluster(const std::string& version = "8.0.0", bool router = false) {
    tc::ClusterOptions o;
    o.repl_set = "rs";
    o.members.resize(1);
    o.routers = router ? 1 : 0;
    o.server.version = version;
    o.server.max_wire_version = version.starts_with("8.") ? 25 : 21;
    auto c = tc::Cluster::Start(std::move(o));
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    cluster_ = std::move(*c);
    const std::string host =
        router ? cluster_->RouterAddresses()[0] : cluster_->MemberAddresses()[0];
    std::string uri = "quarrodb://" + host + "/";
    if (!router) uri += "?replicaSet=rs";
    auto co = quarro::options::Client();
    co->ApplyURI(uri);
    co->SetMonitor(recorder_.monitor());
    auto client = quarro::Client::Connect({co});
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    client_ = std::move(*client);
    auto parsed = quarrogo::versions::ParseAnyServerVersion(version);
    ASSERT_TRUE(parsed.has_value());
    namespace dbt = util::dbtypes;
    src_ = dbt::NewSourceClient({client_,
                                 dbt::testing::SyncOptions(uri, "majority"),
                                 *parsed,
                                 dbt::CreatePerClientVersionFlags(*parsed),
                                 {}});
    dst_ = dbt::NewDestinationClient({client_,
                                      dbt::testing::SyncOptions(uri, "majority"),
                                      *parsed,
                                      dbt::CreatePerClientVersionFlags(*parsed),
                                      {}});
    raw_port_ = router ? cluster_->router_port(0) : cluster_->member_port(0);
  }

  // fn inside one destination transaction; fn's error aborts it.
  shared::labelederror::LabeledError InTxn(
      const std::function<shared::labelederror::LabeledError(const tdcontext::C&)>& fn) {
    auto [s, err] = dst_->StartSession("ApplyEventsBatch");
    if (err) return err;
    auto [v, terr] = s->WithTransaction(ctx_, [&](const tdcontext::C& tctx) {
      return quarro::TransactionResult{std::any(), fn(tctx).ToError()};
    });
    s->EndSession(ctx_);
    return terr;
  }

  // failCommand for commands with data's further fields; times 0 means alwaysOn.
  void FailCommand(const std::string& command, int times, bson::D data) {
    bson::D d{{"failCommands", bson::A{command}}};
    for (auto& e : data) d.push_back(std::move(e));
    bson::Value mode =
        times == 0 ? bson::Value("alwaysOn") : bson::Value(bson::D{{"times", int32_t{times}}});
    Run("admin", bson::D{{"configureFailPoint", "failCommand"}, {"mode", mode}, {"data", d}});
  }
  void FailPointOff() {
    Run("admin", bson::D{{"configureFailPoint", "failCommand"}, {"mode", "off"}});
  }

  // Every document of db.coll, in the order read.
  std::vector<bson::Raw> Docs(const std::string& db, const std::string& coll) {
    auto [cursor, err] =
        dst_->Database(db).Collection(coll).Find(ctx_, base::reflect::Value::OfConst(bson::D{}));
    EXPECT_FALSE(err) << (err ? err.Message() : "");
    std::vector<bson::Raw> out;
    if (err) return out;
    while (cursor->Next(ctx_)) {
      out.emplace_back(bson::SharedBytes(cursor->CurrentBuffer(), cursor->Current));
    }
    (void)cursor->Close(ctx_);
    return out;
  }
};

}  // namespace tandry::cea::testing
