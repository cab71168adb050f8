// Test support for the verifier's change events: a BSON document writer that lays the bytes down
// itself (little-endian lengths, type bytes, keys), so the fixtures do not share the readers'
// code, and the raw change events the tests and the fuzz seeds are made of. Not for production.

#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quarro-driver/bson/raw.h"

namespace verifier::csevents::fortest {

using Bytes = std::vector<uint8_t>;

class Doc {
 public:
  Doc& Str(std::string_view k, std::string_view v) {
    Head(0x02, k);
    Le32(static_cast<uint32_t>(v.size() + 1));
    body_.insert(body_.end(), v.begin(), v.end());
    body_.push_back(0);
    return *this;
  }
  Doc& I32(std::string_view k, int32_t v) {
    Head(0x10, k);
    Le32(static_cast<uint32_t>(v));
    return *this;
  }
  Doc& I64(std::string_view k, int64_t v) {
    Head(0x12, k);
    Le32(static_cast<uint32_t>(static_cast<uint64_t>(v)));
    Le32(static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32));
    return *this;
  }
  // The increment is the low word, the seconds the high one.
  Doc& Ts(std::string_view k, uint32_t t, uint32_t i) {
    Head(0x11, k);
    Le32(i);
    Le32(t);
    return *this;
  }
  Doc& Sub(std::string_view k, const Doc& d) {
    Head(0x03, k);
    const Bytes b = d.bytes();
    body_.insert(body_.end(), b.begin(), b.end());
    return *this;
  }
  Doc& Arr(std::string_view k, const std::vector<Doc>& items) {
    Doc a;
    for (size_t i = 0; i < items.size(); ++i) a.Sub(std::to_string(i), items[i]);
    Head(0x04, k);
    const Bytes b = a.bytes();
    body_.insert(body_.end(), b.begin(), b.end());
    return *this;
  }
  // A subtype-4 binary of 16 bytes, each `fill`.
  Doc& UUID(std::string_view k, uint8_t fill) {
    Head(0x05, k);
    Le32(16);
    body_.push_back(0x04);
    body_.insert(body_.end(), 16, fill);
    return *this;
  }
  Doc& Null(std::string_view k) {
    Head(0x0A, k);
    return *this;
  }

  Bytes bytes() const {
    Bytes out;
    const auto n = static_cast<uint32_t>(body_.size() + 5);
    for (int s = 0; s < 32; s += 8) out.push_back(static_cast<uint8_t>(n >> s));
    out.insert(out.end(), body_.begin(), body_.end());
    out.push_back(0);
    return out;
  }
  quarro::bson::Raw Raw() const { return quarro::bson::Raw(quarro::bson::SharedBytes(bytes())); }

 private:
  void Head(uint8_t type, std::string_view k) {
    body_.push_back(type);
    body_.insert(body_.end(), k.begin(), k.end());
    body_.push_back(0);
  }
  void Le32(uint32_t v) {
    for (int s = 0; s < 32; s += 8) body_.push_back(static_cast<uint8_t>(v >> s));
  }

  Bytes body_;
};

// A resume token whose _data opens with the cluster time {t, 1}.
inline Doc Token(uint32_t t) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string data = "82";
  for (int s = 28; s >= 0; s -= 4) data += kHex[(t >> s) & 0xF];
  data += "000000012B022C0100296E5A1004";
  return Doc().Str("_data", data);
}

// {_id: token, operationType: op, clusterTime: {5, 1}, ns: {db: "db", coll: "c"}}, which the
// callers extend with the fields of their kind of event.
inline Doc EventHead(std::string_view op) {
  return Doc()
      .Sub("_id", Token(5))
      .Str("operationType", op)
      .Ts("clusterTime", 5, 1)
      .Sub("ns", Doc().Str("db", "db").Str("coll", "c"));
}

}  // namespace verifier::csevents::fortest
