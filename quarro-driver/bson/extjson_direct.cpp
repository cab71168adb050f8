// The direct road from Extended JSON text to BSON bytes for a whole top-level document. The walk
// (copier.cpp) moves each value through the value reader's frames and virtual calls into a binary
// value writer's frames and virtual calls; this loop asks the parser for the same keys and values
// in the same order, converts them with the same wrapper conversions and appends the bytes itself,
// keeping only a stack of the containers it has open. What the walk would have done on the way is
// reproduced where it shows: the order in which reads, conversions and writes can fail, the
// writer's checks and their texts, the bytes the writer leaves behind on a failure (nothing of a
// value whose write failed; every placeholder of a container already opened), and the reader's
// frames after a failure, which are rebuilt from the stack only then.

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/bytes.h"
#include "quarro-driver/bson/copier.h"
#include "quarro-driver/bson/element_internal.h"
#include "quarro-driver/bson/extjson_fused.h"
#include "quarro-driver/bson/extjson_reader.h"
#include "quarro-driver/bson/extjson_wrappers.h"
#include "quarro-driver/bson/value_writer.h"
#include "quarro-driver/bsoncore/append.h"

namespace quarro::bson {
namespace {

base::Error KeyHasZeroError() { return base::New("BSON element key cannot contain null bytes"); }

// The writer's limit on a counted payload; size is the buffer's size before the element.
base::Error CheckPayload(size_t size, size_t n) {
  if (n > static_cast<size_t>(std::numeric_limits<int32_t>::max()) - 9) {
    return base::MakeError<MaxDocumentSizeExceededError>(static_cast<int64_t>(size + n));
  }
  return nullptr;
}

void ReserveLength(std::vector<uint8_t>& dst) { dst.insert(dst.end(), 4, 0); }

// The length of the container whose placeholder is at start, up to the end of dst, as int32
// little-endian over the placeholder.
void PatchLength(std::vector<uint8_t>& dst, size_t start) {
  const auto length = static_cast<int32_t>(dst.size() - start);
  std::memcpy(dst.data() + start, &length, 4);
}

// An array element's key: the index in decimal without padding.
void AppendIndexKey(std::vector<uint8_t>& dst, uint64_t i) {
  char digits[20];
  char* p = digits + sizeof digits;
  do {
    *--p = static_cast<char>('0' + i % 10);
    i /= 10;
  } while (i != 0);
  dst.insert(dst.end(), p, digits + sizeof digits);
}

// Regex options sorted by code point, character by character (a byte that is not UTF-8 reads as
// U+FFFD), as the binary writer stores them. Options already in ASCII order stay as they are.
void AppendSortedOptions(std::string& out, std::string_view options) {
  bool sorted_ascii = true;
  for (size_t i = 0; i < options.size() && sorted_ascii; ++i) {
    const auto c = static_cast<unsigned char>(options[i]);
    sorted_ascii = c < 0x80 && (i == 0 || static_cast<unsigned char>(options[i - 1]) <= c);
  }
  if (sorted_ascii) {
    out.assign(options);
    return;
  }
  std::u32string runes;
  for (size_t i = 0; i < options.size();) {
    base::RuneResult r = base::DecodeRune(options.substr(i));
    runes.push_back(r.rune);
    i += static_cast<size_t>(r.size);
  }
  std::sort(runes.begin(), runes.end());
  out.clear();
  for (char32_t r : runes) base::AppendRune(out, r);
}

// The read, conversion and write of one scalar value of type t whose element header (with the
// key, checked for 0x00 into key_zero) already stands in dst from elem_start. On a failure
// `pending` tells whether the walk would still hold the value's frame: a failed read keeps it, a
// conversion or write comes after the reader has popped it. The caller cuts dst back to
// elem_start on a failure.
class ScalarCopy {
 public:
  ScalarCopy(ExtJSONParser& p, ExtJSONParser::DateTimeParts& date, std::vector<uint8_t>& dst,
             size_t elem_start, bool key_zero)
      : p_(p), date_(date), dst_(dst), elem_start_(elem_start), key_zero_(key_zero) {}

