// The client side of SCRAM-SHA-1 and SCRAM-SHA-256 (RFC 5802, RFC 7677) over OpenSSL. One
// ScramClient per authenticator serves all its conversations, on any number of threads at once:
// it is immutable but for its cache of derived keys, kept per salt and iteration count (by a
// digest of them) behind a mutex, so only the first conversation pays the key derivation; the keys
// are also shared with the process's other ScramClients of the same password (by a digest, never
// the password), so a program's several clients of one cluster derive them once. A
// ScramConversation belongs to one connection's task.
//
// The server chooses the iteration count, and with it how long the client hashes: a count outside
// the client's bounds is refused before any hashing, and a derivation looks at its context
// between slices of rounds, so a deadline, a disconnect or a shutdown ends it within milliseconds.
//
//   auto client = std::make_shared<ScramClient>(ScramHash::kSha256, "user", prepared, 4096);
//   ScramConversation conv = client->NewConversation();
//   base::Result<std::string> first = conv.Step(ctx, "");   // client-first message

#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"

namespace quarro::auth {

enum class ScramHash { kSha1, kSha256 };

// The largest iteration count a server may ask for. Deployments use 4096 to a few tens of
// thousands (15,000 and 10,000 are the usual server defaults); one round costs about 0.4 us with
// either hash on a current server core, so a derivation at this bound takes about 4 s and one a
// hostile or misconfigured server asks for can cost a login seconds, never minutes.
inline constexpr int kScramMaxIterations = 10'000'000;

class ScramClient;

class ScramConversation {
 public:
  // Feeds the server's message (empty for the first step) and gives the client's next message;
  // after the server's final message has been verified it gives the empty text and Done() holds.
  // Errors never quote a message, a key or the password. The step that answers the server-first
  // message derives the keys unless they are cached; when ctx ends meanwhile it fails with an
  // error wrapping ctx.Err().
  [[nodiscard]] base::Result<std::string> Step(const base::Context& ctx,
                                               std::string_view server_message);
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
  // password is used as given (callers prepare it); a server-first message whose iteration count
  // lies outside [min_iterations, max_iterations] is refused.
  // REQUIRES: 1 <= min_iterations <= max_iterations.
  ScramClient(ScramHash hash, std::string username, std::string password, int min_iterations,
              int max_iterations = kScramMaxIterations);

  // REQUIRES: the client is owned by a std::shared_ptr.
  ScramConversation NewConversation() const;

  // Replaces the nonce source (24 random bytes from RAND_bytes, base64) of later conversations.
  void SetNonceGeneratorForTest(std::function<std::string()> fn) {
    nonce_for_test_ = std::move(fn);
  }
  // How many key derivations the process's ScramClients have run.
  static uint64_t DerivationsForTest();
  // How many derived keys this client keeps.
  size_t CachedKeysForTest() const {
    base::MutexLock lock(mu_);
    return cache_.size();
  }

  // What a password, salt and iteration count derive to.
  struct Keys {
    std::string client_key, stored_key, server_key;
  };

 private:
  friend class ScramConversation;
  // The keys for salt and iterations, derived once and then shared; an error wrapping ctx.Err()
  // when ctx ended before the derivation did.
  base::Result<Keys> DerivedKeys(const base::Context& ctx, const std::string& salt,
                                 int iterations) const;
  std::string Nonce() const;

  const ScramHash hash_;
  const std::string username_;
  const std::string password_;
  const int min_iterations_;
  const int max_iterations_;
  std::function<std::string()> nonce_for_test_;  // set before conversations start

  mutable base::Mutex mu_;
  // By the digest of the process's table, and bounded like it: the server chooses the salts,
  // their number and their length, so neither is kept. Once full it starts again.
  mutable std::map<std::string, Keys> cache_ GUARDED_BY(mu_);
};

}  // namespace quarro::auth
