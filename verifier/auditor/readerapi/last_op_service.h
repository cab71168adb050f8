// LastOpService: what a cluster auditor needs of the service that keeps its cluster's last
// operation time: the start time it waits for, and the lag measure beside its reader. The auditor
// runs the service in its routine "lastOpService" and shuts it down once its reader has finished.
// Implementations may be called from any thread.

#pragma once

#include "base/error.h"
#include "quarro-driver/bson/primitive.h"
#include "quarro-go/option/option.h"
#include "verifier/vcontext/vcontext.h"

namespace verifier::auditor::readerapi {

class LastOpService {
 public:
  virtual ~LastOpService() = default;
  // The run loop is not active: before Run, and after it has ended.
  virtual bool IsShutdown() const = 0;
  // The operation time of the last successful note; none until the first one.
  virtual quarrogo::option::Option<quarro::bson::Timestamp> LastOpTime() const = 0;
  // Runs until Shutdown (no error) or the end of ctx (its error joined with its cause).
  [[nodiscard]] virtual base::Error Run(const vcontext::Context& ctx) = 0;
  // Ends Run; calling it again does nothing.
  virtual void Shutdown() = 0;
};

}  // namespace verifier::auditor::readerapi
