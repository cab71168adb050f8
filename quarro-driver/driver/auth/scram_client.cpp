#include "quarro-driver/driver/auth/scram_client.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <atomic>
#include <charconv>
#include <cstdint>
#include <memory>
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

// Rounds between two looks at the context: about 2 ms of hashing.
constexpr int kRoundsPerSlice = 4096;

// The HMAC implementation, fetched once; never freed, like the library's other process-wide
// values.
EVP_MAC* HmacMac() {
  static EVP_MAC* mac = [] {
    EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (m == nullptr) base::Panic("OpenSSL offers no HMAC");
    return m;
  }();
  return mac;
}

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

// SaltedPassword = Hi(password, salt, iterations) of RFC 5802: PBKDF2 with one block of one
// digest's length, U1 = HMAC(password, salt || INT(1)), Ui = HMAC(password, Ui-1), the result
// U1 ^ U2 ^ ... ^ Un. OpenSSL's PBKDF2 cannot be stopped nor resumed (only the sum of the rounds
// leaves it), so the rounds run here, in slices with a look at the context between them. Each
// round reinitialises the keyed context, which reuses the key's precomputed pads: a round costs
// what one of OpenSSL's own PBKDF2 rounds does.
base::Result<std::string> SaltedPassword(const base::Context& ctx, ScramHash hash,
                                         std::string_view password, std::string_view salt,
                                         int iterations) {
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> mac(EVP_MAC_CTX_new(HmacMac()));
  if (!mac) base::Panic("cannot allocate an HMAC context");
  // OSSL_PARAM takes the name as a mutable pointer; it is only read.
  static char sha1_name[] = "SHA1";
  static char sha256_name[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST,
                                       hash == ScramHash::kSha1 ? sha1_name : sha256_name, 0),
      OSSL_PARAM_construct_end()};
  const unsigned char* key = reinterpret_cast<const unsigned char*>(password.data());
  // OpenSSL refuses a null key even when empty; an empty password is a valid one.
  static const unsigned char kNoKey = 0;
  if (EVP_MAC_init(mac.get(), password.empty() ? &kNoKey : key, password.size(), params) != 1) {
    base::Panic("cannot key an HMAC context");
  }
  unsigned char u[EVP_MAX_MD_SIZE];
  size_t len = 0;
  static constexpr unsigned char kBlockOne[4] = {0, 0, 0, 1};
  if (EVP_MAC_update(mac.get(), reinterpret_cast<const unsigned char*>(salt.data()), salt.size()) !=
          1 ||
      EVP_MAC_update(mac.get(), kBlockOne, sizeof(kBlockOne)) != 1 ||
      EVP_MAC_final(mac.get(), u, &len, sizeof(u)) != 1) {
    base::Panic("HMAC failed");
  }
  std::string out(reinterpret_cast<const char*>(u), len);
  for (int done = 1; done < iterations;) {
    if (ctx.Done()) {
      OPENSSL_cleanse(u, sizeof(u));
      OPENSSL_cleanse(out.data(), out.size());
      return std::unexpected(
          base::Errorf("SCRAM key derivation stopped after %d of %d iterations: %w", done,
                       iterations, ctx.Err()));
    }
    const int slice_end = iterations - done > kRoundsPerSlice ? done + kRoundsPerSlice : iterations;
    for (; done < slice_end; ++done) {
      if (EVP_MAC_init(mac.get(), nullptr, 0, nullptr) != 1 ||
          EVP_MAC_update(mac.get(), u, len) != 1 ||
          EVP_MAC_final(mac.get(), u, &len, sizeof(u)) != 1) {
        base::Panic("HMAC failed");
      }
      for (size_t i = 0; i < len; ++i) out[i] = static_cast<char>(out[i] ^ u[i]);
    }
  }
  OPENSSL_cleanse(u, sizeof(u));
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
                         int min_iterations, int max_iterations)
    : hash_(hash),
      username_(std::move(username)),
      password_(std::move(password)),
      min_iterations_(min_iterations),
      max_iterations_(max_iterations) {
  if (min_iterations < 1 || max_iterations < min_iterations) {
    base::Panic("SCRAM iteration bounds must satisfy 1 <= min <= max");
  }
}

