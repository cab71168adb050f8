/*
 * Checks the Hello and Command operations against a live test server, and the client metadata that
 * Hello encodes. Several live tests put a recording connection between the operation and the
 * server, then assert on the opcode and key order of what was sent. After a handshake they copy
 * its description into that connection, so later operations on the same handle see what the
 * handshake learned. The metadata tests need no server: they set environment variables, encode the
 * document and look at which fields are there. Those variables are shared by the whole process, so
 * the fixture clears them around each test.
 */
#include "quarro-driver/driver/operation/hello.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/array.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/driver/deployment.h"
#include "quarro-driver/driver/errors.h"
#include "quarro-driver/driver/operation.h"
#include "quarro-driver/driver/operation/command.h"
#include "quarro-driver/driver/topology/connection.h"
#include "quarro-driver/driver/wiremessage/wiremessage.h"
#include "testcluster/raw_client.h"
#include "testcluster/server.h"

namespace quarro::operation {
namespace hello_test {

namespace bc = quarro::bsoncore;
namespace wm = driver::wiremessage;
using Bytes = std::vector<uint8_t>;

// Keeps document order, so comparing the result with a list checks the order of the keys as well
// as their presence. A document that does not parse gives an empty list, which fails a comparison
// with expected keys instead of crashing.
std::vector<std::string> Keys(std::span<const uint8_t> doc) {
  std::vector<std::string> keys;
  auto elems = bc::Document(doc).Elements();
  if (!elems) return keys;
  for (const auto& e : *elems) keys.emplace_back(e.Key());
  return keys;
}

// A connection over a bare wire client that records what it sends: the opcode and the command.
class RecordingConn final : public qnet::ReadWriteCloser,
                            public qnet::Describer,
                            public qnet::Streamer {
 public:
  explicit RecordingConn(testcluster::RawClient client) : client_(std::move(client)) {}

  // The body holds the command document alone, without message header, flags or section bytes, and
  // is a copy, so it does not depend on the caller's buffer.
  struct Sent {
    wm::OpCode opcode;
    Bytes body;
  };
  // One entry per Write, in sending order. An unchanged size therefore proves that nothing was
  // sent in between.
  std::vector<Sent> sent;
  // What Description() reports. It stays default-constructed during the handshake, and a test
  // fills it in from the handshake's result.
  description::Server desc;

  base::Result<Bytes> Read(const base::Context&) override { return client_.Read(); }
  base::Error Write(const base::Context&, std::span<const uint8_t> m) override {
    auto header = wm::ReadHeader(m);
    Sent s{header.value.opcode, {}};
    std::span<const uint8_t> rest = header.rest;
    // Both layouts put a variable or fixed prefix before the command document, and rest has to end
    // up exactly on the document's first length byte. For OP_MSG that is 4 flag bytes plus 1 kind
    // byte, which assumes the command is the first section.
    if (s.opcode == wm::OpCode::OpMsg) {
      rest = rest.subspan(5);  // flags and the kind byte
    } else {
      // A legacy query carries the collection name as a NUL-terminated string, so its length is
      // found by walking to the NUL.
      rest = rest.subspan(4);  // flags
      while (rest[0] != 0) rest = rest.subspan(1);
      // 1 byte for the NUL plus two 4-byte integers makes 9.
      rest = rest.subspan(9);  // the name's NUL, skip and return counts
    }
    // A BSON document starts with its own size as a little-endian int32 that counts those four
    // bytes too. Bytes 16, 0, 0, 0 give 16, so 16 bytes are copied from here and whatever follows
    // the document is left out.
    const int32_t len =
        static_cast<int32_t>(rest[0] | rest[1] << 8 | rest[2] << 16 | rest[3] << 24);
    s.body.assign(rest.begin(), rest.begin() + len);
    // Recorded before forwarding, so the command is listed even when the write below fails.
    sent.push_back(std::move(s));
    return client_.Write(m);
  }
  // Closing leaves client_ as it is; it goes away with this object.
  base::Error Close() override { return nullptr; }
  // A fixed address, different from the one passed to the handshake, so a test can tell which of
  // the two ends up in the description.
  std::string Address() const override { return "127.0.0.1:1"; }
  description::Server Description() const override { return desc; }
  int64_t DriverConnectionID() const override { return 1; }
  std::string ID() const override { return "recording"; }
  uint64_t OIDCTokenGenID() const override { return 0; }
  std::optional<int64_t> ServerConnectionID() const override { return std::nullopt; }
  void SetOIDCTokenGenID(uint64_t) override {}
  bool Stale() const override { return false; }
  bool CurrentlyStreaming() const override { return streaming; }
  void SetStreaming(bool s) override { streaming = s; }
  bool SupportsStreaming() const override { return can_stream; }

  // Off by default, so a heartbeat is a plain request and reply. The streaming test turns it on
  // after the handshake.
  bool can_stream = false;
  // Written through SetStreaming by the code under test and read by the streaming test to see that
  // the stream has begun.
  bool streaming = false;

 private:
  testcluster::RawClient client_;
};

// Strings are written before integers, whatever the caller has in mind, because a command's name
// must be its first key. Doc({{"limit", 1}}, {{"find", "c"}}) gives find, then limit.
Bytes Doc(std::initializer_list<std::pair<std::string, int32_t>> ints,
          std::initializer_list<std::pair<std::string, std::string>> strings = {}) {
  Bytes b;
  const int32_t at = bc::AppendDocumentStart(b);
  for (const auto& [k, v] : strings) bc::AppendStringElement(b, k, v);
  for (const auto& [k, v] : ints) bc::AppendInt32Element(b, k, v);
  // EXPECT and not ASSERT, since a fatal assertion returns without a value and does not compile in
  // a function that returns Bytes.
  EXPECT_FALSE(bc::AppendDocumentEnd(b, at));
  return b;
}

// Starts a separate server for each test and holds it until the fixture is destroyed. A fatal
// failure in SetUp keeps the test body from running, so bodies may use server_ without a check.
class HelloLive : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = testcluster::Server::Start({});
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
  }
  std::unique_ptr<testcluster::Server> server_;
};

