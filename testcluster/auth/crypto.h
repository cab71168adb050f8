// The hashes, MACs, key derivation and random bytes of the server's authentication, over
// OpenSSL's libcrypto, so that no OpenSSL header reaches the rest of the test cluster.
// Pure functions; any thread may call them.

#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace testcluster::auth {

enum class Hash { kSha1, kSha256 };

using Bytes = std::vector<uint8_t>;

// The digest length of the hash: 20 or 32 bytes.
size_t DigestSize(Hash hash);

std::span<const uint8_t> AsBytes(std::string_view text);
std::string_view AsText(std::span<const uint8_t> bytes);

Bytes Digest(Hash hash, std::span<const uint8_t> data);
Bytes Hmac(Hash hash, std::span<const uint8_t> key, std::span<const uint8_t> data);
// PBKDF2 with HMAC of the hash and one output block: SCRAM's Hi(). REQUIRES: iterations >= 1.
Bytes Pbkdf2(Hash hash, std::string_view password, std::span<const uint8_t> salt,
             int32_t iterations);

// Lower-case hexadecimal MD5 of the text (32 digits).
std::string Md5Hex(std::string_view text);
// Lower-case hexadecimal SHA-256 of the bytes (64 digits).
std::string Sha256Hex(std::span<const uint8_t> data);

// Equal length and contents, compared in time that depends only on the length.
bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

// n bytes from the operating system's cryptographic source. Ends the process through base::Panic
// when the source fails: a server that cannot make nonces must not authenticate anyone.
Bytes RandomBytes(size_t n);

}  // namespace testcluster::auth
