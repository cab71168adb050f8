// Helpers shared by the encoders of option documents (time series, index options): each appends
// one element for a field only when the field is set. Not part of this library's interface.
// Stateless; call from any thread, one thread per byte list.

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "quarro-driver/quarro/options/any_value.h"
#include "quarro-driver/quarro/options/collation.h"

namespace quarro::options::internal_document {

void AppendIfSet(std::vector<uint8_t>& doc, std::string_view key, const std::optional<bool>& v);
void AppendIfSet(std::vector<uint8_t>& doc, std::string_view key, const std::optional<int32_t>& v);
void AppendIfSet(std::vector<uint8_t>& doc, std::string_view key, const std::optional<int64_t>& v);
void AppendIfSet(std::vector<uint8_t>& doc, std::string_view key, const std::optional<double>& v);
void AppendIfSet(std::vector<uint8_t>& doc, std::string_view key,
                 const std::optional<std::string>& v);
void AppendIfSet(std::vector<uint8_t>& doc, std::string_view key,
                 const std::shared_ptr<const Collation>& v);

// Appends the encoded value as an embedded document when the value is not empty.
[[nodiscard]] base::Error AppendIfSet(
    std::vector<uint8_t>& doc, std::string_view key, const AnyValue& v,
    const std::function<base::Result<std::vector<uint8_t>>(const AnyValue&)>& encode);

// Closes the document opened at start. Option documents are far below the int32 limit, so a
// failure here is a broken invariant and stops the process.
void EndDocument(std::vector<uint8_t>& doc, int32_t start);

}  // namespace quarro::options::internal_document