ScramConversation ScramClient::NewConversation() const {
  return ScramConversation(shared_from_this());
}

std::string ScramClient::Nonce() const {
  if (nonce_for_test_) return nonce_for_test_();
  uint8_t raw[24];
  if (RAND_bytes(raw, sizeof(raw)) != 1) base::Panic("cannot read random bytes for a SCRAM nonce");
  return base::Base64Encode(raw);
}

base::Result<ScramClient::Keys> ScramClient::DerivedKeys(const base::Context& ctx,
                                                         const std::string& salt,
                                                         int iterations) const {
  // Both caches go by the digest: the server chooses the salt, which may be as long as a message.
  const std::string key = DerivationKey(hash_, password_, salt, iterations);
  {
    base::MutexLock lock(mu_);
    auto it = cache_.find(key);
    if (it != cache_.end()) return it->second;
  }
  {
    SharedDerivations& shared = Shared();
    base::MutexLock lock(shared.mu);
    if (auto it = shared.keys.find(key); it != shared.keys.end()) {
      base::MutexLock own(mu_);
      if (cache_.size() >= kMaxSharedDerivations) cache_.clear();
      return cache_.emplace(key, it->second).first->second;
    }
  }
  // Derived outside the locks: two first conversations may both derive, and agree. A derivation
  // that stops leaves nothing behind.
  g_derivations.fetch_add(1);
  base::Result<std::string> salted = SaltedPassword(ctx, hash_, password_, salt, iterations);
  if (!salted) return std::unexpected(salted.error());
  Keys keys;
  keys.client_key = Hmac(hash_, *salted, "Client Key");
  keys.stored_key = Hash(hash_, keys.client_key);
  keys.server_key = Hmac(hash_, *salted, "Server Key");
  OPENSSL_cleanse(salted->data(), salted->size());
  {
    SharedDerivations& shared = Shared();
    base::MutexLock lock(shared.mu);
    if (shared.keys.size() >= kMaxSharedDerivations) shared.keys.clear();
    shared.keys.emplace(key, keys);
  }
  base::MutexLock lock(mu_);
  if (cache_.size() >= kMaxSharedDerivations) cache_.clear();
  return cache_.emplace(key, keys).first->second;
}

ScramConversation::ScramConversation(std::shared_ptr<const ScramClient> client)
    : client_(std::move(client)) {}

base::Result<std::string> ScramConversation::Step(const base::Context& ctx,
                                                  std::string_view server_message) {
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
      // The count decides how long the client hashes, so it is checked against both bounds
      // before anything is derived; a count too long for 64 bits is above any bound too.
      int64_t iterations = 0;
      const std::string& it_text = attrs['i'];
      const bool digits =
          !it_text.empty() && it_text.find_first_not_of("0123456789") == std::string::npos;
      auto [end, ec] = std::from_chars(it_text.data(), it_text.data() + it_text.size(), iterations);
      if (digits && ec == std::errc::result_out_of_range) {
        return fail(base::Errorf("server requested iteration count %s, above the maximum %d",
                                 it_text, client_->max_iterations_));
      }
      if (ec != std::errc() || end != it_text.data() + it_text.size() || iterations <= 0) {
        return fail(base::New("malformed iteration count in server-first message"));
      }
      if (iterations < client_->min_iterations_) {
        return fail(base::Errorf("server requested iteration count %d, below the minimum %d",
                                 iterations, client_->min_iterations_));
      }
      if (iterations > client_->max_iterations_) {
        return fail(base::Errorf("server requested iteration count %d, above the maximum %d",
                                 iterations, client_->max_iterations_));
      }
      base::Result<ScramClient::Keys> derived = client_->DerivedKeys(
          ctx, std::string(reinterpret_cast<const char*>(salt->data()), salt->size()),
          static_cast<int>(iterations));
      if (!derived) return fail(derived.error());
      const ScramClient::Keys& keys = *derived;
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
