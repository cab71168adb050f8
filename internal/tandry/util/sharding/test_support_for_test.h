// Test support for the sharding blocks: the catalog fixture over a router (or a replica set),
// with more shards listed in the router's config.shards, the config documents as Extended JSON,
// and the commands of one name the client sent. Only the tests include it.

#pragma once

#include <string>
#include <vector>

#include "internal/tandry/util/collectionutils/catalog_fixture_for_test.h"

namespace tandry::util::sharding::testing {

namespace bson = quarro::bson;
namespace tc = testcluster;
using collectionutils::testing::CatalogFixture;
using dbtypes::testing::Json;
using dbtypes::testing::ToJson;

class ShardingFixture : public CatalogFixture {
 protected:
  // The router's config.shards lists shard0 first; these add more (as a router over several
  // shards would list them).
  void AddShards(const std::vector<std::string>& ids) {
    Run("admin", bson::D{{"listShards", int32_t{1}}});  // makes shard0's entry
    bson::A docs;
    for (const std::string& id : ids) docs.push_back(bson::D{{"_id", id}, {"host", id + "/h"}});
    Run("config", bson::D{{"insert", "shards"}, {"documents", docs}});
  }

  // The documents of config.<coll> (or another database's collection) as Extended JSON.
  std::vector<Json> Docs(const std::string& db, const std::string& coll,
                         bson::D filter = bson::D{}) {
    tc::Document reply = Run(db, bson::D{{"find", coll}, {"filter", filter}});
    std::vector<Json> out;
    const tc::Value* cursor = reply.Get("cursor");
    if (cursor == nullptr) return out;
    for (const tc::Value* d : cursor->doc.Get("firstBatch")->Items()) {
      out.push_back(ToJson(tc::EncodeDocument(d->doc)));
    }
    return out;
  }

  // The commands named name that the client sent, as Extended JSON.
  std::vector<Json> Sent(const std::string& name) {
    std::vector<Json> out;
    for (const quarro::testing::Sent& s : recorder_.Named(name)) out.push_back(ToJson(s.command));
    return out;
  }

  // Fails the next `times` commands named command with code.
  void FailNext(const std::string& command, int32_t code, int32_t times = 1) {
    Run("admin",
        bson::D{{"configureFailPoint", "failCommand"},
                {"mode", bson::D{{"times", times}}},
                {"data", bson::D{{"failCommands", bson::A{command}}, {"errorCode", code}}}});
  }

  retry::Retryer<> Retryer() const { return retry::New(settings_); }
};

}  // namespace tandry::util::sharding::testing
