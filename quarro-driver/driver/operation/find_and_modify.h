// FindAndModify: the findAndModify command, which finds one document and removes, updates or
// replaces it, answering with the document before or after the change.
//
//   operation::FindAndModify fam(query);
//   fam.Collection("c").Database("db").Deployment(d).Update(update).NewDocument(true);
//   if (base::Error err = fam.Execute(ctx)) return err;
//   const auto& value = fam.Result().Value;   // empty when nothing matched
//
// Thread-safety: one caller uses a builder at a time.

#pragma once

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/reflect/type.h"
#include "quarro-driver/bson/value.h"
#include "quarro-driver/driver/batch_cursor.h"
#include "quarro-driver/driver/operation/builder.h"

namespace quarro::bson {
class D;
}

namespace quarro::operation {

// Decoded by the codecs: the keys are the names in lower case, which the reply's updatedExisting
// and upserted reach through the decoder's lower-case fallback.
struct LastErrorObject {
  bool UpdatedExisting = false;
  bson::Value Upserted;  // the _id of an upserted document; empty otherwise
};
TANDRY_DESCRIBED(LastErrorObject);

struct FindAndModifyResult {
  std::vector<uint8_t> Value;  // empty when the reply's value was null or missing
  operation::LastErrorObject LastErrorObject;
};

// "value" (a document, or null) and "lastErrorObject" (a document, decoded by the codecs); other
// fields are skipped; the first error ends the walk.
[[nodiscard]] base::Error buildFindAndModifyResult(std::span<const uint8_t> reply,
                                                   FindAndModifyResult& out);

class FindAndModify : private Builder<FindAndModify> {
  friend class Builder<FindAndModify>;

 public:
  FindAndModify() = default;
  explicit FindAndModify(std::vector<uint8_t> query) : query_(std::move(query)) {}

  FindAndModify& ArrayFilters(std::vector<uint8_t> arr);
  FindAndModify& BypassDocumentValidation(bool v);
  FindAndModify& Collation(std::vector<uint8_t> doc);
  // The projection.
  FindAndModify& Fields(std::vector<uint8_t> doc);
  // Written as "new": answer with the document after the change.
  FindAndModify& NewDocument(bool v);
  FindAndModify& Query(std::vector<uint8_t> doc);
  FindAndModify& Remove(bool v);
  FindAndModify& Sort(std::vector<uint8_t> doc);
  // An update document or a pipeline array, with its own BSON type.
  FindAndModify& Update(driver::RawValue update);
  FindAndModify& Upsert(bool v);
  FindAndModify& Hint(driver::RawValue hint);
  FindAndModify& Let(std::vector<uint8_t> doc);
  // Extra elements, written last in their order.
  FindAndModify& AdditionalCmd(bson::D doc);
  using Builder::Authenticator;
  using Builder::ClusterClock;
  using Builder::Collection;
  using Builder::CommandMonitor;
  using Builder::Comment;
  using Builder::Crypt;
  using Builder::Database;
  using Builder::Deployment;
  using Builder::EnableOverloadRetargeting;
  using Builder::MaxAdaptiveRetries;
  using Builder::RawData;
  using Builder::Retry;
  using Builder::ServerAPI;
  using Builder::ServerSelector;
  using Builder::Session;
  using Builder::Timeout;
  using Builder::WriteConcern;

  // Fails with "the FindAndModify operation must have a Deployment set before Execute can be
  // called" without a deployment; otherwise the engine's error unchanged.
  [[nodiscard]] base::Error Execute(const base::Context& ctx);
  const FindAndModifyResult& Result() const { return result_; }

  [[nodiscard]] base::Error command(std::vector<uint8_t>& dst,
                                    const description::SelectedServer& server) const;

 private:
  std::vector<uint8_t> array_filters_;
  std::optional<bool> bypass_document_validation_;
  std::vector<uint8_t> collation_;
  std::vector<uint8_t> fields_;
  std::optional<bool> new_document_;
  std::vector<uint8_t> query_;
  std::optional<bool> remove_;
  std::vector<uint8_t> sort_;
  driver::RawValue update_;
  std::optional<bool> upsert_;
  driver::RawValue hint_;
  std::vector<uint8_t> let_;
  std::shared_ptr<const bson::D> additional_cmd_;
  FindAndModifyResult result_;
};

inline FindAndModify NewFindAndModify(std::vector<uint8_t> query) {
  return FindAndModify(std::move(query));
}

}  // namespace quarro::operation