  base::Error Copy(Type t, bool& pending) {
    pending = true;
    switch (bsoncore::Byte(t)) {
      case 0x01:
        return Converted(
            t, pending, [](const ExtJSONValue& v) { return ParseDouble(v); },
            [&](double d) {
              if (key_zero_) return KeyHasZeroError();
              bsoncore::AppendDouble(dst_, d);
              return base::Error();
            });
      case 0x02: {
        auto v = p_.ReadValueRef(t);
        if (!v) return v.error();
        const std::string* s = (*v)->StringOrNull();
        if ((*v)->t != TypeString || s == nullptr) {
          return base::New(
              fmt::format("expected type string but got type {}", bsoncore::String((*v)->t)));
        }
        pending = false;
        if (base::Error err = Payload(s->size())) return err;
        bsoncore::AppendString(dst_, *s);
        return nullptr;
      }
      case 0x05:
        return Converted(
            t, pending, [](const ExtJSONValue& v) { return ParseBinary(v); },
            [&](const Binary& b) {
              if (base::Error err = Payload(b.Data.size())) return err;
              bsoncore::AppendBinary(dst_, b.Subtype, b.Data);
              return base::Error();
            });
      case 0x06:
        return Checked(t, pending, [](const ExtJSONValue& v) { return ParseUndefined(v); });
      case 0x07:
        return Converted(
            t, pending, [](const ExtJSONValue& v) { return ParseObjectID(v); },
            [&](const ObjectID& id) {
              if (key_zero_) return KeyHasZeroError();
              bsoncore::AppendObjectID(dst_, id);
              return base::Error();
            });
      case 0x08: {
        auto v = p_.ReadValueRef(t);
        if (!v) return v.error();
        const bool* b = std::get_if<bool>(&(*v)->v);
        if ((*v)->t != TypeBoolean || b == nullptr) {
          return base::New(
              fmt::format("expected type bool, but got type {}", bsoncore::String((*v)->t)));
        }
        pending = false;
        if (key_zero_) return KeyHasZeroError();
        bsoncore::AppendBoolean(dst_, *b);
        return nullptr;
      }
      case 0x09: {
        if (base::Error err = p_.ReadDateTimeParts(t, date_)) return err;
        pending = false;
        auto ms =
            date_.pair ? ParseDatetimePair(date_.key, date_.value) : ParseDateTime(date_.value);
        if (!ms) return ms.error();
        if (key_zero_) return KeyHasZeroError();
        bsoncore::AppendDateTime(dst_, *ms);
        return nullptr;
      }
      case 0x0A: {
        auto v = p_.ReadValueRef(t);
        if (!v) return v.error();
        if ((*v)->t != TypeNull) {
          return base::New(
              fmt::format("expected type null but got type {}", bsoncore::String((*v)->t)));
        }
        pending = false;
        return key_zero_ ? KeyHasZeroError() : nullptr;
      }
      case 0x0B:
        return Converted(
            t, pending, [](const ExtJSONValue& v) { return ParseRegex(v); },
            [&](const Regex& r) {
              if (internal_element::HasZero(r.Pattern) || internal_element::HasZero(r.Options)) {
                return base::New("BSON regex values cannot contain null bytes");
              }
              if (key_zero_) return KeyHasZeroError();
              std::string options;
              AppendSortedOptions(options, r.Options);
              bsoncore::AppendRegex(dst_, r.Pattern, options);
              return base::Error();
            });
      case 0x0C:
        return Converted(
            t, pending, [](const ExtJSONValue& v) { return ParseDBPointer(v); },
            [&](const DBPointer& d) {
              if (base::Error err = Payload(d.DB.size())) return err;
              bsoncore::AppendDBPointer(dst_, d.DB, d.Pointer);
              return base::Error();
            });
      case 0x0D:
        return Converted(
            t, pending, [](const ExtJSONValue& v) { return ParseJavascript(v); },
            [&](const std::string& code) {
              if (base::Error err = Payload(code.size())) return err;
              bsoncore::AppendJavaScript(dst_, code);
              return base::Error();
            });
      case 0x0E:
        return Converted(
            t, pending, [](const ExtJSONValue& v) { return ParseSymbol(v); },
            [&](const std::string& s) {
              if (base::Error err = Payload(s.size())) return err;
              bsoncore::AppendSymbol(dst_, s);
              return base::Error();
            });
      case 0x10:
        return Converted(
            t, pending, [](const ExtJSONValue& v) { return ParseInt32(v); },
            [&](int32_t i) {
              if (key_zero_) return KeyHasZeroError();
              bsoncore::AppendInt32(dst_, i);
              return base::Error();
            });
      case 0x11:
        return Converted(
            t, pending, [](const ExtJSONValue& v) { return ParseTimestamp(v); },
            [&](const Timestamp& ts) {
              if (key_zero_) return KeyHasZeroError();
              bsoncore::AppendTimestamp(dst_, ts.T, ts.I);
              return base::Error();
            });
      case 0x12:
        return Converted(
            t, pending, [](const ExtJSONValue& v) { return ParseInt64(v); },
            [&](int64_t i) {
              if (key_zero_) return KeyHasZeroError();
              bsoncore::AppendInt64(dst_, i);
              return base::Error();
            });
      case 0x13:
        return Converted(
            t, pending, [](const ExtJSONValue& v) { return ParseDecimal128(v); },
            [&](const Decimal128& d) {
              if (key_zero_) return KeyHasZeroError();
              const auto [high, low] = d.GetBytes();
              bsoncore::AppendDecimal128(dst_, high, low);
              return base::Error();
            });
      case 0x7F:
        return Checked(t, pending, [](const ExtJSONValue& v) { return ParseMinMaxKey(v, "max"); });
      case 0xFF:
        return Checked(t, pending, [](const ExtJSONValue& v) { return ParseMinMaxKey(v, "min"); });
      default:
        return base::New(fmt::format("cannot copy unknown BSON type {}", bsoncore::String(t)));
    }
  }

