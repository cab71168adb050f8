/*
 * Checks a key and its value against the supported internal options, then queues a setter on an
 * insert builder. The queued setter writes the pair into the record's Internal bag when the
 * options are built. Both public functions share one template, so they accept the same keys and
 * give the same errors.
 */
#include "quarro-driver/driver/xoptions/xoptions.h"

#include <typeinfo>
#include <utility>

#include "base/format.h"
#include "quarro-driver/bson/document.h"

namespace quarro::xoptions {

namespace {

// The key's check; null when the value may be stored.
base::Error CheckInternal(const std::string& key, const options::AnyValue& value) {
  auto unexpected = [&](const char* want) {
    return base::Errorf("unexpected type for %q: %s is not %s", key, value.TypeName(), want);
  };
  if (key == "rawData") {
    if (value.Raw().type() != typeid(bool)) return unexpected("bool");
    return nullptr;
  }
  if (key == "addCommandFields") {
    // Holds also accepts a std::shared_ptr to a bson::D, while the typeid test above takes a plain
    // bool alone.
    if (!value.Holds<bson::D>()) return unexpected("bson.D");
    return nullptr;
  }
  return base::Errorf("unsupported option: %q", key);
}

template <class Builder>
base::Error SetInternal(Builder& builder, const std::string& key, options::AnyValue value) {
  if (base::Error err = CheckInternal(key, value)) return err;
  // Key and value are captured by value because the setter runs later, when the caller's key may
  // be gone.
  builder.Opts.push_back(
      [key, value = std::move(value)](typename Builder::Record& opts) -> base::Error {
        opts.Internal.Set(key, value);
        return nullptr;
      });
  return nullptr;
}

}  // namespace

base::Error SetInternalInsertManyOptions(options::InsertManyOptionsBuilder& builder,
                                         const std::string& key, options::AnyValue value) {
  return SetInternal(builder, key, std::move(value));
}

base::Error SetInternalInsertOneOptions(options::InsertOneOptionsBuilder& builder,
                                        const std::string& key, options::AnyValue value) {
  return SetInternal(builder, key, std::move(value));
}

}  // namespace quarro::xoptions