// The first handshake goes out as a legacy isMaster; once the server said helloOk, the heartbeat
// on the same connection is a "hello" OP_MSG. Then ping and a one-document find run through
// Command on that one connection.
TEST_F(HelloLive, HandshakeHeartbeatPingAndFindOverOneConnection) {
  auto client = testcluster::RawClient::Connect(server_->port());
  ASSERT_TRUE(client) << client.error().Message();
  auto rec = std::make_shared<RecordingConn>(std::move(*client));
  auto handle = qnet::NewConnection(rec);
  const base::Context ctx;

  Hello hello;
  // An empty compressor list still produces a compression key, holding an array; both are checked
  // below.
  hello.AppName("engine-test").Compressors({});
  auto info = hello.GetHandshakeInformation(ctx, address::Address("ignored:1"), *handle);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_TRUE(info->Description.HelloOK);
  // The address comes from the connection, not from the argument "ignored:1".
  EXPECT_EQ("127.0.0.1:1", info->Description.Addr.String());
  ASSERT_TRUE(info->Description.WireVersion);
  ASSERT_EQ(1u, rec->sent.size());
  EXPECT_EQ(wm::OpCode::OpQuery, rec->sent[0].opcode);
  EXPECT_EQ(
      (std::vector<std::string>{"isMaster", "helloOk", "backpressure", "compression", "client"}),
      Keys(rec->sent[0].body));
  EXPECT_TRUE(bc::Document(rec->sent[0].body).Lookup("compression").ArrayOK());

  // From here on the connection describes the server as the handshake found it. This must come
  // before Execute, which would otherwise see a default description.
  rec->desc = info->Description;
  auto deployment = std::make_shared<driver::SingleConnectionDeployment>(handle);
  // The same Hello object is reused with more options. The topology version is made up here, not
  // taken from the handshake.
  hello.Deployment(deployment)
      .TopologyVersion(description::TopologyVersion{{}, 3})
      .MaxAwaitTimeMS(5);
  // The server answers a stale topology version at once.
  ASSERT_FALSE(hello.Execute(ctx));
  ASSERT_EQ(2u, rec->sent.size());
  EXPECT_EQ(wm::OpCode::OpMsg, rec->sent[1].opcode);
  // The client and compression keys belong to the handshake alone and are gone from the heartbeat,
  // although the object still has its application name. OP_MSG adds $db, which the legacy form
  // above lacks.
  EXPECT_EQ((std::vector<std::string>{"hello", "helloOk", "topologyVersion", "maxAwaitTimeMS",
                                      "backpressure", "$db"}),
            Keys(rec->sent[1].body));
  EXPECT_EQ(description::ServerKind::Standalone,
            hello.Result(address::Address("127.0.0.1:1")).Kind);

  Command ping(Doc({{"ping", 1}}));
  ping.Database("admin").Deployment(deployment);
  ASSERT_FALSE(ping.Execute(ctx));
  EXPECT_EQ((std::vector<std::string>{"ping", "$db"}), Keys(rec->sent.back().body));
  // The fallback 0 differs from the expected 1, so a missing ok field fails the check.
  EXPECT_EQ(1.0, bc::Document(ping.Result()).Lookup("ok").AsFloat64OK().value_or(0));

  // Built by hand because Doc has no way to nest an array. Array elements are keyed by their index
  // as text, here "0", and the inner array has to be closed before the document around it.
  Bytes insert;
  {
    const int32_t at = bc::AppendDocumentStart(insert);
    bc::AppendStringElement(insert, "insert", "c");
    const int32_t arr = bc::AppendArrayElementStart(insert, "documents");
    bc::AppendDocumentElement(insert, "0", Doc({{"_id", 7}}));
    ASSERT_FALSE(bc::AppendArrayEnd(insert, arr));
    ASSERT_FALSE(bc::AppendDocumentEnd(insert, at));
  }
  Command ins(insert);
  ASSERT_FALSE(ins.Database("db").Deployment(deployment).Execute(ctx));

  Command find(Doc({{"limit", 1}}, {{"find", "c"}}));
  ASSERT_FALSE(find.Database("db").Deployment(deployment).Execute(ctx));
  auto batch = bc::Document(find.Result()).Lookup("cursor", "firstBatch").ArrayOK();
  ASSERT_TRUE(batch);
  auto docs = batch->Values();
  // Tests parsing and size together, so that taking the first element below is valid.
  ASSERT_TRUE(docs && docs->size() == 1u);
  EXPECT_EQ(7, bc::Document((*docs)[0].DocumentOK()->bytes()).Lookup("_id").Int32OK().value_or(0));

  // A failed command keeps its reply.
  Command bad(Doc({{"noSuchCommand", 1}}));
  base::Error err = bad.Database("db").Deployment(deployment).Execute(ctx);
  ASSERT_TRUE(base::As<driver::Error>(err)) << err.Message();
  // The fallback is -1 and not 0, so a reply without ok cannot pass for one that says ok: 0.
  EXPECT_EQ(0.0, bc::Document(bad.Result()).Lookup("ok").AsFloat64OK().value_or(-1));
}

