// Test support for this directory's tests: a root operation context, a hand encoder for the BSON
// fixtures (independent of the encoders under test), canonical Extended JSON of encoded bytes, and
// a three-member replica set of the in-process test cluster with a typed destination client whose
// commands are recorded. Only the tests include it.

#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "internal/tandry/invariant/invariant.h"
#include "internal/tandry/retry/retry.h"
#include "internal/tandry/tdcontext/context.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "quarro-driver/bson/extjson.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-driver/bson/raw.h"
#include "quarro-driver/quarro/client_for_test.h"
#include "quarro-go/bsonext/render.h"
#include "shared/logger/logger.h"

namespace tandry::partitions::testing {

using Json = nlohmann::ordered_json;
using Bytes = std::vector<uint8_t>;
namespace tc = testcluster;

class NullWriter final : public eventlog::Writer {
 public:
  eventlog::WriteResult Write(std::span<const char> p) override { return {p.size(), nullptr}; }
};

struct Root {
  Root()
      : ctx(tdcontext::New(
            base::Context(), {},
            shared::logger::NewLogger(std::make_shared<NullWriter>(), eventlog::DebugLevel),
            std::make_shared<const tdcontext::HiddenFlagValues>())) {}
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

// Writes BSON by hand, byte by byte.
class HandDoc {
 public:
  HandDoc& Str(const std::string& key, const std::string& s) {
    Head(0x02, key);
    Le32(static_cast<int32_t>(s.size() + 1));
    body_.insert(body_.end(), s.begin(), s.end());
    body_.push_back(0);
    return *this;
  }
  HandDoc& Bin(const std::string& key, const Bytes& data, uint8_t subtype) {
    Head(0x05, key);
    Le32(static_cast<int32_t>(data.size()));
    body_.push_back(subtype);
    body_.insert(body_.end(), data.begin(), data.end());
    return *this;
  }
  HandDoc& I32(const std::string& key, int32_t v) {
    Head(0x10, key);
    Le32(v);
    return *this;
  }
  HandDoc& I64(const std::string& key, int64_t v) {
    Head(0x12, key);
    for (int i = 0; i < 8; ++i)
      body_.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i)));
    return *this;
  }
  HandDoc& Bool(const std::string& key, bool v) {
    Head(0x08, key);
    body_.push_back(v ? 1 : 0);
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
  HandDoc& Doc(const std::string& key, const Bytes& doc) {
    Head(0x03, key);
    body_.insert(body_.end(), doc.begin(), doc.end());
    return *this;
  }
  // An element of any type with the given value bytes, taken as they are.
  HandDoc& Raw(const std::string& key, uint8_t type, const Bytes& value) {
    Head(type, key);
    body_.insert(body_.end(), value.begin(), value.end());
    return *this;
  }
  Bytes Build() const {
    Bytes out;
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
  Bytes body_;
};

inline Json ToJson(std::span<const uint8_t> doc) {
  auto text = quarro::bson::MarshalExtJSON(
      quarro::bson::Raw(quarro::bson::SharedBytes(Bytes(doc.begin(), doc.end()))), true, false);
  EXPECT_TRUE(text.has_value());
  return text ? Json::parse(*text) : Json();
}

template <class T>
quarro::bson::RawValue RawOf(const T& v) {
  return quarrogo::bsonext::ConvertToRawValue(quarro::bson::Value::Of(v));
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

  // failCommand on the primary for `times` runs of command, with extra's fields in data.
  void FailCommand(const std::string& command, int times, tc::Document extra) {
    tc::Document data = tc::D({{"failCommands", tc::Arr({tc::S(command)})}});
    for (tc::Field& f : extra.fields()) data.Append(f.key, f.value);
    Admin(tc::D({{"configureFailPoint", tc::S("failCommand")},
                 {"mode", tc::Obj({{"times", tc::I(times)}})},
                 {"data", tc::Value::Doc(std::move(data))}}));
  }

  // The filter of the last find sent, as Extended JSON.
  Json LastFindFilter() {
    std::vector<quarro::testing::Sent> sent = recorder_.Named("find");
    if (sent.empty()) return Json();
    Json j = ToJson(sent.back().command);
    return j.contains("filter") ? j["filter"] : Json();
  }

  std::shared_ptr<const util::dbtypes::DestinationClient> dst_;
};

}  // namespace tandry::partitions::testing
