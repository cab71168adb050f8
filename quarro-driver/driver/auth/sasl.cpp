/*
 * Carries a SASL exchange over a single connection, whatever the mechanism.
 * ConductSaslConversation asks the client for its opening payload, sends it as saslStart and hands
 * the reply to Finish, which feeds each server payload to the client and returns the answer as
 * saslContinue. The exchange succeeds only when the server reports done and the client considers
 * itself complete. Failures are wrapped with the mechanism's name, and the client is closed on
 * success and failure alike.
 */
#include "quarro-driver/driver/auth/sasl.h"

#include "base/format.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/document.h"

namespace quarro::auth {
namespace {

// The defaults stand for missing fields: no code counts as 0, which is success, no done as false
// and no payload as empty.
struct saslResponse {
  int64_t ConversationID = 0;
  int64_t Code = 0;
  bool Done = false;
  std::vector<uint8_t> Payload;
};

// Reads the four fields; others are ignored. A field of the wrong type is an error.
base::Result<saslResponse> DecodeSaslResponse(std::span<const uint8_t> reply) {
  bsoncore::Document doc(reply);
  if (base::Error err = doc.Validate()) return std::unexpected(err);
  saslResponse out;
  base::Result<std::vector<bsoncore::Element>> elements = doc.Elements();
  if (!elements) return std::unexpected(elements.error());
  for (const bsoncore::Element& el : *elements) {
    std::string key(el.Key());
    bsoncore::Value v = el.Value();
    if (key == "conversationId" || key == "code") {
      std::optional<int64_t> n = v.AsInt64OK();
      // Accepting integers through AsInt64OK means the reply's numeric fields are all held as
      // int64, whichever field is being read.
      if (!n) return std::unexpected(base::Errorf("cannot decode %s as an integer", key));
      (key == "code" ? out.Code : out.ConversationID) = *n;
    } else if (key == "done") {
      std::optional<bool> b = v.BooleanOK();
      if (!b) return std::unexpected(base::New("cannot decode done as a boolean"));
      out.Done = *b;
    } else if (key == "payload") {
      std::optional<bsoncore::BinaryParts> bin = v.BinaryOK();
      if (!bin) return std::unexpected(base::New("cannot decode payload as binary"));
      out.Payload.assign(bin->data.begin(), bin->data.end());
    }
  }
  return out;
}

}  // namespace

std::string Error::Message() const {
  // Nested errors read from the outside in, as "outer: inner".
  return inner_ ? message_ + ": " + inner_.Message() : message_;
}

std::vector<base::Error> Error::Unwrap() const {
  if (!inner_) return {};
  return {inner_};
}

base::Error NewError(std::string message, base::Error inner) {
  return base::Error(std::make_shared<Error>(std::move(message), std::move(inner)));
}

// mechanism_ is filled in by FirstMessage, so before that call the message would name an empty
// mechanism.
base::Error saslConversation::Fail(base::Error inner) const {
  return NewError(base::Sprintf("unable to authenticate using mechanism %q", mechanism_),
                  std::move(inner));
}

// The flag makes repeated calls harmless. Clients that do not implement SaslClientCloser have
// nothing to release and are skipped.
void saslConversation::CloseClient() {
  if (closed_) return;
  closed_ = true;
  if (auto* closer = dynamic_cast<SaslClientCloser*>(client_)) closer->Close();
}

base::Result<std::vector<uint8_t>> saslConversation::FirstMessage() {
  SaslClient::StartResult start = client_->Start();
  // Stored before the error check so that Fail can name the mechanism even when Start itself
  // failed.
  mechanism_ = start.mechanism;
  if (start.err) return std::unexpected(start.err);
  // {saslStart: 1, mechanism, payload, [db when speculative], [options]}
  std::vector<uint8_t> doc;
  int32_t at = bsoncore::AppendDocumentStart(doc);
  bsoncore::AppendInt32Element(doc, "saslStart", 1);
  bsoncore::AppendStringElement(doc, "mechanism", mechanism_);
  bsoncore::AppendBinaryElement(doc, "payload", 0x00, start.payload);
  // Otherwise the database is given by RunCommand, which the caller runs against the source.
  if (speculative_) bsoncore::AppendStringElement(doc, "db", source_);
  if (auto* extra = dynamic_cast<ExtraOptionsSaslClient*>(client_)) {
    bsoncore::AppendDocumentElement(doc, "options", extra->StartCommandOptions());
  }
  if (base::Error err = bsoncore::AppendDocumentEnd(doc, at)) return std::unexpected(err);
  return doc;
}

base::Error saslConversation::Finish(const base::Context& ctx, const AuthConfig& cfg,
                                     std::span<const uint8_t> first_response) {
  // Closes the client on whichever return is taken below, including the decoding failures.
  struct CloseOnExit {
    saslConversation* c;
    ~CloseOnExit() { c->CloseClient(); }
  } close_on_exit{this};
  base::Result<saslResponse> resp = DecodeSaslResponse(first_response);
  if (!resp) return Fail(base::Errorf("unmarshal error: %w", resp.error()));
  // Every saslContinue names the first reply's conversation.
  const int64_t cid = resp->ConversationID;
  // A client that has completed answers the server once more at most (a mechanism whose last
  // word is the server's, or one that completes on its first answer); a server that still asks
  // for more would keep the client answering, and calling its callbacks, without end.
  int answers_after_completion = 0;
  while (true) {
    // Checked before done, so a reply with an error code fails even if it also says the
    // conversation is over.
    if (resp->Code != 0) return Fail();
    if (resp->Done && client_->Completed()) return nullptr;
    // The counter moves only once the client is complete: the first such pass may still answer,
    // the second fails. Before completion the && stops early and nothing is counted.
    if (client_->Completed() && ++answers_after_completion > 1) {
      return Fail(base::New("server did not end the conversation after the client completed it"));
    }
    base::Result<std::vector<uint8_t>> payload = client_->Next(ctx, resp->Payload);
    if (!payload) return Fail(payload.error());
    // The server may be done before the client is. With QUARRODB-AWS, a done reply to the signed
    // message still needs the third Step; that completes the client, and its empty payload is
    // dropped here instead of being sent.
    if (resp->Done && client_->Completed()) return nullptr;
    std::vector<uint8_t> doc;
    int32_t at = bsoncore::AppendDocumentStart(doc);
    bsoncore::AppendInt32Element(doc, "saslContinue", 1);
    bsoncore::AppendInt32Element(doc, "conversationId", static_cast<int32_t>(cid));
    bsoncore::AppendBinaryElement(doc, "payload", 0x00, *payload);
    if (base::Error err = bsoncore::AppendDocumentEnd(doc, at)) return Fail(err);
    base::Result<std::vector<uint8_t>> reply = RunCommand(ctx, cfg, source_, doc);
    if (!reply) return Fail(reply.error());
    resp = DecodeSaslResponse(*reply);
    if (!resp) return Fail(base::Errorf("unmarshal error: %w", resp.error()));
  }
}

base::Error ConductSaslConversation(const base::Context& ctx, const AuthConfig& cfg,
                                    std::string_view source, SaslClient& client) {
  saslConversation conv(client, std::string(source), /*speculative=*/false);
  base::Result<std::vector<uint8_t>> first = conv.FirstMessage();
  if (!first) {
    // Finish has its own guard, but it is not reached on this path or on the next failure, so the
    // client is closed by hand.
    conv.CloseClient();
    return conv.Fail(first.error());
  }
  base::Result<std::vector<uint8_t>> reply = RunCommand(ctx, cfg, source, *first);
  if (!reply) {
    conv.CloseClient();
    return conv.Fail(reply.error());
  }
  return conv.Finish(ctx, cfg, *reply);
}

}  // namespace quarro::auth
