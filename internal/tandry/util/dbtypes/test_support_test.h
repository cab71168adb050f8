// Test support for this directory's tests: a test cluster with a library client whose commands
// are recorded, typed source and destination clients over it with the sync's concerns, a root
// operation context whose trace-level log lines a test can read, fail points, and the sent
// commands as ordered JSON. Only the tests include it.

#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/thread_annotations.h"
#include "eventlog/writer.h"
#include "internal/tandry/tdcontext/context.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "quarro-driver/bson/extjson.h"
#include "quarro-driver/bson/raw.h"
#include "quarro-driver/quarro/client_for_test.h"
#include "quarro-driver/quarro/readconcern/readconcern.h"
#include "quarro-driver/quarro/readpref/readpref.h"
#include "quarro-driver/quarro/writeconcern/writeconcern.h"
#include "shared/logger/logger.h"

namespace tandry::util::dbtypes::testing {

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
  // Every line written so far, as written.
  std::vector<std::string> Lines() const {
    base::MutexLock lock(mu_);
    return lines_;
  }

 private:
  mutable base::Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

// Canonical Extended JSON of a document, keys in order.
inline Json ToJson(std::span<const uint8_t> doc) {
  auto text = quarro::bson::MarshalExtJSON(
      quarro::bson::Raw(quarro::bson::SharedBytes(std::vector<uint8_t>(doc.begin(), doc.end()))),
      true, false);
  EXPECT_TRUE(text.has_value());
  return text ? Json::parse(*text) : Json();
}

// The client options the sync's clients carry: majority with journal, read concern rc, primary.
inline std::shared_ptr<quarro::options::ClientOptions> SyncOptions(const std::string& uri,
                                                                   const std::string& rc) {
  auto o = quarro::options::Client();
  o->ApplyURI(uri);
  o->SetReadConcern(std::make_shared<const quarro::readconcern::ReadConcern>(
      quarro::readconcern::ReadConcern{.Level = rc}));
  o->SetWriteConcern(std::make_shared<const quarro::writeconcern::WriteConcern>(
      quarro::writeconcern::WriteConcern{.W = std::string("majority"), .Journal = true}));
  o->SetReadPreference(quarro::readpref::Primary());
  return o;
}

// A cluster, a recorded library client, and typed clients of both sides over it.
class HandlesFixture : public quarro::testing::ClientFixture {
 protected:
  void StartHandles(const std::string& repl_set = "",
                    quarrogo::versions::ServerVersion version = {8, 0}) {
    Start(repl_set);
    if (HasFatalFailure()) return;
    uri_ = "quarrodb://" + cluster_->MemberAddresses()[0] + "/";
    src_ = NewSourceClient({client_,
                            SyncOptions(uri_, "majority"),
                            version,
                            CreatePerClientVersionFlags(version),
                            {}});
    dst_ = NewDestinationClient({client_,
                                 SyncOptions(uri_, "linearizable"),
                                 version,
                                 CreatePerClientVersionFlags(version),
                                 {}});
  }

  // failCommand on member 0 for `times` runs of command, with data's further fields.
  void FailCommand(const std::string& command, int times, tc::Document extra) {
    tc::Document data = tc::D({{"failCommands", tc::Arr({tc::S(command)})}});
    for (tc::Field& f : extra.fields()) data.Append(f.key, f.value);
    Admin(tc::D({{"configureFailPoint", tc::S("failCommand")},
                 {"mode", tc::Obj({{"times", tc::I(times)}})},
                 {"data", tc::Value::Doc(std::move(data))}}));
  }
  void FailCommandWithCode(const std::string& command, int code) {
    FailCommand(command, 1, tc::D({{"errorCode", tc::I(code)}}));
  }

  // The last command named name as sent, without the fields the library adds to every command.
  Json LastSent(const std::string& name) {
    std::vector<quarro::testing::Sent> sent = recorder_.Named(name);
    EXPECT_FALSE(sent.empty()) << name;
    if (sent.empty()) return Json();
    Json j = ToJson(sent.back().command);
    Json out = Json::object();
    for (auto& [k, v] : j.items()) {
      if (k.starts_with("$") || k == "lsid" || k == "txnNumber" || k == "autocommit" ||
          k == "startTransaction") {
        continue;
      }
      out[k] = v;
    }
    return out;
  }

  std::shared_ptr<LinesWriter> writer_ = std::make_shared<LinesWriter>();
  shared::logger::Logger logger_ = shared::logger::NewLogger(writer_, eventlog::TraceLevel);
  tdcontext::C ctx_ = tdcontext::New(base::Context(), {}, logger_,
                                     std::make_shared<const tdcontext::HiddenFlagValues>());
  std::string uri_;
  std::shared_ptr<const SourceClient> src_;
  std::shared_ptr<const DestinationClient> dst_;
};

}  // namespace tandry::util::dbtypes::testing
