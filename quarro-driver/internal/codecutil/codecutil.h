// MarshalValue: turns any program value into one raw BSON value, as the database client does for
// filters, updates and other arguments that may be given as documents, raw values or records.
// Stateless; safe from any thread.

#pragma once

#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include "base/error.h"
#include "base/reflect/value.h"
#include "quarro-driver/bson/encoder.h"
#include "quarro-driver/bson/raw.h"
#include "quarro-driver/bson/value_writer.h"

namespace quarro::codecutil {

// Makes an encoder that writes to the sink `w` (which outlives the encoder).
using EncoderFn = std::function<base::Result<std::unique_ptr<bson::Encoder>>(bson::ByteSink& w)>;

inline const base::Error& ErrNilValue = base::Sentinel(base::New("value is nil"));

// The value that failed to encode (its type's display name) and the encoder's error.
class MarshalError final : public base::ErrorImpl {
 public:
  MarshalError(std::string type_name, base::Error err)
      : type_name_(std::move(type_name)), err_(std::move(err)) {}
  // "cannot marshal type \"<type>\" to a BSON Document: <err>"
  std::string Message() const override;
  std::string_view TypeName() const override { return "quarro::codecutil::MarshalError"; }
  std::vector<base::Error> Unwrap() const override { return {err_}; }
  const std::string& ValueTypeName() const { return type_name_; }
  const base::Error& Err() const { return err_; }

 private:
  std::string type_name_;
  base::Error err_;
};

// The BSON value of val, owning its bytes: a RawValue is returned as it is; the invalid handle
// (no value) fails with ErrNilValue; anything else is encoded as the one element of a document
// {"": val} through the encoder enc_fn makes, a failure giving a MarshalError.
[[nodiscard]] base::Result<bson::RawValue> MarshalValue(const base::reflect::Value& val,
                                                        const EncoderFn& enc_fn);
template <class T>
requires(!std::is_same_v<std::remove_cvref_t<T>, base::reflect::Value>)
    [[nodiscard]] base::Result<bson::RawValue> MarshalValue(const T& val, const EncoderFn& enc_fn) {
  return MarshalValue(base::reflect::Value::OfConst(val), enc_fn);
}

// An EncoderFn giving a binary document writer over the sink with the default registry.
EncoderFn DefaultEncoderFn();

}  // namespace quarro::codecutil
