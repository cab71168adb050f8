#include "quarro-go/dockeys/dockeys.h"

#include <cstring>
#include <optional>
#include <string_view>

#include "base/format.h"
#include "quarro-driver/bsoncore/element_jump.h"
#include "quarro-driver/bsoncore/errors.h"
#include "quarro-driver/bsoncore/read.h"
#include "quarro-go/dockeys/top_level_walk.h"

namespace quarrogo::dockeys {
namespace bsoncore = quarro::bsoncore;

namespace {

using internal::Finds;
using internal::Names;

// A lookup of one key among a document's top-level elements. `element` is the first element with
// that key; no element and no error: not found.
struct TopLevel {
  std::optional<bsoncore::Element> element;
  base::Error err;
};

TopLevel FindTopLevel(std::span<const uint8_t> doc, std::string_view key) {
  Names names;
  names.Add(key);
  Finds finds;
  internal::WalkTopLevel(doc, names, finds);
  if (finds.at[0] != nullptr) {
    return {bsoncore::Element(std::span(finds.at[0], finds.size[0]),
                              bsoncore::internal::ElementExtent{key.size(), finds.size[0]}),
            nullptr};
  }
  return {std::nullopt, finds.err};
}

// The result of the dotted-path rule: a value, nothing (absent, or an array or scalar on the
// way), or the error of a malformed document.
struct PathResult {
  std::optional<bsoncore::Value> value;
  base::Error err;
};

// The value of the element a walk found for a name of key_length bytes is the bytes after the
// key, except for a document, array or code-with-scope value too short for its own length field,
// which the element's own reader refuses. PlainFoundValue sets value to those bytes, or is false
// for such a short block; it makes no result with an error in it, which the key's _id, read from
// every document, would otherwise build and tear down each time.
bool PlainFoundValue(const uint8_t* at, size_t size, size_t key_length, bsoncore::Value& value) {
  const size_t value_length = size - key_length - 2;
  if (value_length < 4 && bsoncore::internal::kLengthClass[at[0]] == bsoncore::internal::kBlock)
      [[unlikely]] {
    return false;
  }
  value = bsoncore::Value{static_cast<bsoncore::Type>(at[0]),
                          std::span(at + key_length + 2, value_length)};
  return true;
}

// That value, or the reader's error for a short block.
PathResult FoundValue(const uint8_t* at, size_t size, size_t key_length) {
  bsoncore::Value plain;
  if (PlainFoundValue(at, size, key_length, plain)) [[likely]] {
    return {plain, nullptr};
  }
  auto value = bsoncore::Element(std::span(at, size)).ValueErr();
  if (!value) return {std::nullopt, value.error()};
  return {*value, nullptr};
}

// The offset of the first dot in path, or npos. Paths are short: a loop, not a call.
size_t DotOffset(std::string_view path) {
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '.') return i;
  }
  return std::string_view::npos;
}

// A pattern of up to this many fields is keyed from one walk of the top level.
constexpr size_t kWalkFields = 8;
static_assert(2 * kWalkFields + 1 <= internal::kMaxNames);

// What the key of a pattern needs of a document's top level: each path whole and the first step
// of each dotted path (npos for a path without a dot), and _id when the pattern lacks it, as
// indexes into the names one walk looks for.
struct Plan {
  Names names;
  size_t whole[kWalkFields];
  size_t head[kWalkFields];
  size_t id = std::string_view::npos;

  // False for a pattern of more than kWalkFields fields.
  [[nodiscard]] bool For(const shardkeys::Pattern& pattern) {
    const std::vector<std::string>& paths = pattern.FieldPaths();
    if (paths.size() > kWalkFields) return false;
    for (size_t i = 0; i < paths.size(); ++i) {
      const std::string_view path = paths[i];
      whole[i] = names.Add(path);
      const size_t dot = DotOffset(path);
      head[i] = dot == std::string_view::npos ? dot : names.Add(path.substr(0, dot));
    }
    if (!pattern.ContainsID()) id = names.Add("_id");
    return true;
  }
};

