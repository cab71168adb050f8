/*
 * Creates a collection or view from whichever options were set. The setters only store values;
 * Execute then has ExecuteBuilder call command(), which turns them into BSON elements once a
 * server is known, because the collation check depends on that server. The outcome is just the
 * returned error, as no result is stored.
 */
#include "quarro-driver/driver/operation/create.h"

#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/driver/deployment.h"
#include "quarro-driver/driver/operation.h"

namespace quarro::operation {

namespace bc = quarro::bsoncore;

// Each use defines one chainable setter that moves its argument into a field. For the
// std::optional fields the assignment itself marks the option as set, so Capped(false) or Size(0)
// differs from never calling the setter; for the byte vectors, empty is the unset state. A TYPE
// containing a comma outside parentheses would be split into two macro arguments.
#define TANDRY_CREATE_SETTER(NAME, TYPE, FIELD) \
  Create& Create::NAME(TYPE v) {                \
    FIELD = std::move(v);                       \
    return *this;                               \
  }
TANDRY_CREATE_SETTER(CollectionName, std::string, collection_name_)
TANDRY_CREATE_SETTER(Capped, bool, capped_)
TANDRY_CREATE_SETTER(ChangeStreamPreAndPostImages, std::vector<uint8_t>,
                     change_stream_pre_and_post_images_)
TANDRY_CREATE_SETTER(Collation, std::vector<uint8_t>, collation_)
TANDRY_CREATE_SETTER(IndexOptionDefaults, std::vector<uint8_t>, index_option_defaults_)
TANDRY_CREATE_SETTER(Max, int64_t, max_)
TANDRY_CREATE_SETTER(Pipeline, std::vector<uint8_t>, pipeline_)
TANDRY_CREATE_SETTER(Size, int64_t, size_)
TANDRY_CREATE_SETTER(StorageEngine, std::vector<uint8_t>, storage_engine_)
TANDRY_CREATE_SETTER(ValidationAction, std::string, validation_action_)
TANDRY_CREATE_SETTER(ValidationLevel, std::string, validation_level_)
TANDRY_CREATE_SETTER(Validator, std::vector<uint8_t>, validator_)
TANDRY_CREATE_SETTER(ViewOn, std::string, view_on_)
TANDRY_CREATE_SETTER(ExpireAfterSeconds, int64_t, expire_after_seconds_)
TANDRY_CREATE_SETTER(TimeSeries, std::vector<uint8_t>, time_series_)
TANDRY_CREATE_SETTER(EncryptedFields, std::vector<uint8_t>, encrypted_fields_)
TANDRY_CREATE_SETTER(ClusteredIndex, std::vector<uint8_t>, clustered_index_)
#undef TANDRY_CREATE_SETTER

base::Error Create::command(std::vector<uint8_t>& dst,
                            const description::SelectedServer& server) const {
  // The server takes the command's name from the first element, so this stays ahead of every
  // option.
  AppendOptionalString(dst, "create", collection_name_);
  AppendOptionalBool(dst, "capped", capped_);
  AppendOptionalDocument(dst, "changeStreamPreAndPostImages", change_stream_pre_and_post_images_);
  // The version gate applies only when a collation was given, so a create without one still runs
  // on older servers. On failure dst already holds the elements written above.
  if (!collation_.empty()) {
    if (base::Error err = CheckWireGate(server, "collation", 5)) return err;
    bc::AppendDocumentElement(dst, "collation", collation_);
  }
  AppendOptionalDocument(dst, "indexOptionDefaults", index_option_defaults_);
  AppendOptionalInt64(dst, "max", max_);
  // The pipeline bytes must form a BSON array, which is a different element type from the
  // documents around it.
  AppendOptionalArray(dst, "pipeline", pipeline_);
  AppendOptionalInt64(dst, "size", size_);
  AppendOptionalDocument(dst, "storageEngine", storage_engine_);
  AppendOptionalString(dst, "validationAction", validation_action_);
  AppendOptionalString(dst, "validationLevel", validation_level_);
  AppendOptionalDocument(dst, "validator", validator_);
  AppendOptionalString(dst, "viewOn", view_on_);
  AppendOptionalInt64(dst, "expireAfterSeconds", expire_after_seconds_);
  AppendOptionalDocument(dst, "timeseries", time_series_);
  AppendOptionalDocument(dst, "encryptedFields", encrypted_fields_);
  AppendOptionalDocument(dst, "clusteredIndex", clustered_index_);
  return nullptr;
}

base::Error Create::Execute(const base::Context& ctx) {
  // Neither read nor write, never retried, no operation name.
  static const driver::Operation& kConstant = *new driver::Operation([] {
    // Runs once, on the first Execute, and every Create shares the object, so nothing specific to
    // one call belongs here.
    driver::Operation o;
    o.SendAfterClusterTime = true;
    return o;
  }());
  return ExecuteBuilder(
      ctx, "Create", kConstant, common_,
      [this](std::vector<uint8_t>& dst, const description::SelectedServer& server) {
        return command(dst, server);
      },
      [](const base::Context&, std::span<const uint8_t>, const driver::ResponseInfo&) {
        // Returning null accepts the reply; failures reach the caller through ExecuteBuilder's own
        // return value.
        return base::Error(nullptr);
      });
}

}  // namespace quarro::operation
