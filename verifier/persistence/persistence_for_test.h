// Test support for the metadata client: an in-process test cluster (a replica set, or a router)
// as the metadata cluster, a DBClient over it with a short retry budget and retryable writes off
// (so a retried insert meets its own duplicate key), the log lines of the client and its command
// monitor, fail point helpers, keys of chosen sizes and a plain payload. Not for production code.

#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "quarro-driver/bsoncore/document.h"
#include "verifier/clientutil/cluster_for_test.h"
#include "verifier/clientutil/connect.h"
#include "verifier/hashcomp/payload.h"
#include "verifier/persistence/db_client.h"

namespace verifier::persistence::fortest {

namespace cfortest = clientutil::fortest;
namespace tc = testcluster;

struct Metadata {
  cfortest::StartedCluster started;
  std::shared_ptr<cfortest::LogLines> lines = std::make_shared<cfortest::LogLines>();
  std::shared_ptr<quarro::Client> raw;
  std::shared_ptr<DBClient> client;
  vcontext::Context ctx;

  ~Metadata() {
    if (raw) (void)raw->Disconnect(base::Context());
  }
  // The commands named command that the client started since the last Clear.
  size_t Started(const std::string& command) const {
    return lines->ForCommand("Command started.", command).size();
  }
};

inline vsettings::Settings ShortBudget() {
  vsettings::Settings s;
  s.RetryDurationLimit = std::chrono::seconds(20);
  return vsettings::New(s);
}

// A metadata cluster (routers = 0: a one-member replica set) at version, and a DBClient of side.
inline base::Result<std::unique_ptr<Metadata>> StartMetadata(int routers = 0,
                                                             std::string version = "7.0.0",
                                                             std::string side = "source") {
  auto m = std::make_unique<Metadata>();
  auto started = cfortest::Start(routers, std::move(version));
  if (!started) return base::Unexpected(started.error());
  m->started = *std::move(started);
  const vsettings::Settings settings = ShortBudget();
  m->ctx = vcontext::Wrap(base::Context()).WithSettings(settings);
  auto conn = clientutil::Connect(m->ctx, m->started.uri + "&retryWrites=false",
                                  cfortest::TraceLogger(m->lines));
  if (!conn) return base::Unexpected(conn.error());
  m->raw = conn->client;
  auto version_read =
      clientutil::Version(m->ctx, cfortest::TraceLogger(m->lines), *m->raw, settings);
  if (!version_read) return base::Unexpected(version_read.error());
  m->client = std::make_shared<DBClient>(cfortest::TraceLogger(m->lines), m->raw,
                                         quarrogo::clienttype::ClientType(std::move(side)),
                                         *version_read, settings);
  m->lines->Clear();
  return m;
}

// failCommand on the metadata cluster for the next `times` runs of commands, with data's fields
// besides failCommands (closeConnectionAfterCommand, errorCode, writeConcernError, ...).
inline base::Error FailNext(const Metadata& m, const std::vector<std::string>& commands, int times,
                            const tc::Document& data) {
  std::vector<tc::Value> names;
  for (const std::string& c : commands) names.push_back(tc::S(c));
  tc::Document full;
  full.Append("failCommands", tc::Arr(std::move(names)));
  for (const tc::Field& f : data.fields()) full.Append(f.key, f.value);
  auto r = cfortest::Raw(m.started.port, "admin",
                         tc::D({{"configureFailPoint", tc::S("failCommand")},
                                {"mode", tc::Obj({{"times", tc::I(times)}})},
                                {"data", tc::Value::Doc(std::move(full))}}));
  if (!r) return r.error();
  return nullptr;
}

// The key {_id: "<x...>"} of exactly total bytes. REQUIRES: total >= 17.
inline hashcomp::Key KeyOfSize(size_t total, char fill = 'x') {
  const size_t text = total - 16;  // 4 length, 1 type, 4 "_id\0", 4 string length, 1 NUL, 1 end
  std::vector<uint8_t> b;
  b.reserve(total);
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  put32(static_cast<uint32_t>(total));
  b.push_back(0x02);
  for (char c : std::string("_id")) b.push_back(static_cast<uint8_t>(c));
  b.push_back(0);
  put32(static_cast<uint32_t>(text + 1));
  b.insert(b.end(), text, static_cast<uint8_t>(fill));
  b.push_back(0);
  b.push_back(0);
  return hashcomp::Key(std::move(b));
}

// {_id: "<name>"}.
inline hashcomp::Key KeyNamed(const std::string& name) {
  hashcomp::Key k = KeyOfSize(16 + name.size());
  std::vector<uint8_t> b(k.Bytes().begin(), k.Bytes().end());
  std::copy(name.begin(), name.end(), b.begin() + 13);
  return hashcomp::Key(std::move(b));
}

class TestPayload final : public hashcomp::Payload {
 public:
  TestPayload(hashcomp::Key key, std::optional<uint64_t> sum) : key_(std::move(key)), sum_(sum) {}
  quarrogo::option::Option<hashcomp::Sum> Checksum() const override {
    if (!sum_) return {};
    return quarrogo::option::Some(hashcomp::Sum(*sum_));
  }
  bool IsDelete() const override { return !sum_; }
  const hashcomp::Key& Key() const override { return key_; }

 private:
  hashcomp::Key key_;
  std::optional<uint64_t> sum_;
};

inline std::shared_ptr<const hashcomp::Payload> Put(hashcomp::Key key, uint64_t sum) {
  return std::make_shared<TestPayload>(std::move(key), sum);
}
inline std::shared_ptr<const hashcomp::Payload> Del(hashcomp::Key key) {
  return std::make_shared<TestPayload>(std::move(key), std::nullopt);
}

}  // namespace verifier::persistence::fortest