// A heartbeat on a connection that may stream starts the stream: the server pushes a reply after
// each await time, and StreamResponse reads three of them without sending anything.
TEST_F(HelloLive, StreamResponseReadsPushedReplies) {
  auto client = testcluster::RawClient::Connect(server_->port());
  ASSERT_TRUE(client) << client.error().Message();
  auto rec = std::make_shared<RecordingConn>(std::move(*client));
  auto handle = qnet::NewConnection(rec);
  const base::Context ctx;
  Hello hello;
  auto info = hello.GetHandshakeInformation(ctx, address::Address("ignored:1"), *handle);
  ASSERT_TRUE(info) << info.error().Message();
  // Checked because the value is dereferenced when the heartbeat is set up.
  ASSERT_TRUE(info->Description.TopologyVersion);
  rec->desc = info->Description;
  // Has to be set before Execute, which decides whether the heartbeat opens a stream.
  rec->can_stream = true;

  // Uses the server's own topology version, unlike the made-up one in the test above, so the
  // server holds each reply for the await time of 10 ms.
  hello.Deployment(std::make_shared<driver::SingleConnectionDeployment>(handle))
      .TopologyVersion(*info->Description.TopologyVersion)
      .MaxAwaitTimeMS(10);
  ASSERT_FALSE(hello.Execute(ctx));
  ASSERT_TRUE(rec->streaming);
  // Taken after the heartbeat went out, so the comparison at the end covers the three streamed
  // reads and nothing else.
  const size_t sent = rec->sent.size();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    base::Error err = hello.StreamResponse(ctx, *handle);
    ASSERT_FALSE(err) << err.Message();
    // Reply and Result are read on each round, which checks that every pushed reply is decoded and
    // not just the first.
    EXPECT_EQ(1.0, bc::Document(hello.Reply()).Lookup("ok").AsFloat64OK().value_or(0));
    EXPECT_EQ(description::ServerKind::Standalone,
              hello.Result(address::Address("127.0.0.1:1")).Kind);
  }
  EXPECT_EQ(sent, rec->sent.size());
}

