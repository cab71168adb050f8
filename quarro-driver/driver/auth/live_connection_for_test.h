// A connection handle over a plain loopback connection to a test-cluster server, describing itself
// with a chosen address (the Kerberos service and the OIDC allowed hosts read it) and keeping its
// OIDC token generation. For the live tests of this directory.

#pragma once

#include <memory>
#include <string>

#include "quarro-driver/driver/qnet/connection.h"
#include "testcluster/raw_client.h"

namespace quarro::auth {

class LiveConnForTest final : public qnet::ReadWriteCloser, public qnet::Describer {
 public:
  LiveConnForTest(testcluster::RawClient client, std::string address)
      : client_(std::move(client)), address_(std::move(address)) {}
  base::Result<std::vector<uint8_t>> Read(const base::Context&) override { return client_.Read(); }
  base::Error Write(const base::Context&, std::span<const uint8_t> m) override {
    return client_.Write(m);
  }
  base::Error Close() override { return nullptr; }
  std::string Address() const override { return address_; }
  description::Server Description() const override {
    description::Server s;
    s.Addr = address::Address(address_);
    return s;
  }
  int64_t DriverConnectionID() const override { return 0; }
  std::string ID() const override { return address_; }
  uint64_t OIDCTokenGenID() const override { return gen_; }
  std::optional<int64_t> ServerConnectionID() const override { return std::nullopt; }
  void SetOIDCTokenGenID(uint64_t id) override { gen_ = id; }
  bool Stale() const override { return false; }

 private:
  testcluster::RawClient client_;
  std::string address_;
  uint64_t gen_ = 0;
};

// A handle to 127.0.0.1:port that calls itself `host:port`; null after a failed connect.
inline std::shared_ptr<qnet::Connection> ConnectForTest(uint16_t port,
                                                        const std::string& host = "localhost") {
  auto c = testcluster::RawClient::Connect(port);
  if (!c) return nullptr;
  return qnet::NewConnection(
      std::make_shared<LiveConnForTest>(std::move(*c), host + ":" + std::to_string(port)));
}

}  // namespace quarro::auth
