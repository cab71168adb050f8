#include "testcluster/query/key_string.h"

#include <unicode/ucol.h>
#include <unicode/ustring.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "testcluster/core/errors.h"
#include "testcluster/query/compare.h"

namespace testcluster {
namespace {

struct CollatorCloser {
  void operator()(UCollator* c) const { ucol_close(c); }
};
using CollatorPtr = std::unique_ptr<UCollator, CollatorCloser>;

// A collator for a locale and strength, made once per thread (ICU collators are not shared
// across threads).
base::Result<UCollator*> CollatorFor(const std::string& locale, int strength) {
  thread_local std::map<std::pair<std::string, int>, CollatorPtr> collators;
  auto key = std::make_pair(locale, strength);
  if (auto it = collators.find(key); it != collators.end()) return it->second.get();
  UErrorCode status = U_ZERO_ERROR;
  CollatorPtr c(ucol_open(locale.c_str(), &status));
  if (U_FAILURE(status) || c == nullptr) {
    return base::Unexpected(CmdError(
        kBadValue, fmt::format("Field 'locale' is invalid in: {{ locale: \"{}\" }}", locale)));
  }
  static constexpr UColAttributeValue kStrengths[] = {UCOL_PRIMARY, UCOL_SECONDARY, UCOL_TERTIARY,
                                                      UCOL_QUATERNARY, UCOL_IDENTICAL};
  ucol_setStrength(c.get(), kStrengths[strength - 1]);
  UCollator* raw = c.get();
  collators.emplace(key, std::move(c));
  return raw;
}

base::Result<UCollator*> ParseCollation(const Value* collation) {
  if (collation == nullptr) return nullptr;
  if (collation->type != Type::kDocument) {
    return base::Unexpected(CmdError(kTypeMismatch, "collation must be an object"));
  }
  const Value* locale = nullptr;
  int strength = 3;
  for (const Field& f : collation->doc.fields()) {
    if (f.key == "locale") {
      if (f.value.type != Type::kString) {
        return base::Unexpected(CmdError(kTypeMismatch, "Field 'locale' must be a string"));
      }
      locale = &f.value;
    } else if (f.key == "strength") {
      int64_t n = 0;
      if (!f.value.IsNumber() || !f.value.AsInt64(&n) || n < 1 || n > 5) {
        return base::Unexpected(CmdError(
            kBadValue, fmt::format("Field 'strength' must be an integer 1 through 5. Got: {}",
                                   ToDebugString(f.value))));
      }
      strength = static_cast<int>(n);
    } else if (f.key == "caseLevel" || f.key == "caseFirst" || f.key == "numericOrdering" ||
               f.key == "alternate" || f.key == "maxVariable" || f.key == "normalization" ||
               f.key == "backwards" || f.key == "version") {
      return base::Unexpected(NotImplemented(fmt::format("the collation option '{}'", f.key)));
    } else {
      return base::Unexpected(CmdError(
          kUnknownField, fmt::format("BSON field 'collation.{}' is an unknown field.", f.key)));
    }
  }
  if (locale == nullptr) {
    return base::Unexpected(
        CmdError(40414, "BSON field 'collation.locale' is missing but a required field"));
  }
  if (locale->str == "simple") return nullptr;
  return CollatorFor(locale->str, strength);
}

void PutU32(std::string& out, uint32_t n) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
}
void PutU64(std::string& out, uint64_t n) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
}
void PutBytes(std::string& out, std::string_view s) {
  PutU32(out, static_cast<uint32_t>(s.size()));
  out.append(s);
}

void PutString(std::string& out, std::string_view s, UCollator* coll) {
  if (coll == nullptr) {
    PutBytes(out, s);
    return;
  }
  UErrorCode status = U_ZERO_ERROR;
  int32_t len16 = 0;
  u_strFromUTF8Lenient(nullptr, 0, &len16, s.data(), static_cast<int32_t>(s.size()), &status);
  std::u16string wide(static_cast<size_t>(len16), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8Lenient(wide.data(), len16, nullptr, s.data(), static_cast<int32_t>(s.size()),
                       &status);
  std::string key(64, '\0');
  for (;;) {
    int32_t n = ucol_getSortKey(coll, wide.data(), len16, reinterpret_cast<uint8_t*>(key.data()),
                                static_cast<int32_t>(key.size()));
    if (n <= static_cast<int32_t>(key.size())) {
      key.resize(static_cast<size_t>(n));
      break;
    }
    key.resize(static_cast<size_t>(n));
  }
  PutBytes(out, key);
}

void Encode(std::string& out, const Value& v, UCollator* coll) {
  out.push_back(static_cast<char>(CanonicalRank(v.type) + 1));
  switch (v.type) {
    case Type::kDouble:
    case Type::kInt32:
    case Type::kInt64:
    case Type::kDecimal128: {
      // Equal numbers share one form: integral values (in int64's range) as that integer,
      // the rest as the double they compare as.
      int64_t n = 0;
      if (v.AsInt64(&n)) {
        out.push_back('i');
        PutU64(out, static_cast<uint64_t>(n));
        return;
      }
      double d = v.type == Type::kInt64 ? static_cast<double>(v.num) : v.AsDouble();
      if (std::isnan(d)) {
        out.push_back('n');
        return;
      }
      uint64_t bits = 0;
      std::memcpy(&bits, &d, sizeof bits);
      out.push_back('d');
      PutU64(out, bits);
      return;
    }
    case Type::kString:
    case Type::kSymbol:
      PutString(out, v.str, coll);
      return;
    case Type::kJavaScript:
    case Type::kObjectId:
      PutBytes(out, v.str);
      return;
    case Type::kDocument:
      PutU32(out, static_cast<uint32_t>(v.doc.size()));
      for (const Field& f : v.doc.fields()) {
        PutBytes(out, f.key);
        Encode(out, f.value, coll);
      }
      return;
    case Type::kArray:
      PutU32(out, static_cast<uint32_t>(v.doc.size()));
      for (const Field& f : v.doc.fields()) Encode(out, f.value, coll);
      return;
    case Type::kBinary:
      out.push_back(static_cast<char>(v.subtype));
      PutBytes(out, v.str);
      return;
    case Type::kBoolean:
    case Type::kDateTime:
    case Type::kTimestamp:
      PutU64(out, static_cast<uint64_t>(v.num));
      return;
    case Type::kRegex:
    case Type::kDBPointer:
      PutBytes(out, v.str);
      PutBytes(out, v.str2);
      return;
    case Type::kCodeWithScope: {
      PutBytes(out, v.str);
      Value scope = Value::Doc(v.doc);
      Encode(out, scope, coll);
      return;
    }
    case Type::kMinKey:
    case Type::kMaxKey:
    case Type::kNull:
    case Type::kUndefined:
      return;
  }
}

}  // namespace

base::Result<std::string> KeyString(const Value& v, const Value* collation) {
  base::Result<UCollator*> coll = ParseCollation(collation);
  if (!coll) return base::Unexpected(coll.error());
  std::string out;
  Encode(out, v, *coll);
  return out;
}

int64_t HashKeyString(std::string_view key_string) {
  uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a, then a finalising mix
  for (char c : key_string) {
    h ^= static_cast<uint8_t>(c);
    h *= 0x100000001b3ull;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return static_cast<int64_t>(h);
}

}  // namespace testcluster