// With a server API declared the very first handshake is a "hello" OP_MSG, not a legacy query.
TEST_F(HelloLive, ServerAPIHandshakeIsAnOpMsgHello) {
  auto client = testcluster::RawClient::Connect(server_->port());
  ASSERT_TRUE(client) << client.error().Message();
  auto rec = std::make_shared<RecordingConn>(std::move(*client));
  auto handle = qnet::NewConnection(rec);
  auto api = std::make_shared<driver::ServerAPIOptions>();
  api->ServerAPIVersion = "1";
  Hello hello;
  hello.ServerAPI(api);
  auto info =
      hello.GetHandshakeInformation(base::Context(), address::Address("ignored:1"), *handle);
  ASSERT_TRUE(info) << info.error().Message();
  ASSERT_EQ(1u, rec->sent.size());
  EXPECT_EQ(wm::OpCode::OpMsg, rec->sent[0].opcode);
  const std::vector<std::string> keys = Keys(rec->sent[0].body);
  // Guards keys[0] below against an empty list.
  ASSERT_FALSE(keys.empty());
  EXPECT_EQ("hello", keys[0]);
  // Only the presence of apiVersion is checked; its position is left open.
  EXPECT_NE(keys.end(), std::find(keys.begin(), keys.end(), "apiVersion"));
}

// The whole road: dial, the Hello handshake inside the connection, then a command.
TEST_F(HelloLive, DialHandshakeAndPing) {
  auto hello = std::make_shared<Hello>();
  hello->AppName("dial-test");
  // The handshaker option is given an existing handshaker and returns the one to use. This lambda
  // ignores its argument and returns the shared Hello, so connect runs the handshake through it.
  auto conn = topology::connection::New(
      address::Address(server_->address()),
      {topology::WithHandshaker([hello](std::shared_ptr<topology::Handshaker>) { return hello; })});
  const base::Context ctx;
  ASSERT_FALSE(conn->connect(ctx));
  EXPECT_TRUE(conn->desc().HelloOK);
  // Operations work on a qnet connection handle, so the topology connection is wrapped in an
  // adapter first.
  auto handle = qnet::NewConnection(std::static_pointer_cast<qnet::ReadWriteCloser>(
      std::make_shared<topology::initConnection>(conn)));
  Command ping(Doc({{"ping", 1}}));
  ASSERT_FALSE(ping.Database("admin")
                   .Deployment(std::make_shared<driver::SingleConnectionDeployment>(handle))
                   .Execute(ctx));
  (void)conn->close();
}

