// Error values: an immutable error object behind a shared pointer, with the message, the causes it
// wraps and a stable type name. A null `Error` means "no error", so functions that only report
// failure return `base::Error` and functions with a result return `base::Result<T>`.
//
// Thread-safety: errors are immutable; copies may be shared and read from any thread.
//
//   base::Error err = base::New("disk full");
//   base::Error wrapped = base::Wrap(err, "writing checkpoint");   // "writing checkpoint: disk
//   full" base::Is(wrapped, err);                                         // true
//
// Sentinels are declared in headers as `inline const base::Error ErrName = base::New("...");` and
// compared by identity with `base::Is`; those returned on hot paths use base::NewSentinel.

#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

class Error;

// The error object. Subclass it for an error kind with fields of its own and create instances with
// `base::MakeError<T>(...)`; `base::As<T>` finds them along a chain.
class ErrorImpl {
 public:
  virtual ~ErrorImpl() = default;

  // The error's full text, as Go's Error() would print it.
  virtual std::string Message() const = 0;

  // The errors this one wraps: none, one (as with a single %w), or several (joins, several %w).
  virtual std::vector<Error> Unwrap() const;

  // The next error of a "with message / with stack" chain, or null. Unlike Unwrap, this names the
  // one error this one annotates; `base::RootCause` follows it to the end.
  virtual Error Cause() const;

  // A stable name of the error's kind, printed for %T and in log objects.
  virtual std::string_view TypeName() const = 0;

  // Lets a kind declare itself equal to a target other than by identity (Go's Is method).
  virtual bool IsTarget(const Error& target) const;
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  Error(std::nullptr_t) {}  // NOLINT: `return nullptr;` reads as "no error".
  explicit Error(std::shared_ptr<const ErrorImpl> impl) : impl_(std::move(impl)) {}

  explicit operator bool() const { return impl_ != nullptr; }
  bool IsNil() const { return impl_ == nullptr; }

  // REQUIRES: non-null for Message, TypeName, Unwrap and Cause; a null error prints "<nil>".
  std::string Message() const;
  std::string_view TypeName() const;
  std::vector<Error> Unwrap() const;
  Error Cause() const;

  const ErrorImpl* get() const { return impl_.get(); }
  const std::shared_ptr<const ErrorImpl>& impl() const { return impl_; }

  // Identity: two errors are equal when they are the same object (or both null).
  friend bool operator==(const Error& a, const Error& b) { return a.impl_ == b.impl_; }
  friend bool operator==(const Error& a, std::nullptr_t) { return a.impl_ == nullptr; }

 private:
  std::shared_ptr<const ErrorImpl> impl_;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning an error from a function that returns Result<T>.
inline std::unexpected<Error> Unexpected(Error err) {
  return std::unexpected<Error>(std::move(err));
}

template <class T, class... Args>
Error MakeError(Args&&... args) {
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

// An error with a fixed text.
Error New(std::string message);

// New for a sentinel that lives as long as the program (an `inline const base::Error` of a header):
// its object is never freed, so copies of it carry no reference count and returning or comparing
// one costs a pointer copy, with no counter shared between the threads that return it.
Error NewSentinel(std::string message);

// Keeps err for the life of the process and returns it: the value is never destroyed, so threads
// still running while the process's static objects are destroyed (a client's monitors) may
// compare, copy and wrap it. For the error values of a namespace scope:
//   inline const Error& ErrClosed = Sentinel(New("closed"));
const Error& Sentinel(Error err);

// An error with `message` whose causes are `causes` (Errorf with one or several %w builds these).
Error NewWrapped(std::string message, std::vector<Error> causes);

// "context: cause". Returns null when cause is null.
Error Wrap(const Error& cause, std::string_view context);

// Joins the non-null errors, texts separated by line breaks; null when none is non-null.
Error Join(std::vector<Error> errs);

// True when target is err or is reachable from it through Unwrap (depth first), or when an error
// of the chain declares itself equal to target through IsTarget.
bool Is(const Error& err, const Error& target);

// The first error of the chain (depth first through Unwrap) whose object is a T, or null.
// The pointer lives as long as some copy of err does.
template <class T>
const T* As(const Error& err);

// Follows Cause() to the innermost error; the error itself when it has no cause.
Error RootCause(const Error& err);

namespace internal_error {
// Depth-first walk used by Is and As; visit returns true to stop.
template <class Visit>
bool WalkChain(const Error& err, Visit& visit, int depth = 0) {
  if (!err || depth > 10000) return false;
  if (visit(err)) return true;
  for (const Error& e : err.Unwrap()) {
    if (WalkChain(e, visit, depth + 1)) return true;
  }
  return false;
}
}  // namespace internal_error

template <class T>
const T* As(const Error& err) {
  const T* found = nullptr;
  auto visit = [&](const Error& e) {
    found = dynamic_cast<const T*>(e.get());
    return found != nullptr;
  };
  internal_error::WalkChain(err, visit);
  return found;
}

}  // namespace base