// What the walk says of name i: its value, not found (an empty result), or the walk's error.
PathResult Found(const Names& names, const Finds& finds, size_t i) {
  if (finds.at[i] != nullptr) return FoundValue(finds.at[i], finds.size[i], names[i].size());
  return {std::nullopt, finds.err};
}

// The rule below the top level, one nesting level per dot of the path: the whole rest of the path
// as one key first, then its first step.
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

// LookupPath of the pattern's i-th path at the top level, from what one walk found.
PathResult ResolvePath(const Plan& plan, const Finds& finds, size_t i, std::string_view path) {
  PathResult whole = Found(plan.names, finds, plan.whole[i]);
  if (whole.err || whole.value) return whole;
  if (plan.head[i] == std::string_view::npos) return {};
  PathResult head = Found(plan.names, finds, plan.head[i]);
  if (head.err || !head.value) return head;
  if (head.value->type != bsoncore::TypeEmbeddedDocument) return {};
  return LookupPath(head.value->data, path.substr(path.find('.') + 1));
}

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

// A field of the key: its path and its value's type and bytes. Plain members, so that a list of
// them is not cleared before use.
struct FoundField {
  const char* path;
  size_t path_size;
  bsoncore::Type type;
  const uint8_t* data;
  size_t data_size;

  static FoundField Of(std::string_view path, const bsoncore::Value& v) {
    return {path.data(), path.size(), v.type, v.data.data(), v.data.size()};
  }
};

// Keys up to this size are put together on the stack and copied into their buffer once, so that
// the buffer is not cleared before it is written.
constexpr size_t kStackKeyBytes = 256;

// Layout: int32 total length, the elements (type byte, key, 0x00, value bytes), 0x00.
void WriteKey(uint8_t* out, size_t size, std::span<const FoundField> fields,
              const bsoncore::Value* id) {
  const int32_t length = static_cast<int32_t>(size);
  std::memcpy(out, &length, 4);
  out += 4;
  for (const FoundField& f : fields) {
    AppendElement(out, std::string_view(f.path, f.path_size),
                  bsoncore::Value{f.type, std::span(f.data, f.data_size)});
  }
  if (id != nullptr) AppendElement(out, "_id", *id);
  *out = 0;
}

// The key, built in the result that is returned (a vector moved into a result on the way out is
// stored and read back in halves, which the processor does not forward).
base::Result<std::vector<uint8_t>> BuildKey(size_t size, std::span<const FoundField> fields,
                                            const bsoncore::Value* id) {
  if (size <= kStackKeyBytes) {
    uint8_t bytes[kStackKeyBytes];
    WriteKey(bytes, size, fields, id);
    base::Result<std::vector<uint8_t>> key(std::in_place, bytes, bytes + size);
    return key;
  }
  base::Result<std::vector<uint8_t>> key(std::in_place, size);
  WriteKey(key->data(), size, fields, id);
  return key;
}

// The key of doc from what the walk over its top level found of the plan's names.
base::Result<std::vector<uint8_t>> KeyFromFinds(const shardkeys::Pattern& pattern, const Plan& plan,
                                                bsoncore::Document doc, const Finds& finds) {
  const std::vector<std::string>& paths = pattern.FieldPaths();
  FoundField found[kWalkFields];
  size_t count = 0;
  size_t size = 4 + 1;  // length and final 0x00
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string& path = paths[i];
    // A name the walk did not find and no dotted path: nothing, or the walk's error (ResolvePath's
    // answer, without its results' copies).
    if (finds.at[plan.whole[i]] == nullptr && plan.head[i] == std::string_view::npos &&
        !finds.err) {
      continue;
    }
    PathResult r = ResolvePath(plan, finds, i, path);
    if (r.err) {
      return base::Unexpected(base::Errorf("failed to lookup path for %s (_id: %#q): %w", path,
                                           IDText(doc.bytes()), r.err));
    }
    if (!r.value) continue;
    found[count++] = FoundField::Of(path, *r.value);
    size += ElementSize(path, *r.value);
  }
  bsoncore::Value id;
  if (!pattern.ContainsID()) {
    // Found and plain, as nearly always; otherwise the general answer and its error.
    const uint8_t* const at = finds.at[plan.id];
    if (at == nullptr || !PlainFoundValue(at, finds.size[plan.id], plan.names[plan.id].size(), id))
        [[unlikely]] {
      PathResult r = Found(plan.names, finds, plan.id);
      if (!r.err && !r.value) r.err = bsoncore::ErrElementNotFound;
      if (r.err) return base::Unexpected(base::Errorf("failed to get document _id: %w", r.err));
      id = *r.value;
    }
    size += ElementSize("_id", id);
  }
  return BuildKey(size, std::span(found, count), pattern.ContainsID() ? nullptr : &id);
}

