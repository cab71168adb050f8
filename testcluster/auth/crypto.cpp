/*
 * Thin wrappers over libcrypto that return owned byte vectors or hex text. A Hash value is turned
 * into OpenSSL's descriptor in one place, and digests, HMAC and PBKDF2 go through it. A library
 * failure ends in base::Panic rather than an error value, so callers have no failure to handle.
 */
#include "testcluster/auth/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "base/bytes.h"
#include "base/panic.h"

namespace testcluster::auth {
namespace {

const EVP_MD* Md(Hash hash) { return hash == Hash::kSha1 ? EVP_sha1() : EVP_sha256(); }

// The buffer starts at the largest size OpenSSL can produce and is cut to the length it reports,
// so one body serves MD5 and both Hash values.
Bytes DigestWith(const EVP_MD* md, std::span<const uint8_t> data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1) {
    base::Panic("testcluster auth: digest failed");
  }
  out.resize(len);
  return out;
}

}  // namespace

// Must agree with Md(): Pbkdf2 sizes its output by this, which keeps the derivation to one block.
size_t DigestSize(Hash hash) { return hash == Hash::kSha1 ? 20 : 32; }

// The result borrows the text's memory, so the text must outlive it.
std::span<const uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

std::string_view AsText(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

Bytes Digest(Hash hash, std::span<const uint8_t> data) { return DigestWith(Md(hash), data); }

Bytes Hmac(Hash hash, std::span<const uint8_t> key, std::span<const uint8_t> data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  // HMAC() takes a null key pointer as "no key"; an empty key must still be a valid pointer.
  static const uint8_t kEmpty = 0;
  const uint8_t* k = key.empty() ? &kEmpty : key.data();
  if (HMAC(Md(hash), k, static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len) ==
      nullptr) {
    base::Panic("testcluster auth: HMAC failed");
  }
  out.resize(len);
  return out;
}

Bytes Pbkdf2(Hash hash, std::string_view password, std::span<const uint8_t> salt,
             int32_t iterations) {
  if (iterations < 1) base::Panic("testcluster auth: PBKDF2 needs at least one iteration");
  Bytes out(DigestSize(hash));
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), iterations, Md(hash),
                        static_cast<int>(out.size()), out.data()) != 1) {
    base::Panic("testcluster auth: PBKDF2 failed");
  }
  return out;
}

std::string Md5Hex(std::string_view text) {
  return base::HexEncode(DigestWith(EVP_md5(), AsBytes(text)));
}

std::string Sha256Hex(std::span<const uint8_t> data) {
  return base::HexEncode(Digest(Hash::kSha256, data));
}

bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // Unequal lengths return at once; only the contents are compared in constant time.
  if (a.size() != b.size()) return false;
  // Empty spans may carry null pointers, so they never reach CRYPTO_memcmp.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Bytes RandomBytes(size_t n) {
  Bytes out(n);
  // Zero bytes is a valid request and leaves the random source untouched.
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
    base::Panic("testcluster auth: the random source failed");
  }
  return out;
}

}  // namespace testcluster::auth
