// The write models of a collection bulk write (Collection::BulkWrite) and its result. A model is
// made empty and filled by its chained setters; the bulk write only reads it.
//
//   auto m = std::make_shared<quarro::UpdateOneModel>();
//   m->SetFilter(bson::D{{"_id", id}}).SetUpdate(bson::D{{"$set", set}}).SetUpsert(true);
//   auto res = coll.BulkWrite(ctx, {m});
//
// Values (documents, filters, updates, hints, sorts) are held as the caller passed them (see
// options::AnyValue) and encoded when the bulk write runs. Thread-safety: a model is a plain
// value; share it read-only once filled.

#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "quarro-driver/bson/value.h"
#include "quarro-driver/quarro/options/any_value.h"
#include "quarro-driver/quarro/options/collation.h"
#include "quarro-driver/quarro/options/write_options.h"

namespace quarro {

class InsertOneModel;
class UpdateOneModel;
class ReplaceOneModel;
class UpdateManyModel;
class DeleteOneModel;
class DeleteManyModel;

// Any of the six models below, and nothing else: the constructor is open to them alone.
class WriteModel {
 public:
  virtual ~WriteModel() = default;

 private:
  friend class InsertOneModel;
  friend class UpdateOneModel;
  friend class ReplaceOneModel;
  friend class UpdateManyModel;
  friend class DeleteOneModel;
  friend class DeleteManyModel;
  WriteModel() = default;
};

class InsertOneModel final : public WriteModel {
 public:
  options::AnyValue Document;  // an _id is added when it has none

  InsertOneModel& SetDocument(options::AnyValue doc) {
    Document = std::move(doc);
    return *this;
  }
};

class UpdateOneModel final : public WriteModel {
 public:
  std::shared_ptr<const options::Collation> Collation;
  std::optional<bool> Upsert;
  options::AnyValue Filter;
  options::AnyValue Update;  // operators, or a pipeline
  std::optional<options::ArrayFilters> ArrayFilters;
  options::AnyValue Hint;
  options::AnyValue Sort;

  UpdateOneModel& SetCollation(std::shared_ptr<const options::Collation> c) {
    Collation = std::move(c);
    return *this;
  }
  UpdateOneModel& SetUpsert(bool upsert) {
    Upsert = upsert;
    return *this;
  }
  UpdateOneModel& SetFilter(options::AnyValue filter) {
    Filter = std::move(filter);
    return *this;
  }
  UpdateOneModel& SetUpdate(options::AnyValue update) {
    Update = std::move(update);
    return *this;
  }
  UpdateOneModel& SetArrayFilters(options::ArrayFilters filters) {
    ArrayFilters = std::move(filters);
    return *this;
  }
  UpdateOneModel& SetHint(options::AnyValue hint) {
    Hint = std::move(hint);
    return *this;
  }
  UpdateOneModel& SetSort(options::AnyValue sort) {
    Sort = std::move(sort);
    return *this;
  }
};

class ReplaceOneModel final : public WriteModel {
 public:
  std::shared_ptr<const options::Collation> Collation;
  std::optional<bool> Upsert;
  options::AnyValue Filter;
  options::AnyValue Replacement;  // no operators
  options::AnyValue Hint;
  options::AnyValue Sort;

  ReplaceOneModel& SetCollation(std::shared_ptr<const options::Collation> c) {
    Collation = std::move(c);
    return *this;
  }
  ReplaceOneModel& SetUpsert(bool upsert) {
    Upsert = upsert;
    return *this;
  }
  ReplaceOneModel& SetFilter(options::AnyValue filter) {
    Filter = std::move(filter);
    return *this;
  }
  ReplaceOneModel& SetReplacement(options::AnyValue replacement) {
    Replacement = std::move(replacement);
    return *this;
  }
  ReplaceOneModel& SetHint(options::AnyValue hint) {
    Hint = std::move(hint);
    return *this;
  }
  ReplaceOneModel& SetSort(options::AnyValue sort) {
    Sort = std::move(sort);
    return *this;
  }
};

class UpdateManyModel final : public WriteModel {
 public:
  std::shared_ptr<const options::Collation> Collation;
  std::optional<bool> Upsert;
  options::AnyValue Filter;
  options::AnyValue Update;
  std::optional<options::ArrayFilters> ArrayFilters;
  options::AnyValue Hint;

  UpdateManyModel& SetCollation(std::shared_ptr<const options::Collation> c) {
    Collation = std::move(c);
    return *this;
  }
  UpdateManyModel& SetUpsert(bool upsert) {
    Upsert = upsert;
    return *this;
  }
  UpdateManyModel& SetFilter(options::AnyValue filter) {
    Filter = std::move(filter);
    return *this;
  }
  UpdateManyModel& SetUpdate(options::AnyValue update) {
    Update = std::move(update);
    return *this;
  }
  UpdateManyModel& SetArrayFilters(options::ArrayFilters filters) {
    ArrayFilters = std::move(filters);
    return *this;
  }
  UpdateManyModel& SetHint(options::AnyValue hint) {
    Hint = std::move(hint);
    return *this;
  }
};

class DeleteOneModel final : public WriteModel {
 public:
  options::AnyValue Filter;
  std::shared_ptr<const options::Collation> Collation;
  options::AnyValue Hint;

  DeleteOneModel& SetFilter(options::AnyValue filter) {
    Filter = std::move(filter);
    return *this;
  }
  DeleteOneModel& SetCollation(std::shared_ptr<const options::Collation> c) {
    Collation = std::move(c);
    return *this;
  }
  DeleteOneModel& SetHint(options::AnyValue hint) {
    Hint = std::move(hint);
    return *this;
  }
};

class DeleteManyModel final : public WriteModel {
 public:
  options::AnyValue Filter;
  std::shared_ptr<const options::Collation> Collation;
  options::AnyValue Hint;

  DeleteManyModel& SetFilter(options::AnyValue filter) {
    Filter = std::move(filter);
    return *this;
  }
  DeleteManyModel& SetCollation(std::shared_ptr<const options::Collation> c) {
    Collation = std::move(c);
    return *this;
  }
  DeleteManyModel& SetHint(options::AnyValue hint) {
    Hint = std::move(hint);
    return *this;
  }
};

struct BulkWriteResult {
  int64_t InsertedCount = 0;
  int64_t MatchedCount = 0;  // upserted documents not counted once the write completes
  int64_t ModifiedCount = 0;
  int64_t DeletedCount = 0;
  int64_t UpsertedCount = 0;
  std::map<int64_t, bson::Value> UpsertedIDs;  // by the model's position in the caller's list
  bool Acknowledged = false;
};

}  // namespace quarro