TEST(HelloBuilder, ServerAPIMeansHelloFromTheStartAndMissingDeployment) {
  Hello hello;
  // Neither operation has a deployment yet, so Execute must fail with a message and needs no
  // server.
  EXPECT_EQ("a Hello must have a Deployment set before Execute can be called",
            hello.Execute(base::Context()).Message());
  Command cmd(Doc({{"ping", 1}}));
  EXPECT_EQ("the Command operation must have a Deployment set before Execute can be called",
            cmd.Execute(base::Context()).Message());

  auto api = std::make_shared<driver::ServerAPIOptions>();
  api->ServerAPIVersion = "1";
  hello.ServerAPI(api);
  // command only appends elements; the caller opens the document before it and closes it after.
  // The default server says nothing about helloOk, so the "hello" key here comes from the declared
  // API alone.
  Bytes b;
  const int32_t at = bc::AppendDocumentStart(b);
  ASSERT_FALSE(hello.command(b, description::SelectedServer{}));
  ASSERT_FALSE(bc::AppendDocumentEnd(b, at));
  EXPECT_EQ("hello", Keys(b)[0]);
}

// Environment variables the metadata reads, cleared for each test.
class Metadata : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) unsetenv(v);
  }
  // Clearing again keeps a test's variables from reaching later tests. They are unset, not put
  // back to the values the process started with.
  void TearDown() override { SetUp(); }
  // Any variable that a test here sets must also be listed, or it would leak into the next case.
  static constexpr const char* kVars[] = {"AWS_EXECUTION_ENV",
                                          "AWS_LAMBDA_RUNTIME_API",
                                          "AWS_LAMBDA_FUNCTION_MEMORY_SIZE",
                                          "AWS_REGION",
                                          "FUNCTIONS_WORKER_RUNTIME",
                                          "K_SERVICE",
                                          "FUNCTION_NAME",
                                          "FUNCTION_MEMORY_MB",
                                          "FUNCTION_REGION",
                                          "FUNCTION_TIMEOUT_SEC",
                                          "VERCEL",
                                          "VERCEL_REGION",
                                          "KUBERNETES_SERVICE_HOST"};
};

TEST_F(Metadata, DriverOsPlatformAndOuterLibrary) {
  Hello hello;
  hello.OuterLibraryName("wrapper").OuterLibraryVersion("9").OuterLibraryPlatform("p");
  const Bytes doc = hello.encodeClientMetadata();
  const bc::Document d(doc);
  // Outer library values are joined to the driver's own with a bar: "2.8.2" and "9" give
  // "2.8.2|9".
  EXPECT_EQ("quarro-go-driver|wrapper", d.Lookup("driver", "name").StringValueOK().value_or(""));
  EXPECT_EQ("2.8.2|9", d.Lookup("driver", "version").StringValueOK().value_or(""));
  EXPECT_EQ("linux", d.Lookup("os", "type").StringValueOK().value_or(""));
  // Architecture and platform depend on the build, so the expected text comes from the same
  // helpers.
  EXPECT_EQ(std::string(ClientArchitecture()),
            d.Lookup("os", "architecture").StringValueOK().value_or(""));
  EXPECT_EQ(std::string(ClientPlatform()) + "|p",
            d.Lookup("platform").StringValueOK().value_or(""));
  // No AppName was set, so the application document is left out entirely.
  EXPECT_FALSE(d.LookupErr("application"));
}

