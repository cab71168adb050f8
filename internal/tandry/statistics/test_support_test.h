// Test support for this directory's tests: a root operation context whose log lines a test can
// read, a hand encoder for the BSON fixtures (independent of the encoders under test), and a
// three-member replica set of the in-process test cluster with a typed destination client whose
// commands are recorded. Only the tests include it.

#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/thread_annotations.h"
#include "eventlog/writer.h"
#include "internal/tandry/statistics/collection_stats.h"
#include "internal/tandry/tdcontext/context.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "quarro-driver/bson/extjson.h"
#include "quarro-driver/bson/raw.h"
#include "quarro-driver/quarro/client_for_test.h"
#include "shared/logger/logger.h"

namespace tandry::statistics::testing {

using Json = nlohmann::ordered_json;
namespace tc = testcluster;

class LinesWriter final : public eventlog::Writer {
 public:
  eventlog::WriteResult Write(std::span<const char> p) override {
    base::MutexLock lock(mu_);
    lines_.emplace_back(p.data(), p.size());
    return {p.size(), nullptr};
  }
  std::vector<Json> WithMessage(const std::string& message) const {
    base::MutexLock lock(mu_);
    std::vector<Json> out;
    for (const std::string& l : lines_) {
      Json j = Json::parse(l);
      if (j.value("message", "") == message) out.push_back(std::move(j));
    }
    return out;
  }

 private:
  mutable base::Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

// A root context over ctx (for a clock) with the given version flags.
struct Root {
  explicit Root(base::Context ctx = base::Context(), tdcontext::GlobalVersionFlags flags = {})
      : ctx(tdcontext::New(std::move(ctx), std::move(flags),
                           shared::logger::NewLogger(writer, eventlog::DebugLevel),
                           std::make_shared<const tdcontext::HiddenFlagValues>())) {}
  std::shared_ptr<LinesWriter> writer = std::make_shared<LinesWriter>();
  tdcontext::C ctx;
};

inline retry::Settings Quick() {
  retry::Settings s;
  s.useQuickRetryingForTest = true;
  return s;
}

// Writes BSON by hand, byte by byte: the fixtures the encoders are checked against.
class HandDoc {
 public:
  HandDoc& Str(const std::string& key, const std::string& s) {
    Head(0x02, key);
    Le32(static_cast<int32_t>(s.size() + 1));
    body_.insert(body_.end(), s.begin(), s.end());
    body_.push_back(0);
    return *this;
  }
  HandDoc& Uuid(const std::string& key, const quarrogo::uuid::UUID& u, uint8_t subtype = 4) {
    Head(0x05, key);
    Le32(16);
    body_.push_back(subtype);
    body_.insert(body_.end(), u.bytes().begin(), u.bytes().end());
    return *this;
  }
  HandDoc& I32(const std::string& key, int32_t v) {
    Head(0x10, key);
    Le32(v);
    return *this;
  }
  HandDoc& I64(const std::string& key, int64_t v) {
    Head(0x12, key);
    Le64(static_cast<uint64_t>(v));
    return *this;
  }
  HandDoc& Ts(const std::string& key, uint32_t t, uint32_t i) {
    Head(0x11, key);
    Le32(static_cast<int32_t>(i));
    Le32(static_cast<int32_t>(t));
    return *this;
  }
  HandDoc& Null(const std::string& key) {
    Head(0x0A, key);
    return *this;
  }
  HandDoc& Doc(const std::string& key, const std::vector<uint8_t>& doc) {
    Head(0x03, key);
    body_.insert(body_.end(), doc.begin(), doc.end());
    return *this;
  }
  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> out;
    const uint32_t n = static_cast<uint32_t>(body_.size() + 5);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
    out.insert(out.end(), body_.begin(), body_.end());
    out.push_back(0);
    return out;
  }

