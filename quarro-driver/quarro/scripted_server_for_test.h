// Test support: a deployment of one in-memory server whose every reply a test function writes,
// for replies no conforming server sends (write-error or upsert indexes out of range). Commands
// arrive as OP_MSG; the function gets the command's name and its body with every document
// sequence folded in as an array, and returns the reply body.
//
//   auto server = ScriptedServer::New([](const std::string& name, const Bytes& cmd) {
//     return name == "insert" ? HostileReply() : OkReply();
//   });
//   auto co = options::Client(); co->ApplyURI("quarrodb://127.0.0.1:1/"); co->Deployment = server;
//
// The server describes itself as a standalone of wire versions 0 to 21. One test drives it at a
// time; the reply function runs on the calling thread.

#pragma once

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/driver/deployment.h"
#include "quarro-driver/driver/description/server.h"
#include "quarro-driver/driver/qnet/connection.h"
#include "quarro-driver/driver/rtt/rtt_monitor.h"

namespace quarro::testing {

class ScriptedServer final : public driver::Deployment,
                             public driver::Server,
                             public std::enable_shared_from_this<ScriptedServer> {
 public:
  using Bytes = std::vector<uint8_t>;
  using ReplyFn = std::function<Bytes(const std::string& name, const Bytes& command)>;

  static std::shared_ptr<ScriptedServer> New(ReplyFn fn) {
    return std::shared_ptr<ScriptedServer>(new ScriptedServer(std::move(fn)));
  }

  base::Duration GetServerSelectionTimeout() const override { return std::chrono::seconds(1); }
  description::TopologyKind Kind() const override { return description::TopologyKind::Single; }
  base::Result<std::shared_ptr<driver::Server>> SelectServer(
      const base::Context&, const description::ServerSelector&) override {
    return std::shared_ptr<driver::Server>(shared_from_this());
  }
  base::Result<std::shared_ptr<qnet::Connection>> Connection(const base::Context&) override {
    return qnet::NewConnection(std::static_pointer_cast<qnet::ReadWriteCloser>(
        std::make_shared<Conn>(shared_from_this())));
  }
  const driver::RTTMonitor& RTTMonitor() const override { return rtt_; }

 private:
  class ZeroRTT final : public driver::RTTMonitor {
   public:
    base::Duration EWMA() const override { return base::Duration(0); }
    base::Duration Min() const override { return base::Duration(0); }
    std::string Stats() const override { return {}; }
  };

  // One connection: a written request makes the reply the next read returns.
  class Conn final : public qnet::ReadWriteCloser, public qnet::Describer {
   public:
    explicit Conn(std::shared_ptr<ScriptedServer> s) : server_(std::move(s)) {}

    base::Result<Bytes> Read(const base::Context&) override {
      if (pending_.empty()) return base::Unexpected(base::New("scripted server: nothing to read"));
      return std::exchange(pending_, {});
    }
    base::Error Write(const base::Context&, std::span<const uint8_t> m) override {
      // Header: length, request id, response to, op code (2013); then flags and the sections.
      if (m.size() < 21 || base::LoadLE32(m.data() + 12) != 2013) {
        return base::New("scripted server: not an OP_MSG");
      }
      const uint32_t request_id = base::LoadLE32(m.data() + 4);
      Bytes body;
      std::vector<std::pair<std::string, Bytes>> sequences;
      size_t at = 20;
      while (at < m.size()) {
        const uint8_t kind = m[at++];
        const uint32_t size = base::LoadLE32(m.data() + at);
        if (kind == 0) {
          body.assign(m.begin() + at, m.begin() + at + size);
        } else {
          const char* id = reinterpret_cast<const char*>(m.data() + at + 4);
          const size_t id_len = std::strlen(id);
          Bytes arr;
          const int32_t start = bsoncore::AppendArrayStart(arr);
          size_t d = at + 4 + id_len + 1;
          for (int i = 0; d < at + size; ++i) {
            const uint32_t len = base::LoadLE32(m.data() + d);
            bsoncore::AppendDocumentElement(arr, std::to_string(i),
                                            std::span<const uint8_t>(m.data() + d, len));
            d += len;
          }
          (void)bsoncore::AppendArrayEnd(arr, start);
          sequences.emplace_back(std::string(id, id_len), std::move(arr));
        }
        at += size;
      }
      // The body with the sequences appended as arrays.
      Bytes cmd(body.begin(), body.end() - 1);
      for (const auto& [id, arr] : sequences) bsoncore::AppendArrayElement(cmd, id, arr);
      cmd.push_back(0);
      base::StoreLE32(cmd.data(), static_cast<uint32_t>(cmd.size()));
      const std::string name = bsoncore::Document(cmd).Index(0).Key();

      const Bytes reply = server_->fn_(name, cmd);
      pending_.clear();
      pending_.resize(16);
      base::StoreLE32(pending_.data() + 8, request_id);
      base::StoreLE32(pending_.data() + 12, 2013);
      pending_.insert(pending_.end(), {0, 0, 0, 0, 0});
      pending_.insert(pending_.end(), reply.begin(), reply.end());
      base::StoreLE32(pending_.data(), static_cast<uint32_t>(pending_.size()));
      return nullptr;
    }
    base::Error Close() override { return nullptr; }

    std::string Address() const override { return "127.0.0.1:1"; }
    description::Server Description() const override {
      description::Server s = description::NewDefaultServer(address::Address("127.0.0.1:1"));
      s.Kind = description::ServerKind::Standalone;
      s.WireVersion = description::VersionRange{0, 21};
      s.MaxBatchCount = 100000;
      s.MaxDocumentSize = 16 * 1024 * 1024;
      s.MaxMessageSize = 48000000;
      return s;
    }
    int64_t DriverConnectionID() const override { return 1; }
    std::string ID() const override { return "scripted-1"; }
    uint64_t OIDCTokenGenID() const override { return 0; }
    std::optional<int64_t> ServerConnectionID() const override { return std::nullopt; }
    void SetOIDCTokenGenID(uint64_t) override {}
    bool Stale() const override { return false; }

   private:
    std::shared_ptr<ScriptedServer> server_;
    Bytes pending_;
  };

  explicit ScriptedServer(ReplyFn fn) : fn_(std::move(fn)) {}

  ReplyFn fn_;
  ZeroRTT rtt_;
};

}  // namespace quarro::testing
