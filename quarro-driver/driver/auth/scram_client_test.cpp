#include "quarro-driver/driver/auth/scram_client.h"

#include <gtest/gtest.h>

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
      EXPECT_EQ(conv.Step("").value(), e.client_first);
      EXPECT_EQ(conv.Step(e.server_first).value(), e.client_final);
      EXPECT_FALSE(conv.Done());
      EXPECT_EQ(conv.Step(e.server_final).value(), "");
      EXPECT_TRUE(conv.Done());
    }
  }
}

TEST(ScramConversation, RefusesWhatDoesNotVerify) {
  const Exchange& e = kRfcExchanges[1];
  std::string low_iterations(e.server_first);
  low_iterations.replace(low_iterations.size() - 4, 4, "4095");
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
      {"nonce not extended", "r=someone-else,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096", "",
       "server nonce did not extend client nonce"},
      {"bad salt", "r=rOprNGfwEbeRWgbNEkqOx,s=%%%,i=4096", "",
       "malformed salt in server-first message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScramConversation conv = Client(e)->NewConversation();
    ASSERT_TRUE(conv.Step("").has_value());
    base::Result<std::string> final_message = conv.Step(c.server_first);
    base::Error err = final_message ? conv.Step(c.server_final).error() : final_message.error();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.error);
    EXPECT_FALSE(conv.Done());
  }
}

TEST(ScramConversation, EscapesTheUserName) {
  ScramConversation conv = Client(kRfcExchanges[0], "a=b,c")->NewConversation();
  EXPECT_EQ(conv.Step("").value(), "n,,n=a=3Db=2Cc,r=fyko+d2lbbFgONRv9qkxdawL");
}

TEST(ScramConversation, DrawsAFreshNonceEachTime) {
  auto client = std::make_shared<ScramClient>(ScramHash::kSha256, "user", "pencil", 4096);
  std::string a = client->NewConversation().Step("").value();
  std::string b = client->NewConversation().Step("").value();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), std::string("n,,n=user,r=").size() + 32);  // 24 bytes in base64
}

// The client-final message a new client of the password sends to a server-first message with
// the given salt (its proof is what the derived keys decide).
std::string ClientFinal(const std::string& password, const std::string& salt_base64) {
  auto client = std::make_shared<ScramClient>(ScramHash::kSha256, "user", password, 4096);
  client->SetNonceGeneratorForTest([] { return std::string("nonce"); });
  ScramConversation conv = client->NewConversation();
  EXPECT_TRUE(conv.Step("").has_value());
  base::Result<std::string> final_message =
      conv.Step("r=nonce-and-more,s=" + salt_base64 + ",i=4096");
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

}  // namespace scram_client_test
}  // namespace quarro::auth
