// The base of every error kind the REST API answers by name, kept apart from the API's records so
// that the packages raising such errors include only this. Message() is the description, Fatal()
// whether the process must end after the answer; the name is TypeName() without its package
// qualifier and its trailing "Error" (WebAPIErrorName in api.h). Kinds are immutable errors.

#pragma once

#include "base/error.h"

namespace tandry::webserver::api {

class WebAPIError : public base::ErrorImpl {
 public:
  virtual bool Fatal() const = 0;
};

}  // namespace tandry::webserver::api
