/*
 * Builds and searches immutable error objects of three kinds: a fixed text, a message over causes,
 * and a join. The factories drop null causes before they build an object, so the chains they make
 * have no null links. A wrap renders its whole text once, when it is made, while a join puts its
 * text together on each Message call. Is searches through Unwrap and so reaches every branch,
 * whereas RootCause follows Cause, which names at most one error and ends where a chain splits.
 */
#include "base/error.h"

namespace base {
namespace {

class StringError final : public ErrorImpl {
 public:
  explicit StringError(std::string message) : message_(std::move(message)) {}
  std::string Message() const override { return message_; }
  std::string_view TypeName() const override { return "base::StringError"; }

 private:
  const std::string message_;
};

// A message over causes: one cause is a plain wrap (and the chain's Cause), several are a join of
// wraps as Errorf with several %w makes them.
class WrapError final : public ErrorImpl {
 public:
  WrapError(std::string message, std::vector<Error> causes)
      : message_(std::move(message)), causes_(std::move(causes)) {}
  std::string Message() const override { return message_; }
  std::vector<Error> Unwrap() const override { return causes_; }
  // Null for two or more causes, so RootCause stops at this error instead of choosing a branch.
  Error Cause() const override { return causes_.size() == 1 ? causes_[0] : Error(); }
  std::string_view TypeName() const override {
    return causes_.size() == 1 ? "base::WrapError" : "base::WrapErrors";
  }

 private:
  const std::string message_;
  const std::vector<Error> causes_;
};

class JoinError final : public ErrorImpl {
 public:
  explicit JoinError(std::vector<Error> errs) : errs_(std::move(errs)) {}
  std::string Message() const override {
    std::string out;
    for (std::size_t i = 0; i < errs_.size(); ++i) {
      if (i > 0) out += '\n';
      out += errs_[i].Message();
    }
    return out;
  }
  std::vector<Error> Unwrap() const override { return errs_; }
  std::string_view TypeName() const override { return "base::JoinError"; }

 private:
  const std::vector<Error> errs_;
};

}  // namespace

std::vector<Error> ErrorImpl::Unwrap() const { return {}; }
Error ErrorImpl::Cause() const { return Error(); }
bool ErrorImpl::IsTarget(const Error&) const { return false; }

std::string Error::Message() const { return impl_ ? impl_->Message() : std::string("<nil>"); }
std::string_view Error::TypeName() const { return impl_ ? impl_->TypeName() : "<nil>"; }
std::vector<Error> Error::Unwrap() const { return impl_ ? impl_->Unwrap() : std::vector<Error>{}; }
Error Error::Cause() const { return impl_ ? impl_->Cause() : Error(); }

Error New(std::string message) { return MakeError<StringError>(std::move(message)); }

// The aliasing constructor with an empty owner: a pointer to the never-freed object, without a
// control block to count in.
Error NewSentinel(std::string message) {
  const auto* impl = new StringError(std::move(message));
  return Error(std::shared_ptr<const ErrorImpl>(std::shared_ptr<const ErrorImpl>(), impl));
}

const Error& Sentinel(Error err) { return *new Error(std::move(err)); }

Error NewWrapped(std::string message, std::vector<Error> causes) {
  // Nulls go first so that the count of causes is of real errors: {null, e} becomes a wrap whose
  // Cause is e, and {null} a plain text error.
  std::erase_if(causes, [](const Error& e) { return !e; });
  if (causes.empty()) return New(std::move(message));
  return MakeError<WrapError>(std::move(message), std::move(causes));
}

Error Wrap(const Error& cause, std::string_view context) {
  if (!cause) return Error();
  std::string message(context);
  message += ": ";
  // The cause's text already carries its own context, so wrapping "sentinel" with "inner" and then
  // "outer" gives "outer: inner: sentinel".
  message += cause.Message();
  return MakeError<WrapError>(std::move(message), std::vector<Error>{cause});
}

Error Join(std::vector<Error> errs) {
  std::erase_if(errs, [](const Error& e) { return !e; });
  if (errs.empty()) return Error();
  // A single remaining error is still put in a JoinError: the result is a new object, not equal to
  // that error, though Is finds it.
  return MakeError<JoinError>(std::move(errs));
}

bool Is(const Error& err, const Error& target) {
  // The walk never visits a null error, so nulls are settled here: two nulls match, a null and an
  // error do not.
  if (!err || !target) return err == target;
  auto visit = [&](const Error& e) { return e == target || e.get()->IsTarget(target); };
  return internal_error::WalkChain(err, visit);
}

Error RootCause(const Error& err) {
  Error cur = err;
  // The bound ends the loop even when a kind's Cause leads back to itself.
  for (int i = 0; cur && i < 10000; ++i) {
    Error next = cur.Cause();
    if (!next) break;
    cur = next;
  }
  return cur;
}

}  // namespace base
