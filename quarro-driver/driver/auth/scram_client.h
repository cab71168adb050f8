// The client side of SCRAM-SHA-1 and SCRAM-SHA-256 (RFC 5802, RFC 7677) over OpenSSL. One
// ScramClient per authenticator serves all its conversations, on any number of threads at once:
// it is immutable but for its cache of derived keys, kept per (salt, iteration count) behind a
// mutex, so only the first conversation pays the key derivation; the keys are also shared with
// the process's other ScramClients of the same password (by a digest, never the password), so a
// program's several clients of one cluster derive them once. A ScramConversation belongs to one
// connection's task.
//
//   ScramClient client(ScramHash::kSha256, "user", prepared_password, 4096);
//   ScramConversation conv = client.NewConversation();
//   base::Result<std::string> first = conv.Step("");   // client-first message

#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/thread_annotations.h"

namespace quarro::auth {

enum class ScramHash { kSha1, kSha256 };

class ScramClient;

class ScramConversation {
 public:
  // Feeds the server's message (empty for the first step) and gives the client's next message;
  // after the server's final message has been verified it gives the empty text and Done() holds.
  // Errors never quote a message, a key or the password.
  [[nodiscard]] base::Result<std::string> Step(std::string_view server_message);
  bool Done() const { return state_ == State::kDone; }

 private:
  friend class ScramClient;
  enum class State { kFirst, kFinal, kVerify, kDone, kFailed };
  explicit ScramConversation(std::shared_ptr<const ScramClient> client);

  std::shared_ptr<const ScramClient> client_;
  State state_ = State::kFirst;
  std::string client_nonce_;
  std::string client_first_bare_;
  std::string server_signature_;  // expected, raw bytes
};

class ScramClient : public std::enable_shared_from_this<ScramClient> {
 public:
  // password is used as given (callers prepare it); iterations below min_iterations are refused.
  ScramClient(ScramHash hash, std::string username, std::string password, int min_iterations);

  // REQUIRES: the client is owned by a std::shared_ptr.
  ScramConversation NewConversation() const;

  // Replaces the nonce source (24 random bytes from RAND_bytes, base64) of later conversations.
  void SetNonceGeneratorForTest(std::function<std::string()> fn) {
    nonce_for_test_ = std::move(fn);
  }
  // How many key derivations the process's ScramClients have run.
  static uint64_t DerivationsForTest();

  // What a password, salt and iteration count derive to.
  struct Keys {
    std::string client_key, stored_key, server_key;
  };

 private:
  friend class ScramConversation;
  // The keys for salt and iterations, derived once and then shared.
  Keys DerivedKeys(const std::string& salt, int iterations) const;
  std::string Nonce() const;

  const ScramHash hash_;
  const std::string username_;
  const std::string password_;
  const int min_iterations_;
  std::function<std::string()> nonce_for_test_;  // set before conversations start

  mutable base::Mutex mu_;
  mutable std::map<std::pair<std::string, int>, Keys> cache_ GUARDED_BY(mu_);
};

}  // namespace quarro::auth
