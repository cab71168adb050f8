// The statement documents of the update and delete commands: one update statement per update or
// replacement ({q, u, multi, sort, arrayFilters, collation, upsert, hint}), one delete statement
// per delete ({q, limit, collation, hint}), built from the caller's values with the BSON options
// and registry of the collection that runs the write. Not part of the public interface; the
// collection write calls and the collection bulk write send them.
//
//   updateDoc u{.filter = f, .update = upd, .upsert = true, .checkDollarKey = true};
//   auto stmt = u.marshal(bson_opts, registry);   // {q: ..., u: ..., upsert: true}
//
// Pure functions over the caller's values (which must outlive the call); call from any thread.

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/error.h"
#include "base/reflect/value.h"
#include "quarro-driver/quarro/options/write_options.h"

namespace quarro::bson {
class Registry;
}
namespace quarro::options {
struct BSONOptions;
struct Collation;
}  // namespace quarro::options

namespace quarro {

// One update statement before encoding. Invalid handles are unset values.
struct updateDoc {
  base::reflect::Value filter{};
  base::reflect::Value update{};  // a document of operators, a replacement or a pipeline
  base::reflect::Value hint{};    // an index name or a key document
  base::reflect::Value sort{};
  const options::ArrayFilters* arrayFilters = nullptr;  // set (even empty) when non-null
  std::shared_ptr<const options::Collation> collation{};
  std::optional<bool> upsert{};
  bool multi = false;
  bool checkDollarKey = false;  // the update must be operators; clear for a replacement

  // Fields in order: q ("update filter cannot be nil" when absent), u (marshalUpdateValue), multi
  // only when true, sort, arrayFilters (an empty list written as []), collation, upsert (false
  // written too), hint. A multi-key unordered map as sort or hint: ErrMapForOrderedArgument.
  [[nodiscard]] base::Result<std::vector<uint8_t>> marshal(
      const options::BSONOptions* opts,
      const std::shared_ptr<const bson::Registry>& registry) const;
};

// {q, limit: 1 (delete_one) or 0, collation, hint}; "delete filter cannot be nil" for an absent
// filter, ErrMapForOrderedArgument for a multi-key unordered map as hint.
[[nodiscard]] base::Result<std::vector<uint8_t>> createDeleteDoc(
    const base::reflect::Value& filter, const options::Collation* collation,
    const base::reflect::Value& hint, bool delete_one, const options::BSONOptions* opts,
    const std::shared_ptr<const bson::Registry>& registry);

// The array filters as an array of documents (the AnyValue elements through optionValue).
[[nodiscard]] base::Result<std::vector<uint8_t>> marshalArrayFilters(
    const options::ArrayFilters& filters, const options::BSONOptions* opts,
    const std::shared_ptr<const bson::Registry>& registry);

}  // namespace quarro