 private:
  // The writer's checks before a counted payload: its size, then the key.
  base::Error Payload(size_t n) const {
    if (base::Error err = CheckPayload(elem_start_, n)) return err;
    return key_zero_ ? KeyHasZeroError() : nullptr;
  }

  // Read, then convert (the frame is popped whatever the conversion says), then write.
  template <class Convert, class Write>
  base::Error Converted(Type t, bool& pending, Convert&& convert, Write&& write) {
    auto v = p_.ReadValueRef(t);
    if (!v) return v.error();
    pending = false;
    auto x = convert(**v);
    if (!x) return x.error();
    return write(*x);
  }

  // The values without bytes of their own: the conversion only checks.
  template <class Check>
  base::Error Checked(Type t, bool& pending, Check&& check) {
    auto v = p_.ReadValueRef(t);
    if (!v) return v.error();
    pending = false;
    if (base::Error err = check(**v)) return err;
    return key_zero_ ? KeyHasZeroError() : nullptr;
  }

  ExtJSONParser& p_;
  ExtJSONParser::DateTimeParts& date_;
  std::vector<uint8_t>& dst_;
  const size_t elem_start_;
  const bool key_zero_;
};

}  // namespace

void ExtJSONValueReader::SetFramesForDirect(bool pending, Mode mode, bsoncore::Type t) {
  frame_ = 0;
  for (const DirectOpen& o : direct_open_) {
    AdvanceFrame();
    MutableCurrent().mode = o.element_mode;
    MutableCurrent().v_type = o.mode == Mode::kArray           ? TypeArray
                              : o.mode == Mode::kCodeWithScope ? TypeCodeWithScope
                                                               : TypeEmbeddedDocument;
    AdvanceFrame();
    MutableCurrent().mode = o.mode;
    MutableCurrent().depth = o.depth;
  }
  if (pending) {
    AdvanceFrame();
    MutableCurrent().mode = mode;
    MutableCurrent().v_type = t;
  }
}

base::Error ExtJSONValueReader::AppendDocumentDirect(std::vector<uint8_t>& dst) {
  // A document whose text lies whole in memory is first read in one fused pass; one it declines
  // (any error included) is read again below from where the parser still stands.
  if (fused_) {
    const ExtJSONParser::FusedStart start = p_.FusedStartPoint();
    if (start != ExtJSONParser::FusedStart::kNone) {
      if (std::optional<std::string_view> rest = p_.InPlaceRest()) {
        const std::string_view first_key = p_.key();
        const FusedOutcome r = AppendFusedDocument(
            *rest, start == ExtJSONParser::FusedStart::kAfterFirstKey ? &first_key : nullptr,
            p_.canonical_only(), dst);
        if (r.done) {
          p_.EndFusedDocument(r.used, r.nested_key);
          return nullptr;
        }
      }
    }
  }
  std::vector<DirectOpen>& open = direct_open_;
  open.clear();
  const size_t top_start = dst.size();
  ReserveLength(dst);

  // Ends the copy with err: dst cut back to `cut` (the start of an element the walk would not
  // have written), the frames as the walk leaves them, one standing on a value of type t when
  // pending.
  auto fail = [&](base::Error err, size_t cut, bool pending = false, Mode mode = Mode{},
                  bsoncore::Type t = bsoncore::Type{}) {
    dst.resize(cut);
    SetFramesForDirect(pending, mode, t);
    return err;
  };
  // The end of a container: its 0x00, then the size limit on everything in dst.
  auto end_container = [&](size_t start) -> base::Error {
    dst.push_back(0);
    if (static_cast<int64_t>(dst.size()) > kMaxDocumentSize) {
      return base::MakeError<MaxDocumentSizeExceededError>(static_cast<int64_t>(dst.size()));
    }
    PatchLength(dst, start);
    return nullptr;
  };

  for (;;) {
    const DirectOpen* top = open.empty() ? nullptr : &open.back();
    const size_t elem_start = dst.size();
    Mode elem_mode = Mode::kElement;
    bool key_zero = false;
    bsoncore::Type t{};
    if (top == nullptr || top->mode != Mode::kArray) {
      if (base::Error err = p_.StepToKey()) {
        if (!base::Is(err, ErrEOD)) return fail(std::move(err), elem_start);
        if (top == nullptr) {
          if (base::Error end = end_container(top_start)) return fail(std::move(end), dst.size());
          return nullptr;
        }
        const DirectOpen closed = *top;
        if (closed.mode == Mode::kCodeWithScope) {
          // The scope's } is read; this takes the } of the wrapper around $code and $scope.
          if (auto pt = p_.PeekType(); !pt) return fail(pt.error(), elem_start);
        }
        open.pop_back();
        if (base::Error end = end_container(closed.start)) return fail(std::move(end), dst.size());
        if (closed.mode == Mode::kCodeWithScope) PatchLength(dst, closed.cws_start);
        continue;
      }
      const std::string& key = p_.key();
      dst.push_back(0);  // the type byte, once the value is typed
      dst.insert(dst.end(), key.begin(), key.end());
      dst.push_back(0);
      key_zero = internal_element::HasZero(key);
      auto pt = p_.PeekType();
      if (!pt) return fail(pt.error(), elem_start);
      t = *pt;
      dst[elem_start] = bsoncore::Byte(t);
    } else {
      elem_mode = Mode::kValue;
      auto pt = p_.PeekType();
      if (!pt) {
        if (!base::Is(pt.error(), ErrEOA)) return fail(pt.error(), elem_start);
        const size_t start = top->start;
        open.pop_back();
        if (base::Error end = end_container(start)) return fail(std::move(end), dst.size());
        continue;
      }
      t = *pt;
      dst.push_back(bsoncore::Byte(t));
      AppendIndexKey(dst, open.back().index++);
      dst.push_back(0);
    }

    if (internal_element::IsContainer(t)) {
      // The top-level document counts as the first open level.
      if (1 + static_cast<int64_t>(open.size()) >= kMaxCopyDepth) {
        return fail(ErrMaxCopyDepthExceeded, elem_start, true, elem_mode, t);
      }
      DirectOpen o;
      o.element_mode = elem_mode;
      if (t == TypeCodeWithScope) {
        auto v = p_.ReadValueRef(t);
        if (!v) return fail(v.error(), elem_start, true, elem_mode, t);
        auto code = ParseJavascript(**v);
        // The reader enters the scope whatever the conversion said.
        o.mode = Mode::kCodeWithScope;
        o.depth = p_.depth();
        open.push_back(o);
        if (!code) return fail(code.error(), elem_start);
        if (base::Error err = CheckPayload(elem_start, code->size())) {
          return fail(std::move(err), elem_start);
        }
        if (key_zero) return fail(KeyHasZeroError(), elem_start);
        open.back().cws_start = dst.size();
        ReserveLength(dst);
        bsoncore::AppendString(dst, *code);
      } else {
        o.mode = t == TypeArray ? Mode::kArray : Mode::kDocument;
        o.depth = t == TypeArray ? 0 : p_.depth();
        open.push_back(o);
        if (key_zero) return fail(KeyHasZeroError(), elem_start);
      }
      open.back().start = dst.size();
      ReserveLength(dst);
      continue;
    }

    bool pending = false;
    ScalarCopy copy(p_, direct_date_, dst, elem_start, key_zero);
    if (base::Error err = copy.Copy(t, pending)) {
      return fail(std::move(err), elem_start, pending, elem_mode, t);
    }
  }
}

}  // namespace quarro::bson
