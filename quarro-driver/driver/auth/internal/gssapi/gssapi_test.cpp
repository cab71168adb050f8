// The Kerberos SASL client: its properties, its conversation and failure texts over a fake GSSAPI
// library that counts every object it hands out (and ASan sees every buffer), and one real
// exchange with MIT's library against the test cluster's acceptor in a realm made for the run.

#include "quarro-driver/driver/auth/internal/gssapi/gssapi.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "testcluster/auth/gssapi.h"
#include "testsupport/kerberos_for_test.h"

namespace quarro::auth::gssapi {
namespace gssapi_test {

// A fake GSSAPI library. Names, credentials, contexts and buffers are malloc blocks; `live` counts
// those not yet released.
struct FakeLibrary {
  // Fails compares this with each entry's own name, so one run makes one library function fail and
  // leaves the others working.
  std::string fail;  // the function that fails, with major `fail_major` and minor `fail_minor`
  // GSS_S_FAILURE is 13 << 16 = 851968, the major number in the expected error texts below.
  OM_uint32 fail_major = GSS_S_FAILURE;
  OM_uint32 fail_minor = 0;
  bool display_fails = false;
  // With 2, the first call returns GSS_S_CONTINUE_NEEDED (1 < 2) and the second GSS_S_COMPLETE.
  int steps = 2;  // init_sec_context calls until the context is complete

