#include "quarro-go/valuedump/valuedump.h"

#include <cstdio>
#include <iostream>
#include <ostream>
#include <utility>

#include "base/bytes.h"
#include "quarro-go/valuedump/common.h"
#include "quarro-go/valuedump/dump.h"

// Private fields are read through the type descriptions like public ones, so the dumper needs no
// means of unlocking them and no start-up check of such a means.

namespace quarrogo::valuedump {
namespace {

namespace reflect = base::reflect;

ConfigState MakeDefaultConfig() {
  ConfigState cs;
  cs.Indent = " ";
  return cs;
}

// A top-level argument is seen as what it holds when it is a dynamic value; one that holds
// nothing is the absent argument.
reflect::Value TopLevel(const reflect::Value& v) {
  reflect::Value u = internal::Unwrap(v);
  return u.kind() == reflect::Kind::kInterface ? reflect::Value() : u;
}

constexpr int kTooLarge = 1000000;

}  // namespace

ConfigState Config = MakeDefaultConfig();

std::string ConfigState::SdumpValues(std::span<const reflect::Value> values) const {
  std::string out;
  for (const reflect::Value& arg : values) {
    reflect::Value v = TopLevel(arg);
    if (!v.IsValid()) {
      out += "(interface {}) <nil>\n";
      continue;
    }
    internal::AppendDump(*this, out, v);
    out += '\n';
  }
  return out;
}

void ConfigState::FdumpValues(std::ostream& w, std::span<const reflect::Value> values) const {
  // Output errors of the writer are not reported by the dump form.
  const std::string text = SdumpValues(values);
  w.write(text.data(), static_cast<std::streamsize>(text.size()));
}

void ConfigState::DumpValues(std::span<const reflect::Value> values) const {
  const std::string text = SdumpValues(values);
  std::fwrite(text.data(), 1, text.size(), stdout);
}

Formatter ConfigState::NewFormatter(reflect::Value v) const {
  return Formatter(this, std::move(v));
}

// The directive grammar is base::Sprintf's: flags, an optional argument index "[n]", a width
// (digits or "*" taken from an integer argument), "." and a precision, and the verb. Each
// argument is printed through its own Formatter, which gives it a fresh address map.
std::string ConfigState::SprintfValues(std::string_view format,
                                       std::span<const reflect::Value> values) const {
  std::string out;
  const size_t end = format.size();
  const size_t num_args = values.size();
  size_t arg_num = 0;
  bool reordered = false;
  size_t i = 0;

  // "[n]" at format[i] selects argument n (1-based); `good` turns false on a bad index.
  auto arg_index = [&](bool& good) {
    if (i >= end || format[i] != '[') return;
    reordered = true;
    size_t close = format.find(']', i);
    if (close == std::string_view::npos) {
      good = false;
      i = end;
      return;
    }
    int n = 0;
    bool digits = close > i + 1;
    for (size_t j = i + 1; j < close && digits; ++j) {
      if (format[j] < '0' || format[j] > '9' || n > kTooLarge) {
        digits = false;
      } else {
        n = n * 10 + (format[j] - '0');
      }
    }
    i = close + 1;
    if (digits && n >= 1 && static_cast<size_t>(n) <= num_args) {
      arg_num = static_cast<size_t>(n - 1);
    } else {
      good = false;
    }
  };
  auto number = [&](int& out_num) {
    bool any = false;
    out_num = 0;
    while (i < end && format[i] >= '0' && format[i] <= '9') {
      if (out_num > kTooLarge) return false;
      out_num = out_num * 10 + (format[i++] - '0');
      any = true;
    }
    return any;
  };
  // A width or precision from an argument: it must be an integer of sane size.
  auto int_arg = [&](int& out_num) {
    if (arg_num >= num_args) return false;
    reflect::Value v = TopLevel(values[arg_num++]);
    reflect::Kind k = v.kind();
    int64_t n = 0;
    if (k >= reflect::Kind::kInt && k <= reflect::Kind::kInt64 && !internal::IsOpaque(v)) {
      n = v.Int();
    } else if (k >= reflect::Kind::kUint && k <= reflect::Kind::kUintptr &&
               !internal::IsOpaque(v) && v.Uint() <= static_cast<uint64_t>(kTooLarge)) {
      n = static_cast<int64_t>(v.Uint());
    } else {
      return false;
    }
    if (n > kTooLarge || n < -kTooLarge) return false;
    out_num = static_cast<int>(n);
    return true;
  };

  while (i < end) {
    const size_t literal = i;
    while (i < end && format[i] != '%') ++i;
    out.append(format.substr(literal, i - literal));
    if (i >= end) break;
    ++i;

    Directive d;
    for (; i < end; ++i) {
      const char c = format[i];
      if (c == '#')
        d.sharp = true;
      else if (c == '0')
        d.zero = !d.minus;
      else if (c == '+')
        d.plus = true;
      else if (c == '-') {
        d.minus = true;
        d.zero = false;
      } else if (c == ' ')
        d.space = true;
      else
        break;
    }
    bool good = true;
    arg_index(good);
    if (i < end && format[i] == '*') {
      ++i;
      d.wid_present = int_arg(d.wid);
      if (!d.wid_present) out += "%!(BADWIDTH)";
      if (d.wid < 0) {
        d.wid = -d.wid;
        d.minus = true;
        d.zero = false;
      }
    } else {
      d.wid_present = number(d.wid);
    }
    if (i + 1 < end && format[i] == '.') {
      ++i;
      arg_index(good);
      if (i < end && format[i] == '*') {
        ++i;
        d.prec_present = int_arg(d.prec);
        if (d.prec < 0) {
          d.prec = 0;
          d.prec_present = false;
        }
        if (!d.prec_present) out += "%!(BADPREC)";
      } else {
        d.prec_present = true;
        number(d.prec);
      }
    }
    arg_index(good);
    if (i >= end) {
      out += "%!(NOVERB)";
      break;
    }
    base::RuneResult r = base::DecodeRune(format.substr(i));
    d.verb = r.rune;
    i += static_cast<size_t>(r.size);

    if (d.verb == '%') {
      out += '%';
    } else if (!good) {
      out += "%!";
      base::AppendRune(out, d.verb);
      out += "(BADINDEX)";
    } else if (arg_num >= num_args) {
      out += "%!";
      base::AppendRune(out, d.verb);
      out += "(MISSING)";
    } else {
      NewFormatter(values[arg_num++]).AppendTo(out, d);
    }
  }

  if (!reordered && arg_num < num_args) {
    out += "%!(EXTRA ";
    for (size_t k = arg_num; k < num_args; ++k) {
      if (k > arg_num) out += ", ";
      reflect::Value v = TopLevel(values[k]);
      if (!v.IsValid()) {
        out += "<nil>";
        continue;
      }
      out += v.type()->name;
      out += '=';
      NewFormatter(v).AppendTo(out, Directive{});
    }
    out += ')';
  }
  return out;
}

std::string ConfigState::SprintValues(std::span<const reflect::Value> values) const {
  // Every operand is a formatted value, never a plain text, so a space stands between each two.
  std::string out;
  for (size_t k = 0; k < values.size(); ++k) {
    if (k > 0) out += ' ';
    NewFormatter(values[k]).AppendTo(out, Directive{});
  }
  return out;
}

std::string ConfigState::SprintlnValues(std::span<const reflect::Value> values) const {
  std::string out = SprintValues(values);
  out += '\n';
  return out;
}

base::Result<size_t> ConfigState::Write(std::ostream& w, const std::string& text) {
  w.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!w) return base::Unexpected(base::New("valuedump: write failed"));
  return text.size();
}

base::Result<size_t> ConfigState::WriteStdout(const std::string& text) {
  size_t n = std::fwrite(text.data(), 1, text.size(), stdout);
  if (n != text.size()) {
    return base::Unexpected(base::New("valuedump: write to standard output failed"));
  }
  return n;
}

}  // namespace quarrogo::valuedump
