#include "base/format.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "base/bytes.h"
#include "base/format_printer.h"

namespace base {
namespace format_internal {

// "[n]" at format[i]: selects argument n (1-based) for what follows.
size_t Printer::ArgNumber(size_t& arg_num, std::string_view format, size_t i, size_t num_args,
                          bool& found) {
  found = false;
  if (i >= format.size() || format[i] != '[') return i;
  reordered_ = true;
  // There must be at least three bytes: [n].
  std::string_view rest = format.substr(i);
  size_t wid = 1;
  bool ok = false;
  int index = 0;
  if (rest.size() >= 3) {
    for (size_t j = 1; j < rest.size(); ++j) {
      if (rest[j] != ']') continue;
      size_t end = 1;
      int num = 0;
      bool is_num = ParseNum(rest, end, j, num);
      wid = j + 1;
      if (is_num && end == j) {
        ok = true;
        index = num - 1;
      }
      break;
    }
  }
  if (ok && index >= 0 && static_cast<size_t>(index) < num_args) {
    arg_num = static_cast<size_t>(index);
    found = true;
    return i + wid;
  }
  good_arg_num_ = false;
  found = ok;
  return i + wid;
}

// Reads decimal digits from s[i..end); false when there are none or they are too many.
bool Printer::ParseNum(std::string_view s, size_t& i, size_t end, int& num) {
  num = 0;
  bool is_num = false;
  if (i >= end) {
    i = end;
    return false;
  }
  for (; i < end && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (num > kTooLarge) {
      i = end;
      num = 0;
      return false;  // overflow: most likely a malformed format
    }
    num = num * 10 + (s[i] - '0');
    is_num = true;
  }
  return is_num;
}

// A width or precision given by an argument ("%*d"): it must be an integer of sane size.
bool Printer::IntFromArg(std::span<const FormatArg> args, size_t& arg_num, int& out) {
  out = 0;
  if (arg_num >= args.size()) return false;
  const FormatArg& a = args[arg_num++];
  bool is_int = false;
  int64_t v = 0;
  if (a.kind == FormatArg::Kind::kInt) {
    v = a.i;
    is_int = true;
  } else if (a.kind == FormatArg::Kind::kUint && a.u <= static_cast<uint64_t>(INT64_MAX)) {
    v = static_cast<int64_t>(a.u);
    is_int = true;
  }
  if (!is_int || v > kTooLarge || v < -kTooLarge) return false;
  out = static_cast<int>(v);
  return true;
}

void Printer::DoPrintf(std::string_view format, std::span<const FormatArg> args) {
  const size_t end = format.size();
  size_t arg_num = 0;
  bool after_index = false;  // the previous item was an index like [3]
  reordered_ = false;
  size_t i = 0;
  while (i < end) {
    good_arg_num_ = true;
    const size_t lasti = i;
    while (i < end && format[i] != '%') ++i;
    if (i > lasti) buf_.append(format.substr(lasti, i - lasti));
    if (i >= end) break;
    ++i;  // the '%'

    f_ = Flags();
    bool simple_done = false;
    for (; i < end; ++i) {
      const char c = format[i];
      if (c == '#') {
        f_.sharp = true;
      } else if (c == '0') {
        f_.zero = !f_.minus;  // zero padding only ever goes on the left
      } else if (c == '+') {
        f_.plus = true;
      } else if (c == '-') {
        f_.minus = true;
        f_.zero = false;
      } else if (c == ' ') {
        f_.space = true;
      } else {
        // The common case: flags and a lower-case verb, no width, precision or index.
        if (c >= 'a' && c <= 'z' && arg_num < args.size()) {
          if (c == 'w') wrapped_.push_back(arg_num);
          if (c == 'v' || c == 'w') {
            f_.sharp_v = f_.sharp;
            f_.sharp = false;
            f_.plus_v = f_.plus;
            f_.plus = false;
          }
          PrintArg(args[arg_num], static_cast<char32_t>(c), 0);
          ++arg_num;
          ++i;
          simple_done = true;
        }
        break;
      }
    }
    if (simple_done) continue;

    i = ArgNumber(arg_num, format, i, args.size(), after_index);

    // Width.
    if (i < end && format[i] == '*') {
      ++i;
      f_.wid_present = IntFromArg(args, arg_num, f_.wid);
      if (!f_.wid_present) buf_ += "%!(BADWIDTH)";
      if (f_.wid < 0) {
        f_.wid = -f_.wid;
        f_.minus = true;
        f_.zero = false;
      }
      after_index = false;
    } else {
      f_.wid_present = ParseNum(format, i, end, f_.wid);
      if (after_index && f_.wid_present) good_arg_num_ = false;  // "%[3]2d"
    }

    // Precision.
    if (i + 1 < end && format[i] == '.') {
      ++i;
      if (after_index) good_arg_num_ = false;  // "%[3].2d"
      i = ArgNumber(arg_num, format, i, args.size(), after_index);
      if (i < end && format[i] == '*') {
        ++i;
        f_.prec_present = IntFromArg(args, arg_num, f_.prec);
        if (f_.prec < 0) {  // a negative precision means none
          f_.prec = 0;
          f_.prec_present = false;
        }
        if (!f_.prec_present) buf_ += "%!(BADPREC)";
        after_index = false;
      } else {
        f_.prec_present = ParseNum(format, i, end, f_.prec);
        if (!f_.prec_present) {
          f_.prec = 0;
          f_.prec_present = true;
        }
      }
    }

    if (!after_index) i = ArgNumber(arg_num, format, i, args.size(), after_index);

    if (i >= end) {
      buf_ += "%!(NOVERB)";
      break;
    }

    char32_t verb = static_cast<uint8_t>(format[i]);
    size_t size = 1;
    if (verb >= 0x80) {
      RuneResult rr = DecodeRune(format.substr(i));
      verb = rr.rune;
      size = static_cast<size_t>(rr.size);
    }
    i += size;

    if (verb == '%') {
      buf_ += '%';  // takes no argument and ignores width and precision
    } else if (!good_arg_num_) {
      buf_ += "%!";
      AppendRune(buf_, verb);
      buf_ += "(BADINDEX)";
    } else if (arg_num >= args.size()) {
      buf_ += "%!";
      AppendRune(buf_, verb);
      buf_ += "(MISSING)";
    } else {
      if (verb == 'w') wrapped_.push_back(arg_num);
      if (verb == 'v' || verb == 'w') {
        f_.sharp_v = f_.sharp;
        f_.sharp = false;
        f_.plus_v = f_.plus;
        f_.plus = false;
      }
      PrintArg(args[arg_num], verb, 0);
      ++arg_num;
    }
  }

  // Unused arguments are listed, unless indexes were used: then some may be skipped on purpose.
  if (!reordered_ && arg_num < args.size()) {
    f_ = Flags();
    buf_ += "%!(EXTRA ";
    for (size_t k = arg_num; k < args.size(); ++k) {
      if (k > arg_num) buf_ += ", ";
      if (IsNil(args[k])) {
        buf_ += "<nil>";
      } else {
        buf_ += TypeNameOfArg(args[k]);
        buf_ += '=';
        PrintArg(args[k], 'v', 0);
      }
    }
    buf_ += ')';
  }
}

}  // namespace format_internal

using format_internal::Printer;

std::string DemangledTypeName(const std::type_info& info) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(info.name(), nullptr, nullptr, &status), std::free);
  if (status != 0 || name == nullptr) return info.name();
  return name.get();
}

std::string VSprintf(std::string_view format, std::span<const FormatArg> args) {
  Printer p(false);
  p.DoPrintf(format, args);
  return std::move(p.buf());
}

Error VErrorf(std::string_view format, std::span<const FormatArg> args) {
  Printer p(true);
  p.DoPrintf(format, args);
  std::vector<size_t> indexes = p.wrapped();
  if (indexes.empty()) return New(std::move(p.buf()));
  if (p.reordered()) std::sort(indexes.begin(), indexes.end());
  std::vector<Error> causes;
  for (size_t k = 0; k < indexes.size(); ++k) {
    if (k > 0 && indexes[k] == indexes[k - 1]) continue;  // the same argument wrapped twice
    const FormatArg& a = args[indexes[k]];
    if (a.kind == FormatArg::Kind::kError && !a.err->IsNil()) causes.push_back(*a.err);
  }
  // NewWrapped makes a plain error when no %w had an error to keep.
  return NewWrapped(std::move(p.buf()), std::move(causes));
}

}  // namespace base
