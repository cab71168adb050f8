// Conversions between values and their text forms with exactly the texts and error messages of
// Go's strconv package, which many of the system's messages embed
// ("strconv.ParseInt: parsing \"x\": invalid syntax", "\"a\\tb\"", "1e+06").
// All functions are pure and may be called from any thread.

#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

// The reasons a NumError gives; compare with base::Is.
inline const Error& ErrSyntax = Sentinel(New("invalid syntax"));
inline const Error& ErrRange = Sentinel(New("value out of range"));

// A failed number conversion: "strconv.<func>: parsing <quoted input>: <reason>". Unwrap yields
// the reason (ErrSyntax, ErrRange, or an "invalid base"/"invalid bit size" error).
class NumError final : public ErrorImpl {
 public:
  NumError(std::string func, std::string num, Error err)
      : func_(std::move(func)), num_(std::move(num)), err_(std::move(err)) {}

  std::string Message() const override;
  std::vector<Error> Unwrap() const override { return {err_}; }
  std::string_view TypeName() const override { return "base::NumError"; }

  const std::string& Func() const { return func_; }
  const std::string& Num() const { return num_; }
  const Error& Err() const { return err_; }

 private:
  const std::string func_;
  const std::string num_;
  const Error err_;
};

// ---- Quoting ----

// The text in double quotes with escapes: \a \b \f \n \r \t \v \\ \", \xNN for each byte that is
// not part of valid UTF-8 and for ASCII controls, \uNNNN or \UNNNNNNNN for other runes that do not
// print (see IsPrint in base/unicode.h). Printable runes are kept as they are.
std::string Quote(std::string_view s);
void AppendQuote(std::string& dst, std::string_view s);

// As Quote, but every rune outside printable ASCII is escaped, so the result is pure ASCII.
std::string QuoteToASCII(std::string_view s);

// The rune in single quotes with the same escapes (\' is escaped, " is not). Invalid runes
// (surrogates, values past U+10FFFF) are quoted as U+FFFD.
std::string QuoteRune(char32_t r);
std::string QuoteRuneToASCII(char32_t r);

// True when s can be written between back quotes unchanged: valid UTF-8 without a back quote, a
// byte order mark, DEL or control characters other than tab.
bool CanBackquote(std::string_view s);

// Reverses Quote and its siblings: accepts a double-quoted text with escapes, a single-quoted
// single rune, or a back-quoted raw text (carriage returns dropped). Fails with ErrSyntax.
[[nodiscard]] Result<std::string> Unquote(std::string_view s);

// ---- Integers ----

// Parses an integer in the given base (2 to 36, or 0: the prefix "0b", "0o", "0x" or "0" picks it
// and underscores may separate digits) that fits in `bits` bits (0 means 64). ParseInt takes an
// optional leading "+" or "-"; ParseUint takes no sign. Errors are NumError values whose reason
// is ErrSyntax, ErrRange, "invalid base N" or "invalid bit size N".
[[nodiscard]] Result<int64_t> ParseInt(std::string_view s, int base, int bits);
[[nodiscard]] Result<uint64_t> ParseUint(std::string_view s, int base, int bits);

// ParseInt(s, 10, 64) with "Atoi" as the function name in errors.
[[nodiscard]] Result<int64_t> Atoi(std::string_view s);

// REQUIRES: 2 <= base <= 36. Digits past 9 are lower-case letters.
std::string FormatInt(int64_t v, int base = 10);
std::string FormatUint(uint64_t v, int base = 10);
inline std::string Itoa(int64_t v) { return FormatInt(v, 10); }

// ---- Booleans ----

// Accepts 1 t T TRUE true True and 0 f F FALSE false False.
[[nodiscard]] Result<bool> ParseBool(std::string_view s);
inline std::string FormatBool(bool b) { return b ? "true" : "false"; }

// ---- Floating point ----

// Parses decimal or hexadecimal ("0x1.8p3", exponent required) floating-point text, "inf",
// "infinity" or "nan" (any case, the first two signed), correctly rounded to a float (bits 32)
// or double (bits 64). A value too large for the type fails with ErrRange; one too small to
// represent becomes zero.
[[nodiscard]] Result<double> ParseFloat(std::string_view s, int bits);

// Formats v as 'e'/'E' (-d.dddde±dd), 'f' (-ddd.dddd), or 'g'/'G' (%e for large or small
// exponents, %f otherwise). prec is the number of digits after the point for 'e' and 'f', the
// number of significant digits for 'g'; -1 asks for the fewest digits that read back as the same
// value of the given width (bits 32 or 64). Infinities are "+Inf" and "-Inf", NaN is "NaN".
// REQUIRES: fmt is one of e E f g G.
std::string FormatFloat(double v, char fmt, int prec, int bits);

}  // namespace base