  // NewName, FillBuffer and NewObject add one and the release entries take one away. Above 0 at
  // the end means a leak, below 0 a release of something never handed out.
  int live = 0;
  int init_calls = 0;
  std::vector<std::string> canonicalized;  // texts of the names given to canonicalize_name
  std::string password;                    // given to acquire_cred_with_password
  bool acquired_without_password = false;
  OM_uint32 flags = 0;
  std::string wrapped;              // the input of the last wrap
  std::vector<std::string> inputs;  // init_sec_context input tokens
};
// The table's entries are captureless lambdas, as plain C function pointers must be, so they reach
// the test's state through this global. They use it unchecked: it must be set for as long as kFake
// is installed.
FakeLibrary* fake = nullptr;

// A name is just its text behind the opaque handle. The extra zeroed byte from calloc ends the
// string, which NameText relies on.
gss_name_t NewName(const std::string& text) {
  ++fake->live;
  char* s = static_cast<char*>(std::calloc(text.size() + 1, 1));
  std::memcpy(s, text.data(), text.size());
  return reinterpret_cast<gss_name_t>(s);
}
std::string NameText(gss_name_t n) { return reinterpret_cast<const char*>(n); }
// The extra byte keeps the allocation from being zero-sized, so `value` is non-null even for an
// empty text and release_buffer still counts it. It is not set and not part of `length`, so
// readers must go by the length.
void FillBuffer(gss_buffer_t b, const std::string& text) {
  ++fake->live;
  b->length = text.size();
  b->value = std::malloc(text.size() + 1);
  std::memcpy(b->value, text.data(), text.size());
}
// Stands for a credential or a context. The content is never read; only the address and the count
// matter.
void* NewObject() {
  ++fake->live;
  return std::malloc(8);
}
// GSS_S_COMPLETE is 0, so callers can write `if (OM_uint32 m = Fails(...)) return m;`. The minor
// status is written only on failure.
OM_uint32 Fails(const char* fn, OM_uint32* minor) {
  if (fake->fail != fn) return GSS_S_COMPLETE;
  *minor = fake->fail_minor;
  return fake->fail_major;
}

const gssapi_functions kFake = {
    .import_name = [](OM_uint32* minor, gss_buffer_t in, gss_OID, gss_name_t* out) -> OM_uint32 {
      // The check comes before NewName, so a failing import hands out nothing and leaves `live` as
      // it was.
      if (OM_uint32 m = Fails("import_name", minor)) return m;
      *out = NewName(std::string(static_cast<const char*>(in->value), in->length));
      return GSS_S_COMPLETE;
    },
    .canonicalize_name = [](OM_uint32* minor, const gss_name_t in, const gss_OID,
                            gss_name_t* out) -> OM_uint32 {
      if (OM_uint32 m = Fails("canonicalize_name", minor)) return m;
      // Recorded after the check, so only names that were really canonicalized appear, in call
      // order.
      fake->canonicalized.push_back(NameText(in));
      *out = NewName(NameText(in));
      return GSS_S_COMPLETE;
    },
    .release_name = [](OM_uint32*, gss_name_t* n) -> OM_uint32 {
      // Releasing GSS_C_NO_NAME is allowed and not counted. The handle is reset below, so a second
      // release of the same variable changes nothing.
      if (*n != GSS_C_NO_NAME) --fake->live;
      std::free(*n);
      *n = GSS_C_NO_NAME;
      return GSS_S_COMPLETE;
    },
    .acquire_cred = [](OM_uint32* minor, gss_name_t, OM_uint32, gss_OID_set, gss_cred_usage_t,
                       gss_cred_id_t* cred, gss_OID_set*, OM_uint32*) -> OM_uint32 {
      // Set before the failure check: it records that the function was called, not that it
      // succeeded.
      fake->acquired_without_password = true;
      if (OM_uint32 m = Fails("acquire_cred", minor)) return m;
      *cred = static_cast<gss_cred_id_t>(NewObject());
      return GSS_S_COMPLETE;
    },
    .acquire_cred_with_password = [](OM_uint32* minor, const gss_name_t, const gss_buffer_t pw,
                                     OM_uint32, const gss_OID_set, gss_cred_usage_t,
                                     gss_cred_id_t* cred, gss_OID_set*, OM_uint32*) -> OM_uint32 {
      // Copied by length, because a gss_buffer_t need not end in a zero byte.
      fake->password.assign(static_cast<const char*>(pw->value), pw->length);
      if (OM_uint32 m = Fails("acquire_cred_with_password", minor)) return m;
      *cred = static_cast<gss_cred_id_t>(NewObject());
      return GSS_S_COMPLETE;
    },
    .init_sec_context = [](OM_uint32* minor, gss_cred_id_t, gss_ctx_id_t* ctx, gss_name_t, gss_OID,
                           OM_uint32 flags, OM_uint32, gss_channel_bindings_t, gss_buffer_t in,
                           gss_OID*, gss_buffer_t out, OM_uint32*, OM_uint32*) -> OM_uint32 {
      fake->flags = flags;
      fake->inputs.emplace_back(static_cast<const char*>(in->value), in->length);
      // The context is made on the first call and passed back in on later ones. It is made even
      // when this call is about to fail, so a failed first step leaves both a context and a token
      // for the client to release.
      if (*ctx == GSS_C_NO_CONTEXT) *ctx = static_cast<gss_ctx_id_t>(NewObject());
      // Counted before the token is named, so the first token is "token1".
      ++fake->init_calls;
      // A failing step still hands out an error token, which must be freed too.
      FillBuffer(out, "token" + std::to_string(fake->init_calls));
      if (OM_uint32 m = Fails("init_sec_context", minor)) return m;
      // Compares the count that already includes this call.
      return fake->init_calls < fake->steps ? GSS_S_CONTINUE_NEEDED : GSS_S_COMPLETE;
    },
    .inquire_context = [](OM_uint32* minor, gss_ctx_id_t, gss_name_t* src, gss_name_t*, OM_uint32*,
                          gss_OID*, OM_uint32*, int*, int*) -> OM_uint32 {
      if (OM_uint32 m = Fails("inquire_context", minor)) return m;
      *src = NewName("carol@TANDRY.TEST");
      return GSS_S_COMPLETE;
    },
    .display_name = [](OM_uint32* minor, gss_name_t n, gss_buffer_t out, gss_OID*) -> OM_uint32 {
      if (OM_uint32 m = Fails("display_name", minor)) return m;
      // The text becomes a separate buffer, so the client has two things to release here: the name
      // from inquire_context and this buffer.
      FillBuffer(out, NameText(n));
      return GSS_S_COMPLETE;
    },
    .wrap = [](OM_uint32* minor, gss_ctx_id_t, int conf, gss_qop_t, gss_buffer_t in, int*,
               gss_buffer_t out) -> OM_uint32 {
      fake->wrapped.assign(static_cast<const char*>(in->value), in->length);
      if (OM_uint32 m = Fails("wrap", minor)) return m;
      // The confidentiality argument goes into the output so that the test can check it:
      // "wrapped(0):" means the client asked for none.
      FillBuffer(out, "wrapped(" + std::to_string(conf) + "):" + fake->wrapped);
      return GSS_S_COMPLETE;
    },
    // Two messages per status; the layer keeps the last.
    .display_status = [](OM_uint32*, OM_uint32 status, int type, gss_OID, OM_uint32* context,
                         gss_buffer_t out) -> OM_uint32 {
      // Fails before a buffer is filled, so there is nothing to release on this path.
      if (fake->display_fails) return GSS_S_FAILURE;
      // A context of 0 gives "first" and is set to 1, which asks the caller to call again; the
      // next call gives "last" and sets it back to 0, which ends the loop. The status prints
      // unsigned, so 4294967294 appears as it is.
      FillBuffer(out, (*context == 0 ? "first " : "last ") +
                          std::string(type == GSS_C_MECH_CODE ? "mech " : "gss ") +
                          std::to_string(status));
      *context = *context == 0 ? 1 : 0;
      return GSS_S_COMPLETE;
    },
    .release_buffer = [](OM_uint32*, gss_buffer_t b) -> OM_uint32 {
      // A buffer that was never filled has a null value and is not counted. Clearing the value
      // makes a repeated release harmless to the count.
      if (b->value != nullptr) --fake->live;
      std::free(b->value);
      b->value = nullptr;
      b->length = 0;
      return GSS_S_COMPLETE;
    },
    .delete_sec_context = [](OM_uint32*, gss_ctx_id_t* ctx, gss_buffer_t) -> OM_uint32 {
      // Counted without a check, so deleting a context that was never made drives `live` below
      // zero and fails the test.
      --fake->live;
      std::free(*ctx);
      *ctx = GSS_C_NO_CONTEXT;
      return GSS_S_COMPLETE;
    },
    .release_cred = [](OM_uint32*, gss_cred_id_t* cred) -> OM_uint32 {
      // Unchecked as well: a conversation with the default credential must not release a
      // credential it did not acquire.
      --fake->live;
      std::free(*cred);
      *cred = GSS_C_NO_CREDENTIAL;
      return GSS_S_COMPLETE;
    },
};

class FakeGssapi : public ::testing::Test {
 protected:
  // `fake` is set before the table is installed, so no entry can run without its state.
  void SetUp() override {
    fake = &lib_;
    gssapi_set_functions_for_test(&kFake);
  }
  // The reverse order of SetUp: the table goes first, then the state it reads.
  void TearDown() override {
    gssapi_set_functions_for_test(nullptr);
    fake = nullptr;
  }

