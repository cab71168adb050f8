// The interpreter behind base::Sprintf and base::Errorf, shared by the formatter's files:
// format.cpp walks the format string (flags, widths, precisions, argument indexes, the texts of
// mistakes), format_values.cpp decides how each kind of argument prints under a verb, and
// format_encoders.cpp turns numbers, texts and bytes into padded characters. Internal to base/;
// callers include base/format.h.

#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"

namespace base::format_internal {

// Digit tables; index 16 is the letter of the "0x" prefix.
inline constexpr std::string_view kLowerDigits = "0123456789abcdefx";
inline constexpr std::string_view kUpperDigits = "0123456789ABCDEFX";

// Widths and precisions past this are treated as malformed rather than honoured.
inline constexpr int kTooLarge = 1000000;

// The number of runes in s (invalid UTF-8 counts a rune a byte).
int RuneCount(std::string_view s);

struct Flags {
  bool sharp = false;
  bool zero = false;
  bool plus = false;
  bool minus = false;
  bool space = false;
  bool sharp_v = false;  // %#v: the value as source code would spell it
  bool plus_v = false;   // %+v: records with their field names
  bool wid_present = false;
  bool prec_present = false;
  int wid = 0;
  int prec = 0;
};

// One formatting call: the output buffer, the flags of the verb being printed, and the state the
// interpreter keeps across verbs. The structure follows Go's fmt package closely so that
// its many small rules (which flag wins, where padding goes) come out the same.
class Printer {
 public:
  explicit Printer(bool wrap_errs) : wrap_errs_(wrap_errs) {}

  void DoPrintf(std::string_view format, std::span<const FormatArg> args);
  std::string& buf() { return buf_; }
  bool reordered() const { return reordered_; }
  const std::vector<size_t>& wrapped() const { return wrapped_; }

 private:
  // ---- Padding and the basic encoders (format_encoders.cpp) ----

  void WritePadding(int n);
  void Pad(std::string_view s);

  // Pads with spaces even under the 0 flag, for texts that are not numbers.
  void PadNoZero(std::string_view s);
  std::string_view TruncateString(std::string_view s) const;
  void FmtS(std::string_view s);
  void FmtQ(std::string_view s);

  // Hex of the bytes of s: "%x" "deadbeef", "% x" "de ad", "%#x" "0xdead", "%# x" "0xde 0xad".
  void FmtSbx(std::string_view s, std::string_view digits);
  void FmtInteger(uint64_t u, int base, bool is_signed, char32_t verb, std::string_view digits);
  void Fmt0x64(uint64_t u, bool leading0x);

  // "U+0041", and with # "U+0041 'A'" when the rune prints.
  void FmtUnicode(uint64_t u);
  void FmtC(uint64_t c);
  void FmtQc(uint64_t c);
  void FmtFloat(double v, int size, char verb, int prec);

  // ---- Values (format_values.cpp) ----

  std::string TypeNameOfArg(const FormatArg& arg) const;
  static bool IsNil(const FormatArg& arg);

  // "%!verb(type=value)": a verb the value cannot take. The value is printed as %v with the
  // current flags.
  void BadVerb(char32_t verb);
  void PrintBool(bool v, char32_t verb);
  void PrintInteger(uint64_t v, bool is_signed, char32_t verb);
  void PrintFloat(double v, int size, char32_t verb);
  void PrintString(std::string_view v, char32_t verb);
  static bool Stringable(char32_t verb);
  void PrintBytes(std::string_view v, char32_t verb);
  void PrintPointer(const void* p, char32_t verb);
  void PrintList(const FormatArg& arg, char32_t verb, int depth);
  void PrintArg(const FormatArg& arg, char32_t verb, int depth);
  void PrintArgInner(const FormatArg& arg, char32_t verb, int depth);

  // ---- Format strings (format.cpp) ----

  // "[n]" at format[i]: selects argument n (1-based) for what follows.
  size_t ArgNumber(size_t& arg_num, std::string_view format, size_t i, size_t num_args,
                   bool& found);

  // Reads decimal digits from s[i..end); false when there are none or they are too many.
  static bool ParseNum(std::string_view s, size_t& i, size_t end, int& num);

  // A width or precision given by an argument ("%*d"): it must be an integer of sane size.
  bool IntFromArg(std::span<const FormatArg> args, size_t& arg_num, int& out);

  std::string buf_;
  Flags f_;
  const bool wrap_errs_;
  bool erroring_ = false;
  bool reordered_ = false;
  bool good_arg_num_ = true;
  const FormatArg* arg_ = nullptr;  // the argument being printed, for BadVerb
  int depth_ = 0;
  std::vector<size_t> wrapped_;  // argument numbers taken by %w, in format order
};

}  // namespace base::format_internal
