/*
 * Carries the work shared by the command builders. ExecuteBuilder merges a constant operation
 * record with the builder's common fields and callbacks, then runs it. Inside those callbacks, the
 * appenders and version checks shape the command for the selected server, and WalkReply with the
 * typed readers decodes the answer. Cursor commands use ProcessCursorResponse to keep the response
 * and MakeResultCursor to open a cursor from it later.
 */
#include "quarro-driver/driver/operation/frame.h"

#include "base/format.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/bsoncore/element.h"
#include "quarro-driver/bsoncore/value.h"
#include "quarro-driver/driver/errors.h"
#include "quarro-driver/internal/driverutil/compare.h"
#include "quarro-driver/quarro/writeconcern/writeconcern.h"

namespace quarro::operation {

namespace bc = quarro::bsoncore;

namespace {

// Copies a pointer only when it is non-null, so a field the builder left empty does not wipe out a
// value in the constant record.
template <class T>
void setIf(T& field, const T& value) {
  if (value) field = value;
}

}  // namespace

base::Error ExecuteBuilder(const base::Context& ctx, std::string_view builder,
                           const driver::Operation& constant, const Common& common,
                           driver::CommandFunc command_fn, driver::ProcessResponseFunc response_fn,
                           std::shared_ptr<driver::OperationBatches> batches) {
  if (!common.deployment) {
    return base::New("the " + std::string(builder) +
                     " operation must have a Deployment set before Execute can be called");
  }
  // The constant record is shared by all runs of a builder type, so the callbacks and fields of
  // this run go into a local copy.
  driver::Operation op = constant;
  op.CommandFn = std::move(command_fn);
  op.ProcessResponseFn = std::move(response_fn);
  if (batches) op.Batches = std::move(batches);
  setIf(op.Authenticator, common.authenticator);
  setIf(op.Client, common.session);
  setIf(op.Clock, common.clock);
  setIf(op.CommandMonitor, common.monitor);
  setIf(op.Crypt, common.crypt);
  if (!common.database.empty()) op.Database = common.database;
  op.Deployment = common.deployment;
  setIf(op.Selector, common.selector);
  setIf(op.ReadConcern, common.readConcern);
  setIf(op.ReadPreference, common.readPreference);
  setIf(op.WriteConcern, common.writeConcern);
  // Retry and timeout are optionals, so presence decides: a timeout explicitly set to zero still
  // replaces the record's value.
  if (common.retry) op.RetryMode = common.retry;
  // Zero stands for unset here, so a builder cannot use 0 to override a nonzero count in the
  // constant record.
  if (common.maxAdaptiveRetries != 0) op.MaxAdaptiveRetries = common.maxAdaptiveRetries;
  // The two flags are joined with OR, here and for OmitMaxTimeMS: a builder can turn one on but
  // cannot turn off one that the constant record sets.
  op.EnableOverloadRetargeting = op.EnableOverloadRetargeting || common.enableOverloadRetargeting;
  setIf(op.ServerAPI, common.serverAPI);
  if (common.timeout) op.Timeout = common.timeout;
  setIf(op.Logger, common.logger);
  op.OmitMaxTimeMS = op.OmitMaxTimeMS || common.omitMaxTimeMS;
  return op.ExecuteInPlace(ctx);
}

void AppendOptionalBool(std::vector<uint8_t>& dst, std::string_view key, std::optional<bool> v) {
  if (v) bc::AppendBooleanElement(dst, key, *v);
}
// Zero is written when set, and the difference matters: a find with batchSize 0 asks for an empty
// first batch, while leaving it out lets the server use its default.
void AppendOptionalInt32(std::vector<uint8_t>& dst, std::string_view key,
                         std::optional<int32_t> v) {
  if (v) bc::AppendInt32Element(dst, key, *v);
}
void AppendOptionalInt64(std::vector<uint8_t>& dst, std::string_view key,
                         std::optional<int64_t> v) {
  if (v) bc::AppendInt64Element(dst, key, *v);
}
void AppendOptionalString(std::vector<uint8_t>& dst, std::string_view key,
                          const std::optional<std::string>& v) {
  if (v) bc::AppendStringElement(dst, key, *v);
}
// Tests the byte length, not the number of elements, so an encoded empty document of five bytes is
// still written.
void AppendOptionalDocument(std::vector<uint8_t>& dst, std::string_view key,
                            std::span<const uint8_t> doc) {
  if (!doc.empty()) bc::AppendDocumentElement(dst, key, doc);
}
void AppendOptionalArray(std::vector<uint8_t>& dst, std::string_view key,
                         std::span<const uint8_t> arr) {
  if (!arr.empty()) bc::AppendArrayElement(dst, key, arr);
}
// A zero type marks an unset value. Otherwise v.data must already be the BSON encoding of the
// value alone: the string "a_1" under "hint" becomes 6 bytes of type and key, then 8 bytes of
// length, text and terminator.
void AppendOptionalValue(std::vector<uint8_t>& dst, std::string_view key,
                         const driver::RawValue& v) {
  if (v.type == bc::Type{}) return;
  bc::AppendHeader(dst, v.type, key);
  dst.insert(dst.end(), v.data.begin(), v.data.end());
}

bool IncludesWireVersion(const std::optional<description::VersionRange>& range, int32_t n) {
  return range && driverutil::VersionRangeIncludes(*range, n);
}

// With a server range of 0 to 6, a parameter needing 5 passes and one needing 8 fails. A server
// whose range is unknown fails for any n, so gated options need a known range.
base::Error CheckWireGate(const description::SelectedServer& server, std::string_view key,
                          int32_t n) {
  if (IncludesWireVersion(server.WireVersion, n)) return nullptr;
  return base::Errorf("the '%s' command parameter requires a minimum server wire version of %d",
                      std::string(key), n);
}

// The version is checked first, so when both rules are broken the caller sees the wire version
// error.
base::Error CheckHint(const description::SelectedServer& server,
                      const writeconcern::WriteConcern* wc, int32_t n) {
  if (base::Error err = CheckWireGate(server, "hint", n)) return err;
  if (!writeconcern::Acknowledged(wc)) {
    return base::New("the 'hint' command parameter cannot be used with unacknowledged writes");
  }
  return nullptr;
}

// Unlike CheckWireGate, an unsupported server is no error here: the command still goes out,
// without the element.
void AppendRawData(std::vector<uint8_t>& dst, std::optional<bool> raw_data,
                   const description::SelectedServer& server) {
  if (raw_data && IncludesWireVersion(server.WireVersion, 27)) {
    bc::AppendBooleanElement(dst, "rawData", *raw_data);
  }
}

base::Error ResponseFieldTypeError(std::string_view key, std::string_view expected,
                                   bsoncore::Type got) {
  return base::Errorf("response field '%s' is type %s, but received BSON type %s", std::string(key),
                      std::string(expected), std::string(bc::String(got)));
}

// The elements are parsed before the first call to fn, so a reply that fails to parse reaches no
// callback. A key that occurs twice is passed twice, and a callback that assigns keeps the later
// value.
base::Error WalkReply(
    std::span<const uint8_t> reply,
    const std::function<base::Error(std::string_view key, const bsoncore::Value& value)>& fn) {
  auto elems = bc::Document(reply).Elements();
  if (!elems) return elems.error();
  for (const bc::Element& e : *elems) {
    // The key passed to fn views this local string, so fn must copy it to keep it beyond the call.
    const std::string key = e.Key();
    if (base::Error err = fn(key, e.Value())) return err;
  }
  return nullptr;
}

base::Error ReadInt64Field(std::string_view key, const bsoncore::Value& v, int64_t& out) {
  auto n = v.AsInt64OK();
  if (!n) return ResponseFieldTypeError(key, "int32 or int64", v.type);
  out = *n;
  return nullptr;
}
// Stricter than ReadInt64Field: an int64 is refused, not narrowed, even if its value would fit.
base::Error ReadInt32Field(std::string_view key, const bsoncore::Value& v, int32_t& out) {
  auto n = v.Int32OK();
  if (!n) return ResponseFieldTypeError(key, "int32", v.type);
  out = *n;
  return nullptr;
}
base::Error ReadBoolField(std::string_view key, const bsoncore::Value& v, bool& out) {
  auto b = v.BooleanOK();
  if (!b) return ResponseFieldTypeError(key, "boolean", v.type);
  out = *b;
  return nullptr;
}
base::Error ReadStringField(std::string_view key, const bsoncore::Value& v, std::string& out) {
  auto s = v.StringValueOK();
  if (!s) return ResponseFieldTypeError(key, "string", v.type);
  out = std::move(*s);
  return nullptr;
}
// Arrays are refused although they share the document encoding, because the type tag must match
// exactly. The bytes are copied, so out does not depend on the reply.
base::Error ReadDocumentField(std::string_view key, const bsoncore::Value& v,
                              std::vector<uint8_t>& out) {
  if (v.type != bc::TypeEmbeddedDocument) return ResponseFieldTypeError(key, "document", v.type);
  out.assign(v.data.begin(), v.data.end());
  return nullptr;
}

base::Error ProcessCursorResponse(std::span<const uint8_t> reply, const driver::ResponseInfo& info,
                                  std::optional<driver::CursorResponse>& result) {
  auto doc = driver::ExtractCursorDocument(reply);
  if (!doc) return doc.error();
  auto resp = driver::NewCursorResponse(*doc, info);
  // If making the response fails, the old one is dropped, so MakeResultCursor then reports that
  // there is none instead of reopening an earlier cursor. Moving from *resp does not change
  // whether resp holds a value, so the test below remains valid.
  result = resp ? std::optional<driver::CursorResponse>(std::move(*resp)) : std::nullopt;
  return resp ? base::Error(nullptr) : resp.error();
}

base::Result<std::unique_ptr<driver::BatchCursor>> MakeResultCursor(
    const std::optional<driver::CursorResponse>& resp, const Common& common,
    driver::CursorOptions opts) {
  if (!resp) return base::Unexpected(base::New("no cursor response to make a cursor from"));
  // opts is a by-value copy, so the caller's options stay unchanged. The builder's server API
  // replaces theirs even when it is null, and the cursor gets the builder's session and clock,
  // since a server cursor opened in a session must be continued in that session.
  opts.ServerAPI = common.serverAPI;
  return driver::NewBatchCursor(*resp, common.session, common.clock, opts);
}

}  // namespace quarro::operation
