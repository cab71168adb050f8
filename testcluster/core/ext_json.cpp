/*
 * Converts between extended JSON text and typed values, in both directions. Reader is a recursive
 * descent parser: it reads each object as a plain document first, and when the first key starts
 * with '$' it asks Unwrap whether the document stands for a typed value. The writer walks a value
 * and appends to one string, with `canonical` choosing between full type wrappers and plain JSON
 * numbers and dates. Decimal128 has its own text conversion, used by both sides, with the 16
 * little-endian bytes as the common form.
 */
#include "testcluster/core/ext_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/bytes.h"
#include "base/json_string.h"
#include "base/time.h"

namespace testcluster {
namespace {

// A 34-digit coefficient needs up to 113 bits, more than a 64-bit integer holds. __extension__
// keeps pedantic builds from warning about the non-standard type.
__extension__ typedef unsigned __int128 Uint128;

// Bounds the recursion of ReadValue, and so the stack that nested input can use. The top value has
// depth 0, so 201 nested arrays are read and a 202nd fails. The error text in ReadValue repeats
// this number.
constexpr int kMaxJsonDepth = 200;

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// ---- Decimal128 ----

constexpr int kDecimalBias = 6176;
// The exponent applies to the coefficient read as an integer. With the bias added, the range -6176
// to 6111 becomes 0 to 12287.
constexpr int kDecimalMaxExponent = 6111;
constexpr int kDecimalMinExponent = -6176;
constexpr size_t kDecimalDigits = 34;

// Packs the sign into bit 63 of the high word, the biased exponent from bit 49 and the coefficient
// into the 113 bits below. The caller must have the exponent in range and the coefficient under
// 10^34, or the fields would overlap. The number 1 with exponent 0 gives the high word
// 0x3040000000000000 and the low word 1.
std::string DecimalBytes(bool negative, int exponent, Uint128 coefficient) {
  uint64_t high = static_cast<uint64_t>(coefficient >> 64);
  uint64_t low = static_cast<uint64_t>(coefficient);
  high |= static_cast<uint64_t>(exponent + kDecimalBias) << 49;
  if (negative) high |= uint64_t{1} << 63;
  std::string out(16, '\0');
  // The low word comes first and each word is written least significant byte first, the order
  // FormatDecimal128 reads back.
  for (int i = 0; i < 8; ++i) {
    out[i] = static_cast<char>(low >> (8 * i));
    out[8 + i] = static_cast<char>(high >> (8 * i));
  }
  return out;
}

std::string DecimalSpecial(bool negative, bool nan) {
  // The five bits after the sign mark the special values: 11111 (0x7C in the top byte) is NaN and
  // 11110 (0x78) is infinity. FormatDecimal128 tests the same bits.
  uint64_t high = nan ? uint64_t{0x7C} << 56 : uint64_t{0x78} << 56;
  if (negative) high |= uint64_t{1} << 63;
  std::string out(16, '\0');
  for (int i = 0; i < 8; ++i) out[8 + i] = static_cast<char>(high >> (8 * i));
  return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // std::tolower is undefined for negative arguments, so the characters go through
           // unsigned char.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// ---- dates ----

constexpr int64_t kMaxIsoDateMs = 253402300799999;  // 9999-12-31T23:59:59.999Z

std::string FormatIsoDate(int64_t ms) {
  base::Time t = base::Time::UnixMilli(ms);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", t.Year(), t.Month(), t.Day(),
                                t.Hour(), t.Minute(), t.Second());
  // The remainder is a proper millisecond count only for ms >= 0, which the writer checks before
  // calling. 1500 leaves 500 and adds ".500"; whole seconds get no fraction.
  if (ms % 1000 != 0) out += fmt::format(".{:03}", ms % 1000);
  return out + "Z";
}

// RFC 3339: "YYYY-MM-DDTHH:MM:SS[.fff...](Z|+HH:MM|-HH:MM)".
std::optional<int64_t> ParseIsoDate(std::string_view s) {
  base::Result<base::Time> t = base::Time::ParseRFC3339(s);
  if (!t) return std::nullopt;
  return t->UnixMilli();
}

// ---- numbers ----

template <typename T>
std::optional<T> ParseInteger(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be used, so "12x" fails, as do a leading '+' and blanks. A number too wide
  // for T fails as well, which ReadNumber uses to move from 32 to 64 bits.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::optional<double> ParseDoubleText(std::string_view s) {
  if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (s == "Infinity") return std::numeric_limits<double>::infinity();
  if (s == "-Infinity") return -std::numeric_limits<double>::infinity();
  double v = 0;
  std::string_view body = s.starts_with('-') ? s.substr(1) : s;
  // std::from_chars would also take "inf" and "nan" in any letter case. Asking for a digit or a
  // point first leaves the three exact spellings above as the only special ones.
  if (body.empty() || !(std::isdigit(static_cast<unsigned char>(body[0])) || body[0] == '.')) {
    return std::nullopt;
  }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Out-of-range text such as "1e999" is refused here, whereas ReadNumber turns the same bare
  // number into infinity.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The shortest text that reads back to v, always with a '.' or an exponent ("1.0", "1E+21").
std::string FormatDouble(double v) {
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string out(buf, p);
  size_t e = out.find('e');
  if (e != std::string::npos) {
    out[e] = 'E';
    if (e + 1 < out.size() && out[e + 1] != '-' && out[e + 1] != '+') out.insert(e + 1, "+");
  } else if (out.find('.') == std::string::npos) {
    // Without the ".0" a relaxed 5.0 would be written as 5, which ReadNumber reads back as an
    // Int32.
    out += ".0";
  }
  return out;
}

// Expects a value that is not finite; a finite one would come out as an infinity.
std::string DoubleSpecial(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "Infinity" : "-Infinity";
}

// ---- the reader ----

class Reader {
 public:
  // Only a view is kept, so the text must outlive the reader.
  explicit Reader(std::string_view text) : s_(text) {}

  base::Result<Value> ReadTop() {
    base::Result<Value> v = ReadValue(0);
    if (!v) return v;
    SkipBlanks();
    // One value may be followed by nothing but blanks: "1 2" fails at the 2.
    if (pos_ != s_.size()) return Fail("unexpected text after the value");
    return v;
  }

 private:
  // Returns the bare error, which converts to a Result of whatever type the calling method has.
  // The offset is pos_ at that moment, so callers set pos_ before failing if another place should
  // be named.
  std::unexpected<base::Error> Fail(std::string_view what) const {
    return base::Unexpected(
        base::New(fmt::format("extended JSON: {} at offset {}", what, std::min(pos_, s_.size()))));
  }

  void SkipBlanks() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }

  // Blanks are skipped even when c is not found, so a caller can try ']' and then ',' at the same
  // place.
  bool Consume(char c) {
    SkipBlanks();
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  bool ConsumeWord(std::string_view w) {
    if (s_.substr(pos_, w.size()) != w) return false;
    size_t end = pos_ + w.size();
    // The word must end here, so "nullx" and "true_" are not taken for literals.
    if (end < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[end])) || s_[end] == '_')) {
      return false;
    }
    pos_ = end;
    return true;
  }

