/*
 * Builds and runs the findAndModify command and decodes its reply. Execute gives the engine a
 * shared write operation, a callback that writes the command for the selected server, and one that
 * walks the reply into result_. No cursor is involved: the returned document is copied into the
 * result, which the caller reads through Result after Execute.
 */
#include "quarro-driver/driver/operation/find_and_modify.h"

#include "base/reflect/describe.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/value.h"
#include "quarro-driver/driver/deployment.h"
#include "quarro-driver/driver/operation.h"

namespace quarro::operation {

// Lists the fields the codecs fill when buildFindAndModifyResult unmarshals lastErrorObject.
TANDRY_DEFINE_RECORD(LastErrorObject, "operation.LastErrorObject",
                     TANDRY_FIELD(UpdatedExisting, ""), TANDRY_FIELD(Upserted, ""))

namespace bc = quarro::bsoncore;

// Does not reset out first, so a field missing from the reply keeps what out held; Execute passes
// a fresh result for that reason. On an error, fields decoded earlier in the walk stay set.
base::Error buildFindAndModifyResult(std::span<const uint8_t> reply, FindAndModifyResult& out) {
  return WalkReply(reply, [&](std::string_view key, const bc::Value& v) -> base::Error {
    if (key == "value") {
      // Null is a normal answer, meaning the command had no document to return. It ends as an
      // empty Value, not as an error.
      if (v.type == bc::TypeNull) {
        out.Value.clear();
        return nullptr;
      }
      if (v.type != bc::TypeEmbeddedDocument) {
        return ResponseFieldTypeError(key, "document or null", v.type);
      }
      // Copies the bytes, so Value stays valid after the reply buffer is gone.
      out.Value.assign(v.data.begin(), v.data.end());
      return nullptr;
    }
    if (key == "lastErrorObject") {
      if (v.type != bc::TypeEmbeddedDocument) {
        return ResponseFieldTypeError(key, "document", v.type);
      }
      return bson::Unmarshal(v.data, out.LastErrorObject);
    }
    return nullptr;
  });
}

// For documents and arrays, a zero-length vector means unset. An encoded empty BSON document is
// five bytes long, so passing that to Query does write "query".
#define TANDRY_FAM_SETTER(NAME, TYPE, FIELD)   \
  FindAndModify& FindAndModify::NAME(TYPE v) { \
    FIELD = std::move(v);                      \
    return *this;                              \
  }
TANDRY_FAM_SETTER(ArrayFilters, std::vector<uint8_t>, array_filters_)
TANDRY_FAM_SETTER(BypassDocumentValidation, bool, bypass_document_validation_)
TANDRY_FAM_SETTER(Collation, std::vector<uint8_t>, collation_)
TANDRY_FAM_SETTER(Fields, std::vector<uint8_t>, fields_)
TANDRY_FAM_SETTER(NewDocument, bool, new_document_)
TANDRY_FAM_SETTER(Query, std::vector<uint8_t>, query_)
TANDRY_FAM_SETTER(Remove, bool, remove_)
TANDRY_FAM_SETTER(Sort, std::vector<uint8_t>, sort_)
TANDRY_FAM_SETTER(Update, driver::RawValue, update_)
TANDRY_FAM_SETTER(Upsert, bool, upsert_)
TANDRY_FAM_SETTER(Hint, driver::RawValue, hint_)
TANDRY_FAM_SETTER(Let, std::vector<uint8_t>, let_)
#undef TANDRY_FAM_SETTER

FindAndModify& FindAndModify::AdditionalCmd(bson::D doc) {
  // The header only forward-declares bson::D, which a shared_ptr member allows. Copies of the
  // builder share this one document, and its const type keeps them from changing it for each
  // other.
  additional_cmd_ = std::make_shared<const bson::D>(std::move(doc));
  return *this;
}

base::Error FindAndModify::command(std::vector<uint8_t>& dst,
                                   const description::SelectedServer& server) const {
  bc::AppendStringElement(dst, "findAndModify", collection_);
  if (!array_filters_.empty()) {
    if (base::Error err = CheckWireGate(server, "arrayFilters", 6)) return err;
    bc::AppendArrayElement(dst, "arrayFilters", array_filters_);
  }
  AppendOptionalBool(dst, "bypassDocumentValidation", bypass_document_validation_);
  if (!collation_.empty()) {
    if (base::Error err = CheckWireGate(server, "collation", 5)) return err;
    bc::AppendDocumentElement(dst, "collation", collation_);
  }
  AppendOptionalValue(dst, "comment", comment_);
  AppendOptionalDocument(dst, "fields", fields_);
  AppendOptionalBool(dst, "new", new_document_);
  AppendOptionalDocument(dst, "query", query_);
  AppendOptionalBool(dst, "remove", remove_);
  AppendOptionalDocument(dst, "sort", sort_);
  AppendOptionalValue(dst, "update", update_);
  AppendOptionalBool(dst, "upsert", upsert_);
  // The type test comes first because CheckHint knows nothing of whether a hint is set: without
  // the test, commands with no hint would fail on older servers or with unacknowledged writes.
  if (hint_.type != bc::Type{}) {
    if (base::Error err = CheckHint(server, common_.writeConcern.get(), 8)) return err;
    AppendOptionalValue(dst, "hint", hint_);
  }
  AppendOptionalDocument(dst, "let", let_);
  AppendRawData(dst, raw_data_, server);
  if (additional_cmd_ && !additional_cmd_->empty()) {
    // Marshal yields a 4-byte length, the elements and a closing zero byte. A document with one
    // int32 under the key "a" takes 12 bytes, of which the 7 in the middle are appended; an empty
    // one takes 5 and adds nothing.
    auto doc = bson::Marshal(*additional_cmd_);
    if (!doc) return doc.error();
    // The elements alone: the document less its length prefix and terminator.
    if (doc->size() > 5) dst.insert(dst.end(), doc->begin() + 4, doc->end() - 1);
  }
  return nullptr;
}

base::Error FindAndModify::Execute(const base::Context& ctx) {
  static const driver::Operation& kConstant = *new driver::Operation([] {
    driver::Operation o;
    o.Type = driver::Type::Write;
    o.Name = "findAndModify";
    o.SendAfterClusterTime = true;
    return o;
  }());
  return ExecuteBuilder(
      ctx, "FindAndModify", kConstant, common_,
      [this](std::vector<uint8_t>& dst, const description::SelectedServer& server) {
        return command(dst, server);
      },
      [this](const base::Context&, std::span<const uint8_t> reply, const driver::ResponseInfo&) {
        // Starts from an empty result for each reply, so a builder run twice does not show a Value
        // or LastErrorObject left from the first run.
        result_ = FindAndModifyResult{};
        return buildFindAndModifyResult(reply, result_);
      });
}

}  // namespace quarro::operation
