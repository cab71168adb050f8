// Fatal-error analysis: run once on the error that is about to end the program, it names a cause
// category, gathers diagnostic codes from the error itself and by probing the cluster concerned
// (ping command, DNS, ICMP), tells whether the source or the destination is concerned, and derives
// a mitigation text for the user. The coordinator writes the analysis into its fatal log line.
//
//   Analysis a = erroranalysis::New(ctx, logger, err, Some(src_args), Some(dst_args));
//   logger.Error().Object("analysis", a).Msg(...);   // {"errorCause":"CLIENT_SIDE_TIMEOUT",...}
//   std::string advice = a.Mitigation();
//
// Thread-safety: an Analysis is an immutable value; read it from any thread. New blocks for as
// long as its probes take (the ping command's own limit, then up to 60 s of DNS lookups and 5 s of
// ICMP pings) and never fails: problems along the way become warnings or diagnostic codes.

#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "eventlog/logger.h"
#include "eventlog/marshaler.h"
#include "internal/erroranalysis/cause.h"
#include "internal/erroranalysis/probes.h"
#include "quarro-go/option/option.h"

namespace erroranalysis {

class Analysis final : public eventlog::LogObjectMarshaler {
 public:
  // REQUIRES: cause is non-null. The diagnostics are kept in the given order.
  Analysis(std::shared_ptr<const erroranalysis::Cause> cause, std::vector<Diagnostic> diagnostics,
           quarrogo::option::Option<bool> is_user_error, bool is_src_error);

  // The cause category; it lives as long as the process.
  const erroranalysis::Cause& Cause() const { return *cause_; }
  // Sorted by text.
  const std::vector<Diagnostic>& Diagnostics() const { return diagnostics_; }
  // The analysis itself never sets it; MissingAnalysis sets it to false.
  quarrogo::option::Option<bool> IsUserError() const { return is_user_error_; }
  // Whether the error concerns the source cluster (else the destination).
  bool IsSrcError() const { return is_src_error_; }

  // Advice for the user from the diagnostics; empty when there is nothing to advise.
  std::string Mitigation() const;

  // "errorCause", then "errorDiagnostics" (only when there are any), then "isUserError" (only
  // when present).
  void MarshalEventObject(eventlog::Event& e) const override;

 private:
  std::shared_ptr<const erroranalysis::Cause> cause_;
  std::vector<Diagnostic> diagnostics_;
  quarrogo::option::Option<bool> is_user_error_;
  bool is_src_error_;
};

// Analyses err. src and dst are the clients of the two clusters, absent when the program had none
// yet. Probes go through args.probes (the platform's when null) with args.timings.
// logger receives the warnings of the probes; ctx bounds the probes (its clock runs their limits).
Analysis New(const base::Context& ctx, const eventlog::Logger& logger, const base::Error& err,
             quarrogo::option::Option<ClientArgs> src, quarrogo::option::Option<ClientArgs> dst);
Analysis New(const base::Context& ctx, const eventlog::Logger& logger, const base::Error& err,
             DiagnosticsArgs args);

// The analysis used when none could be made: UNCATEGORIZED, the single code "missing-analysis",
// isUserError present and false, isSrcError false.
Analysis MissingAnalysis();

}  // namespace erroranalysis
