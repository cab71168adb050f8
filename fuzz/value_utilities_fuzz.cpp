// Fuzzes the value utilities: version texts, both connection-string redactions (with a marker
// password that must never come out), path lookups in ordered and raw documents, document keys,
// the string extractor, the UUID rewriting of Extended JSON, and the index-specification normal
// form. The input is used whole as text and as BSON bytes, and its first bytes pick the shapes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/tandry/redact_conn_string.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-driver/bson/raw.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-go/bsonext/equality.h"
#include "quarro-go/bsonext/extjson_uuid.h"
#include "quarro-go/bsonext/lookup.h"
#include "quarro-go/bsontools/bsontools.h"
#include "quarro-go/dockeys/dockeys.h"
#include "quarro-go/quarroext/index/index.h"
#include "quarro-go/quarroext/redact.h"
#include "quarro-go/quarroext/versioninfo/versioninfo.h"
#include "quarro-go/shardkeys/pattern.h"
#include "quarro-go/versions/versions.h"

namespace {

namespace bson = quarro::bson;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// The marker password. Its letters never survive the sanitising of fuzz text below, so the marker
// can appear in a result only if a redaction let it through.
constexpr std::string_view kMarker = "QZMARKERQZ";

std::string Without(std::string_view text, std::string_view drop) {
  std::string out;
  for (char c : text) {
    if (c != 'Q' && c != 'Z' && drop.find(c) == std::string_view::npos) out += c;
  }
  return out;
}

void CheckNoMarker(const std::string& conn_string) {
  Check(quarrogo::quarroext::RedactPasswordsInURI(conn_string).find(kMarker) == std::string::npos);
  Check(tandry::RedactConnString(conn_string).find(kMarker) == std::string::npos);
}

void Versions(std::string_view text) {
  auto v = quarrogo::versions::ParseAnyServerVersion(text);
  if (v) {
    auto back = quarrogo::versions::ParseAnyServerVersion(v->String());
    Check(back.has_value() && back->Equals(*v));
    Check(v->AtLeast(*v) && !v->LessThan(*v));
  }
  quarrogo::versions::ServerVersion kept(3, 4);
  if (!kept.UnmarshalText(text).IsNil())
    Check(kept.Equals(quarrogo::versions::ServerVersion(3, 4)));
  auto info = quarrogo::quarroext::versioninfo::FromString(text);
  if (info) {
    Check(info->VersionArray.size() == 3);
    Check(!info->VersionLessThan(*info));
    (void)info->ServerVersion();
  }
  Check(quarrogo::quarroext::versioninfo::VersionArrayFromText(text).size() >= 4);
}

void Redactions(std::string_view text, uint8_t shape) {
  const size_t half = text.size() / 2;
  const std::string_view a = text.substr(0, half);
  const std::string_view b = text.substr(half);
  const std::string scheme = shape & 1 ? "quarrodb+srv://" : "quarrodb://";
  // The marker as the password (escaped, as a well-formed string writes it), then any text.
  CheckNoMarker(scheme + Without(a, "@:/?#[]%") + ":" + std::string(kMarker) + "@" +
                Without(b, ""));
  // The marker as a secret option value, after any query text.
  static constexpr std::string_view kOptions[] = {"proxyPassword", "PROXYPASSWORD",
                                                  "tlsCertificateKeyFilePassword",
                                                  "tlscertificatekeyfilepassword"};
  const std::string_view option = kOptions[(shape >> 1) & 3];
  CheckNoMarker(scheme + Without(a, "/?#@") + "/?" + Without(b, "") + "&" + std::string(option) +
                "=" + std::string(kMarker) + (shape & 8 ? "&w=1" : ""));
  CheckNoMarker(scheme + Without(a, "/?#@") + "?" + std::string(option) + "=" +
                std::string(kMarker));
  // The marker as the session token among other mechanism properties.
  const std::string props = Without(a, "&;");
  CheckNoMarker(scheme + "h1/?" + Without(b, "") + "&authMechanismProperties=" + props +
                (shape & 16 ? ",aws_session_token%3a" : ",AWS_SESSION_TOKEN:") +
                std::string(kMarker) + "," + props);
  // Any text at all: neither function may fail.
  (void)quarrogo::quarroext::RedactPasswordsInURI(text);
  (void)tandry::RedactConnString(text);
}

void Documents(std::span<const uint8_t> bytes, std::string_view text) {
  // Raw lookups and document keys work on unvalidated bytes.
  bson::Raw raw(bson::SharedBytes(std::vector<uint8_t>(bytes.begin(), bytes.end())));
  const std::string_view keys[] = {"a", "b", "0"};
  for (size_t n = 0; n <= 3; ++n) {
    bson::Value out;
    (void)quarrogo::bsonext::RawLookup(raw, &out, std::span<const std::string_view>(keys, n));
  }
  static const std::vector<std::vector<uint8_t>> kPatterns = [] {
    std::vector<std::vector<uint8_t>> p;
    for (const bson::D& d : {bson::D{{"a", int32_t{1}}}, bson::D{{"a.b", int32_t{1}}, {"_id", 1}},
                             bson::D{{"x.y.z", "hashed"}, {"a", int32_t{1}}}}) {
      p.push_back(*bson::Marshal(d));
    }
    return p;
  }();
  const quarro::bsoncore::Document doc(bytes);
  (void)quarrogo::dockeys::ExtractDocumentKey(quarrogo::shardkeys::Pattern(), doc);
  for (const auto& p : kPatterns) {
    auto key =
        quarrogo::dockeys::ExtractDocumentKey(*quarrogo::shardkeys::Pattern::FromRaw(p), doc);
    if (key) Check(quarro::bsoncore::Document(*key).Validate().IsNil());
  }
  const std::string_view ignore[] = {"_id"};
  (void)quarrogo::bsonext::EqualIgnoringKeys(doc, doc, ignore);

  // The string extractor over the bytes as a string value.
  (void)quarrogo::bsontools::RawValueToStringBytes(
      quarro::bsoncore::Value{quarro::bsoncore::TypeString, bytes});

  (void)quarrogo::bsonext::FixUUIDsInExtJSON(text);

  // Ordered documents: a decodable input becomes a D for the lookups and the index forms.
  bson::D d;
  if (!bson::Unmarshal(bytes, d).IsNil()) return;
  const quarrogo::bsonext::Path paths[] = {
      {},
      {std::string("a")},
      {std::string("a"), int64_t{0}},
      {std::string("key"), std::string("a")},
      {std::string("a"), std::string("b"), int64_t{1}},
  };
  for (const auto& path : paths) {
    bson::Value out;
    (void)quarrogo::bsonext::DLookup(d, &out, path);
    (void)quarrogo::bsonext::DContains(d, path);
  }
  bson::D spec = d;
  (void)quarrogo::quarroext::index::ModernizeSpec(&spec);
  (void)quarrogo::quarroext::index::NormalizeTypesInSpec(&spec);
  (void)quarrogo::quarroext::index::ValidateIndexVersion(spec);
  (void)quarrogo::quarroext::index::AreSpecsEqual(d, spec);
  auto self = quarrogo::bsonext::BSONIsEqualIncludingOrder(d, d);
  if (self) Check(*self);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Versions(text);
  Redactions(text, size == 0 ? 0 : data[0]);
  Documents(bytes, text);
  return 0;
}