  // Leaves pos_ on the first character of the value and picks the reader by it. ReadObject,
  // ReadArray and ReadString rely on that and step over their opening character unchecked.
  base::Result<Value> ReadValue(int depth) {
    if (depth > kMaxJsonDepth) return Fail("nesting deeper than 200 levels");
    SkipBlanks();
    if (pos_ >= s_.size()) return Fail("unexpected end of text");
    char c = s_[pos_];
    if (c == '{') return ReadObject(depth);
    if (c == '[') return ReadArray(depth);
    if (c == '"') {
      base::Result<std::string> str = ReadString();
      if (!str) return base::Unexpected(str.error());
      return Value::String(*str);
    }
    if (c == '-' || (c >= '0' && c <= '9')) return ReadNumber();
    if (ConsumeWord("true")) return Value::Bool(true);
    if (ConsumeWord("false")) return Value::Bool(false);
    if (ConsumeWord("null")) return Value::Null();
    return Fail(fmt::format("unexpected character '{}'", c));
  }

  // Checks the JSON number grammar by hand before converting, since std::from_chars is more
  // lenient and would take "01" or "1.".
  base::Result<Value> ReadNumber() {
    size_t start = pos_;
    if (s_[pos_] == '-') ++pos_;
    size_t int_start = pos_;
    while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    if (pos_ == int_start) return Fail("a number needs digits");
    // "0", "-0" and "0.5" pass, while "01" and "-007" fail.
    if (s_[int_start] == '0' && pos_ - int_start > 1) return Fail("a number has a leading zero");
    bool integral = true;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      integral = false;
      // Steps over the point and remembers where the fraction starts, so "1." is noticed by pos_
      // not having moved.
      size_t frac = ++pos_;
      while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
      if (pos_ == frac) return Fail("a number needs digits after '.'");
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      integral = false;
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      size_t exp = pos_;
      while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
      if (pos_ == exp) return Fail("a number needs exponent digits");
    }
    std::string_view text = s_.substr(start, pos_ - start);
    if (integral) {
      // The narrowest type that fits wins: 2147483647 becomes an Int32, 2147483648 an Int64, and
      // 9223372036854775808 fits neither and falls through to a double.
      if (auto i = ParseInteger<int32_t>(text)) return Value::Int32(*i);
      if (auto l = ParseInteger<int64_t>(text)) return Value::Int64(*l);
    }
    double d = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    if (ec == std::errc::result_out_of_range) {
      // Overflow to infinity or underflow to zero, as JSON readers do.
      d = std::strtod(std::string(text).c_str(), nullptr);
    } else if (ec != std::errc() || p != text.data() + text.size()) {
      return Fail("malformed number");
    }
    return Value::Double(d);
  }

  base::Result<uint32_t> ReadHex4() {
    if (pos_ + 4 > s_.size()) return Fail("short \\u escape");
    base::Result<std::vector<uint8_t>> b = base::HexDecode(s_.substr(pos_, 4));
    if (!b) return Fail("bad \\u escape");
    pos_ += 4;
    return static_cast<uint32_t>((*b)[0]) << 8 | (*b)[1];
  }

  // Expects a code point up to 0x10FFFF that is no surrogate, which ReadString makes sure of.
  // 0x20AC takes the three-byte branch and gives E2 82 AC.
  static void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  base::Result<std::string> ReadString() {
    ++pos_;  // the opening quote
    std::string out;
    while (true) {
      if (pos_ >= s_.size()) return Fail("unterminated string");
      char c = s_[pos_++];
      if (c == '"') return out;
      // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8
      // text would be refused as control characters.
      if (static_cast<unsigned char>(c) < 0x20) return Fail("control character in a string");
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= s_.size()) return Fail("unterminated string");
      char e = s_[pos_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          base::Result<uint32_t> cp = ReadHex4();
          if (!cp) return base::Unexpected(cp.error());
          uint32_t code = *cp;
          // Characters above 0xFFFF come as two escapes, a high and then a low surrogate, each
          // carrying 10 bits. D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. Either
          // half alone is an error, since it has no UTF-8 form.
          if (code >= 0xD800 && code <= 0xDBFF) {
            if (s_.substr(pos_, 2) != "\\u") return Fail("unpaired surrogate");
            pos_ += 2;
            base::Result<uint32_t> low = ReadHex4();
            if (!low) return base::Unexpected(low.error());
            if (*low < 0xDC00 || *low > 0xDFFF) return Fail("unpaired surrogate");
            code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
          } else if (code >= 0xDC00 && code <= 0xDFFF) {
            return Fail("unpaired surrogate");
          }
          AppendUtf8(out, code);
          break;
        }
        default:
          return Fail(fmt::format("bad escape '\\{}'", e));
      }
    }
  }

  // Keys may also be bare, as in {$oid: "..."}, if they consist of letters, digits, '_' and '$'. A
  // key with another character, such as a dot, needs quotes.
  base::Result<std::string> ReadKey() {
    SkipBlanks();
    if (pos_ < s_.size() && s_[pos_] == '"') return ReadString();
    size_t start = pos_;
    while (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) ||
                                s_[pos_] == '_' || s_[pos_] == '$')) {
      ++pos_;
    }
    if (pos_ == start) return Fail("expected a key");
    return std::string(s_.substr(start, pos_ - start));
  }

  base::Result<Value> ReadArray(int depth) {
    ++pos_;
    std::vector<Value> items;
    if (Consume(']')) return Value::Array(std::move(items));
    while (true) {
      base::Result<Value> v = ReadValue(depth + 1);
      if (!v) return v;
      items.push_back(std::move(*v));
      if (Consume(']')) return Value::Array(std::move(items));
      // After a comma the loop insists on another value, so the trailing comma in "[1,]" is an
      // error.
      if (!Consume(',')) return Fail("expected ',' or ']'");
    }
  }

  base::Result<Value> ReadObject(int depth) {
    // The position of the brace is kept for errors that concern the whole wrapper.
    size_t open = pos_++;
    Document doc;
    if (!Consume('}')) {
      while (true) {
        base::Result<std::string> key = ReadKey();
        if (!key) return base::Unexpected(key.error());
        if (!Consume(':')) return Fail("expected ':'");
        base::Result<Value> v = ReadValue(depth + 1);
        if (!v) return v;
        doc.Append(*key, std::move(*v));
        if (Consume('}')) break;
        if (!Consume(',')) return Fail("expected ',' or '}'");
      }
    }
    // Only the first key decides: {"a": 1, "$oid": "..."} stays a plain document. Inner objects
    // were unwrapped while being read, so for {"$date": {"$numberLong": "5"}} Unwrap already sees
    // an Int64.
    if (doc.empty() || !doc.fields()[0].key.starts_with('$')) return Value::Doc(std::move(doc));
    size_t end = pos_;
    pos_ = open;  // errors of a wrapper point at its start
    base::Result<std::optional<Value>> wrapped = Unwrap(doc);
    if (!wrapped) return base::Unexpected(wrapped.error());
    // Reading must go on after the closing brace, so the position is put back once Unwrap has
    // succeeded.
    pos_ = end;
    // Keys that name no wrapper, such as "$gt" in a query, leave the document as it was read.
    if (*wrapped) return std::move(**wrapped);
    return Value::Doc(std::move(doc));
  }

  // The value a type wrapper stands for, nullopt for a document that is none.
  base::Result<std::optional<Value>> Unwrap(const Document& doc) {
    // The caller has checked that the document has a first field.
    const std::string& key = doc.fields()[0].key;
    const Value& v = doc.fields()[0].value;
    auto fail = [&](std::string_view what) -> base::Result<std::optional<Value>> {
      return Fail(fmt::format("invalid {}: {}", key, what));
    };
    auto str = [&](const Value& x) { return x.type == Type::kString; };
    // These wrappers stand alone in their object. "$binary" and "$code" are not listed because
    // they may have a second key, and they check the size in their own branches.
    if (key == "$oid" || key == "$numberInt" || key == "$numberLong" || key == "$numberDouble" ||
        key == "$numberDecimal" || key == "$uuid" || key == "$timestamp" ||
        key == "$regularExpression" || key == "$minKey" || key == "$maxKey" ||
        key == "$undefined" || key == "$symbol" || key == "$dbPointer" || key == "$date") {
      if (doc.size() != 1) return fail("takes no other keys");
    }
    if (key == "$oid") {
      // A value of the wrong type or length is replaced by "x", which is no hex, so every kind of
      // bad input ends in the one error below. 24 digits decode to exactly the 12 bytes the span
      // needs.
      base::Result<std::vector<uint8_t>> b =
          base::HexDecode(str(v) && v.str.size() == 24 ? std::string_view(v.str) : "x");
      if (!b) return fail("needs 24 hex digits");
      return std::optional(Value::ObjectId(std::span<const uint8_t, 12>(b->data(), 12)));
    }
    if (key == "$numberInt") {
      // The number must be a string: {"$numberInt": 5} is refused, and so is "2147483648", which
      // exceeds 32 bits.
      auto i = str(v) ? ParseInteger<int32_t>(v.str) : std::nullopt;
      if (!i) return fail("needs a 32-bit integer as text");
      return std::optional(Value::Int32(*i));
    }
    if (key == "$numberLong") {
      auto l = str(v) ? ParseInteger<int64_t>(v.str) : std::nullopt;
      if (!l) return fail("needs a 64-bit integer as text");
      return std::optional(Value::Int64(*l));
    }
    if (key == "$numberDouble") {
      auto d = str(v) ? ParseDoubleText(v.str) : std::nullopt;
      if (!d) return fail("needs a number, \"NaN\", \"Infinity\" or \"-Infinity\" as text");
      return std::optional(Value::Double(*d));
    }
    if (key == "$numberDecimal") {
      if (!str(v)) return fail("needs the number as text");
      base::Result<std::string> b = ParseDecimal128(v.str);
      if (!b) return fail(b.error().Message());
      // The 16 encoded bytes are kept in `str`, where AppendJsonValue hands them to
      // FormatDecimal128.
      Value r;
      r.type = Type::kDecimal128;
      r.str = std::move(*b);
      return std::optional(std::move(r));
    }
    if (key == "$binary") {
      std::string b64, subtype_hex;
      // Two spellings are read: a nested document with "base64" and "subType", or base64 text with
      // a "$type" key beside it. Both end in the same two strings, so the checks below serve
      // either.
      if (v.type == Type::kDocument) {
        const Value* b = v.doc.Get("base64");
        const Value* t = v.doc.Get("subType");
        if (doc.size() != 1 || v.doc.size() != 2 || b == nullptr || t == nullptr || !str(*b) ||
            !str(*t)) {
          return fail("needs {\"base64\": text, \"subType\": hex text} alone");
        }
        b64 = b->str;
        subtype_hex = t->str;
      } else {
        const Value* t = doc.Get("$type");
        if (!str(v) || doc.size() != 2 || t == nullptr || !str(*t)) {
          return fail("needs {\"base64\", \"subType\"} or the older {\"$binary\", \"$type\"}");
        }
        b64 = v.str;
        subtype_hex = t->str;
      }
      base::Result<std::vector<uint8_t>> bytes = base::Base64Decode(b64);
      if (!bytes) return fail("bad base64");
      if (subtype_hex.empty() || subtype_hex.size() > 2)
        return fail("subType is 1 or 2 hex digits");
      // Hex decoding works on pairs of digits, so a single "5" is padded to "05".
      base::Result<std::vector<uint8_t>> sub =
          base::HexDecode(subtype_hex.size() == 1 ? "0" + subtype_hex : subtype_hex);
      if (!sub) return fail("subType is 1 or 2 hex digits");
      if ((*sub)[0] == 2) {
        // The text holds the deprecated subtype's data; its payload puts the length before it.
        std::vector<uint8_t> payload(4 + bytes->size());
        // Three bytes of data become 03 00 00 00 followed by the data. AppendJsonValue drops these
        // four bytes again when writing.
        base::StoreLE32(payload.data(), static_cast<uint32_t>(bytes->size()));
        std::copy(bytes->begin(), bytes->end(), payload.begin() + 4);
        return std::optional(Value::Binary(2, payload));
      }
      return std::optional(Value::Binary((*sub)[0], *bytes));
    }
    if (key == "$uuid") {
      std::string hex;
      bool dashes = str(v) && v.str.size() == 36;
      for (size_t i = 0; dashes && i < 36; ++i) {
        // Dashes must be at these four places and nowhere else. The 32 characters left are the hex
        // digits of 16 bytes; a misplaced dash clears the flag, ends the loop and makes the
        // decoding below fail.
        bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash_place != (v.str[i] == '-')) dashes = false;
        if (!dash_place) hex += v.str[i];
      }
      base::Result<std::vector<uint8_t>> b = base::HexDecode(dashes ? hex : "x");
      if (!b) return fail("needs the 8-4-4-4-12 hex form");
      return std::optional(Value::Binary(4, *b));
    }
    if (key == "$date") {
      if (str(v)) {
        std::optional<int64_t> ms = ParseIsoDate(v.str);
        if (!ms) return fail("needs an ISO-8601 date");
        return std::optional(Value::DateTime(*ms));
      }
      int64_t ms = 0;
      // The canonical form arrives here too, because its inner "$numberLong" has already become an
      // Int64.
      if (v.type == Type::kInt64 || v.type == Type::kInt32) {
        return std::optional(Value::DateTime(v.num));
      }
      // A bare number such as 1e3 was read as a double, and counts as a date only if AsInt64
      // accepts it.
      if (v.type == Type::kDouble && v.AsInt64(&ms)) return std::optional(Value::DateTime(ms));
      return fail("needs an ISO-8601 date, {\"$numberLong\"} or an integer");
    }
    if (key == "$timestamp") {
      // Both parts may be Int32 or Int64, because ReadNumber gives an Int64 for anything above
      // 2147483647, and an unsigned 32-bit part can reach 4294967295.
      const Value* t = v.type == Type::kDocument ? v.doc.Get("t") : nullptr;
      const Value* i = v.type == Type::kDocument ? v.doc.Get("i") : nullptr;
      int64_t tv = -1, iv = -1;
      if (t == nullptr || i == nullptr || v.doc.size() != 2 ||
          !(t->type == Type::kInt32 || t->type == Type::kInt64) ||
          !(i->type == Type::kInt32 || i->type == Type::kInt64)) {
        return fail("needs {\"t\": integer, \"i\": integer}");
      }
      tv = t->num;
      iv = i->num;
      // Checked before the casts below, which would otherwise turn 4294967296 into 0 without an
      // error.
      if (tv < 0 || tv > UINT32_MAX || iv < 0 || iv > UINT32_MAX) {
        return fail("t and i are unsigned 32-bit integers");
      }
      return std::optional(Value::Timestamp(static_cast<uint32_t>(tv), static_cast<uint32_t>(iv)));
    }
    if (key == "$regularExpression") {
      const Value* p = v.type == Type::kDocument ? v.doc.Get("pattern") : nullptr;
      const Value* o = v.type == Type::kDocument ? v.doc.Get("options") : nullptr;
      if (p == nullptr || o == nullptr || v.doc.size() != 2 || !str(*p) || !str(*o)) {
        return fail("needs {\"pattern\": text, \"options\": text}");
      }
      // BSON stores both parts as NUL-terminated strings, so a NUL inside would cut them short.
      if (p->str.find('\0') != std::string::npos || o->str.find('\0') != std::string::npos) {
        return fail("pattern and options hold no NUL character");
      }
      Value r;
      r.type = Type::kRegex;
      r.str = p->str;
      r.str2 = o->str;
      return std::optional(std::move(r));
    }
    if (key == "$minKey" || key == "$maxKey") {
      // Only the integer 1 is accepted; 1.0 was read as a double and fails.
      if (!(v.type == Type::kInt32 && v.num == 1)) return fail("needs 1");
      Value r;
      r.type = key == "$minKey" ? Type::kMinKey : Type::kMaxKey;
      return std::optional(std::move(r));
    }
    if (key == "$undefined") {
      if (!(v.type == Type::kBoolean && v.num == 1)) return fail("needs true");
      Value r;
      r.type = Type::kUndefined;
      return std::optional(std::move(r));
    }
    if (key == "$symbol") {
      if (!str(v)) return fail("needs text");
      // Built as a string and then given its real type, so the text stays in `str`, where the
      // writer looks for it.
      Value r = Value::String(v.str);
      r.type = Type::kSymbol;
      return std::optional(std::move(r));
    }
    if (key == "$code") {
      if (!str(v)) return fail("needs text");
      // Code without a scope and code with one are distinct types, told apart by the second key.
      if (doc.size() == 1) {
        Value r = Value::String(v.str);
        r.type = Type::kJavaScript;
        return std::optional(std::move(r));
      }
      const Value* scope = doc.Get("$scope");
      // An object that was itself a wrapper, such as {"$oid": "..."}, is no longer a document by
      // now and cannot be a scope.
      if (doc.size() != 2 || scope == nullptr || scope->type != Type::kDocument) {
        return fail("takes only a {\"$scope\"} document beside it");
      }
      Value r = Value::String(v.str);
      r.type = Type::kCodeWithScope;
      r.doc = scope->doc;
      return std::optional(std::move(r));
    }
    if (key == "$dbPointer") {
      // The inner object starts with a '$' key as well, but "$ref" and "$id" match no wrapper, so
      // it is still a document here. Its "$id" has already become an ObjectId, whose bytes go into
      // `str2`.
      const Value* ref = v.type == Type::kDocument ? v.doc.Get("$ref") : nullptr;
      const Value* id = v.type == Type::kDocument ? v.doc.Get("$id") : nullptr;
      if (ref == nullptr || id == nullptr || v.doc.size() != 2 || !str(*ref) ||
          id->type != Type::kObjectId) {
        return fail("needs {\"$ref\": text, \"$id\": {\"$oid\"}}");
      }
      Value r;
      r.type = Type::kDBPointer;
      r.str = ref->str;
      r.str2 = id->str;
      return std::optional(std::move(r));
    }
    // An empty optional is no error; it tells ReadObject to keep the document.
    return std::optional<Value>();
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// ---- the writer ----

