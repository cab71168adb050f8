// The record types and helpers that the struct codec tests share. The records' descriptions are
// defined once, in struct_codec_records_test.cpp.

#pragma once

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/reflect/describe.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/registry.h"
#include "quarro-driver/bson/struct_codec.h"
#include "quarro-driver/bson/value.h"
#include "quarro-driver/bsoncore/document.h"

namespace structtest {

using quarro::bson::Value;

struct Tagged {
  int32_t CamelCase = 0;
  int32_t Skipped = 0;
  int32_t Dash = 0;
  int32_t Omit = 0;
  int32_t Upper = 0;
  int32_t Bare = 0;
  int32_t Json = 0;
};
TANDRY_DESCRIBED(Tagged);

struct Inner {
  int32_t X = 0;
  int32_t Y = 0;
};
TANDRY_DESCRIBED(Inner);

struct Inner2 {
  int32_t X = 0;
};
TANDRY_DESCRIBED(Inner2);

// The fields of an inlined record stand in the inlining field's place.
struct Outer {
  int32_t A = 0;
  Inner B;
  int32_t C = 0;
};
TANDRY_DESCRIBED(Outer);

// An embedded base class inlined: the outer X hides the inner one.
struct Shadow : Inner {
  // A member of its own beside the inherited one: a Shadow holds both X and Inner::X, so setting
  // one leaves the other as it was.
  int32_t X = 0;
};
TANDRY_DESCRIBED(Shadow);

// Two inlined records at one depth share the key "x".
struct Clash {
  Inner In;
  Inner2 In2;
};
TANDRY_DESCRIBED(Clash);

struct WithPtr {
  int32_t A = 0;
  std::optional<Inner> P;
};
TANDRY_DESCRIBED(WithPtr);

struct WithMap {
  int32_t A = 0;
  std::map<std::string, Value> Extra;
};
TANDRY_DESCRIBED(WithMap);

struct TwoMaps {
  std::map<std::string, int32_t> M1;
  std::map<std::string, int32_t> M2;
};
TANDRY_DESCRIBED(TwoMaps);

struct IntKeyMap {
  // The key is an int32_t, where the other maps in these records have string keys.
  std::map<int32_t, int32_t> M;
};
TANDRY_DESCRIBED(IntKeyMap);

struct InlineInt {
  int32_t N = 0;
};
TANDRY_DESCRIBED(InlineInt);

struct SelfInline {
  int32_t N = 0;
  // The type is still incomplete here, so it can only refer to itself through a pointer; null ends
  // the chain.
  std::shared_ptr<SelfInline> Next;
};
TANDRY_DESCRIBED(SelfInline);

struct Leaf {
  int32_t N = 0;
  std::string S;
};
TANDRY_DESCRIBED(Leaf);

struct Omits {
  Leaf L;
  // Always holds one element, 0 by default, so only its content can be zero; Vec below can have no
  // elements at all.
  std::array<int32_t, 1> Arr{};
  std::map<std::string, int32_t> Map;
  std::vector<int32_t> Vec;
  std::string Str;
  base::Time T;
  // Unset and set to 0 are two different states here, which a plain int32_t could not tell apart.
  std::optional<int32_t> Ptr;
  Value Dyn;
};
TANDRY_DESCRIBED(Omits);

struct Nested {
  Leaf L;
  int32_t N = 0;
};
TANDRY_DESCRIBED(Nested);

struct Elem {
  int32_t B = 0;
};
TANDRY_DESCRIBED(Elem);

struct Path {
  std::vector<Elem> A;
};
TANDRY_DESCRIBED(Path);

struct DynHolder {
  Value V;
};
TANDRY_DESCRIBED(DynHolder);

struct NoCodec {
  std::complex<float> C;
};
TANDRY_DESCRIBED(NoCodec);

struct Node {
  int32_t V = 0;
  std::shared_ptr<Node> Next;
};
TANDRY_DESCRIBED(Node);

struct Sized {
  int64_t Small = 0;
  int64_t Plain = 0;
  int32_t Cut = 0;
};
TANDRY_DESCRIBED(Sized);

}  // namespace structtest

namespace quarro::bson::structcodec_test {

using namespace structtest;  // NOLINT: the test's own record types

// One registry for all tests in the program, built on first use. The function is inline, so each
// test source that includes this shares the same static.
inline const std::shared_ptr<Registry>& Reg() {
  static const std::shared_ptr<Registry> r = NewRegistry();
  return r;
}

// Encodes v with the encoder registered for T. Any registry already in ec is replaced, by r if
// given and by the shared one otherwise. Lookup and encoding failures both come back as the error.
template <class T>
base::Result<std::vector<uint8_t>> Encode(const T& v, EncodeContext ec = {},
                                          const Registry* r = nullptr) {
  ec.registry = r != nullptr ? r : Reg().get();
  auto enc = ec.registry->LookupEncoder(reflect::TypeOf<T>());
  if (!enc) return std::unexpected(enc.error());
  BinaryValueWriter vw;
  if (base::Error err = (*enc)->EncodeValue(ec, vw, reflect::Value::OfConst(v))) {
    return std::unexpected(err);
  }
  auto b = vw.Bytes();
  // Copied out because vw ends with this function.
  return std::vector<uint8_t>(b.begin(), b.end());
}

// The canonical text of an encoding, or the error's text.
template <class T>
std::string Text(const T& v, EncodeContext ec = {}) {
  auto b = Encode(v, ec);
  if (!b) return "error: " + b.error().Message();
  return bsoncore::Document(*b).String();
}

// Decodes into out in place, through a reflect value that refers to it. The shared registry
// replaces any in dc, but other settings the caller made there are kept.
template <class T>
base::Error Decode(std::span<const uint8_t> b, T& out, DecodeContext dc = {}) {
  dc.registry = Reg().get();
  auto dec = dc.registry->LookupDecoder(reflect::TypeOf<T>());
  if (!dec) return dec.error();
  // The reader comes from a pool and goes back to it when vr leaves scope, on the error path too.
  auto vr = NewBufferedDocumentReader(b);
  return (*dec)->DecodeValue(dc, *vr, reflect::Value::Of(out));
}

// Builds input bytes for a test. EXPECT_TRUE does not stop the test, so a failed encoding is
// reported and an empty vector returned.
inline std::vector<uint8_t> Doc(const D& d) {
  auto b = Encode(d);
  EXPECT_TRUE(b.has_value()) << b.error().Message();
  return b.value_or(std::vector<uint8_t>{});
}

}  // namespace quarro::bson::structcodec_test
