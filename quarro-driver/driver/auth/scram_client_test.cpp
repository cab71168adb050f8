#include "quarro-driver/driver/auth/scram_client.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <thread>

#include "base/bytes.h"
#include "base/format.h"

namespace quarro::auth {
namespace scram_client_test {

struct Exchange {
  const char* name;
  ScramHash hash;
  const char* nonce;
  const char* client_first;
  const char* server_first;
  const char* client_final;
  const char* server_final;
};

// The example exchanges of RFC 5802 section 5 and RFC 7677 section 3 (user "user", password
// "pencil").
const Exchange kRfcExchanges[] = {
    {"SHA-1", ScramHash::kSha1, "fyko+d2lbbFgONRv9qkxdawL", "n,,n=user,r=fyko+d2lbbFgONRv9qkxdawL",
     "r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,s=QSXCR+Q6sek8bf92,i=4096",
     "c=biws,r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,p=v0X8v3Bz2T0CJGbJQyF0X+HI4Ts=",
     "v=rmF9pqV8S7suAoZWja4dJRkFsKQ="},
    {"SHA-256", ScramHash::kSha256, "rOprNGfwEbeRWgbNEkqO", "n,,n=user,r=rOprNGfwEbeRWgbNEkqO",
     "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096",
     "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
     "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=",
     "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4="},
};

std::shared_ptr<ScramClient> Client(const Exchange& e, std::string user = "user") {
  auto client = std::make_shared<ScramClient>(e.hash, std::move(user), "pencil", 4096);
  client->SetNonceGeneratorForTest([nonce = std::string(e.nonce)] { return nonce; });
  return client;
}

TEST(ScramConversation, ReproducesTheRfcExchanges) {
  for (const Exchange& e : kRfcExchanges) {
    SCOPED_TRACE(e.name);
    auto client = Client(e);
    // Twice: the second conversation takes its keys from the cache and must agree.
    for (int round = 0; round < 2; ++round) {
      ScramConversation conv = client->NewConversation();
      EXPECT_EQ(conv.Step(base::Context(), "").value(), e.client_first);
      EXPECT_EQ(conv.Step(base::Context(), e.server_first).value(), e.client_final);
      EXPECT_FALSE(conv.Done());
      EXPECT_EQ(conv.Step(base::Context(), e.server_final).value(), "");
      EXPECT_TRUE(conv.Done());
    }
  }
}

TEST(ScramConversation, RefusesWhatDoesNotVerify) {
  const Exchange& e = kRfcExchanges[1];
  std::string low_iterations(e.server_first);
  low_iterations.replace(low_iterations.size() - 4, 4, "4095");
  const std::string prefix(e.server_first, std::string_view(e.server_first).find(",i=") + 3);
  struct Case {
    const char* name;
    std::string server_first;
    std::string server_final;
    std::string error;
  } cases[] = {
      {"bad server signature", e.server_first,
       "v=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "server signature mismatch"},
      {"server error", e.server_first, "e=other-error", "server reported an error"},
      {"4095 iterations", low_iterations, "",
       "server requested iteration count 4095, below the minimum 4096"},
      {"one past the maximum", prefix + std::to_string(kScramMaxIterations + 1), "",
       base::Sprintf("server requested iteration count %d, above the maximum %d",
                     kScramMaxIterations + 1, kScramMaxIterations)},
      {"past 64 bits", prefix + "99999999999999999999", "",
       base::Sprintf("server requested iteration count 99999999999999999999, above the maximum %d",
                     kScramMaxIterations)},
      {"negative", prefix + "-4096", "", "malformed iteration count in server-first message"},
      {"not a number", prefix + "4096x", "", "malformed iteration count in server-first message"},
      {"nonce not extended", "r=someone-else,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096", "",
       "server nonce did not extend client nonce"},
      {"bad salt", "r=rOprNGfwEbeRWgbNEkqOx,s=%%%,i=4096", "",
       "malformed salt in server-first message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScramConversation conv = Client(e)->NewConversation();
    ASSERT_TRUE(conv.Step(base::Context(), "").has_value());
    base::Result<std::string> final_message = conv.Step(base::Context(), c.server_first);
    base::Error err =
        final_message ? conv.Step(base::Context(), c.server_final).error() : final_message.error();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.error);
    EXPECT_FALSE(conv.Done());
  }
}

TEST(ScramConversation, EscapesTheUserName) {
  ScramConversation conv = Client(kRfcExchanges[0], "a=b,c")->NewConversation();
  EXPECT_EQ(conv.Step(base::Context(), "").value(), "n,,n=a=3Db=2Cc,r=fyko+d2lbbFgONRv9qkxdawL");
}

TEST(ScramConversation, DrawsAFreshNonceEachTime) {
  auto client = std::make_shared<ScramClient>(ScramHash::kSha256, "user", "pencil", 4096);
  std::string a = client->NewConversation().Step(base::Context(), "").value();
  std::string b = client->NewConversation().Step(base::Context(), "").value();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), std::string("n,,n=user,r=").size() + 32);  // 24 bytes in base64
}

// The client-final message a new client of the password sends to a server-first message with
// the given salt (its proof is what the derived keys decide).
std::string ClientFinal(const std::string& password, const std::string& salt_base64) {
  auto client = std::make_shared<ScramClient>(ScramHash::kSha256, "user", password, 4096);
  client->SetNonceGeneratorForTest([] { return std::string("nonce"); });
  ScramConversation conv = client->NewConversation();
  EXPECT_TRUE(conv.Step(base::Context(), "").has_value());
  base::Result<std::string> final_message =
      conv.Step(base::Context(), "r=nonce-and-more,s=" + salt_base64 + ",i=4096");
  EXPECT_TRUE(final_message.has_value());
  return final_message.value_or("");
}

TEST(ScramClient, ClientsOfOnePasswordDeriveItsKeysOnce) {
  // A salt no other test uses, so that nothing derived earlier in the process answers.
  const std::string salt = "c2hhcmVkLWRlcml2YXRpb24tdGVzdA==";
  const uint64_t before = ScramClient::DerivationsForTest();
  const std::string first = ClientFinal("pencil", salt);
  EXPECT_EQ(ScramClient::DerivationsForTest(), before + 1);
  // Another client of the same password and salt takes the keys derived for the first.
  EXPECT_EQ(ClientFinal("pencil", salt), first);
  EXPECT_EQ(ScramClient::DerivationsForTest(), before + 1);
  // Another password (even one the first's bytes start) derives its own, to another proof.
  EXPECT_NE(ClientFinal("pencil2", salt), first);
  EXPECT_EQ(ScramClient::DerivationsForTest(), before + 2);
  // The same password under another salt too.
  EXPECT_NE(ClientFinal("pencil", "b3RoZXItc2FsdA=="), first);
  EXPECT_EQ(ScramClient::DerivationsForTest(), before + 3);
}

// The client-final message of an independent reading of RFC 5802 (OpenSSL's PBKDF2 for Hi) for
// the client-first bare "n=user,r=nonce" and the given server-first message.
std::string ReferenceClientFinal(ScramHash hash, const std::string& password,
                                 const std::string& salt, const std::string& server_first) {
  const EVP_MD* md = hash == ScramHash::kSha1 ? EVP_sha1() : EVP_sha256();
  const size_t n = static_cast<size_t>(EVP_MD_get_size(md));
  const int iterations = std::stoi(server_first.substr(server_first.find(",i=") + 3));
  std::string salted(n, '\0');
  EXPECT_EQ(1, PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                                 reinterpret_cast<const unsigned char*>(salt.data()),
                                 static_cast<int>(salt.size()), iterations, md, static_cast<int>(n),
                                 reinterpret_cast<unsigned char*>(salted.data())));
  auto hmac = [&](const std::string& key, const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(md, key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
    return std::string(reinterpret_cast<char*>(out), len);
  };
  const std::string client_key = hmac(salted, "Client Key");
  unsigned char stored[EVP_MAX_MD_SIZE];
  unsigned int stored_len = 0;
  EVP_Digest(client_key.data(), client_key.size(), stored, &stored_len, md, nullptr);
  const std::string nonce = server_first.substr(2, server_first.find(',') - 2);
  const std::string without_proof = "c=biws,r=" + nonce;
  std::string proof = hmac(std::string(reinterpret_cast<char*>(stored), stored_len),
                           "n=user,r=nonce," + server_first + "," + without_proof);
  for (size_t i = 0; i < proof.size(); ++i) proof[i] ^= client_key[i];
  return without_proof + ",p=" +
         base::Base64Encode(
             std::span(reinterpret_cast<const uint8_t*>(proof.data()), proof.size()));
}

// The server chooses the salts: a client that meets ever new ones keeps a bounded number of keys,
// and meets a salt it dropped by deriving again.
TEST(ScramClient, KeepsABoundedNumberOfKeys) {
  auto client = std::make_shared<ScramClient>(ScramHash::kSha1, "user", "pencil", 1);
  client->SetNonceGeneratorForTest([] { return std::string("nonce"); });
  for (int i = 0; i < 200; ++i) {
    const std::string salt = "bounded-cache-salt-" + std::to_string(i);
    ScramConversation conv = client->NewConversation();
    ASSERT_TRUE(conv.Step(base::Context(), "").has_value());
    ASSERT_TRUE(conv.Step(base::Context(),
                          "r=nonce-more,s=" +
                              base::Base64Encode(std::span(
                                  reinterpret_cast<const uint8_t*>(salt.data()), salt.size())) +
                              ",i=16")
                    .has_value());
    ASSERT_LE(client->CachedKeysForTest(), 64u);
  }
  EXPECT_GT(client->CachedKeysForTest(), 0u);
}

// The derivation runs its rounds in slices: counts around the slice length and past several
// slices, an empty password and both hashes give what one call of OpenSSL's PBKDF2 gives.
TEST(ScramClient, DerivesWhatPbkdf2Derives) {
  const std::string salt = "slices-of-rounds";
  const std::string salt64 =
      base::Base64Encode(std::span(reinterpret_cast<const uint8_t*>(salt.data()), salt.size()));
  for (ScramHash hash : {ScramHash::kSha1, ScramHash::kSha256}) {
    for (const char* password : {"pencil", ""}) {
      for (int iterations : {1, 2, 4095, 4096, 4097, 3 * 4096 + 7}) {
        SCOPED_TRACE(base::Sprintf("%v %q %d", hash == ScramHash::kSha1 ? "SHA-1" : "SHA-256",
                                   password, iterations));
        auto client = std::make_shared<ScramClient>(hash, "user", password, 1);
        client->SetNonceGeneratorForTest([] { return std::string("nonce"); });
        ScramConversation conv = client->NewConversation();
        ASSERT_TRUE(conv.Step(base::Context(), "").has_value());
        const std::string server_first =
            "r=nonce-server,s=" + salt64 + ",i=" + std::to_string(iterations);
        EXPECT_EQ(conv.Step(base::Context(), server_first).value_or("failed"),
                  ReferenceClientFinal(hash, password, salt, server_first));
      }
    }
  }
}

// A derivation at the bound (seconds of hashing) ends soon after its context does, with an
// error that wraps the context's, and leaves no keys behind in the caches.
TEST(ScramClient, ADerivationEndsWithItsContext) {
  struct Case {
    const char* name;
    bool cancel;  // else a deadline ends it
    base::Error want;
  } cases[] = {{"cancelled", true, base::ErrCanceled},
               {"deadline", false, base::ErrDeadlineExceeded}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = std::make_shared<ScramClient>(ScramHash::kSha256, "user", "pencil", 4096);
    client->SetNonceGeneratorForTest([] { return std::string("nonce"); });
    // A salt of its own per case, so that no earlier derivation answers.
    const std::string server_first = base::Sprintf(
        "r=nonce-more,s=%s,i=%d", c.cancel ? "Y2FuY2Vs" : "ZGVhZGxpbmU=", kScramMaxIterations);
    const uint64_t before = ScramClient::DerivationsForTest();
    base::CancelableContext ctx =
        c.cancel ? base::WithCancel(base::Context())
                 : base::WithTimeout(base::Context(), std::chrono::milliseconds(50));
    std::jthread canceller;
    if (c.cancel) {
      canceller = std::jthread([&] {
        // Once the derivation has started (bounded: a minute).
        for (int i = 0; i < 60000 && ScramClient::DerivationsForTest() == before; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ctx.cancel();
      });
    }
    ScramConversation conv = client->NewConversation();
    ASSERT_TRUE(conv.Step(ctx.ctx, "").has_value());
    base::Result<std::string> final_message = conv.Step(ctx.ctx, server_first);
    ASSERT_FALSE(final_message.has_value());
    EXPECT_TRUE(base::Is(final_message.error(), c.want)) << final_message.error().Message();
    EXPECT_TRUE(final_message.error().Message().starts_with("SCRAM key derivation stopped after "))
        << final_message.error().Message();
    EXPECT_EQ(ScramClient::DerivationsForTest(), before + 1);
    // Nothing was cached: another conversation derives again (and stops at once, its context
    // having ended).
    ScramConversation again = client->NewConversation();
    ASSERT_TRUE(again.Step(ctx.ctx, "").has_value());
    EXPECT_FALSE(again.Step(ctx.ctx, server_first).has_value());
    EXPECT_EQ(ScramClient::DerivationsForTest(), before + 2);
  }
}

}  // namespace scram_client_test
}  // namespace quarro::auth