 private:
  void Head(uint8_t type, const std::string& key) {
    body_.push_back(type);
    body_.insert(body_.end(), key.begin(), key.end());
    body_.push_back(0);
  }
  void Le32(int32_t v) {
    for (int i = 0; i < 4; ++i)
      body_.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
  }
  void Le64(uint64_t v) {
    for (int i = 0; i < 8; ++i) body_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  std::vector<uint8_t> body_;
};

inline std::vector<uint8_t> KeyDoc(const std::string& id, const quarrogo::uuid::UUID& u,
                                   const std::string& field) {
  return HandDoc().Str("id", id).Uuid("uuid", u).Str("fieldName", field).Bytes();
}

// Canonical Extended JSON of a document, keys in order.
inline Json ToJson(std::span<const uint8_t> doc) {
  auto text = quarro::bson::MarshalExtJSON(
      quarro::bson::Raw(quarro::bson::SharedBytes(std::vector<uint8_t>(doc.begin(), doc.end()))),
      true, false);
  EXPECT_TRUE(text.has_value());
  return text ? Json::parse(*text) : Json();
}

// A three-member replica set and a destination client over a recorded library client.
class ClusterFixture : public quarro::testing::ClientFixture {
 protected:
  void StartCluster() {
    Start("rs", 3);
    if (HasFatalFailure()) return;
    auto opts = quarro::options::Client();
    opts->ApplyURI("quarrodb://" + cluster_->MemberAddresses()[0] + "/?replicaSet=rs");
    dst_ = util::dbtypes::NewDestinationClient(
        {client_, opts, {8, 0}, util::dbtypes::CreatePerClientVersionFlags({8, 0}), {}});
  }

  // failCommand on the primary for `times` runs of command, with data's further fields (times 0:
  // until switched off).
  void FailCommand(const std::string& command, int times, tc::Document extra) {
    tc::Document data = tc::D({{"failCommands", tc::Arr({tc::S(command)})}});
    for (tc::Field& f : extra.fields()) data.Append(f.key, f.value);
    tc::Value mode = times > 0 ? tc::Obj({{"times", tc::I(times)}}) : tc::S("alwaysOn");
    Admin(tc::D({{"configureFailPoint", tc::S("failCommand")},
                 {"mode", mode},
                 {"data", tc::Value::Doc(std::move(data))}}));
  }
  void FailCommandOff() {
    Admin(tc::D({{"configureFailPoint", tc::S("failCommand")}, {"mode", tc::S("off")}}));
  }

  // Every document of the statistics collection, as Extended JSON, in `_id` order of insertion.
  std::vector<Json> Stored() {
    std::vector<Json> out;
    quarro::bson::Raw all(quarro::bson::SharedBytes(std::vector<uint8_t>{5, 0, 0, 0, 0}));
    auto cur = client_->Database(std::string(kMetadataDBName))
                   .Collection(std::string(kStatsCollName))
                   .Find(base::Context(), base::reflect::Value::OfConst(all));
    EXPECT_TRUE(cur.has_value());
    if (!cur) return out;
    while ((*cur)->Next(base::Context())) out.push_back(ToJson((*cur)->Current));
    EXPECT_FALSE((*cur)->Err());
    (void)(*cur)->Close(base::Context());
    return out;
  }
  // The stored document whose `_id` is {id, uuid, field}; null JSON when there is none.
  Json StoredDoc(const std::string& id, const quarrogo::uuid::UUID& uuid,
                 const std::string& field) {
    const Json key = ToJson(KeyDoc(id, uuid, field));
    for (Json& d : Stored()) {
      if (d["_id"] == key) return d;
    }
    return Json();
  }

  // The write concern of the last command named name; null JSON when it had none.
  Json LastSentWriteConcern(const std::string& name) {
    std::vector<quarro::testing::Sent> sent = recorder_.Named(name);
    if (sent.empty()) return Json();
    Json j = ToJson(sent.back().command);
    return j.contains("writeConcern") ? j["writeConcern"] : Json();
  }

  // Polls cond in real time, for at most 20 seconds (the other end works on its own threads).
  static void WaitFor(const std::function<bool()>& cond) {
    for (int i = 0; i < 2000 && !cond(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(cond());
  }

  std::shared_ptr<const util::dbtypes::DestinationClient> dst_;
};

}  // namespace tandry::statistics::testing
