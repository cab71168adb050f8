/*
 * Turns a collection handle and the call's session into the settings a write runs with, and
 * handles the small values around it. prepareWrite comes first: its result feeds writeCommon,
 * whose frame fillDelete passes on to a delete builder. The encode functions turn optional caller
 * values into BSON, the internal ones read loosely typed options, and checkReplyIndex words a
 * reason in the form malformedReply takes.
 */
#include "quarro-driver/quarro/write_steps.h"

#include <fmt/format.h>

#include "base/format.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/driver/operation/delete.h"
#include "quarro-driver/driver/session/session.h"
#include "quarro-driver/quarro/client.h"
#include "quarro-driver/quarro/collection.h"
#include "quarro-driver/quarro/marshal.h"
#include "quarro-driver/quarro/option_value.h"
#include "quarro-driver/quarro/selector.h"

namespace quarro {

WriteSteps prepareWrite(const Collection& coll, std::shared_ptr<session::Client> session) {
  const Client& client = *coll.client();
  WriteSteps w;
  w.writeConcern = coll.writeConcern();
  // This must precede the Acknowledged test, because a null write concern counts as acknowledged.
  // With w = 0 on the collection, a write in a running transaction therefore still keeps its
  // session; outside one it loses it.
  if (session && session->TransactionRunning()) w.writeConcern = nullptr;
  // An unacknowledged write is sent without a session: no lsid, no transaction number.
  if (writeconcern::Acknowledged(w.writeConcern)) w.session = std::move(session);
  // With retries switched off in the client the adaptive budget is 0, whatever number the client
  // is configured with.
  w.maxAdaptiveRetries = client.retryWrites() ? client.adaptiveRetries() : 0;
  // The selector is built from w.session, not from the parameter, which may have been moved from
  // by now; for an unacknowledged write it gets a null session.
  w.selector = makePinnedSelector(w.session, coll.writeSelector());
  return w;
}

driver::RetryMode retryMode(const Collection& coll, bool retryable) {
  return retryable && coll.client()->retryWrites() ? driver::RetryMode::RetryOncePerCommand
                                                   : driver::RetryMode::RetryNone;
}

operation::Common writeCommon(const Collection& coll, const WriteSteps& w, driver::RetryMode mode) {
  const Client& client = *coll.client();
  operation::Common c;
  c.authenticator = client.authenticator();
  c.session = w.session;
  c.clock = client.clock();
  c.monitor = client.monitor();
  c.crypt = client.crypt();
  c.database = coll.db().Name();
  c.deployment = client.deployment();
  c.selector = w.selector;
  c.writeConcern = w.writeConcern;
  c.retry = mode;
  c.maxAdaptiveRetries = w.maxAdaptiveRetries;
  c.enableOverloadRetargeting = client.enableOverloadRetargeting();
  c.serverAPI = client.serverAPI();
  c.timeout = client.timeout();
  c.logger = client.logger();
  return c;
}

void fillDelete(operation::Delete& op, const Collection& coll, const operation::Common& c) {
  // c.retry is an optional that is dereferenced here, so it must be set, as writeCommon does. The
  // collection name comes from coll because writeCommon puts only the database name in the frame.
  op.Session(c.session)
      .WriteConcern(c.writeConcern)
      .CommandMonitor(c.monitor)
      .ServerSelector(c.selector)
      .ClusterClock(c.clock)
      .Database(c.database)
      .Collection(coll.Name())
      .Deployment(c.deployment)
      .Crypt(c.crypt)
      .ServerAPI(c.serverAPI)
      .Logger(c.logger)
      .Authenticator(c.authenticator)
      .Retry(*c.retry)
      .MaxAdaptiveRetries(c.maxAdaptiveRetries)
      .EnableOverloadRetargeting(c.enableOverloadRetargeting)
      .Timeout(c.timeout);
}

base::Result<driver::RawValue> encodeComment(const options::AnyValue& comment,
                                             const Collection& coll) {
  if (comment.IsEmpty()) return driver::RawValue{};
  auto v = optionValue(comment);
  if (!v) return base::Unexpected(v.error());
  auto raw = marshalValue(*v, coll.bsonOpts().get(), coll.registry());
  if (!raw) return base::Unexpected(raw.error());
  // bytes is a view of data reached through raw, which ends with this function, so the result
  // takes its own copy.
  const std::span<const uint8_t> bytes = raw->Value();
  return driver::RawValue{raw->Type(), std::vector<uint8_t>(bytes.begin(), bytes.end())};
}

base::Result<std::vector<uint8_t>> encodeLet(const options::AnyValue& let, const Collection& coll) {
  // An unset let gives an empty vector rather than an encoded empty document, so the caller can
  // tell the two apart by size.
  if (let.IsEmpty()) return std::vector<uint8_t>{};
  auto v = optionValue(let);
  if (!v) return base::Unexpected(v.error());
  return marshal(*v, coll.bsonOpts().get(), coll.registry());
}

std::optional<bool> internalRawData(const xoptions::Options& internal) {
  const options::AnyValue* v = internal.Get("rawData");
  if (v == nullptr) return std::nullopt;
  // A value of another type is treated like a missing one; no error is raised.
  if (const bool* b = v->As<bool>()) return *b;
  return std::nullopt;
}

std::shared_ptr<const bson::D> internalAddCommandFields(const xoptions::Options& internal) {
  const options::AnyValue* v = internal.Get("addCommandFields");
  if (v == nullptr) return nullptr;
  // A shared document is handed out as is, sharing ownership. A plain one is copied into a new
  // shared object, so the result does not depend on how long the options live.
  if (const auto* shared = v->As<std::shared_ptr<const bson::D>>()) return *shared;
  if (const bson::D* d = v->As<bson::D>()) return std::make_shared<const bson::D>(*d);
  return nullptr;
}

// Indexes must rise strictly, which also refuses duplicates. With 3 statements sent and previous =
// 1, index 2 passes, 1 is out of order and 3 is outside the range. The range is tested first, so
// an index failing both tests is reported as outside.
std::string checkReplyIndex(const char* what, int64_t index, int64_t previous, int64_t sent) {
  if (index < 0 || index >= sent) {
    return fmt::format("malformed server reply: {} index {} is outside the {} statements sent",
                       what, index, sent);
  }
  if (index <= previous) {
    return fmt::format(
        "malformed server reply: {} index {} is out of order after index {} ({} statements sent)",
        what, index, previous, sent);
  }
  return {};
}

base::Error malformedReply(const std::string& why, const base::Error& server_err) {
  if (!server_err) return base::New(why);
  // %w keeps the server's error in the chain, so callers can still find it behind the
  // malformed-reply text.
  return base::Errorf("%s: %w", why, server_err);
}

}  // namespace quarro
