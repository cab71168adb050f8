// Feeds arbitrary bytes to Unmarshal into plain records, which read well-formed documents straight
// from their bytes and hand everything else to the codecs. Nothing may crash or trip the
// sanitizers. Beyond that, against an Encoder and a Decoder over the same registry (the codecs'
// own road):
// - Unmarshal gives the same error text and leaves the same fields, whatever the bytes;
// - Marshal of the record then gives the same bytes.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/reflect/describe.h"
#include "quarro-driver/bson/marshal.h"

namespace marshalfuzz {

struct Leaf {
  std::string s;
  int32_t i = 0;
  bool b = false;
};
TANDRY_RECORD(Leaf, "marshalfuzz.Leaf", TANDRY_FIELD(s, "bson:\"s\""),
              TANDRY_FIELD(i, "bson:\"i\""), TANDRY_FIELD(b, "bson:\"b\""));

struct Record {
  int32_t i32 = 0;
  int64_t i64 = 0;
  double d = 0;
  bool b = false;
  std::string s;
  Leaf leaf;
  std::vector<int32_t> v32;
  std::vector<int64_t> v64;
  std::vector<double> vd;
  std::vector<std::string> vs;
  std::string t;
  int32_t n = 0;
};
TANDRY_RECORD(Record, "marshalfuzz.Record", TANDRY_FIELD(i32, "bson:\"a\""),
              TANDRY_FIELD(i64, "bson:\"b\""), TANDRY_FIELD(d, "bson:\"c\""),
              TANDRY_FIELD(b, "bson:\"d\""), TANDRY_FIELD(s, "bson:\"e\""),
              TANDRY_FIELD(leaf, "bson:\"f\""), TANDRY_FIELD(v32, "bson:\"g\""),
              TANDRY_FIELD(v64, "bson:\"h\""), TANDRY_FIELD(vd, "bson:\"i\""),
              TANDRY_FIELD(vs, "bson:\"j\""), TANDRY_FIELD(t, "bson:\"k,omitempty\""),
              TANDRY_FIELD(n, "bson:\"l,omitempty\""));

}  // namespace marshalfuzz

namespace {

namespace bson = quarro::bson;
using marshalfuzz::Record;

void Check(bool condition) {
  if (!condition) std::abort();
}

std::string Text(const base::Error& err) { return err ? err.Message() : "ok"; }

// The codecs' own road of Marshal.
std::vector<uint8_t> Encode(const Record& r) {
  bson::SliceWriter sink;
  bson::PooledValueWriter vw = bson::GetDocumentWriter(&sink);
  bson::Encoder enc(vw.get());
  Check(!enc.Encode(base::reflect::Value::OfConst(r)));
  return sink.buf;
}

// The codecs' own road of Unmarshal, after the same length checks.
base::Error Decode(std::span<const uint8_t> data, Record& r) {
  if (data.size() < 4) return bson::ErrEOF;
  auto length = static_cast<int32_t>(base::LoadLE32(data.data()));
  if (length < 0 || static_cast<size_t>(length) != data.size()) {
    return base::New("invalid document length");
  }
  bson::DecodeContext dc;
  dc.registry = bson::DefaultRegistry().get();
  bson::PooledValueReader vr = bson::NewBufferedDocumentReader(data);
  return bson::UnmarshalFromReader(*vr, base::reflect::Value::Of(r), dc);
}

Record Prefilled() {
  Record r;
  r.i32 = 7;
  r.s = "before";
  r.leaf.s = "old";
  r.v32 = {1, 2};
  r.t = "kept";
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  Record direct = Prefilled();
  Record general = Prefilled();
  const base::Error a = bson::Unmarshal(in, direct);
  const base::Error b = Decode(in, general);
  Check(Text(a) == Text(b));
  const std::vector<uint8_t> written = Encode(general);
  Check(Encode(direct) == written);
  auto marshalled = bson::Marshal(direct);
  Check(marshalled && *marshalled == written);
  return 0;
}
