// Test support for this directory's tests: a root operation context whose log lines a test reads,
// a standalone test cluster with a recorded destination client and a UUID map entry per
// collection made, the metric totals of a reader, and constructed client-library errors. Only the
// tests include it.

#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/thread_annotations.h"
#include "eventlog/writer.h"
#include "internal/tandry/globalstate/global_uuid_map.h"
#include "internal/tandry/globalstate/uuid_entry.h"
#include "internal/tandry/invariant/invariant.h"
#include "internal/tandry/metricsdk/meter_provider.h"
#include "internal/tandry/retry/retry.h"
#include "internal/tandry/tdcontext/context.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "quarro-driver/bson/extjson.h"
#include "quarro-driver/bson/raw.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/quarro/client_for_test.h"
#include "quarro-driver/quarro/errors.h"
#include "shared/logger/logger.h"

namespace tandry::bulkinserter::testing {

using Json = nlohmann::ordered_json;
using Bytes = std::vector<uint8_t>;
namespace tc = testcluster;

// Keeps every line written.
class LinesWriter final : public eventlog::Writer {
 public:
  eventlog::WriteResult Write(std::span<const char> p) override {
    base::MutexLock lock(mu_);
    lines_.emplace_back(p.data(), p.size());
    return {p.size(), nullptr};
  }
  // The lines whose message starts with prefix.
  std::vector<Json> WithMessage(const std::string& prefix) const {
    base::MutexLock lock(mu_);
    std::vector<Json> out;
    for (const std::string& l : lines_) {
      Json j = Json::parse(l);
      if (j.value("message", "").rfind(prefix, 0) == 0) out.push_back(std::move(j));
    }
    return out;
  }

 private:
  mutable base::Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

struct Root {
  Root()
      : logger(shared::logger::NewLogger(writer, eventlog::DebugLevel)),
        ctx(tdcontext::New(base::Context(), {}, logger,
                           std::make_shared<const tdcontext::HiddenFlagValues>())) {}
  std::shared_ptr<LinesWriter> writer = std::make_shared<LinesWriter>();
  shared::logger::Logger logger;
  tdcontext::C ctx;
};

inline retry::Settings Quick() {
  retry::Settings s;
  s.useQuickRetryingForTest = true;
  return s;
}

// Records failed invariant checks instead of ending the process, for the life of the object.
class FatalRecorder {
 public:
  FatalRecorder() {
    invariant::SetFatalFuncForTest([this](std::string_view m) { messages.emplace_back(m); });
  }
  ~FatalRecorder() { invariant::SetFatalFuncForTest(nullptr); }
  std::vector<std::string> messages;
};

// {_id: id, pad: <pad bytes of 'x'>}.
inline Bytes IdDoc(int32_t id, size_t pad = 0) {
  Bytes b;
  const int32_t at = quarro::bsoncore::AppendDocumentStart(b);
  quarro::bsoncore::AppendInt32Element(b, "_id", id);
  if (pad > 0) quarro::bsoncore::AppendStringElement(b, "pad", std::string(pad, 'x'));
  EXPECT_FALSE(quarro::bsoncore::AppendDocumentEnd(b, at));
  return b;
}

// Raw documents viewing one shared buffer, as a document buffer hands them out.
struct Batch {
  std::shared_ptr<std::vector<uint8_t>> bytes = std::make_shared<std::vector<uint8_t>>();
  std::vector<quarro::bson::Raw> docs;

  static Batch Ids(int32_t first, int32_t count, size_t pad = 0) {
    Batch b;
    std::vector<size_t> starts;
    for (int32_t i = first; i < first + count; ++i) {
      starts.push_back(b.bytes->size());
      Bytes d = IdDoc(i, pad);
      b.bytes->insert(b.bytes->end(), d.begin(), d.end());
    }
    starts.push_back(b.bytes->size());
    for (size_t i = 0; i + 1 < starts.size(); ++i) {
      b.docs.emplace_back(quarro::bson::SharedBytes(
          b.bytes,
          std::span<const uint8_t>(b.bytes->data() + starts[i], starts[i + 1] - starts[i])));
    }
    return b;
  }
};

// The sum of a metric's points whose attributes hold `inserter` = inserter (any when negative).
inline double Total(metricsdk::Reader& reader, const std::string& name, int64_t inserter = -1) {
  metricsdk::ResourceMetrics rm;
  EXPECT_FALSE(reader.Collect(&rm));
  double total = 0;
  for (const auto& scope : rm.scopes) {
    for (const auto& m : scope.metrics) {
      if (m.name != name) continue;
      for (const auto& p : m.points) {
        const metricsdk::Value* v = p.attributes.Find("inserter");
        if (inserter >= 0 && (v == nullptr || v->AsInt64() != inserter)) continue;
        total += metricsdk::AsDouble(p.value);
      }
    }
  }
  return total;
}

// A standalone test cluster and a destination client over a recorded library client; Collection
// creates a destination collection and its UUID map entry (the same UUID on both sides is enough
// here: the inserter reads the destination's).
class DestinationFixture : public quarro::testing::ClientFixture {
 public:
  void StartCluster() {
    Start("");
    if (HasFatalFailure()) return;
    auto opts = quarro::options::Client();
    opts->ApplyURI("quarrodb://" + cluster_->MemberAddresses()[0] + "/");
    dst_ = util::dbtypes::NewDestinationClient(
        {client_, opts, {8, 0}, util::dbtypes::CreatePerClientVersionFlags({8, 0}), {}});
    uuid_map_ = std::make_shared<globalstate::GlobalUUIDMap>(Quick());
  }

