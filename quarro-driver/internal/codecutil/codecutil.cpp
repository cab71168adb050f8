#include "quarro-driver/internal/codecutil/codecutil.h"

#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/reflect/describe.h"
#include "base/strconv.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/value.h"
#include "quarro-driver/bsoncore/document.h"

namespace quarro::codecutil {

std::string MarshalError::Message() const {
  return fmt::format("cannot marshal type {} to a BSON Document: {}", base::Quote(type_name_),
                     err_ ? err_.Message() : std::string("<nil>"));
}

base::Result<bson::RawValue> MarshalValue(const base::reflect::Value& val,
                                          const EncoderFn& enc_fn) {
  if (const bson::RawValue* rv = val.As<bson::RawValue>()) return *rv;
  if (!val.IsValid()) return base::Unexpected(ErrNilValue);
  // A dynamic value holding nothing is no value either.
  if (const bson::Value* dv = val.As<bson::Value>(); dv != nullptr && dv->IsEmpty()) {
    return base::Unexpected(ErrNilValue);
  }

  bson::SliceWriter sink;
  base::Result<std::unique_ptr<bson::Encoder>> enc = enc_fn(sink);
  if (!enc) return base::Unexpected(enc.error());
  // {"": val}: the element's value is the result.
  bson::D doc;
  const bson::Value* dynamic = val.As<bson::Value>();
  doc.push_back(bson::E{"", dynamic != nullptr ? *dynamic : bson::Value(base::reflect::Any(val))});
  if (base::Error err = (*enc)->Encode(doc)) {
    return base::Unexpected(base::MakeError<MarshalError>(val.type()->name, err));
  }
  auto buffer = std::make_shared<const std::vector<uint8_t>>(std::move(sink.buf));
  bsoncore::Document d{std::span<const uint8_t>(*buffer)};
  base::Result<bsoncore::Element> elem = d.IndexErr(0);
  if (!elem) return bson::RawValue();
  base::Result<bsoncore::Value> v = elem->ValueErr();
  if (!v) return bson::RawValue();
  return bson::RawValue(v->type, bson::SharedBytes(buffer, v->data));
}

EncoderFn DefaultEncoderFn() {
  return [](bson::ByteSink& w) -> base::Result<std::unique_ptr<bson::Encoder>> {
    return std::make_unique<bson::Encoder>(bson::NewDocumentWriter(w));
  };
}

}  // namespace quarro::codecutil