TEST_F(Metadata, EnvironmentDocument) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    std::string name;                 // "" for no name
    std::vector<std::string> fields;  // env keys besides name and container
  };
  // The cases cover precedence and rejection. VERCEL wins although an AWS variable is set too.
  // K_SERVICE beside FUNCTIONS_WORKER_RUNTIME gives no name, while the latter alone gives
  // azure.func. AWS_EXECUTION_ENV counts with the value "AWS_Lambda_java8" but not with "EC2". A
  // timeout of "abc" is not a number, so that field is dropped and the other fields stay.
  const Case cases[] = {
      {{{"VERCEL", "1"}, {"AWS_LAMBDA_RUNTIME_API", "x"}, {"VERCEL_REGION", "r"}},
       "vercel",
       {"region"}},
      {{{"K_SERVICE", "s"}, {"FUNCTIONS_WORKER_RUNTIME", "node"}}, "", {}},
      {{{"AWS_EXECUTION_ENV", "EC2"}}, "", {}},
      {{{"AWS_EXECUTION_ENV", "AWS_Lambda_java8"},
        {"AWS_LAMBDA_FUNCTION_MEMORY_SIZE", "1024"},
        {"AWS_REGION", "us-east-2"}},
       "aws.lambda",
       {"memory_mb", "region"}},
      {{{"FUNCTION_NAME", "f"},
        {"FUNCTION_MEMORY_MB", "256"},
        {"FUNCTION_REGION", "eu"},
        {"FUNCTION_TIMEOUT_SEC", "abc"}},
       "gcp.func",
       {"memory_mb", "region"}},
      {{{"FUNCTIONS_WORKER_RUNTIME", "python"}}, "azure.func", {}},
  };
  // The tests may themselves run inside a container, which adds a field to each env document. The
  // expectations adapt to that instead of assuming a bare machine.
  const bool container = !getContainerEnvInfo().empty();
  for (const Case& c : cases) {
    // Removes the previous case's variables, which would otherwise mix with this one's.
    SetUp();
    for (const auto& [k, v] : c.env) setenv(k, v, 1);
    SCOPED_TRACE(c.name);
    const Bytes doc = Hello().encodeClientMetadata();
    auto env = bc::Document(doc).LookupErr("env");
    // With neither a name nor a container the env key is missing, not an empty document.
    if (c.name.empty() && !container) {
      EXPECT_FALSE(env);
      continue;
    }
    ASSERT_TRUE(env);
    // The order is fixed: name, then the provider's fields, then container.
    std::vector<std::string> expected;
    if (!c.name.empty()) expected.push_back("name");
    expected.insert(expected.end(), c.fields.begin(), c.fields.end());
    if (container) expected.push_back("container");
    EXPECT_EQ(expected, Keys(env->DocumentOK()->bytes()));
    if (!c.name.empty()) {
      EXPECT_EQ(c.name, env->DocumentOK()->Lookup("name").StringValueOK().value_or(""));
    }
  }
  SetUp();
  setenv("KUBERNETES_SERVICE_HOST", "10.0.0.1", 1);
  const Bytes doc = Hello().encodeClientMetadata();
  EXPECT_EQ(
      "kubernetes",
      bc::Document(doc).Lookup("env", "container", "orchestrator").StringValueOK().value_or(""));
}

