/*
 * Implements the clients that wrap one library client for the source or the destination cluster.
 * Calls common to both sides are forwarded by sharedClient, which turns the library's error into
 * one labeled with the client and the operation's name. The two final classes add what depends on
 * the side: database handles, sessions and conversion to the other side. The cloud-service test
 * answers from an override set at pairing time, and otherwise from the connection string. Handles
 * made here keep their client alive through shared_from_this, so clients must be created by the
 * two factory functions at the end.
 */
#include "internal/tandry/util/dbtypes/client.h"

#include <array>
#include <cctype>
#include <string>

#include "internal/tandry/util/dbtypes/collection.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "internal/tandry/util/dbtypes/labeled_errors.h"
#include "internal/tandry/util/dbtypes/session.h"
#include "quarro-driver/quarro/readconcern/readconcern.h"
#include "quarro-go/quarroext/connstring.h"

namespace tandry::util::dbtypes {
namespace {

// The cloud service's public, test, development and government domains.
constexpr std::array<std::string_view, 10> kVantorDomains = {
    "vantordb.example",        "vantordb-dev.example",   "vantordb-qa.example",
    "vantordb-stage.example",  "vantordb-test.example",  "vantordbgov.example",
    "vantordbgov-dev.example", "vantordbgov-qa.example", "vantordb.example.cn",
    "vantordb-dev.example.cn",
};

// One disaggregated side is enough to mark both. When neither is, no override is written, and each
// client goes on answering from its own connection string.
void PairHook(const SourceClient& src, const DestinationClient& dst) {
  if (src.StorageType().IsDisagg() || dst.StorageType().IsDisagg()) {
    src.SetIsVantor(true);
    dst.SetIsVantor(true);
  }
}

}  // namespace

// A variable, not a function, so the hook can be replaced; a replacement has to be in place before
// the clients are paired.
ClientPairHook newClientPairHook = &PairHook;

// Lower-cases a copy of the whole string first, because the domain table is in lower case and the
// search is case-sensitive. The copy serves only the host test, so changing the case of its other
// parts does no harm.
bool isVantor(std::string_view conn_string) {
  std::string lower(conn_string);
  // The cast to unsigned char is needed: tolower has undefined behaviour for a negative char,
  // which bytes above 127 are where char is signed.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto url = quarrogo::quarroext::ParseConnStringURL(lower);
  if (!url) return false;
  for (std::string_view domain : kVantorDomains) {
    // A substring search, since cluster host names carry a prefix and the host may be followed by
    // a port: "c0.vantordb.example:27017" contains "vantordb.example" and matches.
    if (url->Host.find(domain) != std::string::npos) return true;
  }
  return false;
}

bool IsConnectedToVantor(const sharedClient* client) {
  return client != nullptr && client->IsConnectedToVantor();
}

bool sharedClient::IsConnectedToVantor() const {
  // An override of false counts as well; only an unset one falls through to the connection string.
  if (isVantorOverride_.has_value()) return *isVantorOverride_;
  return isVantor(f_.opts == nullptr ? std::string() : f_.opts->GetURI());
}

// Copies the fields and replaces the flags by those of the server version, even if this client had
// none. ClientFields holds no override, so a converted client decides the cloud-service test from
// its connection string again.
ClientFields sharedClient::ConvertedFields() const {
  ClientFields f = f_;
  f.versionFlags = CreatePerClientVersionFlags(f_.version);
  return f;
}

// The library client is shared with converted clients and all derived handles, so this disconnects
// them too.
LabeledError sharedClient::Disconnect(const C& ctx) const {
  return newLabeledErrorForClient(f_.client->Disconnect(ctx), *this, "Disconnect");
}

WithError<std::vector<std::string>> sharedClient::ListDatabaseNames(
    const C& ctx, const base::reflect::Value& filter,
    quarro::Client::ListDatabasesBuilders opts) const {
  auto r = f_.client->ListDatabaseNames(ctx, filter, std::move(opts));
  // On failure the first member is an empty value, so callers have to look at the error before
  // they trust the list.
  if (!r) return {{}, newLabeledErrorForClient(r.error(), *this, "ListDatabaseNames")};
  return {std::move(*r), nullptr};
}

WithError<quarro::ListDatabasesResult> sharedClient::ListDatabases(
    const C& ctx, const base::reflect::Value& filter,
    quarro::Client::ListDatabasesBuilders opts) const {
  auto r = f_.client->ListDatabases(ctx, filter, std::move(opts));
  if (!r) return {{}, newLabeledErrorForClient(r.error(), *this, "ListDatabases")};
  return {std::move(*r), nullptr};
}

int64_t sharedClient::NumberSessionsInProgress() const {
  return f_.client->NumberSessionsInProgress();
}

LabeledError sharedClient::Ping(const C& ctx,
                                std::shared_ptr<const quarro::readpref::ReadPref> rp) const {
  return newLabeledErrorForClient(f_.client->Ping(ctx, std::move(rp)), *this, "Ping");
}

std::optional<base::Duration> sharedClient::Timeout() const {
  // Clients can be built without options; that reads as no timeout.
  if (f_.opts == nullptr) return std::nullopt;
  return f_.opts->Timeout;
}

// The library opens the session and passes its context to the callback. That context is wrapped in
// a copy of ctx before fn sees it, so fn must use its own argument, not the outer ctx, for its
// operations to belong to the session.
LabeledError sharedClient::UseSession(const C& ctx, const SessionFn& fn) const {
  base::Error err = f_.client->UseSession(
      ctx, [&](const base::Context& sctx) { return fn(ctx.WithNewWrappedCtx(sctx)); });
  return newLabeledErrorForClient(err, *this, "UseSession");
}

LabeledError sharedClient::UseSessionWithOptions(const C& ctx, quarro::Client::SessionBuilders opts,
                                                 const SessionFn& fn) const {
  base::Error err = f_.client->UseSessionWithOptions(
      ctx, std::move(opts),
      [&](const base::Context& sctx) { return fn(ctx.WithNewWrappedCtx(sctx)); });
  return newLabeledErrorForClient(err, *this, "UseSessionWithOptions");
}

bool sharedClient::VersionFlagIsEnabled(PerClientVersionFlag flag) const {
  // Without a flag set every flag reads as disabled.
  return f_.versionFlags.has_value() && f_.versionFlags->IsEnabled(flag);
}

WithError<ChangeStreamPtr> sharedClient::Watch(const C& ctx, const base::reflect::Value& pipeline,
                                               ChangeStreamBuilders opts) const {
  auto r = f_.client->Watch(ctx, pipeline, std::move(opts));
  if (!r) return {nullptr, newLabeledErrorForClient(r.error(), *this, "Watch")};
  return {std::move(*r), nullptr};
}

// --- SourceClient --------------------------------------------------------------------------------

std::shared_ptr<const DestinationClient> SourceClient::AsDestinationClient() const {
  // Each call builds a new client object over the same library client; only the conversion to a
  // client's own side returns the object itself. The new one starts without a rate limiter.
  return NewDestinationClient(ConvertedFields());
}

UnsafeDatabasePtr SourceClient::UnsafeDatabase(std::string name,
                                               quarro::Database::Builders opts) const {
  // Moves the typed handle to the heap so that side-independent code can hold it by its base type.
  return std::make_shared<SourceDatabase>(Database(std::move(name), std::move(opts)));
}

SourceDatabase SourceClient::Database(std::string name, quarro::Database::Builders opts) const {
  // The options are used twice, by the library and for the recorded concerns, so they are copied
  // here and not moved. shared_from_this throws if no shared_ptr owns the client.
  return SourceDatabase(f_.client->Database(name, opts), shared_from_this(),
                        newReadWriteConcerns(nullptr, f_.opts.get(), opts));
}

WithError<std::shared_ptr<SourceSession>> SourceClient::StartSession(
    std::string identifier, quarro::Client::SessionBuilders opts) const {
  auto s = f_.client->StartSession(std::move(opts));
  if (!s) return {nullptr, newLabeledErrorForClient(s.error(), *this, "StartSession")};
  return {std::make_shared<SourceSession>(std::move(*s), std::move(identifier)), nullptr};
}

// --- DestinationClient ---------------------------------------------------------------------------

std::shared_ptr<const SourceClient> DestinationClient::AsSourceClient() const {
  return NewSourceClient(ConvertedFields());
}

UnsafeDatabasePtr DestinationClient::UnsafeDatabase(std::string name,
                                                    quarro::Database::Builders opts) const {
  return std::make_shared<DestinationDatabase>(Database(std::move(name), std::move(opts)));
}

DestinationDatabase DestinationClient::Database(std::string name,
                                                quarro::Database::Builders opts) const {
  return DestinationDatabase(f_.client->Database(name, opts), shared_from_this(),
                             newReadWriteConcerns(nullptr, f_.opts.get(), opts));
}

// Differs from the source version in one step: it appends its own default transaction options to
// those of the caller.
WithError<std::shared_ptr<DestinationSession>> DestinationClient::StartSession(
    std::string identifier, quarro::Client::SessionBuilders opts) const {
  // A destination transaction reads at snapshot; its write concern and read preference come from
  // the client options.
  static const std::shared_ptr<const quarro::options::SessionOptionsBuilder> snapshot = [] {
    // Built once, on the first call, and never changed afterwards. Initialization of a local
    // static is thread-safe, so sessions may be started from several threads.
    auto txn = std::make_shared<quarro::options::TransactionOptionsBuilder>();
    txn->SetReadConcern(std::make_shared<const quarro::readconcern::ReadConcern>(
        quarro::readconcern::ReadConcern{.Level = "snapshot"}));
    auto s = std::make_shared<quarro::options::SessionOptionsBuilder>();
    s->SetDefaultTransactionOptions(std::move(txn));
    return s;
  }();
  // Added last so that it prevails over the caller's defaults. The list holds a raw pointer, which
  // stays valid because the static keeps the builder alive.
  opts.push_back(snapshot.get());
  auto s = f_.client->StartSession(std::move(opts));
  if (!s) return {nullptr, newLabeledErrorForClient(s.error(), *this, "StartSession")};
  return {std::make_shared<DestinationSession>(std::move(*s), std::move(identifier)), nullptr};
}

std::shared_ptr<const SourceClient> NewSourceClient(ClientFields fields) {
  return std::make_shared<const SourceClient>(std::move(fields));
}

std::shared_ptr<const DestinationClient> NewDestinationClient(ClientFields fields) {
  return std::make_shared<const DestinationClient>(std::move(fields));
}

}  // namespace tandry::util::dbtypes