void AppendQuoted(std::string& out, std::string_view s) { base::AppendJSONString(out, s); }

// Declared ahead because AppendDoc and AppendJsonValue call each other for nested values.
void AppendJsonValue(std::string& out, const Value& v, bool canonical);

void AppendDoc(std::string& out, const Document& d, bool canonical) {
  out += '{';
  bool first = true;
  for (const Field& f : d.fields()) {
    if (!first) out += ',';
    first = false;
    AppendQuoted(out, f.key);
    out += ':';
    AppendJsonValue(out, f.value, canonical);
  }
  out += '}';
}

void AppendStoredDoc(std::string& out, const DocPtr& d, bool canonical) {
  AppendDoc(out, d->tree(), canonical);
}

void AppendJsonValue(std::string& out, const Value& v, bool canonical) {
  switch (v.type) {
    case Type::kDouble:
      // JSON has no literal for NaN or the infinities, so they are wrapped in relaxed output too.
      if (!std::isfinite(v.dbl)) {
        out += "{\"$numberDouble\":\"" + DoubleSpecial(v.dbl) + "\"}";
      } else if (canonical) {
        out += "{\"$numberDouble\":\"" + FormatDouble(v.dbl) + "\"}";
      } else {
        out += FormatDouble(v.dbl);
      }
      return;
    case Type::kString:
      AppendQuoted(out, v.str);
      return;
    case Type::kDocument:
      // A document value can hold its content in either of two places. The first stored item wins
      // if there is one, else the tree in `doc` is written.
      if (v.stored_items != nullptr && !v.stored_items->empty()) {
        AppendStoredDoc(out, v.stored_items->front(), canonical);
      } else {
        AppendDoc(out, v.doc, canonical);
      }
      return;
    case Type::kArray: {
      out += '[';
      bool first = true;
      // Unlike the document case, a stored list that is present but empty is still used, and gives
      // "[]".
      if (v.stored_items != nullptr) {
        for (const DocPtr& d : *v.stored_items) {
          if (!first) out += ',';
          first = false;
          AppendStoredDoc(out, d, canonical);
        }
      } else {
        // The elements are the fields of `doc`; their keys are not written, only the order counts.
        for (const Field& f : v.doc.fields()) {
          if (!first) out += ',';
          first = false;
          AppendJsonValue(out, f.value, canonical);
        }
      }
      out += ']';
      return;
    }
    // A subtype 2 payload under four bytes has no length to drop, so it is written whole.
    case Type::kBinary:
      // The deprecated subtype 2 shows its data without the inner length before it.
      out += "{\"$binary\":{\"base64\":\"" +
             base::Base64Encode(Bytes(v.subtype == 2 && v.str.size() >= 4
                                          ? std::string_view(v.str).substr(4)
                                          : std::string_view(v.str))) +
             fmt::format("\",\"subType\":\"{:02x}\"}}}}", v.subtype);
      return;
    case Type::kUndefined:
      out += "{\"$undefined\":true}";
      return;
    case Type::kObjectId:
      out += "{\"$oid\":\"" + base::HexEncode(Bytes(v.str)) + "\"}";
      return;
    case Type::kBoolean:
      out += v.num != 0 ? "true" : "false";
      return;
    case Type::kDateTime:
      // The ISO text covers 1970 to 9999 only. A date of -1 ms takes the number form even in
      // relaxed output.
      if (!canonical && v.num >= 0 && v.num <= kMaxIsoDateMs) {
        out += "{\"$date\":\"" + FormatIsoDate(v.num) + "\"}";
      } else {
        out += fmt::format("{{\"$date\":{{\"$numberLong\":\"{}\"}}}}", v.num);
      }
      return;
    case Type::kNull:
      out += "null";
      return;
    case Type::kRegex:
      out += "{\"$regularExpression\":{\"pattern\":";
      AppendQuoted(out, v.str);
      out += ",\"options\":";
      AppendQuoted(out, v.str2);
      out += "}}";
      return;
    case Type::kDBPointer:
      out += "{\"$dbPointer\":{\"$ref\":";
      AppendQuoted(out, v.str);
      out += ",\"$id\":{\"$oid\":\"" + base::HexEncode(Bytes(v.str2)) + "\"}}}";
      return;
    case Type::kJavaScript:
      out += "{\"$code\":";
      AppendQuoted(out, v.str);
      out += '}';
      return;
    case Type::kSymbol:
      out += "{\"$symbol\":";
      AppendQuoted(out, v.str);
      out += '}';
      return;
    case Type::kCodeWithScope:
      out += "{\"$code\":";
      AppendQuoted(out, v.str);
      out += ",\"$scope\":";
      AppendDoc(out, v.doc, canonical);
      out += '}';
      return;
    case Type::kInt32:
      // Relaxed output loses the width of integers: an Int64 of 5 is also written as plain 5,
      // which the reader takes for an Int32. Canonical output keeps the type.
      out += canonical ? fmt::format("{{\"$numberInt\":\"{}\"}}", v.num) : std::to_string(v.num);
      return;
    case Type::kTimestamp:
      // The seconds are the upper 32 bits and the increment the lower, so 4294967298 is t 1, i 2.
      // The unsigned cast keeps seconds from 2^31 up from coming out negative.
      out += fmt::format("{{\"$timestamp\":{{\"t\":{},\"i\":{}}}}}",
                         static_cast<uint64_t>(v.num) >> 32,
                         static_cast<uint64_t>(v.num) & 0xFFFFFFFFu);
      return;
    case Type::kInt64:
      out += canonical ? fmt::format("{{\"$numberLong\":\"{}\"}}", v.num) : std::to_string(v.num);
      return;
    case Type::kDecimal128:
      out += "{\"$numberDecimal\":\"" + FormatDecimal128(v.str) + "\"}";
      return;
    case Type::kMinKey:
      out += "{\"$minKey\":1}";
      return;
    case Type::kMaxKey:
      out += "{\"$maxKey\":1}";
      return;
  }
  // A type without a case above still yields valid JSON.
  out += "null";
}

}  // namespace