  // Creates db.coll (capped when capped_size > 0) and its entry; returns the source UUID.
  quarrogo::uuid::UUID Collection(const std::string& db, const std::string& coll,
                                  int64_t capped_size = 0) {
    tc::Document create = tc::D({{"create", tc::S(coll)}});
    if (capped_size > 0) {
      create.Append("capped", tc::Value::Bool(true))
          .Append("size", tc::I(static_cast<int32_t>(capped_size)));
    }
    auto raw = Raw();
    EXPECT_TRUE(raw);
    if (!raw) return {};
    auto created = raw->Command(db, std::move(create));
    EXPECT_TRUE(created) << created.error().Message();
    auto listed = raw->Command(
        db, tc::D({{"listCollections", tc::I(1)}, {"filter", tc::Obj({{"name", tc::S(coll)}})}}));
    EXPECT_TRUE(listed);
    if (!listed) return {};
    const tc::Value* batch = listed->Get("cursor")->doc.Get("firstBatch");
    const tc::Value* uuid = batch->doc.fields()[0].value.doc.Get("info")->doc.Get("uuid");
    quarrogo::uuid::UUID::Bytes bytes{};
    std::copy(uuid->str.begin(), uuid->str.end(), bytes.begin());
    quarrogo::uuid::UUID dst_uuid(bytes);
    const quarrogo::uuid::UUID src_uuid = quarrogo::uuid::UUID::New();
    globalstate::NewUUIDEntryOpts o;
    if (capped_size > 0) {
      o.CappedSpec = quarrogo::option::Some(globalstate::CappedSpec{capped_size, std::nullopt});
    }
    EXPECT_TRUE(uuid_map_->InsertCachedEntry(
        root_.ctx, globalstate::NewUUIDEntryWithOpts(db, coll, coll, src_uuid, dst_uuid, o)));
    return src_uuid;
  }

  util::dbtypes::DestinationDatabase Db(const std::string& name) { return dst_->Database(name); }

  // The _id values of db.coll in natural order.
  std::vector<int32_t> Ids(const std::string& db, const std::string& coll) {
    std::vector<int32_t> out;
    auto raw = Raw();
    if (!raw) return out;
    auto found = raw->Command(db, tc::D({{"find", tc::S(coll)}, {"batchSize", tc::I(100000)}}));
    EXPECT_TRUE(found);
    if (!found) return out;
    for (const tc::Field& f : found->Get("cursor")->doc.Get("firstBatch")->doc.fields()) {
      int64_t id = 0;
      EXPECT_TRUE(f.value.doc.Get("_id")->AsInt64(&id));
      out.push_back(static_cast<int32_t>(id));
    }
    return out;
  }

  void RunOn(const std::string& db, tc::Document cmd) {
    auto raw = Raw();
    ASSERT_TRUE(raw);
    auto r = raw->Command(db, std::move(cmd));
    ASSERT_TRUE(r) << r.error().Message();
  }

  // failCommand for the next `times` inserts, with extra's fields in data.
  void FailInserts(int times, tc::Document extra) {
    tc::Document data = tc::D({{"failCommands", tc::Arr({tc::S("insert")})}});
    for (tc::Field& f : extra.fields()) data.Append(f.key, f.value);
    Admin(tc::D({{"configureFailPoint", tc::S("failCommand")},
                 {"mode", tc::Obj({{"times", tc::I(times)}})},
                 {"data", tc::Value::Doc(std::move(data))}}));
  }

  Root root_;
  std::shared_ptr<const util::dbtypes::DestinationClient> dst_;
  std::shared_ptr<globalstate::GlobalUUIDMap> uuid_map_;
};

template <class T>
base::Error Make(const std::function<void(T&)>& fill) {
  auto e = std::make_shared<T>();
  fill(*e);
  return base::Error(e);
}

// A bulk write exception with one write error per code (index i for the i-th), and a write
// concern error when wce_code is not 0.
inline base::Error BulkWriteErrors(std::vector<int64_t> codes, int64_t wce_code = 0) {
  return Make<quarro::BulkWriteException>([&](quarro::BulkWriteException& e) {
    for (size_t i = 0; i < codes.size(); ++i) {
      quarro::BulkWriteError b;
      b.write_error.index = static_cast<int64_t>(i);
      b.write_error.code = codes[i];
      b.write_error.message =
          codes[i] == 11000 ? "E11000 duplicate key error collection: d.c" : "document constraint";
      e.write_errors.push_back(std::move(b));
    }
    if (wce_code != 0) {
      e.write_concern_error = quarro::WriteConcernError{};
      e.write_concern_error->code = wce_code;
    }
  });
}

}  // namespace tandry::bulkinserter::testing
