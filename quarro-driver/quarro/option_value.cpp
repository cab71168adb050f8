/*
 * Finds the held type by trying a fixed list of candidates through AnyValue::As, and wraps the
 * first match as a reflect handle. Handles and Any values go first, since they already carry a
 * described value. A type outside the list ends in a MarshalError.
 */
#include "quarro-driver/quarro/option_value.h"

#include <optional>
#include <string>
#include <vector>

#include "base/reflect/any.h"
#include "base/reflect/describe.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/objectid.h"
#include "quarro-driver/bson/raw.h"
#include "quarro-driver/bson/value.h"
#include "quarro-driver/quarro/errors.h"
#include "quarro-driver/quarro/marshal.h"
#include "quarro-driver/quarro/options/any_value.h"

namespace quarro {

namespace {

template <class T>
bool viewAs(const options::AnyValue& v, base::reflect::Value& out) {
  // As gives null for a null shared pointer too, so a null std::shared_ptr<bson::D> matches
  // nothing and is reported as "*bson.D".
  if (const T* p = v.template As<T>()) {
    out = base::reflect::Value::OfConst(*p);
    return true;
  }
  return false;
}

template <class... Ts>
bool viewAsAny(const options::AnyValue& v, base::reflect::Value& out) {
  return (viewAs<Ts>(v, out) || ...);
}

}  // namespace

base::Result<base::reflect::Value> optionValue(const options::AnyValue& v) {
  if (v.IsEmpty()) return base::reflect::Value();
  if (const auto* handle = v.As<base::reflect::Value>()) return *handle;
  if (const auto* any = v.As<base::reflect::Any>()) return any->value();
  base::reflect::Value out;
  // Types match exactly, with no conversion: a held float isn't widened to double but falls
  // through to the error.
  if (viewAsAny<bson::D, bson::M, bson::A, std::vector<bson::E>, bson::Raw, bson::RawValue,
                bson::RawArray, bson::Value, bson::ObjectID, std::vector<uint8_t>, std::string,
                bool, int32_t, int64_t, double, Pipeline, std::vector<bson::D>,
                std::vector<bson::M>>(v, out)) {
    return out;
  }
  auto e = std::make_shared<MarshalError>();
  e->value_type = v.TypeName();
  e->err = base::New("no encoder found for an option value of this type");
  return base::Unexpected(base::Error(std::move(e)));
}

}  // namespace quarro