// Converts exactly or fails; no digit is ever rounded away. The text becomes a string of digits
// and a power of ten, which is then shifted into the allowed range by moving zeros between the
// two.
base::Result<std::string> ParseDecimal128(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return base::Unexpected(base::New(fmt::format("\"{}\" is no decimal128: {}", text, why)));
  };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (EqualsNoCase(s, "nan")) return DecimalSpecial(negative, true);
  if (EqualsNoCase(s, "inf") || EqualsNoCase(s, "infinity")) return DecimalSpecial(negative, false);
  std::string digits;
  int64_t exponent = 0;
  bool seen_point = false;
  bool any_digit = false;
  size_t i = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      any_digit = true;
      if (!(digits.empty() && c == '0')) digits += c;  // leading zeros carry nothing
      // Each digit after the point lowers the exponent, leading zeros included: "0.05" gives the
      // digits "5" and exponent -2. "12.50" keeps its last zero as "1250" and -2.
      if (seen_point) --exponent;
    } else if (c == '.' && !seen_point) {
      seen_point = true;
    } else {
      break;
    }
  }
  // `digits` is empty for "0" as well as for ".", so a flag of its own tells zero from missing
  // digits.
  if (!any_digit) return bad("no digits");
  if (i < s.size()) {
    if (s[i] != 'e' && s[i] != 'E') return bad("unexpected character");
    std::string_view exp_text = s.substr(i + 1);
    if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
    // At most eight characters are taken, so adding the exponent to the count from the point
    // cannot overflow. An empty exponent, as in "1e", fails in ParseInteger.
    std::optional<int64_t> e =
        exp_text.size() <= 8 ? ParseInteger<int64_t>(exp_text) : std::nullopt;
    if (!e) return bad("malformed exponent");
    exponent += *e;
  }
  // Trailing zeros may go into the exponent when there are too many digits or it is too small.
  while (!digits.empty() && digits.back() == '0' &&
         (digits.size() > kDecimalDigits || exponent < kDecimalMinExponent)) {
    // The value is unchanged: a 1 with 40 zeros has 41 digits, loses 7 and ends as 34 digits with
    // exponent 7.
    digits.pop_back();
    ++exponent;
  }
  if (digits.size() > kDecimalDigits) return bad("more than 34 significant digits");
  if (digits.empty()) {
    // Zero is zero at any exponent, so "0e9999" is stored with exponent 6111 and not refused.
    exponent = std::clamp<int64_t>(exponent, kDecimalMinExponent, kDecimalMaxExponent);
  }
  // A large exponent may be brought down by zeros appended to the coefficient.
  while (exponent > kDecimalMaxExponent && !digits.empty() && digits.size() < kDecimalDigits) {
    // "1e6112" becomes the digits "10" with exponent 6111. With room for 33 more zeros, 1e6144 is
    // the largest power of ten that fits.
    digits += '0';
    --exponent;
  }
  if (exponent > kDecimalMaxExponent) return bad("exponent too large");
  if (exponent < kDecimalMinExponent) return bad("exponent too small");
  Uint128 coefficient = 0;
  // At most 34 digits are left here, so the sum fits the 113 bits DecimalBytes has for it.
  for (char c : digits) coefficient = coefficient * 10 + static_cast<unsigned>(c - '0');
  return DecimalBytes(negative, static_cast<int>(exponent), coefficient);
}