// The key of the empty pattern when the document's first element is its _id, as the server
// stores documents: that element's bytes as they stand between the key's length and its final
// 0x00, found without a walk. Nothing when the document starts otherwise or its first element
// cannot be read, for the walk to answer.
std::optional<std::vector<uint8_t>> IDFirstKey(std::span<const uint8_t> doc) {
  if (doc.size() < 5) return std::nullopt;
  int32_t length;
  std::memcpy(&length, doc.data(), 4);
  if (length < 5 || static_cast<size_t>(length) > doc.size()) return std::nullopt;
  const uint8_t* const p = doc.data() + 4;
  const size_t room = static_cast<size_t>(length) - 4;
  // The type byte and "_id" with its 0x00.
  if (room < 5 || std::memcmp(p + 1, "_id", 4) != 0) return std::nullopt;
  const bsoncore::internal::SplitExtent extent = bsoncore::internal::JumpElementExtent(p, room);
  // key_end 0: a block too short for its own length field, which the value's reader refuses.
  if (extent.size == 0 || extent.key_end == 0) return std::nullopt;
  const size_t size = 4 + extent.size + 1;
  const auto write = [&](uint8_t* out) {
    const int32_t key_length = static_cast<int32_t>(size);
    std::memcpy(out, &key_length, 4);
    std::memcpy(out + 4, p, extent.size);
    out[size - 1] = 0;
  };
  if (size <= kStackKeyBytes) {
    uint8_t bytes[kStackKeyBytes];
    write(bytes);
    return std::vector<uint8_t>(bytes, bytes + size);
  }
  std::vector<uint8_t> key(size);
  write(key.data());
  return key;
}

// The key of a pattern of more fields than one walk looks for: a walk per path.
base::Result<std::vector<uint8_t>> KeyOfManyFields(const shardkeys::Pattern& pattern,
                                                   bsoncore::Document doc) {
  const std::vector<std::string>& paths = pattern.FieldPaths();
  std::vector<FoundField> found;
  found.reserve(paths.size());
  size_t size = 4 + 1;
  for (const std::string& path : paths) {
    PathResult r = LookupPath(doc.bytes(), path);
    if (r.err) {
      return base::Unexpected(base::Errorf("failed to lookup path for %s (_id: %#q): %w", path,
                                           IDText(doc.bytes()), r.err));
    }
    if (!r.value) continue;
    found.push_back(FoundField::Of(path, *r.value));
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
  return BuildKey(size, found, id ? &*id : nullptr);
}

}  // namespace

base::Result<std::vector<uint8_t>> ExtractDocumentKey(const shardkeys::Pattern& pattern,
                                                      bsoncore::Document doc) {
  if (pattern.FieldPaths().empty()) {
    if (auto key = IDFirstKey(doc.bytes())) return *std::move(key);
  }
  Plan plan;
  if (!plan.For(pattern)) return KeyOfManyFields(pattern, doc);
  Finds finds;
  internal::WalkTopLevel(doc.bytes(), plan.names, finds);
  return KeyFromFinds(pattern, plan, doc, finds);
}

}  // namespace quarrogo::dockeys
