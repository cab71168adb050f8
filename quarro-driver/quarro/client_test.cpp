// The client handle against the test cluster: its defaults, the end of pooled sessions at
// Disconnect, sessions, driver information and the database listing.

#include "quarro-driver/quarro/client.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>
#include <unordered_map>

#include "base/reflect/any.h"
#include "base/reflect/describe.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/value.h"
#include "quarro-driver/bsoncore/array.h"
#include "quarro-driver/internal/serverselector/readpref.h"
#include "quarro-driver/internal/serverselector/servers_for_test.h"
#include "quarro-driver/quarro/client_for_test.h"
#include "quarro-driver/quarro/collection.h"
#include "quarro-driver/quarro/database.h"
#include "quarro-driver/quarro/errors.h"
#include "quarro-driver/quarro/options/any_value.h"
#include "quarro-driver/quarro/options/collation.h"
#include "quarro-driver/quarro/selector.h"

namespace quarro {

// The set-up steps of automatic encryption on a client that was made without them.
class ClientTestPeer {
 public:
  // Takes the private construction path directly, so a test can run a single encryption step on
  // the result afterwards.
  static base::Result<std::shared_ptr<Client>> NewClient(
      std::shared_ptr<options::ClientOptions> co) {
    return Client::newClient({std::move(co)});
  }
  // Runs the key-vault step alone. The encryption settings are read from co, so they must be set
  // on it before this call.
  static base::Error ConfigureKeyVault(Client& c,
                                       const std::shared_ptr<options::ClientOptions>& co) {
    return c.configureKeyVaultClientFLE(co);
  }
  // Both accessors hand out plain pointers without ownership; they are null until the step has
  // filled the members and dangle once c is gone.
  static const Client* KeyVaultClient(const Client& c) { return c.keyVaultClientFLE_.get(); }
  static const Collection* KeyVaultCollection(const Client& c) { return c.keyVaultCollFLE_.get(); }
};

namespace client_test {

using namespace std::chrono_literals;
using testing::Bytes;
namespace bc = bsoncore;

// The suite is named after the handle it tests; the handle itself is quarro::Client here.
class Client : public testing::ClientFixture {};

// The logging variables are cleared before Start, since one inherited from the environment could
// give the client a logger and break the null check below.
TEST_F(Client, DefaultsWithNoOptions) {
  for (const char* v : {"QUARRODB_LOG_ALL", "QUARRODB_LOG_COMMAND", "QUARRODB_LOG_TOPOLOGY",
                        "QUARRODB_LOG_SERVER_SELECTION", "QUARRODB_LOG_CONNECTION"}) {
    ::unsetenv(v);
  }
  Start("");
  EXPECT_EQ(base::Duration(15ms), client_->localThreshold());
  EXPECT_EQ(readpref::Mode::PrimaryMode, client_->readPreference()->Mode());
  // The two concerns differ when unset: the read concern is an object with an empty level, the
  // write concern is no object at all.
  ASSERT_TRUE(client_->readConcern());
  EXPECT_EQ("", client_->readConcern()->Level);
  EXPECT_FALSE(client_->writeConcern());
  EXPECT_TRUE(client_->retryReads());
  EXPECT_TRUE(client_->retryWrites());
  EXPECT_EQ(2u, client_->adaptiveRetries());
  // An unset option would read as 0 here, so 100 shows that the default was written into the
  // client's options.
  EXPECT_EQ(100u, client_->options()->MaxPoolSize.value_or(0));
  EXPECT_FALSE(client_->logger());
  EXPECT_EQ(0, client_->NumberSessionsInProgress());
}

// Zero is a meaningful setting and must not be taken for "unset" and replaced by the default of
// 100. The fallback 99 in the check tells a lost value from a kept zero.
TEST_F(Client, ExplicitPoolSizeZeroIsKept) {
  auto co = options::Client();
  co->SetMaxPoolSize(0);
  Start("", 1, co);
  EXPECT_EQ(0u, client_->options()->MaxPoolSize.value_or(99));
}

TEST_F(Client, LoggerOnlyWhenAskedFor) {
  ::unsetenv("QUARRODB_LOG_ALL");
  ::setenv("QUARRODB_LOG_COMMAND", "", 1);  // an empty value counts as unset
  // Two levels are checked: the call succeeds, and the pointer it yields is null because no
  // component was asked for.
  auto none = newLogger(nullptr);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  ::unsetenv("QUARRODB_LOG_COMMAND");
  options::LoggerOptions lo;
  lo.SetComponentLevel(options::LogComponentCommand, options::LogLevelDebug);
  // The environment is clear again by now, so the level in lo is the only reason for a logger to
  // be made.
  auto some = newLogger(&lo);
  ASSERT_TRUE(some);
  EXPECT_TRUE(*some);
}

// The descriptors of the process that name path.
int OpenDescriptorsOf(const std::string& path) {
  // Each entry of /proc/self/fd is a link to what the descriptor has open. The link text is
  // compared whole, so path must be absolute and free of symbolic links.
  int n = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // A descriptor may close between the listing and this read; the error_code form then yields an
    // empty path, which does not match, instead of throwing.
    if (std::filesystem::read_symlink(fd.path(), ec) == path) ++n;
  }
  return n;
}

// A log file the client opened is closed by Disconnect, while the handle still exists.
TEST_F(Client, DisconnectClosesTheLogFile) {
  // The process id keeps test processes running at the same time from sharing one file, which
  // matters because the test deletes it.
  const std::string path =
      (std::filesystem::temp_directory_path() / ("client_log_" + std::to_string(::getpid())))
          .string();
  ::setenv("QUARRODB_LOG_PATH", path.c_str(), 1);
  auto co = options::Client();
  auto lo = std::make_shared<options::LoggerOptions>();
  lo->SetComponentLevel(options::LogComponentCommand, options::LogLevelDebug);
  co->SetLoggerOptions(lo);
  // The path variable has to be set while the client is being connected; it is removed right after
  // so that later tests do not log to this file.
  Start("", 1, co);
  ::unsetenv("QUARRODB_LOG_PATH");
  ASSERT_TRUE(client_->logger());
  // The client's logger holds one descriptor (the topology may hold one of its own).
  const int before = OpenDescriptorsOf(path);
  EXPECT_GE(before, 1);
  EXPECT_FALSE(client_->Disconnect(base::Context()));
  // Only a drop is required, not zero, as the count may include a descriptor that is not the
  // client logger's. The handle is reset after this check, so the drop comes from Disconnect and
  // not from destruction.
  EXPECT_LT(OpenDescriptorsOf(path), before);
  client_.reset();
  std::filesystem::remove(path);
}

// Something no setting is written with.
struct Opaque {};

// Automatic encryption runs its set-up steps in order (auxiliary clients, then the settings'
// checks), and the first failure wins; with every step passing, the client is still refused.
// The caller's credential names an unknown mechanism, so a step that makes the internal client
// from the caller's options fails with that client's authenticator error.
TEST(ClientAutoEncryption, RunsItsStepsThenFails) {
  // This text means that every set-up step passed, so a case expecting it also proves that no
  // earlier step failed. The other texts each identify the step that stopped the run.
  const std::string refused =
      "client-side encryption not enabled. add the cse build tag to support";
  const std::string bad_auth = "error creating authenticator: ";
  using Edit = std::function<void(options::ClientOptions&, options::AutoEncryptionOptions&)>;
  // Works as a probe: the bad credential does no harm until some step builds a client from these
  // options, and then the authenticator error shows that it did.
  auto bogus = [](options::ClientOptions& co) {
    options::Credential cred;
    cred.AuthMechanism = "BOGUS";
    cred.Username = "u";
    co.SetAuth(cred);
  };
  // Options without a credential, so a client can be made from them. No server is started for this
  // test; the steps are expected to finish or fail without one.
  auto good_client = [] {
    auto kv = options::Client();
    kv->ApplyURI("quarrodb://127.0.0.1:1/");
    return kv;
  };
  struct Case {
    const char* name;
    Edit edit;
    std::string want;  // the whole text, or a prefix ending in ": "
  };
  // The edits run on fresh options for each case, so a case changes only what it names. Those
  // built on bogus come in pairs of outcomes: bad_auth where the internal client is made, refused
  // where it is not.
  const std::vector<Case> cases = {
      {"no settings", [](auto&, auto&) {}, refused},
      {"key-vault client options that fail",
       [&](auto&, auto& ae) {
         // Only the key-vault options carry the bad credential here; the caller's own are left
         // good, so the failure must come from the client made for the key vault.
         auto kv = good_client();
         bogus(*kv);
         ae.SetKeyVaultClientOptions(kv);
       },
       bad_auth},
      {"the internal client from the caller's options", [&](auto& co, auto&) { bogus(co); },
       bad_auth},
      {"pool size 0: the client itself, no internal client",
       [&](auto& co, auto&) {
         bogus(co);
         // With a maximum pool size of 0 the client serves as its own auxiliary client. The bad
         // credential is therefore never used and the run reaches the final refusal.
         co.SetMaxPoolSize(0);
       },
       refused},
      {"bypass and own key-vault options: no internal client",
       [&](auto& co, auto& ae) {
         bogus(co);
         // Both settings are needed to avoid the internal client: the bypass removes one use of
         // it, and separate key-vault options remove the other.
         ae.SetBypassAutoEncryption(true).SetKeyVaultClientOptions(good_client());
       },
       refused},
      {"bypass alone: the key vault still needs the internal client",
       [&](auto& co, auto& ae) {
         bogus(co);
         // Compared with the case above, only the key-vault options are absent, and that alone
         // brings the internal client and its error back.
         ae.SetBypassAutoEncryption(true);
       },
       bad_auth},
      {"a schema of no known type, before the extra options",
       [](auto&, auto& ae) {
         ae.SetSchemaMap({{"db.c", Opaque{}}});
         // This option is invalid too. Getting the schema's error rather than this one fixes the
         // order in which the two are checked.
         ae.SetExtraOptions({{"cryptSharedLibPath", 5}});
       },
       "cannot marshal type "},
      {"a raw schema with a broken length",
       [](auto&, auto& ae) {
         // The length field declares 9 bytes while the value holds 5, so the raw document is
         // rejected before it is used.
         ae.SetEncryptedFieldsMap({{"db.c", std::vector<uint8_t>{9, 0, 0, 0, 0}}});
       },
       "cannot marshal type bson.Raw to a BSON Document: malformed document: "},
      {"a KMS setting of no known type",
       [](auto&, auto& ae) {
         // Opaque sits two maps deep, under "local" and "key"; the error still has to surface with
         // the text of the providers document.
         ae.SetKmsProviders({{"local", {{"key", Opaque{}}}}});
       },
       "error creating KMS providers document: "},
      {"valid settings",
       [](auto&, auto& ae) {
         // One acceptable value for each kind of setting, so this case fails if any check becomes
         // too strict.
         ae.SetKeyVaultNamespace("keys.vault")
             .SetKmsProviders({{"local", {{"key", std::vector<uint8_t>(96, 1)}}}})
             .SetSchemaMap({{"db.c", bson::D{{"bsonType", bson::Value("object")}}}})
             .SetExtraOptions({{"cryptSharedLibPath", "/lib/crypt.so"},
                               {"__cryptSharedLibDisabledForTestOnly", true}});
       },
       refused},
      {"a library path that is no text",
       [](auto&, auto& ae) {
         // The number is stored as an int, and the message must name both the option and the type
         // that was found.
         ae.SetExtraOptions({{"cryptSharedLibPath", 5}});
       },
       "expected AutoEncryption extra option \"cryptSharedLibPath\" to be a string, but is a int"},
      {"a test switch that is no bool",
       [](auto&, auto& ae) {
         ae.SetExtraOptions({{"__cryptSharedLibDisabledForTestOnly", "yes"}});
       },
       "expected AutoEncryption extra option \"__cryptSharedLibDisabledForTestOnly\" to be a "
       "bool, but is a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto co = options::Client();
    co->ApplyURI("quarrodb://127.0.0.1:1/");
    auto ae = std::make_shared<options::AutoEncryptionOptions>();
    c.edit(*co, *ae);
    co->SetAutoEncryptionOptions(ae);
    // Qualified because plain Client names the test fixture in this namespace.
    auto client = quarro::Client::Connect({co});
    ASSERT_FALSE(client);
    const std::string got = client.error().Message();
    // A wanted text that ends in a space is compared as a prefix, because what follows it varies
    // with the type or the cause. For "error creating authenticator: " the first 30 characters of
    // the message are compared; other texts must match in full.
    if (c.want.ends_with(": ") || c.want.ends_with(" ")) {
      EXPECT_EQ(c.want, got.substr(0, c.want.size())) << got;
    } else {
      EXPECT_EQ(c.want, got);
    }
  }
}

// The key-vault step makes the key-vault collection: the namespace split at its first ".", on the
// key-vault client that step chose, read concern "majority" and write concern w "majority" whatever
// the caller's concerns. A client that is its own key-vault client is not kept alive by it.
TEST(ClientAutoEncryption, KeyVaultCollection) {
  struct Case {
    const char* ns;
    bool own_pool_zero;  // maximum pool size 0: the client itself reads the key vault
    bool kv_options;     // the encryption options carry key-vault client options
    std::string db, coll;
  };
  // The rows cover the three sources of the key-vault client: the internal client, the client
  // itself with pool size 0, and one made from separate options. They also cover the split:
  // "keys.vault.sub" gives "keys" and "vault.sub", and "vault" without a dot gives an empty
  // database name.
  const Case cases[] = {
      {"keys.vault", false, false, "keys", "vault"},
      {"keys.vault.sub", true, false, "keys", "vault.sub"},
      {"vault", false, true, "", "vault"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ns);
    auto co = options::Client();
    co->ApplyURI("quarrodb://127.0.0.1:1/");
    // Level "local" and w 1 are chosen to differ from "majority", so concerns inherited from the
    // client would show in the checks below.
    co->SetReadConcern(std::make_shared<const readconcern::ReadConcern>(
        readconcern::ReadConcern{.Level = "local"}));
    co->SetWriteConcern(std::make_shared<const writeconcern::WriteConcern>(
        writeconcern::WriteConcern{.W = int64_t{1}, .Journal = std::nullopt}));
    if (c.own_pool_zero) co->SetMaxPoolSize(0);
    // The encryption options are not on co yet, so the client is made without running the set-up
    // steps; the one step under test is called by hand further down.
    auto client = ClientTestPeer::NewClient(co);
    ASSERT_TRUE(client) << client.error().Message();
    // Watches the client without owning it, so that the last check can tell whether anything else
    // does.
    std::weak_ptr<quarro::Client> weak = *client;

    auto ae = std::make_shared<options::AutoEncryptionOptions>();
    ae->SetKeyVaultNamespace(c.ns);
    if (c.kv_options) {
      auto kv = options::Client();
      kv->ApplyURI("quarrodb://127.0.0.1:2/");
      ae->SetKeyVaultClientOptions(kv);
    }
    co->SetAutoEncryptionOptions(ae);
    // A false error means success. The step stores its client and collection inside the client,
    // where the peer's accessors read them.
    ASSERT_FALSE(ClientTestPeer::ConfigureKeyVault(**client, co));

    const Collection* coll = ClientTestPeer::KeyVaultCollection(**client);
    ASSERT_NE(nullptr, coll);
    EXPECT_EQ(c.db, coll->Database().Name());
    EXPECT_EQ(c.coll, coll->Name());
    // The collection must sit on the same client the step recorded; the next line then checks that
    // this is the tested client itself just when its pool size is 0.
    EXPECT_EQ(ClientTestPeer::KeyVaultClient(**client), coll->client().get());
    EXPECT_EQ(c.own_pool_zero, coll->client().get() == client->get());
    ASSERT_NE(nullptr, coll->readConcern());
    EXPECT_EQ("majority", coll->readConcern()->Level);
    ASSERT_NE(nullptr, coll->writeConcern());
    EXPECT_EQ(writeconcern::WValue(std::string("majority")), coll->writeConcern()->W);
    // Drops the only owner the test holds. If the stored collection owned the client it belongs
    // to, the two would keep each other alive and weak would not expire. coll must not be used
    // after this.
    client->reset();
    EXPECT_TRUE(weak.expired());
  }
}

// 25000 idle server sessions end in three commands of 10000, 10000 and 5000 ids on "admin"; a
// second Disconnect reports the client disconnected.
TEST_F(Client, DisconnectEndsIdleSessionsInBatches) {
  Start("");
  std::vector<std::shared_ptr<Session>> sessions;
  // All sessions are started before any is ended, so that 25000 server sessions exist at once;
  // ending each one first would let the pool hand it out again.
  for (int i = 0; i < 25000; ++i) {
    auto s = client_->StartSession();
    ASSERT_TRUE(s) << s.error().Message();
    sessions.push_back(std::move(*s));
  }
  EXPECT_EQ(25000, client_->NumberSessionsInProgress());
  // Ending a session returns its server session to the pool and sends nothing by itself; the ids
  // go out later, in Disconnect.
  for (auto& s : sessions) s->EndSession(base::Context());
  EXPECT_EQ(0, client_->NumberSessionsInProgress());
  EXPECT_FALSE(client_->Disconnect(base::Context()));
  auto ends = recorder_.Named("endSessions");
  ASSERT_EQ(3u, ends.size());
  std::vector<size_t> sizes;
  for (const auto& e : ends) {
    EXPECT_EQ("admin", e.db);
    auto ids = bc::Document(e.command).Lookup("endSessions").Array().Values();
    ASSERT_TRUE(ids);
    sizes.push_back(ids->size());
  }
  // Order counts here: full batches come first and the remainder last, as 25000 - 2 * 10000 =
  // 5000.
  EXPECT_EQ((std::vector<size_t>{10000, 10000, 5000}), sizes);
  base::Error again = client_->Disconnect(base::Context());
  EXPECT_TRUE(base::Is(again, ErrClientDisconnected));
  EXPECT_EQ("client is disconnected", again.Message());
  // With the pointer empty, TearDown has nothing left to disconnect.
  client_.reset();
}

// An empty pool must not lead to an endSessions command with an empty list of ids.
TEST_F(Client, DisconnectWithNoIdleSessionsSendsNothing) {
  Start("");
  EXPECT_FALSE(client_->Disconnect(base::Context()));
  EXPECT_TRUE(recorder_.Named("endSessions").empty());
  client_.reset();
}

// Causal consistency has a default that depends on snapshot: true when snapshot is unset or false,
// false when it is true. Setting both to true is an error.
TEST_F(Client, StartSessionSnapshotAndCausalConsistency) {
  Start("");
  struct Case {
    const char* name;
    // An empty optional means the setter is not called at all, which must stay distinct from
    // passing false: for causal, unset gives true in the first row and false gives false in the
    // fourth.
    std::optional<bool> causal;
    std::optional<bool> snapshot;
    std::string err;
    bool want_causal;
    bool want_snapshot;
  };
  const Case cases[] = {
      {"nothing set: causal", {}, {}, "", true, false},
      {"snapshot only: not causal", {}, true, "", false, true},
      {"snapshot false: causal", {}, false, "", true, false},
      {"causal false", false, {}, "", false, false},
      {"both", true, true, "causal consistency and snapshot cannot both be set for a session",
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = options::Session();
    if (c.causal) b.SetCausalConsistency(*c.causal);
    if (c.snapshot) b.SetSnapshot(*c.snapshot);
    auto s = client_->StartSession({&b});
    // On an error no session exists, so there is nothing to inspect or end and the loop moves on.
    if (!c.err.empty()) {
      ASSERT_FALSE(s);
      EXPECT_EQ(c.err, s.error().Message());
      continue;
    }
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ(c.want_causal, (*s)->clientSession()->Consistent);
    EXPECT_EQ(c.want_snapshot, (*s)->clientSession()->Snapshot);
    EXPECT_EQ(client_, (*s)->Client());
    (*s)->EndSession(base::Context());
  }
}

TEST_F(Client, AppendDriverInfoMerges) {
  Start("");
  client_->AppendDriverInfo({"A", "1", ""});
  client_->AppendDriverInfo({"B", "", "p"});
  auto info = client_->CurrentDriverInfo();
  ASSERT_TRUE(info);
  // Names are joined with "|", while an empty part adds neither text nor separator: version "1"
  // followed by "" stays "1", and platform "" followed by "p" becomes "p".
  EXPECT_EQ("A|B", info->Name);
  EXPECT_EQ("1", info->Version);
  EXPECT_EQ("p", info->Platform);
  // An entry equal to one already recorded is dropped, so the name does not grow to "A|B|A".
  client_->AppendDriverInfo({"A", "1", ""});
  EXPECT_EQ("A|B", client_->CurrentDriverInfo()->Name);

  // Racing appends all end up in the record.
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // An append has to combine the current record with its own entry. If two threads could start
    // from the same record, the later store would lose the other's name.
    threads.emplace_back([this, i] {
      client_->AppendDriverInfo({"n" + std::to_string(i), "", ""});
    });
  }
  for (auto& t : threads) t.join();
  const std::string name = client_->CurrentDriverInfo()->Name;
  for (int i = 0; i < 8; ++i) {
    // The order of the racing names is open, so each is searched for separately; none of "n0" to
    // "n7" is contained in another or in "A|B".
    EXPECT_NE(std::string::npos, name.find("n" + std::to_string(i))) << name;
  }
}

TEST_F(Client, ListDatabaseNamesForcesNameOnly) {
  Start("");
  // The insert brings the database "db" into being, so that the listing has a known name to show.
  ASSERT_FALSE(Insert(base::Context(), nullptr, 1));
  // Asks for the opposite of what the names call needs; the command sent must still carry nameOnly
  // true.
  auto off = options::ListDatabases().SetNameOnly(false);
  const bson::D all;
  auto names =
      client_->ListDatabaseNames(base::Context(), base::reflect::Value::OfConst(all), {&off});
  ASSERT_TRUE(names) << names.error().Message();
  EXPECT_NE(names->end(), std::find(names->begin(), names->end(), "db"));
  // Read before ListDatabases runs below, since that call sends a command of the same name and the
  // count would then be 2.
  auto sent = recorder_.Named("listDatabases");
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ("admin", sent[0].db);
  EXPECT_TRUE(bc::Document(sent[0].command).Lookup("nameOnly").Boolean());

  // Called without options, this form returns whole entries, not just names.
  auto full = client_->ListDatabases(base::Context(), base::reflect::Value::OfConst(all));
  ASSERT_TRUE(full) << full.error().Message();
  EXPECT_FALSE(full->Databases.empty());
  // The implicit sessions of both calls went back to the pool.
  EXPECT_EQ(0, client_->NumberSessionsInProgress());
}

// The filter is encoded as every other document argument is: raw bytes must be one whole
// document, and no filter at all is refused; neither reaches the server.
TEST_F(Client, ListDatabasesFilterIsADocument) {
  Start("");
  bson::D by_name;
  by_name.push_back({"name", bson::Value("db")});
  ASSERT_FALSE(Insert(base::Context(), nullptr, 1));
  // This valid filter is the control case: it is sent and narrows the result to one name. The
  // refused filters after it must leave the recorded count at 1.
  auto names = client_->ListDatabaseNames(base::Context(), base::reflect::Value::OfConst(by_name));
  ASSERT_TRUE(names) << names.error().Message();
  EXPECT_EQ((std::vector<std::string>{"db"}), *names);
  ASSERT_EQ(1u, recorder_.Named("listDatabases").size());

  // An empty Value means no filter was given, which is not the same as an empty document: the
  // latter is accepted and matches every database.
  auto absent = client_->ListDatabases(base::Context(), base::reflect::Value());
  ASSERT_FALSE(absent);
  EXPECT_TRUE(base::Is(absent.error(), ErrNilDocument)) << absent.error().Message();
  // The bytes are {a: true} without the closing zero byte, so just the declared length gives the
  // damage away.
  Bytes cut = {9, 0, 0, 0, 8, 'a', 0, 1};  // declares 9 bytes, holds 8
  auto bad = client_->ListDatabases(base::Context(), base::reflect::Value::OfConst(cut));
  EXPECT_FALSE(bad);
  EXPECT_EQ(1u, recorder_.Named("listDatabases").size());
  EXPECT_EQ(0, client_->NumberSessionsInProgress());
}

TEST_F(Client, SessionOfAnotherClientIsRefusedBeforeSending) {
  Start("");
  // Made from the first client's options, so the two are set up alike and the refusal has to rest
  // on which client the session came from.
  auto other = quarro::Client::Connect({client_->options()});
  ASSERT_TRUE(other) << other.error().Message();
  auto s = (*other)->StartSession();
  ASSERT_TRUE(s);
  const bson::D all;
  // The session travels in the context, not as an argument, so the check must look there before it
  // selects a server or sends.
  auto res = client_->ListDatabases(NewSessionContext(base::Context(), *s),
                                    base::reflect::Value::OfConst(all));
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::Is(res.error(), ErrWrongClient));
  EXPECT_TRUE(recorder_.Named("listDatabases").empty());
  (*s)->EndSession(base::Context());
  (void)(*other)->Disconnect(base::Context());
}

// ListDatabases inside a running transaction selects by the transaction's read preference, and
// a pinned session selects only its address.
TEST(ClientSelectors, TransactionReadPreferenceAndPinnedAddress) {
  using description::ServerKind;
  using serverselector::testing::Srv;
  // Declared before the session, which is given a plain pointer to it, so that the pool is
  // destroyed after the session.
  auto pool = std::make_unique<session::Pool>(nullptr);
  auto s = session::NewClientSession(pool.get(), {});
  ASSERT_TRUE(s);
  auto secondary = *readpref::New(readpref::SecondaryMode);
  session::TransactionOptions topts;
  // Secondary is the opposite of the primary selector passed in below, so the address chosen shows
  // which of the two preferences was applied.
  topts.ReadPreference = secondary;
  ASSERT_FALSE((*s)->StartTransaction(&topts));
  const description::ServerList servers = serverselector::testing::List(
      {Srv("a:1", ServerKind::RSPrimary), Srv("b:1", ServerKind::RSSecondary)});
  const description::Topology topo =
      serverselector::testing::Topo(description::TopologyKind::ReplicaSetWithPrimary, servers);
  SelectorPtr primary = std::make_shared<const serverselector::ReadPref>(readpref::Primary());
  // The transaction's preference replaces the given selector: primary alone would pick "a:1", but
  // "b:1" is expected.
  auto got = makeReadPrefSelector(*s, primary, 15ms)->SelectServer(topo, servers);
  ASSERT_TRUE(got);
  EXPECT_EQ((std::vector<std::string>{"b:1"}), serverselector::testing::Addrs(*got));

  (*s)->PinnedServerAddr = address::Address("a:1");
  got = makePinnedSelector(*s, primary)->SelectServer(topo, servers);
  ASSERT_TRUE(got);
  EXPECT_EQ((std::vector<std::string>{"a:1"}), serverselector::testing::Addrs(*got));
  (*s)->PinnedServerAddr = address::Address("c:1");
  // An address that is not among the servers gives an empty list and no error; the selector does
  // not fall back to another server.
  got = makePinnedSelector(*s, primary)->SelectServer(topo, servers);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  (*s)->PinnedServerAddr.reset();
  // Without a pin the given selector decides. The transaction's secondary preference plays no part
  // in this function, so the primary "a:1" is chosen.
  got = makePinnedSelector(*s, primary)->SelectServer(topo, servers);
  ASSERT_TRUE(got);
  EXPECT_EQ((std::vector<std::string>{"a:1"}), serverselector::testing::Addrs(*got));
  (*s)->EndSession();
}

TEST(ClientSelectors, CollationAndUnorderedMaps) {
  options::Collation c;
  c.Strength = 2;
  // Just the fields that were set are written, so strength is the one element.
  Bytes doc = toDocument(c);
  auto elems = bc::Document(doc).Elements();
  ASSERT_TRUE(elems);
  ASSERT_EQ(1u, elems->size());
  EXPECT_EQ("strength", (*elems)[0].Key());
  EXPECT_EQ(2, (*elems)[0].Value().Int32());
  // An empty BSON document takes 5 bytes: a 4-byte length and the closing zero.
  EXPECT_EQ(5u, toDocument(options::Collation{}).size());
}

// Every form a map of several entries can take reaches the order-sensitive parameters refused,
// whatever holds it; ordered documents, raw bytes and maps of one entry pass.
TEST(ClientSelectors, UnorderedMapsInEveryForm) {
  using base::reflect::Value;
  bson::M two;
  two["find"] = bson::Value("c");
  two["filter"] = bson::Value(bson::D{});
  bson::M one;
  one["a"] = bson::Value(int32_t{1});
  // These wrappers hide the map one or two levels down, and the check has to look through each of
  // them to find it.
  const bson::Value held(two);
  const base::reflect::Any any = base::reflect::Any::Of(two);
  const base::reflect::Any any_of_value = base::reflect::Any::Of(held);
  // std::map is refused as well: its order is fixed, but it is the order of the keys and not the
  // one the caller wrote.
  const std::map<std::string, int32_t> sorted{{"a", 1}, {"b", 1}};
  const std::unordered_map<std::string, int32_t> hashed{{"a", 1}, {"b", 1}};
  const bson::D ordered{{"find", "c"}, {"filter", bson::D{}}};
  options::Collation collation;
  collation.Locale = "fr";
  const Bytes raw = toDocument(collation);
  const std::string text = "x";
  // A map of one entry passes because it has a single possible order. Text and an empty value pass
  // too, since this check looks only for lost order and leaves other faults to later steps.
  struct Case {
    const char* name;
    Value v;
    bool refused;
  } cases[] = {
      {"M", Value::OfConst(two), true},
      {"M in a bson::Value", Value::OfConst(held), true},
      {"M in a reflect::Any", Value::OfConst(any), true},
      {"bson::Value in a reflect::Any", Value::OfConst(any_of_value), true},
      {"std::map", Value::OfConst(sorted), true},
      {"std::unordered_map", Value::OfConst(hashed), true},
      {"M of one entry", Value::OfConst(one), false},
      {"D", Value::OfConst(ordered), false},
      {"raw bytes", Value::OfConst(raw), false},
      {"text", Value::OfConst(text), false},
      {"nothing", Value(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.refused, isUnorderedMap(c.v));
    // The option-value form, as sorts and hints arrive.
    EXPECT_EQ(c.refused, isUnorderedMap(options::AnyValue(c.v)));
  }
}

// A command, a sort and a hint held as maps of several entries are refused before anything is
// sent, each naming its parameter.
TEST_F(Client, OrderedArgumentsRefuseMaps) {
  Start("");
  const std::map<std::string, int32_t> keys{{"a", 1}, {"b", 1}};
  bson::M cmd;
  cmd["find"] = bson::Value("c");
  cmd["filter"] = bson::Value(bson::D{});
  // The map is wrapped in a bson::Value, so RunCommand must look inside the wrapper to refuse it.
  const bson::Value held(cmd);
  quarro::Database db = client_->Database("db");
  SingleResult run = db.RunCommand(base::Context(), base::reflect::Value::OfConst(held));
  // RunCommand returns no error directly; it is kept in the result and read through Err().
  const auto* refused = base::As<ErrMapForOrderedArgument>(run.Err());
  ASSERT_NE(nullptr, refused) << run.Err().Message();
  EXPECT_EQ("cmd", refused->param_name);

  const bson::D all;
  // Sort and hint go through the same Find call one at a time, so param_name must show which of
  // them was refused.
  for (const char* param : {"sort", "hint"}) {
    SCOPED_TRACE(param);
    auto opts = options::Find();
    if (std::string_view(param) == "sort") {
      opts.SetSort(base::reflect::Any::Of(keys));
    } else {
      opts.SetHint(base::reflect::Any::Of(keys));
    }
    auto cur =
        db.Collection("c").Find(base::Context(), base::reflect::Value::OfConst(all), {&opts});
    ASSERT_FALSE(cur);
    const auto* e = base::As<ErrMapForOrderedArgument>(cur.error());
    ASSERT_NE(nullptr, e) << cur.error().Message();
    EXPECT_EQ(param, e->param_name);
  }
  // One check covers all three attempts, as the refused command would also have been recorded
  // under the name "find".
  EXPECT_TRUE(recorder_.Named("find").empty());
}

}  // namespace client_test
}  // namespace quarro
