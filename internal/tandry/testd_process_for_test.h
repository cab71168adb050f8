// Test support: one quarro-testd replica set of one member in a process of its own, for tests that
// kill, restart or reverse across real server processes. Its stdout goes to a file in the temporary
// directory, read for the listening address. Only the tests of this directory include it; they are
// built with QUARRO_TESTD_PATH. Not thread-safe; the process ends with the object. Beside it, the
// raw reads those tests check a server with: a command's reply, a collection's UUID, and the count
// and hash of its stored documents.

#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-go/uuid/uuid.h"
#include "testcluster/core/value.h"
#include "testcluster/raw_client.h"

extern char** environ;

namespace tandry::testd_process {

class TestdProcess {
 public:
  // Starts the replica set `name`; the output file's name begins with prefix. address() is empty
  // when the process did not start or print its address within 20 s.
  TestdProcess(const std::string& prefix, const std::string& name) {
    out_ = std::filesystem::temp_directory_path() /
           (prefix + "_" + std::to_string(::getpid()) + "_" + name + ".out");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> args = {QUARRO_TESTD_PATH, "--port", "0", "--replSet", name,
                                     "--members",       "1"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, QUARRO_TESTD_PATH, &actions, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    for (int i = 0; i < 400 && pid_ > 0 && address_.empty(); ++i) {
      std::ifstream in(out_);
      std::stringstream text;
      text << in.rdbuf();
      const std::string s = text.str();
      size_t at = s.find("\"address\":\"");
      if (at != std::string::npos) {
        at += 11;
        size_t end = s.find('"', at);
        if (end != std::string::npos) address_ = s.substr(at, end - at);
      }
      if (address_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  TestdProcess(const TestdProcess&) = delete;
  TestdProcess& operator=(const TestdProcess&) = delete;
  ~TestdProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::filesystem::remove(out_);
  }

  const std::string& address() const { return address_; }
  std::string uri(const std::string& name) const {
    return "quarrodb://" + address_ + "/?replicaSet=" + name;
  }

 private:
  pid_t pid_ = -1;
  std::filesystem::path out_;
  std::string address_;
};

// The port of a "host:port" address.
inline uint16_t PortOf(const std::string& address) {
  return static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

// The reply of cmd on db, sent straight to the server at port; empty when the server cannot be
// reached or fails the command.
inline testcluster::Document RunOn(uint16_t port, const std::string& db,
                                   const quarro::bson::D& cmd) {
  auto raw = testcluster::RawClient::Connect(port);
  if (!raw) return {};
  auto doc = testcluster::ParseDocument(*quarro::bson::Marshal(cmd));
  auto reply = raw->Command(db, std::move(*doc));
  return reply ? std::move(*reply) : testcluster::Document{};
}

// The UUID of db.coll on the server at port; the zero UUID when there is no such collection.
inline quarrogo::uuid::UUID UUIDOf(uint16_t port, const std::string& db, const std::string& coll) {
  testcluster::Document reply = RunOn(port, db,
                                      quarro::bson::D{{"listCollections", int32_t{1}},
                                                      {"filter", quarro::bson::D{{"name", coll}}}});
  const testcluster::Value* cursor = reply.Get("cursor");
  if (cursor == nullptr) return {};
  auto items = cursor->doc.Get("firstBatch")->Items();
  if (items.empty()) return {};
  const testcluster::Value* uuid = items[0]->doc.Get("info")->doc.Get("uuid");
  quarrogo::uuid::UUID::Bytes b{};
  std::copy(uuid->str.begin(), uuid->str.end(), b.begin());
  return quarrogo::uuid::UUID(b);
}

// (count, FNV-1a over the stored bytes of every document of db.coll in `_id` order).
inline std::pair<size_t, uint64_t> CountAndHash(uint16_t port, const std::string& db,
                                                const std::string& coll) {
  testcluster::Document reply = RunOn(
      port, db,
      quarro::bson::D{
          {"find", coll}, {"sort", quarro::bson::D{{"_id", 1}}}, {"batchSize", int32_t{1000000}}});
  uint64_t h = 1469598103934665603ull;
  size_t n = 0;
  const testcluster::Value* cursor = reply.Get("cursor");
  if (cursor == nullptr) return {0, 0};
  for (const testcluster::Value* d : cursor->doc.Get("firstBatch")->Items()) {
    for (uint8_t byte : testcluster::EncodeDocument(d->doc)) {
      h ^= byte;
      h *= 1099511628211ull;
    }
    ++n;
  }
  return {n, h};
}

}  // namespace tandry::testd_process
