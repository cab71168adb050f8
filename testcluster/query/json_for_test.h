// Test-only: values written as short relaxed JSON, so expression and pipeline tables read like the
// commands a client sends: J("{$cond: [true, 1, 2]}"). Keys may be bare; integers are int32,
// with an L suffix int64; numbers with a dot or exponent are doubles; /pattern/flags is a regex;
// MinKey, MaxKey, undefined, NaN and Infinity are their values. A malformed text aborts the test.
// Plain functions; safe from any thread.

#pragma once

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "testcluster/core/value.h"

namespace testcluster {
namespace json_for_test {

// Recursive descent over a borrowed view: the text must outlive the reader, and i_ is the one
// cursor that the helpers move forward. Nothing resets it, so a reader serves a single Read.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  // ReadValue stops right after one value, so what is left over has to be refused here: "1 2"
  // aborts.
  Value Read() {
    Value v = ReadValue();
    Skip();
    if (i_ != s_.size()) Bad("trailing text");
    return v;
  }

 private:
  // The failure is recorded before the abort so that the text and position get printed. As it
  // never returns, callers need no error path.
  [[noreturn]] void Bad(const char* why) {
    ADD_FAILURE() << "bad test JSON (" << why << ") at " << i_ << ": " << s_;
    std::abort();
  }
  void Skip() {
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }
  // Leading space is consumed even when the character does not match; the character itself only
  // when it does.
  bool Eat(char c) {
    Skip();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  // Expects the cursor on the opening quote and leaves it after the closing one.
  std::string ReadString() {
    std::string out;
    ++i_;  // the quote
    while (i_ < s_.size() && s_[i_] != '"') {
      if (s_[i_] == '\\' && i_ + 1 < s_.size()) {
        ++i_;
        char c = s_[i_];
        out.push_back(c == 'n' ? '\n' : (c == 't' ? '\t' : (c == '0' ? '\0' : c)));
      } else {
        out.push_back(s_[i_]);
      }
      ++i_;
    }
    if (i_ == s_.size()) Bad("unterminated string");
    ++i_;
    return out;
  }
  // Accepting '$' and '.' lets operators and dotted paths such as a.b be bare keys.
  std::string ReadWord() {
    size_t b = i_;
    while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '$' ||
                              s_[i_] == '_' || s_[i_] == '.')) {
      ++i_;
    }
    if (b == i_) Bad("expected a word");
    return std::string(s_.substr(b, i_ - b));
  }
  Value ReadValue() {
    Skip();
    if (i_ >= s_.size()) Bad("unexpected end");
    char c = s_[i_];
    if (c == '{') {
      ++i_;
      Document d;
      if (Eat('}')) return Value::Doc(std::move(d));
      // A comma must be followed by another field, so "{a: 1,}" aborts.
      do {
        Skip();
        std::string key = s_[i_] == '"' ? ReadString() : ReadWord();
        if (!Eat(':')) Bad("expected ':'");
        d.Append(key, ReadValue());
      } while (Eat(','));
      if (!Eat('}')) Bad("expected '}'");
      return Value::Doc(std::move(d));
    }
    if (c == '[') {
      ++i_;
      std::vector<Value> items;
      if (Eat(']')) return Value::Array({});
      do {
        items.push_back(ReadValue());
      } while (Eat(','));
      if (!Eat(']')) Bad("expected ']'");
      return Value::Array(std::move(items));
    }
    if (c == '"') return Value::String(ReadString());
    if (c == '/') {
      ++i_;
      Value v;
      v.type = Type::kRegex;
      while (i_ < s_.size() && s_[i_] != '/') {
        // Only the backslash before a slash is dropped; others belong to the pattern, so /a\/b\d/
        // gives a/b\d.
        if (s_[i_] == '\\' && i_ + 1 < s_.size() && s_[i_ + 1] == '/') ++i_;
        v.str.push_back(s_[i_++]);
      }
      ++i_;
      while (i_ < s_.size() && std::isalpha(static_cast<unsigned char>(s_[i_]))) {
        v.str2.push_back(s_[i_++]);
      }
      return v;
    }
    if (c == '-' || c == '+' || std::isdigit(static_cast<unsigned char>(c))) {
      size_t b = i_;
      ++i_;
      bool real = false;
      // A sign continues the number only right after an exponent letter: 1e-5 is one number, while
      // 1-2 stops at the minus.
      while (i_ < s_.size() &&
             (std::isdigit(static_cast<unsigned char>(s_[i_])) || s_[i_] == '.' || s_[i_] == 'e' ||
              s_[i_] == 'E' ||
              ((s_[i_] == '-' || s_[i_] == '+') && (s_[i_ - 1] == 'e' || s_[i_ - 1] == 'E')))) {
        // The leading sign was passed before the loop, so -5 stays an integer while 1e3 becomes a
        // double.
        real = real || !std::isdigit(static_cast<unsigned char>(s_[i_]));
        ++i_;
      }
      std::string text(s_.substr(b, i_ - b));
      if (text == "-" && s_.substr(i_).starts_with("Infinity")) {
        i_ += 8;
        return Value::Double(-INFINITY);
      }
      if (i_ < s_.size() && s_[i_] == 'L') {
        ++i_;
        return Value::Int64(std::strtoll(text.c_str(), nullptr, 10));
      }
      if (real) return Value::Double(std::strtod(text.c_str(), nullptr));
      return Value::Int32(static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10)));
    }
    std::string w = ReadWord();
    Value v;
    if (w == "true" || w == "false") return Value::Bool(w == "true");
    if (w == "null") return Value::Null();
    if (w == "NaN") return Value::Double(NAN);
    if (w == "Infinity") return Value::Double(INFINITY);
    if (w == "undefined") {
      v.type = Type::kUndefined;
    } else if (w == "MinKey") {
      v.type = Type::kMinKey;
    } else if (w == "MaxKey") {
      v.type = Type::kMaxKey;
    } else {
      Bad("unknown word");
    }
    return v;
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace json_for_test

inline Value J(std::string_view text) { return json_for_test::Reader(text).Read(); }
// Takes the document member without looking at the kind, so the text should be an object in
// braces.
inline Document JD(std::string_view text) { return J(text).doc; }

}  // namespace testcluster
