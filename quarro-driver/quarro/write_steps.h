// The steps every collection write shares once its session is chosen (call_session.h): the
// write concern (none inside a running transaction), no session for an unacknowledged write,
// the adaptive retry budget, the pinned selector, and the frame fields each write builder gets.
// Not part of the public interface; the collection write calls and the bulk write use it.
//
//   WriteSteps w = prepareWrite(coll, chosen->session);
//   op.common = writeCommon(coll, w, retryMode(coll, /*retryable=*/true));
//
// Pure functions over the handle and the call's session.

#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quarro-driver/driver/errors.h"
#include "quarro-driver/driver/operation/frame.h"

namespace quarro::bson {
class D;
}
namespace quarro::operation {
class Delete;
}
namespace quarro::options {
class AnyValue;
}
namespace quarro::xoptions {
class Options;
}
namespace quarro::session {
class Client;
}

namespace quarro {

class Collection;

struct WriteSteps {
  std::shared_ptr<session::Client> session;  // null for an unacknowledged write
  std::shared_ptr<const writeconcern::WriteConcern> writeConcern;  // null inside a transaction
  uint32_t maxAdaptiveRetries = 0;
  std::shared_ptr<const description::ServerSelector> selector;
};

WriteSteps prepareWrite(const Collection& coll, std::shared_ptr<session::Client> session);

// RetryOncePerCommand when the client retries writes and the write may be retried; RetryNone
// otherwise.
driver::RetryMode retryMode(const Collection& coll, bool retryable);

// The frame fields of a write builder: the steps' session, write concern, selector and budget,
// the client's monitor, clock, deployment, crypt, server API, timeout, logger, authenticator and
// overload switch, the database name, and the retry mode.
operation::Common writeCommon(const Collection& coll, const WriteSteps& w, driver::RetryMode mode);

// The same fields through the delete builder's setters (its collection name included).
void fillDelete(operation::Delete& op, const Collection& coll, const operation::Common& common);

// The comment as one value (marshalValue); type 0 when unset.
[[nodiscard]] base::Result<driver::RawValue> encodeComment(const options::AnyValue& comment,
                                                           const Collection& coll);
// The let document (marshal); empty when unset.
[[nodiscard]] base::Result<std::vector<uint8_t>> encodeLet(const options::AnyValue& let,
                                                           const Collection& coll);
// The internal "rawData" flag when it holds a bool; "addCommandFields" when it holds a bson::D.
std::optional<bool> internalRawData(const xoptions::Options& internal);
std::shared_ptr<const bson::D> internalAddCommandFields(const xoptions::Options& internal);

// Why a reply's index (of a write error or an upsert) cannot be used: negative, not below `sent`
// (the statements the command carried), or not above `previous`, the index before it in the
// reply (-1 for the first). Empty when it can.
std::string checkReplyIndex(const char* what, int64_t index, int64_t previous, int64_t sent);
// The malformed-reply error: `why`, wrapping the server's error when there is one.
base::Error malformedReply(const std::string& why, const base::Error& server_err);

}  // namespace quarro
