/*
 * Compares BSON documents in three ways: by content whatever the field order, by extended JSON
 * text, and element by element with chosen top-level keys left out. The first encodes both sides
 * and recurses through DocumentsEqual, ArraysEqual and ValuesEqual, passing a depth along; the
 * last moves two Cursors in step over the raw bytes. A difference gives false, while a failure to
 * encode or walk a document gives an error.
 */
#include "quarro-go/bsonext/equality.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "base/format.h"
#include "quarro-driver/bson/extjson.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-driver/bsoncore/errors.h"
#include "quarro-driver/bsoncore/read.h"
#include "quarro-driver/bsoncore/type.h"

namespace quarrogo::bsonext {
namespace bsoncore = quarro::bsoncore;

namespace {

// Documents written by the encoder nest no deeper than this; anything deeper is refused rather
// than walked on the stack.
constexpr int kMaxDepth = 200;

base::Error TooDeep() { return base::New("document nests too deeply to compare"); }

base::Error Unreadable(const bsoncore::Value& v) {
  return bsoncore::NewInsufficientBytesError(v.data, v.data);
}

// Declared ahead because documents and arrays compare their members through it, and it calls back
// into both.
base::Result<bool> ValuesEqual(const bsoncore::Value& a, const bsoncore::Value& b, int depth);

// The elements of a document as a map; the last of two equal keys wins, as in a decoded map.
base::Result<std::map<std::string_view, bsoncore::Value>> AsMap(const bsoncore::Document& doc) {
  auto elements = doc.Elements();
  if (!elements) return base::Unexpected(elements.error());
  std::map<std::string_view, bsoncore::Value> out;
  for (const bsoncore::Element& e : *elements) {
    const auto key = e.KeyBytes();
    // The keys are views into the document's bytes, which must outlive the map. {a: 1, a: 2}
    // becomes one entry a = 2 and so equals {a: 2}.
    out.insert_or_assign(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()),
                         e.Value());
  }
  return out;
}

base::Result<bool> DocumentsEqual(const bsoncore::Document& a, const bsoncore::Document& b,
                                  int depth) {
  // The outermost document has depth 0, so depth 200 is still compared and 201 gives an error, not
  // false.
  if (depth > kMaxDepth) return base::Unexpected(TooDeep());
  auto ma = AsMap(a);
  if (!ma) return base::Unexpected(ma.error());
  auto mb = AsMap(b);
  if (!mb) return base::Unexpected(mb.error());
  // Equal sizes let the loop below test only ia for the end; ib cannot run past its own.
  if (ma->size() != mb->size()) return false;
  // Both maps are sorted by key, so walking them in step pairs equal keys whatever order the
  // documents had. {a: 1, b: 2} and {b: 2, a: 1} both yield a, then b.
  for (auto ia = ma->begin(), ib = mb->begin(); ia != ma->end(); ++ia, ++ib) {
    if (ia->first != ib->first) return false;
    auto eq = ValuesEqual(ia->second, ib->second, depth + 1);
    // This passes on either an error or a plain false; only a true lets the loop continue.
    if (!eq || !*eq) return eq;
  }
  return true;
}

base::Result<bool> ArraysEqual(const bsoncore::Array& a, const bsoncore::Array& b, int depth) {
  if (depth > kMaxDepth) return base::Unexpected(TooDeep());
  auto va = a.Values();
  if (!va) return base::Unexpected(va.error());
  auto vb = b.Values();
  if (!vb) return base::Unexpected(vb.error());
  if (va->size() != vb->size()) return false;
  for (size_t i = 0; i < va->size(); ++i) {
    // Position counts in arrays, even in the comparison that ignores field order: [1, 2] and [2,
    // 1] differ.
    auto eq = ValuesEqual((*va)[i], (*vb)[i], depth + 1);
    if (!eq || !*eq) return eq;
  }
  return true;
}

base::Result<bool> ValuesEqual(const bsoncore::Value& a, const bsoncore::Value& b, int depth) {
  // Types are never converted, so an int32 1 and an int64 1 are unequal here.
  if (a.type != b.type) return false;
  // A walk measured these values, which a block whose declared length is below 4 fits: they
  // are read checked.
  if (a.type == bsoncore::TypeEmbeddedDocument) {
    auto da = a.DocumentOK();
    auto db = b.DocumentOK();
    if (!da || !db) return base::Unexpected(Unreadable(!da ? a : b));
    return DocumentsEqual(*da, *db, depth);
  }
  if (a.type == bsoncore::TypeArray) {
    auto aa = a.ArrayOK();
    auto ab = b.ArrayOK();
    if (!aa || !ab) return base::Unexpected(Unreadable(!aa ? a : b));
    return ArraysEqual(*aa, *ab, depth);
  }
  if (a.type == bsoncore::TypeDouble) {
    // Doubles are compared as numbers because their bytes would give other answers: 0 and -0
    // differ in the sign bit, and a NaN can match itself byte for byte.
    const auto da = a.DoubleOK();
    const auto db = b.DoubleOK();
    return da && db && *da == *db;  // NaN equals nothing; 0 and -0 are equal numbers
  }
  // Every other kind is equal when its value bytes are.
  return a.data.size() == b.data.size() && std::equal(a.data.begin(), a.data.end(), b.data.begin());
}

// The next element of a document whose key is not ignored.
class Cursor {
 public:
  // Only a view is kept, so the document's bytes must outlive the cursor. The header is not read
  // until the first Next, which can report an error where a constructor has no result to return.
  explicit Cursor(bsoncore::Document doc) : doc_(doc.bytes()) {}

