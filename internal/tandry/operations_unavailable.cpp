// The operations of the REST API whose roads have not landed yet answer with a non-fatal error,
// so a request changes nothing and the process keeps serving. Each operation moves to a file of
// its own as its road lands.

#include "base/format.h"
#include "internal/tandry/tandry.h"
#include "internal/webserver/api/web_api_error.h"

namespace tandry {
namespace {

class OperationNotAvailableError final : public webserver::api::WebAPIError {
 public:
  explicit OperationNotAvailableError(std::string operation) : operation_(std::move(operation)) {}
  std::string Message() const override {
    return base::Sprintf("the %s operation is not available in this build of tandry", operation_);
  }
  std::string_view TypeName() const override { return "tandry.OperationNotAvailableError"; }
  bool Fatal() const override { return false; }

 private:
  std::string operation_;
};

LabeledError notAvailable(std::string operation) {
  return shared::labelederror::NewFromError(
      base::MakeError<OperationNotAvailableError>(std::move(operation)));
}

}  // namespace

LabeledError Tandry::Reverse(const tdcontext::C&) { return notAvailable("reverse"); }

}  // namespace tandry