// Only a check that reports "/.dockerenv" missing means no docker; with Kubernetes alone the env
// document holds just the container.
TEST_F(Metadata, ContainerDetection) {
  const std::pair<PathCheck, const char*> cases[] = {
      {PathCheck::Exists, "docker"}, {PathCheck::Unknown, "docker"}, {PathCheck::Missing, ""}};
  for (const auto& [check, runtime] : cases) {
    SCOPED_TRACE(runtime);
    // The hook gets its own copy of check, so it stays valid after the loop. The last case,
    // Missing, remains installed and the checks below rely on it, so it must stay last.
    SetDockerenvCheckForTest([check = check] { return check; });
    EXPECT_EQ(runtime, getContainerEnvInfo().runtime);
  }
  const Bytes none = Hello().encodeClientMetadata();
  EXPECT_FALSE(bc::Document(none).LookupErr("env"));
  setenv("KUBERNETES_SERVICE_HOST", "10.0.0.1", 1);
  const Bytes k8s = Hello().encodeClientMetadata();
  auto env = bc::Document(k8s).LookupErr("env");
  ASSERT_TRUE(env);
  EXPECT_EQ((std::vector<std::string>{"container"}), Keys(env->DocumentOK()->bytes()));
  EXPECT_EQ((std::vector<std::string>{"orchestrator"}),
            Keys(env->DocumentOK()->Lookup("container").DocumentOK()->bytes()));
  // Drops the override so that later tests do not inherit it.
  SetDockerenvCheckForTest(nullptr);
}

// Growing application names: each form that is too long gives way to the next in the fixed order
// (env details, architecture, env, platform), and a 480-byte name leaves no metadata at all.
TEST_F(Metadata, TrimmingOrder) {
  setenv("AWS_LAMBDA_RUNTIME_API", "x", 1);
  setenv("AWS_REGION", "us-east-2", 1);
  setenv("AWS_LAMBDA_FUNCTION_MEMORY_SIZE", "1024", 1);
  // Counters 0 to 4 are for the successive trimmed forms, and 5 is for no metadata at all.
  std::vector<int> stages_seen(6, 0);
  // The name grows one byte at a time, so no form is jumped over.
  for (size_t n = 0; n <= 500; ++n) {
    Hello hello;
    hello.AppName(std::string(n, 'a'));
    const Bytes doc = hello.encodeClientMetadata();
    if (doc.empty()) {
      ++stages_seen[5];
      continue;
    }
    ASSERT_LE(doc.size(), 512u);
    const bc::Document d(doc);
    // The region stands for the env details as a group, which are the first to go.
    const bool region = d.LookupErr("env", "region").has_value();
    const bool env = d.LookupErr("env").has_value();
    const bool arch = d.LookupErr("os", "architecture").has_value();
    const bool platform = d.LookupErr("platform").has_value();
    int stage;
    // Works out the form from what is left: 0 has everything, 1 lost the env details, 2 also the
    // architecture, 3 also env, 4 also the platform. An env without region but with an
    // architecture is stage 1.
    if (region)
      stage = 0;
    else if (env && arch)
      stage = 1;
    else if (env)
      stage = 2;
    else if (platform)
      stage = 3;
    else
      stage = 4;
    // Each part present implies every part that goes later is present too.
    EXPECT_TRUE(!region || (env && arch && platform)) << n;
    EXPECT_TRUE(!env || platform) << n;
    EXPECT_TRUE(!arch || platform) << n;
    // Env without an architecture is allowed at stage 2 alone.
    EXPECT_TRUE(!env || arch || stage == 2) << n;
    ++stages_seen[stage];
  }
  // Each form must have occurred at least once, so a trimming step that is skipped fails here even
  // if the ordering checks hold.
  for (int s = 0; s <= 5; ++s) EXPECT_GT(stages_seen[s], 0) << "stage " << s;
  Hello long_name;
  // A 480-byte name leaves 32 of the 512 bytes for all the rest, which is too little even for the
  // smallest form.
  long_name.AppName(std::string(480, 'a'));
  EXPECT_TRUE(long_name.encodeClientMetadata().empty());
  Bytes cmd;
  const int32_t at = bc::AppendDocumentStart(cmd);
  // The handshake command is still built without an error; it just has no client key.
  ASSERT_FALSE(long_name.handshakeCommand(cmd, description::SelectedServer{}));
  ASSERT_FALSE(bc::AppendDocumentEnd(cmd, at));
  EXPECT_FALSE(bc::Document(cmd).LookupErr("client"));
}

}  // namespace hello_test
}  // namespace quarro::operation
