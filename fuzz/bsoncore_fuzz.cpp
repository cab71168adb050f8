// Feeds arbitrary bytes to the raw BSON readers: document and array validation, element and value
// listing (also into a reused list), every OK accessor and numeric conversion, key lookups,
// positional access and the array iterator, and the text forms. None of them may crash, read out of
// bounds or trip the sanitizers, whatever the bytes; validation agrees with an independent element
// walk, a document that validates must also list its elements and values without error, and a text
// cut at n bytes never exceeds n bytes. The input read as a run of documents (each as long as it
// declares, the last one whatever is left) is checked as a batch, which must give the first failing
// document's error, and so must a batch of those documents repeated.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <source_location>
#include <span>
#include <string>
#include <vector>

#include "quarro-driver/bsoncore/bsoncore.h"
#include "quarro-driver/bsoncore/value_length.h"
#include "quarro-driver/bsoncore/walker.h"

namespace {

using quarro::bsoncore::Array;
using quarro::bsoncore::Document;
using quarro::bsoncore::Element;
using quarro::bsoncore::Iterator;
using quarro::bsoncore::Value;

constexpr int kMaxDepth = 32;

// Aborts on a broken property, naming the line of the check.
void Check(bool condition, std::source_location at = std::source_location::current()) {
  if (!condition) {
    std::fprintf(stderr, "check failed at line %u\n", static_cast<unsigned>(at.line()));
    std::abort();
  }
}

void ExerciseDocument(std::span<const uint8_t> bytes, int depth);

// Whether two elements give the same key and value views (a walked one against the same bytes
// read afresh).
bool SameKeyAndValue(const Element& a, const Element& b) {
  const Value va = a.Value();
  const Value vb = b.Value();
  return a.KeyBytes().data() == b.KeyBytes().data() && a.KeyBytes().size() == b.KeyBytes().size() &&
         va.type == vb.type && va.data.data() == vb.data.data() && va.data.size() == vb.data.size();
}

void ExerciseValue(const Value& v, int depth) {
  (void)v.Validate();
  (void)v.IsNumber();
  (void)v.Equal(v);
  (void)v.DoubleOK();
  (void)v.StringValueOK();
  (void)v.BinaryOK();
  (void)v.ObjectIDOK();
  (void)v.BooleanOK();
  (void)v.DateTimeOK();
  (void)v.TimeOK();
  (void)v.RegexOK();
  (void)v.DBPointerOK();
  (void)v.JavaScriptOK();
  (void)v.SymbolOK();
  (void)v.Int32OK();
  (void)v.TimestampOK();
  (void)v.Int64OK();
  (void)v.Decimal128OK();
  (void)v.AsInt32OK();
  (void)v.AsInt64OK();
  (void)v.AsFloat64OK();
  if (depth >= kMaxDepth) return;
  if (auto doc = v.DocumentOK()) ExerciseDocument(doc->bytes(), depth + 1);
  if (auto arr = v.ArrayOK()) {
    (void)arr->Validate();
    (void)arr->Values();
    (void)arr->IndexErr(1);
    ExerciseDocument(arr->bytes(), depth + 1);
  }
  if (auto cws = v.CodeWithScopeOK()) ExerciseDocument(cws->scope.bytes(), depth + 1);
}

// The bytes a listing walks: those after the length field, up to the declared end or the end of
// the input, whichever comes first. REQUIRES: the declared length is readable and not negative.
std::span<const uint8_t> DeclaredBody(std::span<const uint8_t> bytes) {
  int32_t length = 0;
  std::memcpy(&length, bytes.data(), 4);
  const std::size_t body = length < 4 ? 0 : static_cast<std::size_t>(length) - 4;
  return bytes.subspan(4, std::min(body, bytes.size() - 4));
}

// Whether a binary's value bytes (int32 n, subtype, n bytes, all present) keep the old subtype's
// rule, read here on its own: subtype 0x02 holds an inner int32 of exactly n - 4.
bool OldBinarySound(std::span<const uint8_t> value) {
  if (value[4] != 0x02) return true;
  int32_t n = 0;
  std::memcpy(&n, value.data(), 4);
  if (n < 4) return false;
  int32_t inner = 0;
  std::memcpy(&inner, value.data() + 5, 4);
  return inner == n - 4;
}

// The shallow document check the slow way: the key's terminator found one byte at a time and the
// value's length from ValueLength's switch, within the declared length, and the old binary's inner
// length. The fast pass (its predicted key lengths, its word-wide terminator search and its
// unchecked fixed-size values) must agree with it on every input.
bool ByteLoopValid(std::span<const uint8_t> bytes) {
  if (bytes.size() < 5) return false;
  int32_t length = 0;
  std::memcpy(&length, bytes.data(), 4);
  if (length < 5 || static_cast<std::size_t>(length) > bytes.size()) return false;
  const std::span<const uint8_t> declared = bytes.first(static_cast<std::size_t>(length));
  if (declared.back() != 0x00) return false;
  std::size_t at = 4;
  while (declared.size() - at > 1) {
    std::size_t key_end = at + 1;
    while (key_end < declared.size() && declared[key_end] != 0x00) ++key_end;
    if (key_end >= declared.size()) return false;
    const auto value = quarro::bsoncore::ValueLength(
        declared.subspan(key_end + 1), static_cast<quarro::bsoncore::Type>(declared[at]));
    if (!value) return false;
    if (declared[at] == 0x05 && !OldBinarySound(declared.subspan(key_end + 1, *value))) {
      return false;
    }
    at = key_end + 1 + *value;
  }
  return declared.size() - at == 1;
}

void ExerciseDocument(std::span<const uint8_t> bytes, int depth) {
  const Document doc(bytes);
  const bool valid = doc.Validate() == nullptr;
  auto elements = doc.Elements();
  auto values = doc.Values();
  if (valid) {
    Check(elements.has_value());
    Check(values.has_value());
    Check(elements->size() == values->size());
  }
  // Validate trusts its fast pass when it says yes, so hold that pass to an independent reading:
  // the declared bytes split into elements that end exactly at the terminator, and every binary
  // among them sound.
  {
    bool want = false;
    if (bytes.size() >= 5) {
      int32_t length = 0;
      std::memcpy(&length, bytes.data(), 4);
      if (length >= 5 && static_cast<std::size_t>(length) <= bytes.size() &&
          bytes[static_cast<std::size_t>(length) - 1] == 0x00) {
        auto declared = Document(bytes.first(static_cast<std::size_t>(length))).Elements();
        if (declared) {
          std::size_t total = 0;
          bool sound = true;
          for (const Element& e : *declared) {
            total += e.size();
            const Value v = e.Value();
            if (v.type == quarro::bsoncore::TypeBinary && !OldBinarySound(v.data)) sound = false;
          }
          want = sound && total + 5 == static_cast<std::size_t>(length);
        }
      }
    }
    // Twice: the first pass meets the element shape the inputs before left on this thread, the
    // second the shape this input's own elements leave.
    Check(quarro::bsoncore::internal::PassesFastCheck(bytes, false) == want);
    Check(quarro::bsoncore::internal::PassesFastCheck(bytes, false) == want);
    Check(want == ByteLoopValid(bytes));
    Check(valid == want);
  }
  {
    // The listing into a caller's list: the same elements, or the same error.
    std::vector<Element> listed(2);
    const base::Error err = doc.Elements(listed);
    Check((err == nullptr) == elements.has_value());
    if (elements) {
      Check(listed.size() == elements->size());
      for (std::size_t i = 0; i < listed.size(); ++i) {
        Check(listed[i].data() == (*elements)[i].data() &&
              listed[i].size() == (*elements)[i].size());
      }
    } else {
      Check(err.Message() == elements.error().Message());
    }
  }
  // ReadElement's predicted split, from any of the first positions, against the table-driven one.
  for (std::size_t at = 0; at < std::min<std::size_t>(bytes.size(), 48); ++at) {
    const std::span<const uint8_t> from = bytes.subspan(at);
    const auto extent =
        quarro::bsoncore::internal::FastElementExtent(from.data(), from.data() + from.size());
    auto [read, after, ok] = quarro::bsoncore::ReadElement(from);
    Check(ok == (extent.size != 0) && read.size() == extent.size);
    Check(after.data() == from.data() + extent.size);
    // The element carries the key length and value the split settled; read afresh they agree.
    if (ok) Check(SameKeyAndValue(read, Element(read.bytes())));
  }
  if (elements) {
    // The listing's predicted walk must split exactly where the table-driven extent does, and
    // ReadElement with it.
    std::span<const uint8_t> rest = DeclaredBody(bytes);
    for (const Element& e : *elements) {
      const auto extent =
          quarro::bsoncore::internal::FastElementExtent(rest.data(), rest.data() + rest.size());
      Check(extent.size == e.size());
      auto [read, after, ok] = quarro::bsoncore::ReadElement(rest);
      Check(ok && read.bytes().data() == e.bytes().data() && read.size() == e.size());
      rest = after;
      // The error-free accessors answer as the checked ones do.
      auto checked = e.ValueErr();
      const quarro::bsoncore::Value plain = e.Value();
      Check(checked ? plain.type == checked->type && plain.data.data() == checked->data.data() &&
                          plain.data.size() == checked->data.size()
                    : plain.data.empty());
      auto key_bytes = e.KeyBytesErr();
      Check(key_bytes ? e.KeyBytes().data() == key_bytes->data() &&
                            e.KeyBytes().size() == key_bytes->size()
                      : e.KeyBytes().empty());
      // A listed element carries its key length; the same bytes read afresh must answer alike.
      Check(SameKeyAndValue(e, Element(e.bytes())));
      (void)e.Validate();
      const std::string key = e.Key();
      Check(e.CompareKey(key));
      auto value = e.ValueErr();
      if (value) ExerciseValue(*value, depth);
      (void)doc.LookupErr(key);
    }
  }
  (void)doc.LookupErr("a", "b", "0");
  (void)doc.IndexErr(0);
  (void)doc.IndexErr(3);
  (void)Array(bytes).Validate();

  Iterator it{Array(bytes)};
  for (int i = 0; i < 1024; ++i) {
    auto v = it.Next();
    if (!v) break;
    ExerciseValue(*v, kMaxDepth);  // nested values are already covered above
  }
  (void)it.Count();
  (void)it.Documents();
  (void)it.Empty();
}

void ExerciseText(std::span<const uint8_t> bytes) {
  const Document doc(bytes);
  const std::string whole = doc.String();
  // A limit taken from the text's own length, so that cuts land everywhere in it.
  for (int64_t n : {int64_t{1}, int64_t{7}, static_cast<int64_t>(whole.size() / 2),
                    static_cast<int64_t>(whole.size()) - 1}) {
    if (n <= 0) continue;
    const quarro::bsoncore::TruncatedText cut = doc.StringN(n);
    // (The cut text need not start like the whole one: a cut stops reading early, before
    // malformed bytes further on that make the whole rendering drop a nested value.)
    Check(cut.text.size() <= static_cast<std::size_t>(n));
  }
  (void)doc.DebugString();
  (void)Array(bytes).String();
  (void)Array(bytes).DebugString();
  if (!bytes.empty()) {
    // The same bytes read as one value of the type named by the first byte.
    const Value v{static_cast<quarro::bsoncore::Type>(bytes[0]), bytes.subspan(1)};
    (void)v.StringN(static_cast<int64_t>(bytes.size() % 64));
    (void)v.DebugString();
    (void)Element(bytes).StringN(static_cast<int64_t>(bytes.size() % 64));
    (void)Element(bytes).DebugString();
  }
}

// The documents of a run, each as long as its declared length where that is sensible, validated
// as a batch and one by one.
void ExerciseBatch(std::span<const uint8_t> bytes) {
  std::vector<Document> docs;
  while (!bytes.empty() && docs.size() < 64) {
    int32_t length = 0;
    if (bytes.size() >= 4) std::memcpy(&length, bytes.data(), 4);
    const size_t n = length >= 5 && static_cast<size_t>(length) <= bytes.size()
                         ? static_cast<size_t>(length)
                         : bytes.size();
    docs.emplace_back(bytes.first(n));
    bytes = bytes.subspan(n);
  }
  const auto check_batch = [](std::span<const Document> batch_docs) {
    base::Error first;
    for (const Document& d : batch_docs) {
      if ((first = d.Validate())) break;
    }
    const base::Error batch = Document::ValidateAll(batch_docs);
    Check((batch == nullptr) == (first == nullptr));
    if (first) Check(batch.Message() == first.Message());
  };
  check_batch(docs);
  // The batch check takes the first document's elements as the pattern of the others and walks
  // four at a time: the run's documents over and over, so that a few documents of a similar shape
  // fill whole groups, each checked against the first.
  if (docs.empty()) return;
  std::vector<Document> repeated;
  for (std::size_t i = 0; repeated.size() < 12; ++i) repeated.push_back(docs[i % docs.size()]);
  check_batch(repeated);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ExerciseDocument(std::span<const uint8_t>(data, size), 0);
  ExerciseText(std::span<const uint8_t>(data, size));
  ExerciseBatch(std::span<const uint8_t>(data, size));
  return 0;
}
