// The interfaces of one mechanism's side of a SASL exchange, which the conversation in auth/
// drives. They sit here, below auth/, so that a mechanism's client library (the GSSAPI one) can
// implement them without depending on the mechanism table that uses it.

#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quarro::auth {

// One mechanism's side of a SASL exchange.
class SaslClient {
 public:
  virtual ~SaslClient() = default;
  virtual bool Completed() = 0;
  [[nodiscard]] virtual base::Result<std::vector<uint8_t>> Next(
      const base::Context& ctx, std::span<const uint8_t> challenge) = 0;
  struct StartResult {
    std::string mechanism;
    std::vector<uint8_t> payload;
    base::Error err;  // the mechanism is given also with a failure
  };
  virtual StartResult Start() = 0;
};
class ExtraOptionsSaslClient {
 public:
  virtual ~ExtraOptionsSaslClient() = default;
  virtual std::vector<uint8_t> StartCommandOptions() = 0;  // a BSON document
};
class SaslClientCloser {
 public:
  virtual ~SaslClientCloser() = default;
  virtual void Close() = 0;
};

}  // namespace quarro::auth