  // The next element, nullopt past the last one.
  base::Result<std::optional<bsoncore::Element>> Next(std::span<const std::string_view> ignore) {
    if (!started_) {
      if (base::Error err = Start()) return base::Unexpected(err);
    }
    // One remaining byte is the document's final 0x00, so an element can follow only while more
    // than one is left.
    while (rest_.size() > 1) {
      auto [element, rest, ok] = bsoncore::ReadElement(rest_);
      if (!ok) {
        return base::Unexpected(
            base::Errorf("read document: %w", bsoncore::NewInsufficientBytesError(doc_, rest_)));
      }
      // Advancing before the key is tested lets the continue below move past an ignored element
      // instead of reading it again.
      rest_ = rest;
      auto key = element.KeyErr();
      if (!key) return base::Unexpected(base::Errorf("parse document field name: %w", key.error()));
      if (std::find(ignore.begin(), ignore.end(), *key) != ignore.end()) continue;
      return std::optional<bsoncore::Element>(element);
    }
    return std::optional<bsoncore::Element>();
  }

 private:
  base::Error Start() {
    started_ = true;
    // No bytes at all count as a document without elements, so the cursor ends at once, just as
    // for an encoded empty document.
    if (doc_.empty()) return nullptr;
    auto [length, rest, ok] = bsoncore::ReadLength(doc_);
    // The smallest document is 5 bytes: a 4-byte length and the final 0x00. This also rules out
    // negative lengths before the cast below.
    if (!ok || length < 5) {
      return base::Errorf("read document: %w", bsoncore::NewInsufficientBytesError(doc_, doc_));
    }
    if (static_cast<size_t>(length) > doc_.size()) {
      return base::Errorf("read document: %w", bsoncore::NewDocumentLengthError(
                                                   length, static_cast<int64_t>(doc_.size())));
    }
    // The declared length includes its own 4 bytes. A length of 5 leaves 1 byte, so Next finds no
    // elements; bytes beyond the declared length are not looked at.
    rest_ = doc_.subspan(4, static_cast<size_t>(length) - 4);
    return nullptr;
  }

  std::span<const uint8_t> doc_;
  std::span<const uint8_t> rest_;  // the elements not read yet and the final 0x00
  bool started_ = false;
};

}  // namespace

base::Result<bool> BSONIsEqualIgnoringOrder(const quarro::bson::D& a, const quarro::bson::D& b) {
  auto ba = quarro::bson::Marshal(a);
  if (!ba) {
    return base::Unexpected(
        base::Errorf("failed to marshal bson into a map[string]any: %w", ba.error()));
  }
  auto bb = quarro::bson::Marshal(b);
  if (!bb) {
    return base::Unexpected(
        base::Errorf("failed to marshal bson into a map[string]any: %w", bb.error()));
  }
  // Both Document views point into ba and bb, which stay alive until the comparison returns.
  return DocumentsEqual(bsoncore::Document(*ba), bsoncore::Document(*bb), 0);
}

base::Result<bool> BSONIsEqualIncludingOrder(const quarro::bson::D& a, const quarro::bson::D& b) {
  auto ja = quarro::bson::MarshalExtJSON(a, false, false);
  if (!ja) {
    return base::Unexpected(
        base::Errorf("failed to marshal doc1 into extended JSON: %w", ja.error()));
  }
  auto jb = quarro::bson::MarshalExtJSON(b, false, false);
  if (!jb) {
    return base::Unexpected(
        base::Errorf("failed to marshal doc2 into extended JSON: %w", jb.error()));
  }
  // Comparing text makes field order count at every level: {a: 1, b: 2} and {b: 2, a: 1} give
  // different strings.
  return *ja == *jb;
}

// Keys are ignored at the top level only, and the remaining elements must come in the same order.
// Ignoring x, {a: 1, x: 9, b: 2} equals {a: 1, b: 2} but not {b: 2, a: 1}.
base::Result<bool> EqualIgnoringKeys(bsoncore::Document left, bsoncore::Document right,
                                     std::span<const std::string_view> ignore) {
  Cursor l(left);
  Cursor r(right);
  while (true) {
    auto le = l.Next(ignore);
    if (!le) return base::Unexpected(base::Errorf("iterate left document: %w", le.error()));
    auto re = r.Next(ignore);
    if (!re) return base::Unexpected(base::Errorf("iterate right document: %w", re.error()));
    // One side ran out while the other still has an element that is not ignored.
    if (le->has_value() != re->has_value()) return false;
    if (!le->has_value()) return true;
    const auto lb = (*le)->bytes();
    const auto rb = (*re)->bytes();
    // The bytes cover type, key and value together, so nested documents must match exactly, field
    // order included, and 0 and -0 differ here.
    if (lb.size() != rb.size() || !std::equal(lb.begin(), lb.end(), rb.begin())) return false;
  }
}

}  // namespace quarrogo::bsonext