  // Start, then Next until done or an error; the last error (null when done) and the payloads.
  base::Error Converse(SaslClient& c, std::vector<std::string>& payloads) {
    // With two steps, Start yields "token1", the answer to "challenge0" is "token2", and the
    // answer to "challenge1" is the wrapped message, after which the client is complete.
    SaslClient::StartResult start = c.Start();
    EXPECT_EQ(start.mechanism, "GSSAPI");
    if (start.err) return start.err;
    payloads.emplace_back(start.payload.begin(), start.payload.end());
    // The bound stops a client that never completes. The loop then ends without an error, and the
    // caller's comparison of the payloads shows the difference.
    for (int i = 0; i < 5 && !c.Completed(); ++i) {
      std::string challenge = "challenge" + std::to_string(i);
      auto next =
          c.Next(base::Context(),
                 std::span(reinterpret_cast<const uint8_t*>(challenge.data()), challenge.size()));
      // Payloads collected before the error stay in the caller's vector.
      if (!next) return next.error();
      payloads.emplace_back(next->begin(), next->end());
    }
    return nullptr;
  }

  // Tests with several cases assign a fresh FakeLibrary to it between cases. The object stays in
  // place, so `fake` remains valid.
  FakeLibrary lib_;
};

std::unique_ptr<SaslClient> Make(const std::string& user, const std::string& password,
                                 bool password_set) {
  auto c = New("db.example.test", user, password, password_set, {});
  // gtest evaluates the streamed message only when the check fails, so error() is not asked of a
  // successful result.
  EXPECT_TRUE(c) << c.error().Message();
  return c ? std::move(*c) : nullptr;
}

TEST(GssapiNew, PropertiesMakeThePrincipalOrFail) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> props;
    std::string spn_or_error;
  };
  // Property names match in any case, but an unknown one is reported as it was written.
  // CANONICALIZE_HOST_NAME is refused for its presence: "false" fails just like "true".
  const Case cases[] = {
      {"defaults", {}, "quarrodb@db.example.test"},
      {"service name in lower case", {{"service_name", "other"}}, "other@db.example.test"},
      {"service host", {{"SERVICE_HOST", "kdc.example.test"}}, "quarrodb@kdc.example.test"},
      {"both", {{"Service_Name", "s"}, {"SERVICE_host", "h"}}, "s@h"},
      {"canonicalize",
       {{"CANONICALIZE_HOST_NAME", "true"}},
       "CANONICALIZE_HOST_NAME is not supported when using gssapi on linux"},
      {"canonicalize false",
       {{"canonicalize_host_name", "false"}},
       "CANONICALIZE_HOST_NAME is not supported when using gssapi on linux"},
      {"realm",
       {{"SERVICE_REALM", "R"}},
       "SERVICE_REALM is not supported when using gssapi on linux"},
      {"unknown", {{"Frobnicate", "1"}}, "unknown mechanism property Frobnicate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = New("db.example.test", "", "", false, c.props);
    // One comparison serves both outcomes: the principal when the client was made, the error text
    // when it was not.
    EXPECT_EQ(client ? (*client)->servicePrincipalName() : client.error().Message(),
              c.spn_or_error);
  }
}

TEST_F(FakeGssapi, AFullConversationReleasesEverything) {
  struct Case {
    const char* name;
    std::string user;
    std::string password;
    bool password_set;
    std::string sent_user;  // in the wrapped message
  };
  const Case cases[] = {
      {"default credential", "", "", false, "carol@TANDRY.TEST"},
      {"user without password", "alice@TANDRY.TEST", "", false, "alice@TANDRY.TEST"},
      {"user with password", "alice@TANDRY.TEST", "s3cret", true, "alice@TANDRY.TEST"},
      {"password without user is not used", "", "s3cret", true, "carol@TANDRY.TEST"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lib_ = FakeLibrary{};
    auto client = Make(c.user, c.password, c.password_set);
    std::vector<std::string> payloads;
    base::Error err = Converse(*client, payloads);
    ASSERT_FALSE(err) << err.Message();
    // The explicit length of 4 is needed because the prefix holds zero bytes; built from the bare
    // literal, the string would stop after the first byte.
    EXPECT_EQ(payloads, (std::vector<std::string>{
                            "token1", "token2",
                            "wrapped(0):" + std::string("\x01\x00\x00\x00", 4) + c.sent_user}));
    // "challenge1" is absent because the context was complete by then: that challenge is answered
    // by the wrapped message, not by another context step.
    EXPECT_EQ(lib_.inputs, (std::vector<std::string>{"", "challenge0"}));
    EXPECT_EQ(lib_.flags, 10u);
    // Only the first entry is checked, since a given user's name may be canonicalized after the
    // service's.
    EXPECT_EQ(lib_.canonicalized[0], "quarrodb@db.example.test");
    // A password reaches the library only with a user name: the last case sets "s3cret" without a
    // user and expects nothing here.
    EXPECT_EQ(lib_.password, c.user.empty() || !c.password_set ? "" : c.password);
    EXPECT_EQ(lib_.acquired_without_password, !c.user.empty() && !c.password_set);
    EXPECT_EQ(client->username(), c.sent_user);
    client->Close();
    EXPECT_EQ(lib_.live, 0);
  }
}

TEST_F(FakeGssapi, FailuresNameTheStepAndTheStatusAndLeakNothing) {
  // Minor 4294967294 reads -2 in the described form; a minor of 0 describes the major status.
  struct Case {
    const char* fail;
    std::string user;
    OM_uint32 minor;
    bool display_fails;
    std::string error;
  };
  // Traced for the first row: the minor 7 is not 0, so the mechanism's status is described, "last
  // mech 7" replaces "first mech 7", and the two numbers follow in brackets.
  const Case cases[] = {
      {"import_name", "", 7, false, "unable to initialize client: last mech 7(851968,7)"},
      {"canonicalize_name", "", 0, false, "unable to initialize client: last gss 851968(851968,0)"},
      {"acquire_cred", "alice", 7, false, "unable to initialize client: last mech 7(851968,7)"},
      {"acquire_cred_with_password", "bob", 4294967294u, false,
       "unable to initialize client: last mech 4294967294(851968,-2)"},
      {"init_sec_context", "", 7, false, "unable to negotiate with server: last mech 7(851968,7)"},
      {"init_sec_context", "", 4294967294u, true,
       "unable to negotiate with server: (851968, 4294967294)"},
      {"inquire_context", "", 7, false, "unable to acquire username: last mech 7(851968,7)"},
      {"display_name", "", 7, false, "unable to acquire username: last mech 7(851968,7)"},
      {"wrap", "", 7, false, "unable to wrap authz: last mech 7(851968,7)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fail) + " " + c.error);
    lib_ = FakeLibrary{};
    lib_.fail = c.fail;
    lib_.fail_minor = c.minor;
    lib_.display_fails = c.display_fails;
    // The user picks the credential path: bob goes through acquire_cred_with_password, alice
    // through acquire_cred, and an empty user through neither.
    auto client = Make(c.user, "pw", c.user == "bob");
    std::vector<std::string> payloads;
    base::Error err = Converse(*client, payloads);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.error);
    client.reset();  // the destructor closes what Close did not
    EXPECT_EQ(lib_.live, 0);
  }
}

TEST(GssapiErrorDesc, KeepsTheLastMessageAndHandsItOut) {
  char* desc = nullptr;
  ASSERT_EQ(gssapi_error_desc(GSS_S_BAD_NAME, 0, &desc), GSSAPI_OK);
  // This must stop the test, because EXPECT_STRNE counts a null pointer as different from "" and
  // would pass.
  ASSERT_NE(desc, nullptr);
  EXPECT_STRNE(desc, "");
  std::free(desc);
}

// A real exchange: MIT's initiator in the client, the test cluster's acceptor as the server.
TEST(GssapiKerberos, AuthenticatesWithAPasswordAndWithTheTicketCache) {
  testsupport::KerberosRealmForTest& realm = testsupport::KerberosRealmForTest::Get();
  ASSERT_EQ(realm.error, "");
  testcluster::auth::UserStore users;
  ASSERT_FALSE(users.Create({.db = "$external", .name = "alice@TANDRY.TEST"}));
  ASSERT_FALSE(users.Create({.db = "$external", .name = "carol@TANDRY.TEST"}));
  testcluster::auth::GssapiOptions options{realm.service_keytab};
  // The second case has no user or password and depends on this ticket, so it must be obtained
  // before the loop.
  ASSERT_TRUE(realm.KinitCarol());

  struct Case {
    const char* name;
    std::string user;
    std::string password;
    std::string authenticated;
  };
  const Case cases[] = {
      {"password", "alice@TANDRY.TEST", realm.alice_password, "alice@TANDRY.TEST"},
      {"ticket cache", "", "", "carol@TANDRY.TEST"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = New("localhost", c.user, c.password, !c.password.empty(), {});
    ASSERT_TRUE(client);
    testcluster::auth::GssapiMechanism server(users, options);
    SaslClient::StartResult start = (*client)->Start();
    ASSERT_FALSE(start.err) << start.err.Message();
    std::vector<uint8_t> payload = start.payload;
    bool done = false;
    // The bound turns an exchange that never finishes into a failure of the check on `done` below.
    for (int i = 0; i < 10 && !done; ++i) {
      auto step = server.Step(payload);
      ASSERT_TRUE(step) << step.error().Message();
      done = step->done;
      // The server's last step consumes the client's final payload and needs no answer, so the
      // client must not be asked for another one.
      if (done) break;
      auto next = (*client)->Next(base::Context(), step->payload);
      ASSERT_TRUE(next) << next.error().Message();
      payload = *next;
    }
    EXPECT_TRUE(done);
    EXPECT_TRUE((*client)->Completed());
    ASSERT_NE(server.user(), nullptr);
    EXPECT_EQ(server.user()->name, c.authenticated);
  }
  // The ticket cache case has run by now, so the tickets can go.
  realm.Kdestroy();
}

}  // namespace gssapi_test
}  // namespace quarro::auth::gssapi
