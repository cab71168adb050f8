// The error the signal task gives as the cause when it cancels the root context on a stop signal,
// so every routine that ends because of it can say why. Immutable; share it freely.

#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quarrogo::sharederrors {

class CaughtSignalError final : public base::ErrorImpl {
 public:
  explicit CaughtSignalError(int signal) : signal_(signal) {}

  // "received os signal: SIGTERM" (the platform's abbreviation of the signal, with "SIG").
  std::string Message() const override;
  std::string_view TypeName() const override { return "quarrogo::sharederrors::CaughtSignalError"; }

  int Signal() const { return signal_; }

 private:
  const int signal_;
};

base::Error NewCaughtSignalError(int signal);

}  // namespace quarrogo::sharederrors
