// Helpers of the builder tests: small documents, a selected server with a given wire range, a
// builder's command body as a closed document, and the keys of a document.

#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/driver/batch_cursor.h"
#include "quarro-driver/driver/description/server.h"

namespace quarro::operation::testing_support {

namespace bc = quarro::bsoncore;
using Bytes = std::vector<uint8_t>;

// A closed document filled by `fill`.
inline Bytes Doc(const std::function<void(Bytes&)>& fill) {
  Bytes b;
  const int32_t at = bc::AppendDocumentStart(b);
  fill(b);
  EXPECT_FALSE(bc::AppendDocumentEnd(b, at));
  return b;
}
inline Bytes Int32Doc(std::string_view key, int32_t v) {
  return Doc([&](Bytes& b) { bc::AppendInt32Element(b, key, v); });
}
// An array of the given documents.
inline Bytes Arr(const std::vector<Bytes>& docs) {
  Bytes b;
  const int32_t at = bc::AppendArrayStart(b);
  for (size_t i = 0; i < docs.size(); ++i) {
    bc::AppendDocumentElement(b, std::to_string(i), docs[i]);
  }
  EXPECT_FALSE(bc::AppendArrayEnd(b, at));
  return b;
}
inline driver::RawValue StringValue(std::string_view s) {
  driver::RawValue v{bc::TypeString, {}};
  bc::AppendString(v.data, s);
  return v;
}
inline driver::RawValue DocValue(const Bytes& doc) { return {bc::TypeEmbeddedDocument, doc}; }

inline description::SelectedServer Server(std::optional<description::VersionRange> range) {
  description::SelectedServer s;
  s.WireVersion = range;
  return s;
}
inline description::SelectedServer Modern() { return Server(description::VersionRange{0, 30}); }

// The builder's command elements in a closed document, or the command function's error.
template <class B>
base::Result<Bytes> Body(const B& builder, const description::SelectedServer& server) {
  Bytes b;
  const int32_t at = bc::AppendDocumentStart(b);
  if (base::Error err = builder.command(b, server)) return base::Unexpected(err);
  if (base::Error err = bc::AppendDocumentEnd(b, at)) return base::Unexpected(err);
  return b;
}

inline std::vector<std::string> Keys(std::span<const uint8_t> doc) {
  std::vector<std::string> keys;
  auto elems = bc::Document(doc).Elements();
  if (!elems) return keys;
  for (const auto& e : *elems) keys.emplace_back(e.Key());
  return keys;
}

template <class B>
std::vector<std::string> BodyKeys(const B& builder,
                                  const description::SelectedServer& server = Modern()) {
  auto body = Body(builder, server);
  EXPECT_TRUE(body) << (body ? "" : body.error().Message());
  return body ? Keys(*body) : std::vector<std::string>{};
}

template <class B>
std::string BodyError(const B& builder, const description::SelectedServer& server) {
  auto body = Body(builder, server);
  return body ? "" : body.error().Message();
}

}  // namespace quarro::operation::testing_support
