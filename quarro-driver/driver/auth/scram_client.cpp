#include "quarro-driver/driver/auth/scram_client.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <atomic>
#include <charconv>
#include <cstdint>
#include <vector>

#include "base/bytes.h"
#include "base/format.h"
#include "base/panic.h"

namespace quarro::auth {
namespace {

const EVP_MD* Digest(ScramHash hash) {
  return hash == ScramHash::kSha1 ? EVP_sha1() : EVP_sha256();
}

std::string Hmac(ScramHash hash, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(Digest(hash), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string Hash(ScramHash hash, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, Digest(hash), nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// saslname: "=" and "," escaped as "=3D" and "=2C" (RFC 5802 section 5.1).
std::string EscapeName(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '=') {
      out += "=3D";
    } else if (c == ',') {
      out += "=2C";
    } else {
      out += c;
    }
  }
  return out;
}

// The attributes of a server message, "a=value" separated by ",".
std::map<char, std::string> Attributes(std::string_view message) {
  std::map<char, std::string> out;
  while (!message.empty()) {
    size_t comma = message.find(',');
    std::string_view part = message.substr(0, comma);
    if (part.size() >= 2 && part[1] == '=') out.emplace(part[0], std::string(part.substr(2)));
    if (comma == std::string_view::npos) break;
    message.remove_prefix(comma + 1);
  }
  return out;
}

// Keys derived by any client of the process, by a digest of what they are derived from. A program
// opens several clients with one credential (a cluster's clients of different timeouts), and each
// derivation costs the server's iteration count in HMAC rounds: 15,000 take about 10 ms. The
// table is bounded: once full it starts again empty.
constexpr size_t kMaxSharedDerivations = 64;

struct SharedDerivations {
  base::Mutex mu;
  std::map<std::string, ScramClient::Keys> keys GUARDED_BY(mu);
};

SharedDerivations& Shared() {
  static auto* shared = new SharedDerivations;  // never destroyed: clients may outlive main
  return *shared;
}

std::atomic<uint64_t> g_derivations{0};

void AppendLength(std::string& out, size_t n) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((n >> (8 * i)) & 0xff);
}

// The table's key: a SHA-256 digest of the hash, the password, the salt and the iteration count,
// each with its length, so the table holds no password.
std::string DerivationKey(ScramHash hash, std::string_view password, std::string_view salt,
                          int iterations) {
  std::string in;
  in += hash == ScramHash::kSha1 ? '1' : '2';
  AppendLength(in, password.size());
  in += password;
  AppendLength(in, salt.size());
  in += salt;
  AppendLength(in, static_cast<size_t>(static_cast<uint32_t>(iterations)));
  std::string key = Hash(ScramHash::kSha256, in);
  OPENSSL_cleanse(in.data(), in.size());
  return key;
}

}  // namespace

uint64_t ScramClient::DerivationsForTest() { return g_derivations.load(); }

ScramClient::ScramClient(ScramHash hash, std::string username, std::string password,
                         int min_iterations)
    : hash_(hash),
      username_(std::move(username)),
      password_(std::move(password)),
      min_iterations_(min_iterations) {}

ScramConversation ScramClient::NewConversation() const {
  return ScramConversation(shared_from_this());
}

std::string ScramClient::Nonce() const {
  if (nonce_for_test_) return nonce_for_test_();
  uint8_t raw[24];
  if (RAND_bytes(raw, sizeof(raw)) != 1) base::Panic("cannot read random bytes for a SCRAM nonce");
  return base::Base64Encode(raw);
}

ScramClient::Keys ScramClient::DerivedKeys(const std::string& salt, int iterations) const {
  {
    base::MutexLock lock(mu_);
    auto it = cache_.find({salt, iterations});
    if (it != cache_.end()) return it->second;
  }
  const std::string shared_key = DerivationKey(hash_, password_, salt, iterations);
  {
    SharedDerivations& shared = Shared();
    base::MutexLock lock(shared.mu);
    if (auto it = shared.keys.find(shared_key); it != shared.keys.end()) {
      base::MutexLock own(mu_);
      return cache_.emplace(std::make_pair(salt, iterations), it->second).first->second;
    }
  }
  // Derived outside the locks: two first conversations may both derive, and agree.
  g_derivations.fetch_add(1);
  const size_t len = static_cast<size_t>(EVP_MD_get_size(Digest(hash_)));
  std::string salted(len, '\0');
  PKCS5_PBKDF2_HMAC(password_.data(), static_cast<int>(password_.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()),
                    static_cast<int>(salt.size()), iterations, Digest(hash_), static_cast<int>(len),
                    reinterpret_cast<unsigned char*>(salted.data()));
  Keys keys;
  keys.client_key = Hmac(hash_, salted, "Client Key");
  keys.stored_key = Hash(hash_, keys.client_key);
  keys.server_key = Hmac(hash_, salted, "Server Key");
  OPENSSL_cleanse(salted.data(), salted.size());
  {
    SharedDerivations& shared = Shared();
    base::MutexLock lock(shared.mu);
    if (shared.keys.size() >= kMaxSharedDerivations) shared.keys.clear();
    shared.keys.emplace(shared_key, keys);
  }
  base::MutexLock lock(mu_);
  return cache_.emplace(std::make_pair(salt, iterations), keys).first->second;
}

ScramConversation::ScramConversation(std::shared_ptr<const ScramClient> client)
    : client_(std::move(client)) {}

base::Result<std::string> ScramConversation::Step(std::string_view server_message) {
  auto fail = [this](base::Error err) {
    state_ = State::kFailed;
    return std::unexpected(std::move(err));
  };
  switch (state_) {
    case State::kFirst: {
      client_nonce_ = client_->Nonce();
      client_first_bare_ = "n=" + EscapeName(client_->username_) + ",r=" + client_nonce_;
      state_ = State::kFinal;
      return "n,," + client_first_bare_;
    }
    case State::kFinal: {
      std::map<char, std::string> attrs = Attributes(server_message);
      if (attrs.contains('e')) return fail(base::New("server reported an error"));
      if (!attrs.contains('r') || !attrs.contains('s') || !attrs.contains('i')) {
        return fail(base::New("malformed server-first message"));
      }
      const std::string& nonce = attrs['r'];
      if (!nonce.starts_with(client_nonce_) || nonce.size() == client_nonce_.size()) {
        return fail(base::New("server nonce did not extend client nonce"));
      }
      base::Result<std::vector<uint8_t>> salt = base::Base64Decode(attrs['s']);
      if (!salt) return fail(base::New("malformed salt in server-first message"));
      int iterations = 0;
      const std::string& it_text = attrs['i'];
      auto [end, ec] = std::from_chars(it_text.data(), it_text.data() + it_text.size(), iterations);
      if (ec != std::errc() || end != it_text.data() + it_text.size() || iterations <= 0) {
        return fail(base::New("malformed iteration count in server-first message"));
      }
      if (iterations < client_->min_iterations_) {
        return fail(base::Errorf("server requested iteration count %d, below the minimum %d",
                                 iterations, client_->min_iterations_));
      }
      ScramClient::Keys keys = client_->DerivedKeys(
          std::string(reinterpret_cast<const char*>(salt->data()), salt->size()), iterations);
      const std::string without_proof = "c=biws,r=" + nonce;
      const std::string auth_message =
          client_first_bare_ + "," + std::string(server_message) + "," + without_proof;
      std::string proof = Hmac(client_->hash_, keys.stored_key, auth_message);
      for (size_t i = 0; i < proof.size(); ++i) proof[i] ^= keys.client_key[i];
      server_signature_ = Hmac(client_->hash_, keys.server_key, auth_message);
      state_ = State::kVerify;
      return without_proof + ",p=" + base::Base64Encode(AsBytes(proof));
    }
    case State::kVerify: {
      std::map<char, std::string> attrs = Attributes(server_message);
      if (attrs.contains('e')) return fail(base::New("server reported an error"));
      base::Result<std::vector<uint8_t>> sig =
          attrs.contains('v') ? base::Base64Decode(attrs['v'])
                              : base::Result<std::vector<uint8_t>>(std::unexpected(base::New("")));
      if (!sig) return fail(base::New("malformed server-final message"));
      if (sig->size() != server_signature_.size() ||
          CRYPTO_memcmp(sig->data(), server_signature_.data(), sig->size()) != 0) {
        return fail(base::New("server signature mismatch"));
      }
      state_ = State::kDone;
      return std::string();
    }
    case State::kDone:
      return fail(base::New("SCRAM conversation already finished"));
    case State::kFailed:
      break;
  }
  return fail(base::New("SCRAM conversation already failed"));
}

}  // namespace quarro::auth
