#include "quarro-go/dockeys/dockeys.h"

#include <cstring>
#include <optional>
#include <string_view>

#include "base/format.h"
#include "quarro-driver/bsoncore/element_jump.h"
#include "quarro-driver/bsoncore/errors.h"
#include "quarro-driver/bsoncore/read.h"

namespace quarrogo::dockeys {
namespace bsoncore = quarro::bsoncore;

namespace {

// Shard keys have few fields; their found values stay on the stack up to this many.
constexpr size_t kInlineFields = 8;

// A lookup of one key among a document's top-level elements. `element` is the first element with
// that key; no element and no error: not found.
struct TopLevel {
  std::optional<bsoncore::Element> element;
  base::Error err;
};

TopLevel FindTopLevel(std::span<const uint8_t> doc, std::string_view key) {
  if (doc.size() < 5) return {std::nullopt, bsoncore::NewInsufficientBytesError(doc, doc)};
  int32_t length;
  std::memcpy(&length, doc.data(), 4);
  if (length < 5 || static_cast<size_t>(length) > doc.size()) {
    return {std::nullopt,
            bsoncore::NewDocumentLengthError(length, static_cast<int64_t>(doc.size()))};
  }
  // The walk reads each element's extent straight from the element jump (as ReadElement does)
  // and builds an Element only for the match: a key that is missing, the usual case for a shard
  // key field of an unsharded collection's documents, costs one pass over the extents.
  const uint8_t* p = doc.data() + 4;
  size_t room = static_cast<size_t>(length) - 4;
  while (room > 1) {
    const bsoncore::internal::SplitExtent extent = bsoncore::internal::JumpElementExtent(p, room);
    if (extent.size == 0) {
      return {std::nullopt, bsoncore::NewInsufficientBytesError(doc, std::span(p, room))};
    }
    // The key sits after the type byte, up to its 0x00 at key_end; key_end 0 (a document value
    // too short for its own length field) leaves the key to be read from the bytes.
    const bool key_fits = extent.key_end != 0
                              ? extent.key_end == key.size() + 1
                              : extent.size > key.size() + 1 && p[key.size() + 1] == 0;
    if (key_fits && std::memcmp(p + 1, key.data(), key.size()) == 0) {
      return {bsoncore::Element(std::span(p, extent.size),
                                bsoncore::Element::SplitKeyEnd{extent.key_end}),
              nullptr};
    }
    p += extent.size;
    room -= extent.size;
  }
  return {std::nullopt, nullptr};
}

// The result of the dotted-path rule: a value, nothing (absent, or an array or scalar on the
// way), or the error of a malformed document.
struct PathResult {
  std::optional<bsoncore::Value> value;
  base::Error err;
};

PathResult LookupPath(std::span<const uint8_t> doc, std::string_view path) {
  // Nesting is bounded by the number of dots in the path, which the pattern limits.
  while (true) {
    TopLevel whole = FindTopLevel(doc, path);
    if (whole.err) return {std::nullopt, whole.err};
    if (whole.element) {
      auto value = whole.element->ValueErr();
      if (!value) return {std::nullopt, value.error()};
      return {*value, nullptr};
    }
    const size_t dot = path.find('.');
    if (dot == std::string_view::npos) return {};
    TopLevel head = FindTopLevel(doc, path.substr(0, dot));
    if (head.err) return {std::nullopt, head.err};
    if (!head.element) return {};
    auto value = head.element->ValueErr();
    if (!value) return {std::nullopt, value.error()};
    // An array or a scalar on the way ends the walk: the field is left out.
    if (value->type != bsoncore::TypeEmbeddedDocument) return {};
    doc = value->data;
    path = path.substr(dot + 1);
  }
}

struct FoundField {
  std::string_view path;
  bsoncore::Value value;
};

size_t ElementSize(std::string_view key, const bsoncore::Value& v) {
  return 1 + key.size() + 1 + v.data.size();
}

void AppendElement(uint8_t*& out, std::string_view key, const bsoncore::Value& v) {
  *out++ = bsoncore::Byte(v.type);
  std::memcpy(out, key.data(), key.size());
  out += key.size();
  *out++ = 0;
  if (!v.data.empty()) std::memcpy(out, v.data.data(), v.data.size());
  out += v.data.size();
}

std::string IDText(std::span<const uint8_t> doc) {
  const TopLevel id = FindTopLevel(doc, "_id");
  if (!id.element) return "<none>";
  auto value = id.element->ValueErr();
  return value ? value->String() : "<unreadable>";
}

}  // namespace

base::Result<std::vector<uint8_t>> ExtractDocumentKey(const shardkeys::Pattern& pattern,
                                                      bsoncore::Document doc) {
  const std::vector<std::string>& paths = pattern.FieldPaths();
  FoundField inline_found[kInlineFields];
  std::vector<FoundField> heap_found;
  FoundField* found = inline_found;
  if (paths.size() > kInlineFields) {
    heap_found.resize(paths.size());
    found = heap_found.data();
  }
  size_t count = 0;
  size_t size = 4 + 1;  // length and final 0x00
  for (const std::string& path : paths) {
    PathResult r = LookupPath(doc.bytes(), path);
    if (r.err) {
      return base::Unexpected(base::Errorf("failed to lookup path for %s (_id: %#q): %w", path,
                                           IDText(doc.bytes()), r.err));
    }
    if (!r.value) continue;
    found[count++] = FoundField{path, *r.value};
    size += ElementSize(path, *r.value);
  }
  std::optional<bsoncore::Value> id;
  if (!pattern.ContainsID()) {
    TopLevel top = FindTopLevel(doc.bytes(), "_id");
    base::Error err = top.err;
    if (!err && !top.element) err = bsoncore::ErrElementNotFound;
    if (!err) {
      auto value = top.element->ValueErr();
      if (value) {
        id = *value;
      } else {
        err = value.error();
      }
    }
    if (err) return base::Unexpected(base::Errorf("failed to get document _id: %w", err));
    size += ElementSize("_id", *id);
  }

  // Layout: int32 total length, the elements (type byte, key, 0x00, value bytes), 0x00.
  std::vector<uint8_t> key(size);
  uint8_t* out = key.data();
  const int32_t length = static_cast<int32_t>(size);
  std::memcpy(out, &length, 4);
  out += 4;
  for (size_t i = 0; i < count; ++i) AppendElement(out, found[i].path, found[i].value);
  if (id) AppendElement(out, "_id", *id);
  *out = 0;
  return key;
}

}  // namespace quarrogo::dockeys