// Undoes DecimalBytes and DecimalSpecial. Input that is not 16 bytes long is shown as "NaN".
std::string FormatDecimal128(std::string_view b) {
  if (b.size() != 16) return "NaN";
  uint64_t low = 0, high = 0;
  // Going from the last byte down rebuilds both little-endian words; the casts stop bytes from
  // 0x80 up from being sign-extended.
  for (int i = 7; i >= 0; --i) {
    low = low << 8 | static_cast<uint8_t>(b[i]);
    high = high << 8 | static_cast<uint8_t>(b[8 + i]);
  }
  bool negative = (high >> 63) != 0;
  std::string sign = negative ? "-" : "";
  // The special values come first because their bits also match the 0x3 test below, which would
  // print them as zeros. NaN is shown without its sign.
  if (((high >> 58) & 0x1F) == 0x1F) return "NaN";
  if (((high >> 58) & 0x1F) == 0x1E) return sign + "Infinity";
  int exponent = 0;
  Uint128 coefficient = 0;
  if (((high >> 61) & 0x3) == 0x3) {
    // The form with an implicit 100 prefix: its coefficient exceeds 34 digits, so it is zero.
    exponent = static_cast<int>((high >> 47) & 0x3FFF) - kDecimalBias;
  } else {
    exponent = static_cast<int>((high >> 49) & 0x3FFF) - kDecimalBias;
    coefficient = (static_cast<Uint128>(high & ((uint64_t{1} << 49) - 1)) << 64) | low;
    Uint128 limit = 1;
    for (size_t i = 0; i < kDecimalDigits; ++i) limit *= 10;
    // A coefficient of 10^34 or more is not a valid encoding and counts as zero, with its exponent
    // kept.
    if (coefficient >= limit) coefficient = 0;
  }
  std::string digits;
  if (coefficient == 0) digits = "0";
  while (coefficient != 0) {
    // Digits come out last first, and are reversed after the loop.
    digits += static_cast<char>('0' + static_cast<int>(coefficient % 10));
    coefficient /= 10;
  }
  std::reverse(digits.begin(), digits.end());
  int n = static_cast<int>(digits.size());
  // The exponent of the first digit in scientific notation: 1234 with exponent 2 gives 5 and is
  // written "1.234E+5".
  int adjusted = exponent + n - 1;
  // A positive exponent is never written out as zeros, since they would read back as extra digits.
  // Small numbers change over below 1E-6: that prints as 0.000001, the next power down as 1E-7.
  if (exponent > 0 || adjusted < -6) {
    std::string out = sign + digits.substr(0, 1);
    if (n > 1) out += "." + digits.substr(1);
    return out + fmt::format("E{}{}", adjusted >= 0 ? "+" : "", adjusted);
  }
  if (exponent == 0) return sign + digits;
  int point = n + exponent;  // digits before the point
  // 1234 with exponent -2 has its point after two digits and gives "12.34".
  if (point > 0) return sign + digits.substr(0, point) + "." + digits.substr(point);
  // Here `point` is zero or negative and counts the zeros to insert: 5 with exponent -3 gives -2
  // and so "0.005".
  return sign + "0." + std::string(-point, '0') + digits;
}

base::Result<Value> ParseExtendedJsonValue(std::string_view text) { return Reader(text).ReadTop(); }

base::Result<Document> ParseExtendedJson(std::string_view text) {
  base::Result<Value> v = ParseExtendedJsonValue(text);
  if (!v) return base::Unexpected(v.error());
  // Tested after unwrapping, so an object like {"$oid": "..."} is refused as well, because it has
  // become an ObjectId.
  if (v->type != Type::kDocument) {
    return base::Unexpected(base::New("extended JSON: expected an object"));
  }
  return std::move(v->doc);
}

std::string ToExtendedJson(const Document& doc, bool canonical) {
  std::string out;
  AppendDoc(out, doc, canonical);
  return out;
}

std::string ToExtendedJson(const Value& value, bool canonical) {
  std::string out;
  AppendJsonValue(out, value, canonical);
  return out;
}

}  // namespace testcluster
