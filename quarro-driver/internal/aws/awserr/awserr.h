// The error family in which the AWS credential chain and cache report failures: an error with a
// code, a message and the errors that caused it, printed as "<code>: <message>" with a
// "caused by: " line. Values are immutable and may be shared between threads.
//
//   base::Error err = awserr::New("RequestCanceled", "request context canceled", ctx.Err());
//   awserr::AsError(err)->Code();   // "RequestCanceled"

#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quarro::awserr {

// What every error of the family offers besides its text.
class Error : public base::ErrorImpl {
 public:
  virtual std::string Code() const = 0;
  virtual std::string AwsMessage() const = 0;  // the message alone (Message() is the whole text)
  // The cause: none, the only one, or a batch error over several (see baseError).
  virtual base::Error OrigErr() const = 0;
};

class BatchedErrors : public Error {
 public:
  virtual std::vector<base::Error> OrigErrs() const = 0;
};

class baseError final : public BatchedErrors {
 public:
  baseError(std::string code, std::string message, std::vector<base::Error> errs)
      : code_(std::move(code)), message_(std::move(message)), errs_(std::move(errs)) {}

  std::string Message() const override;  // SprintError(code, message, "", errs as a list)
  std::string_view TypeName() const override { return "awserr.baseError"; }
  std::vector<base::Error> Unwrap() const override { return errs_; }

  std::string Code() const override { return code_; }
  std::string AwsMessage() const override { return message_; }
  base::Error OrigErr() const override;
  std::vector<base::Error> OrigErrs() const override { return errs_; }

 private:
  std::string code_;
  std::string message_;
  std::vector<base::Error> errs_;
};

// An error with one cause, or none when cause is null.
base::Error New(std::string code, std::string message, base::Error cause);
// An error over a list of causes.
base::Error NewBatchError(std::string code, std::string message, std::vector<base::Error> errs);

// "<code>: <message>", then "\n\t<extra>" when extra is not empty, then "\ncaused by: <cause>"
// when cause is not null.
std::string SprintError(std::string_view code, std::string_view message, std::string_view extra,
                        const base::Error& cause);

// The texts of errs in order, separated by "\n"; null when errs is empty.
base::Error ErrorList(std::vector<base::Error> errs);

// The family member err is, or null. The pointer lives as long as a copy of err does.
const Error* AsError(const base::Error& err);

}  // namespace quarro::awserr
