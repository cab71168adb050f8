/*
 * Builds errors that carry a code, a message and a list of causes, and prints them. Message()
 * joins the causes through ErrorList and hands the result to SprintError, so a cause from the same
 * family prints its own causes in turn. OrigErr reduces the list to a single error for callers
 * that want one.
 */
#include "quarro-driver/internal/aws/awserr/awserr.h"

namespace quarro::awserr {
namespace {

class errorList final : public base::ErrorImpl {
 public:
  explicit errorList(std::vector<base::Error> errs) : errs_(std::move(errs)) {}
  std::string Message() const override {
    std::string out;
    for (size_t i = 0; i < errs_.size(); ++i) {
      if (i > 0) out += "\n";
      out += errs_[i].Message();
    }
    return out;
  }
  std::string_view TypeName() const override { return "awserr.errorList"; }
  std::vector<base::Error> Unwrap() const override { return errs_; }

 private:
  std::vector<base::Error> errs_;
};

}  // namespace

std::string SprintError(std::string_view code, std::string_view message, std::string_view extra,
                        const base::Error& cause) {
  std::string out = std::string(code) + ": " + std::string(message);
  if (!extra.empty()) out += "\n\t" + std::string(extra);
  if (cause) out += "\ncaused by: " + cause.Message();
  return out;
}

base::Error ErrorList(std::vector<base::Error> errs) {
  if (errs.empty()) return nullptr;
  return base::MakeError<errorList>(std::move(errs));
}

std::string baseError::Message() const {
  // With code "A", message "m" and causes "x" and "y" this gives "A: m\ncaused by: x\ny". Without
  // causes ErrorList is null and the last part is left out.
  return SprintError(code_, message_, "", ErrorList(errs_));
}

base::Error baseError::OrigErr() const {
  switch (errs_.size()) {
    case 0:
      return nullptr;
    case 1:
      return errs_[0];
    default:
      break;
  }
  // Two or more causes remain here. A first cause with a code lends its code and message to the
  // batch, and the others become the batch's causes; otherwise a generic batch holds them all.
  if (const Error* first = dynamic_cast<const Error*>(errs_[0].get())) {
    return NewBatchError(first->Code(), first->AwsMessage(),
                         std::vector<base::Error>(errs_.begin() + 1, errs_.end()));
  }
  return NewBatchError("BatchedErrors", "multiple errors occurred", errs_);
}

base::Error New(std::string code, std::string message, base::Error cause) {
  std::vector<base::Error> errs;
  // A null cause is not stored, so OrigErr returns null for it.
  if (cause) errs.push_back(std::move(cause));
  return base::MakeError<baseError>(std::move(code), std::move(message), std::move(errs));
}

base::Error NewBatchError(std::string code, std::string message, std::vector<base::Error> errs) {
  return base::MakeError<baseError>(std::move(code), std::move(message), std::move(errs));
}

const Error* AsError(const base::Error& err) {
  return err ? dynamic_cast<const Error*>(err.get()) : nullptr;
}

}  // namespace quarro::awserr
